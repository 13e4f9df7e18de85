// The dispatch of a cluster's DR operations and its pod runners, on a double
// of the cluster DR port that records every call: which route takes an
// operation, with and without the port it needs, and every message a route
// can end with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/agentloop/ops/cluster/port_double_test.h"
#include "internal/agentloop/ops/cluster/registry.h"
#include "internal/agentloop/ops/cluster/routes.h"
#include "internal/backup/clustersteps.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "testing/drkit/dr_fixture.h"

namespace tavrin::ops::cluster {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Strings = std::vector<std::string>;

// Which interfaces of the port the engine offers.
enum portSet : unsigned { kPods = 1, kContinuous = 2, kStandby = 4, kAll = 7, kNone = 0 };

// Declared ahead because streamSpecs keeps a pointer to the fixture and reads its streams, while
// the fixture names streamSpecs as a friend and builds it in SetUp.
class ClusterDispatchTest;

// The bundle declares the test's streams.
class streamSpecs final : public BackupSpecs {
 public:
  // Holds the fixture without owning it. The specs read the fixture's streams at each call, so a
  // test that changes streams after SetUp changes what the next run's plan sees.
  explicit streamSpecs(const ClusterDispatchTest* test) : test_(test) {}
  Result<std::optional<backup::Spec>> Of(const engine::DrControl*, const revision::Revision*) const override;

 private:
  // Not owned. Valid only while the fixture that passed this pointer in SetUp lives.
  const ClusterDispatchTest* test_;
};

// Fixture for the cluster dispatch: a Kubernetes engine, the DR registry, one recording port
// double behind every interface, and specs that follow the test's streams.
class ClusterDispatchTest : public drFixture {
 protected:
  void SetUp() override {
    drFixture::SetUp();
    // The kind gives runtimeLabel its text, which is where "Kubernetes runtime" and "Kubernetes
    // engine" in the expected messages come from.
    eng->kind = engine::Kind::K8s;
    deps.drRegistry = Registry();
    // Every interface by default. A test narrows the set with offer before a run.
    offer(kAll);
    // By default the bundle streams another store, so that the plan's
    // postgres store is dumped; a test that wants stream stores says so.
    streams = std::map<std::string, std::string>{{"events", "postgres"}};
    // Built with this fixture so that Of reads streams live. Assigning streams later needs no new
    // specs object.
    deps.drSpecs = std::make_shared<const streamSpecs>(this);
    // The installation id of this revision is the one the double records in "sweep 0a1b2c3d-inst"
    // and in the fences and promotes of the engine.
    current = k8sRev("0a1b2c3d-inst", "rev-1");
  }

  // Starts from empty ports so that an interface left out of set is null. Every interface that is
  // offered is the same double, so all of their calls land in one list. For example, kPods |
  // kStandby, which is 5, leaves continuous null; the sweep then goes through the standby's
  // interface, as the dispatch table's third row expects.
  void offer(unsigned set) {
    deps.drPorts = DrPorts{};
    if ((set & kPods) != 0) deps.drPorts.pods = port;
    if ((set & kContinuous) != 0) deps.drPorts.continuous = port;
    if ((set & kStandby) != 0) deps.drPorts.standby = port;
  }
  // Tests run an operation id more than once: its start record goes after
  // each run unless the test keeps it.
  maintenanceMarker run(const transport::PendingMaintenance& op, bool withRevision = true,
                        const Context& ctx = Context::Background()) {
    // Without a revision the dispatch gets a null current, which answerCut, the sweep and each
    // route test before anything else.
    maintenanceMarker m = runDrOp(ctx, deps.drEnv(), withRevision ? &current : nullptr, op);
    // The start record that markStarted writes lies under this directory. Removing it lets a test
    // run the same op id again without the second run being answered as a cut operation.
    if (!keepStartRecords) {
      EXPECT_TRUE(fs::RemoveAll(fs::Join(dir, "dr")));
    }
    return m;
  }
  // Shorthand for an EXECUTE of op "op-1". The params default to the fixture's drParams, and
  // nullopt gives an op without DR params.
  maintenanceMarker run(std::string type, std::optional<transport::DrParams> params = drParams(),
                        bool withRevision = true) {
    return run(drOp("op-1", std::move(type), "EXECUTE", std::move(params)), withRevision);
  }
  // One string to compare, such as "COMPLETED snapshotId=5eed02ab". The message of a FAILED answer
  // follows after the state and a space.
  static std::string outcome(const maintenanceMarker& m) { return m.State + " " + m.Message; }
  // The runs' step names, one text per pod.
  Strings pods() const {
    Strings out;
    for (const auto& r : port->runs) out.push_back(Join(r.names(), ","));
    return out;
  }

  // Credentials sealed by the platform to this agent's key.
  std::string sealedForAgent(const std::map<std::string, std::string>& creds) {
    // Enrolls this agent's signing and encryption public keys with the platform double before
    // asking it to seal.
    transport::Client c(platform.BaseURL());
    transport::EnrollRequest req;
    req.EnrollmentToken = "tok-1";
    req.PublicKey = Base64Encode(crypto::Ed25519PublicKey(ident.PrivateKey));
    req.EncryptionPublicKey = Base64Encode(ident.EncryptionPublic);
    auto enrolled = c.Enroll(Context::Background(), req);
    EXPECT_TRUE(enrolled) << (enrolled ? "" : enrolled.error().Text());
    auto sealed = platform.SealForAgent(creds);
    // A failed seal is recorded here, and value_or then hands the caller an empty string rather
    // than throwing.
    EXPECT_TRUE(sealed);
    return sealed.value_or("");
  }

  // Shared with every interface offer sets. Its calls and runs accumulate until a test clears
  // them.
  std::shared_ptr<portDouble> port = std::make_shared<portDouble>();
  // Empty makes Of declare no spec. The rows mark that case as the bundle streaming the plan's
  // postgres store. The default, which streams "events", leaves the plan's store to be dumped.
  std::optional<std::map<std::string, std::string>> streams;
  revision::Revision current;
  // Set by tests that need the start record of a run to survive until the next run of the same op
  // id.
  bool keepStartRecords = false;
  // streams is protected, and streamSpecs does not derive from the fixture.
  friend class streamSpecs;
};

// The spec the bundle declares for the test's streams. One continuous entry per map pair: a
// "postgres" engine gets mode "wal", and any other engine gets "binlog". With the default
// {"events", "postgres"} this is a single entry, events in wal mode.
Result<std::optional<backup::Spec>> streamSpecs::Of(const engine::DrControl*, const revision::Revision*) const {
  if (!test_->streams) return std::optional<backup::Spec>();
  backup::Spec spec;
  for (const auto& [store, engine] : *test_->streams) {
    spec.Continuous.push_back({.Store = store, .Mode = engine == "postgres" ? "wal" : "binlog"});
  }
  return std::optional<backup::Spec>(std::move(spec));
}

// The step names of the single pod a dump snapshot runs, as pods() joins them.
const std::string kSnapshotPods = "prepare,dump-db-0,dump-db-1,repo,backup";

// Each of the eleven steps, with and without the interface it needs.
TEST_F(ClusterDispatchTest, DispatchTable) {
  // Each variant changes one field of drParams to steer the dispatch. An external Net makes
  // hasExternalStore true, an unsafe pairing id fails the plan, and a base mode in lower case is
  // not taken as physical.
  transport::DrParams external = drParams();
  external.Stores[0].Net = "external";
  transport::DrParams physical = drParams();
  physical.BaseMode = "PHYSICAL";
  transport::DrParams physicalNoRepo = physical;
  physicalNoRepo.Repo.URL.clear();
  transport::DrParams lowerPhysical = drParams();
  lowerPhysical.BaseMode = "physical";
  transport::DrParams fsBase = drParams();
  fsBase.BaseMode = "FS_SNAPSHOT";
  transport::DrParams noStores = drParams();
  noStores.Stores.clear();
  transport::DrParams unsafe = drParams();
  unsafe.PairingID = "../p";
  transport::DrParams toTime = drParams();
  toTime.TargetTime = "2026-03-01T12:00:00Z";
  // One operation run through the dispatch. calls is the double's exact call list, so the presence
  // or absence of a sweep is checked as well.
  struct row {
    std::string name;
    std::string type;
    std::optional<transport::DrParams> params;
    unsigned ports = kAll;
    bool withRevision = true;
    bool streamed = false;  // the bundle streams the plan's postgres store
    std::string want;
    // The port calls in order: the sweep first whenever a sweeper and a revision exist, then the
    // runner and the pods.
    Strings calls;
    Strings failover{};  // fences and promotes of the engine
  };
  // The numbered comments follow the order in which runClusterDrOp tests an operation. A row that
  // fails early shows that every later test was skipped.
  const std::vector<row> rows = {
      // 1: the sweep, through the continuous tier or the standby's interface.
      {"snapshot, every interface",
       "SNAPSHOT",
       drParams(),
       kAll,
       true,
       false,
       "COMPLETED snapshotId=5eed02ab",
       {"sweep 0a1b2c3d-inst", "runner op-1", "run " + kSnapshotPods}},
      {"snapshot, step pods alone: no sweep",
       "SNAPSHOT",
       drParams(),
       kPods,
       true,
       false,
       "COMPLETED snapshotId=5eed02ab",
       {"runner op-1", "run " + kSnapshotPods}},
      {"snapshot, the standby's interface sweeps",
       "SNAPSHOT",
       drParams(),
       kPods | kStandby,
       true,
       false,
       "COMPLETED snapshotId=5eed02ab",
       {"sweep 0a1b2c3d-inst", "runner op-1", "run " + kSnapshotPods}},
      // 2 and 3: cluster promote, else the failover route.
      {"promote with the standby's interface",
       "PROMOTE",
       drParams(),
       kAll,
       true,
       false,
       "COMPLETED promoted; 2 services up",
       {"sweep 0a1b2c3d-inst"},
       {"promote 0a1b2c3d-inst"}},
      {"promote without it: the engine's full promote",
       "PROMOTE",
       drParams(),
       kPods | kContinuous,
       true,
       false,
       "COMPLETED promoted; 2 services up",
       {"sweep 0a1b2c3d-inst"},
       {"promote 0a1b2c3d-inst"}},
      {"promote naming no store",
       "PROMOTE",
       noStores,
       kAll,
       true,
       false,
       "COMPLETED promoted; 2 services up",
       {"sweep 0a1b2c3d-inst"},
       {"promote 0a1b2c3d-inst"}},
      {"promote without params",
       "PROMOTE",
       std::nullopt,
       kAll,
       true,
       false,
       "COMPLETED promoted; 2 services up",
       {"sweep 0a1b2c3d-inst"},
       {"promote 0a1b2c3d-inst"}},
      {"promote without a revision",
       "PROMOTE",
       drParams(),
       kAll,
       false,
       false,
       "FAILED promote: no current revision",
       {}},
      {"promote whose plan fails",
       "PROMOTE",
       unsafe,
       kAll,
       true,
       false,
       "FAILED promote: dr: pairing id \"../p\" is not a safe name",
       {"sweep 0a1b2c3d-inst"}},
      {"fence with params",
       "FENCE",
       drParams(),
       kAll,
       true,
       false,
       "COMPLETED fenced app tier",
       {"sweep 0a1b2c3d-inst"},
       {"fence 0a1b2c3d-inst"}},
      {"fence without params",
       "FENCE",
       std::nullopt,
       kNone,
       true,
       false,
       "COMPLETED fenced app tier",
       {},
       {"fence 0a1b2c3d-inst"}},
      {"fence without a revision", "FENCE", drParams(), kAll, false, false, "FAILED fence: no current revision", {}},
      // 4: params.
      {"no params",
       "SNAPSHOT",
       std::nullopt,
       kAll,
       true,
       false,
       "FAILED DR op missing dr params",
       {"sweep 0a1b2c3d-inst"}},
      // 5: a database the customer runs, tested before the revision.
      {"external store",
       "HYDRATE",
       external,
       kAll,
       true,
       false,
       "FAILED hydrate: a database you manage is not supported on the Kubernetes runtime",
       {"sweep 0a1b2c3d-inst"}},
      {"external store and no revision",
       "SNAPSHOT",
       external,
       kAll,
       false,
       false,
       "FAILED snapshot: a database you manage is not supported on the Kubernetes runtime",
       {}},
      // 6: step pods and a revision.
      {"no step pods",
       "SNAPSHOT",
       drParams(),
       kContinuous | kStandby,
       true,
       false,
       "FAILED snapshot: no current revision to run the DR pod for",
       {"sweep 0a1b2c3d-inst"}},
      {"no revision",
       "VERIFY",
       drParams(),
       kAll,
       false,
       false,
       "FAILED verify: no current revision to run the DR pod for",
       {}},
      {"no interface at all",
       "PRUNE",
       drParams(),
       kNone,
       true,
       false,
       "FAILED prune: no current revision to run the DR pod for",
       {}},
      // 7: the plan, its error bare.
      {"plan fails",
       "SNAPSHOT",
       unsafe,
       kAll,
       true,
       false,
       "FAILED dr: pairing id \"../p\" is not a safe name",
       {"sweep 0a1b2c3d-inst"}},
      // 8: the continuous tier, each type with its runner.
      {"ship log",
       "SHIP_LOG",
       drParams(),
       kAll,
       true,
       false,
       "FAILED ship-log: no postgres or mysql store to ship a log from",
       {"sweep 0a1b2c3d-inst"}},
      {"probe",
       "DR_PROBE",
       drParams(),
       kAll,
       true,
       false,
       "COMPLETED probed 1 database store(s)",
       {"sweep 0a1b2c3d-inst", "run probe", "NodeArch 127.0.0.1"}},
      {"physical base",
       "SNAPSHOT",
       physical,
       kAll,
       true,
       false,
       "FAILED snapshot: a physical base needs a streamed store",
       {"sweep 0a1b2c3d-inst"}},
      {"physical base of a stream store without a repository",
       "SNAPSHOT",
       physicalNoRepo,
       kAll,
       true,
       true,
       "FAILED snapshot: " + backup::ErrNoArtifactStore.Text(),
       {"sweep 0a1b2c3d-inst"}},
      {"base mode in lower case: a dump snapshot",
       "SNAPSHOT",
       lowerPhysical,
       kAll,
       true,
       false,
       "COMPLETED snapshotId=5eed02ab",
       {"sweep 0a1b2c3d-inst", "runner op-1", "run " + kSnapshotPods}},
      {"ship log without the continuous tier",
       "SHIP_LOG",
       drParams(),
       kPods,
       true,
       false,
       "FAILED ship_log: continuous log shipping (WAL ships, physical bases, the replication probe) is not "
       "supported by this Kubernetes engine",
       {}},
      {"physical base without the continuous tier",
       "SNAPSHOT",
       physical,
       kPods | kStandby,
       true,
       false,
       "FAILED snapshot: continuous log shipping (WAL ships, physical bases, the replication probe) is not "
       "supported by this Kubernetes engine",
       {"sweep 0a1b2c3d-inst"}},
      // 9: the standby route, for stream stores and a snapshot: its catalog
      // pod first.
      {"hydrate of a stream store",
       "HYDRATE",
       drParams(),
       kAll,
       true,
       true,
       "FAILED hydrate: list bases: no JSON in restic output: ",
       {"sweep 0a1b2c3d-inst", "runner op-1", "StandbyLayout 127.0.0.1", "run bases,ships-db"}},
      {"verify of a stream store",
       "VERIFY",
       drParams(),
       kAll,
       true,
       true,
       "FAILED verify: list bases: no JSON in restic output: ",
       {"sweep 0a1b2c3d-inst", "runner op-1", "run bases,ships-db"}},
      {"drill of a stream store",
       "DRILL",
       drParams(),
       kAll,
       true,
       true,
       "FAILED drill: list bases: no JSON in restic output: ",
       {"sweep 0a1b2c3d-inst", "runner op-1", "run bases,ships-db"}},
      {"hydrate of a stream store without the standby's interface",
       "HYDRATE",
       drParams(),
       kPods | kContinuous,
       true,
       true,
       "COMPLETED hydrated 5eed01",
       {"sweep 0a1b2c3d-inst", "runner op-1", "run restore,stage-db-0,stage-db-1,stage-db-2,swap-db-0"}},
      {"verify of dumps to a target time: refused though no precheck ran",
       "VERIFY",
       toTime,
       kAll,
       true,
       false,
       "FAILED verify: targetTime 2026-03-01T12:00:00Z cannot be honoured: no store of the plan ships its logs, and "
       "a dump restores only to the moment it was taken",
       {"sweep 0a1b2c3d-inst", "runner op-1"}},
      {"drill of a stream store to a target time without the standby's interface",
       "DRILL",
       toTime,
       kPods | kContinuous,
       true,
       true,
       "FAILED drill: targetTime 2026-03-01T12:00:00Z cannot be honoured: this engine runs no point-in-time check",
       {"sweep 0a1b2c3d-inst", "runner op-1"}},
      {"snapshot of a stream store: no standby route",
       "SNAPSHOT",
       drParams(),
       kAll,
       true,
       true,
       "COMPLETED snapshotId=5eed02ab",
       {"sweep 0a1b2c3d-inst", "runner op-1", "run " + kSnapshotPods}},
      // 11: the dump snapshot.
      {"filesystem snapshot",
       "SNAPSHOT",
       fsBase,
       kAll,
       true,
       false,
       "FAILED snapshot: filesystem snapshots are not supported on the Kubernetes runtime",
       {"sweep 0a1b2c3d-inst", "runner op-1"}},
  };
  // Each row starts from a cleared double and cleared engine records, so that a call list belongs
  // only to its own row.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    port->calls.clear();
    port->runs.clear();
    // The continuous tier's operations answer; any other route that asked
    // for one would show it in the calls.
    port->acceptAll();
    // No standby database in this installation: the standby routes ask,
    // and go on to the catalog, which the quiet pods leave empty.
    port->onLayout = [](const std::string& host) -> Result<backup::PGLayout> {
      return Fail("no database workload serves " + host);
    };
    eng->fenced.clear();
    eng->promoted.clear();
    // In "promote without it", kPods | kContinuous leaves standby null. clusterPromoteTakes is
    // then false and the engine's failover promote answers instead. In "fence without params",
    // kNone gives no sweeper, so the call list stays empty while the fence still runs.
    offer(r.ports);
    // Rows marked streamed leave the specs empty; the others stream "events", so the plan's "db"
    // store is dumped.
    streams = r.streamed ? std::nullopt : std::optional(std::map<std::string, std::string>{{"events", "postgres"}});
    // In "promote without a revision", sweepEarlierPods returns early on a null current, so no
    // sweep is recorded, and the failover route gives the answer. In "external store and no
    // revision", hasExternalStore is tested before the revision, which is why the runtime message
    // wins there.
    const maintenanceMarker m = run(r.type, r.params, r.withRevision);
    EXPECT_EQ(outcome(m), r.want);
    EXPECT_EQ(m.OpId, "op-1");
    // In "no step pods", pods is null while the revision is present, yet the message speaks of a
    // revision: one check covers both and gives one message.
    EXPECT_EQ(port->calls, r.calls);
    Strings failover;
    // The engine double's failover record. Only the fence and promote routes add to it.
    for (const auto& f : eng->fenced) failover.push_back("fence " + f);
    for (const auto& p : eng->promoted) failover.push_back("promote " + p);
    EXPECT_EQ(failover, r.failover);
  }
}

// An agent killed while an operation's pods ran does not run it again at its
// next start, whichever route took it: the door has no outcome stored, the
// start record says why. The first pod throws, as a killed agent never
// returns; the second run clears away what the first left and starts no pod
// but the teardown of its staging databases.
TEST_F(ClusterDispatchTest, EveryRouteThatStartsPodsRunsOnce) {
  // The record has to outlive the first run, which throws, so that the second run finds it.
  keepStartRecords = true;
  deps.drPruner = DefaultSnapshotPruner();
  transport::DrParams physical = drParams();
  physical.BaseMode = "PHYSICAL";
  transport::DrParams files = drParams();
  files.Files = {"media"};
  // The answer's tail for an operation whose type stages nothing, or whose pods the double reports
  // as neither removed nor failed.
  const std::string nothing = "; removed: nothing";
  // The tail for one staged store, "db", under the given prefix. It is the only thing removed,
  // because the double's default removal lists no pods.
  auto staged = [](const std::string& prefix) { return "; removed: staging databases " + prefix + " of store \"db\""; };
  struct row {
    std::string type;
    transport::DrParams params;
    bool streamed;  // the bundle streams the plan's postgres store
    std::string firstPod;
    // Only the types that stage (HYDRATE, VERIFY, DRILL) expect a teardown pod, one per staged
    // store and prefix.
    std::string answer;  // after "<type>: the agent stopped while this operation ran; it is not run again"
    Strings teardown{};
  };
  // A streamed DRILL of one store names the drill's prefix alone here: with "db" streamed, no
  // separate verify-prefix staging is expected.
  const std::vector<row> rows = {
      // The continuous tier.
      {"SHIP_LOG", drParams(), true, "slot-db,hba-db", nothing},
      {"DR_PROBE", drParams(), false, "probe", nothing},
      {"SNAPSHOT", physical, true, "slot-db,hba-db,size-db", nothing},
      // The standby routes, and the standbys' promotion.
      {"HYDRATE", drParams(), true, "probe-db,bases,ships-db", staged("h4_op-cut"), {"teardown-db-0"}},
      {"VERIFY", drParams(), true, "bases,ships-db", staged("v4_op-cut"), {"teardown-db-0"}},
      {"DRILL", drParams(), true, "bases,ships-db", staged("drill4_op-cut"), {"teardown-db-0"}},
      {"PROMOTE", drParams(), true, "probe-db,bases,ships-db", nothing},
      // The runners of plain DR step pods.
      {"SNAPSHOT", drParams(), false, kSnapshotPods, nothing},
      {"HYDRATE",
       drParams(),
       false,
       "restore,stage-db-0,stage-db-1,stage-db-2,swap-db-0",
       staged("h4_op-cut"),
       {"teardown-db-0"}},
      {"VERIFY", drParams(), false, "restore,stage-db-0,stage-db-1,stage-db-2", staged("v4_op-cut"), {"teardown-db-0"}},
      {"DRILL",
       drParams(),
       false,
       "restore,stage-db-0,stage-db-1,stage-db-2",
       staged("drill4_op-cut"),
       {"teardown-db-0"}},
      {"PRUNE", drParams(), false, "restic", nothing},
      {"SYNC_FILES", files, false, "repo,backup", nothing},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.type + (r.streamed ? " of a stream store" : "") + " " + r.params.BaseMode);
    // Each row starts without a start record, so its first run is not taken for a cut one.
    ASSERT_TRUE(fs::RemoveAll(fs::Join(dir, "dr")));
    port->acceptAll();
    port->keepHolds();
    // Here the layout is found, so the standby routes go as far as their own pods instead of
    // turning to the catalog.
    port->onLayout = [](const std::string& host) { return Result<backup::PGLayout>(standbyLayoutOf(host)); };
    streams = r.streamed ? std::nullopt : std::optional(std::map<std::string, std::string>{{"events", "postgres"}});
    port->calls.clear();
    port->runs.clear();
    const auto op = drOp("op-cut", r.type, "EXECUTE", r.params);
    // Throwing from the first pod stands in for a killed agent: runClusterDrOp never returns, and
    // the record markStarted wrote before that pod remains.
    port->during = [](const podRun&) { throw std::runtime_error("the agent is killed"); };
    EXPECT_THROW(run(op), std::runtime_error);
    ASSERT_FALSE(port->runs.empty());
    // The first pod's step names tell which route took the operation, such as "slot-db,hba-db" for
    // a ship of the log.
    EXPECT_EQ(Join(port->runs[0].names(), ","), r.firstPod);
    // Written before any pod, so it exists even though the run never came back.
    EXPECT_TRUE(fs::Exists(fs::Join(drWorkDir(dir, "op-cut"), kStartedRecord)));

    port->during = nullptr;
    port->calls.clear();
    port->runs.clear();
    // The second run is answered by answerCut, before any route is tried. The answer is FAILED
    // with the lowered type and what was cleared away.
    EXPECT_EQ(outcome(run(op)), "FAILED " + AsciiLower(r.type) +
                                    ": the agent stopped while this operation ran; it is not run again" + r.answer);
    // Neither the sweep nor a route comes before the removal: the answer
    // names what was removed.
    ASSERT_FALSE(port->calls.empty());
    // The removal is the first call, before the sweep that would otherwise take the pods without
    // naming them in the answer.
    EXPECT_EQ(port->calls[0], "RemoveOperationPods op-cut");
    // Only teardown pods run: nothing of the operation itself starts again.
    EXPECT_EQ(pods(), r.teardown);
  }
  // Another operation runs.
  ASSERT_TRUE(fs::RemoveAll(fs::Join(dir, "dr")));
  // A fresh id with no record runs normally, even though op-cut's record was just removed along
  // with the rest.
  streams = std::map<std::string, std::string>{{"events", "postgres"}};
  EXPECT_EQ(outcome(run(drOp("op-8", "SNAPSHOT", "EXECUTE"))), "COMPLETED snapshotId=5eed02ab");
  // Routes that start no pod leave no record.
  EXPECT_EQ(outcome(run(drOp("op-9", "FENCE", "EXECUTE"))), "COMPLETED fenced app tier");
  EXPECT_EQ(outcome(run(drOp("op-9", "FENCE", "EXECUTE"))), "COMPLETED fenced app tier");
  EXPECT_FALSE(fs::Exists(drWorkDir(dir, "op-9")));
}

// What the answer to a cut operation says it removed and what it could not,
// with the reason on one line; a store that refuses its teardown does not
// keep the others' staging databases, and no staging database is dropped
// while a pod of the operation may still be there to make it again.
TEST_F(ClusterDispatchTest, ACutOperationIsClearedAwayBeforeItsAnswer) {
  // The record is written by hand before each row and must not be cleared by run.
  keepStartRecords = true;
  // "db" is streamed; "cms" is not, so a point-in-time drill stages it as
  // a verify does.
  transport::DrParams two = drParams();
  // A second store copied from the first, renamed "cms". With only "db" streamed, a drill stages
  // "cms" under both its own prefix and the verify's.
  transport::DrStoreTarget cms = two.Stores[0];
  cms.Name = "cms";
  cms.Databases = {"cms"};
  two.Stores.push_back(cms);
  // A MariaDB store beside the PostgreSQL one: never staged.
  transport::DrParams withMaria = drParams();
  transport::DrStoreTarget maria = withMaria.Stores[0];
  maria.Name = "maria";
  maria.Engine = "mysql";
  maria.Image = "mariadb:10.11";
  maria.Port = 3306;
  withMaria.Stores.push_back(maria);
  transport::DrParams unsafe = drParams();
  unsafe.PairingID = "../p";
  const std::string cut = ": the agent stopped while this operation ran; it is not run again";
  const std::string podsLeft = ": the operation's DR pods are not all gone, and one could make them again";
  // Both pods gone, which lets the staging databases be dropped.
  const k8s::DrPodRemoval allRemoved{.Removed = {"tavrin-dr-op-cut-1a2b3c", "tavrin-drpitr-op-cut-db"}};
  // One deletion refused, so removeCutPods returns false and every staging database is kept as
  // well.
  const k8s::DrPodRemoval removed{.Removed = {"tavrin-dr-op-cut-1a2b3c"},
                                  .Failed = {"tavrin-drpitr-op-cut-db: delete pod: forbidden"}};
  // A pod still there after the wait counts as not gone, the same as a refused delete.
  const k8s::DrPodRemoval stillThere{
      .Removed = {"tavrin-dr-op-cut-1a2b3c"},
      .Failed = {"tavrin-drpitr-op-cut-db: tavrin-drpitr-op-cut-db is still there after 2m0s"}};
  // Only the teardown of "db" is refused, with a two-line psql error. oneLine in the answer turns
  // the newline and tab into a single space.
  const portDouble::answerFunc dbRefuses = [](const podRun& r) -> Result<backup::StepLogs> {
    if (r.steps.front().Name == "teardown-db-0") {
      return failStep(r, "teardown-db-0",
                      "psql: error: connection to server at \"127.0.0.1\", port 5432 failed: Connection refused\n"
                      "\tIs the server running on that host and accepting TCP/IP connections?\n");
    }
    return portDouble::quiet(r);
  };
  struct row {
    std::string name, type;
    transport::DrParams params;
    // The default is a removal that succeeded but listed nothing, so "removed" is only nonempty
    // where a row sets pods or a staging database drops.
    Result<k8s::DrPodRemoval> removal = k8s::DrPodRemoval{};
    portDouble::answerFunc answer = portDouble::quiet;
    bool withRevision = true;
    unsigned ports = kAll;
    std::string want;
    Strings teardown{};
  };
  const std::vector<row> rows = {
      {.name = "a drill of a standby: every store under the drill's prefix, the rest under the verify's",
       .type = "DRILL",
       .params = two,
       .removal = allRemoved,
       .answer = dbRefuses,
       .want =
           "FAILED drill" + cut +
           "; removed: DR pod and Secret tavrin-dr-op-cut-1a2b3c, DR pod and Secret tavrin-drpitr-op-cut-db, staging "
           "databases drill4_op-cut of store \"cms\", staging databases v4_op-cut of store \"cms\"; not removed: "
           "staging databases drill4_op-cut of store \"db\": step teardown-db-0 failed: …psql: error: connection to "
           "server at \"127.0.0.1\", port 5432 failed: Connection refused Is the server running on that host and "
           "accepting TCP/IP connections?",
       .teardown = {"teardown-db-0", "teardown-cms-0", "teardown-cms-0"}},
      {.name = "a pod whose deletion was refused: no staging database is dropped",
       .type = "DRILL",
       .params = two,
       .removal = removed,
       .want = "FAILED drill" + cut +
               "; removed: DR pod and Secret tavrin-dr-op-cut-1a2b3c; not removed: DR pod and Secret "
               "tavrin-drpitr-op-cut-db: delete pod: forbidden; staging databases drill4_op-cut of store \"db\"" +
               podsLeft + "; staging databases drill4_op-cut of store \"cms\"" + podsLeft +
               "; staging databases v4_op-cut of store \"cms\"" + podsLeft},
      {.name = "a pod still there after the wait: no staging database is dropped",
       .type = "HYDRATE",
       .params = drParams(),
       .removal = stillThere,
       .want = "FAILED hydrate" + cut +
               "; removed: DR pod and Secret tavrin-dr-op-cut-1a2b3c; not removed: DR pod and Secret "
               "tavrin-drpitr-op-cut-db: tavrin-drpitr-op-cut-db is still there after 2m0s; staging databases "
               "h4_op-cut of store \"db\"" +
               podsLeft},
      {.name = "the pods cannot be listed: no staging database is dropped",
       .type = "VERIFY",
       .params = drParams(),
       .removal = Fail("list dr pods: forbidden"),
       .want = "FAILED verify" + cut +
               "; removed: nothing; not removed: its DR pods: list dr pods: forbidden; staging databases v4_op-cut "
               "of store \"db\"" +
               podsLeft},
      {.name = "an engine that runs step pods but cannot remove them: no staging database is dropped",
       .type = "VERIFY",
       .params = drParams(),
       .ports = kPods,
       .want = "FAILED verify" + cut +
               "; removed: nothing; not removed: its DR pods: this engine offers no removal of DR pods; staging "
               "databases v4_op-cut of store \"db\"" +
               podsLeft},
      {.name = "a store of a kind that is never staged is not named",
       .type = "VERIFY",
       .params = withMaria,
       .want = "FAILED verify" + cut + "; removed: staging databases v4_op-cut of store \"db\"",
       .teardown = {"teardown-db-0"}},
      {.name = "no revision to remove them for",
       .type = "HYDRATE",
       .params = drParams(),
       .withRevision = false,
       .want = "FAILED hydrate" + cut +
               "; removed: nothing; not removed: its DR pods and staging databases: no current revision to remove "
               "them for"},
      {.name = "no plan to find the staging databases by",
       .type = "HYDRATE",
       .params = unsafe,
       .want = "FAILED hydrate" + cut +
               "; removed: nothing; not removed: its staging databases: dr: pairing id \"../p\" is not a safe name"},
      {.name = "an engine without the removal or step pods",
       .type = "VERIFY",
       .params = drParams(),
       .ports = kNone,
       .want = "FAILED verify" + cut +
               "; removed: nothing; not removed: its DR pods: this engine offers no removal of DR pods; its "
               "staging databases: this engine runs no DR step pods to drop them"},
      {.name = "a promote: its pods alone",
       .type = "PROMOTE",
       .params = two,
       .removal = removed,
       .want = "FAILED promote" + cut +
               "; removed: DR pod and Secret tavrin-dr-op-cut-1a2b3c; not removed: DR pod and "
               "Secret tavrin-drpitr-op-cut-db: delete pod: forbidden"},
  };
  // The record as a run that got as far as its pods left it.
  auto leaveStartRecord = [&](const std::string& type) {
    ASSERT_TRUE(fs::MkdirAll(drWorkDir(dir, "op-cut"), 0700));
    ASSERT_TRUE(fs::WriteFile(fs::Join(drWorkDir(dir, "op-cut"), kStartedRecord), type + "\n", 0600));
  };
  // Only "db" is streamed here, which decides which stores the standby drill stages under the
  // verify's prefix.
  streams = std::map<std::string, std::string>{{"db", "postgres"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_NO_FATAL_FAILURE(leaveStartRecord(r.type));
    offer(r.ports);
    port->removal = r.removal;
    port->answer = r.answer;
    port->calls.clear();
    port->runs.clear();
    // The poll that brings the operation back may be ending: the removal
    // does not end with it.
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    EXPECT_EQ(outcome(run(drOp("op-cut", r.type, "EXECUTE", r.params), r.withRevision, ctx)), r.want);
    EXPECT_EQ(pods(), r.teardown);
    // A pod run under the cancelled ctx would show cancelled here.
    for (const podRun& p : port->runs) EXPECT_FALSE(p.cancelled);
    Strings removals;
    for (const std::string& c : port->calls) {
      if (c.starts_with("RemoveOperationPods")) removals.push_back(c);
    }
    // Of the port sets these rows use, only those with the continuous bit offer a sweeper. That
    // bit together with a revision therefore tells whether removeCutPods reached the port.
    EXPECT_EQ(removals,
              (r.withRevision && (r.ports & kContinuous) != 0 ? Strings{"RemoveOperationPods op-cut"} : Strings{}));
  }
  // The staging prefix reaches the teardown.
  port->runs.clear();
  offer(kAll);
  port->removal = k8s::DrPodRemoval{};
  port->answer = portDouble::quiet;
  ASSERT_NO_FATAL_FAILURE(leaveStartRecord("VERIFY"));
  EXPECT_EQ(run(drOp("op-cut", "VERIFY", "EXECUTE", drParams())).State, "FAILED");
  ASSERT_EQ(port->runs.size(), 1u);
  EXPECT_THAT(Join(port->runs[0].steps[0].Argv, " ") + port->runs[0].steps[0].Stdin, HasSubstr("s_v4_op_cut_shop"));
}

// A pod of an earlier run that the sweep could not take away may still work
// on the claims an operation's pods mount: every route that starts DR pods
// fails before its first, and the failover route, which starts none, goes
// on.
TEST_F(ClusterDispatchTest, AFailedSweepStartsNoPod) {
  // The sweep fails before any record would be written, so this only keeps run from removing the
  // directory the last check looks at.
  keepStartRecords = true;
  transport::DrParams noStores = drParams();
  noStores.Stores.clear();
  // The sweep's failures, one per line.
  port->sweepErr = Error("delete pod tavrin-dr-op-0-1a2b3c: forbidden\ntavrin-dr-op-0-4d5e6f is still there after 2m0s",
                         k8s::ErrEarlierDrPodsLeft);
  const std::string notSwept =
      ": DR pods of earlier runs are not all gone, and this operation's would run beside them on the same claims; "
      "nothing was started: delete pod tavrin-dr-op-0-1a2b3c: forbidden tavrin-dr-op-0-4d5e6f is still there after "
      "2m0s";
  // One operation under a failed sweep. Rows whose routes start pods expect the sweepFailed
  // answer; failover rows expect their usual answer.
  struct row {
    std::string type;
    std::optional<transport::DrParams> params;
    bool streamed = false;  // the bundle streams the plan's postgres store
    unsigned ports = kAll;
    std::string want;
    Strings failover{};
  };
  const std::vector<row> rows = {
      {"SNAPSHOT", drParams(), false, kAll, "FAILED snapshot" + notSwept},
      {"PRUNE", drParams(), false, kAll, "FAILED prune" + notSwept},
      {"SHIP_LOG", drParams(), true, kAll, "FAILED ship_log" + notSwept},
      {"HYDRATE", drParams(), true, kAll, "FAILED hydrate" + notSwept},
      {"VERIFY", drParams(), false, kPods | kContinuous, "FAILED verify" + notSwept},
      {"PROMOTE", drParams(), true, kAll, "FAILED promote" + notSwept},
      // The failover route.
      {"FENCE", drParams(), false, kAll, "COMPLETED fenced app tier", {"fence 0a1b2c3d-inst"}},
      {"PROMOTE", noStores, false, kAll, "COMPLETED promoted; 2 services up", {"promote 0a1b2c3d-inst"}},
      {"PROMOTE",
       drParams(),
       true,
       kPods | kContinuous,
       "COMPLETED promoted; 2 services up",
       {"promote 0a1b2c3d-inst"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.type + " " + r.want);
    ASSERT_TRUE(fs::RemoveAll(fs::Join(dir, "dr")));
    offer(r.ports);
    port->acceptAll();
    port->keepHolds();
    port->onLayout = [](const std::string& host) { return Result<backup::PGLayout>(standbyLayoutOf(host)); };
    streams = r.streamed ? std::nullopt : std::optional(std::map<std::string, std::string>{{"events", "postgres"}});
    port->calls.clear();
    port->runs.clear();
    eng->fenced.clear();
    eng->promoted.clear();
    logs.clear();
    EXPECT_EQ(outcome(run(r.type, r.params)), r.want);
    // The sweep is the only call: the failure comes before any runner, and no route asks the port
    // for anything first.
    EXPECT_EQ(port->calls, Strings{"sweep 0a1b2c3d-inst"});
    EXPECT_TRUE(port->runs.empty());
    // markStarted comes after the sweep check on every route, so a refused operation leaves no
    // record and can run once the pods are gone.
    EXPECT_FALSE(fs::Exists(fs::Join(drWorkDir(dir, "op-1"), kStartedRecord)));
    Strings failover;
    for (const auto& f : eng->fenced) failover.push_back("fence " + f);
    for (const auto& p : eng->promoted) failover.push_back("promote " + p);
    EXPECT_EQ(failover, r.failover);
    // The warning is logged once per run, whether or not the error stops the operation.
    EXPECT_EQ(logs.count("old DR pods not swept"), 1u);
  }
  // What is left only of other installations, or a lone Secret, shares no
  // claim with this operation's pods: it runs, and the next sweep tries again.
  ASSERT_TRUE(fs::RemoveAll(fs::Join(dir, "dr")));
  offer(kAll);
  streams = std::optional(std::map<std::string, std::string>{{"events", "postgres"}});
  // Without the ErrEarlierDrPodsLeft marker the failure is only logged, and the snapshot runs on.
  port->sweepErr = Error("delete pod tavrin-dr-op-0-7a8b9c in namespace elsewhere: forbidden");
  port->runs.clear();
  logs.clear();
  EXPECT_THAT(outcome(run("SNAPSHOT", drParams())), Not(HasSubstr("earlier runs")));
  EXPECT_FALSE(port->runs.empty());
  EXPECT_EQ(logs.count("old DR pods not swept"), 1u);
}

// Credentials the agent cannot open fail the operation before any pod.
TEST_F(ClusterDispatchTest, SealedCredentialsTheAgentCannotOpen) {
  transport::DrParams p = drParams();
  p.SealedCreds = sealedForAgent({{"db.password", "s3cret"}});
  // The key of another host.
  deps.ident = std::make_shared<const identity::Identity>(identity::Generate().value());
  // Each of these types fails in the plan, which unseals the credentials before any pod.
  for (const std::string type : {"SNAPSHOT", "VERIFY", "PRUNE", "SYNC_FILES"}) {
    SCOPED_TRACE(type);
    const maintenanceMarker m = run(type, p);
    EXPECT_EQ(m.State, "FAILED");
    EXPECT_TRUE(m.Message.starts_with("dr: unseal credentials: ")) << m.Message;
    // The plain secret never reaches the answer.
    EXPECT_EQ(m.Message.find("s3cret"), std::string::npos);
  }
  // The cluster promote route adds "promote: " in front of the plan's error.
  const maintenanceMarker promote = run("PROMOTE", p);
  EXPECT_TRUE(promote.Message.starts_with("promote: dr: unseal credentials: ")) << promote.Message;
  // No key at all.
  auto keyless = std::make_shared<identity::Identity>(ident);
  keyless->EncryptionKey.clear();
  deps.ident = keyless;
  EXPECT_EQ(outcome(run("SNAPSHOT", p)), "FAILED dr: sealed credentials present but the agent has no encryption key");
  EXPECT_TRUE(port->runs.empty());
  EXPECT_TRUE(eng->promoted.empty());

  // Opened with the agent's own key, the credentials reach the dump step.
  deps.ident = sharedIdent;
  EXPECT_EQ(outcome(run("SNAPSHOT", p)), "COMPLETED snapshotId=5eed02ab");
  ASSERT_EQ(port->runs.size(), 1u);
  // The second step of the snapshot pod is the first dump, and it gets the database password in
  // its environment.
  EXPECT_EQ(port->runs[0].steps[1].Env.at("PGPASSWORD"), "s3cret");
}

// What a plan without a repository address and stores no driver knows
// answer, each before any pod.
TEST_F(ClusterDispatchTest, PlansThatCannotRunFailBeforeAnyPod) {
  // Files and a files snapshot are set as well, so HYDRATE and SYNC_FILES reach the artifact-store
  // check instead of stopping earlier.
  transport::DrParams noRepo = drParams();
  noRepo.Repo.URL.clear();
  noRepo.Files = {"media"};
  noRepo.FilesSnapshotID = "f11e5";
  transport::DrParams oracle = drParams();
  oracle.Stores[0].Engine = "oracle";
  const std::string store = backup::ErrNoArtifactStore.Text();
  struct row {
    std::string type;
    transport::DrParams params;
    std::string want;
  };
  // Runner messages spell the type in their own way ("sync-files"). Messages built in the dispatch
  // lower the type as it is ("ship_log").
  const std::vector<row> rows = {
      {"SNAPSHOT", noRepo, "FAILED snapshot: " + store},
      {"HYDRATE", noRepo, "FAILED hydrate: " + store},
      {"VERIFY", noRepo, "FAILED verify: " + store},
      {"DRILL", noRepo, "FAILED drill: " + store},
      {"SYNC_FILES", noRepo, "FAILED sync-files: " + store},
      {"PRUNE", noRepo, "FAILED prune: " + store},
      {"SNAPSHOT", oracle, "FAILED snapshot: no DR driver for engine \"oracle\""},
      {"HYDRATE", oracle, "FAILED hydrate: no DR driver for engine \"oracle\""},
      {"VERIFY", oracle, "FAILED verify: no DR driver for engine \"oracle\""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.type + " " + r.want);
    port->runs.clear();
    EXPECT_EQ(outcome(run(r.type, r.params)), r.want);
    // Should a pod run, its step names are printed to show which one.
    EXPECT_TRUE(port->runs.empty()) << Join(pods(), " | ");
  }
}

TEST_F(ClusterDispatchTest, DumpSnapshot) {
  const maintenanceMarker m = run("SNAPSHOT");
  EXPECT_EQ(outcome(m), "COMPLETED snapshotId=5eed02ab");
  // One DUMP artifact of class "db". Its pairing id, epoch and source installation come from
  // drParams and the revision.
  ASSERT_EQ(m.Artifacts.size(), 1u);
  EXPECT_EQ(m.Artifacts[0].Kind, "DUMP");
  EXPECT_EQ(m.Artifacts[0].DataClass, "db");
  EXPECT_EQ(m.Artifacts[0].ObjectKey, "5eed02ab");
  EXPECT_EQ(m.Artifacts[0].PairingID, "p-1");
  EXPECT_EQ(m.Artifacts[0].Epoch, 4);
  EXPECT_EQ(m.Artifacts[0].SourceInstallationID, "0a1b2c3d-inst");
  ASSERT_EQ(port->runs.size(), 1u);
  // A plain DR step pod: no labels or work size of its own.
  EXPECT_TRUE(port->runs[0].opts.Labels.empty());
  EXPECT_EQ(port->runs[0].opts.WorkBytes, 0);
  // The backup step tags the snapshot with the pairing id and the epoch.
  EXPECT_EQ(port->runs[0].steps.back().Argv,
            (Strings{"restic", "backup", "--host", "agent", "/snap", "--tag", "pairing-p-1", "--tag", "epoch-4"}));

  struct row {
    std::string name;
    portDouble::answerFunc answer;
    std::string want;
  };
  const std::vector<row> rows = {
      {"a dump fails", [](const podRun& r) { return failStep(r, "dump-db-0", "pg_dump: connection refused"); },
       "FAILED snapshot: step dump-db-0 failed: …pg_dump: connection refused"},
      {"no snapshot id in the backup's log",
       [](const podRun&) {
         // The fixture's repository password appears in the log. The expected message shows it as
         // "***", so the answer masks it.
         return Result<backup::StepLogs>(backup::StepLogs{{"backup", "Fatal: repo-pw rest:http://127.0.0.1:1/repo"}});
       },
       "FAILED snapshot: restic: no snapshot id in output: Fatal: *** rest:http://127.0.0.1:1/repo"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    port->answer = r.answer;
    const maintenanceMarker failed = run("SNAPSHOT");
    EXPECT_EQ(outcome(failed), r.want);
    // A failed snapshot reports no artifact.
    EXPECT_TRUE(failed.Artifacts.empty());
  }
}

TEST_F(ClusterDispatchTest, VerifyAndDrill) {
  // The drill's pod runs 59.9 s on the recorder's clock.
  port->during = [this](const podRun& r) {
    if (r.steps.front().Name == "restore") rec.clock += std::chrono::milliseconds(59900);
  };
  // Both verify and drill run the restore pod and then a separate teardown pod for the one staged
  // store.
  const Strings verifyPods = {"restore,stage-db-0,stage-db-1,stage-db-2", "teardown-db-0"};
  EXPECT_EQ(outcome(run("VERIFY")), "COMPLETED verified 5eed01");
  EXPECT_EQ(pods(), verifyPods);
  EXPECT_THAT(port->runs[0].steps[1].Env, ::testing::Contains(::testing::Key("PGPASSWORD")));
  // The staging prefix reaches the builder and the teardown alike.
  EXPECT_THAT(Join(port->runs[0].steps[1].Argv, " ") + port->runs[0].steps[1].Stdin, HasSubstr("s_v4_op_1_shop"));
  EXPECT_THAT(Join(port->runs[1].steps[0].Argv, " ") + port->runs[1].steps[0].Stdin, HasSubstr("s_v4_op_1_shop"));

  port->runs.clear();
  EXPECT_EQ(outcome(run("DRILL")), "COMPLETED drill ok; restoreSeconds=59");
  EXPECT_EQ(pods(), verifyPods);
  EXPECT_THAT(Join(port->runs[1].steps[0].Argv, " ") + port->runs[1].steps[0].Stdin, HasSubstr("s_drill4_op_1_shop"));

  // Without a snapshot: no pod at all.
  transport::DrParams noSnapshot = drParams();
  noSnapshot.SnapshotID.clear();
  port->runs.clear();
  EXPECT_EQ(outcome(run("VERIFY", noSnapshot)), "FAILED verify: missing snapshotId");
  EXPECT_EQ(outcome(run("DRILL", noSnapshot)), "FAILED drill: missing snapshotId");
  EXPECT_TRUE(port->runs.empty());
  // Not even with stream stores and the standby's interface.
  streams.reset();
  EXPECT_EQ(outcome(run("VERIFY", noSnapshot)), "FAILED verify: missing snapshotId");
  EXPECT_TRUE(port->runs.empty());
}

// The teardown runs on every way out of a verify: a failed pod, a cancelled
// one, a teardown that fails itself.
TEST_F(ClusterDispatchTest, TeardownOnEveryWayOut) {
  // The restore pod fails at its last staging step. The verdict is FAILED, the teardown still
  // runs, and no warning about it is logged.
  port->answer = [](const podRun& r) -> Result<backup::StepLogs> {
    if (r.steps.front().Name == "restore") return failStep(r, "stage-db-2", "ERROR: relation items does not exist");
    return portDouble::quiet(r);
  };
  EXPECT_EQ(outcome(run("VERIFY")),
            "FAILED verify failed: step stage-db-2 failed: …ERROR: relation items does not exist");
  EXPECT_EQ(pods(), (Strings{"restore,stage-db-0,stage-db-1,stage-db-2", "teardown-db-0"}));
  EXPECT_EQ(logs.count("staging databases not dropped"), 0u);

  // Cancelled while its pod runs: the teardown still gets a live context.
  port->runs.clear();
  port->answer = portDouble::quiet;
  // Cancelled from inside the restore pod. The drill fails, yet its teardown pod runs with a
  // context that is not cancelled.
  auto [ctx, cancel] = WithCancel(Context::Background());
  port->during = [&, cancel = cancel](const podRun& r) {
    if (r.steps.front().Name == "restore") cancel();
  };
  const maintenanceMarker m = run(drOp("op-1", "DRILL", "EXECUTE"), true, ctx);
  EXPECT_EQ(m.State, "FAILED");
  EXPECT_TRUE(m.Message.starts_with("drill failed: ")) << m.Message;
  ASSERT_EQ(pods(), (Strings{"restore,stage-db-0,stage-db-1,stage-db-2", "teardown-db-0"}));
  EXPECT_FALSE(port->runs[1].cancelled);

  // A teardown that fails is logged with its prefix; the verdict stands.
  port->runs.clear();
  port->during = nullptr;
  // A teardown that fails does not change a verify that passed. It is logged as a warning with the
  // prefix, such as "v4_op-1" for op-1.
  port->answer = [](const podRun& r) -> Result<backup::StepLogs> {
    if (r.steps.front().Name == "teardown-db-0") return failStep(r, "teardown-db-0", "psql: could not connect");
    return portDouble::quiet(r);
  };
  EXPECT_EQ(outcome(run("VERIFY")), "COMPLETED verified 5eed01");
  auto lines = logs.with("staging databases not dropped");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].attrs["prefix"], "v4_op-1");
  EXPECT_THAT(lines[0].attrs["error"], HasSubstr("psql: could not connect"));
}

TEST_F(ClusterDispatchTest, Hydrate) {
  // The hydrate's database pod: restore, three staging steps, then the swap.
  const std::string dbPod = "restore,stage-db-0,stage-db-1,stage-db-2,swap-db-0";
  transport::DrParams withFiles = drParams();
  withFiles.Files = {"Media_Files", "_cache_"};
  withFiles.FilesSnapshotID = "f11e5";
  // Files listed without a files snapshot restore the databases alone and still complete.
  transport::DrParams filesNoSnapshot = withFiles;
  filesNoSnapshot.FilesSnapshotID.clear();
  transport::DrParams noSnapshot = drParams();
  noSnapshot.SnapshotID.clear();
  transport::DrParams badVolume = withFiles;
  badVolume.Files = {"media", "___"};
  transport::DrParams dotted = withFiles;
  dotted.Files = {"a b"};
  struct row {
    std::string name;
    transport::DrParams params;
    portDouble::answerFunc answer;
    bool streamed = false;
    std::string want;
    Strings pods;
  };
  // After a failed database pod, the teardown runs. After a failed files pod, the databases were
  // already swapped, so nothing is torn down.
  const std::vector<row> rows = {
      {"databases only", drParams(), portDouble::quiet, false, "COMPLETED hydrated 5eed01", {dbPod}},
      {"databases and files",
       withFiles,
       portDouble::quiet,
       false,
       "COMPLETED hydrated 5eed01",
       {dbPod, "restore-files"}},
      {"file volumes without a files snapshot",
       filesNoSnapshot,
       portDouble::quiet,
       false,
       "COMPLETED hydrated 5eed01",
       {dbPod}},
      {"no snapshot", noSnapshot, portDouble::quiet, false, "FAILED hydrate: missing snapshotId", {}},
      {"no snapshot, stream stores: not the standby route",
       noSnapshot,
       portDouble::quiet,
       true,
       "FAILED hydrate: missing snapshotId",
       {}},
      {"the databases' pod fails: teardown",
       drParams(),
       [](const podRun& r) -> Result<backup::StepLogs> {
         if (r.steps.front().Name == "restore")
           return failStep(r, "stage-db-2", "ERROR: relation items does not exist");
         return portDouble::quiet(r);
       },
       false,
       "FAILED hydrate rejected: step stage-db-2 failed: …ERROR: relation items does not exist",
       {dbPod, "teardown-db-0"}},
      {"the files' pod fails: databases stay swapped, no teardown",
       withFiles,
       [](const podRun& r) -> Result<backup::StepLogs> {
         if (r.steps.front().Name == "restore-files") return failStep(r, "restore-files", "no such snapshot");
         return portDouble::quiet(r);
       },
       false,
       "FAILED hydrate files: step restore-files failed: …no such snapshot",
       {dbPod, "restore-files"}},
      {"a volume that folds to nothing: no pod",
       badVolume,
       portDouble::quiet,
       false,
       "FAILED hydrate files: file volume \"___\" names no volume claim: nothing is left of it as a claim name",
       {}},
      {"a volume that is no claim name: no pod",
       dotted,
       portDouble::quiet,
       false,
       "FAILED hydrate files: file volume \"a b\" names no volume claim: \"a b\" is not a valid claim name",
       {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    port->runs.clear();
    port->answer = r.answer;
    // Streams are set per row, so a streamed row does not carry into the next.
    if (r.streamed) {
      streams.reset();
    } else {
      streams = std::map<std::string, std::string>{{"events", "postgres"}};
    }
    EXPECT_EQ(outcome(run("HYDRATE", r.params)), r.want);
    EXPECT_EQ(pods(), r.pods);
  }
  // The staging prefix, and the claims the files are restored into.
  port->runs.clear();
  port->answer = portDouble::quiet;
  ASSERT_EQ(outcome(run("HYDRATE", withFiles)), "COMPLETED hydrated 5eed01");
  // The hydrate's prefix reaches the staging step, in the same way as the verify's.
  EXPECT_THAT(Join(port->runs[0].steps[1].Argv, " ") + port->runs[0].steps[1].Stdin, HasSubstr("s_h4_op_1_shop"));
  // The files pod mounts each claim under /out/files/ followed by the volume's own name.
  // "Media_Files" becomes claim "media-files", and "_cache_" becomes "cache".
  EXPECT_EQ(
      port->runs[1].steps[0].Claims,
      (std::map<std::string, std::string>{{"media-files", "/out/files/Media_Files"}, {"cache", "/out/files/_cache_"}}));
  // The files snapshot id is passed to the restore in the files pod.
  EXPECT_THAT(port->runs[1].steps[0].Argv, ::testing::Contains("f11e5"));
}

TEST_F(ClusterDispatchTest, SyncFiles) {
  transport::DrParams p = drParams();
  p.Files = {"Media_Files"};
  const maintenanceMarker m = run("SYNC_FILES", p);
  EXPECT_EQ(outcome(m), "COMPLETED filesSnapshotId=5eed02ab");
  EXPECT_EQ(pods(), (Strings{"repo,backup"}));
  // The sync pod mounts the claim under /files/ followed by the volume's own name.
  EXPECT_EQ(port->runs[0].steps[1].Claims, (std::map<std::string, std::string>{{"media-files", "/files/Media_Files"}}));
  ASSERT_EQ(m.Artifacts.size(), 1u);
  EXPECT_EQ(m.Artifacts[0].Kind, "FILES");
  EXPECT_EQ(m.Artifacts[0].DataClass, "files");
  EXPECT_EQ(m.Artifacts[0].ObjectKey, "5eed02ab");

  transport::DrParams none = drParams();
  transport::DrParams empty = drParams();
  // "--" folds to an empty claim name, so no pod runs.
  empty.Files = {"--"};
  struct row {
    std::string name;
    transport::DrParams params;
    portDouble::answerFunc answer;
    std::string want;
  };
  const std::vector<row> rows = {
      {"no volumes", none, portDouble::quiet, "FAILED sync-files: no file volumes in params"},
      {"a volume that folds to nothing", empty, portDouble::quiet,
       "FAILED sync-files: file volume \"--\" names no volume claim: nothing is left of it as a claim name"},
      {"the backup fails", p, [](const podRun& r) { return failStep(r, "backup", "Fatal: unable to open repository"); },
       "FAILED sync-files: step backup failed: …Fatal: unable to open repository"},
      {"no snapshot id", p,
       [](const podRun&) { return Result<backup::StepLogs>(backup::StepLogs{{"backup", "nothing"}}); },
       "FAILED sync-files: restic: no snapshot id in output: nothing"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    port->runs.clear();
    port->answer = r.answer;
    const maintenanceMarker failed = run("SYNC_FILES", r.params);
    EXPECT_EQ(outcome(failed), r.want);
    EXPECT_TRUE(failed.Artifacts.empty());
  }
}

// PRUNE with the toolkit's own prune: every restic call a pod of its own.
TEST_F(ClusterDispatchTest, PruneRunsOnePodPerResticCall) {
  // The toolkit's pruner runs each restic call as a single-step pod: a dry-run forget to plan, a
  // forget of what is to go, and a prune, because Compact is set.
  deps.drPruner = DefaultSnapshotPruner();
  transport::DrParams p = drParams();
  p.Repo.Env = {{"AWS_SECRET_ACCESS_KEY", "k3y"}};
  p.Retention = transport::DrRetention{.Compact = true};
  // Only the dry run answers with a plan: k1 kept, r1 removed. Every other call answers with an
  // empty log.
  port->answer = [](const podRun& r) -> Result<backup::StepLogs> {
    const Strings& argv = r.steps[0].Argv;
    if (std::ranges::find(argv, "--dry-run") != argv.end()) {
      return backup::StepLogs{{"restic",
                               R"([{"keep":[{"short_id":"k1","time":"2026-12-15T10:00:00Z","paths":["/snap"]}],)"
                               R"("remove":[{"short_id":"r1","time":"2026-01-01T10:00:00Z","paths":["/snap"]}]}])"}};
    }
    return backup::StepLogs{{"restic", ""}};
  };
  // Built from the plan: the removed ids, the locked ones (none here), the kept count and whether
  // a compaction ran.
  EXPECT_EQ(outcome(run("PRUNE", p)), "COMPLETED removed=r1; locked=; kept=1; compacted=true");
  ASSERT_EQ(port->runs.size(), 3u);
  Strings verbs;
  for (const auto& r : port->runs) {
    ASSERT_EQ(r.steps.size(), 1u);
    const backup::Step& s = r.steps[0];
    EXPECT_EQ(s.Name, "restic");
    EXPECT_EQ(s.Image, "restic/restic:0.17.3");
    EXPECT_EQ(s.Argv.front(), "restic");
    // Each pod gets the repository's own environment together with the repository's password and
    // address.
    EXPECT_EQ(s.Env, (std::map<std::string, std::string>{{"AWS_SECRET_ACCESS_KEY", "k3y"},
                                                         {"RESTIC_PASSWORD", "repo-pw"},
                                                         {"RESTIC_REPOSITORY", "rest:http://127.0.0.1:1/repo"}}));
    verbs.push_back(s.Argv[1]);
  }
  EXPECT_EQ(verbs, (Strings{"forget", "forget", "prune"}));
  // Exactly the old snapshot is forgotten.
  EXPECT_EQ(port->runs[1].steps[0].Argv.back(), "r1");
  EXPECT_EQ(std::ranges::count(port->runs[1].steps[0].Argv, "k1"), 0);

  // A call that fails gives restic's words to the prune.
  port->runs.clear();
  // The first call fails, so no further pod runs and restic's words reach the answer.
  port->answer = [](const podRun& r) { return failStep(r, "restic", "Fatal: wrong password or no key found"); };
  EXPECT_EQ(outcome(run("PRUNE", p)), "FAILED prune plan: step restic failed: …Fatal: wrong password or no key found");
  EXPECT_EQ(port->runs.size(), 1u);

  // Without a repository address: no pod.
  port->runs.clear();
  // Without a repository address the prune fails before any pod.
  p.Repo.URL.clear();
  EXPECT_EQ(outcome(run("PRUNE", p)), "FAILED prune: " + backup::ErrNoArtifactStore.Text());
  EXPECT_TRUE(port->runs.empty());
}

TEST(ClusterVolumes, ClaimNamesOfDeclaredVolumes) {
  struct row {
    std::string name, claim;
    bool ok;
  };
  // From these rows: letters are lowered, "_" becomes "-", and hyphens at either end go ("--x--"
  // gives "x"). The label keeps the name as given. A claim name with a space, a leading or
  // trailing dot, or a non-ASCII letter, or one longer than 253 characters, fails the check.
  const std::vector<row> rows = {
      {"Media_Files", "media-files", true},
      {"_cache_", "cache", true},
      {"uploads", "uploads", true},
      {"a.b", "a.b", true},
      {"--x--", "x", true},
      {"___", "", false},
      {"", "", false},
      {"a b", "a b", false},
      {".hidden", ".hidden", false},
      {"x.", "x.", false},
      {"dé", "dé", false},
      {std::string(253, 'a'), std::string(253, 'a'), true},
      {std::string(254, 'a'), std::string(254, 'a'), false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto volumes = clusterVolumes({r.name});
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].Label, r.name);
    EXPECT_EQ(volumes[0].Source, r.claim);
    // A good name sits beside the tested one, so the result has a value only when the tested name
    // is valid too.
    EXPECT_EQ(checkedClusterVolumes({"ok", r.name}).has_value(), r.ok);
  }
  // Order kept.
  const auto two = clusterVolumes({"B", "a"});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].Source, "b");
  EXPECT_EQ(two[1].Source, "a");
}

TEST(ClusterPodOptions, LabelsAndWorkSize) {
  revision::Revision rev = k8sRev("0a1b2c3d-inst", "rev-1");
  transport::DrParams params = drParams();
  params.PairingID = "Pair_1";
  // The role and store become labels, alongside those DrLabels derives from the revision and
  // pairing id. The work size is carried over unchanged, and the pod is neither ephemeral nor
  // named.
  const k8s::DrPodOptions o = podOptions(rev, params, "db", "pitr", 5'000'000'000);
  EXPECT_EQ(o.Labels, k8s::DrLabels(rev, "Pair_1", "db", "pitr"));
  EXPECT_EQ(o.Labels.at(k8s::kDrRoleLabel), "pitr");
  EXPECT_EQ(o.Labels.at(k8s::kDrStoreLabel), "db");
  EXPECT_EQ(o.WorkBytes, 5'000'000'000);
  EXPECT_FALSE(o.Ephemeral);
  EXPECT_TRUE(o.Name.empty());
  // An operation's own pod gets the role "op" and no store label when the store is empty.
  const k8s::DrPodOptions op = opPodOptions(rev, params, "", 0);
  EXPECT_EQ(op.Labels.at(k8s::kDrRoleLabel), "op");
  EXPECT_FALSE(op.Labels.contains(k8s::kDrStoreLabel));
  EXPECT_EQ(op.WorkBytes, 0);
}

// The precheck says before a run what the run would refuse before any pod.
TEST_F(ClusterDispatchTest, Prechecks) {
  transport::DrParams external = drParams();
  external.Stores[0].Net = "external";
  transport::DrParams physical = drParams();
  physical.BaseMode = "PHYSICAL";
  transport::DrParams fsBase = drParams();
  fsBase.BaseMode = "FS_SNAPSHOT";
  transport::DrParams lowerPhysical = drParams();
  lowerPhysical.BaseMode = "physical";
  auto toTime = [](const std::string& target) {
    transport::DrParams p = drParams();
    p.TargetTime = target;
    return p;
  };
  // The same text as the run's refusal, but capitalised and marked dr-supported.
  const std::string notContinuous =
      "dr-supported FAILED Continuous log shipping (WAL ships, physical bases, the replication probe) is not "
      "supported by this Kubernetes engine";
  struct row {
    std::string name, type;
    std::optional<transport::DrParams> params;
    bool streamed = false;
    Strings want;  // id status message
    unsigned ports = kAll;
  };
  // Prechecks mirror the run: what the run refuses before a pod, the precheck fails, and
  // everything else posts no check. A base mode in lower case passes here as it runs as a dump in
  // the dispatch table.
  const std::vector<row> rows = {
      {"a database you manage",
       "HYDRATE",
       external,
       false,
       {"dr-host-db-runtime FAILED A database you manage is not supported on the Kubernetes runtime"}},
      {"dump snapshot", "SNAPSHOT", drParams(), false, {}},
      {"verify", "VERIFY", drParams(), false, {}},
      {"drill", "DRILL", drParams(), false, {}},
      {"hydrate", "HYDRATE", drParams(), false, {}},
      {"prune", "PRUNE", drParams(), false, {}},
      {"sync files", "SYNC_FILES", drParams(), false, {}},
      {"fence", "FENCE", std::nullopt, false, {}},
      {"promote without stores", "PROMOTE", std::nullopt, false, {}},
      {"promote of the standbys", "PROMOTE", drParams(), false, {}},
      {"ship log", "SHIP_LOG", drParams(), false, {}},
      {"ship log without params", "SHIP_LOG", std::nullopt, false, {}},
      {"probe", "DR_PROBE", drParams(), false, {}},
      {"physical base", "SNAPSHOT", physical, false, {}},
      {"physical base of a stream store", "SNAPSHOT", physical, true, {}},
      {"ship log without the continuous tier", "SHIP_LOG", drParams(), false, {notContinuous}, kPods | kStandby},
      {"probe without the continuous tier", "DR_PROBE", drParams(), false, {notContinuous}, kPods},
      {"physical base without the continuous tier", "SNAPSHOT", physical, false, {notContinuous}, kPods},
      {"base mode in lower case without the continuous tier", "SNAPSHOT", lowerPhysical, false, {}, kPods},
      {"hydrate of a stream store", "HYDRATE", drParams(), true, {}},
      {"verify of a stream store", "VERIFY", drParams(), true, {}},
      {"drill of a stream store to a point in time", "DRILL", toTime("2026-03-01T12:00:00.123456789+01:00"), true, {}},
      {"drill of a stream store to a time without its zone",
       "DRILL",
       toTime("2026-03-01T12:00:00"),
       true,
       {"dr-target-time FAILED targetTime 2026-03-01T12:00:00 is not RFC 3339"}},
      {"verify of a stream store to ten fraction digits",
       "VERIFY",
       toTime("2026-03-01T12:00:00.1234567891Z"),
       true,
       {"dr-target-time FAILED targetTime 2026-03-01T12:00:00.1234567891Z is not RFC 3339"}},
      {"point-in-time verify of a stream store without the standby's interface",
       "VERIFY",
       toTime("2026-03-01T12:00:00Z"),
       true,
       {"dr-target-time FAILED targetTime 2026-03-01T12:00:00Z cannot be honoured: this engine runs no point-in-time "
        "check"},
       kPods | kContinuous},
      {"verify of dumps alone to a time: a dump cannot honour it",
       "VERIFY",
       toTime("2026-03-01"),
       false,
       {"dr-target-time FAILED targetTime 2026-03-01 cannot be honoured: no store of the plan ships its logs, and a "
        "dump restores only to the moment it was taken"}},
      {"filesystem snapshot",
       "SNAPSHOT",
       fsBase,
       false,
       {"dr-supported FAILED Filesystem snapshots are not supported on the Kubernetes runtime"}},
      {"a type that is no DR type",
       "RESTORE",
       drParams(),
       false,
       {"dr-supported FAILED DR op RESTORE not yet implemented in the agent"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    platform.ClearRequests();
    offer(r.ports);
    if (r.streamed) {
      streams.reset();
    } else {
      streams = std::map<std::string, std::string>{{"events", "postgres"}};
    }
    // A precheck is not an execution. handleDrOp returns false, and the precheck posts its list of
    // checks, empty or not.
    EXPECT_FALSE(handleDrOp(Context::Background(), deps, &current, drOp("op-1", r.type, "PRECHECK", r.params)));
    auto posted = prechecksOf("op-1");
    ASSERT_EQ(posted.size(), 1u);
    Strings got;
    for (const json& c : posted[0]["checks"]) {
      got.push_back(c["id"].get<std::string>() + " " + c["status"].get<std::string>() + " " +
                    c["message"].get<std::string>());
    }
    EXPECT_EQ(got, r.want);
  }
  // No precheck touches the port: there is no sweep and no pod.
  EXPECT_TRUE(port->calls.empty());
}

// Through the door: the outcome stored once and reported with its artifact.
TEST_F(ClusterDispatchTest, TheDoorStoresAndReportsOnce) {
  const auto op = drOp("op-9", "SNAPSHOT", "EXECUTE");
  // The second call finds the stored outcome, so the snapshot runs once, and one result, one
  // artifact and one count are posted.
  EXPECT_TRUE(handleDrOp(Context::Background(), deps, &current, op));
  EXPECT_TRUE(handleDrOp(Context::Background(), deps, &current, op));
  EXPECT_EQ(port->runs.size(), 1u);
  auto results = resultsOf("op-9");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["state"], "COMPLETED");
  EXPECT_EQ(results[0]["message"], "snapshotId=5eed02ab");
  auto artifacts = platform.RequestsTo("POST", "/agent/v1/dr/artifacts");
  ASSERT_EQ(artifacts.size(), 1u);
  const json a = json::parse(artifacts[0].body);
  EXPECT_EQ(a["kind"], "DUMP");
  EXPECT_EQ(a["objectKey"], "5eed02ab");
  EXPECT_EQ(drOpCount("SNAPSHOT", "COMPLETED"), 1);
}

}  // namespace
}  // namespace tavrin::ops::cluster
