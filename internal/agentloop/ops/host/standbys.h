// The standbys of an operation's stream stores on a compose host and the
// point-in-time checks of a physical base: the records the HYDRATE, VERIFY,
// DRILL and PROMOTE routes hand to the standbys and checks of toolkit.h.
#pragma once

#include <string>
#include <vector>

#include "internal/agentloop/ops/dr_plan.h"
#include "internal/agentloop/ops/host/routes.h"

namespace tavrin::ops::host {

// The warm standbys of the plan's PostgreSQL stream stores, in plan order,
// scratch space below <work dir>/base. A database the customer runs fails
// the call when `strict`, and is left out otherwise.
Result<std::vector<wal::WarmStandby>> standbysFor(const std::string& workDir, bool strict,
                                                  const transport::PendingMaintenance& op, const backup::Plan& plan,
                                                  const dockercli::Func& docker = {});
// The same for the binlog standbys of the MySQL stream stores, each with
// <work dir>/binlog/<store> of its own.
Result<std::vector<binlog::BinlogStandby>> binlogStandbysFor(const std::string& workDir, bool strict,
                                                             const transport::PendingMaintenance& op,
                                                             const backup::Plan& plan,
                                                             const dockercli::Func& docker = {});

// The scratch container and volume of a store's point-in-time check:
// "drpitr-", the installation's compose project, "-", the sanitized op id,
// "-", the store name lower-cased with every character outside a-z, 0-9, "_",
// "." and "-" made "_". The project keeps two installations on one engine
// whose operations share an id apart.
std::string pitrName(std::string_view store, const transport::PendingMaintenance& op);

}  // namespace tavrin::ops::host
