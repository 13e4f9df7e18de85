// FENCE and PROMOTE on a compose host: the engine stops the installation's
// application tier, or brings the whole installation up as the primary once
// the standbys of the pairing have made their final catch-up.
#include "internal/agentloop/ops/host/routes.h"
#include "internal/base/strings.h"

namespace tavrin::ops::host {

maintenanceMarker runDrFence(const Context& ctx, const Env& env, const revision::Revision* current,
                             const transport::PendingMaintenance& op) {
  return runDrFailoverOp(ctx, env.engine.get(), current, op).value_or(drFailed(op, "fence: not a FENCE operation"));
}

maintenanceMarker runDrPromote(const Context& ctx, const Env& env, const revision::Revision* current,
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
  // Store names hold no ",", so the entries stay apart.
  if (!standbys.passedOver.empty()) m.Message += "; notStandby=" + Join(standbys.passedOver, ",");
  return m;
}

}  // namespace tavrin::ops::host
