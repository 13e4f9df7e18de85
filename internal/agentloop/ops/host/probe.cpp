// DR_PROBE on a compose host: each store is probed from a tool container of
// its image on its network, and PostgreSQL's replication readiness is judged
// over loopback inside the database's own network.
#include "internal/agentloop/ops/dr_probe.h"
#include "internal/agentloop/ops/host/routes.h"

namespace tavrin::ops::host {

maintenanceMarker runDrProbeOp(const Context& ctx, const Env& env, const drPlanned& p,
                               const transport::PendingMaintenance& op) {
  const dockercli::Func& docker = env.docker;
  return runDrProbe(ctx, env.client.get(), op, p.plan, probeToolbox(docker),
                    loopbackJudge(composeLoopback(engine::ComposeProject(op.InstallationID), docker)));
}

}  // namespace tavrin::ops::host
