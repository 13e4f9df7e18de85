// The continuous tier of an installation on a cluster: the long-lived
// shipper pods that stream a PostgreSQL primary's WAL and a MariaDB
// primary's binlogs onto claims of their own, the SHIP_LOG that ships what
// they collected (or, with DROP, removes them), the physical base of every
// streamed store, and the replication probe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/agentloop/ops/cluster/routes.h"
#include "internal/agentloop/ops/dr_probe.h"
#include "internal/backup/binlog/cluster/cluster_shipper.h"
#include "internal/backup/cluster_records.h"
#include "internal/backup/continuous.h"
#include "internal/backup/wal/cluster_shipper.h"

namespace tavrin::ops::cluster {

// ---- Shared by the shippers and the base (wal_ship.cpp) ----

// What the steps of a failed pod printed before it ended: the engine hands
// them back with the failure. None when the pod never ran a step.
backup::StepLogs logsOfFailure(const Error& err);
// The error with "store <name>: " before it, the name quoted.
Error storeError(const std::string& store, const Error& err);
// Sizes come from the stores' own answers: a sum beyond any byte count stops
// at the largest one instead of turning negative.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);
// The received logs a shipper's claim may keep, in MiB, from walKeepSizeGb
// (0 when absent); a size out of range is refused before anything is made.
Result<std::int64_t> shipperKeepMB(const transport::DrParams& params);

// ---- Binlog shippers (binlog_ship.cpp) ----

// One binlog shipper per stream store of engine "mysql", in plan order; the
// agent image walks the received binlogs.
std::vector<binlog::ClusterBinlogShipper> clusterBinlogShippers(const transport::DrParams& params,
                                                                const std::string& agentImage,
                                                                const backup::Plan& plan);
// The shipper pod of one store as the engine makes it.
k8s::ShipperSpec binlogShipperSpec(const transport::DrParams& params, const binlog::ClusterBinlogShipper& shipper,
                                   const binlog::EnsuredBinlog& ensured);

// What the preparation of the binlog shippers learnt: one result per
// shipper, in order, and the sum of their sizes.
struct ensuredBinlogs {
  std::vector<binlog::EnsuredBinlog> results{};
  std::int64_t size = 0;
};
// Prepares each binlog shipper: its storage, a pod that reads the primary
// and the claim, then its shipper pod unless the primary purged the binlog
// the claim ends with. The shippers before a failing one stay prepared.
Result<ensuredBinlogs> ensureClusterBinlog(const Context& ctx, k8s::DrContinuous& t2, const revision::Revision& rev,
                                           const std::vector<binlog::ClusterBinlogShipper>& shippers, bool withSize,
                                           const transport::PendingMaintenance& op);
// Prepares every binlog shipper, then ships each store's received binlogs
// in a pod of its own: the segments of the stores shipped, in order, and
// the failure, if any.
backup::ShipOutcome shipClusterBinlog(const Context& ctx, k8s::DrContinuous& t2, const revision::Revision& rev,
                                      const std::vector<binlog::ClusterBinlogShipper>& shippers,
                                      const transport::PendingMaintenance& op, const backup::Plan& plan);

// ---- WAL shippers, SHIP_LOG and DROP (wal_ship.cpp) ----

// One WAL shipper per stream store of engine "postgres", in plan order.
std::vector<wal::ClusterShipper> clusterShippers(const transport::DrParams& params, const backup::Plan& plan);
// The shipper pod of one store as the engine makes it.
k8s::ShipperSpec shipperSpec(const transport::DrParams& params, const wal::ClusterShipper& shipper);

// Refuses two stream stores, of either kind, whose names fold to one
// cluster object name (shipper pod, claim, hba record), naming both.
[[nodiscard]] Status checkShipperNames(const std::vector<wal::ClusterShipper>& walShippers,
                                       const std::vector<binlog::ClusterBinlogShipper>& binlogShippers);

// What the preparation of the WAL shippers' primaries gave: the sum of the
// databases' sizes (when asked), the pg_hba.conf edits made, and the
// failure, if any. The edits come back with a failure too: an edit of a
// customer's file is never forgotten.
struct ensuredShippers {
  std::int64_t size = 0;
  std::vector<backup::HbaEdit> edits{};
  Status err{};
};
ensuredShippers ensureClusterShippers(const Context& ctx, k8s::DrContinuous& t2, const revision::Revision& rev,
                                      const std::vector<wal::ClusterShipper>& shippers, bool withSize,
                                      const transport::PendingMaintenance& op);
// The pg_hba.conf edits (or, removed, their removals) that the steps'
// logs report, each recorded by the engine. An edit the engine could not
// record adds a line naming the store and why to `unrecorded` when given.
std::vector<backup::HbaEdit> hbaEdits(k8s::DrContinuous& t2, const revision::Revision& rev,
                                      const transport::DrParams& params,
                                      const std::vector<wal::ClusterShipper>& shippers, const backup::StepLogs& logs,
                                      bool removed, std::vector<std::string>* unrecorded = nullptr);
// The marker with "; hbaEdit=" and one entry per edit appended to its
// message; unchanged without edits.
maintenanceMarker withHbaEdits(maintenanceMarker m, const std::vector<backup::HbaEdit>& edits);

// SHIP_LOG: ships every shipper's store, or with shipperAction DROP removes
// them all.
maintenanceMarker runClusterShipLog(const Context& ctx, const DrEnv& env, k8s::DrContinuous& t2,
                                    const revision::Revision& rev, const transport::PendingMaintenance& op,
                                    const backup::Plan& plan);
// Stops and removes every shipper, its slot and pg_hba line and its claim;
// a failure never stops the rest.
maintenanceMarker runClusterDrop(const Context& ctx, k8s::DrContinuous& t2, const revision::Revision& rev,
                                 const std::vector<wal::ClusterShipper>& walShippers,
                                 const transport::PendingMaintenance& op,
                                 const std::vector<binlog::ClusterBinlogShipper>& binlogShippers);

// ---- Physical base and replication probe (t2.cpp) ----

// The work volume of a DR step pod for that many database bytes: 0 (the
// pod's default) below 1 GiB, else the bytes, a fifth more, and 1 GiB.
std::int64_t clusterWorkBytes(std::int64_t bytes);

// A SNAPSHOT of a physical base: the shippers prepared, then one pod that
// takes the base of every store.
maintenanceMarker runClusterSnapshotPhysical(const Context& ctx, const DrEnv& env, k8s::DrContinuous& t2,
                                             const revision::Revision& rev, const transport::PendingMaintenance& op,
                                             const backup::Plan& plan);
// DR_PROBE: probes every database store of the plan and posts the report.
maintenanceMarker runClusterDrProbe(const Context& ctx, const DrEnv& env, k8s::DrContinuous& t2,
                                    const revision::Revision& rev, const transport::PendingMaintenance& op,
                                    const backup::Plan& plan);
// The probed stores, in plan order, each with its node's architecture.
std::vector<transport::DrProbeStore> clusterProbeStores(const Context& ctx, k8s::DrContinuous& t2,
                                                        const revision::Revision& rev,
                                                        const transport::PendingMaintenance& op,
                                                        const backup::Plan& plan);
// The PostgreSQL judge of a cluster: "ready", "agent" or "blocked".
probeJudge clusterJudge(k8s::DrContinuous& t2, const revision::Revision& rev);
// Runs each client command of a store probe in a DR step pod of its own, in
// the store's image.
probeRunner clusterProbeRunner(k8s::DrContinuous& t2, const revision::Revision& rev,
                               const transport::PendingMaintenance& op, std::string image);

}  // namespace tavrin::ops::cluster
