// Maintenance operations. Every pending operation of a poll, in the
// platform's order, goes to the handler of its type and phase: the
// disaster-recovery types to their door (dr.h), the lifecycle ones (RETRY,
// SCALE, UPGRADE, RECONFIGURE) to the precheck phase, which runs the pre
// checks and reports them, or the execute phase, which carries the operation
// out once and reports its outcome until the platform accepts it. Also what
// both phases share with the install precheck: the checks' runtime over the
// engine and the check input.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/ops/dr_ports.h"
#include "internal/agentloop/ops/envelope.h"
#include "internal/agentloop/ops/maintenance_marker.h"
#include "internal/agentloop/ops/status.h"
#include "internal/backup/step.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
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
#include "pkg/checks/runner.h"

namespace tavrin::ops {

inline constexpr std::string_view kPhasePrecheck = "PRECHECK";
inline constexpr std::string_view kPhaseExecute = "EXECUTE";

// A fresh detection of the server's capabilities, with the engine's state
// root as the state directory.
using capsDetector = std::function<checks::Capabilities(const std::string& stateDir)>;
// The real detection, without configured runtime, address or link handlers.
checks::Capabilities detectForChecks(const std::string& stateDir);

// The checks' runtime over the engine, bound to the revision the checks look
// at (none: the installation has no current revision). Shares the engine: a
// check abandoned by the runner may still call it after the caller returned.
class engineRuntime final : public checks::Runtime {
 public:
  engineRuntime(std::shared_ptr<engine::CheckRuntime> eng, std::optional<revision::Revision> rev, std::string dir)
      : engine_(std::move(eng)), rev_(std::move(rev)), dir_(std::move(dir)) {}

  Status PullImage(const Context& ctx, const std::string& image) override;
  // Logs in with the revision's own registry auth; host and user are not used.
  Status RegistryLogin(const Context& ctx, const std::string& host, const std::string& user) override;
  Result<std::vector<checks::ServiceState>> ServiceHealth(const Context& ctx) override;

 private:
  std::shared_ptr<engine::CheckRuntime> engine_;
  const std::optional<revision::Revision> rev_;
  const std::string dir_;
};

struct MaintenanceDeps;
struct DrEnv;
class BackupSpecs;
class SnapshotPruner;
class DrRegistry;

// Operations whose marker file cannot be read are never run again: a second
// run may do harm. FAILED is reported for them, once accepted not again in
// this run; an operator removes the file to have the operation run again.
class unreadableMarkers {
 public:
  // Logs the error naming the file and reports FAILED unless the platform has
  // accepted that already. Whether the platform has accepted it.
  bool report(const Context& ctx, const MaintenanceDeps& d, const std::string& opId, const Error& err);

 private:
  std::mutex mu_;
  std::set<std::string> accepted_;
};

// What the maintenance handlers use; a copy per operation carries the
// operation's logger.
struct MaintenanceDeps {
  std::shared_ptr<const transport::Client> client;
  // The engine, through the interfaces maintenance uses of it.
  std::shared_ptr<engine::Applier> applier;
  std::shared_ptr<const engine::InstallationStore> store;
  std::shared_ptr<engine::BundleStore> bundles;
  std::shared_ptr<engine::CheckRuntime> runtime;
  std::shared_ptr<engine::ProgressSink> progress;  // none: no progress events
  // What the disaster-recovery operations run with: the engine as they see
  // it, what else it offers them (each none when it does not) and what
  // they reach the toolkit, the docker client and the clock through (none or
  // unset: the defaults).
  std::shared_ptr<engine::DrControl> drControl;
  DrPorts drPorts;
  // The kinds of the engine's DR operations; none: every type is answered
  // as not yet carried out.
  std::shared_ptr<const DrRegistry> drRegistry;
  std::shared_ptr<const BackupSpecs> drSpecs;
  std::shared_ptr<const SnapshotPruner> drPruner;
  dockercli::Func drDocker{};
  NowFunc drNow{};
  std::shared_ptr<const identity::Identity> ident;
  std::shared_ptr<const StatusReporter> status;
  std::shared_ptr<telemetry::Meter> meter;
  capsDetector detect = detectForChecks;
  // How an operation's target revision is opened.
  envelopeVerifier verify = verifyEnvelope;
  Duration checkTimeout = checks::kDefaultCheckTimeout;
  log::Logger log;
  // Shared by every copy.
  std::shared_ptr<unreadableMarkers> unreadable = std::make_shared<unreadableMarkers>();

  MaintenanceDeps withLog(log::Logger logger) const {
    MaintenanceDeps d = *this;
    d.log = std::move(logger);
    return d;
  }
  // What a disaster-recovery runner gets of these.
  DrEnv drEnv() const;
};

// ---- The routing ----

// "RETRY", "SCALE", "UPGRADE", "RECONFIGURE".
bool isSupportedMaintenanceType(std::string_view type);
// The ten disaster-recovery types.
bool isDrOp(std::string_view type);

// Where the routing hands a disaster-recovery operation: handleDrOp (dr.h)
// unless a test stands in. True when the platform has accepted the outcome
// of the operation's execute phase.
using drDoor = std::function<bool(const Context& ctx, const MaintenanceDeps& d, const revision::Revision* current,
                                  const transport::PendingMaintenance& op)>;

// Runs the pending operations in order, each with a logger that carries its
// id, installation, type and phase, and the current revision of its
// installation (none when the poll verified none). Gives the installations
// that an operation in its execute phase owns in this poll.
std::set<std::string> handleMaintenance(const Context& ctx, const MaintenanceDeps& d,
                                        const std::vector<transport::PendingMaintenance>& pending,
                                        const std::map<std::string, revision::Revision>& current, const drDoor& dr);

// ---- Shared by the phases and the install precheck ----

// The target's resource numbers; none unless one of them is above zero.
std::optional<checks::Requirements> checkRequirements(const transport::MaintenanceParams& params);

// The input of a maintenance operation's checks. Before the change ("PRE")
// the checks look at the current revision, after it ("POST") at the target.
checks::CheckInput buildCheckInput(std::string_view phase, const MaintenanceDeps& d, const revision::Revision* current,
                                   const revision::Revision* target, const std::string& targetDir,
                                   const transport::PendingMaintenance& op);

// The pre checks of an operation: the built-ins of its type followed by the
// applicable entries of the target bundle's prechecks.json, or those entries
// alone. A declaration that cannot be used is logged as an error with the
// message `selectionFailed`, and one FAILED result stands for it.
std::vector<checks::CheckResult> runPreChecks(const Context& ctx, const MaintenanceDeps& d,
                                              const std::string& bundleDir, bool declaredOnly,
                                              const transport::PendingMaintenance& op, const checks::CheckInput& in,
                                              std::string_view selectionFailed);

// One progress event of phase PRECHECK per failed result.
void emitPrecheckFailure(const MaintenanceDeps& d, const std::string& installation,
                         const std::vector<checks::CheckResult>& results);

// The message of the first failed result, with its remediation after a
// space; "no check reported a reason" when none failed.
std::string firstFailedMessage(const std::vector<checks::CheckResult>& results);

// ---- The phases ----

// Posts the results of a precheck phase; a refused post is logged, and the
// next poll that lists the operation runs its precheck again.
void reportPrecheck(const Context& ctx, const MaintenanceDeps& d, const std::string& opId,
                    const std::vector<checks::CheckResult>& results);

void handlePrecheck(const Context& ctx, const MaintenanceDeps& d, const revision::Revision* current,
                    const transport::PendingMaintenance& op);

// Runs the operation when its marker file is absent, then reports the stored
// outcome until the platform accepts it.
void handleExecute(const Context& ctx, const MaintenanceDeps& d, const revision::Revision* current,
                   const transport::PendingMaintenance& op);

// The log messages of the execute phase, which the lifecycle operations and
// the disaster-recovery operations word each in their own way.
struct executeWords {
  std::string_view persistFailed;
  std::string_view reportFailed;
  std::string_view markFailed;
  std::string_view reported;
  // Whether "reported" carries the outcome's message besides its state.
  bool reportedMessage = false;
  // Called once the operation has ended, with whether the marker file holds
  // its outcome: after the first save of the marker in one execute that goes
  // through (`saved` true), the save after the run or, when that failed or on
  // a later poll, the save of pending artifact reports or of the platform's
  // acceptance; and when the save after the run failed (`saved` false), so
  // that what only the run needed need not wait for a save that may never go
  // through. None: nothing more to do.
  void (*recorded)(const Context& ctx, const MaintenanceDeps& d, const std::string& opId, bool saved) = nullptr;
};
inline constexpr executeWords kMaintenanceWords{
    .persistFailed = "could not persist maintenance outcome",
    .reportFailed = "result report failed; will retry next poll",
    .markFailed = "could not mark maintenance as reported",
    .reported = "maintenance execute reported",
};

// The execute phase of any operation: `run` carries it out when no marker
// file holds its outcome yet; the outcome is stored, then reported until the
// platform accepts it. Pending artifact reports of the outcome go first, each
// until accepted, and the result only once none is left. An unreadable
// marker file is reported instead, and nothing runs. `run` gives none when
// the agent's shutdown cut it short before anything was changed: nothing is
// stored then, and the next start runs it. Whether the platform has accepted
// the outcome.
bool executeOnce(const Context& ctx, const MaintenanceDeps& d, const std::string& opId,
                 const std::function<std::optional<maintenanceMarker>()>& run,
                 const executeWords& words = kMaintenanceWords);

}  // namespace tavrin::ops
