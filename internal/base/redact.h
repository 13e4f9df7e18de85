// Scrubbing of tool output before it is quoted anywhere (errors, logs,
// progress events, reports to the platform).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tavrin {

// Secret-looking assignments NAME=value lose their value, and every given
// secret value is replaced by "***".
class Redactor {
 public:
  Redactor() = default;
  // Values shorter than kMinSecretLength are left alone: they cannot be told
  // apart from ordinary text.
  explicit Redactor(const std::vector<std::string>& secrets);
  std::string operator()(std::string_view text) const;
  // The same scrubber masking `more` values as well.
  Redactor With(const std::vector<std::string>& more) const;

  static constexpr size_t kMinSecretLength = 4;

 private:
  std::vector<std::string> secrets_;  // longest first
};

// Only the assignment pattern.
std::string RedactAssignments(std::string_view text);

// The values of the variables whose names say they hold a credential
// ("SECRET", "TOKEN", "PASSWORD", "PASSWD", "PWD", "KEY", "CREDENTIAL" or
// "AUTH" in any case), in name order: a host or region name stays, since a
// scrubber would blot out its every mention.
std::vector<std::string> SecretValues(const std::map<std::string, std::string>& env);

// The error itself when scrubbing leaves its text alone; otherwise an error
// with the scrubbed text that still wraps it (for Is and As).
Error ScrubError(const Error& err, const Redactor& red);

}  // namespace tavrin
