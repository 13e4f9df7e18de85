// A scratch directory for one test, removed with everything in it when the
// object goes.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::testkit {

class TempDir {
 public:
  // Made under $TMPDIR (or /tmp) with this name prefix; a test that cannot
  // have one fails.
  explicit TempDir(std::string_view prefix = "tavrin-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory with no link in it, so it reads as the kernel reports it
  // (`pwd -P`, /proc); empty when it could not be made.
  const std::string& path() const { return path_; }
  // A path below it.
  std::string File(std::string_view rel) const;

 private:
  std::string path_;
};

}  // namespace tavrin::testkit
