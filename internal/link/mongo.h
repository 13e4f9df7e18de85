// The "mongo-readonly-user" handler: a user in the server's "admin" database
// that may read the databases a link names (or exactly their collections
// that no exclusion matches), made by one `mongosh` script in a tool
// container. Passwords reach the shell only through its environment.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "internal/link/handlers.h"
#include "internal/toolbox/toolbox.h"

namespace tavrin::link {

class mongoReadOnlyUser final : public Handler {
 public:
  static constexpr std::string_view kName = "mongo-readonly-user";

  Result<ApplyResult> Apply(const Context& ctx, const Request& req) const override;
  std::string Kind() const override { return "database/mongodb"; }
  std::string Name() const override { return std::string(kName); }
  Status Revoke(const Context& ctx, const Request& req) const override;
  std::string Role() const override { return std::string(kRoleProvider); }
};

namespace detail {

// The compact JSON text of a value, with U+2028 and U+2029 escaped as well,
// so that it is also a literal of the shell's script language. Bytes that
// are not UTF-8 become U+FFFD.
std::string mustJSON(const nlohmann::ordered_json& value);

namespace mongouser {

// One shell run of `script`; both credentials travel in its environment.
toolbox::Command mongosh(const std::string& script, const std::string& desc, const Request& req);
std::string grantScript(const std::vector<std::string>& databases, const std::vector<std::string>& exclusions,
                        const std::string& user);
// The user's own role: find on every collection of the databases, as they
// are now, that no exclusion matches.
std::string customRoleScript(const std::vector<std::string>& databases, const std::vector<std::string>& exclusions,
                             const std::string& user);
// Drops the previous user, when the request's previous credential counts.
std::string retirePreviousScript(const Request& req);
std::string revokeScript();
// "tavrin_" and the user's name.
std::string mongoRoleName(const std::string& user);

}  // namespace mongouser

}  // namespace detail

}  // namespace tavrin::link
