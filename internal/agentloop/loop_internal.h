// The agent loop's inner workings, shared by its source files and its tests.
// Nothing here is for other packages: they call Run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/capabilities/capabilities.h"
#include "internal/config/config.h"
#include "internal/engine/engine.h"
#include "internal/identity/identity.h"
#include "internal/k8sapi/k8sapi.h"
#include "internal/revision/revision.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/telemetry/telemetry.h"
#include "internal/transport/client.h"
#include "internal/transport/records.h"

namespace tavrin::agentloop::detail {

// ---- Time, randomness and waits ----

// A periodic wait. Ticks lie on a fixed grid from the ticker's creation; ticks
// that fell due while the caller was busy collapse into one that is taken at
// once, so a slow caller never gets a burst.
class ticker {
 public:
  virtual ~ticker() = default;
  // Blocks until the next tick (true) or until the context ends (false).
  virtual bool Wait(const Context& ctx) = 0;
};
using tickerFactory = std::function<std::unique_ptr<ticker>(Duration interval)>;
std::unique_ptr<ticker> newSystemTicker(Duration interval);

// A whole number of nanoseconds drawn uniformly from [0, max).
using jitterFunc = std::function<Duration(Duration max)>;
Duration systemJitter(Duration max);

using revisionTable = std::map<std::string, revision::Revision>;
using envTable = std::map<std::string, std::string>;

// ---- The link step's seams ----

// One sweep of the link manager over the compose-packaged revisions of a poll.
class linkSweeper {
 public:
  virtual ~linkSweeper() = default;
  virtual void Reconcile(const Context& ctx, const revisionTable& revisions) = 0;
};

// What a per-poll link manager is built from.
struct linkSweepSetup {
  std::string StateDir;                 // link markers live under it
  const transport::Client* Reporter{};  // posts link status reports
  log::Logger Log;
  telemetry::LinkRecorder* Meter{};
  // The environment of an installation of this poll's compose revisions.
  std::function<Result<envTable>(const std::string& installation)> EnvFor;
  // Opens a sealed text with the engine's present encryption key.
  std::function<Result<envTable>(const std::string& sealed)> Unseal;
};
// Builds the manager of one poll; none means no sweep runs.
using linkSweeperFactory = std::function<std::unique_ptr<linkSweeper>(linkSweepSetup)>;

// ---- Injected sources ----

// Everything the loop takes from its surroundings that a test may replace.
struct loopEnv {
  NowFunc now = SystemNow;
  jitterFunc jitter = systemJitter;
  tickerFactory newTicker = newSystemTicker;
  std::string version;  // the running version; empty means the build's
  // The capabilities of this server for a heartbeat or the enrolment.
  std::function<capabilities::Capabilities(const config::Config&)> detect;
  // The per-poll link manager; unset builds none.
  linkSweeperFactory newLinkSweeper;
  // The probation watcher's period.
  Duration probationEvery = std::chrono::seconds(30);
};
capabilities::Capabilities detectCapabilities(const config::Config& cfg);
// The version, or the build's when empty.
std::string versionOf(const loopEnv& env);

// ---- Ledgers ----

using routeList = std::vector<transport::RouteStatus>;

// The last status the platform accepted per installation, in memory.
class statusLedger {
 public:
  struct entry {
    transport::InstallationStatus status;
    std::optional<routeList> routes;
    bool found = false;
  };
  // A status without a route list leaves the remembered routes alone.
  void record(const std::string& installation, const transport::InstallationStatus& status,
              const std::optional<routeList>& routes);
  entry lookup(const std::string& installation) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, transport::InstallationStatus> last_;
  std::map<std::string, routeList> routes_;
};

// Installations removed from this server: one empty file per installation
// identifier in `dir`. Entries are never deleted by the agent.
class removedLedger {
 public:
  explicit removedLedger(std::string dir) : dir_(std::move(dir)) {}
  [[nodiscard]] Status mark(const std::string& installation) const;
  bool has(const std::string& installation) const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// ---- Progress ----

class progressPoster {
 public:
  virtual ~progressPoster() = default;
  virtual Status PostProgress(const Context& ctx, const std::string& installation,
                              const std::vector<transport::ProgressEvent>& events) = 0;
};
// Posts through the platform client.
std::shared_ptr<progressPoster> clientPoster(std::shared_ptr<const transport::Client> client);

inline constexpr size_t kProgressBatch = 20;
inline constexpr Duration kProgressFlushEvery = std::chrono::milliseconds(1500);
inline constexpr Duration kProgressPostTimeout = std::chrono::seconds(5);

// Buffers progress events per installation and posts them in batches; a
// sweeper task posts what stays behind.
class progressReporter final : public engine::ProgressSink {
 public:
  progressReporter(const Context& ctx, std::shared_ptr<progressPoster> poster, log::Logger log, Duration flushEvery,
                   NowFunc now, const tickerFactory& newTicker);
  // Stops the sweeper and waits for it.
  ~progressReporter() override;
  progressReporter(const progressReporter&) = delete;
  progressReporter& operator=(const progressReporter&) = delete;

  void Emit(const std::string& installation, engine::Phase phase, const std::string& service, engine::Level level,
            const std::string& message) override;
  void Flush(const std::string& installation);
  std::vector<std::string> dueInstallations() const;

 private:
  void sweep(std::unique_ptr<ticker> t);

  std::shared_ptr<progressPoster> poster_;
  log::Logger log_;
  NowFunc now_;
  // Ends with the run context or with the reporter, whichever comes first,
  // so the sweeper never outlives the reporter.
  std::pair<Context, CancelFunc> run_;
  Duration flushEvery_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<transport::ProgressEvent>> buffers_;
  std::map<std::string, TimePoint> lastFlush_;
  std::jthread sweeper_;
};

std::shared_ptr<progressReporter> newProgressReporterEvery(const Context& ctx, std::shared_ptr<progressPoster> poster,
                                                           const log::Logger& log, Duration flushEvery,
                                                           const loopEnv& env);

// ---- Dependencies ----

using agentUpdater = selfupdate::Updater;

// A status as the reconcile builds it; `routes` is present only when the
// engine gave a route list.
struct installStatus {
  std::string state;
  std::string revision;
  std::string message;
  std::vector<transport::ServiceStatus> services;
  std::optional<routeList> routes;
};

// The engine and whatever it relies on that must live as long as it.
struct builtEngine {
  std::shared_ptr<engine::Engine> engine;
  engine::Kind kind;
  std::shared_ptr<void> keep;
};

// Built once and shared by the loop, the reconcile, the status reports, the
// link step and the maintenance code.
struct loopDeps {
  // Whatever the engine relies on; declared first so it outlives the engine.
  std::shared_ptr<void> keep;
  std::shared_ptr<transport::Client> client;
  std::shared_ptr<engine::Engine> engine;
  engine::Kind kind;
  std::shared_ptr<identity::Identity> ident;
  std::shared_ptr<telemetry::Meter> meter;
  log::Logger log;
  std::shared_ptr<statusLedger> statuses;
  std::shared_ptr<removedLedger> removed;
  std::shared_ptr<agentUpdater> updater;
  loopEnv env;

  // The one way an installation status reaches the platform; best effort.
  void reportStatus(const Context& ctx, const log::Logger& logger, const std::string& installation,
                    const std::string& state, const std::string& revision, const std::string& message,
                    const std::vector<transport::ServiceStatus>& services,
                    const std::optional<routeList>& routes) const;
  void reportStatus(const Context& ctx, const log::Logger& logger, const std::string& installation,
                    const installStatus& st) const {
    reportStatus(ctx, logger, installation, st.state, st.revision, st.message, st.services, st.routes);
  }
};

// ---- The loop ----

inline constexpr Duration kBlockedGrace = std::chrono::seconds(900);
inline constexpr Duration kRequestTimeout = std::chrono::seconds(30);
inline constexpr Duration kMaxHold = std::chrono::seconds(60);

// The window of blocked answers: the platform's 403 is taken as passing for
// the grace window, then as final.
class blockWatcher {
 public:
  blockWatcher(log::Logger log, NowFunc now) : log_(std::move(log)), now_(std::move(now)) {}
  // Whether the outcome (none for a success) ends the agent.
  bool terminal(const std::optional<Error>& err);

 private:
  std::mutex mu_;
  std::optional<TimePoint> since_;
  log::Logger log_;
  NowFunc now_;
};

struct reconcileTracker {
  int failures = 0;
  TimePoint retryAt{};
};

struct backoff {
  int failures = 0;
  std::optional<TimePoint> holdUntil;
};
// The failure count and hold after an outcome (none for a success).
backoff nextBackoff(const std::optional<Error>& err, int failures, const log::Logger& log, const loopEnv& env);

class agentLoop {
 public:
  agentLoop(config::Config cfg, std::shared_ptr<loopDeps> deps)
      : cfg(std::move(cfg)), deps(std::move(deps)), blocked(this->deps->log, this->deps->env.now) {}

  [[nodiscard]] Status runHeartbeat(const Context& ctx);
  [[nodiscard]] Status runPoll(const Context& ctx);
  [[nodiscard]] Status heartbeatTick(const Context& ctx);
  [[nodiscard]] Status pollTick(const Context& ctx);
  bool held();
  void recordBackoff(const std::optional<Error>& err);
  // The first pass, then both loops until cancellation or a final error.
  [[nodiscard]] Status run(const Context& ctx);

  // For tests: the shared back-off state.
  backoff state();

  const config::Config cfg;
  std::shared_ptr<loopDeps> deps;
  blockWatcher blocked;
  std::string lastRevision;
  reconcileTracker recState;

 private:
  std::mutex mu_;
  int failures_ = 0;
  std::optional<TimePoint> holdUntil_;
};

// How Run builds its parts; the defaults are the real ones.
using engineFactory = std::function<Result<builtEngine>(const Context& ctx, std::shared_ptr<transport::Client> client,
                                                        const identity::Identity& ident,
                                                        std::shared_ptr<telemetry::Meter> meter,
                                                        const log::Logger& log, const config::Config& cfg)>;
using updaterFactory = std::function<Result<std::unique_ptr<agentUpdater>>(
    const std::string& stateDir, const std::string& version, const std::vector<std::string>& args)>;

struct runOptions {
  loopEnv env;
  engineFactory buildEngine;     // unset: the engine of the configured runtime
  updaterFactory buildUpdater;   // unset: the self-update handle of this process
  k8sapi::InClusterSource cluster;  // where the cluster client looks
};

Status runWith(const Context& ctx, const log::Logger& logger, const config::Config& cfg, runOptions opts);
Result<std::unique_ptr<agentLoop>> newAgentLoop(const Context& ctx, const log::Logger& logger,
                                                const config::Config& cfg, const runOptions& opts);
Result<identity::Identity> ensureEnrolled(const Context& ctx, const transport::Client& client,
                                          const log::Logger& logger, const config::Config& cfg, const loopEnv& env);
Result<builtEngine> newDockerEngine(const Context& ctx, std::shared_ptr<transport::Client> client,
                                    const identity::Identity& ident, std::shared_ptr<telemetry::Meter> meter,
                                    const log::Logger& logger, const config::Config& cfg, const loopEnv& env);

// ---- One poll ----

Result<std::string> doPoll(const Context& ctx, loopDeps& deps, const std::string& lastRevision,
                           reconcileTracker& rec);
Duration reconcileRetryDelay(int n, const loopEnv& env);
bool reconcileExcept(const Context& ctx, loopDeps& deps, const std::vector<transport::RevisionEnvelope>& envelopes,
                     const std::set<std::string>& excluded);
bool applyInstallation(const Context& ctx, loopDeps& deps, const std::shared_ptr<telemetry::Span>& parent,
                       const revision::Revision& rev);
installStatus buildStatus(const revision::Revision& rev, const std::vector<transport::ServiceStatus>& services,
                          const std::optional<Error>& engineErr);
void attachRoutes(const Context& ctx, engine::Engine& eng, const revision::Revision& rev, installStatus& st);
void cacheBreakGlass(const std::string& stateDir, const identity::Identity& ident, const log::Logger& log,
                     const transport::DesiredState& desired);
void refreshRoutes(const Context& ctx, loopDeps& deps, const revisionTable& current,
                   const std::set<std::string>& excluded);

// ---- Links ----

void reconcileLinks(const Context& ctx, loopDeps& deps, const revisionTable& current);
revisionTable composeRevisions(const revisionTable& revisions);
void reportOperatorLinks(const Context& ctx, loopDeps& deps, const revisionTable& current);
// The pieces of a per-poll link manager.
linkSweepSetup linkSetupFor(loopDeps& deps, std::shared_ptr<const revisionTable> compose);

// ---- Heartbeat ----

Status doHeartbeat(const Context& ctx, loopDeps& deps, const config::Config& cfg);
void applyHeartbeatTelemetry(loopDeps& deps, const config::Config& cfg, const transport::HeartbeatResponse& resp);
void reportBreakGlassPromotion(const Context& ctx, const std::string& stateDir, const transport::Client& client,
                               const log::Logger& log);

// ---- Maintenance, install prechecks and self-update hooks ----

std::set<std::string> handleMaintenance(const Context& ctx, loopDeps& deps, const transport::DesiredState& desired);
void handleAgentUpdate(const Context& ctx, loopDeps& deps, const transport::DesiredState& desired);
void confirmAgentUpdate(const Context& ctx, loopDeps& deps);
void watchProbation(const Context& ctx, loopDeps& deps);
void checkProbation(loopDeps& deps);
std::pair<bool, installStatus> runInstallPrecheck(const Context& ctx, loopDeps& deps, const revision::Revision& rev);
revisionTable currentRevisions(const std::vector<transport::RevisionEnvelope>& envelopes,
                               const identity::Identity& ident);

}  // namespace tavrin::agentloop::detail
