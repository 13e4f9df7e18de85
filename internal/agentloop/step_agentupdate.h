// Agent self-update: the signed update command of a poll, the confirmation of
// an installed update after a successful poll, and the probation watcher that
// rolls back an update that never reached the platform.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "internal/agentloop/poll_step.h"
#include "internal/agentloop/timing.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/engine/engine.h"
#include "internal/identity/identity.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/transport/client.h"

namespace tavrin::agentloop {

using AgentUpdater = selfupdate::Updater;

inline constexpr Duration kProbationEvery = std::chrono::seconds(30);

class AgentUpdateStep final : public PollStep {
 public:
  struct Deps {
    std::shared_ptr<const transport::Client> client;
    std::shared_ptr<AgentUpdater> updater;  // none: self-update is unavailable
    std::shared_ptr<const identity::Identity> ident;
    engine::Kind kind = engine::Kind::Compose;  // the engine's
    std::string version;                        // the running version
    NowFunc now = SystemNow;
    log::Logger log;
    tickerFactory newTicker = newSystemTicker;
    Duration probationEvery = kProbationEvery;
  };
  // With an updater, starts the probation watcher on a task bound to `run`;
  // the step stops and joins it when it goes.
  AgentUpdateStep(const Context& run, Deps deps);
  ~AgentUpdateStep() override = default;
  AgentUpdateStep(const AgentUpdateStep&) = delete;
  AgentUpdateStep& operator=(const AgentUpdateStep&) = delete;

  void Run(const Context& ctx, PollRound& round) override;
  void AfterPoll(const Context& ctx) override;

  // Acts on the desired state's update command: installs it, or tells the
  // platform why not. A command waits while maintenance is pending or an
  // earlier update has not ended; one rolled back before is not installed
  // again.
  void handleAgentUpdate(const Context& ctx, const transport::DesiredState& desired);
  // Tells the platform how an installed update ended once this version has
  // polled well, and forgets the update when the platform has taken it.
  void confirmAgentUpdate(const Context& ctx);
  // Rolls back an update whose new version has not reached the platform
  // within its probation window.
  void checkProbation();

 private:
  void watchProbation(const Context& ctx);
  void reportAgentUpdate(const Context& ctx, const log::Logger& log, const std::string& opId,
                         transport::AgentUpdateState state, const std::string& version, const std::string& message);

  Deps d_;
  // Last, so that it is stopped and joined before anything it uses goes.
  std::jthread watcher_;
};

}  // namespace tavrin::agentloop
