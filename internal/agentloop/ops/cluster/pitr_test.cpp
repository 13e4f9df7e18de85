// The recovery check of VERIFY and DRILL on a cluster, on the double of the
// cluster DR port: which target times are refused before any pod, when the
// snapshot is left to the dump verify, the pods in order with their steps
// and options, the figures and recovered times of the outcome, every failure
// with its message, and the staging teardown on every way out. The step
// lists are the step builders' (their own tests run them against real
// servers); the logs below have the lines those steps print.
#include "internal/agentloop/ops/cluster/pitr.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agentloop/ops/cluster/binlog_standby.h"
#include "internal/agentloop/ops/cluster/port_double_test.h"
#include "internal/backup/clustersteps.h"
#include "internal/base/strings.h"
#include "testing/loopkit/ops_fixture.h"

namespace tavrin::ops::cluster::pitr_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Strings = std::vector<std::string>;

constexpr std::int64_t kGiB = std::int64_t{1} << 30;
const std::string kPairing = "P1";
const std::string kBase = "aaaa1111";
const std::string kBaseID = kBase + "0123456789abcdef0123456789abcdef0123456789abcdef0123456";
const std::string kRepo = "rest:http://restic.dr.svc:8000/inst";
const std::string kOp = "op-pitr-42";

// ---- What the catalog pods print, in the shape restic prints it ----

std::string snapJSON(const std::string& shortID, const std::string& id, const std::string& time, const Strings& tags,
                     std::optional<std::int64_t> bytes = std::nullopt) {
  std::string out = fmt::format(R"({{"time":"{}","tree":"8f6e","paths":["/snap"],"hostname":"agent",)"
                                R"("username":"root","tags":["{}"],"id":"{}","short_id":"{}")",
                                time, Join(tags, "\",\""), id, shortID);
  if (bytes) out += fmt::format(R"(,"summary":{{"total_bytes_processed":{}}})", *bytes);
  return out + "}";
}

// The pairing's one base, taken at 10:00 of every stream store, 3 GiB.
std::string basesLog() {
  return "repository opened\n[" +
         snapJSON(kBase, kBaseID, "2025-03-01T10:00:00Z",
                  {"base", "pairing-" + kPairing, "epoch-5", "store-pg1", "store-pg2", "store-db"}, 3 * kGiB) +
         "]\n";
}

// A store's ships of epoch 5: one before the base, then those at the given
// times of the base's day.
std::string shipsLog(const std::string& kind, const std::string& store, const Strings& times) {
  Strings out;
  int n = 0;
  for (const std::string& t : times) {
    const std::string id =
        fmt::format("{}{}{:06x}", kind == "wal" ? "c" : "d", n++, std::hash<std::string>{}(store) & 0xffffff);
    out.push_back(snapJSON(id, id + std::string(40, '0'), "2025-03-01T" + t + "Z",
                           {kind, "pairing-" + kPairing, "epoch-5", "store-" + store}));
  }
  return "[" + Join(out, ",") + "]\n";
}
const Strings kShipTimes = {"09:59:00", "10:30:00", "11:00:30", "11:30:00"};

// What the meta step of a MariaDB store prints for the base.
std::string metaLog(const std::string& file = "databases.sql") {
  return fmt::format(R"({{"store":"db","engine":"mysql","serverVersion":"10.11.19-MariaDB-0+deb12u1-log",)"
                     R"("binlogFile":"mysql-bin.000001","binlogPos":883,"position":"mysql-bin.000001:883",)"
                     R"("format":"sql","file":"{}"}})",
                     file) +
         "\n";
}

// ---- What a check pod prints ----

// A PostgreSQL check that recovered: its replay time, the time the server
// says it recovered to, and the verdict.
std::string pgVerdict(const std::string& replay, const std::string& recovered) {
  std::string out = "restored\n#replaySeconds " + replay + "\n";
  if (!recovered.empty()) out += "#recoveredTo " + recovered + "\n";
  return out + "#verdict ok\n";
}
// The dr-helper's plan of a MariaDB check, with the time of the last
// transaction it replays.
std::string binlogPlan(const std::string& recovered) {
  return "#plan files=2 start=883 stop=1094 next=mysql-bin.000002:1094 vouched=mysql-bin.000002:1094 pulled=1\n"
         "#recoveredTo " +
         recovered + "\n";
}

// How one check pod answers: it runs `took` on the clock, prints `log` from
// its check step and `plan` from its plan step, or fails at `failAt`.
struct checkAnswer {
  Duration took = std::chrono::seconds(10);
  std::string log{};
  std::string plan{};
  std::string failAt{};
};

backup::StorePlan storePlan(const std::string& name, const std::string& engine) {
  backup::StorePlan sp;
  sp.Spec.Name = name;
  sp.Spec.Engine = engine;
  sp.Target = {.Host = name + ".inst.svc", .Port = 0, .User = "app", .Password = "s3cret", .Databases = {name}};
  sp.Image = engine == "postgres" ? "postgres:16" : "mariadb:10.11";
  return sp;
}

using podAnswer = std::function<Result<backup::StepLogs>(const podRun&)>;

class ClusterPITRTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The failure table starts each row afresh.
    port = portDouble{};
    params = {};
    op = {};
    plan = {};
    checks.clear();
    meta = metaLog();
    onWalCatalog = onBinlogCatalog = onVerify = nullptr;
    ctx = Context::Background();
    logs.clear();
    rev.InstallationID = "0a1b2c3d-inst";
    params.PairingID = kPairing;
    params.Epoch = 5;
    params.SnapshotID = kBase;
    plan.Restic = {.Password = "rpw", .RepoURL = kRepo};
    plan.Tags = {"pairing-" + kPairing, "epoch-5"};
    // pg1, the MariaDB store db, pg2 and the dumped shop, in this order.
    plan.Stores = {storePlan("pg1", "postgres"), storePlan("db", "mysql"), storePlan("pg2", "postgres"),
                   storePlan("shop", "postgres")};
    plan.Streams = std::map<std::string, std::string>{{"pg1", "postgres"}, {"pg2", "postgres"}, {"db", "mysql"}};
    env.now = clock.func();
    env.kind = engine::Kind::K8s;
    env.log = logs.logger();
    port.stepsLogs = true;
    port.helperImage = "registry.test/tavrin-agent:2.4.0";
    port.onLayout = [](const std::string& host) {
      return Result<backup::PGLayout>(backup::PGLayout{.Kind = "StatefulSet",
                                                       .Workload = host.substr(0, host.find('.')),
                                                       .Container = "postgres",
                                                       .Image = "postgres:16.4-standby",
                                                       .PGData = "/var/lib/postgresql/data/pgdata"});
    };
    port.answer = [this](const podRun& run) { return answerPod(run); };
    checks["pg1"] = {.took = std::chrono::seconds(20), .log = pgVerdict("5", "2025-03-01T11:29:58.250000Z")};
    checks["pg2"] = {.took = std::chrono::seconds(30), .log = pgVerdict("7.5", "2025-03-01T11:29:59.000000Z")};
    checks["db"] = {.took = std::chrono::seconds(40),
                    .log = "#replaySeconds 3.5\n#verdict ok\n",
                    .plan = binlogPlan("2025-03-01T11:29:40Z")};
  }

  // Every pod of the operation: the catalog pods from the logs above, a
  // check pod (the one with a fixed name) from `checks`, the dump verify and
  // its teardown quietly unless a test says otherwise.
  Result<backup::StepLogs> answerPod(const podRun& run) {
    const Strings names = run.names();
    if (!run.opts.Name.empty()) {
      const std::string store = run.opts.Labels.at(k8s::kDrStoreLabel);
      auto it = checks.find(store);
      if (it == checks.end()) return Fail("no check planned for " + store);
      const checkAnswer& c = it->second;
      clock.advance(c.took);
      if (!c.failAt.empty()) return failStep(run, c.failAt, "restic: connection refused");
      backup::StepLogs out;
      for (const std::string& n : names) out[n] = "";
      out["pitr-" + store] = c.log;
      if (!c.plan.empty()) out["plan-" + store] = c.plan;
      return out;
    }
    if (names.front() == "bases") {
      const bool binlog = std::ranges::any_of(names, [](const std::string& n) { return n.starts_with("binlogs-"); });
      if (binlog && onBinlogCatalog) return onBinlogCatalog(run);
      if (!binlog && onWalCatalog) return onWalCatalog(run);
      backup::StepLogs out;
      for (const std::string& n : names) {
        if (n == "bases") out[n] = basesLog();
        if (n.starts_with("ships-")) out[n] = shipsLog("wal", n.substr(6), kShipTimes);
        if (n.starts_with("binlogs-")) out[n] = shipsLog("binlog", n.substr(8), kShipTimes);
        if (n.starts_with("meta-")) out[n] = meta;
      }
      return out;
    }
    if (names.front() == "restore") {
      clock.advance(verifyTook);
      if (onVerify) return onVerify(run);
    }
    return portDouble::quiet(run);
  }

  maintenanceMarker run(const std::string& type) {
    op.OpId = kOp;
    op.InstallationID = rev.InstallationID;
    op.Type = type;
    op.Phase = "EXECUTE";
    op.Params.Dr = params;
    std::unique_ptr<backup::StepRunner> steps = port.DrStepRunner(rev, op.OpId, {});
    port.calls.clear();
    auto m = runClusterStandbyPITR(ctx, env, port, *steps, rev, op, plan);
    if (!m) return maintenanceMarker{.OpId = kOp, .State = "NONE", .Message = "", .Checks = std::nullopt};
    EXPECT_EQ(m->OpId, kOp);
    return *m;
  }
  static std::string outcome(const maintenanceMarker& m) { return m.State + " " + m.Message; }

  // The pods in order, one text each: the store label ("-" without), then
  // the step names.
  Strings pods() const {
    Strings out;
    for (const podRun& r : port.runs) {
      auto it = r.opts.Labels.find(k8s::kDrStoreLabel);
      out.push_back(fmt::format("{} {}", it == r.opts.Labels.end() ? "-" : it->second, Join(r.names(), ",")));
    }
    return out;
  }
  // The steps of the pod whose first step is `first`.
  const podRun* podStarting(const std::string& first) const {
    for (const podRun& r : port.runs) {
      if (r.names().front() == first) return &r;
    }
    return nullptr;
  }

  revision::Revision rev;
  transport::DrParams params;
  transport::PendingMaintenance op;
  backup::Plan plan;
  fakeClock clock;
  logCapture logs;
  DrEnv env;
  portDouble port;
  Context ctx = Context::Background();
  std::map<std::string, checkAnswer> checks;
  std::string meta = metaLog();
  Duration verifyTook = std::chrono::milliseconds(4500);
  podAnswer onWalCatalog, onBinlogCatalog, onVerify;
};

const std::string kWalCatalog = "- bases,ships-pg1,ships-pg2";
const std::string kBinlogCatalog = "- bases,binlogs-db,meta-db";
const std::string kPg1Check = "pg1 restore-pg1,wal-0-pg1,wal-1-pg1,wal-2-pg1,wal-3-pg1,pitr-pg1";
const std::string kPg2Check = "pg2 restore-pg2,wal-0-pg2,wal-1-pg2,wal-2-pg2,wal-3-pg2,pitr-pg2";
const std::string kDbCheck = "db restore-db,ship-0-db,ship-1-db,ship-2-db,ship-3-db,plan-db,pitr-db";
const std::string kVerify = "- restore,stage-shop-0,stage-shop-1,stage-shop-2";
const std::string kTeardown = "- teardown-shop-0";

// ---- The target time ----

TEST_F(ClusterPITRTest, TargetTimesAreCheckedBeforeAnyPod) {
  struct row {
    std::string target;
    bool valid;
  };
  const std::vector<row> rows = {
      {"", true},
      {"2025-03-01T12:00:00.5+01:00", true},
      {"2025-03-01T11:00:00Z", true},
      {"2025-03-01t11:00:00z", true},
      {"2025-03-01T11:00:00.123456789Z", true},
      {"2025-03-01T06:30:00-05:30", true},
      {"2024-02-29T23:59:59+00:00", true},
      // No zone, or not RFC 3339's own form of one.
      {"2025-03-01 12:00:00", false},
      {"2025-03-01T12:00:00", false},
      {"2025-03-01T12:00:00.5", false},
      {"2025-03-01T12:00:00+0100", false},
      {"2025-03-01T12:00:00+01", false},
      {"2025-03-01T12:00:00 Z", false},
      // Fractions: one to nine digits after a point.
      {"2025-03-01T11:00:00.1234567891Z", false},
      {"2025-03-01T11:00:00.Z", false},
      {"2025-03-01T11:00:00,5Z", false},
      // Dates and times that do not exist.
      {"2025-02-29T11:00:00Z", false},
      {"2025-04-31T11:00:00Z", false},
      {"2025-13-01T11:00:00Z", false},
      {"2025-03-00T11:00:00Z", false},
      {"2025-03-01T24:00:00Z", false},
      {"2025-03-01T11:60:00Z", false},
      {"2025-03-01T11:00:00+24:00", false},
      // Not a time at all.
      {"2025-03-01", false},
      {"yesterday", false},
      {"2025-03-01T11:00:00Z ", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(validTargetTime(r.target), r.valid);
    if (r.valid) continue;
    params.TargetTime = r.target;
    port.runs.clear();
    EXPECT_EQ(outcome(run("VERIFY")), "FAILED verify: targetTime " + r.target + " is not RFC 3339");
    EXPECT_EQ(outcome(run("DRILL")), "FAILED drill: targetTime " + r.target + " is not RFC 3339");
    EXPECT_THAT(port.calls, IsEmpty());
  }
}

// A target with a zone and a fraction reaches every check as the time it
// names: the WAL and binlog ships up to the first one at or past it, the
// recovery's own target in UTC, the dr-helper's --target unchanged.
TEST_F(ClusterPITRTest, AnAcceptedTargetBoundsEveryRecovery) {
  params.TargetTime = "2025-03-01T12:00:00.5+01:00";
  EXPECT_EQ(outcome(run("VERIFY")),
            "COMPLETED verified aaaa1111; recoveredTo=2025-03-01T11:29:58.250000Z,2025-03-01T11:29:59.000000Z,"
            "2025-03-01T11:29:40Z");
  EXPECT_THAT(pods(), ElementsAre(kWalCatalog, "pg1 restore-pg1,wal-0-pg1,wal-1-pg1,wal-2-pg1,pitr-pg1",
                                  "pg2 restore-pg2,wal-0-pg2,wal-1-pg2,wal-2-pg2,pitr-pg2", kBinlogCatalog,
                                  "db restore-db,ship-0-db,ship-1-db,ship-2-db,plan-db,pitr-db", kVerify, kTeardown));
  const podRun* pg1 = podStarting("restore-pg1");
  ASSERT_NE(pg1, nullptr);
  EXPECT_THAT(Join(pg1->steps.back().Argv, " "), HasSubstr("pitr pg1 2025-03-01 11:00:00.5+00 3600"));
  const podRun* db = podStarting("restore-db");
  ASSERT_NE(db, nullptr);
  const backup::Step& planStep = db->steps[db->steps.size() - 2];
  EXPECT_THAT(Join(planStep.Argv, " "), HasSubstr("--target 2025-03-01T12:00:00.5+01:00"));

  // No target: every ship, and no --target for the dr-helper.
  params.TargetTime.clear();
  port.runs.clear();
  EXPECT_EQ(run("VERIFY").State, "COMPLETED");
  EXPECT_THAT(pods(), ElementsAre(kWalCatalog, kPg1Check, kPg2Check, kBinlogCatalog, kDbCheck, kVerify, kTeardown));
  db = podStarting("restore-db");
  ASSERT_NE(db, nullptr);
  EXPECT_THAT(Join(db->steps[db->steps.size() - 2].Argv, " "), Not(HasSubstr("--target")));
}

// A target after the newest shipped position recovers as far as the ships
// go, and the outcome names the time the servers reached, never the target.
TEST_F(ClusterPITRTest, ATargetPastTheShipsReportsWhatWasReached) {
  params.TargetTime = "2025-03-02T09:00:00Z";
  checks["pg2"].log = pgVerdict("7.5", "");
  EXPECT_EQ(outcome(run("VERIFY")),
            "COMPLETED verified aaaa1111; recoveredTo=2025-03-01T11:29:58.250000Z,2025-03-01T11:29:40Z");
  EXPECT_THAT(pods(), ElementsAre(kWalCatalog, kPg1Check, kPg2Check, kBinlogCatalog, kDbCheck, kVerify, kTeardown));
}

// ---- The dump fallback and what counts as a base ----

TEST_F(ClusterPITRTest, ASnapshotThatIsNoBaseIsLeftToTheDumpVerify) {
  struct row {
    std::string snapshot, baseMode;
    bool taken;
  };
  const std::vector<row> rows = {
      {kBase, "", true},
      {kBaseID, "", true},
      {kBaseID.substr(0, 12), "", true},
      {kBaseID.substr(0, 8), "DUMP", true},
      {"bbbb2222", "", false},
      {"bbbb2222", "DUMP", false},
      {"aaaa1112", "", false},
      {kBase + "x", "", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.snapshot + " " + r.baseMode);
    params.SnapshotID = r.snapshot;
    params.BaseMode = r.baseMode;
    port.runs.clear();
    const maintenanceMarker m = run("VERIFY");
    if (r.taken) {
      EXPECT_EQ(outcome(m).substr(0, 19 + r.snapshot.size() + 1), "COMPLETED verified " + r.snapshot + ";");
      EXPECT_THAT(pods(), ElementsAre(kWalCatalog, kPg1Check, kPg2Check, kBinlogCatalog, kDbCheck, kVerify, kTeardown));
    } else {
      EXPECT_EQ(m.State, "NONE");
      EXPECT_THAT(pods(), ElementsAre(kWalCatalog));
    }
  }

  // With a physical base mode the check goes on, and the first store's
  // steps refuse a snapshot that is no base.
  params.SnapshotID = "bbbb2222";
  params.BaseMode = "PHYSICAL";
  port.runs.clear();
  EXPECT_EQ(outcome(run("DRILL")),
            "FAILED drill: store \"pg1\": snapshot bbbb2222 is not a physical base of store "
            "\"pg1\"");
  EXPECT_THAT(pods(), ElementsAre(kWalCatalog));
}

// ---- Pods, options and figures ----

TEST_F(ClusterPITRTest, EveryStoreInItsOwnPodInPlanOrder) {
  EXPECT_EQ(outcome(run("VERIFY")),
            "COMPLETED verified aaaa1111; recoveredTo=2025-03-01T11:29:58.250000Z,2025-03-01T11:29:59.000000Z,"
            "2025-03-01T11:29:40Z");
  EXPECT_THAT(
      port.calls,
      ElementsAre("run bases,ships-pg1,ships-pg2", "StandbyLayout pg1.inst.svc",
                  "run restore-pg1,wal-0-pg1,wal-1-pg1,wal-2-pg1,wal-3-pg1,pitr-pg1", "StandbyLayout pg2.inst.svc",
                  "run restore-pg2,wal-0-pg2,wal-1-pg2,wal-2-pg2,wal-3-pg2,pitr-pg2", "run bases,binlogs-db,meta-db",
                  "run restore-db,ship-0-db,ship-1-db,ship-2-db,ship-3-db,plan-db,pitr-db",
                  "run restore,stage-shop-0,stage-shop-1,stage-shop-2", "run teardown-shop-0"));

  // The catalog pods work for the pairing; each check pod for its store,
  // under its fixed name, on a claim sized for its base.
  const std::int64_t pgWork = 2 * 3 * kGiB + 3 * kGiB / 5 + 2 * kGiB;
  const std::int64_t dbWork = 3 * 3 * kGiB + 2 * kGiB;
  struct want {
    std::string store, role, name;
    std::int64_t work;
    bool ephemeral;
  };
  const std::vector<want> wants = {
      {"", "op", "", 0, false},
      {"pg1", "pitr", k8s::PitrPodName(kOp, "pg1"), pgWork, true},
      {"pg2", "pitr", k8s::PitrPodName(kOp, "pg2"), pgWork, true},
      {"", "op", "", 0, false},
      {"db", "pitr", k8s::PitrPodName(kOp, "db"), dbWork, true},
  };
  ASSERT_EQ(port.runs.size(), 7u);
  for (size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(i);
    const podRun& r = port.runs[i];
    EXPECT_EQ(r.opId, kOp);
    EXPECT_EQ(r.opts.Labels, k8s::DrLabels(rev, kPairing, wants[i].store, wants[i].role));
    EXPECT_EQ(r.opts.Name, wants[i].name);
    EXPECT_EQ(r.opts.WorkBytes, wants[i].work);
    EXPECT_EQ(r.opts.Ephemeral, wants[i].ephemeral);
  }
  EXPECT_EQ(port.runs[1].opts.Name, "tavrin-drpitr-op-pitr-pg1");
  // The scratch servers run the standby's image; the other stores are
  // restored from the snapshot of the operation into "v" staging databases.
  EXPECT_EQ(port.runs[1].steps.back().Image, "postgres:16.4-standby");
  EXPECT_EQ(port.runs[5].steps.front().Argv.at(2), kBase);
  EXPECT_THAT(Join(port.runs[5].steps[1].Argv, " ") + port.runs[5].steps[1].Stdin, HasSubstr("s_v5_op_pitr_42_shop"));
  EXPECT_THAT(Join(port.runs[6].steps[0].Argv, " ") + port.runs[6].steps[0].Stdin, HasSubstr("s_v5_op_pitr_42_shop"));
}

TEST_F(ClusterPITRTest, TheDumpSnapshotWhenGivenRestoresTheOtherStores) {
  params.DumpSnapshotID = "d0d0d0d0";
  EXPECT_EQ(run("VERIFY").State, "COMPLETED");
  const podRun* verify = podStarting("restore");
  ASSERT_NE(verify, nullptr);
  EXPECT_EQ(verify->steps.front().Argv.at(2), "d0d0d0d0");
}

TEST_F(ClusterPITRTest, AStoreWithoutLayoutIsCheckedInItsOwnImage) {
  port.onLayout = [](const std::string& host) -> Result<backup::PGLayout> {
    if (host == "pg1.inst.svc") return Fail("no Deployment or StatefulSet named \"pg1\" runs the standby's database");
    return backup::PGLayout{.Workload = "pg2", .Image = "postgres:16.4-standby"};
  };
  EXPECT_EQ(run("VERIFY").State, "COMPLETED");
  ASSERT_EQ(port.runs.size(), 7u);
  EXPECT_EQ(port.runs[1].steps.back().Name, "pitr-pg1");
  EXPECT_EQ(port.runs[1].steps.back().Image, "postgres:16");
  EXPECT_EQ(port.runs[2].steps.back().Image, "postgres:16.4-standby");
}

// The drill's restore figure is the whole time to recover, the replay in
// it; the replay is told beside it. Both are rounded down.
TEST_F(ClusterPITRTest, DrillFigures) {
  // One PostgreSQL store whose pod ran 53.3 s, 12.6 s of it replaying:
  // 40.7 s of restore.
  plan.Stores = {storePlan("pg1", "postgres")};
  plan.Streams = std::map<std::string, std::string>{{"pg1", "postgres"}};
  checks["pg1"] = {.took = std::chrono::milliseconds(53300), .log = pgVerdict("12.6", "2025-03-01T11:29:58.250000Z")};
  EXPECT_EQ(outcome(run("DRILL")),
            "COMPLETED drill ok; restoreSeconds=53; replaySeconds=12; recoveredTo=2025-03-01T11:29:58.250000Z");
  EXPECT_THAT(pods(), ElementsAre("- bases,ships-pg1", kPg1Check));

  // Without a recovered time, no suffix.
  checks["pg1"].log = pgVerdict("12.6", "");
  port.runs.clear();
  EXPECT_EQ(outcome(run("DRILL")), "COMPLETED drill ok; restoreSeconds=53; replaySeconds=12");

  // Every store adds its time: pg1 20 s (5 s replay), pg2 30 s (7.5 s), db
  // 40 s (3.5 s), the dump verify 4.5 s: 94.5 s in all, 16 s of replay.
  SetUp();
  port.runs.clear();
  EXPECT_EQ(outcome(run("DRILL")),
            "COMPLETED drill ok; restoreSeconds=94; replaySeconds=16; recoveredTo=2025-03-01T11:29:58.250000Z,"
            "2025-03-01T11:29:59.000000Z,2025-03-01T11:29:40Z");
}

// Figures a pod prints that no recovery took, and times that are no time,
// end the drill naming the line instead of turning into a figure or an
// entry of the outcome.
TEST_F(ClusterPITRTest, ADrillTrustsNoFigureOrTimeAPodPrints) {
  plan.Stores = {storePlan("pg1", "postgres")};
  plan.Streams = std::map<std::string, std::string>{{"pg1", "postgres"}};
  struct row {
    std::string replay, recovered, want;
  };
  const std::vector<row> rows = {
      {"86400", "", "COMPLETED drill ok; restoreSeconds=86400; replaySeconds=86400"},
      {"1e300", "",
       "FAILED drill failed: step output line \"#replaySeconds 1e300\": more than 86400 seconds, longer than any DR "
       "pod runs"},
      {"2", "2025-03-01T11:29:58Z,2025-03-01T11:29:59Z",
       "FAILED drill failed: step output line \"#recoveredTo 2025-03-01T11:29:58Z,2025-03-01T11:29:59Z\": not an RFC "
       "3339 time"},
      {"2", "/var/lib/postgresql/data",
       "FAILED drill failed: step output line \"#recoveredTo /var/lib/postgresql/data\": not an RFC 3339 time"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.replay + " " + r.recovered);
    checks["pg1"] = {.took = std::chrono::seconds(10), .log = pgVerdict(r.replay, r.recovered)};
    port.runs.clear();
    EXPECT_EQ(outcome(run("DRILL")), r.want);
    EXPECT_THAT(pods(), ElementsAre("- bases,ships-pg1", kPg1Check));
  }
}

TEST(WholeSeconds, TheFractionDroppedAndNoOverflow) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct row {
    double seconds;
    std::int64_t want;
  };
  const std::vector<row> rows = {
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {-0.5, 0},
      {0, 0},
      {59.9, 59},
      // The largest double below 2^63, and 2^63 itself.
      {9223372036854774784.0, 9223372036854774784},
      {9223372036854775808.0, kMax},
      {1e300, kMax},
      {std::numeric_limits<double>::infinity(), kMax},
  };
  for (const row& r : rows) EXPECT_EQ(wholeSeconds(r.seconds), r.want) << r.seconds;
}

TEST_F(ClusterPITRTest, VerifyOfTwoPostgresStores) {
  plan.Stores = {storePlan("pg1", "postgres"), storePlan("pg2", "postgres")};
  plan.Streams.reset();
  EXPECT_EQ(outcome(run("VERIFY")),
            "COMPLETED verified aaaa1111; recoveredTo=2025-03-01T11:29:58.250000Z,2025-03-01T11:29:59.000000Z");
  // All stores streamed: no MariaDB part, no dump verify, no teardown.
  EXPECT_THAT(pods(), ElementsAre(kWalCatalog, kPg1Check, kPg2Check));
}

TEST_F(ClusterPITRTest, AMariaDBOnlyPlan) {
  plan.Stores = {storePlan("db", "mysql")};
  plan.Streams.reset();
  EXPECT_EQ(outcome(run("DRILL")),
            "COMPLETED drill ok; restoreSeconds=40; replaySeconds=3; recoveredTo=2025-03-01T11:29:40Z");
  EXPECT_THAT(pods(), ElementsAre("- bases", kBinlogCatalog, kDbCheck));
}

// ---- Failures ----

TEST_F(ClusterPITRTest, ATargetBeforeTheBaseFailsWithoutItsPod) {
  params.TargetTime = "2025-03-01T09:00:00Z";
  EXPECT_EQ(outcome(run("VERIFY")),
            "FAILED verify failed: targetTime 2025-03-01T09:00:00Z is before base aaaa1111 (2025-03-01T10:00:00Z): "
            "pick an older base");
  EXPECT_THAT(pods(), ElementsAre(kWalCatalog));

  plan.Stores = {storePlan("db", "mysql")};
  plan.Streams.reset();
  port.runs.clear();
  EXPECT_EQ(outcome(run("DRILL")),
            "FAILED drill failed: targetTime 2025-03-01T09:00:00Z is before base aaaa1111 (2025-03-01T10:00:00Z): "
            "pick an older base");
  EXPECT_THAT(pods(), ElementsAre("- bases", kBinlogCatalog));
}

// Each stage's failure, with its message and the pods that ran up to it:
// the stores before the failing one were checked, none after it.
TEST_F(ClusterPITRTest, AFailureAtEachStage) {
  struct row {
    std::string name;
    std::function<void(ClusterPITRTest&)> setup;
    std::string want;
    Strings pods;
  };
  const std::string failedPod = "restic: connection refused";
  const std::vector<row> rows = {
      {"no artifact store",
       [](ClusterPITRTest& t) { t.plan.Restic.RepoURL.clear(); },
       "FAILED verify: " + backup::ErrNoArtifactStore.Text(),
       {}},
      {"catalog pod",
       [](ClusterPITRTest& t) {
         t.onWalCatalog = [](const podRun& r) { return failStep(r, "bases", "Fatal: wrong password"); };
       },
       "FAILED verify: read the standby and the artifact store: step bases failed: …Fatal: wrong password",
       {kWalCatalog}},
      {"catalog unreadable",
       [](ClusterPITRTest& t) {
         t.onWalCatalog = [](const podRun&) {
           return Result<backup::StepLogs>(backup::StepLogs{{"bases", "not json"}});
         };
       },
       "FAILED verify: list bases: no JSON in restic output: not json",
       {kWalCatalog}},
      {"first PostgreSQL pod fails",
       [](ClusterPITRTest& t) { t.checks["pg1"].failAt = "wal-1-pg1"; },
       "FAILED verify failed: restore: step wal-1-pg1 failed: …" + failedPod,
       {kWalCatalog, kPg1Check}},
      {"second PostgreSQL verdict",
       [](ClusterPITRTest& t) {
         t.checks["pg2"].log = "#replaySeconds 2\n#verdict fail assertion failed: ERROR: relation orders missing\n";
       },
       "FAILED verify failed: assertion failed: ERROR: relation orders missing",
       {kWalCatalog, kPg1Check, kPg2Check}},
      {"PostgreSQL pod without a verdict",
       [](ClusterPITRTest& t) { t.checks["pg1"].log = "#replaySeconds 2\n"; },
       "FAILED verify failed: the recovery pod ended without a verdict",
       {kWalCatalog, kPg1Check}},
      {"no agent image",
       [](ClusterPITRTest& t) { t.port.helperImage.clear(); },
       "FAILED verify: " + ErrNoHelperImage.Text(),
       {kWalCatalog, kPg1Check, kPg2Check}},
      {"binlog catalog pod",
       [](ClusterPITRTest& t) {
         t.onBinlogCatalog = [](const podRun& r) { return failStep(r, "binlogs-db", "Fatal: repository is locked"); };
       },
       "FAILED verify: read the standby's binlog cursor and the artifact store: step binlogs-db failed: …Fatal: "
       "repository is locked",
       {kWalCatalog, kPg1Check, kPg2Check, kBinlogCatalog}},
      {"MariaDB steps",
       [](ClusterPITRTest& t) { t.meta = metaLog("../x.sql"); },
       "FAILED verify: store \"db\": the base of store \"db\" names the dump \"../x.sql\", which is no file name",
       {kWalCatalog, kPg1Check, kPg2Check, kBinlogCatalog}},
      {"MariaDB base without coordinates",
       [](ClusterPITRTest& t) { t.meta = "Fatal: no matching ID found\n"; },
       "FAILED verify failed: the base of store \"db\" carries no binlog coordinates",
       {kWalCatalog, kPg1Check, kPg2Check, kBinlogCatalog}},
      {"MariaDB pod fails",
       [](ClusterPITRTest& t) { t.checks["db"].failAt = "ship-2-db"; },
       "FAILED verify failed: restore: step ship-2-db failed: …" + failedPod,
       {kWalCatalog, kPg1Check, kPg2Check, kBinlogCatalog, kDbCheck}},
      {"MariaDB verdict",
       [](ClusterPITRTest& t) { t.checks["db"].log = "#verdict fail assertion on db: 3 is below min 5\n"; },
       "FAILED verify failed: assertion on db: 3 is below min 5",
       {kWalCatalog, kPg1Check, kPg2Check, kBinlogCatalog, kDbCheck}},
      {"other stores' steps",
       [](ClusterPITRTest& t) { t.params.DumpSnapshotID = "-d0d0"; },
       "FAILED verify: snapshot id \"-d0d0\" is not valid",
       {kWalCatalog, kPg1Check, kPg2Check, kBinlogCatalog, kDbCheck}},
      {"other stores' pod",
       [](ClusterPITRTest& t) {
         t.onVerify = [](const podRun& r) {
           return failStep(r, "stage-shop-0", "ERROR: relation items does not exist");
         };
       },
       "FAILED verify failed: step stage-shop-0 failed: …ERROR: relation items does not exist",
       {kWalCatalog, kPg1Check, kPg2Check, kBinlogCatalog, kDbCheck, kVerify, kTeardown}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    port.runs.clear();
    r.setup(*this);
    EXPECT_EQ(outcome(run("VERIFY")), r.want);
    EXPECT_EQ(pods(), r.pods);
    EXPECT_THAT(Join(port.calls, "\n"), Not(HasSubstr("unexpected")));
  }
}

// The staging databases go on every way out of the dump verify: a failed
// pod (above), a cancelled one, a teardown that fails itself.
TEST_F(ClusterPITRTest, TeardownOnEveryWayOut) {
  // Cancelled while the dump verify runs: the teardown gets a live context.
  auto [cancelled, cancel] = WithCancel(Context::Background());
  ctx = cancelled;
  port.during = [&, cancel = cancel](const podRun& r) {
    if (r.names().front() == "restore") cancel();
  };
  const maintenanceMarker m = run("DRILL");
  EXPECT_EQ(outcome(m), "FAILED drill failed: " + ErrCanceled.Text());
  ASSERT_EQ(pods(), (Strings{kWalCatalog, kPg1Check, kPg2Check, kBinlogCatalog, kDbCheck, kVerify, kTeardown}));
  EXPECT_FALSE(port.runs.back().cancelled);

  // A teardown that fails is logged with its prefix; the verdict stands.
  SetUp();
  ctx = Context::Background();
  port.runs.clear();
  port.during = nullptr;
  port.answer = [this](const podRun& r) -> Result<backup::StepLogs> {
    if (r.names().front() == "teardown-shop-0") return failStep(r, "teardown-shop-0", "psql: could not connect");
    return answerPod(r);
  };
  EXPECT_EQ(outcome(run("VERIFY")).substr(0, 28), "COMPLETED verified aaaa1111;");
  auto lines = logs.with("staging databases not dropped");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].attrs["prefix"], "v5_op-pitr-42");
  EXPECT_THAT(lines[0].attrs["error"], HasSubstr("psql: could not connect"));
}

// ---- The MariaDB part on its own ----

TEST_F(ClusterPITRTest, BinlogPartWithoutMariaDBStoresRunsNothing) {
  plan.Stores = {storePlan("pg1", "postgres")};
  port.helperImage.clear();
  op.Params.Dr = params;
  const binlogPITR got = pitrClusterBinlog(ctx, env, port, rev, op, plan);
  EXPECT_TRUE(got.err);
  EXPECT_TRUE(got.reason.empty());
  EXPECT_THAT(got.recoveredTo, IsEmpty());
  EXPECT_EQ(got.restoreSeconds, 0);
  EXPECT_EQ(got.replaySeconds, 0);
  EXPECT_THAT(port.calls, IsEmpty());
}

// A failure comes back with what the stores before it gave.
TEST_F(ClusterPITRTest, BinlogPartKeepsWhatCameBeforeAFailure) {
  plan.Stores = {storePlan("db", "mysql"), storePlan("db2", "mysql")};
  plan.Streams.reset();
  checks["db2"] = {.took = std::chrono::seconds(5), .log = "#verdict fail the scratch server stopped: oom\n"};
  op.OpId = kOp;
  op.Params.Dr = params;
  // The base holds both stores; each has one ship after it.
  onBinlogCatalog = [](const podRun& r) {
    backup::StepLogs out;
    for (const std::string& n : r.names()) {
      if (n == "bases") {
        out[n] = "[" +
                 snapJSON(kBase, kBaseID, "2025-03-01T10:00:00Z",
                          {"base", "pairing-" + kPairing, "epoch-5", "store-db", "store-db2"}, kGiB) +
                 "]\n";
      }
      if (n.starts_with("binlogs-")) out[n] = shipsLog("binlog", n.substr(8), {"10:30:00"});
      if (n.starts_with("meta-")) out[n] = metaLog();
    }
    return Result<backup::StepLogs>(out);
  };
  const binlogPITR got = pitrClusterBinlog(ctx, env, port, rev, op, plan);
  EXPECT_TRUE(got.err);
  EXPECT_EQ(got.reason, "the scratch server stopped: oom");
  EXPECT_THAT(got.recoveredTo, ElementsAre("2025-03-01T11:29:40Z"));
  EXPECT_DOUBLE_EQ(got.restoreSeconds, 36.5);
  EXPECT_DOUBLE_EQ(got.replaySeconds, 3.5);
  EXPECT_THAT(pods(),
              ElementsAre("- bases,binlogs-db,meta-db,binlogs-db2,meta-db2", "db restore-db,ship-0-db,plan-db,pitr-db",
                          "db2 restore-db2,ship-0-db2,plan-db2,pitr-db2"));
}

}  // namespace
}  // namespace tavrin::ops::cluster::pitr_test
