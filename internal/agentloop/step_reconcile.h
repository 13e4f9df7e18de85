// The reconcile of the installations: every verified revision of a changed
// desired state (or of one whose failed reconcile is due for a retry) is
// applied through the engine, with a status report before and after.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/agentloop/ops/install_precheck.h"
#include "internal/agentloop/ops/status.h"
#include "internal/agentloop/poll_step.h"
#include "internal/agentloop/timing.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/engine/engine.h"
#include "internal/telemetry/telemetry.h"

namespace tavrin::agentloop {

// Failed reconciles in a row of the present revision hash, and when the next
// retry is due.
struct reconcileTracker {
  int failures = 0;
  TimePoint retryAt{};
};

// The delay after the n-th failed reconcile in a row (n >= 1).
Duration reconcileRetryDelay(int n, const jitterFunc& jitter);

// The final status of an apply, without routes. `standby`: the revision
// applied as a standby (engine::AppliesAsStandby), which its own values say
// only until a promote ran on it.
ops::installStatus buildStatus(const revision::Revision& rev, const std::vector<transport::ServiceStatus>& services,
                               const std::optional<Error>& engineErr, bool standby);
// Completes the status with the routes the engine reports, when it reports
// any; none for a removal.
void attachRoutes(const Context& ctx, engine::RouteReporter* reporter, const revision::Revision& rev,
                  ops::installStatus& st);

class ReconcileStep final : public PollStep {
 public:
  struct Deps {
    std::shared_ptr<engine::Applier> engine;
    std::shared_ptr<const engine::InstallationStore> store;
    std::shared_ptr<engine::RouteReporter> routes;  // none: statuses carry no routes
    std::shared_ptr<const ops::StatusReporter> status;
    std::shared_ptr<const ops::RemovedLedger> removed;  // none: removals are not remembered
    // The first-deploy registry check; none: every apply proceeds.
    std::shared_ptr<const ops::InstallPrecheckDeps> precheck = nullptr;
    std::shared_ptr<telemetry::Meter> meter;
    log::Logger log;
    NowFunc now = SystemNow;
    jitterFunc jitter = systemJitter;
  };
  explicit ReconcileStep(Deps deps) : d_(std::move(deps)) {}

  void Run(const Context& ctx, PollRound& round) override;

  // True when every entry was verified and every applied revision succeeded
  // (or was refused as removed).
  bool reconcileExcept(const Context& ctx, const std::vector<Result<revision::Revision>>& entries,
                       const std::set<std::string>& excluded);
  bool applyInstallation(const Context& ctx, const std::shared_ptr<telemetry::Span>& parent,
                         const revision::Revision& rev);
  // Whether the apply may go on, and otherwise the status to report.
  std::pair<bool, ops::installStatus> runInstallPrecheck(const Context& ctx, const revision::Revision& rev);

  // The revision hash of the last successful poll; empty at start.
  const std::string& lastRevision() const { return lastRevision_; }
  const reconcileTracker& tracker() const { return rec_; }

 private:
  Deps d_;
  std::string lastRevision_;
  reconcileTracker rec_;
};

}  // namespace tavrin::agentloop
