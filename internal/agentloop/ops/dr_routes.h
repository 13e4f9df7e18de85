// The routes of a DR operation on a compose host that continuous protection
// and databases the customer runs outside the compose project add to the
// runners of dr_plan.h: one function (or, for a whole type, one kind) each,
// which the runners call in its place.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agentloop/ops/dr.h"
#include "internal/agentloop/ops/dr_plan.h"

namespace tavrin::ops {

// ---- Databases the customer runs outside the compose project ----

// Completes the plan's stores whose target is "external" (address, port,
// client image), in place (dr_external.cpp).
[[nodiscard]] Status resolveExternalStores(const Context& ctx, const DrEnv& env, backup::Plan& plan,
                                           const transport::DrParams& params);
// The precheck of an operation with such stores on a compose host
// (dr_external_checks.cpp).
std::vector<checks::CheckResult> drHostDbChecks(const Context& ctx, const DrEnv& env,
                                                const transport::DrParams& params);

// ---- Probes ----

// DR_PROBE on a compose host (dr_probe.cpp).
maintenanceMarker runDrProbeOp(const Context& ctx, const DrEnv& env, const drPlanned& p,
                               const transport::PendingMaintenance& op);

// ---- Stream stores ----

// SNAPSHOT with baseMode PHYSICAL.
maintenanceMarker runDrSnapshotPhysical(const Context& ctx, const DrEnv& env, const drPlanned& p,
                                        const transport::PendingMaintenance& op);
// HYDRATE of a physical base: the standbys of the stream stores.
maintenanceMarker runDrHydrateStandby(const Context& ctx, const DrEnv& env, const drPlanned& p,
                                      const transport::PendingMaintenance& op);
// Before a dump hydrate: the warm standbys of the stream stores leave
// recovery.
[[nodiscard]] Status endWarmRecovery(const Context& ctx, const DrEnv& env, const drPlanned& p,
                                     const transport::PendingMaintenance& op);
// VERIFY and DRILL of a physical base: point-in-time checks.
maintenanceMarker runDrVerifyPITR(const Context& ctx, const DrEnv& env, const drPlanned& p,
                                  const transport::PendingMaintenance& op);

// The final catch-up of a PROMOTE's standbys: <store>=<position> per
// promoted warm standby and per promoted binlog standby.
struct standbyPromotion {
  std::vector<std::string> replayed{};
  std::vector<std::string> applied{};
};
Result<standbyPromotion> promoteStandbys(const Context& ctx, const DrEnv& env, const drPlanned& p,
                                         const transport::PendingMaintenance& op);

}  // namespace tavrin::ops
