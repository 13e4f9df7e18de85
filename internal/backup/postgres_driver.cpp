#include "internal/backup/driver.h"

namespace tavrin::backup {
namespace {

class postgresDriver final : public Driver {
 public:
  Result<Commands> Dump(Target, const std::string&) const override { return Fail("postgres dumps are not built yet"); }
  std::string Engine() const override { return "postgres"; }
  Result<Commands> Restore(Target, const std::string&) const override {
    return Fail("postgres restores are not built yet");
  }
};

}  // namespace

const Driver& postgresDriverInstance() {
  static const postgresDriver driver;
  return driver;
}

}  // namespace tavrin::backup
