#include "internal/backup/driver.h"

namespace tavrin::backup {
namespace {

class minioDriver final : public Driver {
 public:
  Result<Commands> Dump(Target, const std::string&) const override { return Fail("minio dumps are not built yet"); }
  std::string Engine() const override { return "minio"; }
  Result<Commands> Restore(Target, const std::string&) const override {
    return Fail("minio restores are not built yet");
  }
};

}  // namespace

const Driver& minioDriverInstance() {
  static const minioDriver driver;
  return driver;
}

}  // namespace tavrin::backup
