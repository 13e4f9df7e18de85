/*
 * Builds repeatable benchmark inputs: each generator draws only from the caller's seeded
 * mt19937_64, so one seed always yields the same bytes, and IdleDesiredState wraps signed
 * revisions in one JSON desired-state document.
 */
#include "testing/benchdata/benchdata.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <vector>

#include "internal/revision/revision.h"

namespace tavrin::testkit {

std::string PseudoRandomBytes(std::mt19937_64& rng, size_t n) {
  std::string out(n, '\0');
  // The loop stops at the last full 8-byte block: for n = 20, two draws fill bytes 0 to 15 and the
  // last 4 stay '\0'.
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
  // The extra 64 bytes hold the last word, number and separator written past n before the resize
  // trims them.
  out.reserve(n + 64);
  while (out.size() < n) {
    const uint64_t r = rng();
    out += words[r % words.size()];
    // One draw decides a whole token from separate bit ranges: the word, whether a number follows
    // (one in five), the number itself (below 100000) and a newline instead of a space (one in
    // twelve).
    if ((r >> 8) % 5 == 0) out += std::to_string((r >> 16) % 100000);
    out += ((r >> 40) % 12 == 0) ? '\n' : ' ';
  }
  out.resize(n);
  return out;
}

std::string IdleDesiredState(const Signer& signer, int n) {
  nlohmann::json desired = {{"revisionHash", "bench-1"}, {"installations", nlohmann::json::array()}};
  for (int i = 0; i < n; ++i) {
    revision::Revision r;
    r.RevisionID = "rev-" + std::to_string(i);
    r.InstallationID = "inst-" + std::to_string(i);
    r.InstallationName = "bench " + std::to_string(i);
    r.App = "app";
    r.Version = "1.0.0";
    r.Action = "APPLY";
    r.Package.K8s = revision::K8sPackage{"bundle.zip", "", ""};
    auto env = signer.SignRevision(r);
    desired["installations"].push_back({{"document", env.Document}, {"signature", env.Signature}});
  }
  return desired.dump();
}

}  // namespace tavrin::testkit
