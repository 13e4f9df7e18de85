// SNAPSHOT: a dump of the plan's stores into the repository, tagged with the
// pairing and epoch, reported to the platform as an artifact.
#include "internal/agentloop/ops/dr.h"
#include "internal/agentloop/ops/dr_host.h"
#include "internal/agentloop/ops/dr_plan.h"
#include "internal/agentloop/ops/dr_routes.h"
#include "internal/agentloop/ops/dr_work.h"
#include "internal/base/files.h"

namespace tavrin::ops {

maintenanceMarker runDrSnapshot(const Context& ctx, const DrEnv& env, const drPlanned& p,
                                const transport::PendingMaintenance& op) {
  if (p.params.BaseMode == "PHYSICAL") return runDrSnapshotPhysical(ctx, env, p, op);
  const bool fsBase = p.params.BaseMode == "FS_SNAPSHOT";
  if (auto st = makeWorkDirs(p); !st) return drFailed(op, "snapshot: " + st.error().Text());
  const std::string staging = fs::Join(p.workDir, "data");
  auto snap =
      fsBase ? env.host->dumps->SnapshotFs(ctx, staging, p.plan) : env.host->dumps->Snapshot(ctx, staging, p.plan);
  if (!snap) return drFailed(op, "snapshot: " + snap.error().Text());
  maintenanceMarker m = drCompleted(op, "snapshotId=" + snap->ID);
  m.Artifacts.push_back(dumpArtifact(p.params, fsBase ? "SNAPSHOT_BASE" : "DUMP", "db", snap->ID, op));
  return m;
}

}  // namespace tavrin::ops
