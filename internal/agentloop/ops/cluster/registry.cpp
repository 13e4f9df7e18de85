// The one place where a DR operation type meets its kind on a cluster. A
// type this build carries out on a cluster is a kind in a file of its own,
// registered here; every other type is refused.
#include "internal/agentloop/ops/cluster/registry.h"

#include <fmt/format.h>

#include "internal/agentloop/ops/dr_routes.h"

namespace tavrin::ops::cluster {

namespace {

std::string refusal(const DrEnv& env, const transport::PendingMaintenance& op) {
  return fmt::format("DR op {} on the {} runtime is not supported by this agent build", op.Type,
                     runtimeLabel(env.kind));
}

// A type this build does not carry out on a cluster.
class refusedKind final : public DrKind {
 public:
  std::vector<checks::CheckResult> Precheck(const Context&, const DrEnv& env, const revision::Revision*,
                                            const transport::PendingMaintenance& op) const override {
    if (hasExternalStore(op)) {
      return {checks::NewResult("dr-host-db-runtime", "Database you manage", "", checks::kFailed,
                                "A database you manage is not supported on the " + runtimeLabel(env.kind) + " runtime",
                                "")};
    }
    return {checks::NewResult("dr-supported", "Disaster-recovery support", "", checks::kFailed, refusal(env, op),
                              "Upgrade the agent to a version that carries out disaster-recovery operations on a "
                              "cluster.")};
  }
  maintenanceMarker Run(const Context&, const DrEnv& env, const revision::Revision*,
                        const transport::PendingMaintenance& op) const override {
    return drFailed(op, refusal(env, op));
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
    const auto refused = std::make_shared<const refusedKind>();
    for (std::string_view type : transport::kDrOpTypes) kinds.emplace(std::string(type), refused);
    return std::make_shared<const DrRegistry>(std::move(kinds), std::make_shared<const otherKind>());
  }();
  return registry;
}

}  // namespace tavrin::ops::cluster
