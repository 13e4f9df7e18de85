#include "internal/agentloop/agentloop.h"

namespace tavrin::agentloop {

Status Run(const Context&, const log::Logger&, const config::Config&) {
  return Fail("the agent loop is not available in this build");
}

}  // namespace tavrin::agentloop
