// The DR probe: looks at every database store of an installation and tells
// the platform what it needs to plan disaster recovery: the server's version
// and size, and the settings continuous protection depends on (WAL level,
// replication slots, senders and connection on PostgreSQL; the binlog and
// the account's replication privileges on MariaDB and MySQL; replica-set
// membership on MongoDB). A probe only reads: queries and a replication
// handshake. How a command runs and how PostgreSQL's replication readiness is
// judged are arguments, so a cluster runs the same probes in its own way.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/agentloop/ops/dr_external.h"
#include "internal/agentloop/ops/maintenance_marker.h"
#include "internal/backup/plan.h"
#include "internal/backup/shipper.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/toolbox/toolbox.h"
#include "internal/transport/client.h"
#include "internal/transport/records.h"

namespace tavrin::ops {

// Runs one command where the store's database answers; its standard output,
// trimmed.
using probeRunner = std::function<Result<std::string>(const Context&, const toolbox::Command&)>;
// The runner of one store.
using probeRunnerFactory = std::function<probeRunner(const backup::StorePlan&)>;
// Sets replicationSetup and hbaFile of a PostgreSQL store's entry; called
// once replicationConnection and replicationError are known. Never fails.
using probeJudge = std::function<void(const Context& ctx, const probeRunner& runner, transport::DrProbeStore& entry,
                                      const std::string& port, const std::string& database,
                                      const backup::StorePlan& store, const std::map<std::string, std::string>& env)>;

// A tool container from which a store's database answers on loopback, and
// the host to dial there.
using loopbackFinder = std::function<Result<backup::LoopbackTool>(const Context&, const backup::StorePlan&)>;
// The compose host's: the host network for a store on it, else the network
// of the store's running database container in the compose project.
loopbackFinder composeLoopback(const std::string& project, const dockercli::Func& docker);

// The runner of a tool container.
probeRunner toolboxRunner(toolbox::Toolbox tb);

// The DR_PROBE run on a compose host: probes the plan's stores and posts
// the report (none is posted without a client). Only a refused post fails
// it.
maintenanceMarker runDrProbe(const Context& ctx, const transport::Client* client,
                             const transport::PendingMaintenance& op, const backup::Plan& plan,
                             const probeRunnerFactory& factory, const probeJudge& judge);

// The report of a probe.
transport::DrProbeReport probeReport(const transport::PendingMaintenance& op,
                                     std::vector<transport::DrProbeStore> stores);

// One entry per PostgreSQL, MySQL and MongoDB store, in plan order; other
// engines get none.
std::vector<transport::DrProbeStore> probeStoresWith(const Context& ctx, const probeRunnerFactory& factory,
                                                     const probeJudge& judge, const backup::Plan& plan);

// The compose host's runner factory: a tool container of the store's image
// on its network, run by `docker` (unset: the docker command line).
probeRunnerFactory probeToolbox(const dockercli::Func& docker);

// The compose host's judge: "ready" when a replication handshake over
// loopback inside the database's own network works now, "loopback" when it
// does not but pg_hba.conf admits replication from loopback, "blocked"
// otherwise.
probeJudge loopbackJudge(loopbackFinder finder);

transport::DrProbeStore probePostgres(const Context& ctx, const probeRunner& runner, const probeJudge& judge,
                                      const backup::StorePlan& store);
transport::DrProbeStore probeMysql(const Context& ctx, const probeRunner& runner, const backup::StorePlan& store);
transport::DrProbeStore probeMongo(const Context& ctx, const probeRunner& runner, const backup::StorePlan& store);

// A PostgreSQL replication handshake (IDENTIFY_SYSTEM); only its error
// counts.
[[nodiscard]] Status identifySystem(const Context& ctx, const probeRunner& runner, const std::string& host,
                                    const std::string& port, const std::map<std::string, std::string>& env,
                                    const std::string& user, const std::string& database);

// The server's hba file and whether an enabled host rule admits replication
// from a loopback address.
struct hbaLoopback {
  std::string file;
  bool rule = false;
};
Result<hbaLoopback> pgHbaLoopback(const Context& ctx, const probeRunner& runner, const std::string& port,
                                  const std::string& database, const backup::Target& target);

// A maximum and what is left of it (never below 0); both absent when either
// text is not a decimal number.
struct capacityFigures {
  std::optional<int64_t> max;
  std::optional<int64_t> free;
};
capacityFigures capacity(const std::string& maximum, const std::string& used);

// The last line of the trimmed text, trimmed.
std::string lastLine(std::string_view text);

}  // namespace tavrin::ops
