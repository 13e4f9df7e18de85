// The hand-over of disaster-recovery operations from the maintenance routing.
// This agent build carries none of them out: its handler tells the platform
// so, instead of leaving it waiting.
#pragma once

#include <memory>

#include "internal/agentloop/maintenance.h"

namespace tavrin::agentloop {

// Handles one disaster-recovery operation of a poll.
class drHandler {
 public:
  virtual ~drHandler() = default;
  // True when the operation is in its execute phase and the platform has
  // accepted its outcome (on this poll or an earlier one); its installation
  // is then no longer held back from the reconcile.
  virtual bool handleDrOp(const Context& ctx, const maintenanceDeps& d, const revision::Revision* current,
                          const transport::PendingMaintenance& op) = 0;
};

// Reports every disaster-recovery operation as not supported by this agent
// build: FAILED pre checks for a precheck, and a FAILED outcome, stored and
// reported like any executed operation's, for an execute.
std::unique_ptr<drHandler> newUnsupportedDrHandler();

// The message of that outcome.
std::string drUnsupportedMessage(const std::string& type);

}  // namespace tavrin::agentloop
