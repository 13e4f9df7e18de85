// The warm PostgreSQL standbys of a standby installation on a cluster: each
// is the store's own database workload, run by the platform's operator, whose
// data volume holds a PGDATA in recovery fed with WAL ships from the artifact
// store. What the standby operations share: the list of standbys, the one
// catalog pod that probes their volumes and lists the artifact store, the
// seed that lays a physical base down under a workload hold and a seeding
// marker, the re-initialisation of standbys whose seed never finished, the
// end of recovery before a dump hydrate, the refusal while a seed is
// unfinished, and the stores left without a standby because no pod but their
// database's own may mount its volume.
#pragma once

#include <string>
#include <vector>

#include "internal/backup/plan.h"
#include "internal/backup/step.h"
#include "internal/backup/wal/cluster_catalog.h"
#include "internal/backup/wal/cluster_standby.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/engine/k8s/drport.h"
#include "internal/revision/revision.h"
#include "internal/transport/records.h"

namespace tavrin::ops::cluster {

// The names of the plan's PostgreSQL stream stores, in plan order.
std::vector<std::string> standbyNames(const backup::Plan& plan);

// The standbys found, in plan order, and the failures of the others: one
// line "store <name>: <error>" each, in store order; none when every store
// has its standby.
struct standbyList {
  std::vector<wal::ClusterStandby> standbys{};
  Status err{};
};
// One standby per PostgreSQL stream store whose database layout the engine
// found and whose paths pass the layout check; a store without one is left
// out and named in the error.
standbyList clusterStandbys(const Context& ctx, k8s::DrStandby& standby, const revision::Revision& rev,
                            const transport::PendingMaintenance& op, const backup::Plan& plan);

// What the catalog pod read: the bases and WAL ships of the pairing, and
// every step's log, which the probes are parsed from. With a failure the
// catalog is empty and the logs are those that came back.
struct standbyCatalog {
  wal::Catalog catalog{};
  backup::StepLogs logs{};
  Status err{};
};
// One DR step pod: with `probe`, a probe of each standby's volume first;
// then the bases and the WAL ships of every PostgreSQL stream store of the
// plan, those without a standby included.
standbyCatalog clusterCatalog(const Context& ctx, k8s::DrStandby& standby, const revision::Revision& rev,
                              const std::vector<wal::ClusterStandby>& standbys, bool probe,
                              const transport::PendingMaintenance& op, const backup::Plan& plan);

// Replaces the standby's PGDATA with the operation's base and the WAL ships
// after it, with its database held down and the seed marked while the pod
// runs; the number of WAL ships pulled. A pod that failed before PGDATA was
// touched (its pod never made, or its restore step failed) undoes the hold
// and the marker, unless an earlier seed was left unfinished; any other
// failure keeps both, so that the half-seeded database is not started.
Result<int> seedClusterStandby(const Context& ctx, k8s::DrStandby& standby, const revision::Revision& rev,
                               const wal::Catalog& catalog, const transport::PendingMaintenance& op,
                               const wal::ClusterStandby& s);

// The stores re-initialised, in list order, and the failure that ended the
// loop, if any.
struct reinitOutcome {
  std::vector<std::string> stores{};
  Status err{};
};
// Empties the PGDATA of every standby whose seed never finished, so that its
// database starts afresh, and waits until it answers out of recovery.
reinitOutcome reinitUnfinishedSeeds(const Context& ctx, k8s::DrStandby& standby, const revision::Revision& rev,
                                    const std::vector<wal::ClusterStandby>& standbys,
                                    const transport::PendingMaintenance& op);

// Before a dump hydrate: releases every standby's hold but those of the
// re-initialised stores, and ends the recovery of each whose probe (in the
// catalog pod's logs) shows a standby.
[[nodiscard]] Status endClusterRecovery(const Context& ctx, k8s::DrStandby& standby, const revision::Revision& rev,
                                        const std::vector<wal::ClusterStandby>& standbys,
                                        const backup::StepLogs& catalogLogs, const transport::PendingMaintenance& op,
                                        const std::vector<std::string>& reinitialised);

// Takes out of the list every standby whose database volume is a
// ReadWriteOncePod claim: no pod but the database's own can mount it, so a
// probe or a pull would wait for it until its time limit. Such a store has
// no standby; its data come from dump restores. The names of the stores
// taken out, in list order; a volume that cannot be read fails the call and
// leaves the list as it was.
Result<std::vector<std::string>> leaveOutReadWriteOncePod(const Context& ctx, k8s::DrStandby& standby,
                                                          const revision::Revision& rev,
                                                          std::vector<wal::ClusterStandby>& standbys);

// The first standby, in list order, whose seed never finished, as an error
// ending with `closing`; none when no seed is unfinished. A seed state that
// cannot be read counts as unfinished.
[[nodiscard]] Status unfinishedSeedError(const k8s::DrStandby& standby, const revision::Revision& rev,
                                         const std::vector<wal::ClusterStandby>& standbys, const std::string& closing);

}  // namespace tavrin::ops::cluster
