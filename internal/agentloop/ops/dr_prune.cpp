// PRUNE: the pairing's snapshots that the retention windows no longer keep
// are forgotten, and the repository compacted when asked.
#include "internal/agentloop/ops/dr.h"
#include "internal/agentloop/ops/dr_backups.h"
#include "internal/agentloop/ops/dr_plan.h"
#include "internal/backup/clustersteps.h"

namespace tavrin::ops {

maintenanceMarker runDrPrune(const Context& ctx, const DrEnv& env, const backup::CallFunc& call,
                             const transport::PendingMaintenance& op) {
  const transport::DrParams& params = *op.Params.Dr;
  // A repository in the operation's own work directory holds this
  // operation's snapshots alone: there is nothing of the pairing to prune.
  if (params.Repo.URL.empty()) return drFailed(op, "prune: " + backup::ErrNoArtifactStore.Text());
  const bool compact = params.Retention && params.Retention->Compact;
  auto pruned = env.pruner->Prune(ctx, call, retentionFrom(params), compact, "pairing-" + params.PairingID);
  if (!pruned) return drFailed(op, pruned.error().Text());
  return drCompleted(op, pruned->Message());
}

}  // namespace tavrin::ops
