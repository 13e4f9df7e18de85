// The WAL shippers of a cluster, SHIP_LOG and its DROP on the double of the
// cluster DR port: which pods run in which order and with which labels, what
// the engine is asked, every message an operation can end with, and the
// pg_hba.conf edits recorded and echoed on every way out. The step logs are
// what the real steps print (see the pod tests of the step builders, which
// run them against a real PostgreSQL server).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/agentloop/ops/cluster/continuous.h"
#include "internal/agentloop/ops/cluster/port_double_test.h"
#include "internal/backup/clustersteps.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/engine/k8s/engine.h"

namespace tavrin::ops::cluster {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// The pairing every operation here runs under. The expectations derive from it the slot
// tavrin_dr_pair0001 and the marker "# tavrin-dr pair0001" of a recorded edit, so changing it
// changes those expected strings too.
const std::string kPairing = "Pair-0001";
// Three file checksums used only as opaque tokens. The tests check that the md5 and after values
// of an hba NOTICE reach the record and the hbaEdit suffix unchanged, as
// store:action:md5:size:after.
const std::string kMD5a = "3b5d5c3712955042212316173ccf37be";
const std::string kMD5b = "8a1f4f0c0e7d2ab9f5d36c1e0b6c2d47";
const std::string kMD5c = "c4ca4238a0b923820dcc509a6f75849b";
// The file named in every hba NOTICE, and expected again as the File of the edit handed to
// RecordHbaEdit.
const std::string kHbaFile = "/var/lib/postgresql/data/pg_hba.conf";

// Builds one store of a plan with port 0 and user app. The shipper spec test expects port 0 to
// stay 0 in the spec while the pass line carries 5432.
backup::StorePlan storePlan(std::string name, std::string engine, std::string host) {
  backup::StorePlan sp;
  sp.Spec.Name = std::move(name);
  sp.Spec.Engine = std::move(engine);
  sp.Target = {.Host = std::move(host), .Port = 0, .User = "app", .Password = "s3cret"};
  // Any engine other than postgres, redis included, gets the MariaDB image. A non-postgres store's
  // image is never checked.
  sp.Image = sp.Spec.Engine == "postgres" ? "postgres:16" : "mariadb:10.11";
  return sp;
}

// Two PostgreSQL stream stores and a MariaDB one, a repository, no streams
// named (every postgres and mysql store is streamed).
backup::Plan shipPlan(const std::vector<backup::StorePlan>& stores = {storePlan("pg1", "postgres", "pg1.inst.svc"),
                                                                      storePlan("pg2", "postgres", "pg2.inst.svc"),
                                                                      storePlan("maria", "mysql", "maria.inst.svc")}) {
  // A plan with a repository, so a SHIP gets past the repository check. Streams are left unset,
  // which makes every postgres and mysql store streamed.
  backup::Plan p;
  p.Stores = stores;
  // Clearing RepoURL refuses a SHIP with ErrNoArtifactStore but not a DROP, because
  // runClusterShipLog dispatches DROP before it looks at the repository.
  p.Restic = {.Password = "rpw", .RepoURL = "rest:http://restic.dr.svc:8000/inst"};
  p.Tags = {"pairing-" + kPairing, "epoch-3"};
  return p;
}

// An empty action takes the SHIP path, as "SHIP" does. A keep size of 0 is inside the accepted
// range, which starts at 0.
transport::DrParams params(std::string action = "", std::int64_t keepGb = 0) {
  transport::DrParams p;
  p.PairingID = kPairing;
  p.Epoch = 3;
  p.ShipperAction = std::move(action);
  p.WalKeepSizeGb = keepGb;
  return p;
}

// Every pod run is expected to carry OpId op-ship-1. The InstallationID matches the fixture's
// revision, whose id the corrupt-record test expects in the record file name
// 0a1b2c3d-inst-pg1.json.
transport::PendingMaintenance shipOp(transport::DrParams p = params()) {
  transport::PendingMaintenance op;
  op.OpId = "op-ship-1";
  op.InstallationID = "0a1b2c3d-inst";
  op.Type = "SHIP_LOG";
  op.Params.Dr = std::move(p);
  return op;
}

// ---- what the real steps print ----

// The hba step's NOTICE, as psql prints it to the step's log.
std::string hbaNotice(const std::string& action, const std::string& md5, std::int64_t size, const std::string& after) {
  // The edits recorded and echoed come from this line. hbaNotice("add", kMD5a, 4766, kMD5b) is
  // expected back as pg1:add:<kMD5a>:4766:<kMD5b> in the suffix.
  return fmt::format("NOTICE:  tavrin-dr hba-edit {} md5={} size={} after={} file={}\n", action, md5, size, after,
                     kHbaFile);
}
// What psql prints when the primary does not answer.
std::string connectionRefused(const std::string& store) {
  // Each host it names is the store name plus ".inst.svc", the same hosts shipPlan gives pg1 and
  // pg2. It serves as the log of a failing step.
  return fmt::format(
      "psql: error: connection to server at \"{}.inst.svc\" (10.43.0.17), port 5432 failed: Connection refused\n"
      "\tIs the server running on that host and accepting TCP/IP connections?",
      store);
}
// An hba step that prints only this yields no edit. The second half of the first test expects no
// RecordHbaEdit call once hba-pg1 prints it.
const std::string kAllowed = "tavrin-dr: replication already allowed\n";
// A first slot step: the slot made, the keep size set and the server
// reloaded.
const std::string kSlotMade = "(tavrin_dr_pair0001,0/1500718)\nt\n";
// What the binlog-maria step prints in the MariaDB store's own preparation pod. The first test
// shows that pod runs after both WAL ship pods and before the binlog ship pod.
const std::string kBinlogStatus = "10.11.7-MariaDB-log\t1\nmariadb-bin.000001\t1000\tNo\nmariadb-bin.000002\t500\tNo\n";

// A WAL ship pod's logs: the slot, the claim's listing, the backup.
std::map<std::string, std::string> walShipLogs(const std::string& snapshot) {
  // The slot log's first field 0/3000148 is the position the tests expect as pg1=0/3000148 and as
  // LogPosition. The "#kib 49152" line is expected back as localWalBytes=50331648 (49152 × 1024)
  // when a later step fails. The backup line's snapshot id becomes the artifact's ObjectKey.
  return {
      {"slot", "0/3000148|reserved|t|0/4000000|16776888\n"},
      {"list", "000000010000000000000002\n000000010000000000000003\n000000010000000000000004.partial\n#kib 49152\n"},
      {"repo", ""},
      {"backup", "open repository\nno parent snapshot found, will read all files\nsnapshot " + snapshot + " saved\n"},
      {"prune", "pruned 000000010000000000000002\n"}};
}
// A binlog ship pod's logs.
std::map<std::string, std::string> binlogShipLogs(const std::string& snapshot) {
  // "#kib 8" is expected back as localWalBytes=8192 (8 × 1024). The walk lines give the segment
  // mariadb-bin.000002:400.
  return {{"list", "#kib 8\n"},
          {"walk", "#newest mariadb-bin.000002\n#end 400\n"},
          {"repo", ""},
          {"backup", "open repository\nsnapshot " + snapshot + " saved\n"},
          {"prune", ""}};
}

// The logs of every pod of a SHIP_LOG: a step's log by its name, or, in a
// pod labelled with a store, by the store and the name first. A failure
// entry (the same keys) fails that step with that log: the engine hands
// back the logs of the steps up to it, and the steps after it never run.
struct fakePods {
  // Logs by bare step name, read by pods that carry no store label: the preparation and drop pods.
  // Here only pg1 edits pg_hba.conf, adding on the ship and removing on the drop. pg2 already
  // allows replication, and its unhba log is empty, so it never yields an edit.
  std::map<std::string, std::string> logs = {
      {"slot-pg1", kSlotMade},
      {"hba-pg1", hbaNotice("add", kMD5a, 4766, kMD5b)},
      {"slot-pg2", ""},
      {"hba-pg2", kAllowed},
      {"binlog-maria", kBinlogStatus},
      {"local-maria", ""},
      {"dropslot-pg1", ""},
      {"unhba-pg1", hbaNotice("remove", kMD5b, 4828, kMD5a)},
      {"dropslot-pg2", ""},
      {"unhba-pg2", ""},
  };
  // Logs of the ship pods, looked up under the pod's store label. The snapshot ids here are the
  // ObjectKeys the tests expect, e.g. pg1@1a2b3c4d.
  std::map<std::string, std::map<std::string, std::string>> ships = {
      {"pg1", walShipLogs("1a2b3c4d")}, {"pg2", walShipLogs("2b3c4d5e")}, {"maria", binlogShipLogs("3c4d5e6f")}};
  // Keys are "store/step" for a labelled pod or a bare step name. Each value is the failing step's
  // log. Tests replace the whole map per case, while logs and ships keep any edits made earlier in
  // the test.
  std::map<std::string, std::string> failures;

  // Walks the pod's steps in order and fills one log per step. It stops at the first step listed
  // in failures, so the steps after it get no log at all.
  Result<backup::StepLogs> operator()(const podRun& run) const {
    // Preparation and drop pods carry no store label, so store stays empty and only bare step
    // names match.
    auto label = run.opts.Labels.find(k8s::kDrStoreLabel);
    const std::string store = label == run.opts.Labels.end() ? "" : label->second;
    backup::StepLogs out;
    for (const backup::Step& s : run.steps) {
      // The store-qualified key is tried first, then the bare name. A bare "dropslot-pg2"
      // therefore fails the unlabelled drop pod, while a bare "backup" would fail every ship pod.
      auto f = failures.find(store.empty() ? s.Name : store + "/" + s.Name);
      if (f == failures.end()) f = failures.find(s.Name);
      if (f != failures.end()) {
        // As the engine reports it: the failed step's log quoted, and the
        // logs of every step that ran.
        out[s.Name] = f->second;
        // The expected messages hang on this exact text. An empty failure log gives "step slot
        // failed: …" with nothing after the ellipsis.
        return Fail(Error::WithRecord(fmt::format("step {} failed: …{}", s.Name, f->second),
                                      backup::StepFailure{.Step = s.Name, .Logs = out}));
      }
      // A per-store entry wins over the shared map. The MariaDB preparation pod is labelled maria,
      // but binlog-maria is not among its ship logs, so that step falls through to logs.
      if (auto pod = ships.find(store); pod != ships.end() && pod->second.contains(s.Name)) {
        out[s.Name] = pod->second.at(s.Name);
      } else if (auto it = logs.find(s.Name); it != logs.end()) {
        out[s.Name] = it->second;
      } else {
        // A step found in neither map prints nothing. size-pg1, for instance, is empty unless a
        // test sets it.
        out[s.Name] = "";
      }
    }
    return out;
  }
};

// Each test starts from a port that accepts everything, with its pod runs answered by fake and its
// hba records collected as one string apiece in recorded.
class WalShipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port.acceptAll();
    // The lambda reads fake through this at call time, so changes a test makes to fake.logs or
    // fake.failures after SetUp still apply.
    port.answer = [this](const podRun& run) { return fake(run); };
    port.onRecordHba = [this](const std::string& pairing, const backup::HbaEdit& e) {
      recorded.push_back(pairing + " " + e.Store + " " + e.Action + " " + e.MD5 + " " + e.File + " " + e.Marker);
      return Status{};
    };
    // Must match shipOp's InstallationID: the corrupt-record test expects the engine's record file
    // to be named after it.
    rev.InstallationID = "0a1b2c3d-inst";
    rev.RevisionID = "rev-1";
  }

  maintenanceMarker ship(const transport::PendingMaintenance& op, const backup::Plan& plan = shipPlan()) {
    // env goes unused, since runClusterShipLog leaves its DrEnv parameter unnamed.
    return runClusterShipLog(Context::Background(), env, port, rev, op, plan);
  }
  static std::string outcome(const maintenanceMarker& m) { return m.State + " " + m.Message; }
  // One entry per pod run, its step names joined with commas, in run order.
  Strings pods() const {
    Strings out;
    for (const auto& r : port.runs) out.push_back(Join(r.names(), ","));
    return out;
  }
  // The calls other than the volume checks, which every preparation asks.
  Strings engineCalls() const {
    Strings out;
    for (const auto& c : port.calls) {
      if (!c.starts_with("UsesReadWriteOncePod")) out.push_back(c);
    }
    return out;
  }
  // Reads Store@ObjectKey of each artifact, so a test can tell which stores shipped a segment and
  // which snapshot it names.
  Strings artifactStores(const maintenanceMarker& m) const {
    Strings out;
    for (const auto& a : m.Artifacts) out.push_back(a.Store + "@" + a.ObjectKey);
    return out;
  }

  // Tests reassign port to a fresh double between cases, which clears its calls, runs and hooks.
  // They therefore set answer again wherever a pod must run.
  portDouble port;
  fakePods fake;
  DrEnv env;
  revision::Revision rev;
  Strings recorded;
};

// A ship pod's steps carry no store suffix: each pod serves one store, and its label tells fake
// which logs to use.
const std::string kShipSteps = "slot,list,repo,backup,prune";
// One preparation pod runs the steps of every WAL store in plan order, because
// ensureClusterShippers concatenates each store's EnsureSteps before a single run.
const std::string kPrepSteps = "slot-pg1,hba-pg1,slot-pg2,hba-pg2";
const std::string kBinlogShipSteps = "list,walk,repo,backup,prune";
// The suffix entry for pg1's add: the md5, size 4766 and after value of hba-pg1's NOTICE.
std::string pg1Added() { return fmt::format("pg1:add:{}:4766:{}", kMD5a, kMD5b); }

// ---- SHIP_LOG ----

TEST_F(WalShipTest, ShipsTwoWalStoresAfterOnePreparationPodThenTheBinlogSide) {
  const maintenanceMarker m = ship(shipOp());
  // Segments come in plan order for the WAL stores, then the binlog side. The suffix carries only
  // pg1's edit, since pg2's hba step printed kAllowed.
  EXPECT_EQ(
      outcome(m),
      "COMPLETED shipped log to pg1=0/3000148, pg2=0/3000148, maria=mariadb-bin.000002:400; hbaEdit=" + pg1Added());
  // Both volumes are checked before any pod runs. The edit is recorded right after the preparation
  // pod and before any EnsureShipper. The WAL ship pods come next, and the MariaDB side (storage,
  // its own preparation, shipper and ship) comes last.
  EXPECT_THAT(port.calls,
              ElementsAre("UsesReadWriteOncePod pg1.inst.svc", "UsesReadWriteOncePod pg2.inst.svc", "run " + kPrepSteps,
                          "RecordHbaEdit pg1 add", "EnsureShipper pg1", "EnsureShipper pg2", "run " + kShipSteps,
                          "run " + kShipSteps, "EnsureShipperStorage maria", "run binlog-maria,local-maria",
                          "EnsureShipper maria", "run " + kBinlogShipSteps));
  // The preparation pod names no store; each ship pod names its own.
  std::vector<std::string> storeLabels;
  for (const auto& r : port.runs) {
    auto it = r.opts.Labels.find(k8s::kDrStoreLabel);
    storeLabels.push_back(it == r.opts.Labels.end() ? "-" : it->second);
    EXPECT_EQ(r.opId, "op-ship-1");
    EXPECT_EQ(r.opts.Labels.at(k8s::kDrRoleLabel), "op");
    // The pods get WorkBytes 0, matching the 0 passed to opPodOptions for the preparation and WAL
    // ship pods.
    EXPECT_EQ(r.opts.WorkBytes, 0);
  }
  // "-" is the unlabelled preparation pod. MariaDB's preparation pod and its ship pod both carry
  // its label.
  EXPECT_THAT(storeLabels, ElementsAre("-", "pg1", "pg2", "maria", "maria"));
  // Each WAL ship mounts its own shipper's claim.
  EXPECT_EQ(port.runs[1].steps[1].Claims, (std::map<std::string, std::string>{{"tavrin-drship-pg1", "/wal"}}));
  EXPECT_EQ(port.runs[2].steps[1].Claims, (std::map<std::string, std::string>{{"tavrin-drship-pg2", "/wal"}}));
  EXPECT_THAT(recorded, ElementsAre("Pair-0001 pg1 add " + kMD5a + " " + kHbaFile + " # tavrin-dr pair0001"));
  EXPECT_THAT(artifactStores(m), ElementsAre("pg1@1a2b3c4d", "pg2@2b3c4d5e", "maria@3c4d5e6f"));
  EXPECT_EQ(m.Artifacts[0].Kind, "WAL_SEGMENT");
  EXPECT_EQ(m.Artifacts[0].Slot, "tavrin_dr_pair0001");
  EXPECT_EQ(m.Artifacts[0].LogPosition, "0/3000148");

  // The explicit action ships the same way; a primary that already allows
  // replication has no edit and the result no suffix.
  port = portDouble{};
  port.acceptAll();
  port.answer = [this](const podRun& run) { return fake(run); };
  fake.logs["hba-pg1"] = kAllowed;
  const maintenanceMarker again = ship(shipOp(params("SHIP")));
  // withHbaEdits returns the marker untouched when there is no edit, so no "; hbaEdit=" is
  // appended.
  EXPECT_EQ(outcome(again), "COMPLETED shipped log to pg1=0/3000148, pg2=0/3000148, maria=mariadb-bin.000002:400");
  EXPECT_THAT(port.calls, ::testing::Not(::testing::Contains(HasSubstr("RecordHbaEdit"))));
}

TEST_F(WalShipTest, OnlyMariaDbStoresRunNoWalPod) {
  // With no WAL shipper, ensureClusterShippers is never called. That is why no volume check and no
  // preparation pod appear.
  const maintenanceMarker m = ship(shipOp(), shipPlan({storePlan("maria", "mysql", "maria.inst.svc")}));
  EXPECT_EQ(outcome(m), "COMPLETED shipped log to mariadb-bin.000002:400");
  EXPECT_THAT(pods(), ElementsAre("binlog-maria,local-maria", kBinlogShipSteps));
  EXPECT_THAT(port.calls, ::testing::Not(::testing::Contains(HasSubstr("UsesReadWriteOncePod"))));
}

TEST_F(WalShipTest, RefusalsBeforeAnyPod) {
  backup::Plan noRepo = shipPlan();
  noRepo.Restic.RepoURL = "";
  // A postgres store that the bundle streams as something else is dumped,
  // not shipped; a redis store is never shipped.
  backup::Plan noStream = shipPlan({storePlan("pg1", "postgres", "pg1.inst.svc"), storePlan("cache", "redis", "c")});
  // pg1 is streamed as mysql, so neither the WAL nor the binlog shippers take it. The redis store
  // never counts.
  noStream.Streams = std::map<std::string, std::string>{{"pg1", "mysql"}};
  struct Case {
    std::string name;
    transport::PendingMaintenance op;
    backup::Plan plan;
    std::string want;
  };
  // The checks run in order: action, then stores, repository, keep size and names. DROP is matched
  // case-sensitively, so "drop" is refused as unknown.
  const std::vector<Case> cases = {
      {"lower-case drop", shipOp(params("drop")), shipPlan(), "FAILED ship-log: unknown shipperAction drop"},
      {"another action", shipOp(params("PAUSE")), shipPlan(), "FAILED ship-log: unknown shipperAction PAUSE"},
      {"no repository", shipOp(), noRepo, "FAILED ship-log: " + backup::ErrNoArtifactStore.Text()},
      {"no stream store", shipOp(), noStream, "FAILED ship-log: no postgres or mysql store to ship a log from"},
      {"no store at all", shipOp(), shipPlan({}), "FAILED ship-log: no postgres or mysql store to ship a log from"},
      {"a keep size above the largest", shipOp(params("", backup::kMaxLocalKeepGB + 1)), shipPlan(),
       fmt::format("FAILED ship-log: walKeepSizeGb {} is out of range: 0 to {}", backup::kMaxLocalKeepGB + 1,
                   backup::kMaxLocalKeepGB)},
      {"a negative keep size", shipOp(params("", -1)), shipPlan(),
       fmt::format("FAILED ship-log: walKeepSizeGb -1 is out of range: 0 to {}", backup::kMaxLocalKeepGB)},
      {"names that fold together", shipOp(),
       shipPlan({storePlan("Orders_DB", "postgres", "a"), storePlan("orders-db", "mysql", "b")}),
       "FAILED ship-log: stores \"Orders_DB\" and \"orders-db\" would share the shipper pod and claim "
       "tavrin-drship-orders-db; rename one of them"},
  };
  // Every refusal must come before the first volume check: the port records no call at all.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port = portDouble{};
    port.acceptAll();
    EXPECT_EQ(outcome(ship(c.op, c.plan)), c.want);
    EXPECT_TRUE(port.calls.empty()) << Join(port.calls, "\n");
  }
  // Pins the text of the error, so the no-repository case fails here, not only by mismatch.
  EXPECT_EQ(backup::ErrNoArtifactStore.Text(),
            "a cluster installation needs an artifact store: a local restic repository has nowhere to live between "
            "pods");
}

TEST_F(WalShipTest, AVolumeThatForbidsTheSecondMountOrCannotBeReadStopsBeforeAnyPod) {
  struct Case {
    std::string name;
    // Answers the volume check by host, so a case can make only the second store's volume
    // ReadWriteOncePod.
    std::function<Result<bool>(const std::string&)> volume;
    std::string want;
    Strings asked;
  };
  const std::vector<Case> cases = {
      {"second store on ReadWriteOncePod",
       [](const std::string& host) { return Result<bool>(host == "pg2.inst.svc"); },
       "FAILED ship-log: store \"pg2\": its database volume is ReadWriteOncePod, which forbids the second mount "
       "Continuous needs; it stays on interval backups",
       {"UsesReadWriteOncePod pg1.inst.svc", "UsesReadWriteOncePod pg2.inst.svc"}},
      {"first store on ReadWriteOncePod: the second is not asked",
       [](const std::string&) { return Result<bool>(true); },
       "FAILED ship-log: store \"pg1\": its database volume is ReadWriteOncePod, which forbids the second mount "
       "Continuous needs; it stays on interval backups",
       {"UsesReadWriteOncePod pg1.inst.svc"}},
      {"volume not readable",
       [](const std::string&) { return Result<bool>(Fail("list pods: 403 forbidden")); },
       "FAILED ship-log: store \"pg1\": read its volume: list pods: 403 forbidden",
       {"UsesReadWriteOncePod pg1.inst.svc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port = portDouble{};
    port.acceptAll();
    port.onReadWriteOncePod = c.volume;
    EXPECT_EQ(outcome(ship(shipOp())), c.want);
    // No pod, no shipper of either kind touched, nothing recorded.
    EXPECT_EQ(port.calls, c.asked);
    EXPECT_TRUE(port.runs.empty());
  }
}

TEST_F(WalShipTest, AShipperThatDoesNotStartEndsTheShipWithEveryEditEchoed) {
  // Gives pg2 an edit too, so both edits are recorded before the shipper fails.
  fake.logs["hba-pg2"] = hbaNotice("add", kMD5c, 120, kMD5b);
  port.onEnsureShipper = [](const k8s::ShipperSpec& spec) {
    // Only pg2's shipper fails. pg1's has already been ensured by then, as the calls show.
    if (spec.Store == "pg2") return Status(Fail("shipper pod tavrin-drship-pg2 not running within 3m0s"));
    return Status{};
  };
  const maintenanceMarker m = ship(shipOp());
  EXPECT_EQ(outcome(m),
            "FAILED ship-log: store \"pg2\": shipper pod tavrin-drship-pg2 not running within 3m0s; hbaEdit=" +
                pg1Added() + ",pg2:add:" + kMD5c + ":120:" + kMD5b);
  EXPECT_THAT(engineCalls(), ElementsAre("run " + kPrepSteps, "RecordHbaEdit pg1 add", "RecordHbaEdit pg2 add",
                                         "EnsureShipper pg1", "EnsureShipper pg2"));
  // The ship loop is never reached, so no segment is reported.
  EXPECT_TRUE(m.Artifacts.empty());
}

// The preparation pod stops at its first failing step; what the steps
// before it did to a primary's file is recorded and echoed all the same.
TEST_F(WalShipTest, APreparationPodThatFailsAfterAnEditRecordsTheEdit) {
  const std::string refused = connectionRefused("pg2");
  // A NOTICE of an add followed by an ERROR saying the file was put back: the case expects no pg2
  // edit from it.
  const std::string unloadable =
      hbaNotice("add", kMD5c, 120, kMD5b) + "ERROR:  tavrin-dr: " + kHbaFile +
      " has a rule the server cannot load; the original was restored\nCONTEXT:  PL/pgSQL function "
      "inline_code_block line 44 at RAISE";
  struct Case {
    std::string name;
    std::string step, log;
    std::string want;
    Strings recordedStores;
  };
  const std::vector<Case> cases = {
      {"the second primary is down",
       "slot-pg2",
       refused,
       "FAILED ship-log: prepare the primary: step slot-pg2 failed: …" + refused + "; hbaEdit=" + pg1Added(),
       {"pg1"}},
      {"the second file could not be loaded and was put back",
       "hba-pg2",
       unloadable,
       "FAILED ship-log: prepare the primary: step hba-pg2 failed: …" + unloadable + "; hbaEdit=" + pg1Added(),
       {"pg1"}},
      {"the first primary is down: nothing edited",
       "slot-pg1",
       connectionRefused("pg1"),
       "FAILED ship-log: prepare the primary: step slot-pg1 failed: …" + connectionRefused("pg1"),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port = portDouble{};
    port.acceptAll();
    port.answer = [this](const podRun& run) { return fake(run); };
    // Only the failures change per case. fake.logs keeps the defaults, so pg1's add is in the logs
    // whenever hba-pg1 ran.
    fake.failures = {{c.step, c.log}};
    const maintenanceMarker m = ship(shipOp());
    EXPECT_EQ(outcome(m), c.want);
    Strings stores;
    for (const auto& call : port.calls) {
      // The recorded store is the second space-separated field of "RecordHbaEdit <store>
      // <action>".
      if (call.starts_with("RecordHbaEdit ")) stores.push_back(Split(call, " ").at(1));
      EXPECT_FALSE(call.starts_with("EnsureShipper")) << "no shipper after a failed preparation: " << call;
    }
    EXPECT_EQ(stores, c.recordedStores);
    // Only the preparation pod ran, with its full step list, because fake stops inside it.
    EXPECT_THAT(pods(), ElementsAre(kPrepSteps));
  }
}

// A failed WAL ship leaves the other stores to be shipped; every failure is
// named and the segments of the stores that shipped are reported.
TEST_F(WalShipTest, AFailedWalShipStillShipsTheOtherStores) {
  const std::string noRepo =
      "Fatal: unable to open config file: Stat: Get \"http://restic.dr.svc:8000/inst/config\": dial tcp: lookup "
      "restic.dr.svc: no such host";
  struct Case {
    std::string name;
    std::map<std::string, std::string> failures;
    std::string want;
    Strings shipped;
  };
  // localWalBytes appears only when the list step ran before the failure. The slot cases fail at
  // the first step, so their messages carry no byte count. Failures join with "; ", WAL stores
  // first, then MariaDB.
  const std::vector<Case> cases = {
      {"the first WAL store",
       {{"pg1/backup", noRepo}},
       "FAILED ship-log: store \"pg1\": step backup failed: …" + noRepo +
           "; localWalBytes=50331648; hbaEdit=" + pg1Added(),
       {"pg2@2b3c4d5e", "maria@3c4d5e6f"}},
      {"the first WAL store and the binlog store",
       {{"pg1/backup", noRepo}, {"maria/backup", noRepo}},
       "FAILED ship-log: store \"pg1\": step backup failed: …" + noRepo +
           "; localWalBytes=50331648; store \"maria\": step backup failed: …" + noRepo +
           "; localWalBytes=8192; hbaEdit=" + pg1Added(),
       {"pg2@2b3c4d5e"}},
      {"both WAL stores, their slots gone",
       {{"pg1/slot", ""}, {"pg2/slot", ""}},
       "FAILED ship-log: store \"pg1\": step slot failed: …; store \"pg2\": step slot failed: …; hbaEdit=" + pg1Added(),
       {"maria@3c4d5e6f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port = portDouble{};
    port.acceptAll();
    port.answer = [this](const podRun& run) { return fake(run); };
    fake.failures = c.failures;
    const maintenanceMarker m = ship(shipOp());
    EXPECT_EQ(outcome(m), c.want);
    EXPECT_EQ(artifactStores(m), c.shipped);
    // A failure never skips a pod: every store's ship pod runs in each case.
    EXPECT_THAT(pods(), ElementsAre(kPrepSteps, kShipSteps, kShipSteps, "binlog-maria,local-maria", kBinlogShipSteps));
  }
}

// restic's exit status 3: a snapshot was saved without the files it could
// not read. The ship of that store fails as on a host: no segment, and the
// pod never reaches the prune.
TEST_F(WalShipTest, ABackupThatCouldNotReadEveryFileFailsThatStore) {
  const std::string partial =
      "open repository\nerror: open /wal/000000010000000000000002: permission denied\nWarning: at least one source "
      "file could not be read\nsnapshot 1a2b3c4d saved\ntavrin-dr: restic could not read every WAL file; the ship "
      "failed and nothing is pruned";
  // The backup step fails with restic's own partial-read text, so pg1 yields no segment while pg2
  // and maria still ship.
  fake.failures = {{"pg1/backup", partial}};
  const maintenanceMarker m = ship(shipOp());
  EXPECT_EQ(m.State, "FAILED");
  EXPECT_THAT(m.Message, HasSubstr("ship-log: store \"pg1\": step backup failed: …"));
  EXPECT_THAT(m.Message, HasSubstr("restic could not read every WAL file"));
  EXPECT_THAT(artifactStores(m), ElementsAre("pg2@2b3c4d5e", "maria@3c4d5e6f"))
      << "the snapshot that may lack WAL is no segment";
}

// ---- DROP ----

TEST_F(WalShipTest, DropRemovesEveryShipperAndEchoesTheRemovals) {
  const maintenanceMarker m = ship(shipOp(params("DROP")));
  // The count 3 is the two WAL stores plus the binlog store. Only pg1's unhba step printed a
  // NOTICE, so only its removal is echoed.
  EXPECT_EQ(outcome(m),
            "COMPLETED dropped the log shipper of 3 store(s); hbaEdit=pg1:remove:" + kMD5b + ":4828:" + kMD5a);
  // Each WAL shipper is stopped before the single drop pod runs. The binlog shipper is stopped
  // after it, then every store's storage is removed, WAL stores first.
  EXPECT_THAT(port.calls,
              ElementsAre("StopShipper pg1", "StopShipper pg2", "run dropslot-pg1,unhba-pg1,dropslot-pg2,unhba-pg2",
                          "RecordHbaEdit pg1 remove", "StopShipper maria", "RemoveShipperStorage pg1",
                          "RemoveShipperStorage pg2", "RemoveShipperStorage maria"));
  // The drop pod serves all WAL stores and so carries no store label.
  EXPECT_FALSE(port.runs[0].opts.Labels.contains(k8s::kDrStoreLabel));

  // Nothing of a shipper needs the repository or a store to be dropped.
  port = portDouble{};
  backup::Plan noRepo = shipPlan();
  noRepo.Restic.RepoURL = "";
  port.acceptAll();
  port.answer = [this](const podRun& run) { return fake(run); };
  EXPECT_EQ(ship(shipOp(params("DROP")), noRepo).State, "COMPLETED");

  // An empty plan builds no steps, so no pod runs. No hook is needed, because nothing is asked of
  // the port.
  port = portDouble{};
  EXPECT_EQ(outcome(ship(shipOp(params("DROP")), shipPlan({}))), "COMPLETED dropped the log shipper of 0 store(s)");
  EXPECT_TRUE(port.calls.empty()) << Join(port.calls, "\n");

  // Names that would refuse a ship never stop a drop.
  port = portDouble{};
  port.acceptAll();
  // The DROP branch returns before checkShipperNames, so names a ship would refuse still drop,
  // counting 2.
  EXPECT_EQ(outcome(ship(shipOp(params("DROP")),
                         shipPlan({storePlan("Orders_DB", "postgres", "a"), storePlan("orders-db", "mysql", "b")}))),
            "COMPLETED dropped the log shipper of 2 store(s)");
}

TEST_F(WalShipTest, ADropGoesOnPastEveryFailure) {
  port.onStopShipper = [](const std::string& store) {
    if (store == "pg1") return Status(Fail("delete pod tavrin-drship-pg1: 409 conflict"));
    return Status{};
  };
  port.onRemoveStorage = [](const std::string& store) {
    if (store == "maria") return Status(Fail("claim tavrin-drship-maria still there after 2m0s"));
    return Status{};
  };
  const maintenanceMarker m = ship(shipOp(params("DROP")));
  // Failures join with newlines in the order met: pg1's stop before the pod, maria's storage at
  // the end.
  EXPECT_EQ(outcome(m),
            "FAILED ship-log drop: store \"pg1\": stop the shipper: delete pod tavrin-drship-pg1: 409 conflict\n"
            "store \"maria\": remove the shipper's volume: claim tavrin-drship-maria still there after 2m0s; "
            "hbaEdit=pg1:remove:" +
                kMD5b + ":4828:" + kMD5a);
  // pg1's failed stop does not keep its drop steps out of the pod, so the calls match a drop that
  // succeeds.
  EXPECT_THAT(port.calls,
              ElementsAre("StopShipper pg1", "StopShipper pg2", "run dropslot-pg1,unhba-pg1,dropslot-pg2,unhba-pg2",
                          "RecordHbaEdit pg1 remove", "StopShipper maria", "RemoveShipperStorage pg1",
                          "RemoveShipperStorage pg2", "RemoveShipperStorage maria"));
}

// The drop pod stops at its first failing step: the removal made before it
// is recorded, and every store's storage still goes.
TEST_F(WalShipTest, ADropPodThatFailsStillRecordsTheRemovalsMadeAndRemovesEveryClaim) {
  const std::string refused = connectionRefused("pg2");
  // The drop pod fails at its third step. The logs of dropslot-pg1 and unhba-pg1 still reach
  // hbaEdits through the StepFailure, so pg1's removal is recorded.
  fake.failures = {{"dropslot-pg2", refused}};
  port.onStopShipper = [](const std::string& store) {
    return store == "maria" ? Status(Fail("delete pod tavrin-drship-maria: 500")) : Status{};
  };
  const maintenanceMarker m = ship(shipOp(params("DROP")));
  // The pod's failure comes before maria's stop failure, because the binlog shippers are stopped
  // after the pod.
  EXPECT_EQ(outcome(m), "FAILED ship-log drop: drop the slot and the pg_hba line: step dropslot-pg2 failed: …" +
                            refused + "\nstore \"maria\": stop the shipper: delete pod tavrin-drship-maria: 500" +
                            "; hbaEdit=pg1:remove:" + kMD5b + ":4828:" + kMD5a);
  EXPECT_THAT(engineCalls(), ::testing::IsSupersetOf(
                                 {std::string("RecordHbaEdit pg1 remove"), std::string("RemoveShipperStorage pg1"),
                                  std::string("RemoveShipperStorage pg2"), std::string("RemoveShipperStorage maria")}));
}

// The engine's record of the addition went corrupt: the drop still takes
// the line out and every shipper away, and fails naming the record set
// aside; a later drop that removes a line names it again until the
// operator has dealt with it.
TEST_F(WalShipTest, ADropWhoseHbaRecordIsCorruptFailsNamingIt) {
  const std::string state = fs::MakeTempDir("tavrin-walship-").value();
  k8s::Options o;
  o.StateDir = state;
  // A real engine with its state under the temp directory replaces the record hook. That way the
  // record file on disk decides whether RecordHbaEdit succeeds.
  k8s::Engine engine(o);
  port.onRecordHba = [&](const std::string& pairing, const backup::HbaEdit& e) {
    return engine.DrPort()->RecordHbaEdit(rev, pairing, e);
  };
  const std::string record = fs::Join({state, "dr", "hba", "0a1b2c3d-inst-pg1.json"});
  ASSERT_TRUE(fs::MkdirAll(fs::Dir(record), 0700));
  // Truncated JSON, so the engine cannot read pg1's record of its addition.
  ASSERT_TRUE(fs::WriteFile(record, R"({"added":{"md5":)", 0600));
  const std::string removal = "; hbaEdit=pg1:remove:" + kMD5b + ":4828:" + kMD5a;

  const maintenanceMarker m = ship(shipOp(params("DROP")));
  EXPECT_EQ(m.State, "FAILED");
  // In a drop, hbaEdits collects the record failure into the failures while the removal is still
  // echoed at the end.
  EXPECT_THAT(m.Message, ::testing::StartsWith("ship-log drop: store \"pg1\": record the pg_hba.conf edit: hba edit "
                                               "record " +
                                               record + " is corrupt ("));
  EXPECT_THAT(m.Message, ::testing::EndsWith("); it was set aside as " + record +
                                             ".unreadable, and no edit of the store's pg_hba.conf is recorded until it "
                                             "is mended and moved back, or removed" +
                                             removal));
  // The corrupt record is moved aside with its content unchanged, not rewritten.
  EXPECT_EQ(fs::ReadFile(record + ".unreadable").value_or(""), R"({"added":{"md5":)");
  EXPECT_THAT(engineCalls(),
              ::testing::IsSupersetOf({std::string("RemoveShipperStorage pg1"), std::string("RemoveShipperStorage pg2"),
                                       std::string("RemoveShipperStorage maria")}));

  // With the set-aside file in place and no record, a second drop fails again, now naming the
  // .unreadable file.
  EXPECT_EQ(outcome(ship(shipOp(params("DROP")))),
            "FAILED ship-log drop: store \"pg1\": record the pg_hba.conf edit: hba edit record " + record +
                ".unreadable was set aside as corrupt; no edit of the store's pg_hba.conf is recorded until it is "
                "mended and moved back to " +
                record + ", or removed" + removal);
  EXPECT_FALSE(fs::Exists(record));

  // A drop pod that fails after the removal names it all the same.
  fake.failures = {{"dropslot-pg2", connectionRefused("pg2")}};
  EXPECT_THAT(ship(shipOp(params("DROP"))).Message,
              HasSubstr("\nstore \"pg1\": record the pg_hba.conf edit: hba edit record " + record +
                        ".unreadable was set aside as corrupt; "));
  ASSERT_TRUE(fs::RemoveAll(state));
}

// ---- the pieces ----

TEST(WalShippers, RecordsAndSpecsOfAPlan) {
  struct Case {
    std::int64_t keepGb;
    std::int64_t keepMB, slotCapMB, localCapBytes;
    std::string claim;
  };
  // Keep 5 gives KeepSizeMB 5120 (5 × 1024), a local cap of 5120 << 20 = 5368709120 bytes and a
  // claim of 7Gi, two more than the keep. Keep 0 expects a 10240 MB cap for both and a 12Gi claim.
  for (const Case& c :
       {Case{0, 0, 10240, std::int64_t{10240} << 20, "12Gi"}, Case{5, 5120, 5120, std::int64_t{5120} << 20, "7Gi"},
        // The largest keep size a ship accepts.
        Case{backup::kMaxLocalKeepGB, backup::kMaxLocalKeepGB * 1024, backup::kMaxLocalKeepGB * 1024,
             (backup::kMaxLocalKeepGB * 1024) << 20, fmt::format("{}Gi", backup::kMaxLocalKeepGB + 2)}}) {
    SCOPED_TRACE(c.keepGb);
    backup::Plan plan = shipPlan();
    // A redis store is never a shipper, so the plan still yields exactly two.
    plan.Stores.push_back(storePlan("cache", "redis", "cache.inst.svc"));
    const auto shippers = clusterShippers(params("", c.keepGb), plan);
    ASSERT_EQ(shippers.size(), 2u);
    EXPECT_EQ(shippers[0].name(), "pg1");
    EXPECT_EQ(shippers[1].name(), "pg2");
    const wal::ClusterShipper& s = shippers[0];
    EXPECT_EQ(s.PairingID, kPairing);
    EXPECT_EQ(s.Claim, "tavrin-drship-pg1");
    EXPECT_EQ(s.KeepSizeMB, c.keepMB);
    // clusterShippers leaves LocalCapMB at 0. The caps above come from keepMB() and
    // localCapBytes().
    EXPECT_EQ(s.LocalCapMB, 0);
    EXPECT_EQ(s.keepMB(), c.slotCapMB);
    EXPECT_EQ(s.localCapBytes(), c.localCapBytes);

    const k8s::ShipperSpec spec = shipperSpec(params("", c.keepGb), s);
    EXPECT_EQ(spec.PairingID, kPairing);
    EXPECT_EQ(spec.Store, "pg1");
    EXPECT_EQ(spec.Image, "postgres:16");
    EXPECT_EQ(spec.Host, "pg1.inst.svc");
    EXPECT_EQ(spec.Port, 0) << "the engine fills in 5432";
    EXPECT_EQ(spec.User, "app");
    EXPECT_EQ(spec.Slot, "tavrin_dr_pair0001");
    // Host, port 5432, any database, user and password, colon-separated and ending in a newline.
    EXPECT_EQ(spec.PassLine, "pg1.inst.svc:5432:*:app:s3cret\n");
    EXPECT_EQ(spec.KeepSizeGb, c.keepGb);
    EXPECT_EQ(spec.claimSize(), c.claim);
    EXPECT_FALSE(spec.Binlog);
  }
  // The plan's streams decide: a postgres store streamed as nothing is no
  // shipper.
  backup::Plan named = shipPlan();
  // Once streams are named, only the stores streamed as postgres become WAL shippers.
  named.Streams = std::map<std::string, std::string>{{"pg2", "postgres"}};
  const auto only = clusterShippers(params(), named);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].name(), "pg2");
}

TEST(WalShippers, NamesThatFoldToOneClusterObjectAreRefused) {
  // "tavrin-drship-" is 14 characters, so a 63-character name keeps 49 of the 60 a's and drops the
  // differing "x1" and "x2".
  const std::string long1(60, 'a');
  struct Case {
    std::string name;
    Strings wal, binlog;
    std::string want;  // empty: accepted
  };
  // A shared shipper name clashes across both kinds. A shared record name only clashes between two
  // WAL stores, so "db" and "_db" pass when one of them is a binlog store.
  const std::vector<Case> cases = {
      {"distinct", {"pg1", "pg2"}, {"maria"}, ""},
      {"case and separators, a WAL and a binlog store",
       {"Orders_DB"},
       {"orders-db"},
       "stores \"Orders_DB\" and \"orders-db\" would share the shipper pod and claim tavrin-drship-orders-db; rename "
       "one of them"},
      {"two binlog stores",
       {},
       {"shop.db", "shop_db"},
       "stores \"shop.db\" and \"shop_db\" would share the shipper "
       "pod and claim tavrin-drship-shop-db; rename one of them"},
      // "tavrin-drship-" and 60 characters is cut to 63: the ends differ
      // past the cut.
      {"names cut to the same length",
       {long1 + "x1", long1 + "x2"},
       {},
       fmt::format("stores \"{0}x1\" and \"{0}x2\" would share the shipper pod and claim tavrin-drship-{1}; rename "
                   "one of them",
                   long1, long1.substr(0, 49))},
      // A leading separator stays in the shipper's name but not in the
      // record's: two WAL stores would share the record.
      {"one hba record",
       {"_db", "db"},
       {},
       "stores \"_db\" and \"db\" would share the pg_hba.conf edit record of db; "
       "rename one of them"},
      {"a binlog store has no hba record", {"db"}, {"_db"}, ""},
      {"one letter apart", {"db1"}, {"db2"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backup::Plan plan;
    for (const auto& n : c.wal) plan.Stores.push_back(storePlan(n, "postgres", "h"));
    for (const auto& n : c.binlog) plan.Stores.push_back(storePlan(n, "mysql", "h"));
    // The binlog shippers take their image from the second argument, an arbitrary one here, since
    // it plays no part in the name check.
    const Status st = checkShipperNames(clusterShippers(params(), plan), clusterBinlogShippers(params(), "img", plan));
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

TEST(WalShippers, EditsEchoedInOrder) {
  maintenanceMarker base;
  base.OpId = "op";
  base.State = "COMPLETED";
  base.Message = "snapshotId=5eed01";
  // No edit leaves the message unchanged.
  EXPECT_EQ(withHbaEdits(base, {}).Message, "snapshotId=5eed01");
  const std::vector<backup::HbaEdit> edits = {
      {.Store = "pg1", .Action = "add", .MD5 = kMD5a, .Size = 0, .AfterMD5 = kMD5b, .File = kHbaFile, .Marker = "m"},
      {.Store = "pg2", .Action = "remove", .MD5 = kMD5b, .Size = 4828, .AfterMD5 = kMD5c}};
  // Entries keep the order given and are joined with commas. File and Marker are left out of the
  // echo, and a Size of 0 prints as 0.
  const maintenanceMarker m = withHbaEdits(base, edits);
  EXPECT_EQ(m.Message,
            "snapshotId=5eed01; hbaEdit=pg1:add:" + kMD5a + ":0:" + kMD5b + ",pg2:remove:" + kMD5b + ":4828:" + kMD5c);
  EXPECT_EQ(m.State, "COMPLETED");
}

// The physical base asks for the databases' sizes with the preparation.
TEST_F(WalShipTest, PreparationWithSizesAddsThemUp) {
  // withSize adds a size step per store right after its hba step. Their outputs are summed:
  // 7631663 + 8201327 = 15832990.
  fake.logs["size-pg1"] = "7631663\n";
  fake.logs["size-pg2"] = "8201327\n";
  const backup::Plan plan = shipPlan();
  const auto shippers = clusterShippers(params(), plan);
  const ensuredShippers got = ensureClusterShippers(Context::Background(), port, rev, shippers, true, shipOp());
  ASSERT_TRUE(got.err) << got.err.error().Text();
  EXPECT_EQ(got.size, 7631663 + 8201327);
  ASSERT_EQ(got.edits.size(), 1u);
  EXPECT_EQ(got.edits[0].Store, "pg1");
  EXPECT_THAT(pods(), ElementsAre("slot-pg1,hba-pg1,size-pg1,slot-pg2,hba-pg2,size-pg2"));

  // No shipper: nothing asked, nothing run.
  port = portDouble{};
  // With no shipper, ensureClusterShippers returns before any volume check, with no error and size
  // 0.
  const ensuredShippers none = ensureClusterShippers(Context::Background(), port, rev, {}, true, shipOp());
  EXPECT_TRUE(none.err);
  EXPECT_EQ(none.size, 0);
  EXPECT_TRUE(port.calls.empty());
}

// The engine's own record failing does not lose the edit from the message.
TEST_F(WalShipTest, AnEditWhoseRecordFailsIsStillEchoed) {
  // Every record fails. A ship passes hbaEdits no list for such failures, so the message gains no
  // error line, and the edit is still echoed at its end.
  port.onRecordHba = [](const std::string&, const backup::HbaEdit&) {
    return Status(Fail("write dr/hba/0a1b2c3d-inst-pg1.json: no space left on device"));
  };
  EXPECT_THAT(ship(shipOp()).Message, ::testing::EndsWith("; hbaEdit=" + pg1Added()));
}

}  // namespace
}  // namespace tavrin::ops::cluster
