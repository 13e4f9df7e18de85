// SNAPSHOT with baseMode PHYSICAL on a compose host: one base snapshot of
// every store of the plan, the stream stores' bases taken beside their
// running shippers, each streamed store reported as a base.
#include "internal/agentloop/ops/dr_routes.h"
#include "internal/agentloop/ops/dr_shipping.h"
#include "internal/agentloop/ops/dr_work.h"
#include "internal/base/files.h"

namespace tavrin::ops {

// Gathers base sources from both shipper kinds, WAL first and binlog dumps after, and hands them
// in that order, with the plan and directory, to one continuous snapshot.
Result<backup::BaseSnapshot> snapshotContinuous(const Context& ctx, const std::vector<wal::Shipper>& walShippers,
                                                const std::vector<binlog::BinlogShipper>& binlogShippers,
                                                const backup::Plan& plan, const std::string& dir) {
  std::vector<backup::BaseSource> sources = wal::BaseSources(walShippers);
  const std::vector<backup::BaseSource> dumps = binlog::BinlogBaseSources(binlogShippers);
  sources.insert(sources.end(), dumps.begin(), dumps.end());
  return backup::SnapshotContinuous(ctx, sources, plan, dir);
}

std::vector<transport::DrArtifactReport> baseArtifacts(const std::string& snapshotID,
                                                       const std::vector<backup::Base>& bases,
                                                       const transport::PendingMaintenance& op) {
  // An op without DR params still yields reports, built from default-constructed params.
  const transport::DrParams params = op.Params.Dr.value_or(transport::DrParams{});
  std::vector<transport::DrArtifactReport> out;
  for (const backup::Base& b : bases) {
    transport::DrArtifactReport r = dumpArtifact(params, "SNAPSHOT_BASE", "db", snapshotID, op);
    r.LogPosition = b.StartLSN;
    r.Store = b.Store;
    r.Slot = b.Slot;
    // Timeline zero stays unset, as for shipped segments.
    if (b.Timeline > 0) r.Timeline = b.Timeline;
    out.push_back(std::move(r));
  }
  return out;
}

maintenanceMarker runDrSnapshotPhysical(const Context& ctx, const DrEnv& env, const drPlanned& p,
                                        const transport::PendingMaintenance& op) {
  // Both kinds of shipper are resolved before makeWorkDirs runs, so a failure there returns before
  // any work directory is created by this call.
  auto walShippers = shippersFor(p.stateRoot, op, p.plan, env.docker);
  if (!walShippers) return drFailed(op, "snapshot: " + walShippers.error().Text());
  auto binlogShippers = binlogShippersFor(p.stateRoot, op, p.plan, env.docker);
  if (!binlogShippers) return drFailed(op, "snapshot: " + binlogShippers.error().Text());
  if (Status st = makeWorkDirs(p); !st) return drFailed(op, "snapshot: " + st.error().Text());
  // Bases are staged in the "data" subdirectory of the plan's work directory.
  const std::string staging = fs::Join(p.workDir, "data");
  // With no binlog shippers the WAL-only physical route is taken; any binlog shipper switches to
  // the continuous route, which takes both kinds.
  auto snap = binlogShippers->empty()
                  ? env.host->bases->Physical(ctx, *walShippers, staging, p.plan)
                  : env.host->bases->Continuous(ctx, *walShippers, *binlogShippers, p.plan, staging);
  if (!snap) return drFailed(op, "snapshot: " + snap.error().Text());
  // The message carries the new snapshot ID, and each base returned becomes one artifact report
  // under that ID.
  maintenanceMarker m = drCompleted(op, "snapshotId=" + snap->ID);
  m.Artifacts = baseArtifacts(snap->ID, snap->Bases, op);
  return m;
}

}  // namespace tavrin::ops
