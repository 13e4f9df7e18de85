// Self-update of the agent binary on compose hosts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace tavrin::selfupdate {

class Updater {
 public:
  virtual ~Updater() = default;
  // The start-of-process check of a pending update.
  virtual Status Startup() = 0;
};

// The self-update handle of the running program. Fails when self-update is
// not available; callers then go on without it.
Result<std::unique_ptr<Updater>> ForThisProcess(const std::string& state_dir, const std::string& version,
                                                const std::vector<std::string>& args);

}  // namespace tavrin::selfupdate
