// VERIFY and DRILL of a plan with stream stores on a cluster, to a point in
// time or to the end of the shipped logs. Every stream store is recovered in
// a scratch server inside a DR step pod of its own, on an ephemeral work
// volume, one pod at a time in the order of the plan's stores; the other
// stores go through the dump verification into staging databases.
#include "internal/agentloop/ops/cluster/pitr.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

#include "internal/agentloop/ops/cluster/binlog_standby.h"
#include "internal/agentloop/ops/cluster/continuous.h"
#include "internal/agentloop/ops/cluster/standby.h"
#include "internal/agentloop/ops/dr_plan.h"
#include "internal/backup/binlog/cluster/cluster_pitr.h"
#include "internal/backup/clustersteps.h"
#include "internal/backup/wal/cluster_pitr.h"
#include "internal/backup/wal/pitr.h"
#include "internal/base/strings.h"

namespace tavrin::ops::cluster {

namespace {

double secondsBetween(TimePoint from, TimePoint to) { return std::chrono::duration<double>(to - from).count(); }

// The options of a check pod: its own fixed name, so that a run of the same
// operation after a restart replaces what an earlier one left, and a work
// volume that is a claim whatever its size, since the scratch server's copy
// of the data does not fit a node's spare disk.
k8s::DrPodOptions checkPodOptions(const revision::Revision& rev, const transport::PendingMaintenance& op,
                                  const std::string& store, std::int64_t workBytes) {
  k8s::DrPodOptions opts = podOptions(rev, drParamsOf(op), store, k8s::kDrRolePitr, workBytes);
  opts.Name = k8s::PitrPodName(op.OpId, store);
  opts.Ephemeral = true;
  return opts;
}

// What one check pod gave: the logs of its steps (those that could be read,
// when it failed), its failure and how long it ran.
struct checkRun {
  backup::StepLogs logs{};
  Status status{};
  TimePoint start{};
  TimePoint end{};
};

checkRun runCheckPod(const Context& ctx, const DrEnv& env, k8s::DrContinuous& t2, const revision::Revision& rev,
                     const transport::PendingMaintenance& op, const std::vector<backup::Step>& steps,
                     const k8s::DrPodOptions& opts) {
  checkRun out;
  out.start = env.now();
  auto logs = t2.RunDrStepsLogs(ctx, rev, op.OpId, steps, opts);
  out.end = env.now();
  if (logs) {
    out.logs = std::move(*logs);
  } else {
    out.logs = logsOfFailure(logs.error());
    out.status = Fail(logs.error());
  }
  return out;
}

// The sums over the whole operation.
struct totals {
  double restore = 0;
  double replay = 0;
  std::vector<std::string> recoveredTo{};

  void add(const backup::PITRResult& r) {
    restore += r.RestoreSeconds;
    replay += r.ReplaySeconds;
    if (!r.RecoveredTo.empty()) recoveredTo.push_back(r.RecoveredTo);
  }
};

}  // namespace

std::int64_t wholeSeconds(double seconds) {
  // Also false for NaN.
  if (!(seconds > 0)) return 0;
  // 2^63, the first double no int64 holds; every double below it converts.
  if (seconds >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(seconds);
}

std::string unhonouredTarget(const DrEnv& env, const transport::DrParams& params, const backup::Plan& plan) {
  if (hasStreams(plan) && !env.ports.standby) return "this engine runs no point-in-time check";
  return dumpTargetReason(params, plan);
}

bool validTargetTime(std::string_view text) { return text.empty() || wal::pitrTarget(text).has_value(); }

binlogPITR pitrClusterBinlog(const Context& ctx, const DrEnv& env, k8s::DrContinuous& t2, const revision::Revision& rev,
                             const transport::PendingMaintenance& op, const backup::Plan& plan) {
  const transport::DrParams& params = drParamsOf(op);
  const std::vector<binlog::ClusterBinlogStandby> standbys = clusterBinlogStandbys(params, helperImage(t2), plan);
  binlogPITR out;
  if (standbys.empty()) return out;
  // The replay is planned by the agent's own dr-helper inside the pod.
  if (standbys.front().AgentImage.empty()) {
    out.err = Fail(ErrNoHelperImage);
    return out;
  }
  auto catalog = clusterBinlogCatalog(ctx, t2, rev, standbys, false, op, params.SnapshotID);
  if (!catalog) {
    out.err = Fail(catalog.error());
    return out;
  }
  for (const binlog::ClusterBinlogStandby& sb : standbys) {
    const std::string& store = sb.Store.Spec.Name;
    const binlog::ClusterBinlogPITR check{.PairingID = sb.PairingID,
                                          .Epoch = sb.Epoch,
                                          .Store = sb.Store,
                                          .Restic = plan.Restic,
                                          .AgentImage = sb.AgentImage,
                                          .BaseID = params.SnapshotID,
                                          .TargetTime = params.TargetTime,
                                          .Assertions = plan.Assertions};
    auto built = check.Steps(*catalog);
    if (!built) {
      out.err = Fail(storeError(store, built.error()));
      return out;
    }
    if (!built->Reason.empty()) {
      out.reason = built->Reason;
      return out;
    }
    const checkRun ran =
        runCheckPod(ctx, env, t2, rev, op, built->Steps, checkPodOptions(rev, op, store, check.WorkBytes(*catalog)));
    const backup::PITRResult r = check.Result(ran.logs, ran.status, secondsBetween(ran.start, ran.end));
    if (!r.OK) {
      out.reason = r.Reason;
      return out;
    }
    out.restoreSeconds += r.RestoreSeconds;
    out.replaySeconds += r.ReplaySeconds;
    if (!r.RecoveredTo.empty()) out.recoveredTo.push_back(r.RecoveredTo);
  }
  return out;
}

maintenanceMarker runClusterPITR(const Context& ctx, const DrEnv& env, k8s::DrStandby& standby,
                                 backup::StepRunner& steps, const revision::Revision& rev,
                                 const transport::PendingMaintenance& op, const backup::Plan& plan,
                                 const wal::Catalog& catalog) {
  const transport::DrParams& params = drParamsOf(op);
  const std::string word = AsciiLower(op.Type);
  totals sum;

  for (const backup::StorePlan& sp : streamed(plan, "postgres")) {
    const std::string& store = sp.Spec.Name;
    // The scratch server runs what the standby's own database runs, so that
    // its extensions and version match the base; without the layout, the
    // store's own image is the next best.
    auto layout = standby.StandbyLayout(ctx, rev, sp.Target.Host);
    const wal::ClusterPITR check{.PairingID = params.PairingID,
                                 .Store = sp,
                                 .Image = layout ? layout->Image : sp.Image,
                                 .Restic = plan.Restic,
                                 .BaseID = params.SnapshotID,
                                 .TargetTime = params.TargetTime,
                                 .Assertions = plan.Assertions};
    auto built = check.Steps(catalog);
    if (!built) return drFailed(op, fmt::format("{}: store {}: {}", word, Quote(store), built.error().Text()));
    if (!built->Reason.empty()) return drFailed(op, word + " failed: " + built->Reason);
    const checkRun ran = runCheckPod(ctx, env, standby, rev, op, built->Steps,
                                     checkPodOptions(rev, op, store, check.WorkBytes(catalog)));
    const backup::PITRResult r = check.Result(ran.logs, ran.status, ran.end - ran.start);
    if (!r.OK) return drFailed(op, word + " failed: " + r.Reason);
    sum.add(r);
  }

  binlogPITR mariadb = pitrClusterBinlog(ctx, env, standby, rev, op, plan);
  if (!mariadb.err) return drFailed(op, word + ": " + mariadb.err.error().Text());
  if (!mariadb.reason.empty()) return drFailed(op, word + " failed: " + mariadb.reason);
  sum.restore += mariadb.restoreSeconds;
  sum.replay += mariadb.replaySeconds;
  sum.recoveredTo.insert(sum.recoveredTo.end(), mariadb.recoveredTo.begin(), mariadb.recoveredTo.end());

  if (const backup::Plan rest = restPlan(plan); !rest.Stores.empty()) {
    const std::string prefix = stagingPrefix("v", params, op.OpId);
    auto list = backup::VerifySteps(restSnapshot(params), prefix, rest);
    if (!list) return drFailed(op, word + ": " + list.error().Text());
    const TimePoint start = env.now();
    auto ran = steps.RunSteps(ctx, *list);
    sum.restore += secondsBetween(start, env.now());
    // The staging copies go whether the check passed, failed or was
    // cancelled.
    tearDownStaging(env, steps, prefix, rest);
    if (!ran) return drFailed(op, word + " failed: " + ran.error().Text());
  }

  const std::string suffix = sum.recoveredTo.empty() ? "" : "; recoveredTo=" + Join(sum.recoveredTo, ",");
  if (op.Type == "DRILL") {
    // The platform reads restoreSeconds as the whole time to recover, the
    // replay included; the replay alone is told beside it.
    return drCompleted(op, fmt::format("drill ok; restoreSeconds={}; replaySeconds={}{}",
                                       wholeSeconds(sum.restore + sum.replay), wholeSeconds(sum.replay), suffix));
  }
  return drCompleted(op, "verified " + params.SnapshotID + suffix);
}

std::optional<maintenanceMarker> runClusterStandbyPITR(const Context& ctx, const DrEnv& env, k8s::DrStandby& standby,
                                                       backup::StepRunner& steps, const revision::Revision& rev,
                                                       const transport::PendingMaintenance& op,
                                                       const backup::Plan& plan) {
  const transport::DrParams& params = drParamsOf(op);
  const std::string word = AsciiLower(op.Type);
  if (!validTargetTime(params.TargetTime)) {
    return drFailed(op, word + ": targetTime " + params.TargetTime + " is not RFC 3339");
  }
  standbyCatalog read = clusterCatalog(ctx, standby, rev, {}, false, op, plan);
  if (!read.err) return drFailed(op, word + ": " + read.err.error().Text());
  // A snapshot that is no base of the pairing is a dump: the dump verify or
  // drill takes it. With a physical base mode the check goes ahead and its
  // steps refuse a snapshot the catalog does not hold.
  if (params.BaseMode != "PHYSICAL" && !read.catalog.IsBase(params.SnapshotID)) return std::nullopt;
  return runClusterPITR(ctx, env, standby, steps, rev, op, plan, read.catalog);
}

}  // namespace tavrin::ops::cluster
