// The poll's hand-over to maintenance operations: every pending operation, in
// the platform's order, goes to the handler of its type and phase. The
// installations that an executing operation owns are left out of the rest of
// the poll.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "internal/agentloop/dr_handler.h"
#include "internal/agentloop/maintenance.h"
#include "internal/agentloop/poll_step.h"

namespace tavrin::agentloop {

// "RETRY", "SCALE", "UPGRADE", "RECONFIGURE".
bool isSupportedMaintenanceType(std::string_view type);
// The ten disaster-recovery types.
bool isDrOp(std::string_view type);

class MaintenanceStep final : public PollStep {
 public:
  // `dr` none: the stand-in that reports disaster-recovery operations as not
  // supported.
  explicit MaintenanceStep(maintenanceDeps deps, std::unique_ptr<drHandler> dr = nullptr);

  // Hands the installations that executing operations own to the round.
  void Run(const Context& ctx, PollRound& round) override;

  // Runs the pending operations in order; gives the installations that an
  // operation in its execute phase owns in this poll.
  std::set<std::string> handleMaintenance(const Context& ctx, const VerifiedState& state);

 private:
  maintenanceDeps d_;
  std::unique_ptr<drHandler> dr_;
};

}  // namespace tavrin::agentloop
