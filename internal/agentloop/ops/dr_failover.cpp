// FENCE and PROMOTE as the engine carries them out: it stops the
// installation's application tier, or brings the whole installation up as
// the primary.
#include <fmt/format.h>

#include "internal/agentloop/ops/dr.h"
#include "internal/agentloop/ops/dr_plan.h"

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

}  // namespace tavrin::ops
