// The one place where a DR operation type meets its kind on a compose host.
// A new type is a new kind in a file of its own, registered here; a type
// whose runner this build does not have yet is answered as not yet
// implemented. A cluster's kinds have a registry of their own (cluster/).
#include "internal/agentloop/ops/host/registry.h"

#include "internal/agentloop/ops/dr_external_checks.h"
#include "internal/agentloop/ops/host/routes.h"
#include "internal/agentloop/ops/host/shipping.h"

namespace tavrin::ops::host {

std::vector<checks::CheckResult> drPrecheck(const Context& ctx, const DrEnv& env,
                                            const transport::PendingMaintenance& op) {
  if (!hasExternalStore(op)) return {};
  // Built without a work directory: the precheck writes nothing.
  const transport::DrParams& params = *op.Params.Dr;
  return hostDbChecksOfPlan(ctx, env.docker, params, planFromDrParams(params, "", env.ident.get()));
}

namespace {

class runKind final : public DrKind {
 public:
  runKind(std::shared_ptr<const Toolkit> toolkit, runFunc run) : toolkit_(std::move(toolkit)), run_(std::move(run)) {}
  std::vector<checks::CheckResult> Precheck(const Context& ctx, const DrEnv& env, const revision::Revision*,
                                            const transport::PendingMaintenance& op) const override {
    return drPrecheck(ctx, env, op);
  }
  maintenanceMarker Run(const Context& ctx, const DrEnv& env, const revision::Revision* current,
                        const transport::PendingMaintenance& op) const override {
    return run_(ctx, Env{env, toolkit_}, current, op);
  }

 private:
  std::shared_ptr<const Toolkit> toolkit_;
  runFunc run_;
};

}  // namespace

std::shared_ptr<const DrKind> kindOf(std::shared_ptr<const Toolkit> toolkit, runFunc run) {
  return std::make_shared<const runKind>(std::move(toolkit), std::move(run));
}

std::shared_ptr<const DrKind> planKind(std::shared_ptr<const Toolkit> toolkit, planRunFunc run) {
  return kindOf(std::move(toolkit),
                [run = std::move(run)](const Context& ctx, const Env& env, const revision::Revision* current,
                                       const transport::PendingMaintenance& op) {
                  auto prepared = prepareDrPlan(ctx, env, current, op);
                  if (!prepared) return prepared.error();
                  return run(ctx, env, *prepared, op);
                });
}

std::shared_ptr<const DrRegistry> Registry(std::shared_ptr<const Toolkit> toolkit) {
  const auto plan = [&](planRunFunc run) { return planKind(toolkit, std::move(run)); };
  return std::make_shared<const DrRegistry>(DrRegistry::Table{
      {"DRILL", plan(runDrDrill)},
      {"DR_PROBE", plan(runDrProbeOp)},
      {"FENCE", kindOf(toolkit, runDrFence)},
      {"HYDRATE", plan(runDrHydrate)},
      {"PROMOTE", kindOf(toolkit, runDrPromote)},
      {"PRUNE",
       plan([](const Context& ctx, const Env& env, const drPlanned& p, const transport::PendingMaintenance& op) {
         return runDrPrune(ctx, env, p.plan.Restic.Caller(), op);
       })},
      {"SHIP_LOG", plan(runDrShipLog)},
      {"SNAPSHOT", plan(runDrSnapshot)},
      {"SYNC_FILES", plan(runDrSyncFiles)},
      {"VERIFY", plan(runDrVerify)},
  });
}

std::shared_ptr<const DrRegistry> Registry() {
  static const std::shared_ptr<const DrRegistry> registry = Registry(DefaultToolkit());
  return registry;
}

}  // namespace tavrin::ops::host
