// The route refresh of cluster installations: their routes settle some time
// after the apply, so every poll reads them again and re-sends the last
// accepted status when they changed.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "internal/agentloop/ops/status.h"
#include "internal/agentloop/poll_step.h"
#include "internal/base/log.h"
#include "internal/engine/engine.h"

namespace tavrin::agentloop {

class RoutesStep final : public PollStep {
 public:
  struct Deps {
    std::shared_ptr<engine::RouteReporter> routes;  // none: nothing is refreshed
    std::shared_ptr<const ops::StatusReporter> status;
    log::Logger log;
  };
  explicit RoutesStep(Deps deps) : d_(std::move(deps)) {}

  void Run(const Context& ctx, PollRound& round) override;

  void refreshRoutes(const Context& ctx, const RevisionTable& current, const std::set<std::string>& excluded);

 private:
  Deps d_;
};

}  // namespace tavrin::agentloop
