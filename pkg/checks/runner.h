// Runs a list of checks against one input, all at once, each under its own
// time limit, and gives exactly one result per check in the list's order,
// whatever the checks do: answer, hang, overrun, throw or answer without a
// status. It never fails its caller.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "pkg/checks/checks.h"

namespace tavrin::checks {

// The limit of each check when the runner's own is not above zero.
inline constexpr Duration kDefaultCheckTimeout = std::chrono::seconds(90);

struct Runner {
  checks::Registry Registry;
  Duration Timeout{};  // per check; zero or below means kDefaultCheckTimeout

  // Select (phase, op) of the registry, run.
  std::vector<CheckResult> Run(const Context& ctx, std::string_view phase, std::string_view op,
                               const CheckInput& in) const;
  // SelectIDs (phase, ids) of the registry, run.
  std::vector<CheckResult> RunIDs(const Context& ctx, std::string_view phase, const std::vector<std::string>& ids,
                                  const CheckInput& in) const;
  // The given checks, run; the registry is not consulted.
  std::vector<CheckResult> RunSelected(const Context& ctx, const std::vector<CheckPtr>& checks,
                                       const CheckInput& in) const;
};

Runner NewRunner(Registry registry, Duration timeout);

}  // namespace tavrin::checks
