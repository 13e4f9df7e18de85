// SYNC_FILES: a files snapshot of the installation's file volumes, reported
// to the platform as an artifact.
#include "internal/agentloop/ops/host/routes.h"
#include "internal/agentloop/ops/host/work.h"

namespace tavrin::ops::host {

// Checks, snapshots and reports the file volumes that a DR plan names. Names are resolved and
// checked before any work directory is made, and host paths must be binds of the installation's
// compose project. Every failure returns a failed marker that starts with "sync-files: ". On
// success the marker carries the snapshot ID and one FILES artifact.
maintenanceMarker runDrSyncFiles(const Context& ctx, const Env& env, const drPlanned& p,
                                 const transport::PendingMaintenance& op) {
  if (p.params.Files.empty()) return drFailed(op, "sync-files: no file volumes in params");
  auto volumes = fileVolumesFor(ctx, env, op);
  if (!volumes) return drFailed(op, "sync-files: " + volumes.error().Text());
  if (auto st = makeWorkDirs(p); !st) return drFailed(op, "sync-files: " + st.error().Text());
  auto snap = backup::SnapshotVolumes(ctx, *volumes, p.plan.Tags, p.plan.Restic);
  if (!snap) return drFailed(op, "sync-files: " + snap.error().Text());
  maintenanceMarker m = drCompleted(op, "filesSnapshotId=" + snap->ID);
  m.Artifacts.push_back(dumpArtifact(p.params, "FILES", "files", snap->ID, op));
  return m;
}

}  // namespace tavrin::ops::host
