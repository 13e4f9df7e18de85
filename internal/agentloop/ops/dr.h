// Disaster-recovery operations: the door through which each one enters from
// the maintenance routing, the environment its runner gets, and the kinds of
// operation, one per type, chosen from a registry by the type's name.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/ops/maintenance.h"
#include "internal/agentloop/ops/maintenance_marker.h"
#include "internal/backup/step.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/engine/engine.h"
#include "internal/identity/identity.h"
#include "internal/revision/revision.h"
#include "internal/telemetry/telemetry.h"
#include "internal/transport/client.h"
#include "internal/transport/records.h"
#include "pkg/checks/checks.h"

namespace tavrin::ops {

// What a DR runner works with. Never the whole engine: a runner sees it only
// through DrControl, and runs its work through the step runner.
struct DrEnv {
  std::shared_ptr<const transport::Client> client;
  std::shared_ptr<engine::DrControl> engine;
  engine::Kind kind = engine::Kind::Compose;
  // Its encryption key opens the sealed credentials of an operation.
  std::shared_ptr<const identity::Identity> ident;
  std::shared_ptr<telemetry::Meter> meter;
  // Carries the operation's id, installation, type and phase.
  log::Logger log;
  // Runs lists of DR steps: tool containers on a compose host, DR pods on a
  // cluster. None: this engine has no runner.
  std::shared_ptr<backup::StepRunner> steps;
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

// The DR kinds by operation type ("SNAPSHOT", "SHIP_LOG", ...). Built whole,
// then only read.
class DrRegistry {
 public:
  using Table = std::map<std::string, std::shared_ptr<const DrKind>, std::less<>>;
  explicit DrRegistry(Table kinds);
  // The kind of exactly that type; any other type is not supported by this
  // agent build, and its kind says so.
  const DrKind& For(std::string_view type) const;
  // The registered types in ascending byte order.
  std::vector<std::string> Types() const;

 private:
  Table kinds_;
};

// The kinds this agent carries, one for each of the ten DR types.
const DrRegistry& DefaultDrRegistry();

// The kind of a type this agent build does not carry out: FAILED pre checks
// for a precheck, and a FAILED outcome, stored and reported like any
// executed operation's, for an execute.
std::shared_ptr<const DrKind> unsupportedDrKind();

// The door of a DR operation of either phase: the precheck phase posts the
// kind's checks; the execute phase runs the operation once through runDrOp,
// stores its outcome in the operation's marker file and reports it until the
// platform accepts it. True only when that outcome has been accepted, on this
// poll or an earlier one; the installation is then no longer held back from
// the reconcile.
bool handleDrOp(const Context& ctx, const MaintenanceDeps& d, const revision::Revision* current,
                const transport::PendingMaintenance& op);

// Runs one DR operation: hands it to the runner of its type's kind in the
// default registry. Its outcome.
maintenanceMarker runDrOp(const Context& ctx, const DrEnv& env, const revision::Revision* current,
                          const transport::PendingMaintenance& op);

}  // namespace tavrin::ops
