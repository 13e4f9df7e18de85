// The routing of a poll's pending maintenance operations to their handlers.
#include <algorithm>

#include "internal/agentloop/ops/maintenance.h"

namespace tavrin::ops {

// Exact, case-sensitive match against the lifecycle types, so "upgrade" is not supported.
bool isSupportedMaintenanceType(std::string_view type) {
  return std::ranges::find(transport::kLifecycleOpTypes, type) != transport::kLifecycleOpTypes.end();
}

bool isDrOp(std::string_view type) {
  return std::ranges::find(transport::kDrOpTypes, type) != transport::kDrOpTypes.end();
}

// Handles the poll's operations in their listed order and returns the installations that stay
// busy; an installation appears once even when several of its operations hold it.
std::set<std::string> handleMaintenance(const Context& ctx, const MaintenanceDeps& deps,
                                        const std::vector<transport::PendingMaintenance>& pending,
                                        const std::map<std::string, revision::Revision>& current, const drDoor& dr) {
  std::set<std::string> busy;
  for (const transport::PendingMaintenance& op : pending) {
    const MaintenanceDeps d = deps.withLog(deps.log.With(
        {{"opId", op.OpId}, {"installation", op.InstallationID}, {"type", op.Type}, {"phase", op.Phase}}));
    const auto found = current.find(op.InstallationID);
    // Null when the poll verified no revision for this installation.
    const revision::Revision* rev = found == current.end() ? nullptr : &found->second;

    // DR types are tested first and go to the door whatever their phase; only an execute phase the
    // platform has not yet accepted holds the installation.
    if (isDrOp(op.Type)) {
      const bool accepted = dr(ctx, d, rev, op);
      if (op.Phase == kPhaseExecute && !accepted) busy.insert(op.InstallationID);
    } else if (!isSupportedMaintenanceType(op.Type)) {
      // Logged on the loop's own logger, so only type and op id are attached.
      deps.log.WarnCtx(ctx, "ignoring unsupported maintenance type", {{"type", op.Type}, {"opId", op.OpId}});
    } else if (op.Phase == kPhaseExecute) {
      // Held for as long as the platform lists it, also once reported.
      busy.insert(op.InstallationID);
      handleExecute(ctx, d, rev, op);
    } else if (op.Phase == kPhasePrecheck) {
      handlePrecheck(ctx, d, rev, op);
    } else {
      // Phases compare exactly, so "precheck" in lower case ends here.
      d.log.WarnCtx(ctx, "ignoring maintenance op with unknown phase");
    }
  }
  return busy;
}

}  // namespace tavrin::ops
