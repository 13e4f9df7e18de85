// SNAPSHOT: a dump of the plan's stores into the repository, tagged with the
// pairing and epoch, reported to the platform as an artifact.
#include "internal/agentloop/ops/host/routes.h"
#include "internal/agentloop/ops/host/work.h"
#include "internal/base/files.h"

namespace tavrin::ops::host {

maintenanceMarker runDrSnapshot(const Context& ctx, const Env& env, const drPlanned& p,
                                const transport::PendingMaintenance& op) {
  if (p.params.BaseMode == "PHYSICAL") return runDrSnapshotPhysical(ctx, env, p, op);
  const bool fsBase = p.params.BaseMode == "FS_SNAPSHOT";
  if (auto st = makeWorkDirs(p); !st) return drFailed(op, "snapshot: " + st.error().Text());
  const std::string staging = fs::Join(p.workDir, "data");
  auto snap = fsBase ? env.toolkit->dumps->SnapshotFs(ctx, staging, p.plan)
                     : env.toolkit->dumps->Snapshot(ctx, staging, p.plan);
  if (!snap) return drFailed(op, "snapshot: " + snap.error().Text());
  maintenanceMarker m = drCompleted(op, "snapshotId=" + snap->ID);
  m.Artifacts.push_back(dumpArtifact(p.params, fsBase ? "SNAPSHOT_BASE" : "DUMP", "db", snap->ID, op));
  return m;
}

}  // namespace tavrin::ops::host
