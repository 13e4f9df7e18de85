/*
 * Hands the poll's pending maintenance to ops::handleMaintenance, with ops::handleDrOp as its
 * handler, and keeps the returned installations as the round's exclusions.
 */
#include "internal/agentloop/step_maintenance.h"

#include "internal/agentloop/ops/dr.h"

namespace tavrin::agentloop {

void MaintenanceStep::Run(const Context& ctx, PollRound& round) {
  round.excluded =
      ops::handleMaintenance(ctx, d_, round.state.desired.PendingMaintenance, round.state.current, ops::handleDrOp);
}

}  // namespace tavrin::agentloop
