#include "internal/selfupdate/selfupdate.h"

namespace tavrin::selfupdate {

Result<std::unique_ptr<Updater>> ForThisProcess(const std::string&, const std::string&,
                                                const std::vector<std::string>&) {
  // No agent release keys are embedded in this build, so updates could never
  // be verified: self-update is unavailable.
  return Fail("self-update is not available in this build");
}

}  // namespace tavrin::selfupdate
