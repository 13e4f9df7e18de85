// The "dhis2-system-mail" handler: DHIS2 sends its system mail through a
// relay once the relay's settings are written as DHIS2 system settings, one
// call per setting, signed in with HTTP Basic authentication.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/link/handlers.h"

namespace tavrin::link {

class dhis2SystemMail final : public Handler {
 public:
  static constexpr std::string_view kName = "dhis2-system-mail";

  Result<ApplyResult> Apply(const Context& ctx, const Request& req) const override;
  std::string Kind() const override { return "mail/smtp"; }
  std::string Name() const override { return std::string(kName); }
  Status Revoke(const Context& ctx, const Request& req) const override;
  std::string Role() const override { return std::string(kRoleConsumer); }

  // Setting key -> value, in the order they are written; a value may be
  // empty.
  static std::vector<std::pair<std::string, std::string>> settings(const Request& req);
};

}  // namespace tavrin::link
