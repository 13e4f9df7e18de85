// The one place where a DR operation type meets its kind on a compose host.
// A new type is a new kind in a file of its own, registered here; a type
// whose runner this build does not have yet is answered as not yet
// implemented. A cluster's kinds have a registry of their own (cluster/).
#include "internal/agentloop/ops/dr.h"
#include "internal/agentloop/ops/dr_plan.h"
#include "internal/agentloop/ops/dr_routes.h"
#include "internal/agentloop/ops/dr_shipping.h"

namespace tavrin::ops {

std::vector<checks::CheckResult> drPrecheck(const Context& ctx, const DrEnv& env,
                                            const transport::PendingMaintenance& op) {
  if (hasExternalStore(op)) return drHostDbChecks(ctx, env, *op.Params.Dr);
  return {};
}

std::shared_ptr<const DrRegistry> HostDrRegistry() {
  static const std::shared_ptr<const DrRegistry> registry = [] {
    return std::make_shared<const DrRegistry>(DrRegistry::Table{
        {"DRILL", planDrKind(runDrDrill)},
        {"DR_PROBE", planDrKind(runDrProbeOp)},
        {"FENCE", drKindOf(runDrFence)},
        {"HYDRATE", planDrKind(runDrHydrate)},
        {"PROMOTE", drKindOf(runDrPromote)},
        {"PRUNE", planDrKind([](const Context& ctx, const DrEnv& env, const drPlanned& p,
                                const transport::PendingMaintenance& op) {
           return runDrPrune(ctx, env, p.plan.Restic.Caller(), op);
         })},
        {"SHIP_LOG", planDrKind(runDrShipLog)},
        {"SNAPSHOT", planDrKind(runDrSnapshot)},
        {"SYNC_FILES", planDrKind(runDrSyncFiles)},
        {"VERIFY", planDrKind(runDrVerify)},
    });
  }();
  return registry;
}

const DrRegistry& DefaultDrRegistry() { return *HostDrRegistry(); }

}  // namespace tavrin::ops
