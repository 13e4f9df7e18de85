// Building the agent's dependencies, enrolment, and the two loops with their
// shared back-off and the blocked-answer window.
#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "internal/agentloop/loop_internal.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/task.h"
#include "internal/base/version.h"

namespace tavrin::agentloop {

namespace detail {

// ---- Time and randomness ----

namespace {

class systemTicker final : public ticker {
 public:
  explicit systemTicker(Duration interval)
      : interval_(std::max(interval, Duration(1))), next_(std::chrono::steady_clock::now() + interval_) {}

  bool Wait(const Context& ctx) override {
    auto now = std::chrono::steady_clock::now();
    if (now < next_) {
      if (!ctx.Sleep(next_ - now)) return false;
    } else if (ctx.Done()) {
      return false;
    }
    // Ticks missed while the caller was busy collapse into this one.
    now = std::chrono::steady_clock::now();
    if (next_ <= now) next_ += ((now - next_) / interval_ + 1) * interval_;
    return true;
  }

 private:
  Duration interval_;
  std::chrono::steady_clock::time_point next_;
};

// The arguments after the program name, as the kernel holds them.
std::vector<std::string> processArgs() {
  std::vector<std::string> out;
  auto raw = fs::ReadFile("/proc/self/cmdline");
  if (!raw) return out;
  size_t start = 0;
  bool first = true;
  while (start < raw->size()) {
    size_t end = raw->find('\0', start);
    if (end == std::string::npos) end = raw->size();
    if (!first) out.push_back(raw->substr(start, end - start));
    first = false;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::unique_ptr<ticker> newSystemTicker(Duration interval) { return std::make_unique<systemTicker>(interval); }

Duration systemJitter(Duration max) {
  if (max <= Duration::zero()) return Duration::zero();
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard<std::mutex> lk(mu);
  std::uniform_int_distribution<int64_t> dist(0, max.count() - 1);
  return Duration(dist(gen));
}

capabilities::Capabilities detectCapabilities(const config::Config& cfg) {
  return capabilities::DetectWith(cfg.StateDir, cfg.Runtime, cfg.PublicAddress, cfg.IngressService);
}

std::string versionOf(const loopEnv& env) {
  return env.version.empty() ? std::string(kAgentVersion) : env.version;
}

// ---- Back-off and the blocked window ----

backoff nextBackoff(const std::optional<Error>& err, int failures, const log::Logger& log, const loopEnv& env) {
  if (!err) return {};
  const int n = failures + 1;
  Duration delay = std::chrono::seconds(int64_t(1) << std::min(n, 8)) + env.jitter(std::chrono::seconds(1));
  delay = std::min(delay, kMaxHold);
  log.Warn("backing off", {{"failures", n}, {"delay", RoundToSecond(delay)}});
  return {n, env.now() + delay};
}

bool blockWatcher::terminal(const std::optional<Error>& err) {
  std::lock_guard<std::mutex> lk(mu_);
  if (err && Is(*err, transport::ErrAgentBlocked)) {
    const TimePoint now = now_();
    if (!since_) {
      since_ = now;
      log_.Warn("platform returned blocked (403); treating as transient and retrying", {{"grace", kBlockedGrace}});
    }
    const Duration blockedFor = now - *since_;
    if (blockedFor < kBlockedGrace) return false;
    log_.Error("platform has blocked this agent for longer than the grace window; stopping",
               {{"blockedFor", RoundToSecond(blockedFor)}});
    return true;
  }
  since_.reset();
  return false;
}

void agentLoop::recordBackoff(const std::optional<Error>& err) {
  std::lock_guard<std::mutex> lk(mu_);
  backoff next = nextBackoff(err, failures_, deps->log, deps->env);
  failures_ = next.failures;
  holdUntil_ = next.holdUntil;
}

bool agentLoop::held() {
  std::lock_guard<std::mutex> lk(mu_);
  return holdUntil_ && deps->env.now() < *holdUntil_;
}

backoff agentLoop::state() {
  std::lock_guard<std::mutex> lk(mu_);
  return {failures_, holdUntil_};
}

// ---- One heartbeat, one poll ----

Status agentLoop::runHeartbeat(const Context& ctx) {
  auto st = doHeartbeat(ctx, *deps, cfg);
  std::optional<Error> err;
  if (!st) err = st.error();
  if (blocked.terminal(err)) return Fail(*err);
  // A request cut short by our own shutdown says nothing about the platform.
  if (!(err && ctx.Done())) recordBackoff(err);
  return {};
}

Status agentLoop::runPoll(const Context& ctx) {
  auto span = telemetry::StartSpan(deps->meter.get(), "agent.poll");
  Context pollCtx = telemetry::ContextWithSpan(ctx, span);
  auto hash = doPoll(pollCtx, *deps, lastRevision, recState);
  std::optional<Error> err;
  if (!hash) {
    err = hash.error();
    span->SetError(*err);
  }
  span->End();
  if (blocked.terminal(err)) return Fail(*err);
  if (hash) {
    lastRevision = *hash;
    confirmAgentUpdate(ctx, *deps);
  }
  if (!(err && ctx.Done())) recordBackoff(err);
  return {};
}

Status agentLoop::heartbeatTick(const Context& ctx) {
  if (held()) return {};
  return runHeartbeat(ctx);
}

Status agentLoop::pollTick(const Context& ctx) {
  if (held()) return {};
  return runPoll(ctx);
}

Status agentLoop::run(const Context& ctx) {
  TAVRIN_TRY(runHeartbeat(ctx));
  TAVRIN_TRY(runPoll(ctx));

  // Both loops wait on `inner`: the heartbeat task cancels it to hand its
  // final error over, and it is cancelled whenever the run ends.
  auto [inner, cancel] = WithCancel(ctx);
  std::mutex errMu;
  std::optional<Error> heartbeatErr;
  std::jthread heartbeats = StartTask(inner, [&, cancel = cancel](const Context& hctx) {
    auto t = deps->env.newTicker(cfg.HeartbeatInterval);
    while (t->Wait(hctx)) {
      auto st = heartbeatTick(hctx);
      if (!st) {
        {
          std::lock_guard<std::mutex> lk(errMu);
          if (!heartbeatErr) heartbeatErr = st.error();
        }
        cancel();
        return;
      }
    }
  });

  std::optional<Error> pollErr;
  {
    auto t = deps->env.newTicker(cfg.PollInterval);
    while (t->Wait(inner)) {
      auto st = pollTick(inner);
      if (!st) {
        pollErr = st.error();
        break;
      }
    }
  }
  cancel();
  heartbeats.join();

  if (pollErr) return Fail(*pollErr);
  {
    std::lock_guard<std::mutex> lk(errMu);
    if (heartbeatErr) return Fail(*heartbeatErr);
  }
  deps->log.Info("shutting down");
  return {};
}

// ---- Enrolment ----

Result<identity::Identity> ensureEnrolled(const Context& ctx, const transport::Client& client,
                                          const log::Logger& logger, const config::Config& cfg, const loopEnv& env) {
  auto loaded = identity::Load(cfg.StateDir);
  if (loaded) {
    if (!cfg.EnrollToken.empty()) {
      logger.Warn(
          "state dir is already enrolled; ignoring the provided enrollment token and reusing the existing identity "
          "— to enroll a different server, start the agent with a fresh --state-dir",
          {{"stateDir", cfg.StateDir}, {"serverId", loaded->ServerID}});
    }
    return std::move(*loaded);
  }
  const Error& loadErr = loaded.error();
  if (Is(loadErr, identity::ErrIdentityPredatesV11)) {
    logger.Error("identity state is incomplete", {{"stateDir", cfg.StateDir}, {"error", loadErr}});
    return Fail(loadErr);
  }
  if (!Is(loadErr, ErrNotExist)) return Fail(loadErr);
  if (cfg.EnrollToken.empty()) {
    return Fail("not enrolled and no enrollment token provided (--enroll-token or ENROLL_TOKEN)");
  }

  TAVRIN_ASSIGN(identity::Identity id, identity::Generate());
  logger.Info("enrolling with platform", {{"platformUrl", cfg.PlatformURL}});
  transport::EnrollRequest req;
  req.EnrollmentToken = cfg.EnrollToken;
  req.PublicKey = id.PublicKeyBase64();
  req.EncryptionPublicKey = id.EncryptionPublicKeyBase64();
  req.Capabilities = env.detect ? env.detect(cfg) : detectCapabilities(cfg);
  TAVRIN_ASSIGN(transport::EnrollResponse resp, client.Enroll(ctx, req));

  id.ServerID = resp.ServerID;
  if (!resp.PlatformReleasePublicKey.empty()) {
    auto key = Base64Decode(resp.PlatformReleasePublicKey);
    if (!key || key->size() != 32) return Fail("platform sent an invalid release public key");
    id.PlatformReleaseKey = std::move(*key);
  }
  TAVRIN_TRY(id.Save(cfg.StateDir));
  logger.Info("enrolled", {{"serverId", id.ServerID}});
  return id;
}

// ---- Building the dependencies ----

Result<std::unique_ptr<agentLoop>> newAgentLoop(const Context& ctx, const log::Logger& logger,
                                                const config::Config& cfg, const runOptions& opts) {
  const loopEnv& env = opts.env;
  const std::string version = versionOf(env);

  transport::ClientOptions copts;
  copts.timeout = kRequestTimeout;
  copts.now = SystemNow;
  auto client = std::make_shared<transport::Client>(cfg.PlatformURL, copts);

  TAVRIN_ASSIGN(identity::Identity id, ensureEnrolled(ctx, *client, logger, cfg, env));
  client->SetIdentity(id.ServerID, id.PrivateKey);
  if (id.PlatformReleaseKey.empty()) {
    logger.Warn(
        "no platform release key pinned; revisions cannot be verified until re-enrollment against a v1.1 platform");
  }

  auto meter = telemetry::New(cfg.OTLPMetricsEndpoint,
                              {{"service.name", "tavrin-agent"},
                               {"tavrin.server.id", id.ServerID},
                               {"tavrin.agent.version", version}},
                              env.now);
  log::Logger tee(telemetry::LogHandler(meter.get(), logger.handler()));

  builtEngine built;
  if (AsciiUpper(TrimSpace(cfg.Runtime)) == "KUBERNETES") {
    auto api = k8sapi::InCluster(opts.cluster);
    if (!api) return FailWrap(api.error(), "kubernetes runtime selected");
    return Fail("kubernetes runtime selected: the cluster engine is not available in this build");
  } else if (opts.buildEngine) {
    TAVRIN_ASSIGN(built, opts.buildEngine(ctx, client, id, meter, tee, cfg));
  } else {
    TAVRIN_ASSIGN(built, newDockerEngine(ctx, client, id, meter, tee, cfg, env));
  }

  tee.Info("agent ready", {{"serverId", id.ServerID}, {"version", version}});

  auto deps = std::make_shared<loopDeps>();
  deps->keep = std::move(built.keep);
  deps->client = std::move(client);
  deps->engine = std::move(built.engine);
  deps->kind = built.kind;
  deps->ident = std::make_shared<identity::Identity>(std::move(id));
  deps->meter = std::move(meter);
  deps->log = tee;
  deps->statuses = std::make_shared<statusLedger>();
  deps->removed = std::make_shared<removedLedger>(fs::Join(cfg.StateDir, "removed"));
  deps->env = env;
  if (!deps->env.detect) deps->env.detect = detectCapabilities;
  return std::make_unique<agentLoop>(cfg, std::move(deps));
}

Status runWith(const Context& ctx, const log::Logger& logger, const config::Config& cfg, runOptions opts) {
  const std::string version = versionOf(opts.env);
  std::shared_ptr<agentUpdater> updater;
  {
    auto u = opts.buildUpdater ? opts.buildUpdater(cfg.StateDir, version, processArgs())
                               : [&]() -> Result<std::unique_ptr<agentUpdater>> {
                                   return selfupdate::ForThisProcess(cfg.StateDir, version, processArgs());
                                 }();
    if (u) {
      updater = std::move(*u);
    } else {
      logger.Warn("agent self-update unavailable", {{"error", u.error()}});
    }
  }

  TAVRIN_ASSIGN(std::unique_ptr<agentLoop> loop, newAgentLoop(ctx, logger, cfg, opts));

  std::jthread watcher;
  if (updater) {
    loop->deps->updater = updater;
    watcher = StartTask(ctx, [&deps = *loop->deps](const Context& wctx) { watchProbation(wctx, deps); });
  }
  Status st = loop->run(ctx);
  watcher = {};  // stopped and joined before the loop goes
  return st;
}

}  // namespace detail

}  // namespace tavrin::agentloop
