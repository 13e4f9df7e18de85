// Scrubbing of tool output and the checks of names that reach paths and
// docker command lines.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/engine/docker/engine_internal.h"

namespace tavrin::docker::detail {

namespace {

// A name holding one of the secret words, "=", and a quoted or bare value.
const RE2& assignmentPattern() {
  static const RE2 re(
      R"re((?i)([A-Z0-9_]*(?:SECRET|TOKEN|PASSWORD|PASSWD|PWD|APIKEY|API_KEY|ACCESS_KEY|PRIVATE_KEY|KEY|CREDENTIAL)[A-Z0-9_]*)\s*=\s*("[^"]*"|'[^']*'|\S+))re");
  return re;
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace

std::string redactAssignments(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, assignmentPattern(), R"(\1=***)");
  return out;
}

Redactor::Redactor(const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.size() >= kMinSecretLength) secrets_.push_back(s);
  }
  // Longest first, so a secret that contains another is masked whole.
  std::sort(secrets_.begin(), secrets_.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  secrets_.erase(std::unique(secrets_.begin(), secrets_.end()), secrets_.end());
}

std::string Redactor::operator()(std::string_view text) const {
  std::string out(text);
  for (const auto& s : secrets_) {
    size_t pos = 0;
    while ((pos = out.find(s, pos)) != std::string::npos) {
      out.replace(pos, s.size(), "***");
      pos += 3;
    }
  }
  return redactAssignments(out);
}

Error scrubError(const Error& err, const Redactor& red) {
  std::string text = red(err.Text());
  if (text == err.Text()) return err;
  return Error(std::move(text), err);
}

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

Status checkDockerName(std::string_view what, std::string_view value) {
  auto ok = [](char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') return true;
    return !first && (c == '.' || c == '-');
  };
  bool good = !value.empty();
  for (size_t i = 0; good && i < value.size(); i++) good = ok(value[i], i == 0);
  if (!good) {
    return Fail(fmt::format(
        "invalid {} {}: only letters, digits, \".\", \"_\" and \"-\" are allowed, and it must begin with a letter, "
        "a digit or \"_\"",
        what, Quote(value)));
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
