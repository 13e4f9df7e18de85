// The standby routing of a cluster on the double of the cluster DR port:
// which operations it takes, the hydrate from a physical base (pulls, seeds,
// a WAL gap turned into a seed, the binlog standbys, the stores restored from
// dumps and the file volumes), the dump hydrate of a standby installation
// (the end of recovery and the re-initialisation of unfinished seeds), and
// every way a hydrate fails. The steps themselves are the step builders'
// (their tests run them against real servers); here the pods are asserted in
// the order the double records them, with the logs the real steps print.
#include "internal/agentloop/ops/cluster/standby_route.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/agentloop/ops/cluster/port_double_test.h"
#include "internal/agentloop/ops/cluster/routes.h"
#include "internal/agentloop/ops/dr_plan.h"
#include "internal/backup/clustersteps.h"
#include "internal/base/strings.h"

// A namespace of their own: the package's test files share one translation
// unit.
namespace tavrin::ops::cluster::standby_route_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

const std::string kPairing = "P1";
const std::string kBase = "aaaa1111";
const std::string kBaseFull = kBase + std::string(56, '0');
const std::string kDump = "d0d0beef";
const std::string kOpId = "op-hyd-1";
const std::string kRepo = "rest:http://restic.dr.svc:8000/inst";

// ---- What the real steps print ----

// One snapshot as restic 0.17's `snapshots --json` lists it.
std::string snapJSON(const std::string& shortID, const std::string& time, const Strings& tags,
                     std::optional<std::int64_t> bytes = std::nullopt) {
  std::string out = fmt::format(R"({{"time":"2026-12-16T{}:00Z","tree":"8f6e","paths":["/snap"],"hostname":"agent",)"
                                R"("username":"root","tags":["{}"],"id":"{}","short_id":"{}")",
                                time, Join(tags, "\",\""), shortID + std::string(56, '0'), shortID);
  if (bytes) out += fmt::format(R"(,"summary":{{"total_bytes_processed":{}}})", *bytes);
  return out + "}";
}
// The pairing's one physical base: every stream store, PostgreSQL and
// MariaDB, taken by one base pod at 06:00.
std::string basesJSON() {
  return "[" +
         snapJSON(kBase, "06:00", {"base", "pairing-P1", "epoch-5", "store-pg1", "store-pg2", "store-db", "timeline-1"},
                  4096) +
         "]\n";
}
// The ships of a store: (short id, time) each, of kind "wal" or "binlog".
std::string shipsJSON(const std::string& store, const std::string& kind,
                      const std::vector<std::pair<std::string, std::string>>& ships) {
  Strings out;
  for (const auto& [id, time] : ships)
    out.push_back(snapJSON(id, time, {kind, "pairing-P1", "epoch-5", "store-" + store}));
  return "[" + Join(out, ",") + "]\n";
}
// The probe of a warm standby fed up to `lastWal`, whose WAL store ends at
// segment 4; empty for a volume that holds no standby.
std::string probeLog(const std::string& store, const std::string& lastWal) {
  return fmt::format(
      "standby\n{{\"pairingId\":\"P1\",\"epoch\":5,\"store\":\"{}\",\"base\":\"{}\",\"lastWal\":\"{}\",\"timeline\":1}}"
      "\n#walend 0000000000000004\n",
      store, kBase, lastWal);
}
const std::string kGapLog =
    "tavrin-dr: the shipped WAL does not continue the standby's inbox: ship c1000002 starts at 0000000000000006, "
    "the inbox ends at 0000000000000004";
// The MariaDB standby's answer to the cursor step when it holds no row yet,
// and a clean row of this pairing and epoch.
const std::string kNoCursor = "10.11.19-MariaDB-0+deb12u1\n";
const std::string kCleanCursor = kNoCursor + "P1\t5\taaaa1111\tmysql-bin.000002\t4\tb1000001\t0\n";
const std::string kMetaLog =
    R"({"store":"db","engine":"mysql","serverVersion":"10.11.19-MariaDB-0+deb12u1-log","binlogFile":"mysql-bin.000001",)"
    R"("binlogPos":883,"position":"mysql-bin.000001:883","format":"sql","file":"databases.sql"})"
    "\n";
const std::string kPlanLog =
    "#plan files=2 start=883 stop=855 next=mysql-bin.000003:855 vouched=mysql-bin.000003:855 pulled=1\n"
    "#recoveredTo 2026-12-16T06:47:25Z\n";

// Every step's log by its name; a step the table lacks printed nothing.
std::map<std::string, std::string> stepLogs() {
  return {
      {"bases", basesJSON()},
      {"ships-pg1", shipsJSON("pg1", "wal", {{"c1000001", "06:10"}, {"c1000002", "06:20"}})},
      {"ships-pg2", shipsJSON("pg2", "wal", {{"c2000001", "06:10"}})},
      {"probe-pg1", probeLog("pg1", "c1000001")},
      {"wait-pg1", "#replay ok 0/3000148\n"},
      {"wait-pg2", "#replay ok 0/3000200\n"},
      {"cursor-db", kNoCursor},
      {"binlogs-db", shipsJSON("db", "binlog", {{"b1000001", "06:10"}})},
      {"meta-db", kMetaLog},
      {"plan-db", kPlanLog},
      {"replay-db", "#replayed\n"},
  };
}

// ---- The operation, its plan and the double ----

transport::DrStoreTarget storeTarget(const std::string& name, const std::string& engine) {
  transport::DrStoreTarget s;
  s.Name = name;
  s.Engine = engine;
  s.Host = name + ".inst.svc";
  if (engine == "postgres") {
    s.Image = "postgres:16";
    s.Port = 5432;
    s.User = "postgres";
    s.Password = "pg-secret";
    s.Databases = {"app"};
  } else {
    s.Image = "mariadb:10.11";
    s.Port = 3306;
    s.User = "root";
    s.Password = "maria-secret";
    s.Databases = {"shop"};
  }
  return s;
}

std::string noLayout(const std::string& workload) {
  return fmt::format("no Deployment or StatefulSet named {} runs the standby's database", Quote(workload));
}

// The rows of the tables below break the fixture in their own ways, so its
// state is open to them.
class StandbyHydrateTest : public ::testing::Test {
 public:
  void SetUp() override {
    rev.InstallationID = "0a1b2c3d-inst";
    env.kind = engine::Kind::K8s;
    params.PairingID = kPairing;
    params.Epoch = 5;
    params.SnapshotID = kBase;
    params.Repo.URL = kRepo;
    params.Repo.Password = "repo-pw";
    // Two warm PostgreSQL standbys, a MariaDB standby, and a PostgreSQL
    // store that the bundle does not stream: it is restored from dumps.
    params.Stores = {storeTarget("pg1", "postgres"), storeTarget("pg2", "postgres"), storeTarget("db", "mysql"),
                     storeTarget("app", "postgres")};
    op.OpId = kOpId;
    op.InstallationID = rev.InstallationID;
    op.Type = "HYDRATE";
    op.Phase = "EXECUTE";

    port.stepsLogs = true;
    port.keepHolds();
    port.onReadWriteOncePod = [this](const std::string& host) -> Result<bool> {
      if (host == rwopUnreadable) return Fail("list pods: 403 Forbidden");
      // The port's answer for a host that names no Service: no pods to
      // judge the volume by.
      if (host == rwopNoService) return false;
      return singleMount.contains(host);
    };
    port.onLayout = [this](const std::string& host) -> Result<backup::PGLayout> {
      const backup::PGLayout l = standbyLayoutOf(host);
      if (missing.contains(l.Workload)) return Fail(noLayout(l.Workload));
      return l;
    };
    port.answer = [this](const podRun& run) -> Result<backup::StepLogs> {
      for (const backup::Step& s : run.steps) {
        if (auto it = fails.find(s.Name); it != fails.end()) return failStep(run, s.Name, it->second);
      }
      backup::StepLogs out;
      for (const backup::Step& s : run.steps) {
        auto it = logs.find(s.Name);
        out[s.Name] = it == logs.end() ? "" : it->second;
      }
      return out;
    };
  }

  // Keeps only the stores named, in the order given.
  void onlyStores(const std::set<std::string>& names) {
    std::erase_if(params.Stores, [&](const transport::DrStoreTarget& s) { return !names.contains(s.Name); });
  }

  // The plan as the dispatch makes it, with the bundle's streams.
  backup::Plan plan() const {
    auto p = planFromDrParams(params, "", nullptr);
    EXPECT_TRUE(p) << p.error().Text();
    backup::Plan out = p.value_or(backup::Plan{});
    out.Streams = streams;
    return out;
  }

  // The operation through the standby routing, as the dispatch calls it.
  std::optional<maintenanceMarker> run() {
    op.Params.Dr = params;
    const std::unique_ptr<backup::StepRunner> steps = port.DrStepRunner(rev, op.OpId, {});
    port.calls.clear();
    return runClusterStandby(Context::Background(), env, port, *steps, rev, op, plan());
  }
  static std::string outcome(const std::optional<maintenanceMarker>& m) {
    if (!m) return "none";
    EXPECT_EQ(m->OpId, kOpId);
    return m->State + " " + m->Message;
  }

  // Each pod as "<store label> <work bytes> <steps>": "-" for a pod of no
  // store, "runner" for a list of the operation's step runner. Every pod of
  // the standby's operations carries the DR labels of the pairing and the
  // role "op".
  Strings pods() const {
    Strings out;
    for (const podRun& r : port.runs) {
      EXPECT_EQ(r.opId, kOpId);
      if (r.opts.Labels.empty()) {
        out.push_back("runner " + Join(r.names(), ","));
        continue;
      }
      auto it = r.opts.Labels.find(k8s::kDrStoreLabel);
      const std::string store = it == r.opts.Labels.end() ? "" : it->second;
      EXPECT_EQ(r.opts.Labels, k8s::DrLabels(rev, kPairing, store, "op"));
      out.push_back(fmt::format("{} {} {}", store.empty() ? "-" : store, r.opts.WorkBytes, Join(r.names(), ",")));
    }
    return out;
  }
  // The step names of the dump restore of the stores without streams.
  std::string restSteps(const std::string& snapshot) const {
    auto steps = backup::HydrateSwapSteps(snapshot, "h5_" + kOpId, restPlan(plan()));
    EXPECT_TRUE(steps) << steps.error().Text();
    Strings names;
    for (const backup::Step& s : steps.value_or(std::vector<backup::Step>{})) names.push_back(s.Name);
    return Join(names, ",");
  }
  // The restic arguments of the runner's first step that has this name.
  Strings argvOf(const std::string& step) const {
    for (const podRun& r : port.runs) {
      for (const backup::Step& s : r.steps) {
        if (s.Name == step) return s.Argv;
      }
    }
    return {};
  }

  revision::Revision rev;
  DrEnv env;
  transport::DrParams params;
  transport::PendingMaintenance op;
  std::optional<std::map<std::string, std::string>> streams =
      std::map<std::string, std::string>{{"pg1", "postgres"}, {"pg2", "postgres"}, {"db", "mysql"}};
  portDouble port;
  std::map<std::string, std::string> logs = stepLogs();
  // Steps that fail, with the log they print.
  std::map<std::string, std::string> fails;
  // Workloads whose layout the engine does not find.
  std::set<std::string> missing;
  // Database hosts whose data volume is a ReadWriteOncePod claim, one
  // whose volume cannot be read, and one that names no Service.
  std::set<std::string> singleMount;
  std::string rwopUnreadable;
  std::string rwopNoService;
};

const std::string kCatalogPod = "- 0 probe-pg1,probe-pg2,bases,ships-pg1,ships-pg2";
const std::string kBinlogCatalogPod = "- 0 bases,cursor-db,binlogs-db,meta-db";
const std::string kBinlogSeedPod = "db 0 restore-db,mark-db,drop-db,load-0-db,clean-db,ship-0-db,plan-db,replay-db";
const std::string kPullPg1 = "pg1 0 walcheck-pg1,wal-0-pg1,finish-pg1,wait-pg1";
const std::string kSeedPg2 = "pg2 0 restore-pg2,seed-pg2,wal-0-pg2,finish-pg2";

// The seed of pg2 as seedClusterStandby makes it.
Strings seedCalls(const std::string& store) {
  return {"UnfinishedSeed " + store, "HoldWorkload " + store, "WaitClaimReleased data-" + store + "-0",
          "MarkSeeding " + store + " " + kBase};
}

// ---- The routing ----

TEST_F(StandbyHydrateTest, RoutingTakesHydrateVerifyAndDrillOfStreamStoresWithASnapshot) {
  struct row {
    std::string name, type;
    bool streamed = true;
    bool snapshot = true;
    bool withParams = true;
    std::string route;  // "none", "hydrate" or "pitr"
  };
  const std::vector<row> rows = {
      {"hydrate", "HYDRATE", true, true, true, "hydrate"},
      {"verify", "VERIFY", true, true, true, "pitr"},
      {"drill", "DRILL", true, true, true, "pitr"},
      {"hydrate without stream stores", "HYDRATE", false, true, true, "none"},
      {"verify without stream stores", "VERIFY", false, true, true, "none"},
      {"drill without a snapshot", "DRILL", true, false, true, "none"},
      {"hydrate without a snapshot", "HYDRATE", true, false, true, "none"},
      {"hydrate without DR parameters", "HYDRATE", true, true, false, "none"},
      {"snapshot", "SNAPSHOT", true, true, true, "none"},
      {"promote", "PROMOTE", true, true, true, "none"},
      {"prune", "PRUNE", true, true, true, "none"},
      {"sync files", "SYNC_FILES", true, true, true, "none"},
      {"ship log", "SHIP_LOG", true, true, true, "none"},
      {"lower-case hydrate", "hydrate", true, true, true, "none"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    port.calls.clear();
    port.runs.clear();
    op.Type = r.type;
    params.SnapshotID = r.snapshot ? kBase : "";
    // Every PostgreSQL and MySQL store is streamed when the bundle names no
    // stream, so the plan without streams keeps only the dumped store.
    transport::DrParams kept = params;
    if (!r.streamed) onlyStores({"app"});
    const backup::Plan p = plan();
    op.Params.Dr = params;
    if (!r.withParams) op.Params.Dr.reset();
    EXPECT_EQ(standbyRouteTakes(op, p), r.route != "none");
    const std::unique_ptr<backup::StepRunner> steps = port.DrStepRunner(rev, op.OpId, {});
    port.calls.clear();
    std::optional<maintenanceMarker> got = runClusterStandby(Context::Background(), env, port, *steps, rev, op, p);
    const Strings calls = port.calls;
    params = kept;

    if (r.route == "none") {
      EXPECT_FALSE(got) << got->Message;
      EXPECT_THAT(calls, IsEmpty());
    } else if (r.route == "hydrate") {
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.front(), "StandbyLayout pg1.inst.svc");
      EXPECT_EQ(outcome(got),
                "COMPLETED hydrated aaaa1111; seeded=pg2,db; walSnapshots=2; "
                "replayLsn=pg1=0/3000148,pg2=0/3000200; binlogFiles=2; appliedTo=mysql-bin.000003:855");
    } else {
      // What the point-in-time verification answers and asks, unchanged.
      portDouble direct;
      direct.stepsLogs = port.stepsLogs;
      direct.onLayout = port.onLayout;
      direct.answer = port.answer;
      const std::unique_ptr<backup::StepRunner> own = direct.DrStepRunner(rev, op.OpId, {});
      direct.calls.clear();
      std::optional<maintenanceMarker> want =
          runClusterStandbyPITR(Context::Background(), env, direct, *own, rev, op, p);
      EXPECT_EQ(got, want);
      EXPECT_EQ(calls, direct.calls);
    }
  }
}

// ---- The physical way ----

TEST_F(StandbyHydrateTest, TwoPostgresStandbysAMariaDBStandbyTheDumpedStoreAndTheFiles) {
  params.Files = {"Media_Files"};
  params.FilesSnapshotID = "f11e5000";
  EXPECT_EQ(outcome(run()),
            "COMPLETED hydrated aaaa1111; seeded=pg2,db; walSnapshots=2; "
            "replayLsn=pg1=0/3000148,pg2=0/3000200; binlogFiles=2; appliedTo=mysql-bin.000003:855");
  // pg1 is a standby of the base fed up to c1000001: it pulls c1000002 after
  // the continuity check. pg2's volume holds no standby: it is seeded from
  // the base (with the ship after it), then waited for in a pod of its own.
  EXPECT_THAT(pods(), ElementsAre(kCatalogPod, kPullPg1, kSeedPg2, "pg2 0 wait-pg2", kBinlogCatalogPod, kBinlogSeedPod,
                                  "runner " + restSteps(kBase), "runner restore-files"));
  Strings want = {"StandbyLayout pg1.inst.svc",
                  "StandbyLayout pg2.inst.svc",
                  "UsesReadWriteOncePod pg1.inst.svc",
                  "UsesReadWriteOncePod pg2.inst.svc",
                  "run probe-pg1,probe-pg2,bases,ships-pg1,ships-pg2",
                  "UnfinishedSeed pg1",
                  "run walcheck-pg1,wal-0-pg1,finish-pg1,wait-pg1",
                  "UnfinishedSeed pg2"};
  for (const std::string& c : seedCalls("pg2")) want.push_back(c);
  for (const char* c : {"run restore-pg2,seed-pg2,wal-0-pg2,finish-pg2", "ReleaseWorkload pg2", "ClearSeeding pg2",
                        "run wait-pg2", "run bases,cursor-db,binlogs-db,meta-db",
                        "run restore-db,mark-db,drop-db,load-0-db,clean-db,ship-0-db,plan-db,replay-db"}) {
    want.push_back(c);
  }
  want.push_back("run " + restSteps(kBase));
  want.push_back("run restore-files");
  EXPECT_EQ(port.calls, want);
  EXPECT_THAT(port.holds.held, IsEmpty());
  EXPECT_THAT(port.holds.seeding, IsEmpty());
  // The dumped store only, from the base snapshot; the files from theirs,
  // onto the volume's claim.
  EXPECT_THAT(argvOf("restore"),
              ElementsAre("restic", "restore", kBase, "--target", "/work", "--include", "/snap/app"));
  EXPECT_THAT(argvOf("restore-files"), ElementsAre("restic", "restore", "f11e5000", "--target", "/out"));
  const podRun& files = port.runs.back();
  EXPECT_EQ(files.steps.at(0).Claims, (std::map<std::string, std::string>{{"media-files", "/out/files/Media_Files"}}));
}

TEST_F(StandbyHydrateTest, OneStandbyReportsItsBarePositionAndWaitsForTheTarget) {
  onlyStores({"pg1"});
  struct row {
    std::string name, logPosition, wantTarget;
  };
  const std::vector<row> rows = {
      {"no target", "", ""},
      {"a bare LSN", "0/3000148", "0/3000148"},
      {"the store's entry", "pg1=0/3000100, db=mysql-bin.000003:855", "0/3000100"},
      {"another store's entry", "pg2=0/3000100", ""},
      {"a binlog position is no target of PostgreSQL", "mysql-bin.000003:855", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    port.runs.clear();
    params.LogPosition = r.logPosition;
    EXPECT_EQ(outcome(run()), "COMPLETED hydrated aaaa1111; seeded=none; walSnapshots=1; replayLsn=0/3000148");
    EXPECT_THAT(pods(),
                ElementsAre("- 0 probe-pg1,bases,ships-pg1", "pg1 0 walcheck-pg1,wal-0-pg1,finish-pg1,wait-pg1"));
    // The wait step's mode and target.
    const Strings wait = argvOf("wait-pg1");
    ASSERT_GE(wait.size(), 6u);
    EXPECT_EQ(wait[4], "hydrate");
    EXPECT_EQ(wait[5], r.wantTarget);
  }
}

TEST_F(StandbyHydrateTest, ANewShipThatDoesNotContinueTheStandbyTurnsThePullIntoASeed) {
  onlyStores({"pg1"});
  fails["walcheck-pg1"] = kGapLog;
  EXPECT_EQ(outcome(run()), "COMPLETED hydrated aaaa1111; seeded=pg1; walSnapshots=2; replayLsn=0/3000148");
  // The seed pulls both ships after the base; the failed pull counts none.
  EXPECT_THAT(pods(), ElementsAre("- 0 probe-pg1,bases,ships-pg1", "pg1 0 walcheck-pg1,wal-0-pg1,finish-pg1,wait-pg1",
                                  "pg1 0 restore-pg1,seed-pg1,wal-0-pg1,wal-1-pg1,finish-pg1", "pg1 0 wait-pg1"));
  EXPECT_THAT(port.holds.held, IsEmpty());
  EXPECT_THAT(port.holds.seeding, IsEmpty());
}

// Why a standby is seeded rather than pulled: its volume, its record, or an
// earlier seed that never finished.
TEST_F(StandbyHydrateTest, WhatMakesAStandbySeedAnew) {
  struct row {
    std::string name, probe;
    std::string unfinished;  // the base of an earlier unfinished seed
    bool seeded;
  };
  const std::string other =
      "standby\n{\"pairingId\":\"P1\",\"epoch\":4,\"store\":\"pg1\",\"base\":\"aaaa1111\","
      "\"lastWal\":\"c1000001\"}\n";
  const std::vector<row> rows = {
      {"a standby fed from the base", probeLog("pg1", "c1000001"), "", false},
      {"no standby on the volume", "", "", true},
      {"a standby without a seed record", "standby\n\n", "", true},
      {"a record of another epoch", other, "", true},
      {"an unfinished seed under a sound record", probeLog("pg1", "c1000001"), "old00001", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    port.runs.clear();
    onlyStores({"pg1"});
    logs["probe-pg1"] = r.probe;
    port.holds = {};
    if (!r.unfinished.empty()) port.holds = {.held = {"pg1"}, .seeding = {{"pg1", r.unfinished}}};
    const std::string seeded = r.seeded ? "pg1" : "none";
    EXPECT_EQ(outcome(run()), fmt::format("COMPLETED hydrated aaaa1111; seeded={}; walSnapshots={}; "
                                          "replayLsn=0/3000148",
                                          seeded, r.seeded ? 2 : 1));
    EXPECT_EQ(pods().size(), r.seeded ? 3u : 2u);
    // A seed on top of an unfinished one stops the pods that seed left first.
    const bool stopped = std::ranges::find(port.calls, "StopClaimPods data-pg1-0") != port.calls.end();
    EXPECT_EQ(stopped, !r.unfinished.empty());
    EXPECT_THAT(port.holds.held, IsEmpty());
    EXPECT_THAT(port.holds.seeding, IsEmpty());
  }
}

// The base named by its short id, its full id or the start of its full id
// is a physical base; so is any snapshot with baseMode PHYSICAL, which is
// then seeded from or refused. Any other snapshot is a dump.
TEST_F(StandbyHydrateTest, WhichSnapshotIsAPhysicalBase) {
  struct row {
    std::string name, snapshot, baseMode, want;
  };
  const std::vector<row> rows = {
      {"short id", kBase, "", "COMPLETED hydrated aaaa1111; seeded=none; walSnapshots=1; replayLsn=0/3000148"},
      {"full id", kBaseFull, "",
       "COMPLETED hydrated " + kBaseFull + "; seeded=none; walSnapshots=1; replayLsn=0/3000148"},
      {"start of the full id", kBase + "0000", "",
       "COMPLETED hydrated aaaa11110000; seeded=none; walSnapshots=1; replayLsn=0/3000148"},
      {"a dump", kDump, "", "none"},
      {"a dump named physical", kDump, "PHYSICAL",
       "FAILED hydrate: store \"pg1\": snapshot d0d0beef is not a physical base of store \"pg1\""},
      {"a base named physical", kBase, "PHYSICAL",
       "COMPLETED hydrated aaaa1111; seeded=none; walSnapshots=1; replayLsn=0/3000148"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    port.runs.clear();
    onlyStores({"pg1"});
    params.SnapshotID = r.snapshot;
    params.BaseMode = r.baseMode;
    EXPECT_EQ(outcome(run()), r.want);
  }
}

TEST_F(StandbyHydrateTest, OnlyMariaDBStandbys) {
  onlyStores({"db"});
  // No cursor yet: the store is seeded from the base.
  EXPECT_EQ(outcome(run()), "COMPLETED hydrated aaaa1111; seeded=db; binlogFiles=2; appliedTo=mysql-bin.000003:855");
  EXPECT_THAT(pods(), ElementsAre("- 0 bases", kBinlogCatalogPod, kBinlogSeedPod));

  // A clean cursor is caught up: nothing seeded.
  port.runs.clear();
  logs["cursor-db"] = kCleanCursor;
  logs["plan-db"] = "#plan files=1 start=4 stop=855 next=mysql-bin.000003:855 vouched=mysql-bin.000003:855 pulled=1\n";
  logs["binlogs-db"] = shipsJSON("db", "binlog", {{"b1000001", "06:10"}, {"b1000002", "06:20"}});
  EXPECT_EQ(outcome(run()), "COMPLETED hydrated aaaa1111; seeded=none; binlogFiles=1; appliedTo=mysql-bin.000003:855");
  EXPECT_THAT(pods(), ElementsAre("- 0 bases", kBinlogCatalogPod, "db 0 ship-0-db,plan-db,replay-db"));

  // On the dump way a MariaDB standby has no recovery to end.
  port.runs.clear();
  params.SnapshotID = kDump;
  EXPECT_EQ(outcome(run()), "none");
  EXPECT_THAT(pods(), ElementsAre("- 0 bases"));
}

TEST_F(StandbyHydrateTest, TheDumpedStoresComeFromTheDumpSnapshotWhenOneIsNamed) {
  onlyStores({"pg1", "app"});
  for (const std::string& dump : {std::string(), kDump}) {
    SCOPED_TRACE(dump);
    port.runs.clear();
    params.DumpSnapshotID = dump;
    const std::string from = dump.empty() ? kBase : dump;
    EXPECT_EQ(outcome(run()), "COMPLETED hydrated aaaa1111; seeded=none; walSnapshots=1; replayLsn=0/3000148");
    ASSERT_EQ(pods().size(), 3u);
    EXPECT_EQ(pods()[2], "runner " + restSteps(from));
    EXPECT_THAT(argvOf("restore"),
                ElementsAre("restic", "restore", from, "--target", "/work", "--include", "/snap/app"));
  }
  // Only stream stores: no dump restore at all.
  port.runs.clear();
  onlyStores({"pg1"});
  EXPECT_EQ(outcome(run()), "COMPLETED hydrated aaaa1111; seeded=none; walSnapshots=1; replayLsn=0/3000148");
  EXPECT_EQ(pods().size(), 2u);
}

// On the physical way every stream store needs its standby: one whose layout
// is not found fails the operation right after the catalog pod, before any
// standby is looked at, held or fed.
TEST_F(StandbyHydrateTest, AMissingLayoutFailsThePhysicalWayBeforeAnyStoreIsTouched) {
  missing = {"pg1", "pg2"};
  EXPECT_EQ(outcome(run()),
            "FAILED hydrate: store \"pg1\": " + noLayout("pg1") + "\nstore \"pg2\": " + noLayout("pg2"));
  missing = {"pg2"};
  port.runs.clear();
  EXPECT_EQ(outcome(run()), "FAILED hydrate: store \"pg2\": " + noLayout("pg2"));
  EXPECT_THAT(port.calls, ElementsAre("StandbyLayout pg1.inst.svc", "StandbyLayout pg2.inst.svc",
                                      "UsesReadWriteOncePod pg1.inst.svc", "run probe-pg1,bases,ships-pg1,ships-pg2"));

  // A failing catalog pod is told first.
  fails["ships-pg2"] = "Fatal: unable to open repository";
  EXPECT_EQ(outcome(run()),
            "FAILED hydrate: read the standby and the artifact store: step ships-pg2 failed: …Fatal: unable to open "
            "repository");
}

// ---- The dump way ----

TEST_F(StandbyHydrateTest, ADumpEndsTheStandbysRecoveryAndLeavesTheHydrateToTheDispatch) {
  params.SnapshotID = kDump;
  port.holds = {.held = {"pg1"}};
  EXPECT_EQ(outcome(run()), "none");
  // pg1's volume holds a standby: its recovery is ended; pg2's holds none:
  // it only loses its hold.
  EXPECT_THAT(port.calls,
              ElementsAre("StandbyLayout pg1.inst.svc", "StandbyLayout pg2.inst.svc",
                          "UsesReadWriteOncePod pg1.inst.svc", "UsesReadWriteOncePod pg2.inst.svc",
                          "run probe-pg1,probe-pg2,bases,ships-pg1,ships-pg2", "UnfinishedSeed pg1",
                          "UnfinishedSeed pg2", "ReleaseWorkload pg1", "run end-pg1,clear-pg1", "ReleaseWorkload pg2"));
  EXPECT_THAT(pods(), ElementsAre(kCatalogPod, "pg1 0 end-pg1,clear-pg1"));
  EXPECT_THAT(port.holds.held, IsEmpty());

  // A store without its standby is left out.
  port.runs.clear();
  missing = {"pg1"};
  EXPECT_EQ(outcome(run()), "none");
  EXPECT_THAT(port.calls, ElementsAre("StandbyLayout pg1.inst.svc", "StandbyLayout pg2.inst.svc",
                                      "UsesReadWriteOncePod pg2.inst.svc", "run probe-pg2,bases,ships-pg1,ships-pg2",
                                      "UnfinishedSeed pg2", "ReleaseWorkload pg2"));
}

// A store whose data volume is a ReadWriteOncePod claim has no standby:
// only its database's own pod may mount that claim, so no pod of the
// hydrate mounts it (a probe would wait for it for hours). A dump restores
// it as any other store; a physical base, which needs every standby, is
// refused before any pod.
TEST_F(StandbyHydrateTest, AStoreOnAReadWriteOncePodClaimStaysOnDumpRestores) {
  const std::string refused =
      "store \"pg1\": its database volume is ReadWriteOncePod, which only the database's own pod may mount; it stays "
      "on dump restores";
  struct row {
    std::string name, snapshot;
    std::set<std::string> singleMount;
    std::string unreadable, want;
    Strings pods;
    std::string noService{};
  };
  const std::vector<row> rows = {
      {"a dump: the other standby's recovery ends, the dump hydrate does the rest",
       kDump,
       {"pg1.inst.svc"},
       "",
       "none",
       {"- 0 probe-pg2,bases,ships-pg1,ships-pg2"}},
      {"a dump with both stores on such claims",
       kDump,
       {"pg1.inst.svc", "pg2.inst.svc"},
       "",
       "none",
       {"- 0 bases,ships-pg1,ships-pg2"}},
      {"a physical base",
       kBase,
       {"pg1.inst.svc"},
       "",
       "FAILED hydrate: " + refused,
       {"- 0 probe-pg2,bases,ships-pg1,ships-pg2"}},
      {"a physical base with both stores on such claims",
       kBase,
       {"pg1.inst.svc", "pg2.inst.svc"},
       "",
       "FAILED hydrate: " + refused + "\n" +
           "store \"pg2\": its database volume is ReadWriteOncePod, which only the database's own pod may mount; it "
           "stays on dump restores",
       {"- 0 bases,ships-pg1,ships-pg2"}},
      {"a volume that cannot be read",
       kDump,
       {},
       "pg2.inst.svc",
       "FAILED hydrate: store \"pg2\": read its volume: list pods: 403 Forbidden",
       {}},
      {"a standby host that names no Service: it keeps its standby",
       kDump,
       {},
       "",
       "none",
       {"- 0 probe-pg1,probe-pg2,bases,ships-pg1,ships-pg2", "pg1 0 end-pg1,clear-pg1"},
       "pg2.inst.svc"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    port.runs.clear();
    port.holds = {};
    params.SnapshotID = r.snapshot;
    singleMount = r.singleMount;
    rwopUnreadable = r.unreadable;
    rwopNoService = r.noService;
    onlyStores({"pg1", "pg2"});
    EXPECT_EQ(outcome(run()), r.want);
    EXPECT_EQ(pods(), r.pods);
    for (const podRun& p : port.runs) {
      for (const backup::Step& s : p.steps) {
        for (const std::string& host : r.singleMount) {
          const std::string claim = "data-" + host.substr(0, host.find('.')) + "-0";
          EXPECT_FALSE(s.Claims.contains(claim)) << s.Name;
        }
      }
    }
    for (const std::string& host : r.singleMount) {
      const std::string workload = host.substr(0, host.find('.'));
      for (const std::string& c : port.calls) EXPECT_FALSE(c.ends_with(" " + workload)) << c;
    }
  }
}

TEST_F(StandbyHydrateTest, ADumpOverAnUnfinishedSeedReinitialisesItThenRestores) {
  params.SnapshotID = kDump;
  port.holds = {.held = {"pg2"}, .seeding = {{"pg2", "old00001"}}};
  EXPECT_EQ(outcome(run()), "COMPLETED hydrated d0d0beef; reinitialised=pg2");
  auto full = backup::HydrateSwapSteps(kDump, "h5_" + kOpId, plan());
  ASSERT_TRUE(full) << full.error().Text();
  Strings names;
  for (const backup::Step& s : *full) names.push_back(s.Name);
  EXPECT_THAT(
      port.calls,
      ElementsAre("StandbyLayout pg1.inst.svc", "StandbyLayout pg2.inst.svc", "UsesReadWriteOncePod pg1.inst.svc",
                  "UsesReadWriteOncePod pg2.inst.svc", "run probe-pg1,probe-pg2,bases,ships-pg1,ships-pg2",
                  "UnfinishedSeed pg1", "UnfinishedSeed pg2", "HoldWorkload pg2", "StopClaimPods data-pg2-0",
                  "WaitClaimReleased data-pg2-0", "run wipe-pg2", "ClearSeeding pg2", "ReleaseWorkload pg2",
                  "run ready-pg2", "ReleaseWorkload pg1", "run end-pg1,clear-pg1", "run " + Join(names, ",")));
  EXPECT_THAT(port.holds.held, IsEmpty());
  EXPECT_THAT(port.holds.seeding, IsEmpty());

  // The dump hydrate's own failure is its message, with nothing added.
  port.holds = {.held = {"pg2"}, .seeding = {{"pg2", "old00001"}}};
  fails["restore"] = "Fatal: no matching ID found for prefix \"d0d0beef\"";
  EXPECT_EQ(outcome(run()),
            "FAILED hydrate rejected: step restore failed: …Fatal: no matching ID found for prefix \"d0d0beef\"");
}

TEST_F(StandbyHydrateTest, DumpWayFailures) {
  const std::string note =
      "; the unfinished seed from base old00001 keeps the standby database held down until a HYDRATE finishes";
  struct row {
    std::string name;
    std::function<void(StandbyHydrateTest&)> breakIt;
    std::string want;
  };
  const std::vector<row> rows = {
      {"catalog pod", [](StandbyHydrateTest& t) { t.fails["bases"] = "Fatal: wrong password"; },
       "FAILED hydrate: read the standby and the artifact store: step bases failed: …Fatal: wrong password"},
      {"wipe of an unfinished seed", [](StandbyHydrateTest& t) { t.fails["wipe-pg2"] = "rm: permission denied"; },
       "FAILED hydrate: store \"pg2\": empty PGDATA: step wipe-pg2 failed: …rm: permission denied" + note},
      {"end of recovery", [](StandbyHydrateTest& t) { t.fails["end-pg1"] = "the standby database never answered"; },
       "FAILED hydrate: end the warm standby's recovery of store \"pg1\": step end-pg1 failed: …the standby database "
       "never answered"},
      {"release of a hold",
       [](StandbyHydrateTest& t) {
         t.port.onRelease = [](const std::string& w) {
           return w == "pg1" ? Status(Fail("patch keepWorkloads: 409 Conflict")) : Status{};
         };
       },
       "FAILED hydrate: store \"pg1\": release the standby hold: patch keepWorkloads: 409 Conflict"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fails.clear();
    port.keepHolds();
    port.holds = {.held = {"pg2"}, .seeding = {{"pg2", "old00001"}}};
    params.SnapshotID = kDump;
    r.breakIt(*this);
    EXPECT_EQ(outcome(run()), r.want);
    // No dump restore after a failure.
    for (const podRun& p : port.runs) EXPECT_FALSE(p.opts.Labels.empty()) << Join(p.names(), ",");
    port.runs.clear();
  }
}

// ---- Failures of the physical way ----

TEST_F(StandbyHydrateTest, EachStageOfThePhysicalWayFailsWithItsMessage) {
  params.Files = {"Media_Files"};
  params.FilesSnapshotID = "f11e5000";
  struct row {
    std::string name;
    std::function<void(StandbyHydrateTest&)> breakIt;
    std::string want;
    std::string lastPod;  // the last pod that ran; "none": no pod ran
  };
  const std::vector<row> rows = {
      {"no artifact store", [](StandbyHydrateTest& t) { t.params.Repo.URL.clear(); },
       "FAILED hydrate: " + backup::ErrNoArtifactStore.Text(), "none"},
      {"wait step of a target that is no LSN",
       [](StandbyHydrateTest& t) { t.params.LogPosition = "pg1=mysql-bin.000003:855"; },
       "FAILED hydrate: store \"pg1\": \"mysql-bin.000003:855\" is not an LSN", kCatalogPod},
      {"seeding marker unreadable",
       [](StandbyHydrateTest& t) {
         t.port.onUnfinishedSeed = [](const std::string&) {
           return Result<std::string>(Fail("read the hold file: permission denied"));
         };
       },
       "FAILED hydrate: store \"pg1\": read the seeding marker: read the hold file: permission denied", kCatalogPod},
      {"pull steps",
       [](StandbyHydrateTest& t) {
         t.logs["ships-pg1"] = shipsJSON("pg1", "wal", {{"c1000001", "06:10"}, {"-c10002", "06:20"}});
       },
       "FAILED hydrate: store \"pg1\": snapshot id \"-c10002\" is not valid", kCatalogPod},
      {"pull pod", [](StandbyHydrateTest& t) { t.fails["wal-0-pg1"] = "Fatal: unable to open repository"; },
       "FAILED hydrate: store \"pg1\": step wal-0-pg1 failed: …Fatal: unable to open repository", kPullPg1},
      {"wait after the pull",
       [](StandbyHydrateTest& t) { t.fails["wait-pg1"] = "the standby database never answered"; },
       "FAILED hydrate: store \"pg1\": step wait-pg1 failed: …the standby database never answered", kPullPg1},
      {"seed", [](StandbyHydrateTest& t) { t.fails["restore-pg2"] = "Fatal: unable to open repository"; },
       "FAILED hydrate: store \"pg2\": seed from base aaaa1111: step restore-pg2 failed: …Fatal: unable to open "
       "repository",
       kSeedPg2},
      {"wait after the seed",
       [](StandbyHydrateTest& t) { t.fails["wait-pg2"] = "the standby database never answered"; },
       "FAILED hydrate: store \"pg2\": step wait-pg2 failed: …the standby database never answered", "pg2 0 wait-pg2"},
      {"binlog catalog",
       [](StandbyHydrateTest& t) { t.fails["cursor-db"] = "ERROR 2005 (HY000): Unknown server host 'db.inst.svc'"; },
       "FAILED hydrate: read the standby's binlog cursor and the artifact store: step cursor-db failed: …ERROR 2005 "
       "(HY000): Unknown server host 'db.inst.svc'",
       kBinlogCatalogPod},
      {"no agent image", [](StandbyHydrateTest& t) { t.port.helperImage.clear(); },
       "FAILED hydrate: the agent doesn't know its own image (AGENT_IMAGE, set by the chart), which plans the binlog "
       "replay",
       "pg2 0 wait-pg2"},
      {"binlog seed", [](StandbyHydrateTest& t) { t.fails["load-0-db"] = "ERROR 1045 (28000): Access denied"; },
       "FAILED hydrate: store \"db\": seed from base aaaa1111: step load-0-db failed: …ERROR 1045 (28000): Access "
       "denied",
       kBinlogSeedPod},
      {"dump restore steps", [](StandbyHydrateTest& t) { t.params.DumpSnapshotID = "-d0d0"; },
       "FAILED hydrate: snapshot id \"-d0d0\" is not valid", kBinlogSeedPod},
      {"file volumes", [](StandbyHydrateTest& t) { t.params.Files = {"__"}; },
       "FAILED hydrate files: file volume \"__\" names no volume claim: nothing is left of it as a claim name", ""},
      {"file restore", [](StandbyHydrateTest& t) { t.fails["restore-files"] = "Fatal: wrong password"; },
       "FAILED hydrate files: step restore-files failed: …Fatal: wrong password", "runner restore-files"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const transport::DrParams kept = params;
    r.breakIt(*this);
    const std::string got = outcome(run());
    EXPECT_EQ(got, r.want);
    const Strings seen = pods();
    if (r.lastPod == "none") {
      EXPECT_THAT(seen, IsEmpty());
    } else if (!r.lastPod.empty()) {
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back(), r.lastPod);
    }
    // Reset for the next row.
    params = kept;
    logs = stepLogs();
    fails.clear();
    port.runs.clear();
    port.keepHolds();
    port.holds = {};
    port.helperImage = portDouble().helperImage;
  }
}

// A dump restore that fails drops its staging databases in a pod of its own,
// and the standbys hydrated before it stay hydrated.
TEST_F(StandbyHydrateTest, AFailedDumpRestoreTearsTheStagingDown) {
  onlyStores({"pg1", "app"});
  fails["swap-app-0"] = "psql: error: connection refused";
  const std::string want = "FAILED hydrate rejected: step swap-app-0 failed: …psql: error: connection refused";
  const std::string got = outcome(run());
  const Strings seen = pods();
  ASSERT_EQ(seen.size(), 4u) << got;
  EXPECT_EQ(seen[1], "pg1 0 walcheck-pg1,wal-0-pg1,finish-pg1,wait-pg1");
  EXPECT_EQ(seen[2], "runner " + restSteps(kBase));
  auto teardown = backup::TeardownSteps("h5_" + kOpId, restPlan(plan()));
  ASSERT_TRUE(teardown) << teardown.error().Text();
  Strings names;
  for (const backup::Step& s : *teardown) names.push_back(s.Name);
  EXPECT_EQ(seen[3], "runner " + Join(names, ","));
  EXPECT_EQ(got, want);
}

// ---- The file volumes ----

TEST_F(StandbyHydrateTest, FileVolumesAreRestoredOnlyWhenNamedWithTheirSnapshot) {
  struct row {
    std::string name;
    Strings files;
    std::string snapshot;
    bool restored;
  };
  const std::vector<row> rows = {
      {"volumes and their snapshot", {"Media_Files", "_cache_"}, "f11e5000", true},
      {"no volume", {}, "f11e5000", false},
      {"no snapshot", {"Media_Files"}, "", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    port.runs.clear();
    params.Files = r.files;
    params.FilesSnapshotID = r.snapshot;
    op.Params.Dr = params;
    const std::unique_ptr<backup::StepRunner> steps = port.DrStepRunner(rev, op.OpId, {});
    EXPECT_FALSE(clusterRestoreFiles(Context::Background(), *steps, op, plan()));
    if (!r.restored) {
      EXPECT_THAT(port.runs, IsEmpty());
      continue;
    }
    EXPECT_THAT(pods(), ElementsAre("runner restore-files"));
    EXPECT_EQ(port.runs[0].steps.at(0).Claims,
              (std::map<std::string, std::string>{{"media-files", "/out/files/Media_Files"},
                                                  {"cache", "/out/files/_cache_"}}));
  }
}

TEST_F(StandbyHydrateTest, FileVolumeFailures) {
  struct row {
    std::string name;
    Strings files;
    std::string snapshot;
    bool withRepo = true;
    std::string failStep;
    std::string want;
  };
  const std::vector<row> rows = {
      {"a name that makes no claim",
       {"Media_Files", "--"},
       "f11e5000",
       true,
       "",
       "FAILED hydrate files: file volume \"--\" names no volume claim: nothing is left of it as a claim name"},
      {"no artifact store",
       {"Media_Files"},
       "f11e5000",
       false,
       "",
       "FAILED hydrate files: " + backup::ErrNoArtifactStore.Text()},
      {"the restore",
       {"Media_Files"},
       "f11e5000",
       true,
       "restore-files",
       "FAILED hydrate files: step restore-files failed: …Fatal: unable to open repository"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    port.runs.clear();
    fails.clear();
    if (!r.failStep.empty()) fails[r.failStep] = "Fatal: unable to open repository";
    params.Files = r.files;
    params.FilesSnapshotID = r.snapshot;
    op.Params.Dr = params;
    backup::Plan p = plan();
    if (!r.withRepo) p.Restic.RepoURL.clear();
    const std::unique_ptr<backup::StepRunner> steps = port.DrStepRunner(rev, op.OpId, {});
    EXPECT_EQ(outcome(clusterRestoreFiles(Context::Background(), *steps, op, p)), r.want);
    EXPECT_EQ(port.runs.size(), r.failStep.empty() ? 0u : 1u);
  }
}

}  // namespace
}  // namespace tavrin::ops::cluster::standby_route_test
