// The DR operations of an installation on a compose host: one kind per DR
// type, each carried out here with the backup toolkit's routines, reached
// through the concerns of toolkit.h.
#pragma once

#include <memory>

#include "internal/agentloop/ops/dr.h"
#include "internal/agentloop/ops/host/toolkit.h"

namespace tavrin::ops::host {

// The kinds of a compose host's DR operations, one for each of the ten DR
// types, running with `toolkit`; any other type is answered as not yet
// carried out by this agent.
std::shared_ptr<const DrRegistry> Registry(std::shared_ptr<const Toolkit> toolkit);
// The same with the toolkit's own implementations: what every agent on a
// compose host is wired with, built once.
std::shared_ptr<const DrRegistry> Registry();

}  // namespace tavrin::ops::host
