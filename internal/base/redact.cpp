/*
 * Masks credentials in text in two passes: a Redactor first replaces every occurrence of each
 * known secret value with "***", then RedactAssignments blanks the value of any NAME=value whose
 * name holds a secret word. SecretValues picks candidate values from an environment map by name,
 * and ScrubError runs a Redactor over an error's text.
 */
#include "internal/base/redact.h"

#include <re2/re2.h>

#include <algorithm>

#include "internal/base/strings.h"

namespace tavrin {

namespace {

// A name holding one of the secret words, "=", and a quoted or bare value.
const RE2& assignmentPattern() {
  // Function-local static, so the pattern is compiled once, on first use.
  static const RE2 re(
      R"re((?i)([A-Z0-9_]*(?:SECRET|TOKEN|PASSWORD|PASSWD|PWD|APIKEY|API_KEY|ACCESS_KEY|PRIVATE_KEY|KEY|CREDENTIAL)[A-Z0-9_]*)\s*=\s*("[^"]*"|'[^']*'|\S+))re");
  return re;
}

}  // namespace

std::vector<std::string> SecretValues(const std::map<std::string, std::string>& env) {
  static constexpr std::string_view kWords[] = {"SECRET", "TOKEN", "PASSWORD",   "PASSWD",
                                                "PWD",    "KEY",   "CREDENTIAL", "AUTH"};
  std::vector<std::string> values;
  for (const auto& [name, value] : env) {
    const std::string upper = AsciiUpper(name);
    // A substring match on the upper-cased name, so "gh_token" and "PASSWD_FILE" both count;
    // values come out in the map's name order.
    if (std::any_of(std::begin(kWords), std::end(kWords),
                    [&](std::string_view w) { return upper.find(w) != std::string::npos; })) {
      values.push_back(value);
    }
  }
  return values;
}

std::string RedactAssignments(std::string_view text) {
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
    // Ties in length sort by text, so duplicates become adjacent for std::unique below.
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  secrets_.erase(std::unique(secrets_.begin(), secrets_.end()), secrets_.end());
}

Redactor Redactor::With(const std::vector<std::string>& more) const {
  std::vector<std::string> all = secrets_;
  all.insert(all.end(), more.begin(), more.end());
  // Rebuilt through the constructor, so the added values are filtered, sorted and deduplicated
  // together with the old ones.
  return Redactor(all);
}

std::string Redactor::operator()(std::string_view text) const {
  std::string out(text);
  for (const auto& s : secrets_) {
    size_t pos = 0;
    while ((pos = out.find(s, pos)) != std::string::npos) {
      out.replace(pos, s.size(), "***");
      // Skip past the inserted mask so it is not searched again; "tok-123456 tok-123456" becomes
      // "*** ***".
      pos += 3;
    }
  }
  return RedactAssignments(out);
}

Error ScrubError(const Error& err, const Redactor& red) {
  std::string text = red(err.Text());
  if (text == err.Text()) return err;
  return Error(std::move(text), err);
}

}  // namespace tavrin
