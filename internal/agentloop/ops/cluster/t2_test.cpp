// The continuous tier's routing, the physical base and the replication probe
// of a cluster, on the double of the cluster DR port. The logs the double
// answers with are what the real steps print: pg_basebackup's backup label,
// the commented CHANGE MASTER line of mariadb-dump, restic's backup summary,
// and PostgreSQL 15's and MariaDB 10.11's answers to the probes' queries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agentloop/ops/cluster/continuous.h"
#include "internal/agentloop/ops/cluster/port_double_test.h"
#include "internal/agentloop/ops/dr_plan.h"
#include "internal/backup/clustersteps.h"
#include "internal/base/strings.h"
#include "testing/loopkit/ops_fixture.h"

// A namespace of their own: the package's test files share one translation
// unit.
namespace tavrin::ops::cluster::t2_test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

constexpr std::int64_t kGiB = std::int64_t{1} << 30;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(ClusterWorkBytes, EachSideOfEachBoundary) {
  struct row {
    std::int64_t bytes, want;
  };
  const std::vector<row> rows = {
      {std::numeric_limits<std::int64_t>::min(), 0},
      {-1, 0},
      {0, 0},
      {kGiB - 1, 0},
      // 1 GiB + 214748364 (a fifth, rounded down) + 1 GiB.
      {kGiB, 2362232012},
      // A fifth rounds down: 1 GiB + 1 is the first size whose fifth grows.
      {kGiB + 1, 2362232014},
      {10 * kGiB, 13 * kGiB},
      // The largest size whose work size is still exact, and past it the
      // largest byte count instead of a wrapped one.
      {7686143363150861652, kMax - 1},
      {7686143363150861653, kMax},
      {7686143363150861654, kMax},
      {kMax, kMax},
  };
  for (const row& r : rows) EXPECT_EQ(clusterWorkBytes(r.bytes), r.want) << r.bytes;
}

// ---- Real peers' output ----

// pg_basebackup -Ft -X none of PostgreSQL 15, then the backup label that the
// base step prints.
const std::string kPgBaseLog =
    "NOTICE:  WAL archiving is not enabled; you must ensure that all required WAL segments are copied through other "
    "means to complete the backup\n"
    "START WAL LOCATION: 0/2000028 (file 000000010000000000000002)\n"
    "CHECKPOINT LOCATION: 0/2000060\n"
    "BACKUP METHOD: streamed\n"
    "BACKUP FROM: primary\n"
    "START TIME: 2026-12-16 03:25:46 UTC\n"
    "LABEL: pg_basebackup base backup\n"
    "START TIMELINE: 1\n";
// mariadb-dump --master-data=2 of MariaDB 10.11: the line the base step
// prints.
const std::string kMariaBaseLog = "-- CHANGE MASTER TO MASTER_LOG_FILE='mariadb-bin.000001', MASTER_LOG_POS=764;\n";
// restic 0.14's backup.
const std::string kResticBackupLog =
    "no parent snapshot found, will read all files\n\n"
    "Files:           2 new,     0 changed,     0 unmodified\n"
    "Dirs:            3 new,     0 changed,     0 unmodified\n"
    "Added to the repository: 1.731 KiB (1.363 KiB stored)\n\n"
    "processed 2 files, 4 B in 0:00\n"
    "snapshot d40a32ad saved\n";
// MariaDB 10.11's "SELECT VERSION(), @@log_bin; SHOW BINARY LOGS" in batch
// mode.
const std::string kMariaVersion = "10.11.19-MariaDB-0+deb12u1-log";
const std::string kMariaStatus = kMariaVersion + "\t1\nmariadb-bin.000001\t764\n";
// The pg_hba edit the hba step's DO block reports through psql.
const std::string kHbaMD5 = "5b1f0e7c2d3a4f6b8c9d0e1f2a3b4c5d";
const std::string kHbaAfter = "0c2e4a6b8d1f3e5a7c9b0d2f4e6a8c1b";
const std::string kHbaLog = "psql:<stdin>:40: NOTICE:  tavrin-dr hba-edit add md5=" + kHbaMD5 +
                            " size=4812 after=" + kHbaAfter + " file=/var/lib/postgresql/data/pg_hba.conf\nDO\n";
const std::string kHbaSuffix = "; hbaEdit=db:add:" + kHbaMD5 + ":4812:" + kHbaAfter;

// PostgreSQL 15.18 (Debian 15.18-0+deb12u1), a cluster made by initdb in a
// scratch directory and started by hand as an unprivileged account, asked the
// judge's hba query over TCP with psql -X -tAc:
//   - kHbaSuperNoCatchAll: as the superuser, with initdb's own rules (host
//     rules for 127.0.0.1/32 and ::1/128 only);
//   - kHbaSuper: as the superuser after "host all all all scram-sha-256"
//     (the catch-all of the official image) was added and reloaded;
//   - kHbaReader: as a role that is no superuser but was granted
//     pg_read_all_settings and the view pg_hba_file_rules with its function;
//   - kHbaOutside: as the superuser, the server started with -c
//     hba_file=<scratch>/data2/pg_hba.conf beside its data directory
//     <scratch>/data;
//   - kHbaDenied: psql's standard error as an ordinary role (exit status 1).
const std::string kHbaSuperNoCatchAll = "t|/tmp/h-t2-pg.mBdH/data/pg_hba.conf|/tmp/h-t2-pg.mBdH/data|0";
const std::string kHbaSuper = "t|/tmp/h-t2-pg.mBdH/data/pg_hba.conf|/tmp/h-t2-pg.mBdH/data|1";
const std::string kHbaReader = "f|/tmp/h-t2-pg.mBdH/data/pg_hba.conf|/tmp/h-t2-pg.mBdH/data|1";
const std::string kHbaOutside = "t|/tmp/h-t2-pg.mBdH/data2/pg_hba.conf|/tmp/h-t2-pg.mBdH/data|1";
const std::string kHbaDenied = "ERROR:  permission denied for view pg_hba_file_rules";
// The same server's answers to the probe's settings query and to
// IDENTIFY_SYSTEM, and psql's refusal of a replication connection once the
// "host replication" rules were taken out.
const std::string kPgSettings = "150018|replica|10|0|10|0|t|7634279";
const std::string kIdentified = "7719737556521606267|1|0/30000A0|";
const std::string kNoReplicationRule =
    "psql: error: connection to server at \"127.0.0.1\", port 55432 failed: FATAL:  no pg_hba.conf entry for "
    "replication connection from host \"127.0.0.1\", user \"postgres\", no encryption";

const std::string kHbaQuery =
    "SELECT (SELECT rolsuper FROM pg_roles WHERE rolname = current_user), current_setting('hba_file'), "
    "current_setting('data_directory'), (SELECT count(*) FROM pg_hba_file_rules WHERE type = 'host' AND database = "
    "'{all}' AND user_name = '{all}' AND address = 'all' AND error IS NULL)";

const std::string kNotSupported =
    "continuous log shipping (WAL ships, physical bases, the replication probe) is not supported by this Kubernetes "
    "engine";

transport::DrStoreTarget store(std::string name, std::string engine, std::string image, std::string host,
                               std::int64_t port, std::string user, std::string password) {
  transport::DrStoreTarget s;
  s.Name = std::move(name);
  s.Engine = std::move(engine);
  s.Image = std::move(image);
  s.Host = std::move(host);
  s.Port = port;
  s.User = std::move(user);
  s.Password = std::move(password);
  return s;
}
transport::DrStoreTarget pgStore() {
  transport::DrStoreTarget s =
      store("db", "postgres", "postgres:16-alpine", "db.shop.svc", 5432, "postgres", "pg-secret");
  s.Databases = {"shop"};
  return s;
}
transport::DrStoreTarget mariaStore() {
  return store("shop", "mysql", "mariadb:10.11", "shop-db.shop.svc", 3306, "root", "maria-secret");
}
transport::DrStoreTarget redisStore() { return store("cache", "redis", "redis:7", "cache.shop.svc", 6379, "", ""); }

transport::DrParams params(std::vector<transport::DrStoreTarget> stores) {
  transport::DrParams p;
  p.PairingID = "p-1";
  p.Epoch = 4;
  p.Repo.URL = "rest:http://agent:url-secret@restic.backup.svc:8000/shop";
  p.Repo.Password = "repo-pw";
  p.Stores = std::move(stores);
  return p;
}

// Every list answered from one table of step logs; a step the table lacks
// printed nothing.
portDouble::answerFunc logsFrom(std::map<std::string, std::string> table) {
  return [table = std::move(table)](const podRun& run) -> Result<backup::StepLogs> {
    backup::StepLogs logs;
    for (const auto& s : run.steps) {
      auto it = table.find(s.Name);
      logs[s.Name] = it == table.end() ? "" : it->second;
    }
    return logs;
  };
}

class ClusterT2Test : public platformFixture {
 protected:
  void SetUp() override {
    platformFixture::SetUp();
    port->acceptAll();
    rev = k8sRev("0a1b2c3d-inst", "rev-1");
  }

  DrEnv env(bool withClient = true, bool continuous = true) const {
    DrEnv e;
    if (withClient) e.client = client;
    e.kind = engine::Kind::K8s;
    e.log = logger;
    e.ports.pods = port;
    if (continuous) e.ports.continuous = port;
    return e;
  }
  static transport::PendingMaintenance drOp(std::string type, std::optional<transport::DrParams> p) {
    transport::PendingMaintenance op;
    op.OpId = "op-42";
    op.InstallationID = "0a1b2c3d-inst";
    op.Type = std::move(type);
    op.Phase = "EXECUTE";
    op.Params.Dr = std::move(p);
    return op;
  }
  static transport::PendingMaintenance physicalOp(transport::DrParams p) {
    p.BaseMode = "PHYSICAL";
    return drOp("SNAPSHOT", std::move(p));
  }
  // The plan as the dispatch makes it; without streams every postgres and
  // mysql store is a stream store.
  static backup::Plan planOf(const transport::PendingMaintenance& op) {
    auto plan = planFromDrParams(*op.Params.Dr, "", nullptr);
    EXPECT_TRUE(plan) << plan.error().Text();
    return plan.value_or(backup::Plan{});
  }
  maintenanceMarker physical(const transport::PendingMaintenance& op) {
    return runClusterSnapshotPhysical(Context::Background(), env(), *port, rev, op, planOf(op));
  }
  static std::string outcome(const maintenanceMarker& m) { return m.State + " " + m.Message; }

  // The logs of a base of db (postgres) and shop (mariadb) whose stores
  // hold `walBytes` and `binlogBytes`.
  static std::map<std::string, std::string> baseLogs(const std::string& walBytes = "5368709120",
                                                     const std::string& binlogBytes = "1073741824") {
    return {{"slot-db", "DO\n"},
            {"hba-db", kHbaLog},
            {"size-db", walBytes + "\n"},
            {"binlog-shop", kMariaStatus},
            {"size-shop", binlogBytes + "\n"},
            {"base-db", kPgBaseLog},
            {"base-shop", kMariaBaseLog},
            {"backup", kResticBackupLog}};
  }
  std::vector<json> probesPosted() const {
    std::vector<json> out;
    for (const auto& body : platform.DrProbes()) out.push_back(json::parse(body));
    return out;
  }

  std::shared_ptr<portDouble> port = std::make_shared<portDouble>();
  revision::Revision rev;
};

// ---- Routing ----

TEST_F(ClusterT2Test, RoutingTakesExactlyTheThreeOperations) {
  transport::DrParams noStreams = params({pgStore()});
  const auto withBase = [&](std::string mode) {
    transport::DrParams p = noStreams;
    p.BaseMode = std::move(mode);
    return p;
  };
  struct row {
    std::string name, type;
    std::optional<transport::DrParams> params;
    bool continuous;
    std::optional<std::string> want;  // none: not this route's
    Strings calls;
  };
  const std::vector<row> rows = {
      {"dump snapshot", "SNAPSHOT", noStreams, true, std::nullopt, {}},
      {"base mode in lower case", "SNAPSHOT", withBase("physical"), true, std::nullopt, {}},
      {"filesystem base", "SNAPSHOT", withBase("FS_SNAPSHOT"), true, std::nullopt, {}},
      {"snapshot without params", "SNAPSHOT", std::nullopt, true, std::nullopt, {}},
      {"type in lower case", "ship_log", noStreams, true, std::nullopt, {}},
      {"hydrate", "HYDRATE", noStreams, true, std::nullopt, {}},
      {"promote", "PROMOTE", noStreams, true, std::nullopt, {}},
      {"ship log without the tier", "SHIP_LOG", noStreams, false, "FAILED ship_log: " + kNotSupported, {}},
      {"probe without the tier", "DR_PROBE", noStreams, false, "FAILED dr_probe: " + kNotSupported, {}},
      {"physical base without the tier",
       "SNAPSHOT",
       withBase("PHYSICAL"),
       false,
       "FAILED snapshot: " + kNotSupported,
       {}},
      {"ship log", "SHIP_LOG", noStreams, true, "FAILED ship-log: no postgres or mysql store to ship a log from", {}},
      {"probe",
       "DR_PROBE",
       noStreams,
       true,
       "COMPLETED probed 1 database store(s)",
       {"run probe", "NodeArch db.shop.svc"}},
      {"physical base",
       "SNAPSHOT",
       withBase("PHYSICAL"),
       true,
       "FAILED snapshot: a physical base needs a streamed store",
       {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    port->calls.clear();
    const transport::PendingMaintenance op = drOp(r.type, r.params);
    backup::Plan plan = r.params ? planOf(op) : backup::Plan{};
    plan.Streams = std::map<std::string, std::string>{};
    const auto m = runClusterT2(Context::Background(), env(true, r.continuous), rev, op, plan);
    ASSERT_EQ(m.has_value(), r.want.has_value());
    if (m) {
      EXPECT_EQ(outcome(*m), *r.want);
      EXPECT_EQ(m->OpId, "op-42");
    }
    EXPECT_EQ(port->calls, r.calls);
  }
}

// ---- Physical base ----

TEST_F(ClusterT2Test, PhysicalBaseRunsItsPodsInOrder) {
  const std::string walPod = "run slot-db,hba-db,size-db";
  const std::string binlogPod = "run binlog-shop,local-shop,size-shop";
  struct row {
    std::string name;
    std::vector<transport::DrStoreTarget> stores;
    Strings calls;
    std::string want;
    Strings bases;  // store logPosition slot timeline, per SNAPSHOT_BASE artifact
  };
  const std::vector<row> rows = {
      {"a WAL and a binlog store",
       {pgStore(), mariaStore(), redisStore()},
       {"UsesReadWriteOncePod db.shop.svc", walPod, "RecordHbaEdit db add", "EnsureShipper db",
        "EnsureShipperStorage shop", binlogPod, "EnsureShipper shop",
        "run prepare,base-db,base-shop,dump-cache-0,repo,backup"},
       "COMPLETED snapshotId=d40a32ad" + kHbaSuffix,
       {"db 0/2000028 tavrin_dr_p1 1", "shop mariadb-bin.000001:764  0"}},
      {"a WAL store alone",
       {redisStore(), pgStore()},
       {"UsesReadWriteOncePod db.shop.svc", walPod, "RecordHbaEdit db add", "EnsureShipper db",
        "run prepare,dump-cache-0,base-db,repo,backup"},
       "COMPLETED snapshotId=d40a32ad" + kHbaSuffix,
       {"db 0/2000028 tavrin_dr_p1 1"}},
      // No preparation pod, no volume check, no pg_hba edit to echo.
      {"a binlog store alone",
       {mariaStore()},
       {"EnsureShipperStorage shop", binlogPod, "EnsureShipper shop", "run prepare,base-shop,repo,backup"},
       "COMPLETED snapshotId=d40a32ad",
       {"shop mariadb-bin.000001:764  0"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    port->calls.clear();
    port->runs.clear();
    port->specs.clear();
    port->answer = logsFrom(baseLogs());
    const transport::PendingMaintenance op = physicalOp(params(r.stores));
    const maintenanceMarker m = physical(op);
    EXPECT_EQ(outcome(m), r.want);
    EXPECT_EQ(port->calls, r.calls);
    Strings bases;
    for (const auto& a : m.Artifacts) {
      EXPECT_EQ(a.Kind, "SNAPSHOT_BASE");
      EXPECT_EQ(a.ObjectKey, "d40a32ad");
      EXPECT_EQ(a.PairingID, "p-1");
      EXPECT_EQ(a.Epoch, 4);
      bases.push_back(a.Store + " " + a.LogPosition + " " + a.Slot + " " + std::to_string(a.Timeline.value_or(0)));
    }
    EXPECT_EQ(bases, r.bases);
    ASSERT_FALSE(port->runs.empty());
    // The base pod: one pod of the operation, for no one store.
    const podRun& base = port->runs.back();
    EXPECT_EQ(base.opId, "op-42");
    EXPECT_EQ(base.opts.Labels, opPodOptions(rev, *op.Params.Dr, "", 0).Labels);
    EXPECT_FALSE(base.opts.Labels.contains(k8s::kDrStoreLabel));
  }
}

// The MariaDB store's base step carries the server version its preparation
// read, and the base pod is sized from both stores' sizes.
TEST_F(ClusterT2Test, PhysicalBaseStepsUseWhatThePreparationLearnt) {
  port->answer = logsFrom(baseLogs());
  const maintenanceMarker m = physical(physicalOp(params({pgStore(), mariaStore()})));
  ASSERT_EQ(m.State, "COMPLETED") << m.Message;
  const podRun& base = port->runs.back();
  const backup::Step* shop = nullptr;
  for (const auto& s : base.steps) {
    if (s.Name == "base-shop") shop = &s;
  }
  ASSERT_NE(shop, nullptr);
  EXPECT_THAT(Join(shop->Argv, " "), HasSubstr(R"("serverVersion":")" + kMariaVersion + R"(",)"));
  // 5 GiB of WAL stores and 1 GiB of binlog stores: 6 GiB, a fifth more and
  // 1 GiB.
  EXPECT_EQ(base.opts.WorkBytes, 6 * kGiB + 6 * kGiB / 5 + kGiB);
}

TEST_F(ClusterT2Test, PhysicalBaseWorkVolumeFromTheStoresSizes) {
  struct row {
    std::string walBytes, binlogBytes;
    std::int64_t want;
  };
  const std::vector<row> rows = {
      {"536870912", "536870911", 0},
      {"536870912", "536870912", 2362232012},
      {"0", "10737418240", 13 * kGiB},
      // Sizes no database has: the sum stops at the largest byte count.
      {"9223372036854775807", "9223372036854775807", kMax},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.walBytes + " + " + r.binlogBytes);
    port->runs.clear();
    port->answer = logsFrom(baseLogs(r.walBytes, r.binlogBytes));
    const maintenanceMarker m = physical(physicalOp(params({pgStore(), mariaStore()})));
    EXPECT_EQ(m.State, "COMPLETED") << m.Message;
    ASSERT_FALSE(port->runs.empty());
    EXPECT_EQ(port->runs.back().opts.WorkBytes, r.want);
  }
}

// What is refused before any pod runs carries no hba suffix: nothing was
// edited yet.
TEST_F(ClusterT2Test, PhysicalBaseRefusalsBeforeAnyPod) {
  transport::DrParams noRepo = params({pgStore(), mariaStore()});
  noRepo.Repo.URL.clear();
  transport::DrStoreTarget folded = mariaStore();
  folded.Name = "Shop_DB";
  transport::DrStoreTarget other = pgStore();
  other.Name = "shop-db";
  struct row {
    std::string name;
    transport::DrParams params;
    std::optional<std::map<std::string, std::string>> streams;
    std::string want;
  };
  const std::vector<row> rows = {
      {"no repository", noRepo, std::nullopt, "FAILED snapshot: " + backup::ErrNoArtifactStore.Text()},
      {"no stream store", params({pgStore(), mariaStore()}), std::map<std::string, std::string>{},
       "FAILED snapshot: a physical base needs a streamed store"},
      {"a stream store that is no store of the plan", params({pgStore()}),
       std::map<std::string, std::string>{{"db", "mysql"}}, "FAILED snapshot: a physical base needs a streamed store"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    port->calls.clear();
    const transport::PendingMaintenance op = physicalOp(r.params);
    backup::Plan plan = planOf(op);
    plan.Streams = r.streams;
    const maintenanceMarker m = runClusterSnapshotPhysical(Context::Background(), env(), *port, rev, op, plan);
    EXPECT_EQ(outcome(m), r.want);
    EXPECT_THAT(m.Message, Not(HasSubstr("hbaEdit")));
    EXPECT_TRUE(port->calls.empty()) << Join(port->calls, "\n");
  }

  // Two stream stores whose names fold to one shipper name, of either kind.
  port->calls.clear();
  const maintenanceMarker m = physical(physicalOp(params({folded, other})));
  EXPECT_THAT(outcome(m), StartsWith("FAILED snapshot: "));
  EXPECT_THAT(m.Message, HasSubstr("Shop_DB"));
  EXPECT_THAT(m.Message, HasSubstr("shop-db"));
  EXPECT_TRUE(port->calls.empty()) << Join(port->calls, "\n");
}

// A binlog the primary purged before the shipper had it ends the base before
// its pod: the base could never be replayed forward.
TEST_F(ClusterT2Test, PhysicalBasePurgedBinlogRunsNoBasePod) {
  std::map<std::string, std::string> logs = baseLogs();
  logs["binlog-shop"] = kMariaVersion + "\t1\nmariadb-bin.000002\t1290\nmariadb-bin.000003\t385\n";
  logs["local-shop"] = "mariadb-bin.000001\n";
  port->answer = logsFrom(logs);
  const maintenanceMarker m = physical(physicalOp(params({pgStore(), mariaStore()})));
  EXPECT_EQ(outcome(m),
            "FAILED snapshot: the primary purged mariadb-bin.000001 before the shipper had all of it; slotLost=shop" +
                kHbaSuffix);
  EXPECT_EQ(port->calls,
            (Strings{"UsesReadWriteOncePod db.shop.svc", "run slot-db,hba-db,size-db", "RecordHbaEdit db add",
                     "EnsureShipper db", "EnsureShipperStorage shop", "run binlog-shop,local-shop,size-shop"}));
  EXPECT_TRUE(m.Artifacts.empty());
}

// From the preparation of the WAL shippers on, every failure names the
// pg_hba edits made.
TEST_F(ClusterT2Test, PhysicalBaseFailuresAfterTheEdit) {
  struct row {
    std::string name;
    std::function<void(portDouble&)> setup;
    std::string prefix;  // of the message, before the suffix
  };
  const std::vector<row> rows = {
      {"a shipper pod not ensured",
       [](portDouble& d) {
         d.onEnsureShipper = [](const k8s::ShipperSpec& s) {
           return s.Store == "db" ? Status(Fail("shipper pod tavrin-drship-db not ready after 3m0s")) : Status{};
         };
       },
       "FAILED snapshot: store \"db\": shipper pod tavrin-drship-db not ready after 3m0s"},
      {"the binlog primary unreachable",
       [](portDouble& d) {
         d.answer = [](const podRun& r) {
           if (r.names().front() == "binlog-shop") {
             return failStep(r, "binlog-shop",
                             "ERROR 2002 (HY000): Can't connect to server on 'shop-db.shop.svc' (115)");
           }
           return logsFrom(baseLogs())(r);
         };
       },
       "FAILED snapshot: store \"shop\""},
      {"the base pod fails",
       [](portDouble& d) {
         d.answer = [](const podRun& r) {
           if (r.names().front() == "prepare") {
             return failStep(r, "base-db",
                             "pg_basebackup: error: could not initiate base backup: ERROR:  could not find free "
                             "replication state slot");
           }
           return logsFrom(baseLogs())(r);
         };
       },
       "FAILED snapshot: step base-db failed: …pg_basebackup: error: could not initiate base backup: ERROR:  could "
       "not find free replication state slot"},
      {"no snapshot in the backup's log",
       [](portDouble& d) {
         auto logs = baseLogs();
         logs["backup"] =
             "Fatal: unable to save snapshot: rest:http://agent:url-secret@restic.backup.svc:8000/shop: 507 "
             "Insufficient Storage\n";
         d.answer = logsFrom(logs);
       },
       "FAILED snapshot: restic: no snapshot id in output: "},
      {"no coordinates in the dump's log",
       [](portDouble& d) {
         auto logs = baseLogs();
         logs["base-shop"] = "";
         d.answer = logsFrom(logs);
       },
       "FAILED snapshot: base of store \"shop\": no binlog coordinates in the dump"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    port->acceptAll();
    port->answer = logsFrom(baseLogs());
    r.setup(*port);
    const maintenanceMarker m = physical(physicalOp(params({pgStore(), mariaStore()})));
    EXPECT_THAT(outcome(m), StartsWith(r.prefix));
    EXPECT_THAT(m.Message, EndsWith(kHbaSuffix));
    EXPECT_THAT(m.Message, Not(HasSubstr("url-secret")));
    EXPECT_TRUE(m.Artifacts.empty());
  }
}

// ---- Replication probe ----

transport::DrProbeStore postgresEntry() {
  transport::DrProbeStore e;
  e.Name = "db";
  e.Engine = "postgres";
  return e;
}

// The judge of one PostgreSQL store. Each row gives what the probe found
// (the replication connection and its error), the volume check's answer and,
// when the judge is to ask, the answer to its hba query.
TEST_F(ClusterT2Test, JudgeTable) {
  const Result<std::string> refused = Fail("step probe failed: …" + kHbaDenied);
  struct row {
    std::string name;
    Result<bool> readWriteOncePod;
    std::optional<bool> connection;
    std::string connectionError;
    std::optional<Result<std::string>> answer;  // none: no hba query is run
    std::string setup, error, hbaFile;
  };
  const std::vector<row> rows = {
      {"a ReadWriteOncePod volume, even with a working connection", true, true, "", std::nullopt, "blocked",
       "the database volume is ReadWriteOncePod", ""},
      {"a volume that cannot be read", Result<bool>(Fail("list pods: 403 Forbidden")), false, kNoReplicationRule,
       std::nullopt, "blocked", kNoReplicationRule + "; could not read the database volume: list pods: 403 Forbidden",
       ""},
      {"a working connection", false, true, "", std::nullopt, "ready", "", ""},
      {"no connection, a superuser, a catch-all rule", false, false, kNoReplicationRule, kHbaSuper, "agent",
       kNoReplicationRule, "/tmp/h-t2-pg.mBdH/data/pg_hba.conf"},
      {"no connection known at all, a catch-all rule", false, std::nullopt, "", kHbaSuper, "agent", "",
       "/tmp/h-t2-pg.mBdH/data/pg_hba.conf"},
      {"no catch-all rule after a failed connection", false, false, kNoReplicationRule, kHbaSuperNoCatchAll, "blocked",
       kNoReplicationRule + "; pg_hba.conf has no catch-all host rule", "/tmp/h-t2-pg.mBdH/data/pg_hba.conf"},
      {"no catch-all rule, nothing said before", false, false, "", kHbaSuperNoCatchAll, "blocked",
       "pg_hba.conf has no catch-all host rule", "/tmp/h-t2-pg.mBdH/data/pg_hba.conf"},
      {"not a superuser", false, false, kNoReplicationRule, kHbaReader, "blocked",
       kNoReplicationRule + "; the store account is not a superuser", "/tmp/h-t2-pg.mBdH/data/pg_hba.conf"},
      {"hba_file in a directory that only begins like the data directory", false, false, "", kHbaOutside, "blocked",
       "hba_file /tmp/h-t2-pg.mBdH/data2/pg_hba.conf is outside the data directory /tmp/h-t2-pg.mBdH/data",
       "/tmp/h-t2-pg.mBdH/data2/pg_hba.conf"},
      {"hba_file outside in Debian's layout", false, false, "",
       std::string("t|/etc/postgresql/15/main/pg_hba.conf|/var/lib/postgresql/15/main|1"), "blocked",
       "hba_file /etc/postgresql/15/main/pg_hba.conf is outside the data directory /var/lib/postgresql/15/main",
       "/etc/postgresql/15/main/pg_hba.conf"},
      {"the hba query refused", false, false, kNoReplicationRule, refused, "blocked",
       kNoReplicationRule +
           "; could not read the pg_hba rules (the account must be a superuser): step probe failed: …" + kHbaDenied,
       ""},
      {"three fields", false, false, "",
       std::string("t|/var/lib/postgresql/data/pg_hba.conf|/var/lib/postgresql/data\n"), "blocked",
       "unexpected answer reading the pg_hba rules: t|/var/lib/postgresql/data/pg_hba.conf|/var/lib/postgresql/data\n",
       ""},
      {"five fields", false, false, "", kHbaSuper + "|x", "blocked",
       "unexpected answer reading the pg_hba rules: " + kHbaSuper + "|x", ""},
      {"an empty answer", false, false, "", std::string(""), "blocked",
       "unexpected answer reading the pg_hba rules: ", ""},
      {"a count that does not read counts as none", false, false, "",
       std::string("t|/var/lib/postgresql/data/pg_hba.conf|/var/lib/postgresql/data|many"), "blocked",
       "pg_hba.conf has no catch-all host rule", "/var/lib/postgresql/data/pg_hba.conf"},
  };
  const probeJudge judge = clusterJudge(*port, rev);
  backup::StorePlan sp = planOf(physicalOp(params({pgStore()}))).Stores.front();
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    port->calls.clear();
    port->onReadWriteOncePod = [&r](const std::string&) { return r.readWriteOncePod; };
    std::vector<toolbox::Command> asked;
    const probeRunner runner = [&](const Context&, const toolbox::Command& c) -> Result<std::string> {
      asked.push_back(c);
      if (!r.answer) return Fail("the judge was not to ask");
      return *r.answer;
    };
    transport::DrProbeStore entry = postgresEntry();
    entry.ReplicationConnection = r.connection;
    entry.ReplicationError = r.connectionError;
    judge(Context::Background(), runner, entry, "5432", "shop", sp, {{"PGPASSWORD", "pg-secret"}});
    EXPECT_EQ(entry.ReplicationSetup, r.setup);
    EXPECT_EQ(entry.ReplicationError, r.error);
    EXPECT_EQ(entry.HbaFile, r.hbaFile);
    EXPECT_EQ(entry.ReplicationConnection, r.connection) << "the judge only reads it";
    EXPECT_EQ(port->calls, Strings{"UsesReadWriteOncePod db.shop.svc"});
    ASSERT_EQ(asked.size(), r.answer ? 1u : 0u);
    if (r.answer) {
      EXPECT_EQ(asked[0].Argv, (Strings{"psql", "-X", "-h", "db.shop.svc", "-p", "5432", "-U", "postgres", "-d", "shop",
                                        "-tAc", kHbaQuery}));
      EXPECT_EQ(asked[0].Env, (std::map<std::string, std::string>{{"PGPASSWORD", "pg-secret"}}));
      EXPECT_EQ(asked[0].Desc, "dr probe hba access");
    }
  }

  // No user: psql's own default, no -U; a database name that psql would read
  // as a connection string is passed as a dbname.
  sp.Target.User.clear();
  port->onReadWriteOncePod = [](const std::string&) { return Result<bool>(false); };
  std::vector<toolbox::Command> asked;
  const probeRunner runner = [&](const Context&, const toolbox::Command& c) -> Result<std::string> {
    asked.push_back(c);
    return kHbaSuper;
  };
  transport::DrProbeStore entry = postgresEntry();
  judge(Context::Background(), runner, entry, "6432", "host=evil", sp, {});
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Argv,
            (Strings{"psql", "-X", "-h", "db.shop.svc", "-p", "6432", "-d", "dbname='host=evil'", "-tAc", kHbaQuery}));
  EXPECT_TRUE(asked[0].Env.empty());
  EXPECT_EQ(entry.ReplicationSetup, "agent");
}

// Each client command of a store probe is a DR step pod of its own: one
// step "probe" in the store's image, its log trimmed.
TEST_F(ClusterT2Test, ProbeRunnerRunsOnePodPerCommand) {
  const transport::PendingMaintenance op = drOp("DR_PROBE", params({pgStore()}));
  const probeRunner runner = clusterProbeRunner(*port, rev, op, "postgres:16-alpine");
  port->answer = logsFrom({{"probe", "\n  " + kPgSettings + "\n\n"}});
  auto out = runner(Context::Background(), toolbox::Command{.Argv = {"psql", "-X", "-tAc", "SELECT 1"},
                                                            .Env = {{"PGPASSWORD", "pg-secret"}},
                                                            .Stdin = "\\q\n",
                                                            .Desc = "dr probe settings"});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, kPgSettings);
  ASSERT_EQ(port->runs.size(), 1u);
  const podRun& pod = port->runs[0];
  EXPECT_EQ(pod.opId, "op-42");
  EXPECT_EQ(pod.installation, "0a1b2c3d-inst");
  EXPECT_EQ(pod.opts.Labels, opPodOptions(rev, *op.Params.Dr, "", 0).Labels);
  EXPECT_EQ(pod.opts.WorkBytes, 0);
  EXPECT_EQ(pod.steps, (std::vector<backup::Step>{{.Name = "probe",
                                                   .Image = "postgres:16-alpine",
                                                   .Argv = {"psql", "-X", "-tAc", "SELECT 1"},
                                                   .Env = {{"PGPASSWORD", "pg-secret"}},
                                                   .Stdin = "\\q\n"}}));

  // A command with a program of its own runs that program.
  port->runs.clear();
  ASSERT_TRUE(runner(Context::Background(), toolbox::Command{.Argv = {"--version"}, .Entrypoint = "mongosh"}));
  EXPECT_EQ(port->runs.at(0).steps.at(0).Argv, (Strings{"mongosh", "--version"}));

  // A failed pod: no output, its error.
  port->answer = [](const podRun& r) { return failStep(r, "probe", kNoReplicationRule); };
  auto failed = runner(Context::Background(), toolbox::Command{.Argv = {"psql"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "step probe failed: …" + kNoReplicationRule);
}

// The probe of a plan through its pods: a store whose replication connection
// works is "ready" after two pods, one whose connection is refused gets the
// judge's third, every store with a host gets its node's architecture.
TEST_F(ClusterT2Test, ProbeOfEveryStoreThroughItsPods) {
  transport::DrStoreTarget ledger = pgStore();
  ledger.Name = "ledger";
  ledger.Host = "ledger.shop.svc";
  transport::DrStoreTarget events = store("events", "mongo", "mongo:7", "", 27017, "", "");
  const transport::PendingMaintenance op =
      drOp("DR_PROBE", params({pgStore(), mariaStore(), redisStore(), ledger, events}));
  port->answer = [](const podRun& r) -> Result<backup::StepLogs> {
    const std::string cmd = Join(r.steps.at(0).Argv, " ");
    std::string log;
    if (cmd.find("IDENTIFY_SYSTEM") != std::string::npos) {
      if (cmd.find("ledger.shop.svc") != std::string::npos) return failStep(r, "probe", kNoReplicationRule);
      log = kIdentified;
    } else if (cmd.find("pg_hba_file_rules") != std::string::npos) {
      log = kHbaSuper;
    } else if (cmd.find("server_version_num") != std::string::npos) {
      log = kPgSettings;
    } else if (cmd.find("SHOW GRANTS") != std::string::npos) {
      log = "GRANT ALL PRIVILEGES ON *.* TO `root`@`%` IDENTIFIED BY PASSWORD '*1' WITH GRANT OPTION\n";
    } else if (cmd.find("@@binlog_format") != std::string::npos) {
      log = kMariaVersion + "\t1\tMIXED\t4096000\n";
    } else if (cmd.find("mongosh") != std::string::npos) {
      log = R"({"version":"7.0.14","setName":"","size":73728})";
    }
    return backup::StepLogs{{"probe", log + "\n"}};
  };
  port->onNodeArch = [](const std::string& host) -> Result<std::string> {
    if (host == "shop-db.shop.svc") return Fail("no running pod serves shop-db.shop.svc");
    return std::string("arm64");
  };
  const maintenanceMarker m = runClusterDrProbe(Context::Background(), env(), *port, rev, op, planOf(op));
  EXPECT_EQ(outcome(m), "COMPLETED probed 4 database store(s)");
  EXPECT_EQ(port->calls,
            (Strings{"run probe", "run probe", "UsesReadWriteOncePod db.shop.svc", "run probe", "run probe",
                     "run probe", "run probe", "UsesReadWriteOncePod ledger.shop.svc", "run probe", "run probe",
                     "NodeArch db.shop.svc", "NodeArch shop-db.shop.svc", "NodeArch ledger.shop.svc"}));
  // The judge's pod asks the store as the probe does.
  EXPECT_EQ(port->runs.at(6).steps.at(0).Argv.back(), kHbaQuery);
  EXPECT_EQ(port->runs.at(6).steps.at(0).Image, "postgres:16-alpine");
  EXPECT_EQ(port->runs.at(2).steps.at(0).Image, "mariadb:10.11");

  const std::vector<json> posted = probesPosted();
  ASSERT_EQ(posted.size(), 1u);
  const json& report = posted[0];
  EXPECT_EQ(report["pairingId"], "p-1");
  EXPECT_EQ(report["sourceInstallationId"], "0a1b2c3d-inst");
  EXPECT_EQ(report["epoch"], 4);
  ASSERT_EQ(report["stores"].size(), 4u);
  const json& db = report["stores"][0];
  EXPECT_EQ(db["name"], "db");
  EXPECT_EQ(db["replicationConnection"], true);
  EXPECT_EQ(db["replicationSetup"], "ready");
  EXPECT_FALSE(db.contains("hbaFile"));
  EXPECT_FALSE(db.contains("replicationError"));
  EXPECT_EQ(db["nodeArch"], "arm64");
  const json& shop = report["stores"][1];
  EXPECT_EQ(shop["name"], "shop");
  EXPECT_EQ(shop["serverVersion"], kMariaVersion);
  EXPECT_FALSE(shop.contains("nodeArch")) << "its node could not be found";
  const json& ledgerJson = report["stores"][2];
  EXPECT_EQ(ledgerJson["name"], "ledger");
  EXPECT_EQ(ledgerJson["replicationConnection"], false);
  EXPECT_EQ(ledgerJson["replicationSetup"], "agent");
  EXPECT_EQ(ledgerJson["hbaFile"], "/tmp/h-t2-pg.mBdH/data/pg_hba.conf");
  EXPECT_EQ(ledgerJson["replicationError"], "step probe failed: …" + kNoReplicationRule);
  EXPECT_EQ(ledgerJson["nodeArch"], "arm64");
  const json& eventsJson = report["stores"][3];
  EXPECT_EQ(eventsJson["name"], "events");
  EXPECT_FALSE(eventsJson.contains("nodeArch")) << "no host to find a node by";
}

TEST_F(ClusterT2Test, ProbeReportWithoutClientAndRefused) {
  const transport::PendingMaintenance op = drOp("DR_PROBE", params({pgStore(), redisStore()}));
  port->answer = logsFrom({{"probe", kPgSettings}});

  // Without a client nothing is posted.
  auto m = runClusterDrProbe(Context::Background(), env(false), *port, rev, op, planOf(op));
  EXPECT_EQ(outcome(m), "COMPLETED probed 1 database store(s)");
  EXPECT_TRUE(platform.DrProbes().empty());

  // A plan without a database store posts an empty report.
  const transport::PendingMaintenance cacheOnly = drOp("DR_PROBE", params({redisStore()}));
  m = runClusterDrProbe(Context::Background(), env(), *port, rev, cacheOnly, planOf(cacheOnly));
  EXPECT_EQ(outcome(m), "COMPLETED probed 0 database store(s)");
  ASSERT_EQ(probesPosted().size(), 1u);
  EXPECT_EQ(probesPosted()[0]["stores"], json::array());

  platform.Script("POST", "/agent/v1/dr/probes", {testkit::Answer::Refuse(422, "unknown pairing p-1")});
  m = runClusterDrProbe(Context::Background(), env(), *port, rev, op, planOf(op));
  EXPECT_EQ(m.State, "FAILED");
  EXPECT_THAT(m.Message, StartsWith("dr-probe: report: "));
  EXPECT_THAT(m.Message, HasSubstr("unknown pairing p-1"));
  EXPECT_EQ(platform.DrProbes().size(), 2u) << "the refused report was sent";
}

}  // namespace
}  // namespace tavrin::ops::cluster::t2_test
