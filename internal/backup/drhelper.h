// The `dr-helper` sub-command that cluster DR pods run from the agent's own
// image: binlog walking and replay planning.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace tavrin::backup {

// A replay plan that binlog-plan refuses; its text is that of Err.
struct PlanError {
  Error Err;
};
Error MakePlanError(Error err);

// The first argument selects the command; output lines go to `out`.
Status RunDrHelper(const std::vector<std::string>& args, std::FILE* out);

}  // namespace tavrin::backup
