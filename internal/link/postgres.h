// The "postgres-readonly-role" handler: a login role that may read, and only
// read, the databases a link names, made with `psql` in a tool container.
#pragma once

#include <string>
#include <vector>

#include "internal/link/handlers.h"
#include "internal/toolbox/toolbox.h"

namespace tavrin::link {

class postgresReadOnlyRole final : public Handler {
 public:
  static constexpr std::string_view kName = "postgres-readonly-role";

  Result<ApplyResult> Apply(const Context& ctx, const Request& req) const override;
  std::string Kind() const override { return "database/postgres"; }
  std::string Name() const override { return std::string(kName); }
  Status Revoke(const Context& ctx, const Request& req) const override;
  std::string Role() const override { return std::string(kRoleProvider); }
};

namespace detail {

// One psql run of `script` against `database`, as the request's admin.
toolbox::Command psql(const std::string& database, const std::string& script, const std::string& desc,
                      const Request& req);
// Creates or updates the role and grants read-only access to one database.
std::string grantSQL(const std::string& user, const std::string& password, const std::string& database,
                     const std::vector<std::string>& schemas, const std::vector<std::string>& exclusions);
// Takes SELECT back on the tables that an exclusion pattern matches.
std::string revokeExcludedSQL(const std::string& user, const std::vector<std::string>& exclusions);
// Revokes the role's rights on one database and drops what it owns there;
// a missing role is no failure.
std::string revokeSQL(const std::string& user, const std::string& database);
std::string dropRoleSQL(const std::string& user);
// The commands that retire the previous role, when it counts.
std::vector<toolbox::Command> retirePrevious(const std::vector<std::string>& databases, const Request& req);

}  // namespace detail

}  // namespace tavrin::link
