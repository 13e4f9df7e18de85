// The checks of names that reach paths and docker command lines, and the
// byte cut of quoted output.
#include <fmt/format.h>

#include <algorithm>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/engine/docker/engine_internal.h"

namespace tavrin::docker::detail {

namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace

std::string cutHeadBytes(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t n = max;
  // Step back over a sequence that the cut would split.
  while (n > 0 && isContinuation(static_cast<unsigned char>(s[n]))) n--;
  return std::string(s.substr(0, n));
}

Status checkPathName(std::string_view what, std::string_view value) {
  if (!fs::IsSinglePathElement(value) || value.front() == '-' || hasControl(value)) {
    return Fail(
        fmt::format("invalid {} {}: must be a single path element that does not begin with \"-\"", what, Quote(value)));
  }
  return {};
}

Status checkArgValue(std::string_view what, std::string_view value) {
  bool good = !value.empty() && value.front() != '-' && !hasControl(value) &&
              std::none_of(value.begin(), value.end(), [](char c) { return c == ' '; });
  if (!good) {
    return Fail(
        fmt::format("invalid {} {}: must not be empty, begin with \"-\" or hold white space", what, Quote(value)));
  }
  return {};
}

}  // namespace tavrin::docker::detail
