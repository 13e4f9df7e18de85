/*
 * Runs the agent's two periodic jobs against the platform, a heartbeat and a desired-state poll,
 * and builds the enrolled identity and shared foundation they use. Connect enrols or loads the
 * identity, signs the client with it and builds the meter and logger that make up the Foundation
 * an AgentLoop is constructed from. Run does one heartbeat and one poll up front, then runs
 * heartbeats on a task and polls on the calling thread, both on one cancellable context. Failures
 * of either job feed one shared back-off that holds both ticks. A blocked answer lasting past
 * kBlockedGrace stops the whole run.
 */
#include "internal/agentloop/loop.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/base/strings.h"
#include "internal/base/task.h"
#include "internal/base/version.h"

namespace tavrin::agentloop {

// An empty env.version falls back to the built-in kAgentVersion.
std::string VersionOf(const LoopEnv& env) { return env.version.empty() ? std::string(kAgentVersion) : env.version; }

// ---- Back-off and the blocked window ----

backoff nextBackoff(const std::optional<Error>& err, int failures, const log::Logger& log, const LoopEnv& env) {
  // Success returns an empty backoff, which clears the failure count and the hold.
  if (!err) return {};
  const int n = failures + 1;
  // The delay doubles per consecutive failure and stops doubling at the eighth. Failure 1 gives
  // 2s, 3 gives 8s, and 8 or more gives 256s, each plus env.jitter of one second, then capped at
  // kMaxHold.
  Duration delay = std::chrono::seconds(int64_t(1) << std::min(n, 8)) + env.jitter(std::chrono::seconds(1));
  delay = std::min(delay, kMaxHold);
  log.Warn("backing off", {{"failures", n}, {"delay", RoundToSecond(delay)}});
  return {n, env.now() + delay};
}

// Returns true only once blocked answers have lasted kBlockedGrace since the first of the current
// run of them. Success or any other error resets the window. Heartbeat and poll share this
// watcher, so a blocked answer from either extends the same window, and a success from either
// resets it.
bool blockWatcher::terminal(const std::optional<Error>& err) {
  std::lock_guard<std::mutex> lk(mu_);
  if (err && Is(*err, transport::ErrAgentBlocked)) {
    const TimePoint now = now_();
    if (!since_) {
      since_ = now;
      log_.Warn("platform returned blocked (403); treating as transient and retrying", {{"grace", kBlockedGrace}});
    }
    // For example, a first 403 at t=0 starts the window; a 403 before the grace has passed returns
    // false, and the first one at or past it returns true.
    const Duration blockedFor = now - *since_;
    if (blockedFor < kBlockedGrace) return false;
    log_.Error("platform has blocked this agent for longer than the grace window; stopping",
               {{"blockedFor", RoundToSecond(blockedFor)}});
    return true;
  }
  since_.reset();
  return false;
}

// blocked_ is built from base_.log and env_.now after they are moved in, so it must be declared
// after both members.
AgentLoop::AgentLoop(config::Config cfg, Foundation base, LoopEnv env, std::vector<std::unique_ptr<PollStep>> steps)
    : cfg(std::move(cfg)),
      base_(std::move(base)),
      env_(std::move(env)),
      steps_(std::move(steps)),
      blocked_(base_.log, env_.now) {}

// failures_ and holdUntil_ are shared by the heartbeat task and the poll loop, so both are only
// touched under mu_.
void AgentLoop::recordBackoff(const std::optional<Error>& err) {
  std::lock_guard<std::mutex> lk(mu_);
  backoff next = nextBackoff(err, failures_, base_.log, env_);
  failures_ = next.failures;
  holdUntil_ = next.holdUntil;
}

// While held, a tick skips its work outright instead of waiting for the hold to end.
bool AgentLoop::held() {
  std::lock_guard<std::mutex> lk(mu_);
  return holdUntil_ && env_.now() < *holdUntil_;
}

backoff AgentLoop::state() {
  std::lock_guard<std::mutex> lk(mu_);
  return {failures_, holdUntil_};
}

// ---- One heartbeat, one poll ----

Status AgentLoop::runHeartbeat(const Context& ctx) {
  auto st = doHeartbeat(ctx, base_, env_, cfg);
  std::optional<Error> err;
  if (!st) err = st.error();
  // Only a terminal block is returned, with no back-off recorded. Any other error is absorbed into
  // the back-off, so the ticker keeps running.
  if (blocked_.terminal(err)) return Fail(*err);
  // A request cut short by our own shutdown says nothing about the platform.
  if (!(err && ctx.Done())) recordBackoff(err);
  return {};
}

// A failed fetch returns before verification, and blocked or cancelled fetches are not logged
// here. The fetched state is verified against the pinned release key, and one PollRound is then
// handed to every step in order.
Status AgentLoop::doPoll(const Context& ctx) {
  auto desired = base_.client->DesiredState(ctx);
  if (!desired) {
    if (!Is(desired.error(), transport::ErrAgentBlocked) && !ctx.Done()) {
      base_.log.WarnCtx(ctx, "desired-state poll failed", {{"error", desired.error()}});
    }
    return Fail(desired.error());
  }
  const VerifiedState state = verifyDesiredState(std::move(*desired), base_.ident->PlatformReleaseKey, env_.verify);
  PollRound round{state, {}};
  for (const auto& step : steps_) step->Run(ctx, round);
  return {};
}

Status AgentLoop::runPoll(const Context& ctx) {
  auto span = telemetry::StartSpan(base_.meter.get(), "agent.poll");
  Context pollCtx = telemetry::ContextWithSpan(ctx, span);
  auto st = doPoll(pollCtx);
  std::optional<Error> err;
  if (!st) {
    err = st.error();
    span->SetError(*err);
  }
  span->End();
  if (blocked_.terminal(err)) return Fail(*err);
  if (st) {
    // AfterPoll runs only after a successful poll, which a terminal block never is.
    for (const auto& step : steps_) step->AfterPoll(ctx);
  }
  if (!(err && ctx.Done())) recordBackoff(err);
  return {};
}

Status AgentLoop::heartbeatTick(const Context& ctx) {
  if (held()) return {};
  return runHeartbeat(ctx);
}

Status AgentLoop::pollTick(const Context& ctx) {
  if (held()) return {};
  return runPoll(ctx);
}

Status AgentLoop::Run(const Context& ctx) {
  // The first heartbeat and poll run before any ticker starts. Only a terminal block fails them,
  // and it aborts the run before the heartbeat task exists.
  TAVRIN_TRY(runHeartbeat(ctx));
  TAVRIN_TRY(runPoll(ctx));

  // Both loops wait on `inner`: the heartbeat task cancels it to hand its
  // final error over, and it is cancelled whenever the run ends.
  auto [inner, cancel] = WithCancel(ctx);
  std::mutex errMu;
  std::optional<Error> heartbeatErr;
  // On a terminal error the task keeps only the first error and cancels inner, which ends the poll
  // loop's Wait.
  std::jthread heartbeats = StartTask(inner, [&, cancel = cancel](const Context& hctx) {
    auto t = env_.newTicker(cfg.HeartbeatInterval);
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
    auto t = env_.newTicker(cfg.PollInterval);
    // The poll loop runs on the caller's thread and breaks out on a terminal poll error.
    while (t->Wait(inner)) {
      auto st = pollTick(inner);
      if (!st) {
        pollErr = st.error();
        break;
      }
    }
  }
  // Cancelling stops the heartbeat task whatever ended the poll loop. The join also ensures the
  // task is done before heartbeatErr is read.
  cancel();
  heartbeats.join();

  // If both jobs ended with errors, the poll error is the one returned.
  if (pollErr) return Fail(*pollErr);
  {
    std::lock_guard<std::mutex> lk(errMu);
    if (heartbeatErr) return Fail(*heartbeatErr);
  }
  base_.log.Info("shutting down");
  return {};
}

// ---- Enrolment and the foundation ----

Status SecureStateDir(const std::string& stateDir, const log::Logger& logger) {
  // Each tightened path is logged with its old and new mode in four-digit octal, such as 0755 and
  // 0700.
  TAVRIN_ASSIGN(const std::vector<identity::Tightened> done, identity::SecureStateDir(stateDir));
  for (const auto& t : done) {
    logger.Warn(t.directory ? "state directory was open to other users; made it private"
                            : "identity file was readable by other users; made it private",
                {{"path", t.path}, {"mode", fmt::format("{:04o}", t.from)}, {"now", fmt::format("{:04o}", t.to)}});
  }
  return {};
}

namespace {

// Beyond any identifier a platform hands out; the id travels in a header of
// every request.
constexpr size_t kMaxServerIDBytes = 256;

// The server id is sent in a header of every request and may name a path:
// an answer that could not serve as both is refused before anything is
// saved, so that a bad answer never leaves an identity behind.
Status checkServerID(const std::string& id) {
  if (id.empty()) return Fail("platform sent no server id");
  if (id.size() > kMaxServerIDBytes) {
    return Fail(fmt::format("platform sent a server id of {} bytes, more than {}", id.size(), kMaxServerIDBytes));
  }
  if (!transport::CheckPathElement("server id", id)) {
    return Fail(fmt::format("platform sent an invalid server id {}: not a single safe path element", Quote(id)));
  }
  return {};
}

}  // namespace

// A saved identity is reused and any token is ignored. An identity from before v1.1, or any load
// error other than not-exist, is refused. Only when no identity exists and a token is given are
// keys generated and the agent enrolled. The identity is saved only after the server id and the
// release key pass their checks.
Result<identity::Identity> ensureEnrolled(const Context& ctx, const transport::Client& client,
                                          const log::Logger& logger, const config::Config& cfg, const LoopEnv& env) {
  TAVRIN_TRY(SecureStateDir(cfg.StateDir, logger));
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
  const transport::EnrollRequest req{.EnrollmentToken = cfg.EnrollToken,
                                     .PublicKey = id.PublicKeyBase64(),
                                     .EncryptionPublicKey = id.EncryptionPublicKeyBase64(),
                                     .Capabilities = env.detect ? env.detect(cfg) : transport::Capabilities{}};
  TAVRIN_ASSIGN(transport::EnrollResponse resp, client.Enroll(ctx, req));

  TAVRIN_TRY(checkServerID(resp.ServerID));
  id.ServerID = resp.ServerID;
  if (!resp.PlatformReleasePublicKey.empty()) {
    auto key = Base64Decode(resp.PlatformReleasePublicKey);
    // The release key must decode from base64 to exactly 32 bytes. An empty field leaves it
    // unpinned, which Connect warns about.
    if (!key || key->size() != 32) return Fail("platform sent an invalid release public key");
    id.PlatformReleaseKey = std::move(*key);
  }
  TAVRIN_TRY(id.Save(cfg.StateDir));
  logger.Info("enrolled", {{"serverId", id.ServerID}});
  return id;
}

// The client starts without an identity, so it can enrol. It then gets the server id and private
// key, so later requests are signed.
Result<Foundation> Connect(const Context& ctx, const log::Logger& logger, const config::Config& cfg,
                           const LoopEnv& env) {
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

  Foundation base;
  // An empty configured endpoint leaves export off until a heartbeat's answer supplies one.
  base.meter = telemetry::New(
      cfg.OTLPMetricsEndpoint,
      {{"service.name", "tavrin-agent"}, {"tavrin.server.id", id.ServerID}, {"tavrin.agent.version", VersionOf(env)}},
      env.now);
  // Log records pass through the meter's handler, which wraps the caller's handler.
  base.log = log::Logger(telemetry::LogHandler(base.meter.get(), logger.handler()));
  base.client = std::move(client);
  base.ident = std::make_shared<const identity::Identity>(std::move(id));
  return base;
}

}  // namespace tavrin::agentloop
