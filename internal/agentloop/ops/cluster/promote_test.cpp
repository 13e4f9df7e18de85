// The promotion of a cluster's standby installation on doubles of the
// cluster DR port and of the engine's promote, which share one record of
// calls: which pods run in which order, when the engine's promote runs, which
// stores are passed over and which stop the operation, and the messages.
// The step lists themselves are the step builders' (their tests run them
// against real servers and scripts); the logs below have the shapes those
// steps print.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/agentloop/ops/cluster/port_double_test.h"
#include "internal/agentloop/ops/cluster/routes.h"
#include "internal/backup/clustersteps.h"
#include "internal/backup/wal/standby_scripts.h"
#include "internal/base/strings.h"
#include "internal/engine/engine.h"

namespace tavrin::ops::cluster::promote_test {
namespace {

using ::testing::ElementsAre;
using Strings = std::vector<std::string>;

// The pairing is written into the plan's tags, the params, every seed record and the MariaDB
// cursor row, so every log the doubles print names the same pairing the operation carries.
const std::string kPairing = "Pair-0001";
// The base's short id: snapJSON prints it as the base snapshot's short_id, and pg1's seed record
// names it as its base. A record whose base the catalog lacks, such as eeee9999 in one case below,
// makes the standby take the no-pull steps.
const std::string kBase = "aaaa1111";
// The installation of both the revision and the operation; it shows up in each podRun and in the
// recorded "PromoteFull <installation>" call.
const std::string kInstallation = "0a1b2c3d-inst";

// Builds one store of the plan. Only the engine "postgres" gets the PostgreSQL image; any other
// engine gets the MariaDB one.
backup::StorePlan storePlan(const std::string& name, std::string engine) {
  backup::StorePlan sp;
  sp.Spec.Name = name;
  sp.Spec.Engine = std::move(engine);
  // The host is "<name>.inst.svc". The layout lookups and the ReadWriteOncePod checks are recorded
  // with this host, and standbyLayoutOf cuts it at the first dot, so pg1's workload is "pg1" and
  // its claim is "data-pg1-0".
  sp.Target = {.Host = name + ".inst.svc", .Port = 0, .User = "app", .Password = "s3cret"};
  sp.Image = sp.Spec.Engine == "postgres" ? "postgres:16" : "mariadb:10.11";
  return sp;
}

// ---- What the steps print ----

std::string snapJSON(const std::string& id, const std::string& time, const Strings& tags) {
  // Doubled braces are literal JSON braces for fmt. The tags are joined with "\",\"" between the
  // outer quotes, which makes a JSON array of strings. For example, snapJSON("cccc1111", t,
  // {"wal","epoch-3"}) prints tags ["wal","epoch-3"], id "cccc111100000000" and short_id
  // "cccc1111".
  return fmt::format(R"({{"time":"{}","paths":["/snap"],"tags":["{}"],"id":"{}00000000","short_id":"{}"}})", time,
                     Join(tags, "\",\""), id, id);
}
// One base snapshot, tagged with the plan's pairing and epoch and with both PostgreSQL stores, so
// pg1's and pg2's listings can both find it.
const std::string kBasesLog =
    "[" +
    snapJSON(kBase, "2024-05-01T09:58:00Z",
             {"base", "pairing-" + kPairing, "epoch-3", "store-pg1", "store-pg2", "timeline-1"}) +
    "]\n";
// Three WAL ships of pg1 after the base.
const std::string kShipsLog = "[" + snapJSON("cccc1111", "2024-05-01T10:01:00Z", {"wal", "epoch-3"}) + "," +
                              snapJSON("cccc2222", "2024-05-01T10:02:00Z", {"wal", "epoch-3"}) + "," +
                              snapJSON("cccc3333", "2024-05-01T10:03:00Z", {"wal", "epoch-3"}) + "]\n";

// A standby's volume: standby.signal, and the seed record when there is one.
std::string probeLog(bool standby, std::optional<wal::StandbyState> record) {
  // A standby volume prints a "standby" line first. Without one, the probe reads as no standby,
  // whether or not a seed record follows.
  std::string out = standby ? "standby\n" : "";
  if (record) out += wal::seedJSON(*record);
  // The walend trailer is appended to every probe log, including one with neither a standby line
  // nor a record.
  return out + "\n#walend 0000000100000003\n";
}
// Epoch 3 and timeline 1 match the params and the plan's tags. LastWal is the newest ship already
// pulled, so a record ending at cccc1111 leaves cccc2222 and cccc3333 to pull.
wal::StandbyState recordOf(const std::string& store, const std::string& base, const std::string& lastWal) {
  return {.PairingID = kPairing, .Epoch = 3, .Store = store, .Base = base, .LastWal = lastWal, .Timeline = 1};
}

// The MariaDB standby's answer to the cursor step: its version and the row.
std::string cursorLog(int dirty) {
  // A version line followed by one tab-separated cursor row. Its binlog position equals maria's
  // target in LogPosition. The last field is the dirty flag: 0 lets the promotion go on, and 1
  // makes it fail with "last binlog replay did not finish".
  return fmt::format("10.11.19-MariaDB-0+deb12u1\n{}\t3\t{}\tmysql-bin.000003\t855\tdddd1111\t{}\n", kPairing, kBase,
                     dirty);
}
// Only the version line and no row. maria is then passed over as notStandby, and only its first
// pod (kMaria[0]) runs.
const std::string kNoCursorLog = "10.11.19-MariaDB-0+deb12u1\n";

// ---- The doubles ----

// The cluster port: every layout found, the holds kept as the engine keeps
// them, the volumes in `singleMount` ReadWriteOncePod claims, and each step
// answered with what `printed` holds for it; a step in `failing` fails with
// that log, a pod holding the step `unmade` is never made, and the logs of
// the steps in `unread` do not come back.
struct promoteDouble : portDouble {
  // stepsLogs must be true, or RunDrStepsLogs would record "unexpected" and fail every store pod
  // and catalog pod.
  promoteDouble() {
    stepsLogs = true;
    onLayout = [](const std::string& host) { return Result<backup::PGLayout>(standbyLayoutOf(host)); };
    // volumeUnread is checked before singleMount, so a host in both fails the access-mode check
    // rather than being passed over.
    onReadWriteOncePod = [this](const std::string& host) -> Result<bool> {
      if (host == volumeUnread) return Fail("list pods: 403 Forbidden");
      return singleMount.contains(host);
    };
    // With keepHolds, UnfinishedSeed answers from holds.seeding. A case makes a seed unfinished
    // simply by putting a marker there before run().
    keepHolds();
    // Replaces the default quiet answer. The lambda captures this, so edits a case makes to
    // printed, failing, unmade or unread after construction still apply.
    answer = [this](const podRun& run) { return respond(run); };
  }

  // Answers one pod in three passes. First, if any step is `unmade`, the whole pod fails with no
  // logs. Next, logs are filled in list order, and the first step in `failing` ends the pod with
  // the logs so far. Last, on success, the `unread` steps' logs are dropped.
  Result<backup::StepLogs> respond(const podRun& run) const {
    for (const backup::Step& s : run.steps) {
      if (s.Name == unmade) {
        // The DrPodNotCreated record marks a pod that never started, as opposed to a step that
        // failed inside a running pod.
        return Fail(Error::WithRecord("dr pod: pods \"tavrin-dr-op-pro-1-3f9a0c\" is forbidden: exceeded quota",
                                      k8s::DrPodNotCreated{}));
      }
    }
    // Steps after a failing one get no entry at all. Steps before it keep whatever `printed` gave
    // them, even an empty string.
    backup::StepLogs logs;
    for (const backup::Step& s : run.steps) {
      auto p = printed.find(s.Name);
      logs[s.Name] = p == printed.end() ? std::string() : p->second;
      if (auto f = failing.find(s.Name); f != failing.end()) {
        logs[s.Name] = f->second;
        // The failure text quotes the trimmed log after "…", and its StepFailure record carries
        // the step and the logs up to it. sortProbed uses that record to tell which probes were
        // read.
        return Fail(Error::WithRecord(fmt::format("step {} failed: …{}", s.Name, TrimSpace(f->second)),
                                      backup::StepFailure{.Step = s.Name, .Logs = logs}));
      }
    }
    // Only reached when every step succeeded, so `unread` stands for a pod that succeeded but
    // whose logs the engine could not fetch.
    for (const std::string& step : unread) logs.erase(step);
    return logs;
  }

  // Any step not named here prints an empty string, such as the nopull, finish, promote and clear
  // steps.
  std::map<std::string, std::string> printed;
  std::map<std::string, std::string> failing;
  // The empty default matches none of the step names these runs carry, so every pod is made unless
  // a case names a step.
  std::string unmade;
  // Steps that ran but whose logs the engine could not read.
  std::vector<std::string> unread;
  // Database hosts whose volume is a ReadWriteOncePod claim, and one whose
  // volume's access modes cannot be read.
  std::set<std::string> singleMount;
  // Empty by default. An empty string is never one of the "<store>.inst.svc" hosts that get
  // checked.
  std::string volumeUnread;
};

// The engine's promote, recorded in the port's list of calls.
class controlDouble : public engine::DrControl {
 public:
  // Appends to the port's own call list by reference, so the engine's calls interleave in order
  // with the pods. The list must outlive this double.
  explicit controlDouble(std::vector<std::string>& calls) : calls_(calls) {}
  std::string BundleDir(const revision::Revision&) const override { return "/nonexistent/bundle"; }
  // Records the call and fails, so a promotion that fenced the app tier would show up both in the
  // calls and in the outcome.
  Status FenceAppTier(const Context&, const revision::Revision& rev) override {
    calls_.push_back("FenceAppTier " + rev.InstallationID);
    return Fail("a fence is not for this test");
  }
  // On success it returns two healthy services, which gives the "2 services up" in kPromoted. With
  // `err` set it returns no services and that error, and the marker is FAILED with the engine's
  // text only.
  engine::ApplyResult PromoteFull(const Context&, const revision::Revision& rev) override {
    calls_.push_back("PromoteFull " + rev.InstallationID);
    if (err) return {.Services = {}, .Err = err};
    return {.Services = {{.Name = "web", .Health = "healthy"}, {.Name = "worker", .Health = "healthy"}}, .Err = {}};
  }
  std::string StateRoot() const override { return "/nonexistent/state"; }

  std::optional<Error> err;

 private:
  std::vector<std::string>& calls_;
};

// One promotion's world: stores pg1, maria and pg2 in this order. pg1 is a
// standby seeded from the base with one ship pulled so far, pg2 a standby without a
// seed record, maria a binlog standby whose cursor stands at the target.
struct world {
  world() {
    // Plan order is pg1, maria, pg2. The PostgreSQL lookups go through pg1 and pg2 only, and
    // notStandby follows this order.
    plan.Stores = {storePlan("pg1", "postgres"), storePlan("maria", "mysql"), storePlan("pg2", "postgres")};
    // A non-empty RepoURL is what lets the catalog pod list bases and ships. Clearing it yields
    // ErrNoArtifactStore as the catalog error.
    plan.Restic = {.Password = "rpw", .RepoURL = "rest:http://restic.dr.svc:8000/inst"};
    plan.Tags = {"pairing-" + kPairing, "epoch-3"};
    params.PairingID = kPairing;
    params.Epoch = 3;
    // One target per store, found by name. Putting a binlog position under pg2 makes its wait step
    // fail to build with "is not an LSN".
    params.LogPosition = "pg1=0/3000060,maria=mysql-bin.000003:855,pg2=0/4000000";
    rev.InstallationID = kInstallation;
    // The logs each step prints, keyed by step name. Together these make the happy path: pg1 pulls
    // and promotes, pg2 catches up without a pull, and maria's cursor already stands at its
    // target.
    port.printed = {
        {"probe-pg1", probeLog(true, recordOf("pg1", kBase, "cccc1111"))},
        {"probe-pg2", probeLog(true, std::nullopt)},
        {"bases", kBasesLog},
        {"ships-pg1", kShipsLog},
        {"ships-pg2", "[]\n"},
        {"wait-pg1", "#replay ok 0/3000060\n"},
        {"wait-pg2", "#replay ok 0/4000000\n"},
        {"cursor-maria", cursorLog(0)},
        {"binlogs-maria", "[]\n"},
        {"plan-maria",
         "#plan files=0 start=855 stop=855 next=mysql-bin.000003:855 vouched=mysql-bin.000003:855 pulled=1\n"},
        {"replay-maria", "#replayed none\n"},
    };
    // runDrFailoverOp reaches PromoteFull through env.engine. Without this assignment the engine's
    // promote would not run on the double.
    env.engine = control;
  }

  // Builds a fresh PROMOTE operation on each call. The background context is never done, so no pod
  // fails because of a cancelled context.
  maintenanceMarker run() {
    transport::PendingMaintenance op;
    op.OpId = "op-pro-1";
    op.InstallationID = kInstallation;
    op.Type = "PROMOTE";
    op.Phase = "EXECUTE";
    op.Params.Dr = params;
    return runClusterPromote(Context::Background(), env, port, rev, op, plan);
  }

  backup::Plan plan;
  transport::DrParams params;
  revision::Revision rev;
  // port is declared before control, so port.calls exists by the time control binds its reference
  // in the line below.
  promoteDouble port;
  std::shared_ptr<controlDouble> control = std::make_shared<controlDouble>(port.calls);
  DrEnv env;
};

// Puts the state and the message in one string, so a single comparison checks both and shows both
// on mismatch.
std::string outcome(const maintenanceMarker& m) { return m.State + " " + m.Message; }

Strings concat(const std::vector<Strings>& parts) {
  Strings out;
  for (const Strings& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Before any pod, both PostgreSQL stores' layouts are looked up, then their seeding markers. maria
// needs neither. A case that refuses stops after the first UnfinishedSeed that reports a marker or
// an error.
const Strings kLookups = {"StandbyLayout pg1.inst.svc", "StandbyLayout pg2.inst.svc", "UnfinishedSeed pg1",
                          "UnfinishedSeed pg2"};
// Then the access modes of each standby's volume.
const Strings kChecked = concat({kLookups, {"UsesReadWriteOncePod pg1.inst.svc", "UsesReadWriteOncePod pg2.inst.svc"}});
// A single catalog pod probes every probed standby first, then lists the bases, then each store's
// ships.
const std::string kCatalogPod = "run probe-pg1,probe-pg2,bases,ships-pg1,ships-pg2";
// pg1's record ends at cccc1111, so its pod pulls what follows in two wal steps before finishing,
// waiting, promoting and clearing.
const std::string kPullPg1 = "run wal-0-pg1,wal-1-pg1,finish-pg1,wait-pg1,promote-pg1,clear-pg1";
// The no-pull list marks the pull as failed and finishes with the record the probe read, so the
// wait accepts only a replay that reaches the target.
const std::string kNoPullPg1 = "run nopull-pg1,finish-pg1,wait-pg1,promote-pg1,clear-pg1";
// pg2 has no seed record, so it never pulls, whatever the catalog holds.
const std::string kNoPullPg2 = "run nopull-pg2,finish-pg2,wait-pg2,promote-pg2,clear-pg2";
// maria's three pods: read its cursor and binlogs, plan and replay, then drop the cursor. A store
// with no cursor row, or with a dirty one, stops after the first.
const Strings kMaria = {"run bases,cursor-maria,binlogs-maria", "run plan-maria,replay-maria", "run dropcursor-maria"};
const std::string kEngine = "PromoteFull " + kInstallation;
const std::string kPromoted = "COMPLETED promoted; 2 services up";
const std::string kCatalogFailed = "read the standby and the artifact store: ";
const std::string kNotRead = "its volume was not read, so it can't be caught up and promoted: ";

// One row of the table: an edit to the default world, the exact call list expected, and the
// outcome string.
struct promoteCase {
  std::string name;
  std::function<void(world&)> edit;
  Strings calls;
  std::string outcome;
};

TEST(ClusterPromote, Table) {
  const std::vector<promoteCase> cases = {
      {"every standby caught up and promoted, then the engine's promote", [](world&) {},
       concat({kChecked, {kCatalogPod, kPullPg1, kNoPullPg2}, kMaria, {kEngine}}),
       kPromoted + "; replayLsn=pg1=0/3000060,pg2=0/4000000; appliedTo=mysql-bin.000003:855"},

      // ---- refused before any pod ----
      {"an unfinished seed refuses the promote", [](world& w) { w.port.holds.seeding["pg2"] = "bbbb2222"; }, kLookups,
       "FAILED promote refused: store \"pg2\": the seed from base bbbb2222 didn't finish (the agent stopped "
       "mid-seed), so the standby's PGDATA is incomplete and its database stays held down; promoting it would start "
       "a broken database; run a HYDRATE to re-seed it first"},
      {"the first unfinished seed in list order is named",
       [](world& w) { w.port.holds.seeding = {{"pg1", "bbbb1111"}, {"pg2", "bbbb2222"}}; },
       {"StandbyLayout pg1.inst.svc", "StandbyLayout pg2.inst.svc", "UnfinishedSeed pg1"},
       "FAILED promote refused: store \"pg1\": the seed from base bbbb1111 didn't finish (the agent stopped "
       "mid-seed), so the standby's PGDATA is incomplete and its database stays held down; promoting it would start "
       "a broken database; run a HYDRATE to re-seed it first"},
      {"a seeding marker that cannot be read refuses the promote",
       [](world& w) {
         // The marker read fails for the first store in list order, so pg2's marker is never
         // asked, and the refusal carries the read error.
         w.port.onUnfinishedSeed = [](const std::string&) { return Result<std::string>(Fail("hold file: EACCES")); };
       },
       {"StandbyLayout pg1.inst.svc", "StandbyLayout pg2.inst.svc", "UnfinishedSeed pg1"},
       "FAILED promote refused: store \"pg1\": the seeding marker can't be read, so the standby's PGDATA may be "
       "incomplete: hold file: EACCES; promoting it would start a broken database; run a HYDRATE to re-seed it "
       "first"},
      {"a store whose database cannot be found fails before any pod",
       [](world& w) {
         w.port.onLayout = [](const std::string& host) -> Result<backup::PGLayout> {
           // Only pg2 has no layout. Its seeding marker is never asked, and the failure reads
           // "promote:", not "promote refused:".
           if (host == "pg2.inst.svc") return Fail("no Deployment or StatefulSet named \"pg2\" runs the database");
           return standbyLayoutOf(host);
         };
       },
       {"StandbyLayout pg1.inst.svc", "StandbyLayout pg2.inst.svc", "UnfinishedSeed pg1"},
       "FAILED promote: store \"pg2\": no Deployment or StatefulSet named \"pg2\" runs the database"},
      {"an unfinished seed is told before a store that cannot be found",
       [](world& w) {
         // An unfinished seed is checked before the missing layout is reported, so the refusal
         // names pg2 even though pg1 cannot be found.
         w.port.holds.seeding["pg2"] = "bbbb2222";
         w.port.onLayout = [](const std::string& host) -> Result<backup::PGLayout> {
           if (host == "pg1.inst.svc") return Fail("no Deployment or StatefulSet named \"pg1\" runs the database");
           return standbyLayoutOf(host);
         };
       },
       {"StandbyLayout pg1.inst.svc", "StandbyLayout pg2.inst.svc", "UnfinishedSeed pg2"},
       "FAILED promote refused: store \"pg2\": the seed from base bbbb2222 didn't finish (the agent stopped "
       "mid-seed), so the standby's PGDATA is incomplete and its database stays held down; promoting it would start "
       "a broken database; run a HYDRATE to re-seed it first"},

      // ---- the catalog pod ----
      {"a catalog pod that was never made leaves every standby unread: nothing is promoted",
       [](world& w) { w.port.unmade = "bases"; }, concat({kChecked, {kCatalogPod}}),
       "FAILED promote: store \"pg1\": " + kNotRead + kCatalogFailed +
           "dr pod: pods \"tavrin-dr-op-pro-1-3f9a0c\" is forbidden: exceeded quota"},
      {"a catalog pod that failed before a probe: that store stops the promote before any store pod",
       [](world& w) { w.port.failing["probe-pg2"] = "mount: permission denied\n"; }, concat({kChecked, {kCatalogPod}}),
       "FAILED promote: store \"pg2\": " + kNotRead + kCatalogFailed +
           "step probe-pg2 failed: …mount: permission denied"},
      {"a probe whose log did not come back stops the promote, though the catalog pod succeeded",
       [](world& w) { w.port.unread = {"probe-pg1"}; }, concat({kChecked, {kCatalogPod}}),
       "FAILED promote: store \"pg1\": its volume was not read, so it can't be caught up and promoted"},
      {"without an artifact store no standby is read and nothing runs", [](world& w) { w.plan.Restic.RepoURL.clear(); },
       kChecked, "FAILED promote: store \"pg1\": " + kNotRead + backup::ErrNoArtifactStore.Text()},
      {"a catalog pod that failed after the probes: every standby takes the no-pull steps",
       [](world& w) { w.port.failing["ships-pg1"] = "Fatal: unable to open repository\n"; },
       concat({kChecked, {kCatalogPod, kNoPullPg1, kNoPullPg2}, kMaria, {kEngine}}),
       kPromoted + "; replayLsn=pg1=0/3000060,pg2=0/4000000; appliedTo=mysql-bin.000003:855"},
      {"a store pod failing after an unread catalog carries the catalog's error",
       [](world& w) {
         // The catalog fails after the probes were read, so pg1 still takes the no-pull steps. Its
         // later wait failure then carries the catalog error in "(catch-up: …)".
         w.port.failing["ships-pg1"] = "Fatal: unable to open repository\n";
         w.port.failing["wait-pg1"] = "#replay short 0/2FFFF00\nthe replay stopped short of 0/3000060\n";
       },
       concat({kChecked, {kCatalogPod, kNoPullPg1}}),
       "FAILED promote: store \"pg1\": step wait-pg1 failed: …#replay short 0/2FFFF00\nthe replay stopped short of "
       "0/3000060 (catch-up: " +
           kCatalogFailed + "step ships-pg1 failed: …Fatal: unable to open repository)"},
      {"a listing that does not read is a catalog error too",
       [](world& w) { w.port.printed["ships-pg2"] = "Fatal: wrong password\n"; },
       concat({kChecked, {kCatalogPod, kNoPullPg1, kNoPullPg2}, kMaria, {kEngine}}),
       kPromoted + "; replayLsn=pg1=0/3000060,pg2=0/4000000; appliedTo=mysql-bin.000003:855"},

      // ---- each standby ----
      {"a seed record whose base the catalog lacks takes the no-pull steps",
       [](world& w) { w.port.printed["probe-pg1"] = probeLog(true, recordOf("pg1", "eeee9999", "")); },
       concat({kChecked, {kCatalogPod, kNoPullPg1, kNoPullPg2}, kMaria, {kEngine}}),
       kPromoted + "; replayLsn=pg1=0/3000060,pg2=0/4000000; appliedTo=mysql-bin.000003:855"},
      {"a seed record naming no base takes the no-pull steps",
       [](world& w) { w.port.printed["probe-pg1"] = probeLog(true, recordOf("pg1", "", "cccc1111")); },
       concat({kChecked, {kCatalogPod, kNoPullPg1, kNoPullPg2}, kMaria, {kEngine}}),
       kPromoted + "; replayLsn=pg1=0/3000060,pg2=0/4000000; appliedTo=mysql-bin.000003:855"},
      {"a volume with no standby data at all is passed over and named",
       [](world& w) { w.port.printed["probe-pg2"] = probeLog(false, std::nullopt); },
       concat({kChecked, {kCatalogPod, kPullPg1}, kMaria, {kEngine}}),
       kPromoted + "; replayLsn=0/3000060; appliedTo=mysql-bin.000003:855; notStandby=pg2"},
      {"a volume that keeps a seed record but is no standby stops the promote before any store pod",
       [](world& w) { w.port.printed["probe-pg2"] = probeLog(false, recordOf("pg2", kBase, "")); },
       concat({kChecked, {kCatalogPod}}),
       "FAILED promote: store \"pg2\": its volume keeps the seed record of base aaaa1111 but is no standby, so it "
       "can't be caught up and promoted; run a HYDRATE to re-seed it first"},
      {"a target that is no LSN fails at its store",
       [](world& w) { w.params.LogPosition = "pg1=0/3000060,pg2=mysql-bin.000003:855"; },
       concat({kChecked, {kCatalogPod, kPullPg1}}),
       "FAILED promote: store \"pg2\": \"mysql-bin.000003:855\" is not an LSN"},
      {"a failing store pod ends the promote; the stores before it stay promoted",
       [](world& w) { w.port.failing["promote-pg2"] = "pg_promote: server closed the connection unexpectedly\n"; },
       concat({kChecked, {kCatalogPod, kPullPg1, kNoPullPg2}}),
       "FAILED promote: store \"pg2\": step promote-pg2 failed: …pg_promote: server closed the connection "
       "unexpectedly"},
      {"a wait that reports no position leaves the entry empty", [](world& w) { w.port.printed.erase("wait-pg2"); },
       concat({kChecked, {kCatalogPod, kPullPg1, kNoPullPg2}, kMaria, {kEngine}}),
       kPromoted + "; replayLsn=pg1=0/3000060,pg2=; appliedTo=mysql-bin.000003:855"},

      // ---- volumes that only the database's own pod may mount ----
      {"a store on a ReadWriteOncePod claim is not probed: it is passed over and named",
       [](world& w) { w.port.singleMount = {"pg1.inst.svc"}; },
       concat({kChecked, {"run probe-pg2,bases,ships-pg1,ships-pg2", kNoPullPg2}, kMaria, {kEngine}}),
       kPromoted + "; replayLsn=0/4000000; appliedTo=mysql-bin.000003:855; notStandby=pg1"},
      {"every PostgreSQL store on such a claim: no catalog pod",
       [](world& w) { w.port.singleMount = {"pg1.inst.svc", "pg2.inst.svc"}; }, concat({kChecked, kMaria, {kEngine}}),
       kPromoted + "; appliedTo=mysql-bin.000003:855; notStandby=pg1,pg2"},
      {"passed over for its claim and for its probe: named in plan order",
       [](world& w) {
         // pg2 sits on a claim and pg1 probes as no standby. Neither is promoted, and both are
         // named in plan order, pg1 then pg2.
         w.port.singleMount = {"pg2.inst.svc"};
         w.port.printed["probe-pg1"] = probeLog(false, std::nullopt);
       },
       concat({kChecked, {"run probe-pg1,bases,ships-pg1,ships-pg2"}, kMaria, {kEngine}}),
       kPromoted + "; appliedTo=mysql-bin.000003:855; notStandby=pg1,pg2"},
      {"a volume whose access modes cannot be read stops the promote before any pod",
       [](world& w) { w.port.volumeUnread = "pg2.inst.svc"; }, kChecked,
       "FAILED promote: store \"pg2\": read its volume: list pods: 403 Forbidden"},

      // ---- the binlog standbys ----
      {"a binlog store without a cursor is passed over and named",
       [](world& w) { w.port.printed["cursor-maria"] = kNoCursorLog; },
       concat({kChecked, {kCatalogPod, kPullPg1, kNoPullPg2, kMaria[0], kEngine}}),
       kPromoted + "; replayLsn=pg1=0/3000060,pg2=0/4000000; notStandby=maria"},
      {"stores of both kinds passed over are named in list order",
       [](world& w) {
         // A probe and a missing cursor pass over stores of both kinds. pg1 comes first because it
         // precedes maria in the plan.
         w.port.printed["cursor-maria"] = kNoCursorLog;
         w.port.printed["probe-pg1"] = probeLog(false, std::nullopt);
       },
       concat({kChecked, {kCatalogPod, kNoPullPg2, kMaria[0], kEngine}}),
       kPromoted + "; replayLsn=0/4000000; notStandby=pg1,maria"},
      {"a binlog standby that fails stops the promote before the engine's",
       [](world& w) { w.port.printed["cursor-maria"] = cursorLog(1); },
       concat({kChecked, {kCatalogPod, kPullPg1, kNoPullPg2, kMaria[0]}}),
       "FAILED promote: store \"maria\": the standby's last binlog replay did not finish (cursor "
       "mysql-bin.000003:855); hydrate it again before promoting"},

      // ---- the engine's promote ----
      {"a failed engine promote is told as it is, without positions",
       [](world& w) { w.control->err = Error("apply installation: the operator did not report within 5m0s"); },
       concat({kChecked, {kCatalogPod, kPullPg1, kNoPullPg2}, kMaria, {kEngine}}),
       "FAILED promote: apply installation: the operator did not report within 5m0s"},
      {"a failed engine promote does not name the stores passed over",
       [](world& w) {
         // The engine failure is reported as it is; maria, though passed over, is not named.
         w.port.printed["cursor-maria"] = kNoCursorLog;
         w.control->err = Error("apply installation: conflict");
       },
       concat({kChecked, {kCatalogPod, kPullPg1, kNoPullPg2, kMaria[0], kEngine}}),
       "FAILED promote: apply installation: conflict"},
  };
  // Every case gets a fresh world, so holds, calls, runs and hooks from one case never reach the
  // next. SCOPED_TRACE tags failures with the case name.
  for (const promoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    world w;
    c.edit(w);
    const maintenanceMarker m = w.run();
    EXPECT_EQ(outcome(m), c.outcome);
    // Even a refused or failed promotion carries the operation's id.
    EXPECT_EQ(m.OpId, "op-pro-1");
    EXPECT_EQ(w.port.calls, c.calls);
  }
}

// Checks what each pod is run with, not just which pods run and in what order.
TEST(ClusterPromote, StorePodsRunUnderTheOperationWithTheStoresOptions) {
  world w;
  ASSERT_EQ(outcome(w.run()), kPromoted + "; replayLsn=pg1=0/3000060,pg2=0/4000000; appliedTo=mysql-bin.000003:855");
  // Six pods run: the catalog pod, pg1, pg2, then maria's three.
  ASSERT_EQ(w.port.runs.size(), 6u);
  // The catalog pod and maria's first pod carry no store name in their options (index 0 and 3).
  // Each of the other pods carries its store's name.
  const Strings stores = {"", "pg1", "pg2", "", "maria", "maria"};
  for (size_t i = 0; i < w.port.runs.size(); ++i) {
    const podRun& r = w.port.runs[i];
    SCOPED_TRACE(Join(r.names(), ","));
    EXPECT_EQ(r.opId, "op-pro-1");
    EXPECT_EQ(r.installation, kInstallation);
    EXPECT_EQ(r.opts.Labels, opPodOptions(w.rev, w.params, stores[i], 0).Labels);
    EXPECT_EQ(r.opts.WorkBytes, 0);
  }
  // The wait of each store is for its own target, in the promote mode; the
  // finish of a standby without a pull writes back the record it had.
  const backup::Step& wait1 = w.port.runs[1].steps[3];
  ASSERT_EQ(wait1.Name, "wait-pg1");
  EXPECT_THAT(std::vector<std::string>(wait1.Argv.begin() + 3, wait1.Argv.begin() + 6),
              ElementsAre("wait", "promote", "0/3000060"));
  // pg2 has no pull, so its wait is the third step, after nopull and finish.
  const backup::Step& wait2 = w.port.runs[2].steps[2];
  ASSERT_EQ(wait2.Name, "wait-pg2");
  EXPECT_THAT(std::vector<std::string>(wait2.Argv.begin() + 3, wait2.Argv.begin() + 6),
              ElementsAre("wait", "promote", "0/4000000"));
  // The pull of pg1 goes on after the record's last ship and writes the
  // record with the newest ship.
  const backup::Step& finish1 = w.port.runs[1].steps[2];
  ASSERT_EQ(finish1.Name, "finish-pg1");
  EXPECT_EQ(finish1.Env,
            (std::map<std::string, std::string>{{"TAVRIN_SEED", wal::seedJSON(recordOf("pg1", kBase, "cccc3333"))}}));
  EXPECT_EQ(finish1.Argv.back(), "1");
}

// With no PostgreSQL store there are no layout or marker lookups and no catalog pod. Only maria's
// three pods run, then the engine.
TEST(ClusterPromote, MariaDBStoresAloneStartNoCatalogPod) {
  world w;
  w.plan.Stores = {storePlan("maria", "mysql")};
  EXPECT_EQ(outcome(w.run()), kPromoted + "; appliedTo=mysql-bin.000003:855");
  EXPECT_EQ(w.port.calls, concat({kMaria, {kEngine}}));
}

TEST(ClusterPromote, NoStreamStoresGoStraightToTheEngine) {
  world w;
  // An empty Streams map leaves no store streamed: no lookups and no binlog pods run, and the
  // message carries no positions.
  w.plan.Streams = std::map<std::string, std::string>{};
  EXPECT_EQ(outcome(w.run()), kPromoted);
  EXPECT_EQ(w.port.calls, Strings{kEngine});
}

}  // namespace
}  // namespace tavrin::ops::cluster::promote_test
