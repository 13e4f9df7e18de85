// The agent's version text: printed by `version`, sent with every heartbeat
// and enrolment, given to self-update as the running version.
#pragma once

#include <string_view>

namespace tavrin {

// A program may carry another version than the build's: the agents built for
// the self-update tests claim an older one, so that the real build can serve
// as their update. Such a program compiles exactly one source that includes
// this header with TAVRIN_AGENT_VERSION_OVERRIDE set to the version text; its
// definition takes the place of the weak one below everywhere in the program.
// Being weak, the build's value is never folded into the code that reads it.
#ifdef TAVRIN_AGENT_VERSION_OVERRIDE
extern const std::string_view kAgentVersion = TAVRIN_AGENT_VERSION_OVERRIDE;  // NOLINT(misc-definitions-in-headers)
#else
[[gnu::weak]] extern const std::string_view kAgentVersion = "0.0.2";  // NOLINT(misc-definitions-in-headers)
#endif

}  // namespace tavrin
