// FENCE and PROMOTE: the compose engine stops the installation's application
// tier, or brings the whole installation up as the primary once the
// standbys of the pairing have made their final catch-up.
#include <fmt/format.h>

#include "internal/agentloop/ops/dr.h"
#include "internal/agentloop/ops/dr_plan.h"
#include "internal/agentloop/ops/dr_routes.h"

namespace tavrin::ops {

std::optional<maintenanceMarker> runDrFailoverOp(const Context& ctx, engine::DrControl* eng,
                                                 const revision::Revision* current,
                                                 const transport::PendingMaintenance& op) {
  if (op.Type == "FENCE") {
    if (eng == nullptr || current == nullptr) return drFailed(op, "fence: no current revision");
    if (auto st = eng->FenceAppTier(ctx, *current); !st) return drFailed(op, "fence: " + st.error().Text());
    return drCompleted(op, "fenced app tier");
  }
  if (op.Type == "PROMOTE") {
    if (eng == nullptr || current == nullptr) return drFailed(op, "promote: no current revision");
    engine::ApplyResult r = eng->PromoteFull(ctx, *current);
    if (r.Err) return drFailed(op, "promote: " + r.Err->Text());
    return drCompleted(op, fmt::format("promoted; {} services up", r.Services.size()));
  }
  return std::nullopt;
}

maintenanceMarker runDrFence(const Context& ctx, const DrEnv& env, const revision::Revision* current,
                             const transport::PendingMaintenance& op) {
  return runDrFailoverOp(ctx, env.engine.get(), current, op).value_or(drFailed(op, "fence: not a FENCE operation"));
}

maintenanceMarker runDrPromote(const Context& ctx, const DrEnv& env, const revision::Revision* current,
                               const transport::PendingMaintenance& op) {
  if (env.engine == nullptr || current == nullptr) return drFailed(op, "promote: no current revision");
  standbyPromotion standbys;
  if (op.Params.Dr && !op.Params.Dr->Stores.empty()) {
    drPlanned p;
    p.params = *op.Params.Dr;
    p.stateRoot = env.engine->StateRoot();
    p.workDir = drWorkDir(p.stateRoot, op.OpId);
    auto plan = planFromDrParams(p.params, p.workDir, env.ident.get());
    if (!plan) return drFailed(op, "promote: " + plan.error().Text());
    p.plan = std::move(*plan);
    p.plan.Streams = streamsFor(env, current);
    // Standbys already promoted stay promoted when a later one fails; the
    // full stack then does not start.
    auto promoted = promoteStandbys(ctx, env, p, op);
    if (!promoted) return drFailed(op, "promote: " + promoted.error().Text());
    standbys = std::move(*promoted);
  }
  maintenanceMarker m = runDrFailoverOp(ctx, env.engine.get(), current, op).value_or(drFailed(op, ""));
  if (m.State != kOutcomeCompleted) return m;
  if (!standbys.replayed.empty()) m.Message += "; replayLsn=" + positions(standbys.replayed);
  if (!standbys.applied.empty()) m.Message += "; appliedTo=" + positions(standbys.applied);
  return m;
}

}  // namespace tavrin::ops
