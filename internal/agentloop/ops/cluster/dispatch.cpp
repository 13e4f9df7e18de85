// The dispatch of a cluster's DR operations: which runner carries an
// operation out, tested in a fixed order. The plan, the fence and promote of
// the failover route and the outcome records are the host dispatch's own;
// only the runners differ.
#include <fmt/format.h>

#include "internal/agentloop/ops/cluster/pitr.h"
#include "internal/agentloop/ops/cluster/routes.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tavrin::ops::cluster {

namespace {

// What offers the sweep of old DR pods: the continuous tier, or the standby's
// operations, which hold it too.
k8s::DrContinuous* sweeper(const DrEnv& env) {
  if (env.ports.continuous) return env.ports.continuous.get();
  return env.ports.standby.get();
}

// The plan of the operation's DR parameters, with the streams the current
// revision's bundle declares: the host dispatch's plan, shared.
Result<backup::Plan> clusterPlan(const DrEnv& env, const revision::Revision* current,
                                 const transport::PendingMaintenance& op) {
  const std::string stateRoot = env.engine ? env.engine->StateRoot() : std::string();
  TAVRIN_ASSIGN(backup::Plan plan, planFromDrParams(*op.Params.Dr, drWorkDir(stateRoot, op.OpID), env.ident.get()));
  plan.Streams = streamsFor(env, current);
  return plan;
}

// The record that an operation's pods were started: an agent killed while
// they ran finds it at its next start, and the operation is not run a second
// time (its pods are swept). Written before the first pod; a record that
// cannot be written stops nothing.
std::optional<maintenanceMarker> startOnce(const Context& ctx, const DrEnv& env,
                                           const transport::PendingMaintenance& op) {
  if (!env.engine) return std::nullopt;
  const std::string work = drWorkDir(env.engine->StateRoot(), op.OpID);
  const std::string record = fs::Join(work, kStartedRecord);
  if (fs::Exists(record)) {
    return drFailed(op, AsciiLower(op.Type) + ": the agent stopped while this operation ran; it is not run again");
  }
  Status st = fs::MkdirAll(work, 0700);
  if (st) st = fs::WriteFileAtomic(record, op.Type + "\n", 0600);
  if (!st) env.log.WarnCtx(ctx, "DR start record not written", {{"path", record}, {"error", st.error()}});
  return std::nullopt;
}

bool clusterPromoteTakes(const DrEnv& env, const revision::Revision* current, const transport::PendingMaintenance& op) {
  return env.ports.standby && op.Type == "PROMOTE" && current != nullptr && op.Params.Dr &&
         !op.Params.Dr->Stores.empty();
}

}  // namespace

maintenanceMarker runClusterDrOp(const Context& ctx, const DrEnv& env, const revision::Revision* current,
                                 const transport::PendingMaintenance& op) {
  const std::string lower = AsciiLower(op.Type);
  // Pods of earlier runs, ended or stuck, go first; one that cannot be
  // deleted now is tried again by the next operation.
  if (k8s::DrContinuous* sweep = sweeper(env); sweep != nullptr && current != nullptr) {
    if (Status st = sweep->SweepDrPods(ctx, *current); !st) {
      env.log.WarnCtx(ctx, "old DR pods not swept", {{"error", st.error()}});
    }
  }

  if (clusterPromoteTakes(env, current, op)) {
    auto plan = clusterPlan(env, current, op);
    if (!plan) return drFailed(op, "promote: " + plan.error().Text());
    return runClusterPromote(ctx, env, *env.ports.standby, *current, op, *plan);
  }
  if (auto m = runDrFailoverOp(ctx, env.engine.get(), current, op)) return *m;

  if (!op.Params.Dr) return drFailed(op, "DR op missing dr params");
  if (hasExternalStore(op)) {
    return drFailed(op,
                    lower + ": a database you manage is not supported on the " + runtimeLabel(env.kind) + " runtime");
  }
  if (!env.ports.pods || current == nullptr) return drFailed(op, lower + ": no current revision to run the DR pod for");
  auto plan = clusterPlan(env, current, op);
  if (!plan) return drFailed(op, plan.error().Text());

  if (auto m = startOnce(ctx, env, op)) return *m;
  if (auto m = runClusterT2(ctx, env, *current, op, *plan)) return *m;
  const std::unique_ptr<backup::StepRunner> steps = env.ports.pods->DrStepRunner(*current, op.OpID, {});
  if (env.ports.standby) {
    if (auto m = runClusterStandby(ctx, env, *env.ports.standby, *steps, *current, op, *plan)) return *m;
  }

  if (op.Type == "DRILL" || op.Type == "VERIFY") return runClusterVerify(ctx, env, *steps, op, *plan);
  if (op.Type == "PRUNE") return runDrPrune(ctx, env, resticPodRunner(*steps, plan->Restic), op);
  if (op.Type == "HYDRATE") return runClusterHydrate(ctx, env, *steps, op, *plan);
  if (op.Type == "SYNC_FILES") return runClusterSyncFiles(ctx, env, *steps, op, *plan);
  return runClusterSnapshot(ctx, env, *steps, op, *plan);
}

std::vector<checks::CheckResult> clusterPrecheck(const DrEnv& env, const revision::Revision* current,
                                                 const transport::PendingMaintenance& op) {
  if (hasExternalStore(op)) {
    return {checks::NewResult("dr-host-db-runtime", "Database you manage", "", checks::kFailed,
                              "A database you manage is not supported on the " + runtimeLabel(env.kind) + " runtime",
                              "")};
  }
  if (continuousTierTakes(op) && !env.ports.continuous) {
    return {checks::NewResult("dr-supported", "Disaster-recovery support", "", checks::kFailed,
                              "Continuous log shipping (WAL ships, physical bases, the replication probe) is not "
                              "supported by this " +
                                  runtimeLabel(env.kind) + " engine",
                              "")};
  }
  if ((op.Type == "VERIFY" || op.Type == "DRILL") && op.Params.Dr && !op.Params.Dr->TargetTime.empty()) {
    const transport::DrParams& params = *op.Params.Dr;
    // Only the stores' names and engines and the bundle's streams decide
    // whether the point-in-time route takes the operation; nothing is
    // unsealed.
    backup::Plan plan;
    for (const auto& s : params.Stores) {
      backup::StorePlan sp;
      sp.Spec.Name = s.Name;
      sp.Spec.Engine = s.Engine;
      plan.Stores.push_back(std::move(sp));
    }
    plan.Streams = streamsFor(env, current);
    // Whether the snapshot is a dump only the artifact store can tell: the
    // run refuses that one.
    if (!hasStreams(plan) || !env.ports.standby) {
      return {checks::NewResult(
          "dr-target-time", "Recovery target time", "", checks::kFailed,
          "targetTime " + params.TargetTime + " cannot be honoured: " + unhonouredTarget(env, params, plan),
          "Leave the target time out to verify the snapshot as it was taken.")};
    }
    if (!validTargetTime(params.TargetTime) && standbyRouteTakes(op, plan)) {
      return {checks::NewResult("dr-target-time", "Recovery target time", "", checks::kFailed,
                                "targetTime " + params.TargetTime + " is not RFC 3339",
                                "Give the time with its zone, such as 2025-03-01T12:00:00Z or "
                                "2025-03-01T12:00:00.5+01:00, with at most nine fraction digits.")};
    }
  }
  if (op.Type == "SNAPSHOT" && op.Params.Dr && op.Params.Dr->BaseMode == "FS_SNAPSHOT") {
    return {checks::NewResult("dr-supported", "Disaster-recovery support", "", checks::kFailed,
                              "Filesystem snapshots are not supported on the " + runtimeLabel(env.kind) + " runtime",
                              "Take a dump snapshot instead.")};
  }
  return {};
}

}  // namespace tavrin::ops::cluster
