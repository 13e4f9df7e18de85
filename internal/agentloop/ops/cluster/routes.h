// The DR operations of a cluster inside this package: the dispatch that picks
// the runner of an operation, the runners that need nothing but plain DR step
// pods, the route of the continuous tier, and the routes of the standbys and
// their promotion.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/ops/dr.h"
#include "internal/agentloop/ops/dr_plan.h"
#include "internal/backup/plan.h"
#include "internal/backup/restic.h"
#include "internal/backup/step.h"
#include "internal/engine/k8s/drport.h"

namespace tavrin::ops::cluster {

// What a type that is no DR type of this agent answers on a cluster.
std::string refusal(const DrEnv& env, const transport::PendingMaintenance& op);

// The operation's DR parameters; empty ones when it has none.
inline const transport::DrParams& drParamsOf(const transport::PendingMaintenance& op) {
  static const transport::DrParams none;
  return op.Params.Dr ? *op.Params.Dr : none;
}

// ---- The dispatch (dispatch.cpp) ----

// In an operation's work directory: its pods were started.
inline constexpr std::string_view kStartedRecord = kDrStartedRecord;

// Carries out one DR operation of an installation on a cluster: the sweep of
// old DR pods, then the first route that takes the operation. Never throws
// the operation away: every way out is a marker.
maintenanceMarker runClusterDrOp(const Context& ctx, const DrEnv& env, const revision::Revision* current,
                                 const transport::PendingMaintenance& op);

// The checks of the precheck phase of a type the dispatch carries: what the
// run would refuse before any pod, said before it runs.
std::vector<checks::CheckResult> clusterPrecheck(const DrEnv& env, const revision::Revision* current,
                                                 const transport::PendingMaintenance& op);

// ---- The pod runners (pod_runners.cpp) ----

// The options of a DR step pod of the pairing (the store may be empty) and
// role ("op", "pitr"): its DR labels and its work size.
k8s::DrPodOptions podOptions(const revision::Revision& rev, const transport::DrParams& params, std::string_view store,
                             std::string_view role, int64_t workBytes);
// podOptions with the role "op".
k8s::DrPodOptions opPodOptions(const revision::Revision& rev, const transport::DrParams& params, std::string_view store,
                               int64_t workBytes);

// Each declared file-volume name with its claim: the name in lower case,
// "_" made "-", leading and trailing "-" dropped.
std::vector<backup::FileVolume> clusterVolumes(const std::vector<std::string>& files);
// clusterVolumes, refusing a name whose claim name is empty or no valid
// object name, before any pod mounts it.
Result<std::vector<backup::FileVolume>> checkedClusterVolumes(const std::vector<std::string>& files);

// How long a teardown of staging databases may take once the operation that
// made them has ended, however it ended.
inline constexpr std::chrono::minutes kTeardownLimit{5};

// Drops the staging databases of the prefix with their own DR step pod, with
// a context of its own so that a cancelled operation still cleans up. A
// failure is logged with the prefix and goes no further.
void tearDownStaging(const DrEnv& env, backup::StepRunner& steps, const std::string& prefix, const backup::Plan& plan);

// Each runner runs its lists through `steps`, the DR step pods of the
// operation.
maintenanceMarker runClusterSnapshot(const Context& ctx, const DrEnv& env, backup::StepRunner& steps,
                                     const transport::PendingMaintenance& op, const backup::Plan& plan);
maintenanceMarker runClusterHydrate(const Context& ctx, const DrEnv& env, backup::StepRunner& steps,
                                    const transport::PendingMaintenance& op, const backup::Plan& plan);
// VERIFY and DRILL of a dump snapshot.
maintenanceMarker runClusterVerify(const Context& ctx, const DrEnv& env, backup::StepRunner& steps,
                                   const transport::PendingMaintenance& op, const backup::Plan& plan);
maintenanceMarker runClusterSyncFiles(const Context& ctx, const DrEnv& env, backup::StepRunner& steps,
                                      const transport::PendingMaintenance& op, const backup::Plan& plan);
// The restic runner of a prune: every call one DR step pod of its own.
backup::CallFunc resticPodRunner(backup::StepRunner& steps, const backup::Restic& restic);

// ---- The continuous tier (t2.cpp) ----

// SHIP_LOG, DR_PROBE and a SNAPSHOT of a physical base; none for every other
// operation.
std::optional<maintenanceMarker> runClusterT2(const Context& ctx, const DrEnv& env, const revision::Revision& rev,
                                              const transport::PendingMaintenance& op, const backup::Plan& plan);
// Whether runClusterT2 looks at the operation at all.
bool continuousTierTakes(const transport::PendingMaintenance& op);

// ---- The standbys (standby_route.cpp, promote.cpp, pitr.cpp) ----

// PROMOTE of a pairing with stores, when the engine offers the standby's
// operations.
maintenanceMarker runClusterPromote(const Context& ctx, const DrEnv& env, k8s::DrStandby& standby,
                                    const revision::Revision& rev, const transport::PendingMaintenance& op,
                                    const backup::Plan& plan);
// HYDRATE, VERIFY and DRILL of a plan with stream stores and a snapshot, when
// the engine offers the standby's operations; none when the dump runners are
// to carry the operation.
std::optional<maintenanceMarker> runClusterStandby(const Context& ctx, const DrEnv& env, k8s::DrStandby& standby,
                                                   backup::StepRunner& steps, const revision::Revision& rev,
                                                   const transport::PendingMaintenance& op, const backup::Plan& plan);

// Whether runClusterStandby looks at the operation at all.
bool standbyRouteTakes(const transport::PendingMaintenance& op, const backup::Plan& plan);

// VERIFY and DRILL that runClusterStandby sends on; none when the dump
// runners are to carry the operation.
std::optional<maintenanceMarker> runClusterStandbyPITR(const Context& ctx, const DrEnv& env, k8s::DrStandby& standby,
                                                       backup::StepRunner& steps, const revision::Revision& rev,
                                                       const transport::PendingMaintenance& op,
                                                       const backup::Plan& plan);

}  // namespace tavrin::ops::cluster
