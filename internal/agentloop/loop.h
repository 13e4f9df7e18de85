// The long-lived heart of the agent: enrolment, then the heartbeat and poll
// loops with their shared back-off and the blocked-answer window. Each poll
// fetches the desired state, verifies it once and hands it to the poll steps.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/agentloop/poll_step.h"
#include "internal/agentloop/timing.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/config/config.h"
#include "internal/identity/identity.h"
#include "internal/telemetry/telemetry.h"
#include "internal/transport/client.h"
#include "internal/transport/records.h"

namespace tavrin::agentloop {

inline constexpr Duration kBlockedGrace = std::chrono::seconds(900);
inline constexpr Duration kRequestTimeout = std::chrono::seconds(30);
inline constexpr Duration kMaxHold = std::chrono::seconds(60);

// What the loop takes from its surroundings that a test may replace.
struct LoopEnv {
  NowFunc now = SystemNow;
  jitterFunc jitter = systemJitter;
  tickerFactory newTicker = newSystemTicker;
  std::string version;  // the running version; empty means the build's
  // The capabilities of this server for a heartbeat or the enrolment; unset
  // sends an empty record.
  std::function<transport::Capabilities(const config::Config&)> detect;
  // How a poll verifies each revision envelope.
  ops::envelopeVerifier verify = ops::verifyEnvelope;
};
// The version, or the build's when empty.
std::string VersionOf(const LoopEnv& env);

// What everything else is built on: the signed platform client, the
// identity, the meter and the logger that tees into it.
struct Foundation {
  std::shared_ptr<const transport::Client> client;
  std::shared_ptr<const identity::Identity> ident;
  std::shared_ptr<telemetry::Meter> meter;
  log::Logger log;
};

// The platform client, the identity (enrolling when there is none), the
// meter and the log tee.
Result<Foundation> Connect(const Context& ctx, const log::Logger& logger, const config::Config& cfg,
                           const LoopEnv& env);
// Makes the state directory private (identity::SecureStateDir) and warns
// of every permission it took away; its refusal ends the start.
[[nodiscard]] Status SecureStateDir(const std::string& stateDir, const log::Logger& logger);
Result<identity::Identity> ensureEnrolled(const Context& ctx, const transport::Client& client,
                                          const log::Logger& logger, const config::Config& cfg, const LoopEnv& env);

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

struct backoff {
  int failures = 0;
  std::optional<TimePoint> holdUntil;
};
// The failure count and hold after an outcome (none for a success).
backoff nextBackoff(const std::optional<Error>& err, int failures, const log::Logger& log, const LoopEnv& env);

class AgentLoop {
 public:
  // The steps run in the given order at every successful poll.
  AgentLoop(config::Config cfg, Foundation base, LoopEnv env, std::vector<std::unique_ptr<PollStep>> steps);

  [[nodiscard]] Status runHeartbeat(const Context& ctx);
  [[nodiscard]] Status runPoll(const Context& ctx);
  [[nodiscard]] Status heartbeatTick(const Context& ctx);
  [[nodiscard]] Status pollTick(const Context& ctx);
  bool held();
  void recordBackoff(const std::optional<Error>& err);
  // The first pass, then both loops until cancellation or a final error.
  [[nodiscard]] Status Run(const Context& ctx);

  // One poll: the desired state, verified once, through every step. The
  // error is that of the request only.
  [[nodiscard]] Status doPoll(const Context& ctx);

  // For tests: the shared back-off state and the steps.
  backoff state();
  const std::vector<std::unique_ptr<PollStep>>& steps() const { return steps_; }

  const config::Config cfg;

 private:
  Foundation base_;
  LoopEnv env_;
  std::vector<std::unique_ptr<PollStep>> steps_;
  blockWatcher blocked_;
  std::mutex mu_;
  int failures_ = 0;
  std::optional<TimePoint> holdUntil_;
};

// ---- Heartbeat ----

Status doHeartbeat(const Context& ctx, const Foundation& base, const LoopEnv& env, const config::Config& cfg);
void applyHeartbeatTelemetry(const Foundation& base, const config::Config& cfg,
                             const transport::HeartbeatResponse& resp);
void reportBreakGlassPromotion(const Context& ctx, const std::string& stateDir, const transport::Client& client,
                               const log::Logger& log);

}  // namespace tavrin::agentloop
