/*
 * Checks ParseMemTotal against fixed meminfo texts, then compares the live memory and disk figures
 * with /proc/meminfo and statvfs read directly in the tests. The last test confirms that an
 * unreadable path gives 0, which readers take as "not measured".
 */
#include "internal/capabilities/resources.h"

#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/base/files.h"

namespace tavrin::capabilities {
namespace {

TEST(HostResources, ParseMemTotal) {
  struct Case {
    std::string text;
    uint64_t want;
  };
  // In the overflow pair, 2^54 kB times 1024 is 2^64, which does not fit in uint64_t and gives 0,
  // while 2^54−1 kB gives 2^64−1024. "MemTotalX:" does not match the "MemTotal:" prefix, and "12"
  // with no unit has one word, so both give 0.
  const Case cases[] = {
      {"MemTotal:       16318480 kB\nMemFree:  1 kB\n", 16318480ull * 1024},
      {"MemFree:  1 kB\nMemTotal: 2 kB", 2048},
      {"MemTotal: 0 kB\n", 0},
      {"MemFree: 1 kB\n", 0},
      {"", 0},
      {"MemTotal: 12 MB\n", 0},
      {"MemTotal: 12\n", 0},
      {"MemTotal: -12 kB\n", 0},
      {"MemTotal: 12x kB\n", 0},
      // One past the largest byte count that fits: the figure is dropped.
      {"MemTotal: 18014398509481984 kB\n", 0},
      {"MemTotal: 18014398509481983 kB\n", 18014398509481983ull * 1024},
      {"MemTotalX: 5 kB\n", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseMemTotal(c.text), c.want) << c.text;
}

// The figure agrees with the kernel's own line, read independently here.
TEST(HostResources, MemoryMatchesProcMeminfo) {
  std::ifstream in("/proc/meminfo");
  ASSERT_TRUE(in.good());
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  bool found = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    // Only the first three words of each line are read. The loop stops at the MemTotal line, so
    // `kib` and `unit` belong to that line.
    words >> key >> kib >> unit;
    if (key == "MemTotal:") {
      found = true;
      break;
    }
  }
  ASSERT_TRUE(found);
  ASSERT_EQ(unit, "kB");
  EXPECT_GT(kib, 0u);
  // The live figure must be exactly the kB count times 1024.
  EXPECT_EQ(HostMemoryBytes(), kib * 1024);
}

TEST(HostResources, FreeDiskMatchesStatvfs) {
  auto dir = fs::MakeTempDir("resources");
  ASSERT_TRUE(dir) << dir.error().Text();
  // Measured around the call so that other writers on the same filesystem
  // cannot make the comparison flaky.
  struct statvfs before{};
  ASSERT_EQ(::statvfs(dir->c_str(), &before), 0);
  const uint64_t got = FreeDiskBytes(*dir);
  struct statvfs after{};
  ASSERT_EQ(::statvfs(dir->c_str(), &after), 0);
  const uint64_t a = uint64_t(before.f_bavail) * before.f_frsize;
  const uint64_t b = uint64_t(after.f_bavail) * after.f_frsize;
  EXPECT_GT(got, 0u);
  // Free space may change between the calls, so the result only has to lie between the two
  // independent readings.
  EXPECT_GE(got, std::min(a, b));
  EXPECT_LE(got, std::max(a, b));
  EXPECT_TRUE(fs::RemoveAll(*dir));
}

TEST(HostResources, FreeDiskOfAMissingPathIsNotMeasured) {
  // A missing path and an empty path both give 0.
  EXPECT_EQ(FreeDiskBytes("/nonexistent/tavrin/state"), 0u);
  EXPECT_EQ(FreeDiskBytes(""), 0u);
}

}  // namespace
}  // namespace tavrin::capabilities
