// SHIP_LOG on a compose host: what the log shippers received goes into the
// repository, one snapshot per stream store, each reported as a log segment;
// or, with shipperAction DROP, every shipper of the plan is removed.
#include <fmt/format.h>

#include "internal/agentloop/ops/host/shipping.h"
#include "internal/agentloop/ops/host/work.h"
#include "internal/base/strings.h"

namespace tavrin::ops::host {

maintenanceMarker runDrDropShippers(const Context& ctx, const Env& env, const std::vector<wal::Shipper>& walShippers,
                                    const std::vector<binlog::BinlogShipper>& binlogShippers,
                                    const transport::PendingMaintenance& op) {
  std::vector<std::string> failed;
  for (const wal::Shipper& s : walShippers) {
    if (Status st = env.toolkit->walShipping->Drop(ctx, s); !st) {
      failed.push_back(fmt::format("store {}: {}", Quote(s.Store.Spec.Name), st.error().Text()));
    }
  }
  for (const binlog::BinlogShipper& s : binlogShippers) {
    if (Status st = env.toolkit->binlogShipping->Drop(ctx, s); !st) {
      failed.push_back(fmt::format("store {}: {}", Quote(s.Store.Spec.Name), st.error().Text()));
    }
  }
  if (!failed.empty()) return drFailed(op, "ship-log drop: " + Join(failed, "\n"));
  return drCompleted(op,
                     fmt::format("dropped the log shipper of {} store(s)", walShippers.size() + binlogShippers.size()));
}

maintenanceMarker runDrShipLog(const Context& ctx, const Env& env, const drPlanned& p,
                               const transport::PendingMaintenance& op) {
  auto walShippers = shippersFor(p.stateRoot, op, p.plan, env.docker);
  if (!walShippers) return drFailed(op, "ship-log: " + walShippers.error().Text());
  auto binlogShippers = binlogShippersFor(p.stateRoot, op, p.plan, env.docker);
  if (!binlogShippers) return drFailed(op, "ship-log: " + binlogShippers.error().Text());

  const std::string& action = p.params.ShipperAction;
  if (action == "DROP") return runDrDropShippers(ctx, env, *walShippers, *binlogShippers, op);
  if (!action.empty() && action != "SHIP") return drFailed(op, "ship-log: unknown shipperAction " + action);

  if (Status st = makeWorkDirs(p); !st) return drFailed(op, "ship-log: " + st.error().Text());
  std::vector<backup::LogSegment> segments;
  std::vector<std::string> failures;
  // With no shipper of either kind, the WAL ship's refusal is the outcome.
  if (!walShippers->empty() || binlogShippers->empty()) {
    backup::ShipOutcome shipped = env.toolkit->walShipping->Ship(ctx, *walShippers, p.plan);
    segments = std::move(shipped.Segments);
    if (!shipped.Err) failures.push_back(shipped.Err.error().Text());
  }
  // A PostgreSQL outage must not leave the MariaDB stores unprotected: the
  // binlogs are shipped whatever the WAL ship gave.
  if (!binlogShippers->empty()) {
    backup::ShipOutcome shipped = env.toolkit->binlogShipping->Ship(ctx, *binlogShippers, p.plan);
    segments.insert(segments.end(), shipped.Segments.begin(), shipped.Segments.end());
    if (!shipped.Err) failures.push_back(shipped.Err.error().Text());
  }
  Status err;
  if (!failures.empty()) err = Fail(Join(failures, "; "));
  return shipLogOutcome(segments, err, op);
}

}  // namespace tavrin::ops::host
