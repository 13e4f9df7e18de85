// PROMOTE of a standby installation on a cluster. Before the engine brings
// the installation up as the primary, every warm PostgreSQL standby gets a
// final catch-up on the shipped WAL, is waited for until its replay reaches
// what the platform saw shipped, is promoted out of recovery and cleared of
// its standby state, all in one DR step pod per store; then every binlog
// standby gets its final catch-up and loses its cursor. One pod at a time, in
// the order of the plan's stores; the first store that fails ends the
// operation and the engine's promote does not run, so the installation stays
// a standby.
//
// A promotion never leaves a database of the installation behind without
// saying so. Which stores are promoted, which are passed over and which stop
// the operation:
//   - A PostgreSQL stream store whose volume the catalog pod's probe shows
//     to be a standby is caught up and promoted (a standby without a seed
//     record is caught up without a pull, so only a replay that reaches the
//     target will do).
//   - A store with no standby data at all is passed over and named after
//     "notStandby=" in the completed message: a PostgreSQL store whose probe
//     was read and shows neither a standby nor a seed record, a PostgreSQL
//     store whose database volume is a ReadWriteOncePod claim (no pod but
//     the database's own may mount it, so it is never probed: a HYDRATE
//     gives it no standby, only dump restores), and a MariaDB store whose
//     server holds no cursor row (it was never hydrated, or an earlier
//     promotion already dropped its cursor).
//   - Any other PostgreSQL store fails the operation, before a single store
//     is caught up or promoted: one whose database cannot be found (no
//     layout); one whose volume's access modes cannot be read; one whose
//     volume the catalog pod did not probe (the pod failed at or before its
//     probe step, or the probe's log could not be read; a pod that never ran
//     leaves every store so); and one whose volume keeps a seed record but
//     is no standby (its data may stand anywhere; a HYDRATE makes it a
//     standby again).
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentloop/ops/cluster/binlog_standby.h"
#include "internal/agentloop/ops/cluster/continuous.h"
#include "internal/agentloop/ops/cluster/routes.h"
#include "internal/agentloop/ops/cluster/standby.h"
#include "internal/agentloop/ops/dr_plan.h"
#include "internal/base/strings.h"

namespace tavrin::ops::cluster {

namespace {

const std::string kUnfinishedClosing = "promoting it would start a broken database; run a HYDRATE to re-seed it first";

maintenanceMarker promoteFailed(const transport::PendingMaintenance& op, const Error& err) {
  return drFailed(op, "promote: " + err.Text());
}

// One warm standby to promote, with the seed record its probe read (an empty
// one when it has none).
struct warmStandby {
  const wal::ClusterStandby* standby = nullptr;
  wal::StandbyState record{};
};

// The standbys the catalog pod's probes show, in list order: those to
// promote, and those without any standby data.
struct probedStandbys {
  std::vector<warmStandby> promote{};
  std::vector<std::string> notStandby{};
};

// Decides every standby's fate from the probes before any of them is
// touched: a store that cannot be promoted fails here, while all of them are
// still standbys that can follow the primary again.
Result<probedStandbys> sortProbed(const std::vector<wal::ClusterStandby>& standbys, const standbyCatalog& read) {
  // The step the catalog pod failed at printed something, but not
  // necessarily the whole probe.
  const backup::StepFailure* failed = read.err ? nullptr : As<backup::StepFailure>(read.err.error());
  probedStandbys out;
  for (const wal::ClusterStandby& s : standbys) {
    const std::string probeStep = s.StepName("probe");
    if (!read.logs.contains(probeStep) || (failed != nullptr && failed->Step == probeStep)) {
      std::string text =
          fmt::format("store {}: its volume was not read, so it can't be caught up and promoted", Quote(s.name()));
      if (!read.err) return Fail(Error(text + ": " + read.err.error().Text(), read.err.error()));
      return Fail(std::move(text));
    }
    const wal::standbyProbe probe = s.ParseProbe(read.logs);
    if (probe.Standby) {
      out.promote.push_back({.standby = &s, .record = probe.Record.value_or(wal::StandbyState{})});
    } else if (probe.Record) {
      return Fail(fmt::format(
          "store {}: its volume keeps the seed record of base {} but is no standby, so it can't be caught up and "
          "promoted; run a HYDRATE to re-seed it first",
          Quote(s.name()), probe.Record->Base));
    } else {
      out.notStandby.push_back(s.name());
    }
  }
  return out;
}

// The final catch-up, the wait for the platform's target, the promotion and
// the removal of the standby's state, in one DR step pod; the position the
// replay reached.
Result<std::string> promoteStandby(const Context& ctx, k8s::DrStandby& standby, const revision::Revision& rev,
                                   const transport::PendingMaintenance& op, const warmStandby& w,
                                   const standbyCatalog& read) {
  const wal::ClusterStandby& s = *w.standby;
  const transport::DrParams params = drParamsOf(op);
  const std::string target = positionFor(params.LogPosition, s.name(), "postgres");
  TAVRIN_ASSIGN(backup::Step wait, s.WaitStep("promote", target));

  // Without the list of ships, or without a base that the record continues,
  // nothing can be pulled: what the inbox holds is moved in, and the pull is
  // marked as failed, so that the wait accepts nothing short of the target.
  std::vector<backup::Step> steps;
  bool pulled = false;
  if (read.err && !w.record.Base.empty()) {
    if (auto pull = s.PullSteps(w.record, read.catalog, true, true)) {
      steps = std::move(pull->Steps);
      pulled = true;
    }
  }
  if (!pulled) steps = {s.PullFailedStep(), s.FinishStep(w.record, true)};
  steps.push_back(std::move(wait));
  steps.push_back(s.PromoteStep());
  steps.push_back(s.ClearStep());

  auto ran = standby.RunDrStepsLogs(ctx, rev, op.OpId, steps, opPodOptions(rev, params, s.name(), 0));
  if (!ran) {
    if (!read.err) {
      return Fail(Error(fmt::format("{} (catch-up: {})", ran.error().Text(), read.err.error().Text()), ran.error()));
    }
    return Fail(ran.error());
  }
  return s.ParseWait(*ran);
}

// Whether the binlog promotion reported the store: "<store>=<position>", a
// binlog position holding no "=".
bool reported(const std::vector<std::string>& entries, const std::string& store) {
  for (const std::string& e : entries) {
    const size_t eq = e.rfind('=');
    if (eq != std::string::npos && std::string_view(e).substr(0, eq) == store) return true;
  }
  return false;
}

}  // namespace

maintenanceMarker runClusterPromote(const Context& ctx, const DrEnv& env, k8s::DrStandby& standby,
                                    const revision::Revision& rev, const transport::PendingMaintenance& op,
                                    const backup::Plan& plan) {
  standbyList list = clusterStandbys(ctx, standby, rev, op, plan);
  if (Status st = unfinishedSeedError(standby, rev, list.standbys, kUnfinishedClosing); !st) {
    return drFailed(op, "promote refused: " + st.error().Text());
  }
  // A store whose database cannot be found cannot be caught up: the
  // installation would start it on whatever its volume holds.
  if (!list.err) return promoteFailed(op, list.err.error());
  // A store on a ReadWriteOncePod claim has no standby to promote, and the
  // catalog pod could not start beside its database to probe it: no store's
  // probe would be read.
  auto singleMount = leaveOutReadWriteOncePod(ctx, standby, rev, list.standbys);
  if (!singleMount) return promoteFailed(op, singleMount.error());

  std::vector<std::string> replayed;
  std::vector<std::string> probedNotStandby;
  if (!list.standbys.empty()) {
    // A catalog that could not be read only changes how each standby
    // catches up; the probes that were read still count.
    const standbyCatalog read = clusterCatalog(ctx, standby, rev, list.standbys, true, op, plan);
    auto probed = sortProbed(list.standbys, read);
    if (!probed) return promoteFailed(op, probed.error());
    probedNotStandby = std::move(probed->notStandby);
    for (const warmStandby& w : probed->promote) {
      auto lsn = promoteStandby(ctx, standby, rev, op, w, read);
      if (!lsn) return promoteFailed(op, storeError(w.standby->name(), lsn.error()));
      replayed.push_back(w.standby->name() + "=" + *lsn);
    }
  }
  // The PostgreSQL stores passed over, in plan order.
  std::vector<std::string> notStandby;
  for (const std::string& name : standbyNames(plan)) {
    auto among = [&](const std::vector<std::string>& names) { return std::ranges::find(names, name) != names.end(); };
    if (among(*singleMount) || among(probedNotStandby)) notStandby.push_back(name);
  }

  auto applied = promoteClusterBinlog(ctx, standby, rev, op, plan);
  if (!applied) return promoteFailed(op, applied.error());
  for (const backup::StorePlan& sp : streamed(plan, "mysql")) {
    if (!reported(*applied, sp.Spec.Name)) notStandby.push_back(sp.Spec.Name);
  }

  maintenanceMarker m = runDrFailoverOp(ctx, env.engine.get(), &rev, op)
                            .value_or(drFailed(op, "promote: " + op.Type + " is no promotion"));
  if (m.State != kOutcomeCompleted) return m;
  if (!replayed.empty()) m.Message += "; replayLsn=" + positions(replayed);
  if (!applied->empty()) m.Message += "; appliedTo=" + positions(*applied);
  if (!notStandby.empty()) m.Message += "; notStandby=" + Join(notStandby, ",");
  return m;
}

}  // namespace tavrin::ops::cluster
