// Disaster-recovery operations: the door through which each one enters from
// the maintenance routing, the environment its runner gets, and the kinds of
// operation, one per type, chosen from a registry by the type's name.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/ops/dr_ports.h"
#include "internal/agentloop/ops/maintenance.h"
#include "internal/agentloop/ops/maintenance_marker.h"
#include "internal/backup/backupjson.h"
#include "internal/backup/binlog/host/shipper.h"
#include "internal/backup/binlog/standby/pitr.h"
#include "internal/backup/binlog/standby/standby.h"
#include "internal/backup/catalog.h"
#include "internal/backup/continuous.h"
#include "internal/backup/hostdr.h"
#include "internal/backup/plan.h"
#include "internal/backup/prune.h"
#include "internal/backup/step.h"
#include "internal/backup/wal/base.h"
#include "internal/backup/wal/pitr.h"
#include "internal/backup/wal/ship.h"
#include "internal/backup/wal/shipper.h"
#include "internal/backup/wal/standby.h"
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

// The backup spec of the staged bundle of a revision: none without an engine
// or a revision, or when the bundle carries no backup.json; other read
// errors as they are.
Result<std::optional<backup::Spec>> bundleBackupSpec(const engine::DrControl* eng, const revision::Revision* current);

// The base snapshot of the plan with the bases of both kinds of stream
// stores: the WAL shippers' physical bases, then the binlog shippers' dumps.
Result<backup::BaseSnapshot> snapshotContinuous(const Context& ctx, const std::vector<wal::Shipper>& walShippers,
                                                const std::vector<binlog::BinlogShipper>& binlogShippers,
                                                const backup::Plan& plan, const std::string& dir);

// The routines through which the DR runners reach the backup toolkit, the
// bundle's backup spec and the docker client. Set once at start and only
// read afterwards; tests put their own in.
struct DrHooks {
  using snapshotFunc =
      std::function<Result<backup::DumpSnapshot>(const Context&, const std::string& dir, const backup::Plan&)>;
  using restoreFunc = std::function<Result<backup::Verdict>(
      const Context&, const std::string& id, const std::string& dir, const std::string& prefix, const backup::Plan&)>;
  using pruneFunc = std::function<Result<backup::PruneResult>(
      const Context&, const backup::CallFunc&, const backup::Retention&, bool compact, const std::string& tag)>;
  using baseCheckFunc = std::function<Result<bool>(const Context&, const std::string& id, const backup::Restic&)>;
  using specFunc =
      std::function<Result<std::optional<backup::Spec>>(const engine::DrControl*, const revision::Revision*)>;

  snapshotFunc snapshot = backup::Snapshot;
  snapshotFunc snapshotFs = backup::SnapshotFs;
  restoreFunc hydrateSwap = backup::HydrateSwap;
  restoreFunc verify = backup::Verify;
  pruneFunc prune = backup::Prune;
  baseCheckFunc isBaseSnapshot = backup::IsBaseSnapshot;
  specFunc bundleBackupSpec = ops::bundleBackupSpec;

  // Continuous protection: the ships, drops and bases of the log shippers.
  using shipLogFunc =
      std::function<backup::ShipOutcome(const Context&, const std::vector<wal::Shipper>&, const backup::Plan&)>;
  using shipBinlogFunc = std::function<backup::ShipOutcome(const Context&, const std::vector<binlog::BinlogShipper>&,
                                                           const backup::Plan&)>;
  using dropShipperFunc = std::function<Status(const Context&, const wal::Shipper&)>;
  using dropBinlogShipperFunc = std::function<Status(const Context&, const binlog::BinlogShipper&)>;
  using snapshotPhysicalFunc = std::function<Result<backup::BaseSnapshot>(
      const Context&, const std::vector<wal::Shipper>&, const std::string& dir, const backup::Plan&)>;
  using snapshotContinuousFunc = std::function<Result<backup::BaseSnapshot>(
      const Context&, const std::vector<wal::Shipper>&, const std::vector<binlog::BinlogShipper>&, const backup::Plan&,
      const std::string& dir)>;
  shipLogFunc shipLog = wal::ShipLog;
  shipBinlogFunc shipBinlog = binlog::ShipBinlog;
  dropShipperFunc dropShipper = [](const Context& ctx, const wal::Shipper& s) { return s.Drop(ctx); };
  dropBinlogShipperFunc dropBinlogShipper = [](const Context& ctx, const binlog::BinlogShipper& s) {
    return s.Drop(ctx);
  };
  snapshotPhysicalFunc snapshotPhysical = wal::SnapshotPhysical;
  snapshotContinuousFunc snapshotContinuous = ops::snapshotContinuous;
  // The standbys of the stream stores and their point-in-time checks.
  using hydrateStandbyFunc = std::function<wal::HydrateOutcome(const Context&, const std::string& baseID,
                                                               const std::string& target, const wal::WarmStandby&)>;
  using promoteStandbyFunc =
      std::function<wal::PromoteOutcome(const Context&, const std::string& target, const wal::WarmStandby&)>;
  using endRecoveryFunc = std::function<Result<bool>(const Context&, const wal::WarmStandby&)>;
  using hydrateBinlogStandbyFunc = std::function<Result<binlog::BinlogHydrated>(
      const Context&, const std::string& baseID, const binlog::BinlogStandby&)>;
  using promoteBinlogStandbyFunc = std::function<Result<binlog::BinlogPromoted>(
      const Context&, const std::string& target, const binlog::BinlogStandby&)>;
  using verifyPITRFunc = std::function<Result<backup::PITRResult>(const Context&, const wal::PITR&)>;
  using verifyBinlogPITRFunc = std::function<Result<backup::PITRResult>(const Context&, const binlog::BinlogPITR&)>;
  hydrateStandbyFunc hydrateStandby = wal::HydrateStandby;
  promoteStandbyFunc promoteStandby = wal::PromoteStandby;
  endRecoveryFunc endRecovery = wal::EndRecovery;
  hydrateBinlogStandbyFunc hydrateBinlogStandby = binlog::HydrateBinlogStandby;
  promoteBinlogStandbyFunc promoteBinlogStandby = binlog::PromoteBinlogStandby;
  verifyPITRFunc verifyPITR = wal::VerifyPITR;
  verifyBinlogPITRFunc verifyBinlogPITR = binlog::VerifyBinlogPITR;
  // The docker client of the agent's own look-ups (the binds of a compose
  // project, a network's gateway, a store's database container) and of the
  // tool containers that reach and probe databases; unset: the docker command
  // line.
  dockercli::Func docker{};
  // The clock a drill times its restore with.
  NowFunc now = SystemNow;
};

// The hooks every agent starts with.
std::shared_ptr<const DrHooks> DefaultDrHooks();

// What a DR runner works with. Never the whole engine: a runner sees it only
// through DrControl and the ports, and runs its work through the hooks or the
// ports.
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
  // Never none once built by MaintenanceDeps::drEnv.
  std::shared_ptr<const DrHooks> hooks = DefaultDrHooks();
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

// The kinds a compose host carries, one for each of the ten DR types. An
// engine's registry is chosen when the agent is wired; this one is also what
// an environment without one gets.
const DrRegistry& DefaultDrRegistry();
std::shared_ptr<const DrRegistry> HostDrRegistry();

// What a kind runs: with the operation alone, or with the plan that
// prepareDrPlan made of it.
using drRunFunc = std::function<maintenanceMarker(const Context&, const DrEnv&, const revision::Revision*,
                                                  const transport::PendingMaintenance&)>;
struct drPlanned;
using drPlanRunFunc = std::function<maintenanceMarker(const Context&, const DrEnv&, const drPlanned&,
                                                      const transport::PendingMaintenance&)>;
// A kind that answers the shared precheck (drPrecheck) and runs `run`.
std::shared_ptr<const DrKind> drKindOf(drRunFunc run);
// The same, `run` getting the operation's plan; an operation whose plan
// cannot be prepared fails with that reason.
std::shared_ptr<const DrKind> planDrKind(drPlanRunFunc run);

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

// The checks of an operation's precheck phase that every type a compose host
// carries out shares: a database the customer runs outside the compose
// project is checked; anything else can run.
std::vector<checks::CheckResult> drPrecheck(const Context& ctx, const DrEnv& env,
                                            const transport::PendingMaintenance& op);

// ---- The plan of an operation ----

// `dr/<sanitized op id>` under the state root: the files of one operation.
std::string drWorkDir(const std::string& stateRoot, std::string_view opId);

// The plan of the DR parameters. The credentials are opened with the
// identity's encryption key; the pairing id and the store names must be safe
// path elements. No disk is touched. `workDir` may be empty: the paths of the
// plan are then relative.
Result<backup::Plan> planFromDrParams(const transport::DrParams& params, const std::string& workDir,
                                      const identity::Identity* ident);
// The recipient keys among the opened credentials ("repo.recipient.<name>").
std::vector<backup::RecipientKey> recipientsFromCreds(const std::map<std::string, std::string>& creds);
// The windows of a prune from the retention and the repository's lock.
backup::Retention retentionFrom(const transport::DrParams& params);
// One file volume per entry, in order: a host path as it is, any other entry
// as the compose volume <project>_<entry>.
std::vector<backup::FileVolume> dockerVolumes(const std::string& installationId, const std::vector<std::string>& files);

// A name from the DR parameters that becomes a path element, a tag or an
// argument: not empty, no "/", no "..", no leading "-", none of the
// characters restic splits tags at.
[[nodiscard]] Status checkDrName(std::string_view what, std::string_view value);

// The file volumes of an operation, checked before anything is made of them:
// a volume name must be a safe name, and a host path must be one that the
// installation's compose project binds (asked of docker through the hooks).
Result<std::vector<backup::FileVolume>> fileVolumesFor(const Context& ctx, const DrEnv& env,
                                                       const transport::PendingMaintenance& op);

// An operation of a type that works on a plan, ready to run.
struct drPlanned {
  transport::DrParams params{};
  backup::Plan plan{};
  std::string workDir{};
  std::string stateRoot{};
};

// Everything an operation needs before the runner of its type: its DR
// parameters, its plan with the outside stores resolved (not for a file
// sync) and the streams of its bundle, its work directory. A failure is the
// operation's outcome.
std::expected<drPlanned, maintenanceMarker> prepareDrPlan(const Context& ctx, const DrEnv& env,
                                                          const revision::Revision* current,
                                                          const transport::PendingMaintenance& op);

// ---- Stream stores ----

// Store name -> engine of each continuous stream the current revision's
// bundle declares; none when it declares none or its spec cannot be read.
std::optional<std::map<std::string, std::string>> streamsFor(const DrEnv& env, const revision::Revision* current);
// The plan's stream stores of one engine, in plan order.
std::vector<backup::StorePlan> streamed(const backup::Plan& plan, std::string_view engine);
// Whether the plan has a postgres or mysql stream store.
bool hasStreams(const backup::Plan& plan);
// Whether the operation's snapshot is a physical base that its stream stores
// are recovered from.
Result<bool> isPhysicalBase(const Context& ctx, const DrEnv& env, const transport::DrParams& params,
                            const backup::Plan& plan);
// The target position of one store in an operation's log position text.
std::string positionFor(std::string_view logPosition, std::string_view store, std::string_view engine);
// <store>=<position> entries as a message shows them.
std::string positions(const std::vector<std::string>& entries);
// The plan without its stream stores, limited to the snapshot paths of the
// stores left.
backup::Plan restPlan(backup::Plan plan);
// The snapshot the stores without streams come from.
std::string restSnapshot(const transport::DrParams& params);

// ---- Runners ----

// "h", "v" or "drill", the epoch, "_" and the sanitized op id.
std::string stagingPrefix(std::string_view kind, const transport::DrParams& params, std::string_view opId);

maintenanceMarker runDrSnapshot(const Context& ctx, const DrEnv& env, const drPlanned& p,
                                const transport::PendingMaintenance& op);
maintenanceMarker runDrHydrate(const Context& ctx, const DrEnv& env, const drPlanned& p,
                               const transport::PendingMaintenance& op);
maintenanceMarker runDrVerify(const Context& ctx, const DrEnv& env, const drPlanned& p,
                              const transport::PendingMaintenance& op);
maintenanceMarker runDrDrill(const Context& ctx, const DrEnv& env, const drPlanned& p,
                             const transport::PendingMaintenance& op);
maintenanceMarker runDrSyncFiles(const Context& ctx, const DrEnv& env, const drPlanned& p,
                                 const transport::PendingMaintenance& op);
// Runs restic through `call`; of the operation only its id and DR
// parameters are read.
maintenanceMarker runDrPrune(const Context& ctx, const DrEnv& env, const backup::CallFunc& call,
                             const transport::PendingMaintenance& op);
// FENCE: the engine's fence of the application tier.
maintenanceMarker runDrFence(const Context& ctx, const DrEnv& env, const revision::Revision* current,
                             const transport::PendingMaintenance& op);
// The engine's fence or full promote for FENCE and PROMOTE; none for any
// other type.
std::optional<maintenanceMarker> runDrFailoverOp(const Context& ctx, engine::DrControl* eng,
                                                 const revision::Revision* current,
                                                 const transport::PendingMaintenance& op);
// PROMOTE: the standbys of the pairing, then the engine's full promote.
maintenanceMarker runDrPromote(const Context& ctx, const DrEnv& env, const revision::Revision* current,
                               const transport::PendingMaintenance& op);

// The artifact report of a snapshot of the operation's pairing.
transport::DrArtifactReport dumpArtifact(const transport::DrParams& params, std::string_view kind,
                                         std::string_view dataClass, std::string objectKey,
                                         const transport::PendingMaintenance& op);

}  // namespace tavrin::ops
