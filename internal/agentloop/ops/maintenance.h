// Lifecycle maintenance operations (RETRY, SCALE, UPGRADE, RECONFIGURE): the
// precheck phase, which runs the pre checks and reports them, and the execute
// phase, which carries the operation out once and reports its outcome until
// the platform accepts it. Also what both phases share with the install
// precheck: the checks' runtime over the engine and the check input.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/agentloop/maintenance_marker.h"
#include "internal/agentloop/poll_step.h"
#include "internal/agentloop/status.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/engine/engine.h"
#include "internal/identity/identity.h"
#include "internal/revision/revision.h"
#include "internal/telemetry/telemetry.h"
#include "internal/transport/client.h"
#include "internal/transport/records.h"
#include "pkg/checks/checks.h"
#include "pkg/checks/runner.h"

namespace tavrin::agentloop {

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
  engineRuntime(std::shared_ptr<engine::Engine> eng, std::optional<revision::Revision> rev, std::string dir)
      : engine_(std::move(eng)), rev_(std::move(rev)), dir_(std::move(dir)) {}

  Status PullImage(const Context& ctx, const std::string& image) override;
  // Logs in with the revision's own registry auth; host and user are not used.
  Status RegistryLogin(const Context& ctx, const std::string& host, const std::string& user) override;
  Result<std::vector<checks::ServiceState>> ServiceHealth(const Context& ctx) override;

 private:
  std::shared_ptr<engine::Engine> engine_;
  const std::optional<revision::Revision> rev_;
  const std::string dir_;
};

struct maintenanceDeps;

// Operations whose marker file cannot be read are never run again: a second
// run may do harm. FAILED is reported for them, once accepted not again in
// this run; an operator removes the file to have the operation run again.
class unreadableMarkers {
 public:
  // Logs the error naming the file and reports FAILED unless the platform has
  // accepted that already. Whether the platform has accepted it.
  bool report(const Context& ctx, const maintenanceDeps& d, const std::string& opId, const Error& err);

 private:
  std::mutex mu_;
  std::set<std::string> accepted_;
};

// What the maintenance handlers use; a copy per operation carries the
// operation's logger.
struct maintenanceDeps {
  std::shared_ptr<const transport::Client> client;
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<const identity::Identity> ident;
  std::shared_ptr<const statusReporter> status;
  std::shared_ptr<telemetry::Meter> meter;
  capsDetector detect = detectForChecks;
  // How an operation's target revision is opened.
  envelopeVerifier verify = verifyEnvelope;
  Duration checkTimeout = checks::kDefaultCheckTimeout;
  log::Logger log;
  // Shared by every copy.
  std::shared_ptr<unreadableMarkers> unreadable = std::make_shared<unreadableMarkers>();

  maintenanceDeps withLog(log::Logger logger) const {
    maintenanceDeps d = *this;
    d.log = std::move(logger);
    return d;
  }
};

// ---- Shared by the phases and the install precheck ----

// The target's resource numbers; none unless one of them is above zero.
std::optional<checks::Requirements> checkRequirements(const transport::MaintenanceParams& params);

// The input of a maintenance operation's checks. Before the change ("PRE")
// the checks look at the current revision, after it ("POST") at the target.
checks::CheckInput buildCheckInput(std::string_view phase, const maintenanceDeps& d, const revision::Revision* current,
                                   const revision::Revision* target, const std::string& targetDir,
                                   const transport::PendingMaintenance& op);

// The pre checks of an operation: the built-ins of its type followed by the
// applicable entries of the target bundle's prechecks.json, or those entries
// alone. A declaration that cannot be used is logged as an error with the
// message `selectionFailed`, and one FAILED result stands for it.
std::vector<checks::CheckResult> runPreChecks(const Context& ctx, const maintenanceDeps& d,
                                              const std::string& bundleDir, bool declaredOnly,
                                              const transport::PendingMaintenance& op, const checks::CheckInput& in,
                                              std::string_view selectionFailed);

// One progress event of phase PRECHECK per failed result.
void emitPrecheckFailure(const maintenanceDeps& d, const std::string& installation,
                         const std::vector<checks::CheckResult>& results);

// The message of the first failed result, with its remediation after a
// space; "no check reported a reason" when none failed.
std::string firstFailedMessage(const std::vector<checks::CheckResult>& results);

// ---- The phases ----

// Posts the results of a precheck phase; a refused post is logged, and the
// next poll that lists the operation runs its precheck again.
void reportPrecheck(const Context& ctx, const maintenanceDeps& d, const std::string& opId,
                    const std::vector<checks::CheckResult>& results);

void handlePrecheck(const Context& ctx, const maintenanceDeps& d, const revision::Revision* current,
                    const transport::PendingMaintenance& op);

// Runs the operation when its marker file is absent, then reports the stored
// outcome until the platform accepts it.
void handleExecute(const Context& ctx, const maintenanceDeps& d, const revision::Revision* current,
                   const transport::PendingMaintenance& op);

// The execute phase of any operation: `run` carries it out when no marker
// file holds its outcome yet; the outcome is stored, then reported until the
// platform accepts it. An unreadable marker file is reported instead, and
// nothing runs. `run` gives none when the agent's shutdown cut it short before
// anything was changed: nothing is stored then, and the next start runs it.
// Whether the platform has accepted the outcome.
bool executeOnce(const Context& ctx, const maintenanceDeps& d, const std::string& opId,
                 const std::function<std::optional<maintenanceMarker>()>& run);

}  // namespace tavrin::agentloop
