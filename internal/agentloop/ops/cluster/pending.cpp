// What this build answers for the cluster routes it does not carry out yet:
// the standbys and their promotion. Each is refused as a whole type is,
// before any pod; a route that lands replaces its entry here.
#include "internal/agentloop/ops/cluster/routes.h"

namespace tavrin::ops::cluster {

bool standbyRouteTakes(const transport::PendingMaintenance& op, const backup::Plan& plan) {
  if (op.Type != "HYDRATE" && op.Type != "VERIFY" && op.Type != "DRILL") return false;
  return op.Params.Dr && !op.Params.Dr->SnapshotID.empty() && hasStreams(plan);
}

maintenanceMarker runClusterPromote(const Context&, const DrEnv& env, k8s::DrStandby&, const revision::Revision&,
                                    const transport::PendingMaintenance& op, const backup::Plan&) {
  return drFailed(op, refusal(env, op));
}

std::optional<maintenanceMarker> runClusterStandby(const Context&, const DrEnv& env, k8s::DrStandby&,
                                                   backup::StepRunner&, const revision::Revision&,
                                                   const transport::PendingMaintenance& op, const backup::Plan& plan) {
  if (!standbyRouteTakes(op, plan)) return std::nullopt;
  return drFailed(op, refusal(env, op));
}

}  // namespace tavrin::ops::cluster
