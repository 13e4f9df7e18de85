#include "internal/backup/driver.h"

#include <fmt/format.h>

#include <map>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/strings.h"

namespace tavrin::backup {
namespace {

// Built on first use (thread-safe static) and never changed afterwards, so
// lookups need no lock.
const std::map<std::string, const Driver*, std::less<>>& registry() {
  static const std::map<std::string, const Driver*, std::less<>> drivers = {
      {"postgres", &postgresDriverInstance()}, {"mysql", &mysqlDriverInstance()}, {"mongo", &mongoDriverInstance()},
      {"redis", &redisDriverInstance()},       {"minio", &minioDriverInstance()},
  };
  return drivers;
}

// The ASCII character a code point lower-cases to, or 0: A-Z to a-z, other
// ASCII unchanged, and the two compatibility signs whose simple lower case is
// ASCII (KELVIN SIGN -> k, CAPITAL I WITH DOT ABOVE -> i).
char asciiLowerOf(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return static_cast<char>(cp - 'A' + 'a');
  if (cp < 0x80) return static_cast<char>(cp);
  if (cp == 0x212A) return 'k';
  if (cp == 0x0130) return 'i';
  return 0;
}

}  // namespace

Result<const Driver*> DriverFor(std::string_view engine) {
  const auto& reg = registry();
  auto it = reg.find(engine);
  if (it == reg.end()) return Fail(fmt::format("no DR driver for engine {}", Quote(engine)));
  return it->second;
}

std::string lowerName(std::string_view text, std::string_view punct, char other) {
  std::string name;
  name.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t n = DecodeUTF8(text, i, &cp);
    const char c = n == 0 ? 0 : asciiLowerOf(cp);
    const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c != 0 && punct.find(c) != punct.npos);
    name += kept ? c : other;
    i += n == 0 ? 1 : n;  // a byte that does not decode is one character
  }
  return name;
}

std::string stagingName(std::string_view prefix, std::string_view db) {
  const std::string name = lowerName(fmt::format("s_{}_{}", prefix, db), "_", '_');
  if (name.size() < 64) return name;
  return name.substr(0, 54) + "_" + HexEncode(crypto::Sha1(name)).substr(0, 8);
}

Status requireOwner(std::string_view what, const Target& target) {
  if (!target.HostManaged || !target.OwnerRole.empty()) return {};
  return Fail(fmt::format("{} on a database you manage needs the installation's owner role", what));
}

}  // namespace tavrin::backup
