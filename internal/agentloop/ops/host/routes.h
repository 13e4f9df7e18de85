// The DR operations of a compose host inside this package: the environment
// its runners get, the kinds the registry is built of, and one runner (or
// route a runner takes) per type. The plan of an operation and what either
// engine shares are in the operations package (dr_plan.h, dr_logs.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/agentloop/ops/dr.h"
#include "internal/agentloop/ops/dr_plan.h"
#include "internal/agentloop/ops/host/toolkit.h"

namespace tavrin::ops::host {

// What a runner of a compose host works with: the door's environment and
// the toolkit its registry was built with, never none.
struct Env : DrEnv {
  std::shared_ptr<const Toolkit> toolkit;
};

// ---- Kinds (registry.cpp) ----

// The checks of an operation's precheck phase that every type of a compose
// host shares: a database the customer runs outside the compose project is
// checked; anything else can run.
std::vector<checks::CheckResult> drPrecheck(const Context& ctx, const DrEnv& env,
                                            const transport::PendingMaintenance& op);

// What a kind runs: with the operation alone, or with the plan that
// prepareDrPlan made of it.
using runFunc = std::function<maintenanceMarker(const Context&, const Env&, const revision::Revision*,
                                                const transport::PendingMaintenance&)>;
using planRunFunc = std::function<maintenanceMarker(const Context&, const Env&, const drPlanned&,
                                                    const transport::PendingMaintenance&)>;
// A kind that answers drPrecheck and runs `run` with `toolkit`.
std::shared_ptr<const DrKind> kindOf(std::shared_ptr<const Toolkit> toolkit, runFunc run);
// The same, `run` getting the operation's plan; an operation whose plan
// cannot be prepared fails with that reason.
std::shared_ptr<const DrKind> planKind(std::shared_ptr<const Toolkit> toolkit, planRunFunc run);

// ---- File volumes (volumes.cpp) ----

// One file volume per entry, in order: a host path as it is, any other entry
// as the compose volume <project>_<entry>.
std::vector<backup::FileVolume> dockerVolumes(const std::string& installationId, const std::vector<std::string>& files);

// The file volumes of an operation, checked before anything is made of them:
// a volume name must be a safe name, and a host path must be one that the
// installation's compose project binds (asked of the environment's docker client).
Result<std::vector<backup::FileVolume>> fileVolumesFor(const Context& ctx, const DrEnv& env,
                                                       const transport::PendingMaintenance& op);

// ---- Dumps (snapshot.cpp, restore.cpp, sync_files.cpp) ----

maintenanceMarker runDrSnapshot(const Context& ctx, const Env& env, const drPlanned& p,
                                const transport::PendingMaintenance& op);
maintenanceMarker runDrHydrate(const Context& ctx, const Env& env, const drPlanned& p,
                               const transport::PendingMaintenance& op);
maintenanceMarker runDrVerify(const Context& ctx, const Env& env, const drPlanned& p,
                              const transport::PendingMaintenance& op);
maintenanceMarker runDrDrill(const Context& ctx, const Env& env, const drPlanned& p,
                             const transport::PendingMaintenance& op);
maintenanceMarker runDrSyncFiles(const Context& ctx, const Env& env, const drPlanned& p,
                                 const transport::PendingMaintenance& op);
// Whether the operation's snapshot is a physical base that its stream stores
// are recovered from.
Result<bool> isPhysicalBase(const Context& ctx, const Env& env, const transport::DrParams& params,
                            const backup::Plan& plan);

// ---- Failover (failover.cpp) ----

// FENCE: the engine's fence of the application tier.
maintenanceMarker runDrFence(const Context& ctx, const Env& env, const revision::Revision* current,
                             const transport::PendingMaintenance& op);
// PROMOTE: the standbys of the pairing, then the engine's full promote.
maintenanceMarker runDrPromote(const Context& ctx, const Env& env, const revision::Revision* current,
                               const transport::PendingMaintenance& op);

// ---- Probes (probe.cpp) ----

// DR_PROBE: probes the plan's stores from tool containers on the compose
// host and posts the report.
maintenanceMarker runDrProbeOp(const Context& ctx, const Env& env, const drPlanned& p,
                               const transport::PendingMaintenance& op);

// ---- Stream stores (physical.cpp, standbys.cpp) ----

// SNAPSHOT with baseMode PHYSICAL.
maintenanceMarker runDrSnapshotPhysical(const Context& ctx, const Env& env, const drPlanned& p,
                                        const transport::PendingMaintenance& op);
// HYDRATE of a physical base: the standbys of the stream stores.
maintenanceMarker runDrHydrateStandby(const Context& ctx, const Env& env, const drPlanned& p,
                                      const transport::PendingMaintenance& op);
// Before a dump hydrate: the warm standbys of the stream stores leave
// recovery.
[[nodiscard]] Status endWarmRecovery(const Context& ctx, const Env& env, const drPlanned& p,
                                     const transport::PendingMaintenance& op);
// VERIFY and DRILL of a physical base: point-in-time checks.
maintenanceMarker runDrVerifyPITR(const Context& ctx, const Env& env, const drPlanned& p,
                                  const transport::PendingMaintenance& op);

// The final catch-up of a PROMOTE's standbys: <store>=<position> per
// promoted warm standby and per promoted binlog standby, and
// "<store> (<why>)" per store passed over because it has no standby to
// promote.
struct standbyPromotion {
  std::vector<std::string> replayed{};
  std::vector<std::string> applied{};
  std::vector<std::string> passedOver{};
};
Result<standbyPromotion> promoteStandbys(const Context& ctx, const Env& env, const drPlanned& p,
                                         const transport::PendingMaintenance& op);

}  // namespace tavrin::ops::host
