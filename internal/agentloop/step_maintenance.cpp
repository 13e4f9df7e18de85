#include "internal/agentloop/step_maintenance.h"

namespace tavrin::agentloop {

void MaintenanceStep::Run(const Context& ctx, PollRound& round) {
  round.excluded = handleMaintenance(ctx, round.state.desired);
}

std::set<std::string> MaintenanceStep::handleMaintenance(const Context& ctx, const transport::DesiredState& desired) {
  for (const auto& op : desired.PendingMaintenance) {
    const log::Logger log =
        log_.With({{"opId", op.OpID}, {"installation", op.InstallationID}, {"type", op.Type}, {"phase", op.Phase}});
    log.WarnCtx(ctx, "ignoring unsupported maintenance type");
  }
  return {};
}

}  // namespace tavrin::agentloop
