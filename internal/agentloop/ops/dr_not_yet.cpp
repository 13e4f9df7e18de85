// What this build answers for an operation type it has no kind for, on
// either engine: the operation fails, naming the type, before anything
// changes.
#include <fmt/format.h>

#include "internal/agentloop/ops/dr.h"
#include "internal/agentloop/ops/dr_plan.h"
#include "internal/base/strings.h"

namespace tavrin::ops {

namespace {

std::string notYet(std::string_view what) { return fmt::format("{} not yet implemented in the agent", what); }

class notYetKind final : public DrKind {
 public:
  std::vector<checks::CheckResult> Precheck(const Context&, const DrEnv&, const revision::Revision*,
                                            const transport::PendingMaintenance& op) const override {
    return {checks::NewResult("dr-supported", "Disaster-recovery support", "", checks::kFailed,
                              notYet("DR op " + op.Type),
                              "Upgrade the agent to a version that carries out this operation.")};
  }
  maintenanceMarker Run(const Context& ctx, const DrEnv& env, const revision::Revision* current,
                        const transport::PendingMaintenance& op) const override {
    auto prepared = prepareDrPlan(ctx, env, current, op);
    if (!prepared) return prepared.error();
    return drFailed(op, notYet("DR op " + op.Type));
  }
};

}  // namespace

std::shared_ptr<const DrKind> notYetDrKind() { return std::make_shared<const notYetKind>(); }

}  // namespace tavrin::ops
