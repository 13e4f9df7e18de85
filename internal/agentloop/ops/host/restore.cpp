// HYDRATE, VERIFY and DRILL of a dump snapshot: its stores restored into
// staging copies beside the live databases and checked; a hydrate then swaps
// the copies into place and restores the file volumes, a verify and a drill
// drop them. A physical base goes to the stream stores' own routes instead.
#include <fmt/format.h>

#include "internal/agentloop/ops/host/routes.h"
#include "internal/agentloop/ops/host/work.h"
#include "internal/base/files.h"

namespace tavrin::ops::host {

namespace {

// VERIFY and DRILL differ in their word, their staging names and what a
// success says.
maintenanceMarker verifyOrDrill(const Context& ctx, const Env& env, const drPlanned& p,
                                const transport::PendingMaintenance& op, bool drill) {
  const std::string word = drill ? "drill" : "verify";
  if (p.params.SnapshotID.empty()) return drFailed(op, word + ": missing snapshotId");
  auto physical = isPhysicalBase(ctx, env, p.params, p.plan);
  if (!physical) return drFailed(op, word + ": " + physical.error().Text());
  if (*physical) return runDrVerifyPITR(ctx, env, p, op);
  if (!p.params.TargetTime.empty()) {
    return drFailed(op, word + ": targetTime " + p.params.TargetTime +
                            " cannot be honoured: " + dumpTargetReason(p.params, p.plan));
  }
  if (auto st = makeWorkDirs(p); !st) return drFailed(op, word + ": " + st.error().Text());

  const TimePoint start = env.now();
  auto verdict = env.toolkit->dumps->Verify(ctx, p.params.SnapshotID, fs::Join(p.workDir, word),
                                            stagingPrefix(drill ? "drill" : "v", p.params, op.OpId), p.plan);
  const Duration took = env.now() - start;
  if (!verdict) return drFailed(op, word + ": " + verdict.error().Text());
  if (!verdict->OK) return drFailed(op, word + " failed: " + verdict->Reason);
  if (drill) {
    return drCompleted(
        op, fmt::format("drill ok; restoreSeconds={}", std::chrono::duration_cast<std::chrono::seconds>(took).count()));
  }
  return drCompleted(op, "verified " + p.params.SnapshotID);
}

}  // namespace

Result<bool> isPhysicalBase(const Context& ctx, const Env& env, const transport::DrParams& params,
                            const backup::Plan& plan) {
  if (!hasStreams(plan) || params.SnapshotID.empty()) return false;
  if (params.BaseMode == "PHYSICAL") return true;
  auto base = env.toolkit->dumps->IsBaseSnapshot(ctx, params.SnapshotID, plan.Restic);
  if (!base) return FailWrap(base.error(), fmt::format("read snapshot {}", params.SnapshotID));
  return *base;
}

maintenanceMarker runDrHydrate(const Context& ctx, const Env& env, const drPlanned& p,
                               const transport::PendingMaintenance& op) {
  if (p.params.SnapshotID.empty()) return drFailed(op, "hydrate: missing snapshotId");
  auto physical = isPhysicalBase(ctx, env, p.params, p.plan);
  if (!physical) return drFailed(op, "hydrate: " + physical.error().Text());
  if (*physical) return runDrHydrateStandby(ctx, env, p, op);

  // The file volumes are checked before the databases change: a volume that
  // may not be restored must not leave the databases swapped.
  std::vector<backup::FileVolume> volumes;
  const bool files = !p.params.Files.empty() && !p.params.FilesSnapshotID.empty();
  if (files) {
    auto found = fileVolumesFor(ctx, env, op);
    if (!found) return drFailed(op, "hydrate files: " + found.error().Text());
    volumes = std::move(*found);
  }
  if (auto st = endWarmRecovery(ctx, env, p, op); !st) return drFailed(op, "hydrate: " + st.error().Text());
  if (auto st = makeWorkDirs(p); !st) return drFailed(op, "hydrate: " + st.error().Text());

  auto verdict = env.toolkit->dumps->HydrateSwap(ctx, p.params.SnapshotID, fs::Join(p.workDir, "restore"),
                                                 stagingPrefix("h", p.params, op.OpId), p.plan);
  if (!verdict) return drFailed(op, "hydrate: " + verdict.error().Text());
  if (!verdict->OK) return drFailed(op, "hydrate rejected: " + verdict->Reason);
  if (files) {
    // The databases stay swapped whatever happens to the files.
    if (auto st = backup::RestoreVolumes(ctx, p.params.FilesSnapshotID, volumes, p.plan.Restic); !st) {
      return drFailed(op, "hydrate files: " + st.error().Text());
    }
  }
  return drCompleted(op, "hydrated " + p.params.SnapshotID);
}

maintenanceMarker runDrVerify(const Context& ctx, const Env& env, const drPlanned& p,
                              const transport::PendingMaintenance& op) {
  return verifyOrDrill(ctx, env, p, op, false);
}

maintenanceMarker runDrDrill(const Context& ctx, const Env& env, const drPlanned& p,
                             const transport::PendingMaintenance& op) {
  return verifyOrDrill(ctx, env, p, op, true);
}

}  // namespace tavrin::ops::host
