// The dispatch of a cluster's DR operations: which runner carries an
// operation out, tested in a fixed order. The plan, the fence and promote of
// the failover route and the outcome records are the host dispatch's own;
// only the runners differ.
#include <fmt/format.h>

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentloop/ops/cluster/pitr.h"
#include "internal/agentloop/ops/cluster/routes.h"
#include "internal/backup/clustersteps.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/engine/k8s/drport.h"

namespace tavrin::ops::cluster {

namespace {

// What offers the sweep of old DR pods and the removal of one operation's:
// the continuous tier, or the standby's operations, which hold it too.
k8s::DrContinuous* sweeper(const DrEnv& env) {
  if (env.ports.continuous) return env.ports.continuous.get();
  return env.ports.standby.get();
}

// The plan of the operation's DR parameters, with the streams the current
// revision's bundle declares: the host dispatch's plan, shared.
Result<backup::Plan> clusterPlan(const DrEnv& env, const revision::Revision* current,
                                 const transport::PendingMaintenance& op) {
  const std::string stateRoot = env.engine ? env.engine->StateRoot() : std::string();
  TAVRIN_ASSIGN(backup::Plan plan, planFromDrParams(*op.Params.Dr, drWorkDir(stateRoot, op.OpId), env.ident.get()));
  plan.Streams = streamsFor(env, current);
  return plan;
}

// The record that an operation's pods were started: an agent killed while
// they ran finds it at its next start, and the operation is not run a second
// time. Written before the first pod; a record that cannot be written stops
// nothing.
void markStarted(const Context& ctx, const DrEnv& env, const transport::PendingMaintenance& op) {
  if (!env.engine) return;
  const std::string work = drWorkDir(env.engine->StateRoot(), op.OpId);
  const std::string record = fs::Join(work, kStartedRecord);
  Status st = fs::MkdirAll(work, 0700);
  if (st) st = fs::WriteFileAtomic(record, op.Type + "\n", 0600);
  if (!st) env.log.WarnCtx(ctx, "DR start record not written", {{"path", record}, {"error", st.error()}});
}

bool startedBefore(const DrEnv& env, const transport::PendingMaintenance& op) {
  return env.engine && fs::Exists(fs::Join(drWorkDir(env.engine->StateRoot(), op.OpId), kStartedRecord));
}

// What clearing away a cut operation's leftovers came to: each thing
// removed, and each that is still there with the reason.
struct leftovers {
  std::vector<std::string> removed{};
  std::vector<std::string> kept{};
};

// The operation's DR pods, running or ended, and their Secrets. Whether
// every one of them is gone.
bool removeCutPods(const DrEnv& env, const revision::Revision& rev, const transport::PendingMaintenance& op,
                   leftovers& out) {
  k8s::DrContinuous* port = sweeper(env);
  if (port == nullptr) {
    out.kept.push_back("its DR pods: this engine offers no removal of DR pods");
    return false;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), kTeardownLimit);
  auto removal = port->RemoveOperationPods(ctx, rev, op.OpId);
  cancel();
  if (!removal) {
    out.kept.push_back("its DR pods: " + removal.error().Text());
    return false;
  }
  for (const std::string& pod : removal->Removed) out.removed.push_back("DR pod and Secret " + pod);
  for (const std::string& failed : removal->Failed) out.kept.push_back("DR pod and Secret " + failed);
  return removal->Failed.empty();
}

// Where a run of the operation may have restored into staging databases: the
// dump runners stage every store under the type's prefix, and a
// point-in-time drill stages the stores without streams under the verify's.
std::vector<std::pair<std::string, backup::Plan>> stagingOf(const transport::PendingMaintenance& op,
                                                            const backup::Plan& plan) {
  const transport::DrParams& params = drParamsOf(op);
  if (op.Type == "HYDRATE") return {{stagingPrefix("h", params, op.OpId), plan}};
  if (op.Type == "VERIFY") return {{stagingPrefix("v", params, op.OpId), plan}};
  if (op.Type != "DRILL") return {};
  std::vector<std::pair<std::string, backup::Plan>> out = {{stagingPrefix("drill", params, op.OpId), plan}};
  if (standbyRouteTakes(op, plan)) out.emplace_back(stagingPrefix("v", params, op.OpId), restPlan(plan));
  return out;
}

// Drops the operation's staging databases, one DR step pod per store and
// prefix, so that a store that refuses does not keep the others' copies.
// Only once the operation's pods are gone: one still running could make a
// staging database again after its drop, and the answer would call it
// removed.
void dropCutStaging(const DrEnv& env, const revision::Revision& rev, const transport::PendingMaintenance& op,
                    bool podsGone, leftovers& out) {
  if (op.Type != "HYDRATE" && op.Type != "VERIFY" && op.Type != "DRILL") return;
  if (!op.Params.Dr) {
    out.kept.push_back("its staging databases: the operation names no stores to find them in");
    return;
  }
  if (!env.ports.pods) {
    out.kept.push_back("its staging databases: this engine runs no DR step pods to drop them");
    return;
  }
  auto plan = clusterPlan(env, &rev, op);
  if (!plan) {
    out.kept.push_back("its staging databases: " + plan.error().Text());
    return;
  }
  const std::unique_ptr<backup::StepRunner> steps = env.ports.pods->DrStepRunner(rev, op.OpId, {});
  for (const auto& [prefix, staged] : stagingOf(op, *plan)) {
    for (const backup::StorePlan& sp : staged.Stores) {
      backup::Plan one = staged;
      one.Stores = {sp};
      const std::string what = fmt::format("staging databases {} of store {}", prefix, Quote(sp.Spec.Name));
      auto list = backup::TeardownSteps(prefix, one);
      if (!list) {
        out.kept.push_back(what + ": " + list.error().Text());
        continue;
      }
      // A store of a kind that is never staged.
      if (list->empty()) continue;
      if (!podsGone) {
        out.kept.push_back(what + ": the operation's DR pods are not all gone, and one could make them again");
        continue;
      }
      auto [ctx, cancel] = WithTimeout(Context::Background(), kTeardownLimit);
      auto ran = steps->RunSteps(ctx, *list);
      cancel();
      if (!ran) {
        out.kept.push_back(what + ": " + ran.error().Text());
        continue;
      }
      out.removed.push_back(what);
    }
  }
}

// A reason as one line of the answer: a quoted log may run over several.
std::string oneLine(std::string_view text) {
  std::vector<std::string> lines;
  for (const std::string& line : Split(text, "\n")) {
    if (std::string_view t = TrimSpace(line); !t.empty()) lines.emplace_back(t);
  }
  return Join(lines, " ");
}

// The answer to an operation that an earlier run of the agent started and
// never finished: what it left (its DR pods, then, once they are gone, the
// staging databases those pods may have made) is cleared away before it is
// answered FAILED, and the answer says what was removed and what is still
// there. None for an operation that was never started.
std::optional<maintenanceMarker> answerCut(const DrEnv& env, const revision::Revision* current,
                                           const transport::PendingMaintenance& op) {
  if (!startedBefore(env, op)) return std::nullopt;
  leftovers left;
  if (current == nullptr) {
    left.kept.push_back("its DR pods and staging databases: no current revision to remove them for");
  } else {
    // Each with a context of its own: however the poll that brought the
    // operation back ends, what the cut run left goes.
    const bool podsGone = removeCutPods(env, *current, op, left);
    dropCutStaging(env, *current, op, podsGone, left);
  }
  std::string msg = AsciiLower(op.Type) + ": the agent stopped while this operation ran; it is not run again";
  msg += "; removed: " + (left.removed.empty() ? std::string("nothing") : Join(left.removed, ", "));
  if (!left.kept.empty()) {
    std::vector<std::string> kept;
    for (const std::string& k : left.kept) kept.push_back(oneLine(k));
    msg += "; not removed: " + Join(kept, "; ");
  }
  return drFailed(op, std::move(msg));
}

// Deletes the DR pods of earlier runs, ended or stuck; a failure is logged.
// Fails when a pod of the installation may still be there; what is left of
// other installations is the next sweep's.
Status sweepEarlierPods(const Context& ctx, const DrEnv& env, const revision::Revision* current) {
  k8s::DrContinuous* sweep = sweeper(env);
  if (sweep == nullptr || current == nullptr) return {};
  Status st = sweep->SweepDrPods(ctx, *current);
  if (st) return {};
  env.log.WarnCtx(ctx, "old DR pods not swept", {{"error", st.error()}});
  if (!Is(st.error(), k8s::ErrEarlierDrPodsLeft)) return {};
  return st;
}

// The answer to an operation that would start its DR pods beside a pod of an
// earlier run that is still there, on the same claims.
maintenanceMarker sweepFailed(const transport::PendingMaintenance& op, const Error& err) {
  return drFailed(op, AsciiLower(op.Type) +
                          ": DR pods of earlier runs are not all gone, and this operation's would run beside them on "
                          "the same claims; nothing was started: " +
                          oneLine(err.Text()));
}

bool clusterPromoteTakes(const DrEnv& env, const revision::Revision* current, const transport::PendingMaintenance& op) {
  return env.ports.standby && op.Type == "PROMOTE" && current != nullptr && op.Params.Dr &&
         !op.Params.Dr->Stores.empty();
}

}  // namespace

maintenanceMarker runClusterDrOp(const Context& ctx, const DrEnv& env, const revision::Revision* current,
                                 const transport::PendingMaintenance& op) {
  const std::string lower = AsciiLower(op.Type);
  // Before the sweep, which would take the cut operation's pods without a
  // word in its answer.
  if (auto m = answerCut(env, current, op)) return *m;
  // Pods of earlier runs, ended or stuck, go first. An operation that
  // starts DR pods does not start them beside one that is still there; the
  // failover route starts none and goes on.
  const Status swept = sweepEarlierPods(ctx, env, current);

  if (clusterPromoteTakes(env, current, op)) {
    auto plan = clusterPlan(env, current, op);
    if (!plan) return drFailed(op, "promote: " + plan.error().Text());
    if (!swept) return sweepFailed(op, swept.error());
    // Its promote pods take the standbys out of recovery: run a second time
    // beside a pod the killed agent left, a promotion would race itself.
    markStarted(ctx, env, op);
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
  if (!swept) return sweepFailed(op, swept.error());

  markStarted(ctx, env, op);
  if (auto m = runClusterT2(ctx, env, *current, op, *plan)) return *m;
  const std::unique_ptr<backup::StepRunner> steps = env.ports.pods->DrStepRunner(*current, op.OpId, {});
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
