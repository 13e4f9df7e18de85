#include "internal/agentloop/step_maintenance.h"

#include <algorithm>

namespace tavrin::agentloop {

bool isSupportedMaintenanceType(std::string_view type) {
  return std::ranges::find(transport::kLifecycleOpTypes, type) != transport::kLifecycleOpTypes.end();
}

bool isDrOp(std::string_view type) {
  return std::ranges::find(transport::kDrOpTypes, type) != transport::kDrOpTypes.end();
}

MaintenanceStep::MaintenanceStep(maintenanceDeps deps, std::unique_ptr<drHandler> dr)
    : d_(std::move(deps)), dr_(dr ? std::move(dr) : newUnsupportedDrHandler()) {}

void MaintenanceStep::Run(const Context& ctx, PollRound& round) {
  round.excluded = handleMaintenance(ctx, round.state);
}

std::set<std::string> MaintenanceStep::handleMaintenance(const Context& ctx, const VerifiedState& state) {
  std::set<std::string> busy;
  for (const transport::PendingMaintenance& op : state.desired.PendingMaintenance) {
    const maintenanceDeps d = d_.withLog(
        d_.log.With({{"opId", op.OpID}, {"installation", op.InstallationID}, {"type", op.Type}, {"phase", op.Phase}}));
    const auto found = state.current.find(op.InstallationID);
    const revision::Revision* current = found == state.current.end() ? nullptr : &found->second;

    if (isDrOp(op.Type)) {
      const bool accepted = dr_->handleDrOp(ctx, d, current, op);
      if (op.Phase == kPhaseExecute && !accepted) busy.insert(op.InstallationID);
    } else if (!isSupportedMaintenanceType(op.Type)) {
      d_.log.WarnCtx(ctx, "ignoring unsupported maintenance type", {{"type", op.Type}, {"opId", op.OpID}});
    } else if (op.Phase == kPhaseExecute) {
      // Held for as long as the platform lists it, also once reported.
      busy.insert(op.InstallationID);
      handleExecute(ctx, d, current, op);
    } else if (op.Phase == kPhasePrecheck) {
      handlePrecheck(ctx, d, current, op);
    } else {
      d.log.WarnCtx(ctx, "ignoring maintenance op with unknown phase");
    }
  }
  return busy;
}

}  // namespace tavrin::agentloop
