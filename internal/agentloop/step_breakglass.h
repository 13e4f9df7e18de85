// The break-glass cache: the platform's signed break-glass token and the
// standby's revision, kept in the state directory so that the local
// promotion can work without the platform.
#pragma once

#include <memory>
#include <string>

#include "internal/agentloop/poll_step.h"
#include "internal/base/log.h"
#include "internal/engine/engine.h"
#include "internal/identity/identity.h"

namespace tavrin::agentloop {

void cacheBreakGlass(const std::string& stateDir, const identity::Identity& ident, const log::Logger& log,
                     const VerifiedState& state);

class BreakGlassStep final : public PollStep {
 public:
  BreakGlassStep(std::shared_ptr<const engine::InstallationStore> store,
                 std::shared_ptr<const identity::Identity> ident, log::Logger log)
      : store_(std::move(store)), ident_(std::move(ident)), log_(std::move(log)) {}

  // Caches into the engine's state root.
  void Run(const Context& ctx, PollRound& round) override;

 private:
  std::shared_ptr<const engine::InstallationStore> store_;
  std::shared_ptr<const identity::Identity> ident_;
  log::Logger log_;
};

}  // namespace tavrin::agentloop
