/*
 * Supplies a DR kind that turns down every disaster-recovery operation instead of running it. Its
 * precheck answers with one failed check, and its run returns a failed marker. Both name the
 * operation's type and log the same warning under the caller's context. unsupportedDrKind builds a
 * new shared instance on each call.
 */
#include <fmt/format.h>

#include "internal/agentloop/ops/dr.h"

namespace tavrin::ops {

namespace {

constexpr std::string_view kUnsupportedWarning = "disaster-recovery operations are not supported by this agent build";

std::string drUnsupportedMessage(const std::string& type) {
  return fmt::format("disaster-recovery operation {} is not supported by this agent build", type);
}

// Tells the platform that this build does not carry the operation out,
// instead of leaving it waiting.
class unsupportedKind final : public DrKind {
 public:
  // Answers with a single failed pre-phase check, id dr-supported. Its message carries the
  // operation's type and its remedy asks for an agent upgrade.
  std::vector<checks::CheckResult> Precheck(const Context& ctx, const DrEnv& env, const revision::Revision*,
                                            const transport::PendingMaintenance& op) const override {
    env.log.WarnCtx(ctx, kUnsupportedWarning);
    return {checks::NewResult("dr-supported", "Disaster-recovery support", checks::kPre, checks::kFailed,
                              drUnsupportedMessage(op.Type),
                              "Upgrade the agent to a version that carries out disaster-recovery operations.")};
  }

  maintenanceMarker Run(const Context& ctx, const DrEnv& env, const revision::Revision*,
                        const transport::PendingMaintenance& op) const override {
    env.log.WarnCtx(ctx, kUnsupportedWarning);
    // Reported starts false and Checks empty, so the marker holds only op.OpID, the failed state
    // and the message.
    return maintenanceMarker{.OpID = op.OpID,
                             .State = std::string(kOutcomeFailed),
                             .Message = drUnsupportedMessage(op.Type),
                             .Checks = std::nullopt,
                             .Reported = false};
  }
};

}  // namespace

std::shared_ptr<const DrKind> unsupportedDrKind() { return std::make_shared<const unsupportedKind>(); }

}  // namespace tavrin::ops
