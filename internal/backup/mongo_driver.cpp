#include "internal/backup/driver.h"

namespace tavrin::backup {
namespace {

class mongoDriver final : public Driver {
 public:
  Result<Commands> Dump(Target, const std::string&) const override { return Fail("mongo dumps are not built yet"); }
  std::string Engine() const override { return "mongo"; }
  Result<Commands> Restore(Target, const std::string&) const override {
    return Fail("mongo restores are not built yet");
  }
};

}  // namespace

const Driver& mongoDriverInstance() {
  static const mongoDriver driver;
  return driver;
}

}  // namespace tavrin::backup
