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

// The letter a code point lower-cases to when that letter is one of a-z:
// ASCII capitals, and the two compatibility signs whose simple lower case is
// ASCII (KELVIN SIGN -> k, CAPITAL I WITH DOT ABOVE -> i).
char asciiLowerOf(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return static_cast<char>(cp - 'A' + 'a');
  if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '_') return static_cast<char>(cp);
  if (cp == 0x212A) return 'k';
  if (cp == 0x0130) return 'i';
  return '_';
}

}  // namespace

Result<const Driver*> DriverFor(std::string_view engine) {
  const auto& reg = registry();
  auto it = reg.find(engine);
  if (it == reg.end()) return Fail(fmt::format("no DR driver for engine {}", Quote(engine)));
  return it->second;
}

std::string stagingName(std::string_view prefix, std::string_view db) {
  const std::string joined = fmt::format("s_{}_{}", prefix, db);
  std::string name;
  name.reserve(joined.size());
  for (size_t i = 0; i < joined.size();) {
    char32_t cp = 0;
    const size_t n = DecodeUTF8(joined, i, &cp);
    if (n == 0) {
      name += '_';  // a byte that does not decode is one character
      ++i;
      continue;
    }
    name += asciiLowerOf(cp);
    i += n;
  }
  if (name.size() < 64) return name;
  return name.substr(0, 54) + "_" + HexEncode(crypto::Sha1(name)).substr(0, 8);
}

Status requireOwner(std::string_view what, const Target& target) {
  if (!target.HostManaged || !target.OwnerRole.empty()) return {};
  return Fail(fmt::format("{} on a database you manage needs the installation's owner role", what));
}

}  // namespace tavrin::backup
