// Log shipping of continuous protection on a compose host: the shippers of
// an operation's stream stores, the SHIP_LOG runner and the drop of every
// shipper. The outcome and reports of what was shipped are dr_logs.h's.
#pragma once

#include <string>
#include <vector>

#include "internal/agentloop/ops/dr_logs.h"
#include "internal/agentloop/ops/dr_plan.h"
#include "internal/agentloop/ops/host/routes.h"

namespace tavrin::ops::host {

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
maintenanceMarker runDrShipLog(const Context& ctx, const Env& env, const drPlanned& p,
                               const transport::PendingMaintenance& op);

// Drops every WAL shipper, then every binlog shipper; a failure does not
// stop the others.
maintenanceMarker runDrDropShippers(const Context& ctx, const Env& env, const std::vector<wal::Shipper>& walShippers,
                                    const std::vector<binlog::BinlogShipper>& binlogShippers,
                                    const transport::PendingMaintenance& op);

}  // namespace tavrin::ops::host
