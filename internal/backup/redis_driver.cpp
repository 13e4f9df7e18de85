#include "internal/backup/driver.h"

namespace tavrin::backup {
namespace {

class redisDriver final : public Driver {
 public:
  Result<Commands> Dump(Target, const std::string&) const override { return Fail("redis dumps are not built yet"); }
  std::string Engine() const override { return "redis"; }
  Result<Commands> Restore(Target, const std::string&) const override {
    return Fail("redis restores are not built yet");
  }
};

}  // namespace

const Driver& redisDriverInstance() {
  static const redisDriver driver;
  return driver;
}

}  // namespace tavrin::backup
