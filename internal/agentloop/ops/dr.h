// Disaster-recovery operations: the door through which each one enters from
// the maintenance routing, the environment its runner gets, the kinds of
// operation, one per type, chosen from a registry by the type's name, and the
// outcomes every kind reports. The plan of an operation is in dr_plan.h, what
// the runners of either engine reach the backup toolkit through in
// dr_backups.h; the kinds of a compose host are in host/, a cluster's in
// cluster/.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/ops/dr_ports.h"
#include "internal/agentloop/ops/maintenance.h"
#include "internal/agentloop/ops/maintenance_marker.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/dockercli/dockercli.h"
#include "internal/engine/engine.h"
#include "internal/identity/identity.h"
#include "internal/revision/revision.h"
#include "internal/telemetry/telemetry.h"
#include "internal/transport/client.h"
#include "internal/transport/records.h"
#include "pkg/checks/checks.h"

namespace tavrin::ops {

// What the DR runners of either engine reach the backup toolkit through
// (dr_backups.h), and what every agent starts with.
class BackupSpecs;
class SnapshotPruner;
std::shared_ptr<const BackupSpecs> DefaultBackupSpecs();
std::shared_ptr<const SnapshotPruner> DefaultSnapshotPruner();

// What a DR runner works with. Never the whole engine: a runner sees it only
// through DrControl and the ports, and runs its work through the toolkit's
// interfaces or the ports.
class DrRegistry;

struct DrEnv {
  std::shared_ptr<const transport::Client> client;
  std::shared_ptr<engine::DrControl> engine;
  engine::Kind kind = engine::Kind::Compose;
  // Its encryption key opens the sealed credentials of an operation.
  std::shared_ptr<const identity::Identity> ident;
  std::shared_ptr<telemetry::Meter> meter;
  // Carries the operation's id, installation, type and phase.
  log::Logger log;
  // What the engine offers DR runners beyond DrControl.
  DrPorts ports;
  // The kinds of this engine's operations; never none once built by
  // MaintenanceDeps::drEnv.
  std::shared_ptr<const DrRegistry> registry;
  // Each never none once built by MaintenanceDeps::drEnv.
  std::shared_ptr<const BackupSpecs> specs = DefaultBackupSpecs();
  std::shared_ptr<const SnapshotPruner> pruner = DefaultSnapshotPruner();
  // The docker client of the agent's own look-ups (the binds of a compose
  // project, a network's gateway, a store's database container) and of the
  // tool containers that reach and probe databases; unset: the docker command
  // line.
  dockercli::Func docker{};
  // The clock a drill times its restore with.
  NowFunc now = SystemNow;
};

// One type of DR operation. The current revision is the verified revision of
// the operation's installation in this poll, or none.
class DrKind {
 public:
  virtual ~DrKind() = default;
  // The checks of the precheck phase: whether the operation can run on this
  // server. Nothing is stored; each precheck is answered anew.
  virtual std::vector<checks::CheckResult> Precheck(const Context& ctx, const DrEnv& env,
                                                    const revision::Revision* current,
                                                    const transport::PendingMaintenance& op) const = 0;
  // Carries the operation out; its outcome, which the door stores and
  // reports. Runs once per operation id.
  virtual maintenanceMarker Run(const Context& ctx, const DrEnv& env, const revision::Revision* current,
                                const transport::PendingMaintenance& op) const = 0;
};

// The DR kinds of one engine by operation type ("SNAPSHOT", "SHIP_LOG", ...).
// Built whole, then only read.
class DrRegistry {
 public:
  using Table = std::map<std::string, std::shared_ptr<const DrKind>, std::less<>>;
  // `other` answers every type the table lacks; none: a kind that says this
  // agent does not carry the type out yet.
  explicit DrRegistry(Table kinds, std::shared_ptr<const DrKind> other = nullptr);
  // The kind of exactly that type, else the kind of every other type.
  const DrKind& For(std::string_view type) const;
  // The registered types in ascending byte order.
  std::vector<std::string> Types() const;

 private:
  Table kinds_;
  std::shared_ptr<const DrKind> other_;
};

// A type this build does not carry out (an unknown one): its precheck fails,
// and its execute fails once the operation's plan has been prepared
// (dr_not_yet.cpp).
std::shared_ptr<const DrKind> notYetDrKind();

// The door of a DR operation of either phase: the precheck phase posts the
// kind's checks; the execute phase runs the operation once through
// runDrOpTraced, stores its outcome in the operation's marker file and
// reports it (its artifact reports first) until the platform accepts it.
// True only when that outcome has been accepted, on this poll or an earlier
// one; the installation is then no longer held back from the reconcile.
bool handleDrOp(const Context& ctx, const MaintenanceDeps& d, const revision::Revision* current,
                const transport::PendingMaintenance& op);

// One run of an operation in a trace span "dr.<type in lower case>", counted
// in tavrin_dr_op_total by type and outcome.
maintenanceMarker runDrOpTraced(const Context& ctx, const DrEnv& env, const revision::Revision* current,
                                const transport::PendingMaintenance& op);

// Runs one DR operation: the kind of its type in the environment's registry
// carries it out. Its outcome.
maintenanceMarker runDrOp(const Context& ctx, const DrEnv& env, const revision::Revision* current,
                          const transport::PendingMaintenance& op);

// ---- Outcomes ----

// How messages name the runtime of an engine kind: "Kubernetes", "compose".
std::string runtimeLabel(engine::Kind kind);

maintenanceMarker drCompleted(const transport::PendingMaintenance& op, std::string message);
maintenanceMarker drFailed(const transport::PendingMaintenance& op, std::string message);

// Whether the operation names a database the customer runs outside the
// installation.
bool hasExternalStore(const transport::PendingMaintenance& op);

}  // namespace tavrin::ops
