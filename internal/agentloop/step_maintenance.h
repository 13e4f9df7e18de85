// The poll's hand-over to maintenance operations. Maintenance operations are
// not part of this build yet: every operation is skipped with a warning.
#pragma once

#include <set>
#include <string>

#include "internal/agentloop/poll_step.h"
#include "internal/base/log.h"

namespace tavrin::agentloop {

class MaintenanceStep final : public PollStep {
 public:
  explicit MaintenanceStep(log::Logger log) : log_(std::move(log)) {}

  // Hands the installations that executing operations own to the round.
  void Run(const Context& ctx, PollRound& round) override;

  // Runs the pending operations in order; gives the installations that an
  // operation in its execute phase owns in this poll.
  std::set<std::string> handleMaintenance(const Context& ctx, const transport::DesiredState& desired);

 private:
  log::Logger log_;
};

}  // namespace tavrin::agentloop
