// The registry of link handlers, as far as the rest of the agent needs it.
#pragma once

#include <string>
#include <vector>

namespace tavrin::link {

// Names of all registered link handlers (in no particular order).
std::vector<std::string> KnownHandlers();

}  // namespace tavrin::link
