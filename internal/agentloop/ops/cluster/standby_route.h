// HYDRATE of a standby installation on a cluster whose plan has stream
// stores. A physical base brings every warm PostgreSQL standby up by pulling
// the WAL shipped since it was last fed (or by seeding it anew), the MariaDB
// standbys by replaying their binlogs, and restores only the other stores
// from dumps. A dump snapshot ends the standbys' recovery first, so that the
// dump hydrate restores into databases that run as primaries.
#pragma once

#include <optional>
#include <vector>

#include "internal/agentloop/ops/cluster/routes.h"
#include "internal/backup/wal/cluster_catalog.h"
#include "internal/backup/wal/cluster_standby.h"

namespace tavrin::ops::cluster {

// HYDRATE of a plan with stream stores and a snapshot. None when the
// snapshot is a dump and no standby had to be re-initialised: the standbys'
// recovery is over and the plain dump hydrate is to run.
std::optional<maintenanceMarker> runClusterStandbyHydrate(const Context& ctx, const DrEnv& env, k8s::DrStandby& standby,
                                                          backup::StepRunner& steps, const revision::Revision& rev,
                                                          const transport::PendingMaintenance& op,
                                                          const backup::Plan& plan);

// The hydrate from a physical base: each PostgreSQL standby of the list in
// turn, then the binlog standbys, then the stores without streams from their
// dumps and the file volumes. `catalogLogs` are the catalog pod's logs, which
// hold each standby's probe.
maintenanceMarker runClusterHydrateT2(const Context& ctx, const DrEnv& env, k8s::DrStandby& standby,
                                      backup::StepRunner& steps, const revision::Revision& rev,
                                      const backup::StepLogs& catalogLogs, const transport::PendingMaintenance& op,
                                      const backup::Plan& plan, const std::vector<wal::ClusterStandby>& standbys,
                                      const wal::Catalog& catalog);

// Restores the stores of `rest` (restPlan of the plan) from restSnapshot,
// through staging databases that are dropped again when the restore fails.
// None on success.
std::optional<maintenanceMarker> clusterRestoreRest(const Context& ctx, const DrEnv& env, backup::StepRunner& steps,
                                                    const transport::PendingMaintenance& op, const backup::Plan& rest);

// Restores the operation's file volumes from its file-volume snapshot. None
// on success, and when the operation names no volume or no such snapshot.
std::optional<maintenanceMarker> clusterRestoreFiles(const Context& ctx, backup::StepRunner& steps,
                                                     const transport::PendingMaintenance& op, const backup::Plan& plan);

}  // namespace tavrin::ops::cluster
