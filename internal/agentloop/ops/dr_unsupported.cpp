#include <fmt/format.h>

#include "internal/agentloop/dr_handler.h"

namespace tavrin::agentloop {

namespace {

class unsupportedDrHandler final : public drHandler {
 public:
  bool handleDrOp(const Context& ctx, const maintenanceDeps& d, const revision::Revision*,
                  const transport::PendingMaintenance& op) override {
    if (op.Phase == kPhasePrecheck) {
      precheck(ctx, d, op);
      return false;
    }
    if (op.Phase != kPhaseExecute) {
      d.log.WarnCtx(ctx, "ignoring maintenance op with unknown phase");
      return false;
    }
    return executeOnce(ctx, d, op.OpID, [&]() -> std::optional<maintenanceMarker> {
      d.log.WarnCtx(ctx, "disaster-recovery operations are not supported by this agent build");
      return maintenanceMarker{.OpID = op.OpID,
                               .State = std::string(kOutcomeFailed),
                               .Message = drUnsupportedMessage(op.Type),
                               .Checks = std::nullopt,
                               .Reported = false};
    });
  }

 private:
  static void precheck(const Context& ctx, const maintenanceDeps& d, const transport::PendingMaintenance& op) {
    d.log.WarnCtx(ctx, "disaster-recovery operations are not supported by this agent build");
    reportPrecheck(
        ctx, d, op.OpID,
        {checks::NewResult("dr-supported", "Disaster-recovery support", checks::kPre, checks::kFailed,
                           drUnsupportedMessage(op.Type),
                           "Upgrade the agent to a version that carries out disaster-recovery operations.")});
  }
};

}  // namespace

std::unique_ptr<drHandler> newUnsupportedDrHandler() { return std::make_unique<unsupportedDrHandler>(); }

std::string drUnsupportedMessage(const std::string& type) {
  return fmt::format("disaster-recovery operation {} is not supported by this agent build", type);
}

}  // namespace tavrin::agentloop
