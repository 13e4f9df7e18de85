#include "internal/agentloop/ops/dr.h"

namespace tavrin::ops {

DrEnv MaintenanceDeps::drEnv() const {
  return DrEnv{.client = client,
               .engine = drControl,
               .kind = applier->EngineKind(),
               .ident = ident,
               .meter = meter,
               .log = log,
               .steps = drSteps};
}

DrRegistry::DrRegistry(Table kinds) : kinds_(std::move(kinds)) {}

const DrKind& DrRegistry::For(std::string_view type) const {
  if (auto it = kinds_.find(type); it != kinds_.end()) return *it->second;
  static const std::shared_ptr<const DrKind> unsupported = unsupportedDrKind();
  return *unsupported;
}

std::vector<std::string> DrRegistry::Types() const {
  std::vector<std::string> out;
  out.reserve(kinds_.size());
  for (const auto& entry : kinds_) out.push_back(entry.first);
  return out;
}

bool handleDrOp(const Context& ctx, const MaintenanceDeps& d, const revision::Revision* current,
                const transport::PendingMaintenance& op) {
  if (op.Phase == kPhasePrecheck) {
    const DrKind& kind = DefaultDrRegistry().For(op.Type);
    reportPrecheck(ctx, d, op.OpID, kind.Precheck(ctx, d.drEnv(), current, op));
    return false;
  }
  if (op.Phase != kPhaseExecute) {
    d.log.WarnCtx(ctx, "ignoring maintenance op with unknown phase");
    return false;
  }
  return executeOnce(ctx, d, op.OpID,
                     [&]() -> std::optional<maintenanceMarker> { return runDrOp(ctx, d.drEnv(), current, op); });
}

maintenanceMarker runDrOp(const Context& ctx, const DrEnv& env, const revision::Revision* current,
                          const transport::PendingMaintenance& op) {
  // What every type needs before its runner (the cluster entry, the plan of
  // the DR parameters) goes here, ahead of the hand-over.
  return DefaultDrRegistry().For(op.Type).Run(ctx, env, current, op);
}

}  // namespace tavrin::ops
