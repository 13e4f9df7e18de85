// The poll's hand-over to maintenance operations (internal/agentloop/ops):
// the installations that an executing operation owns are left out of the
// rest of the poll.
#pragma once

#include "internal/agentloop/ops/maintenance.h"
#include "internal/agentloop/poll_step.h"

namespace tavrin::agentloop {

class MaintenanceStep final : public PollStep {
 public:
  explicit MaintenanceStep(ops::MaintenanceDeps deps) : d_(std::move(deps)) {}

  // Runs the pending operations in order and hands the installations that
  // executing operations own to the round.
  void Run(const Context& ctx, PollRound& round) override;

 private:
  ops::MaintenanceDeps d_;
};

}  // namespace tavrin::agentloop
