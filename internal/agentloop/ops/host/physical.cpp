// SNAPSHOT with baseMode PHYSICAL on a compose host: one base snapshot of
// every store of the plan, the stream stores' bases taken beside their
// running shippers, each streamed store reported as a base.
#include "internal/agentloop/ops/host/routes.h"
#include "internal/agentloop/ops/host/shipping.h"
#include "internal/agentloop/ops/host/work.h"
#include "internal/base/files.h"

namespace tavrin::ops::host {

// Puts the WAL shippers' base sources first and the binlog shippers' dump sources after them, so a
// single backup::SnapshotContinuous call takes one base snapshot covering both kinds of stream
// store.
Result<backup::BaseSnapshot> snapshotContinuous(const Context& ctx, const std::vector<wal::Shipper>& walShippers,
                                                const std::vector<binlog::BinlogShipper>& binlogShippers,
                                                const backup::Plan& plan, const std::string& dir) {
  std::vector<backup::BaseSource> sources = wal::BaseSources(walShippers);
  const std::vector<backup::BaseSource> dumps = binlog::BinlogBaseSources(binlogShippers);
  sources.insert(sources.end(), dumps.begin(), dumps.end());
  return backup::SnapshotContinuous(ctx, sources, plan, dir);
}

maintenanceMarker runDrSnapshotPhysical(const Context& ctx, const Env& env, const drPlanned& p,
                                        const transport::PendingMaintenance& op) {
  // Both shipper lists are resolved before any work directory is made, so a plan whose shippers
  // are refused fails without writing anything.
  auto walShippers = shippersFor(p.stateRoot, op, p.plan, env.docker);
  if (!walShippers) return drFailed(op, "snapshot: " + walShippers.error().Text());
  auto binlogShippers = binlogShippersFor(p.stateRoot, op, p.plan, env.docker);
  if (!binlogShippers) return drFailed(op, "snapshot: " + binlogShippers.error().Text());
  if (Status st = makeWorkDirs(p); !st) return drFailed(op, "snapshot: " + st.error().Text());
  const std::string staging = fs::Join(p.workDir, "data");
  // With no binlog shipper, the toolkit's Physical routine takes the WAL bases alone; otherwise
  // Continuous gets both lists, as in a plan with stores pg and db.
  auto snap = binlogShippers->empty()
                  ? env.toolkit->bases->Physical(ctx, *walShippers, staging, p.plan)
                  : env.toolkit->bases->Continuous(ctx, *walShippers, *binlogShippers, p.plan, staging);
  if (!snap) return drFailed(op, "snapshot: " + snap.error().Text());
  maintenanceMarker m = drCompleted(op, "snapshotId=" + snap->ID);
  // One artifact per base of the snapshot: a plan with pg and db gives two, each keyed by the
  // snapshot ID.
  m.Artifacts = baseArtifacts(snap->ID, snap->Bases, op);
  return m;
}

}  // namespace tavrin::ops::host
