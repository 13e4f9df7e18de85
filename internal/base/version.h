// The agent's version text: printed by `version`, sent with every heartbeat
// and enrolment, given to self-update as the running version.
#pragma once

#include <string_view>

namespace tavrin {

inline constexpr std::string_view kAgentVersion = "0.0.2";

}  // namespace tavrin
