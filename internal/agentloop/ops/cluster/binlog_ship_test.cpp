// The binlog shippers of a cluster on a double of the cluster DR port: which
// stores get one, the shipper pod asked of the engine, the order of the
// storage, read, shipper and ship pods, and every way a store's preparation
// or ship can fail. The step logs are those the real steps print against a
// MariaDB 10.11 primary, restic and the agent's binlog walk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/agentloop/ops/cluster/continuous.h"
#include "internal/agentloop/ops/cluster/port_double_test.h"
#include "internal/backup/clustersteps.h"
#include "internal/base/strings.h"

namespace tavrin::ops::cluster {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Strings = std::vector<std::string>;

// Passed as the agent image of every shipper; the shipper record must carry it unchanged.
const std::string kAgent = "registry.test/tavrin-agent:2.4.0";

// The host is chosen by name: Shop_DB gets shop-db.inst-1.svc and any other name gets
// blog-db.inst-1.svc. Port 0 is kept as given, so the default port is tested.
backup::StorePlan mysqlStore(const std::string& name, std::int64_t port) {
  backup::StorePlan sp;
  sp.Spec.Name = name;
  sp.Spec.Engine = "mysql";
  sp.Target = backup::Target{.Host = name == "Shop_DB" ? "shop-db.inst-1.svc" : "blog-db.inst-1.svc",
                             .Port = port,
                             .User = "tavrin_repl",
                             .Password = "s3cret"};
  sp.Image = "mariadb:10.11";
  return sp;
}

// A postgres store sits between the two mysql stores, and no binlog shipper may be built for it.
backup::StorePlan postgresStore() {
  backup::StorePlan sp;
  sp.Spec.Name = "events";
  sp.Spec.Engine = "postgres";
  sp.Target.Host = "events-db.inst-1.svc";
  sp.Image = "postgres:16";
  return sp;
}

// What the status step prints against a MariaDB primary: its version and
// log_bin, then SHOW BINARY LOGS.
const std::string kPrimary = "10.11.19-MariaDB-0+deb12u1-log\t1\nmariadb-bin.000001\t855\nmariadb-bin.000002\t558\n";
// A primary that has purged mariadb-bin.000001 and moved on.
const std::string kPrimaryPurged =
    "10.11.19-MariaDB-0+deb12u1-log\t1\nmariadb-bin.000002\t558\nmariadb-bin.000003\t400\n";
// A MySQL 8 primary lists a third column, Encrypted.
const std::string kMySQL = "8.0.36\t1\nbinlog.000001\t157\tNo\n";
// log_bin is 0 and SHOW BINARY LOGS fails. The preparation must turn this into the "binary logging
// is off" error.
const std::string kLogBinOff =
    "10.11.19-MariaDB-0+deb12u1\t0\n--------------\nSHOW BINARY LOGS\n--------------\n\n"
    "ERROR 1381 (HY000) at line 1: You are not using binary logging\n";

// Output of a first restic backup ending with the snapshot id. That id becomes the segment's
// ObjectKey, for example 9f1c2e4a for Shop_DB.
std::string resticSaved(const std::string& id) {
  return "no parent snapshot found, will read all files\n\n"
         "Files:           2 new,     0 changed,     0 unmodified\n"
         "Dirs:            1 new,     0 changed,     0 unmodified\n"
         "Added to the repository: 2.140 KiB (1.507 KiB stored)\n\n"
         "processed 2 files, 1.380 KiB in 0:00\n"
         "snapshot " +
         id + " saved\n";
}
// restic's run over a claim with a binlog it could not read: the snapshot
// is saved, and restic ends with status 3.
const std::string kResticIncomplete =
    "no parent snapshot found, will read all files\n"
    "error: open /binlog/mariadb-bin.000001: permission denied\n\n"
    "Files:           1 new,     0 changed,     0 unmodified\n"
    "Dirs:            1 new,     0 changed,     0 unmodified\n"
    "Added to the repository: 721 B (686 B stored)\n\n"
    "processed 1 files, 2 B in 0:00\n"
    "snapshot 72cfedb2 saved\n"
    "Warning: at least one source file could not be read\n";

// For example, stepOf("binlog", "Shop_DB") must equal the pod step name binlog-shop-db listed in
// kPreparedBoth.
std::string stepOf(const std::string& phase, const std::string& store) { return binlog::storeStepName(phase, store); }

// Runs the real shipper code against a port double that records every call and answers pod runs
// through answerRun. The maps below change single stores' answers.
class ClusterBinlogTest : public ::testing::Test {
 public:
  void SetUp() override {
    rev.InstallationID = "0a1b2c3d-inst";
    params.PairingID = "P1";
    params.Epoch = 7;
    op.OpId = "op-42";
    op.InstallationID = rev.InstallationID;
    op.Type = "SHIP_LOG";
    op.Phase = "EXECUTE";
    op.Params.Dr = params;
    // Plan order is Shop_DB, events, Blog_DB, with ports 0 and 3307, so the ordering, the
    // filtering and both port cases are exercised.
    plan.Stores = {mysqlStore("Shop_DB", 0), postgresStore(), mysqlStore("Blog_DB", 3307)};
    plan.Restic.RepoURL = "rest:http://restic.dr.svc:8000/inst";
    plan.Restic.Password = "repo-pw";
    plan.Tags = {"pairing-P1", "epoch-7"};
    port.acceptAll();
    // The double answers every pod run through the fixture, so answers follow whatever maps the
    // test has set by then.
    port.answer = [this](const podRun& run) { return answerRun(run); };
  }

  // Rebuilt on each call from the current params, agent image and plan, so changes made by a case
  // take effect.
  std::vector<binlog::ClusterBinlogShipper> shippers() const { return clusterBinlogShippers(params, agentImage, plan); }

  // The store a pod works for, by its store label.
  static std::string storeOf(const podRun& run) {
    auto it = run.opts.Labels.find(k8s::kDrStoreLabel);
    // A pod without the store label yields an empty string.
    return it == run.opts.Labels.end() ? std::string() : it->second;
  }
  // Any label other than shop-db, empty included, maps to Blog_DB.
  static std::string nameOf(const std::string& label) { return label == "shop-db" ? "Shop_DB" : "Blog_DB"; }

  // A store's read pod answers with its primary and its claim's newest
  // binlog; its ship pod as the real steps print, unless `failShip` names
  // the store and the step that fails with what log.
  Result<backup::StepLogs> answerRun(const podRun& run) {
    const std::string store = nameOf(storeOf(run));
    // A read pod is recognised by its first step. By default it answers with kPrimary and an empty
    // local step, which stands for a fresh claim. A size of 0 is added only when the pod has three
    // steps, that is, when a size was asked for.
    if (run.steps.front().Name == stepOf("binlog", store)) {
      // The read step fails with the given text and no other step logs.
      if (readFails.contains(store)) return failStepAfter(run, stepOf("binlog", store), readFails.at(store), {});
      backup::StepLogs logs = {{stepOf("binlog", store), primary.contains(store) ? primary.at(store) : kPrimary},
                               {stepOf("local", store), local.contains(store) ? local.at(store) : ""}};
      if (run.steps.size() == 3) logs[stepOf("size", store)] = sizes.contains(store) ? sizes.at(store) : "0\n";
      return logs;
    }
    // Ship pod output: "#kib 12" gives LocalWalBytes 12 × 1024 = 12288. The walk's newest file and
    // end give the position mariadb-bin.000002:558, and each store gets its own snapshot id.
    backup::StepLogs logs = {
        {"list", "#kib 12\n"},
        {"walk", "#files mariadb-bin.000001,mariadb-bin.000002\n#newest mariadb-bin.000002\n#end 558\n"},
        {"repo", ""},
        {"backup", resticSaved(store == "Shop_DB" ? "9f1c2e4a" : "3b7d0c11")},
        {"prune", "pruned mariadb-bin.000001\n"},
    };
    auto it = shipFails.find(store);
    if (it == shipFails.end()) return logs;
    // The named step fails with the given log, and the other steps keep the logs above.
    return failStepAfter(run, it->second.first, it->second.second, logs);
  }

  // The DR params are read from op.Params.Dr, a copy made in SetUp. A test that changes params
  // must copy them into op again for this call to see the change.
  Result<ensuredBinlogs> ensure(bool withSize) {
    return ensureClusterBinlog(Context::Background(), port, rev, shippers(), withSize, op);
  }
  backup::ShipOutcome ship() { return shipClusterBinlog(Context::Background(), port, rev, shippers(), op, plan); }

  // The step names of each pod, in order.
  Strings pods() const {
    Strings out;
    for (const auto& r : port.runs) out.push_back(Join(r.names(), ","));
    return out;
  }

  revision::Revision rev;
  transport::DrParams params;
  transport::PendingMaintenance op;
  backup::Plan plan;
  portDouble port;
  std::string agentImage = kAgent;
  // Keyed by store name. primary replaces the read pod's SHOW BINARY LOGS answer, local replaces
  // the claim's newest binlog, sizes replaces the size step's output, and readFails makes the read
  // step fail.
  std::map<std::string, std::string> primary, local, sizes, readFails;
  // Store name mapped to the failing step's name and that step's log.
  std::map<std::string, std::pair<std::string, std::string>> shipFails;
};

// Each store is finished (storage, read pod, shipper) before the next one starts, in plan order.
const Strings kPreparedBoth = {
    "EnsureShipperStorage Shop_DB", "run binlog-shop-db,local-shop-db", "EnsureShipper Shop_DB",
    "EnsureShipperStorage Blog_DB", "run binlog-blog-db,local-blog-db", "EnsureShipper Blog_DB",
};
// Every store's ship pod runs the same steps in this order; the prune comes after the backup.
const std::string kShipPod = "run list,walk,repo,backup,prune";

// ---- the shipper records ----

TEST_F(ClusterBinlogTest, OneShipperPerMariaDBStreamStore) {
  using streamMap = std::optional<std::map<std::string, std::string>>;
  using engines = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    streamMap streams;
    Strings want;
  };
  // Streams is optional. Without it every mysql store qualifies. With it, a store qualifies only
  // when the streams list it as mysql.
  const std::vector<Case> cases = {
      {"no streams: every mysql store, in plan order", std::nullopt, {"Shop_DB", "Blog_DB"}},
      {"streams name one mysql store", engines{{"Blog_DB", "mysql"}, {"events", "postgres"}}, {"Blog_DB"}},
      {"a mysql store streamed as another engine", engines{{"Shop_DB", "postgres"}, {"Blog_DB", "mysql"}}, {"Blog_DB"}},
      {"streams that list no mysql store", engines{{"events", "postgres"}}, {}},
      {"empty streams", engines{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plan.Streams = c.streams;
    Strings got;
    for (const auto& s : shippers()) got.push_back(s.Store.Spec.Name);
    EXPECT_EQ(got, c.want);
  }

  // Back to the default, where every mysql store gets a shipper.
  plan.Streams.reset();
  const auto all = shippers();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].PairingID, "P1");
  // The claim name is derived from the store name: Shop_DB becomes tavrin-drship-shop-db.
  EXPECT_EQ(all[0].Claim, "tavrin-drship-shop-db");
  EXPECT_EQ(all[1].Claim, "tavrin-drship-blog-db");
  EXPECT_EQ(all[0].AgentImage, kAgent);
  EXPECT_EQ(all[0].Store.Target.Host, "shop-db.inst-1.svc");
  EXPECT_EQ(all[0].ServerVersion, "") << "filled only before a base";

  // Without a MariaDB stream store nothing runs, and nothing fails.
  plan.Stores = {postgresStore()};
  EXPECT_TRUE(shippers().empty());
  auto none = ensure(true);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->results.empty());
  EXPECT_EQ(none->size, 0);
  const backup::ShipOutcome shipped = ship();
  // Err holds a status, and true means the ship reported no error.
  EXPECT_TRUE(shipped.Err) << shipped.Err.error().Text();
  EXPECT_TRUE(shipped.Segments.empty());
  EXPECT_TRUE(port.calls.empty()) << Join(port.calls, "\n");
}

// Each case pairs a keep size and a port with the derived values: the local cap in MB is keepGb ×
// 1024, and the claim size is keepGb + 2 Gi, or 12Gi when keepGb is 0. Port 0 becomes 3306 in the
// option file and for the engine, while the spec keeps the 0.
TEST_F(ClusterBinlogTest, KeepSizeAndPort) {
  struct Case {
    std::string name;
    std::int64_t keepGb;
    std::int64_t port;
    std::int64_t wantCapMB;
    std::string wantPortLine, wantEnginePort;
  };
  const std::vector<Case> cases = {
      {"walKeepSizeGb absent, port 0", 0, 0, 0, "port=3306", "3306"},
      {"walKeepSizeGb 5, port 3307", 5, 3307, 5120, "port=3307", "3307"},
      {"walKeepSizeGb 1, port 1", 1, 1, 1024, "port=1\n", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    params.WalKeepSizeGb = c.keepGb;
    plan.Stores = {mysqlStore("Shop_DB", c.port)};
    const auto list = shippers();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].LocalCapMB, c.wantCapMB);

    const binlog::EnsuredBinlog ensured{.Image = "mariadb:10.11", .Start = "mariadb-bin.000002"};
    const k8s::ShipperSpec spec = binlogShipperSpec(params, list[0], ensured);
    EXPECT_EQ(spec.PairingID, "P1");
    EXPECT_EQ(spec.Store, "Shop_DB");
    EXPECT_EQ(spec.Image, "mariadb:10.11");
    EXPECT_EQ(spec.Host, "shop-db.inst-1.svc");
    EXPECT_EQ(spec.Port, c.port) << "the target's port, unchanged";
    EXPECT_EQ(spec.port(), c.wantEnginePort) << "the port the shipper pod connects to";
    EXPECT_EQ(spec.User, "tavrin_repl");
    // A binlog shipper leaves the Slot and PassLine fields empty.
    EXPECT_EQ(spec.Slot, "");
    EXPECT_EQ(spec.PassLine, "");
    EXPECT_EQ(spec.KeepSizeGb, c.keepGb);
    EXPECT_EQ(spec.claimSize(), c.keepGb == 0 ? "12Gi" : std::to_string(c.keepGb + 2) + "Gi");
    ASSERT_TRUE(spec.Binlog);
    const auto [command, args] = list[0].ShipperCommand();
    EXPECT_EQ(spec.Binlog->Command, command);
    EXPECT_EQ(spec.Binlog->Args, args);
    EXPECT_EQ(spec.Binlog->Start, "mariadb-bin.000002");
    EXPECT_EQ(spec.Binlog->OptionFile, list[0].OptionFile());
    EXPECT_THAT(spec.Binlog->OptionFile, HasSubstr("host=shop-db.inst-1.svc\n" + c.wantPortLine));
    // The option file carries the password in quotes.
    EXPECT_THAT(spec.Binlog->OptionFile, HasSubstr("password=\"s3cret\""));
  }
}

// ---- the preparation ----

TEST_F(ClusterBinlogTest, PreparesEachStoreInTurn) {
  // Only Blog_DB's claim already holds a binlog; Shop_DB's claim is fresh.
  local["Blog_DB"] = "mariadb-bin.000001\n";
  auto got = ensure(false);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(port.calls, kPreparedBoth);

  // Each read pod is the store's own, of this operation.
  ASSERT_EQ(port.runs.size(), 2u);
  for (const podRun& r : port.runs) {
    EXPECT_EQ(r.opId, "op-42");
    EXPECT_EQ(r.opts.Labels.at(k8s::kDrRoleLabel), "op");
    // The pairing label is the lowercase form of the pairing id P1.
    EXPECT_EQ(r.opts.Labels.at(k8s::kDrPairingLabel), "p1");
    // The work size is 0, as the read pods are asked for with no work space.
    EXPECT_EQ(r.opts.WorkBytes, 0);
  }
  EXPECT_EQ(storeOf(port.runs[0]), "shop-db");
  EXPECT_EQ(storeOf(port.runs[1]), "blog-db");
  // The local step reads the store's own claim.
  EXPECT_EQ(port.runs[1].steps[1].Claims, (std::map<std::string, std::string>{{"tavrin-drship-blog-db", "/binlog"}}));

  // A fresh claim starts from the primary's current binlog, a claim with a
  // binlog from its newest; neither asked for a size.
  ASSERT_EQ(got->results.size(), 2u);
  // The fresh claim starts from the last binlog the primary lists, 000002. Blog_DB resumes from
  // its claim's newest binlog, 000001.
  EXPECT_EQ(got->results[0].Start, "mariadb-bin.000002");
  EXPECT_EQ(got->results[1].Start, "mariadb-bin.000001");
  EXPECT_EQ(got->results[0].Server.Version, "10.11.19-MariaDB-0+deb12u1-log");
  EXPECT_EQ(got->results[0].Size, 0);
  EXPECT_EQ(got->size, 0);

  // The shipper pods: the tool image matched to the primary, the start file.
  ASSERT_EQ(port.specs.size(), 2u);
  EXPECT_EQ(port.specs[0].Image, "mariadb:10.11");
  ASSERT_TRUE(port.specs[1].Binlog);
  EXPECT_EQ(port.specs[1].Binlog->Start, "mariadb-bin.000001");
  // The target's port 3307 reaches the shipper spec unchanged.
  EXPECT_EQ(port.specs[1].Port, 3307);
}

TEST_F(ClusterBinlogTest, TheStorageCallKnowsNoImageNorStart) {
  std::vector<k8s::ShipperSpec> storage;
  port.onEnsureStorage = [&](const k8s::ShipperSpec& s) {
    storage.push_back(s);
    return Status{};
  };
  // Copied into op too, since the preparation reads the params from the operation.
  params.WalKeepSizeGb = 5;
  op.Params.Dr = params;
  ASSERT_TRUE(ensure(false));
  ASSERT_EQ(storage.size(), 2u);
  EXPECT_EQ(storage[0].Store, "Shop_DB");
  // The storage call comes before the read pod, so the image and start file are still empty. The
  // option file and keep size are already filled.
  EXPECT_EQ(storage[0].Image, "");
  ASSERT_TRUE(storage[0].Binlog);
  EXPECT_EQ(storage[0].Binlog->Start, "");
  EXPECT_THAT(storage[0].Binlog->OptionFile, HasSubstr("port=3306"));
  EXPECT_EQ(storage[0].KeepSizeGb, 5);
}

TEST_F(ClusterBinlogTest, SizesOnlyWhenAsked) {
  sizes = {{"Shop_DB", "4096000\n"}, {"Blog_DB", "16384\n"}};
  auto with = ensure(true);
  ASSERT_TRUE(with) << with.error().Text();
  EXPECT_EQ(pods(),
            (Strings{"binlog-shop-db,local-shop-db,size-shop-db", "binlog-blog-db,local-blog-db,size-blog-db"}));
  ASSERT_EQ(with->results.size(), 2u);
  EXPECT_EQ(with->results[0].Size, 4096000);
  EXPECT_EQ(with->results[1].Size, 16384);
  // The preparation's total is the sum of the stores: 4096000 + 16384 = 4112384.
  EXPECT_EQ(with->size, 4096000 + 16384);

  // Cleared so pods() lists only the second preparation's runs.
  port.runs.clear();
  auto without = ensure(false);
  ASSERT_TRUE(without);
  EXPECT_EQ(pods(), (Strings{"binlog-shop-db,local-shop-db", "binlog-blog-db,local-blog-db"}));
  EXPECT_EQ(without->size, 0);
  for (const auto& r : without->results) EXPECT_EQ(r.Size, 0);
}

// The claim ends with a binlog the primary has purged: the shipper pod is
// left as it is, and the store's ship still runs, as a lost stream.
TEST_F(ClusterBinlogTest, APurgedBinlogLeavesTheShipperPodAlone) {
  // The claim's newest binlog, 000001, is no longer on the primary, so Shop_DB's result records it
  // as purged.
  primary["Shop_DB"] = kPrimaryPurged;
  local["Shop_DB"] = "mariadb-bin.000001\n";
  auto got = ensure(false);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_THAT(port.calls,
              ElementsAre("EnsureShipperStorage Shop_DB", "run binlog-shop-db,local-shop-db",
                          "EnsureShipperStorage Blog_DB", "run binlog-blog-db,local-blog-db", "EnsureShipper Blog_DB"));
  EXPECT_EQ(got->results[0].Purged, "mariadb-bin.000001");
  EXPECT_EQ(got->results[1].Purged, "");

  port.calls.clear();
  // The ship still runs for Shop_DB, whose segment is reported with WalStatus "lost". Blog_DB
  // ships normally.
  const backup::ShipOutcome shipped = ship();
  ASSERT_TRUE(shipped.Err) << shipped.Err.error().Text();
  EXPECT_THAT(port.calls, Not(::testing::Contains("EnsureShipper Shop_DB")));
  ASSERT_EQ(shipped.Segments.size(), 2u);
  EXPECT_EQ(shipped.Segments[0].Store, "Shop_DB");
  EXPECT_EQ(shipped.Segments[0].WalStatus, "lost");
  EXPECT_EQ(shipped.Segments[1].WalStatus, "");
}

// The first failure ends the preparation with the store named; the store
// before it keeps its shipper, and nothing of the failing store comes
// after the failure.
TEST_F(ClusterBinlogTest, APreparationFailureEndsIt) {
  // Each case makes Blog_DB fail at a different point. Shop_DB must have completed all three
  // calls, and Blog_DB's calls must stop at the failing one.
  struct Case {
    std::string name;
    std::function<void(ClusterBinlogTest&)> arrange;
    std::string err;
    Strings blogCalls;
  };
  const std::vector<Case> cases = {
      {"the storage",
       [](ClusterBinlogTest& t) {
         t.port.onEnsureStorage = [](const k8s::ShipperSpec& s) {
           if (s.Store == "Blog_DB") return Status(Fail("apply secret tavrin-drship-blog-db: forbidden"));
           return Status{};
         };
       },
       R"(store "Blog_DB": apply secret tavrin-drship-blog-db: forbidden)",
       {"EnsureShipperStorage Blog_DB"}},
      {"the read pod",
       [](ClusterBinlogTest& t) {
         t.readFails["Blog_DB"] = "ERROR 2002 (HY000): Can't connect to server on 'blog-db.inst-1.svc' (115)";
       },
       R"(store "Blog_DB": read the primary's binary logs: step binlog-blog-db failed: ERROR 2002 (HY000): Can't )"
       R"(connect to server on 'blog-db.inst-1.svc' (115))",
       {"EnsureShipperStorage Blog_DB", "run binlog-blog-db,local-blog-db"}},
      {"a MySQL primary",
       [](ClusterBinlogTest& t) { t.primary["Blog_DB"] = kMySQL; },
       R"(store "Blog_DB": continuous shipping needs MariaDB; the primary runs MySQL 8.0.36, whose binlogs )"
       R"(mariadb-binlog can't read, and the official mysql image ships no mysqlbinlog)",
       {"EnsureShipperStorage Blog_DB", "run binlog-blog-db,local-blog-db"}},
      {"binary logging off",
       [](ClusterBinlogTest& t) { t.primary["Blog_DB"] = kLogBinOff; },
       R"(store "Blog_DB": binary logging is off on the primary (log_bin))",
       {"EnsureShipperStorage Blog_DB", "run binlog-blog-db,local-blog-db"}},
      {"the shipper pod",
       [](ClusterBinlogTest& t) {
         t.port.onEnsureShipper = [](const k8s::ShipperSpec& s) {
           if (s.Store == "Blog_DB") {
             return Status(Fail("shipper pod tavrin-drship-blog-db not running after 3m0s: ImagePullBackOff"));
           }
           return Status{};
         };
       },
       R"(store "Blog_DB": shipper pod tavrin-drship-blog-db not running after 3m0s: ImagePullBackOff)",
       {"EnsureShipperStorage Blog_DB", "run binlog-blog-db,local-blog-db", "EnsureShipper Blog_DB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls, runs, read answers and hooks are reset so that a case does not see the previous
    // case's failures.
    port.calls.clear();
    port.runs.clear();
    port.acceptAll();
    primary.clear();
    readFails.clear();
    c.arrange(*this);

    auto got = ensure(true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.err);
    Strings want = {"EnsureShipperStorage Shop_DB", "run binlog-shop-db,local-shop-db,size-shop-db",
                    "EnsureShipper Shop_DB"};
    for (std::string call : c.blogCalls) {
      // The preparation here asks for sizes, so each read pod has the size step too.
      if (call.starts_with("run ")) call += ",size-blog-db";
      want.push_back(call);
    }
    EXPECT_EQ(port.calls, want);

    // A ship whose preparation fails ships nothing.
    port.calls.clear();
    // The ship runs its own preparation, which fails with the same text before any ship pod.
    const backup::ShipOutcome shipped = ship();
    ASSERT_FALSE(shipped.Err);
    EXPECT_EQ(shipped.Err.error().Text(), c.err);
    EXPECT_TRUE(shipped.Segments.empty());
    EXPECT_THAT(port.calls, Not(::testing::Contains(kShipPod)));
  }
}

// ---- the ship ----

TEST_F(ClusterBinlogTest, PreparesAllThenShipsEachStore) {
  // Blog_DB's primary lists a further binlog of 400 bytes beyond the shipped end at 000002:558, so
  // its lag is 400. Shop_DB's lag is 0.
  primary["Blog_DB"] = kPrimary + "mariadb-bin.000003\t400\n";
  const backup::ShipOutcome shipped = ship();
  ASSERT_TRUE(shipped.Err) << shipped.Err.error().Text();
  Strings want = kPreparedBoth;
  want.insert(want.end(), {kShipPod, kShipPod});
  EXPECT_EQ(port.calls, want);
  ASSERT_EQ(port.runs.size(), 4u);
  EXPECT_EQ(storeOf(port.runs[2]), "shop-db");
  EXPECT_EQ(storeOf(port.runs[3]), "blog-db");
  EXPECT_EQ(port.runs[3].opId, "op-42");
  EXPECT_EQ(port.runs[3].steps[0].Claims, (std::map<std::string, std::string>{{"tavrin-drship-blog-db", "/binlog"}}));

  ASSERT_EQ(shipped.Segments.size(), 2u);
  const backup::LogSegment want0{.ObjectKey = "9f1c2e4a",
                                 .Position = "mariadb-bin.000002:558",
                                 .Store = "Shop_DB",
                                 .LagBytes = 0,
                                 .LocalWalBytes = std::int64_t{12} * 1024,
                                 .Engine = "mysql"};
  EXPECT_EQ(shipped.Segments[0], want0);
  // The primary holds another binlog beyond the shipped end.
  EXPECT_EQ(shipped.Segments[1].ObjectKey, "3b7d0c11");
  EXPECT_EQ(shipped.Segments[1].Store, "Blog_DB");
  EXPECT_EQ(shipped.Segments[1].LagBytes, 400);
}

// A store whose ship fails leaves the other stores shipped; every failure
// is reported, each with its store.
TEST_F(ClusterBinlogTest, AFailedShipLeavesTheOtherStoresShipped) {
  // When the list step fails, localWalBytes is 0; when a later step fails, it is 12288, from the
  // list's 12 KiB. Several failures are joined with "; " in store order.
  const std::string nothing = "the binlog shipper has received nothing yet";
  struct Case {
    std::string name;
    std::map<std::string, std::pair<std::string, std::string>> fails;
    Strings shipped;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"the second store",
       {{"Blog_DB", {"list", nothing}}},
       {"Shop_DB"},
       R"(store "Blog_DB": step list failed: the binlog shipper has received nothing yet; localWalBytes=0)"},
      {"the first store",
       {{"Shop_DB", {"list", nothing}}},
       {"Blog_DB"},
       R"(store "Shop_DB": step list failed: the binlog shipper has received nothing yet; localWalBytes=0)"},
      {"both stores",
       {{"Shop_DB", {"list", nothing}}, {"Blog_DB", {"repo", "Fatal: wrong password or no key found"}}},
       {},
       R"(store "Shop_DB": step list failed: the binlog shipper has received nothing yet; localWalBytes=0; )"
       R"(store "Blog_DB": step repo failed: Fatal: wrong password or no key found; localWalBytes=12288)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port.calls.clear();
    shipFails = c.fails;
    const backup::ShipOutcome out = ship();
    ASSERT_FALSE(out.Err);
    EXPECT_EQ(out.Err.error().Text(), c.err);
    Strings stores;
    for (const auto& s : out.Segments) stores.push_back(s.Store);
    EXPECT_EQ(stores, c.shipped);
    Strings want = kPreparedBoth;
    want.insert(want.end(), {kShipPod, kShipPod});
    // A failing store does not stop the next store's ship pod.
    EXPECT_EQ(port.calls, want) << "every store's ship pod runs";
  }
}

// restic saves a snapshot of a claim it could not read whole and ends with
// status 3: the store's ship failed, as on a compose host. Its step fails the
// pod before the prune, so the claim keeps every binlog for the next ship.
TEST_F(ClusterBinlogTest, ResticStatusThreeFailsTheStoresShip) {
  // Only Shop_DB's backup step fails, with the incomplete restic output as its log.
  shipFails["Shop_DB"] = {"backup", kResticIncomplete};
  const backup::ShipOutcome out = ship();
  ASSERT_FALSE(out.Err);
  EXPECT_THAT(out.Err.error().Text(),
              ::testing::StartsWith(R"(store "Shop_DB": step backup failed: no parent snapshot found)"));
  EXPECT_THAT(out.Err.error().Text(), HasSubstr("Warning: at least one source file could not be read"));
  // The whole restic log sits between the store prefix and the localWalBytes suffix.
  EXPECT_THAT(out.Err.error().Text(), ::testing::EndsWith("could not be read; localWalBytes=12288"));
  ASSERT_EQ(out.Segments.size(), 1u);
  EXPECT_EQ(out.Segments[0].Store, "Blog_DB");
  // The prune is a later step of the same pod than the backup.
  const Strings names = port.runs[2].names();
  EXPECT_LT(std::ranges::find(names, "backup"), std::ranges::find(names, "prune"));
}

// A ship that cannot be built for one store cannot be built for any: the
// loop ends with the builder's error as it is.
TEST_F(ClusterBinlogTest, AShipThatCannotBeBuiltEndsTheLoop) {
  // The ship steps cannot be built, so the loop stops at the first store. The error carries no
  // store prefix, and no ship pod runs.
  struct Case {
    std::string name;
    std::function<void(ClusterBinlogTest&)> arrange;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no repository", [](ClusterBinlogTest& t) { t.plan.Restic.RepoURL.clear(); }, backup::ErrNoArtifactStore.Text()},
      {"no agent image", [](ClusterBinlogTest& t) { t.agentImage.clear(); },
       "the agent doesn't know its own image (AGENT_IMAGE, set by the chart), which walks the binlogs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port.calls.clear();
    // The repository and the agent image are restored before each case, since a case clears one of
    // them.
    plan.Restic.RepoURL = "rest:http://restic.dr.svc:8000/inst";
    agentImage = kAgent;
    c.arrange(*this);
    const backup::ShipOutcome out = ship();
    ASSERT_FALSE(out.Err);
    EXPECT_EQ(out.Err.error().Text(), c.err);
    EXPECT_TRUE(out.Segments.empty());
    EXPECT_EQ(port.calls, kPreparedBoth) << "prepared, and no ship pod";
  }
  agentImage = kAgent;
  plan.Restic.RepoURL.clear();
  const backup::ShipOutcome out = ship();
  ASSERT_FALSE(out.Err);
  // The error must keep the artifact-store error's identity through the ship, not only its text.
  EXPECT_TRUE(Is(out.Err.error(), backup::ErrNoArtifactStore)) << "the very error, not a copy of its text";
}

}  // namespace
}  // namespace tavrin::ops::cluster
