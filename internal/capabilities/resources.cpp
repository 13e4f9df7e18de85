#include "internal/capabilities/resources.h"

#include <sys/statvfs.h>

#include <limits>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tavrin::capabilities {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// a × b, or 0 when the product does not fit: an absurd figure is as good as
// none.
uint64_t product(uint64_t a, uint64_t b) {
  if (a != 0 && b > kMax / a) return 0;
  return a * b;
}

}  // namespace

uint64_t ParseMemTotal(std::string_view meminfo) {
  for (const std::string& line : Split(meminfo, "\n")) {
    std::string_view rest(line);
    if (!rest.starts_with("MemTotal:")) continue;
    std::vector<std::string> words = Fields(rest.substr(9));
    // The kernel has always written kB (KiB); anything else is not this file.
    if (words.size() != 2 || words[1] != "kB") return 0;
    const std::optional<uint64_t> kib = ParseInt<uint64_t>(words[0]);
    if (!kib) return 0;
    return product(*kib, 1024);
  }
  return 0;
}

uint64_t HostMemoryBytes() {
  auto text = fs::ReadFileLimited("/proc/meminfo", 64 << 10);
  if (!text) return 0;
  return ParseMemTotal(*text);
}

uint64_t FreeDiskBytes(const std::string& path) {
  struct statvfs st{};
  if (path.empty() || ::statvfs(path.c_str(), &st) != 0) return 0;
  return product(st.f_bavail, st.f_frsize);
}

}  // namespace tavrin::capabilities
