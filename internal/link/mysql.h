// The "mysql-readonly-user" handler: an account that may read the databases
// a link names on a MySQL or MariaDB server, made by one script fed to the
// MariaDB (or else the MySQL) client in a tool container.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/link/handlers.h"
#include "internal/toolbox/toolbox.h"

namespace tavrin::link {

class mysqlReadOnlyUser final : public Handler {
 public:
  static constexpr std::string_view kName = "mysql-readonly-user";

  Result<ApplyResult> Apply(const Context& ctx, const Request& req) const override;
  std::string Kind() const override { return "database/mysql"; }
  std::string Name() const override { return std::string(kName); }
  Status Revoke(const Context& ctx, const Request& req) const override;
  std::string Role() const override { return std::string(kRoleProvider); }
};

namespace detail {

// MySQL quoting, meant for a session whose mode lets backslashes escape
// (kMySQLQuotingMode pins that): a string literal with every backslash
// doubled and every single quote escaped, an account for any client host,
// and a backtick identifier.
std::string mysqlLiteral(std::string_view s);
std::string mysqlUser(std::string_view user);
std::string mysqlIdent(std::string_view s);
// The literal's inside, without the quotes.
std::string escapeMySQL(std::string_view s);
// A database as a database-level GRANT or REVOKE names it: there "_" and "%"
// are wildcards and a backslash escapes, so each of the three is escaped
// first, and the grant covers exactly that one database.
std::string mysqlGrantDatabase(std::string_view database);

// The first statement of every script: takes NO_BACKSLASH_ESCAPES out of the
// session's SQL mode, so that the literals above mean what they say (the
// client follows the server's mode when it splits statements, too).
using toolbox::kMySQLQuotingMode;

namespace mysqluser {

// The client's command line up to its connection: the request's server
// (port 3306 unless it names one) as `user`, over TCP.
std::vector<std::string> clientArgv(const Request& req, const std::string& user);
// One client run of `script` as the request's administrator.
toolbox::Command mysql(const std::string& script, const std::string& desc, const Request& req);
// The account, its password and its reading rights.
std::string grantSQL(const std::string& user, const std::string& password, const std::vector<std::string>& databases,
                     const std::vector<std::string>& exclusions);
// With exclusions: SELECT on every table of the named databases that no
// pattern matches, taken back from those that one matches, and nothing
// database-wide.
std::string tableGrantsSQL(const std::string& user, const std::vector<std::string>& databases,
                           const std::vector<std::string>& exclusions);
// Drops the previous account, when the request's previous credential counts.
std::string retirePreviousSQL(const Request& req);
std::string revokeSQL(const std::string& user);

}  // namespace mysqluser

}  // namespace detail

}  // namespace tavrin::link
