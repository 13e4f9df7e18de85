// prechecks.json: the extra checks a bundle declares for its maintenance
// operations. Each entry names a built-in check, gives it an id of the
// bundle's choosing, limits it to some operation types and passes it params.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tavrin::checks {

inline constexpr std::string_view kPrechecksFile = "prechecks.json";

// A declared entry's params: key -> the compact JSON text of its value, so
// that this header needs no JSON library.
using ParamMap = std::map<std::string, std::string>;

struct SpecEntry {
  std::string ID;
  std::string Check;
  std::vector<std::string> Ops;
  ParamMap Params;
  bool operator==(const SpecEntry&) const = default;

  // True when the entry lists no ops, or one of them is `op` or "*".
  bool AppliesTo(std::string_view op) const;
};

struct Spec {
  int64_t Version = 0;
  std::vector<SpecEntry> Checks;
  bool operator==(const Spec&) const = default;

  // Version 1; every entry with an id unique in the file, a check, and ops
  // among the lifecycle and disaster-recovery types and "*". Whether the
  // check exists is for the selection to say, the params for the check.
  [[nodiscard]] Status Validate() const;
};

// "bundle has no prechecks.json": the bundle declares no checks.
extern const Error ErrNoPrechecks;

// Reads prechecks.json of a bundle directory; ErrNoPrechecks itself when the
// file does not exist.
[[nodiscard]] Result<Spec> ParseDir(const std::string& dir);
// Decodes the first JSON value of `data` (keys matched without regard to
// letter case, unknown keys refused; what follows the value is not read),
// then validates it.
[[nodiscard]] Result<Spec> ParseBytes(std::string_view data);

}  // namespace tavrin::checks
