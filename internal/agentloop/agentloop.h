// The long-lived heart of the agent: enrolment, the heartbeat and poll loops.
#pragma once

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/config/config.h"

namespace tavrin::agentloop {

// Runs until the context is cancelled (no error), the platform has blocked
// the agent past the grace window (an error wrapping ErrAgentBlocked), or the
// dependencies cannot be built.
Status Run(const Context& ctx, const log::Logger& logger, const config::Config& cfg);

}  // namespace tavrin::agentloop
