// Log shipping and physical bases of continuous protection on a compose
// host: the shippers of an operation's stream stores, the SHIP_LOG runner
// with its outcome and artifact reports, the drop of every shipper, and the
// physical base with its reports.
#pragma once

#include <string>
#include <vector>

#include "internal/agentloop/ops/dr.h"
#include "internal/agentloop/ops/dr_host.h"
#include "internal/agentloop/ops/dr_plan.h"

namespace tavrin::ops {

// The WAL shippers of the plan's PostgreSQL stream stores, in plan order:
// each below <state root>/dr/ship/<pairing>/<store>, in the installation's
// compose project, with the docker runner given. A database the customer
// runs is refused before any shipper is made.
Result<std::vector<wal::Shipper>> shippersFor(const std::string& stateRoot, const transport::PendingMaintenance& op,
                                              const backup::Plan& plan, const dockercli::Func& docker = {});
// The same for the binlog shippers of the plan's MySQL stream stores.
Result<std::vector<binlog::BinlogShipper>> binlogShippersFor(const std::string& stateRoot,
                                                             const transport::PendingMaintenance& op,
                                                             const backup::Plan& plan,
                                                             const dockercli::Func& docker = {});

// SHIP_LOG on a compose host: ships (or, with shipperAction DROP, drops)
// the shippers of the plan's stream stores.
maintenanceMarker runDrShipLog(const Context& ctx, const DrEnv& env, const drPlanned& p,
                               const transport::PendingMaintenance& op);

// The outcome of a SHIP_LOG from the segments shipped, in order, and the
// failure of the shipping, if any; every segment becomes an artifact report
// of the outcome, a failed or lost ship's included.
maintenanceMarker shipLogOutcome(const std::vector<backup::LogSegment>& segments, const Status& err,
                                 const transport::PendingMaintenance& op);

// The artifact report of one shipped segment.
transport::DrArtifactReport logSegmentArtifact(const transport::PendingMaintenance& op, const backup::LogSegment& seg);

// Drops every WAL shipper, then every binlog shipper; a failure does not
// stop the others.
maintenanceMarker runDrDropShippers(const Context& ctx, const DrEnv& env, const std::vector<wal::Shipper>& walShippers,
                                    const std::vector<binlog::BinlogShipper>& binlogShippers,
                                    const transport::PendingMaintenance& op);

// The artifact reports of a base snapshot: one per streamed store.
std::vector<transport::DrArtifactReport> baseArtifacts(const std::string& snapshotID,
                                                       const std::vector<backup::Base>& bases,
                                                       const transport::PendingMaintenance& op);

}  // namespace tavrin::ops
