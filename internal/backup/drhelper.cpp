#include "internal/backup/drhelper.h"

#include <fmt/format.h>

#include "internal/base/strings.h"

namespace tavrin::backup {

Error MakePlanError(Error err) {
  std::string text = err.Text();
  return Error::WithRecord(std::move(text), PlanError{err}, err);
}

Status RunDrHelper(const std::vector<std::string>& args, std::FILE* /*out*/) {
  if (args.empty()) return Fail("binlog-walk or binlog-plan");
  // The binlog walk and replay planning are not part of this build yet, so
  // every command is unknown to it.
  return Fail(fmt::format("unknown command {}", Quote(args[0])));
}

}  // namespace tavrin::backup
