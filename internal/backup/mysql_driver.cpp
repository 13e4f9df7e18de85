#include "internal/backup/driver.h"

namespace tavrin::backup {
namespace {

class mysqlDriver final : public Driver {
 public:
  Result<Commands> Dump(Target, const std::string&) const override { return Fail("mysql dumps are not built yet"); }
  std::string Engine() const override { return "mysql"; }
  Result<Commands> Restore(Target, const std::string&) const override {
    return Fail("mysql restores are not built yet");
  }
};

}  // namespace

const Driver& mysqlDriverInstance() {
  static const mysqlDriver driver;
  return driver;
}

}  // namespace tavrin::backup
