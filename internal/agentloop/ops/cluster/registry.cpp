// The one place where a DR operation type meets its kind on a cluster. Every
// DR type goes to the cluster dispatch (dispatch.cpp), which picks its runner;
// a type that is no DR type of this agent is refused here.
#include "internal/agentloop/ops/cluster/registry.h"

#include <fmt/format.h>

#include "internal/agentloop/ops/cluster/routes.h"

namespace tavrin::ops::cluster {

std::string refusal(const DrEnv& env, const transport::PendingMaintenance& op) {
  return fmt::format("DR op {} on the {} runtime is not supported by this agent build", op.Type,
                     runtimeLabel(env.kind));
}

namespace {

// Every DR type: the dispatch picks the runner.
class dispatchKind final : public DrKind {
 public:
  std::vector<checks::CheckResult> Precheck(const Context&, const DrEnv& env, const revision::Revision* current,
                                            const transport::PendingMaintenance& op) const override {
    return clusterPrecheck(env, current, op);
  }
  maintenanceMarker Run(const Context& ctx, const DrEnv& env, const revision::Revision* current,
                        const transport::PendingMaintenance& op) const override {
    return runClusterDrOp(ctx, env, current, op);
  }
};

// A type that is no DR type of this agent: its precheck says the agent does
// not carry it out yet, as on a compose host; its run is refused.
class otherKind final : public DrKind {
 public:
  std::vector<checks::CheckResult> Precheck(const Context& ctx, const DrEnv& env, const revision::Revision* current,
                                            const transport::PendingMaintenance& op) const override {
    return notYet_->Precheck(ctx, env, current, op);
  }
  maintenanceMarker Run(const Context&, const DrEnv& env, const revision::Revision*,
                        const transport::PendingMaintenance& op) const override {
    return drFailed(op, refusal(env, op));
  }

 private:
  std::shared_ptr<const DrKind> notYet_ = notYetDrKind();
};

}  // namespace

std::shared_ptr<const DrRegistry> Registry() {
  static const std::shared_ptr<const DrRegistry> registry = [] {
    DrRegistry::Table kinds;
    const auto dispatch = std::make_shared<const dispatchKind>();
    for (std::string_view type : transport::kDrOpTypes) kinds.emplace(std::string(type), dispatch);
    return std::make_shared<const DrRegistry>(std::move(kinds), std::make_shared<const otherKind>());
  }();
  return registry;
}

}  // namespace tavrin::ops::cluster
