/*
 * Exposes the agent loop's entry point by handing the caller's context, logger and config to the
 * internal runner with default-constructed run options.
 */
#include "internal/agentloop/agentloop.h"

#include "internal/agentloop/loop_internal.h"

namespace tavrin::agentloop {

Status Run(const Context& ctx, const log::Logger& logger, const config::Config& cfg) {
  return detail::runWith(ctx, logger, cfg, detail::runOptions{});
}

}  // namespace tavrin::agentloop
