/*
 * Routes disaster-recovery maintenance operations by phase and runs them through a registry of
 * kinds keyed by operation type. In the precheck phase, the kind's checks are posted at once. In
 * the execute phase, executeOnce is given kDrWords and a closure that builds the environment and
 * calls runDrOpTraced. That function wraps runDrOp in a span and a metric. drEnv fills each unset
 * registry, spec set, pruner and clock with a default, so runners never see a null registry.
 */
#include "internal/agentloop/ops/dr.h"

#include "internal/agentloop/ops/dr_plan.h"
#include "internal/base/strings.h"

namespace tavrin::ops {

namespace {

// The log phrases executeOnce uses for DR operations, with dropWorkDir passed as its recorded
// step.
constexpr executeWords kDrWords{
    .persistFailed = "could not persist DR outcome",
    .reportFailed = "DR result report failed; will retry next poll",
    .markFailed = "could not mark DR op reported",
    .reported = "DR op reported",
    .reportedMessage = true,
    .recorded = dropWorkDir,
};

// The registry of an agent wired without one: every type is answered as not
// yet carried out, before anything changes.
std::shared_ptr<const DrRegistry> noDrKinds() {
  // A single shared empty registry: with no table entries, For always falls through to
  // notYetDrKind.
  static const std::shared_ptr<const DrRegistry> none = std::make_shared<const DrRegistry>(DrRegistry::Table{});
  return none;
}

}  // namespace

bool hasExternalStore(const transport::PendingMaintenance& op) {
  // An operation without DR params has no stores, so the answer is false.
  if (!op.Params.Dr) return false;
  for (const auto& s : op.Params.Dr->Stores) {
    // One store on the "external" network is enough.
    if (s.Net == "external") return true;
  }
  return false;
}

std::string runtimeLabel(engine::Kind kind) {
  // Only Kubernetes gets a spelled-out label; every other kind uses KindName.
  return kind == engine::Kind::K8s ? "Kubernetes" : std::string(engine::KindName(kind));
}

DrEnv MaintenanceDeps::drEnv() const {
  return DrEnv{.client = client,
               .engine = drControl,
               .kind = applier->EngineKind(),
               .ident = ident,
               .meter = meter,
               .log = log,
               .ports = drPorts,
               .registry = drRegistry ? drRegistry : noDrKinds(),
               .specs = drSpecs ? drSpecs : DefaultBackupSpecs(),
               .pruner = drPruner ? drPruner : DefaultSnapshotPruner(),
               .docker = drDocker,
               .now = drNow ? drNow : NowFunc(SystemNow)};
}

DrRegistry::DrRegistry(Table kinds, std::shared_ptr<const DrKind> other)
    : kinds_(std::move(kinds)), other_(other ? std::move(other) : notYetDrKind()) {}

const DrKind& DrRegistry::For(std::string_view type) const {
  // The transparent std::less<> lets a string_view look up keys without building a string.
  if (auto it = kinds_.find(type); it != kinds_.end()) return *it->second;
  return *other_;
}

std::vector<std::string> DrRegistry::Types() const {
  std::vector<std::string> out;
  out.reserve(kinds_.size());
  for (const auto& entry : kinds_) out.push_back(entry.first);
  return out;
}

maintenanceMarker drCompleted(const transport::PendingMaintenance& op, std::string message) {
  return maintenanceMarker{
      .OpId = op.OpId, .State = std::string(kOutcomeCompleted), .Message = std::move(message), .Checks = std::nullopt};
}

maintenanceMarker drFailed(const transport::PendingMaintenance& op, std::string message) {
  return maintenanceMarker{
      .OpId = op.OpId, .State = std::string(kOutcomeFailed), .Message = std::move(message), .Checks = std::nullopt};
}

bool handleDrOp(const Context& ctx, const MaintenanceDeps& d, const revision::Revision* current,
                const transport::PendingMaintenance& op) {
  if (op.Phase == kPhasePrecheck) {
    const DrEnv env = d.drEnv();
    reportPrecheck(ctx, d, op.OpId, env.registry->For(op.Type).Precheck(ctx, env, current, op));
    // Precheck always returns false, because no outcome has been accepted yet.
    return false;
  }
  if (op.Phase != kPhaseExecute) {
    d.log.WarnCtx(ctx, "ignoring DR op with unknown phase");
    return false;
  }
  // The environment is built inside the closure, so only when executeOnce actually runs the
  // operation.
  return executeOnce(
      ctx, d, op.OpId, [&]() -> std::optional<maintenanceMarker> { return runDrOpTraced(ctx, d.drEnv(), current, op); },
      kDrWords);
}

maintenanceMarker runDrOpTraced(const Context& ctx, const DrEnv& env, const revision::Revision* current,
                                const transport::PendingMaintenance& op) {
  // For example, type "SHIP_LOG" yields the span "dr.ship_log".
  auto span = telemetry::StartChild(ctx, "dr." + AsciiLower(op.Type));
  span->SetAttr("op", op.Type);
  span->SetAttr("installation", op.InstallationID);
  if (current != nullptr) span->SetAttr("installation.name", current->InstallationName);
  maintenanceMarker m = runDrOp(telemetry::ContextWithSpan(ctx, span), env, current, op);
  // Any state other than completed marks the span as errored with the outcome's message.
  if (m.State != kOutcomeCompleted) span->SetError(Error(m.Message));
  span->End();
  // Counted after the span ends, labelled by type and final state.
  telemetry::RecordDrOp(env.meter.get(), op.Type, m.State);
  return m;
}

maintenanceMarker runDrOp(const Context& ctx, const DrEnv& env, const revision::Revision* current,
                          const transport::PendingMaintenance& op) {
  // Types missing from the table get the registry's fallback kind.
  return env.registry->For(op.Type).Run(ctx, env, current, op);
}

}  // namespace tavrin::ops
