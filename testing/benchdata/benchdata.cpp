#include "testing/benchdata/benchdata.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace tavrin::testkit {

std::string PseudoRandomBytes(std::mt19937_64& rng, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

std::string LogLikeText(std::mt19937_64& rng, size_t n) {
  static const std::vector<std::string> words = {
      "service", "postgres", "ready",  "connection", "accepted", "from",   "the",     "worker",
      "request", "GET",      "POST",   "/api/v1/",   "status",   "200",    "latency", "ms",
      "user",    "session",  "commit", "rollback",   "backup",   "volume", "image",   "pulled",
      "health",  "check",    "passed", "retry",      "timeout",  "=",      "level",   "info"};
  std::string out;
  out.reserve(n + 64);
  while (out.size() < n) {
    const uint64_t r = rng();
    out += words[r % words.size()];
    if ((r >> 8) % 5 == 0) out += std::to_string((r >> 16) % 100000);
    out += ((r >> 40) % 12 == 0) ? '\n' : ' ';
  }
  out.resize(n);
  return out;
}

}  // namespace tavrin::testkit
