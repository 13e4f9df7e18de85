/*
 * Converts the two state enums to and from their upper-case wire names through fixed lookup
 * tables, with one generic printer and one generic parser shared by both enums. Both scan a table
 * linearly and return the first match, so a duplicated value or name would shadow its later entry.
 */
#include "internal/transport/records.h"

#include <array>
#include <utility>

#include "internal/base/strings.h"

namespace tavrin::transport {

namespace {

constexpr std::array<std::pair<InstallationState, std::string_view>, 7> kInstallationStates = {{
    {InstallationState::Deploying, "DEPLOYING"},
    {InstallationState::Ready, "READY"},
    {InstallationState::Degraded, "DEGRADED"},
    {InstallationState::Failed, "FAILED"},
    {InstallationState::Removed, "REMOVED"},
    {InstallationState::Suspended, "SUSPENDED"},
    {InstallationState::StandbyAgentDB, "STANDBY_AGENT_DB"},
}};

constexpr std::array<std::pair<AgentUpdateState, std::string_view>, 4> kAgentUpdateStates = {{
    {AgentUpdateState::InProgress, "IN_PROGRESS"},
    {AgentUpdateState::Succeeded, "SUCCEEDED"},
    {AgentUpdateState::Failed, "FAILED"},
    {AgentUpdateState::RolledBack, "ROLLED_BACK"},
}};

template <class E, size_t N>
std::string_view nameOf(const std::array<std::pair<E, std::string_view>, N>& table, E v) {
  for (const auto& [e, name] : table) {
    if (e == v) return name;
  }
  // A value missing from the table yields an empty name rather than an error.
  return "";
}

template <class E, size_t N>
Result<E> parse(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view what,
                std::string_view text) {
  for (const auto& [e, name] : table) {
    // Matching is exact and case-sensitive: "READY" parses to Ready, while "ready" fails.
    if (name == text) return e;
  }
  // The error names the kind of state, then the input as Quote renders it.
  return Fail("unknown " + std::string(what) + " " + Quote(text));
}

}  // namespace

std::string_view InstallationStateName(InstallationState s) { return nameOf(kInstallationStates, s); }
Result<InstallationState> ParseInstallationState(std::string_view text) {
  return parse(kInstallationStates, "installation state", text);
}

std::string_view AgentUpdateStateName(AgentUpdateState s) { return nameOf(kAgentUpdateStates, s); }
Result<AgentUpdateState> ParseAgentUpdateState(std::string_view text) {
  return parse(kAgentUpdateStates, "agent update state", text);
}

}  // namespace tavrin::transport
