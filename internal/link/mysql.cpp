/*
 * Quotes names and passwords for MySQL/MariaDB and builds the text of one client script for each
 * handler call. Apply joins the account script (CREATE plus ALTER with the password, then either a
 * database-wide SELECT per database or, with exclusions, a stored procedure that grants or revokes
 * table by table) with an optional drop of the previous account. It runs the result once as the
 * administrator, the script on stdin and the password in MYSQL_PWD, and then exports the
 * connection details. Revoke runs a single DROP USER IF EXISTS.
 */
#include "internal/link/mysql.h"

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/link/toolkit.h"

namespace tavrin::link {

namespace detail {

// Only a backslash and a single quote get a leading backslash, so o'neil becomes o\'neil. This is
// right only where backslashes escape, which the session's first statement ensures.
std::string escapeMySQL(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

std::string mysqlLiteral(std::string_view s) { return "'" + escapeMySQL(s) + "'"; }

// Host '%' makes the account usable from any client host; "reader" becomes 'reader'@'%'.
std::string mysqlUser(std::string_view user) { return mysqlLiteral(user) + "@" + mysqlLiteral("%"); }

// Inside backticks only a backtick needs doubling (we`ird becomes `we``ird`); quotes and
// backslashes stay as they are.
std::string mysqlIdent(std::string_view s) {
  std::string out = "`";
  for (char c : s) {
    out += c;
    if (c == '`') out += c;
  }
  return out + "`";
}

// Escaping comes before quoting, so "my_db" becomes `my\_db` and the grant cannot also cover a
// database such as myAdb.
std::string mysqlGrantDatabase(std::string_view database) {
  std::string pattern;
  pattern.reserve(database.size() + 2);
  for (char c : database) {
    if (c == '\\' || c == '_' || c == '%') pattern += '\\';
    pattern += c;
  }
  return mysqlIdent(pattern);
}

namespace mysqluser {

namespace {

constexpr int kDefaultPort = 3306;
// The procedure is created in the first database and dropped after its call. The DROP IF EXISTS
// before CREATE clears one left behind by an earlier run that failed.
constexpr std::string_view kProcedure = "tavrin_link_exclude";

// "CAST(x AS BINARY) IN (...)": names compare byte for byte, as the server
// keeps them apart, whatever the collation of information_schema says.
std::string binary(std::string_view expr) { return fmt::format("CAST({} AS BINARY)", expr); }

}  // namespace

// The user name is the only credential on this command line; the client reads the password from
// MYSQL_PWD.
std::vector<std::string> clientArgv(const Request& req, const std::string& user) {
  return toolbox::ToolChoiceArgv(
      "mariadb", "mysql", {"-h", connectHost(req), "-P", portOr(req, kDefaultPort), "-u", user, "--protocol=TCP"});
}

toolbox::Command mysql(const std::string& script, const std::string& desc, const Request& req) {
  toolbox::Command cmd;
  cmd.Argv = clientArgv(req, req.Admin.Username);
  cmd.Env = {{"MYSQL_PWD", req.Admin.Password}};
  // The quoting-mode statement comes first on stdin, so every literal that follows is read with
  // backslash escapes.
  cmd.Stdin = std::string(kMySQLQuotingMode) + script;
  cmd.Desc = desc;
  return cmd;
}

std::string grantSQL(const std::string& user, const std::string& password, const std::vector<std::string>& databases,
                     const std::vector<std::string>& exclusions) {
  const std::string account = mysqlUser(user);
  // The ALTER sets the password whether or not the CREATE made the account, so running Apply again
  // with a new password changes it.
  std::string sql = fmt::format("CREATE USER IF NOT EXISTS {} IDENTIFIED BY {};\n", account, mysqlLiteral(password));
  sql += fmt::format("ALTER USER {} IDENTIFIED BY {};\n", account, mysqlLiteral(password));
  if (exclusions.empty()) {
    for (const std::string& d : databases)
      sql += fmt::format("GRANT SELECT ON {}.* TO {};\n", mysqlGrantDatabase(d), account);
  } else {
    // Exclusions replace the database-wide grants entirely: the procedure revokes them and grants
    // table by table.
    sql += tableGrantsSQL(user, databases, exclusions);
  }
  sql += "FLUSH PRIVILEGES;\n";
  return sql;
}

// Needs at least one database, because the procedure is created in databases.front().
std::string tableGrantsSQL(const std::string& user, const std::vector<std::string>& databases,
                           const std::vector<std::string>& exclusions) {
  const std::string account = mysqlUser(user);
  std::vector<std::string> names;
  names.reserve(databases.size());
  for (const std::string& d : databases) names.push_back(mysqlLiteral(d));
  // Comparing as bytes keeps case: "shop.audit_%" matches neither shop.AUDIT_2 nor any table in
  // Shop.
  const std::string fullName = binary("CONCAT(table_schema, '.', table_name)");
  std::vector<std::string> matches;
  matches.reserve(exclusions.size());
  // The test expects "shop.audit_*" to turn into 'shop.audit_%'; "_" stays LIKE's single-character
  // wildcard.
  for (const std::string& e : exclusions) matches.push_back(fullName + " LIKE " + mysqlLiteral(globToLike(e)));
  // The dynamic statements name the table as fetched, each backtick doubled,
  // and the account as a literal inside the statement's own literal text.
  const std::string table = "'`', REPLACE(s, '`', '``'), '`.`', REPLACE(t, '`', '``'), '`'";

  // CREATE PROCEDURE needs a current database, so the first named one is selected.
  std::string sql = fmt::format("USE {};\n", mysqlIdent(databases.front()));
  sql += fmt::format("DROP PROCEDURE IF EXISTS {};\n", kProcedure);
  // The client directive lets the semicolons inside the body belong to CREATE PROCEDURE rather
  // than end it.
  sql += "DELIMITER //\n";
  sql += fmt::format("CREATE PROCEDURE {}()\n", kProcedure);
  sql += "BEGIN\n";
  sql += "  DECLARE done INT DEFAULT 0;\n";
  sql += "  DECLARE s VARCHAR(255);\n";
  sql += "  DECLARE t VARCHAR(255);\n";
  sql += "  DECLARE excluded INT;\n";
  // One row per table of the named databases, with a flag that is true when any pattern matches
  // its full name. The binary IN keeps database Shop out when shop is named.
  sql += fmt::format(
      "  DECLARE cur CURSOR FOR SELECT table_schema, table_name, ({}) FROM information_schema.tables WHERE {} IN "
      "({});\n",
      Join(matches, " OR "), binary("table_schema"), Join(names, ", "));
  sql += "  DECLARE CONTINUE HANDLER FOR NOT FOUND SET done = 1;\n";
  // Taking back a grant that is not there is no failure.
  sql += "  DECLARE CONTINUE HANDLER FOR 1141, 1147 BEGIN END;\n";
  // The database-wide grants go first, so after the loop only table grants remain.
  for (const std::string& d : databases)
    sql += fmt::format("  REVOKE SELECT ON {}.* FROM {};\n", mysqlGrantDatabase(d), account);
  sql += "  OPEN cur;\n";
  sql += "  tables: LOOP\n";
  sql += "    FETCH cur INTO s, t, excluded;\n";
  sql += "    IF done THEN LEAVE tables; END IF;\n";
  sql += "    IF excluded THEN\n";
  // Excluded tables are revoked, not just skipped, so a grant left by earlier, narrower patterns
  // is taken back. The account is quoted a second time because it sits inside the statement's
  // literal: 'reader'@'%' becomes '\'reader\'@\'%\''.
  sql += fmt::format("      SET @sql = CONCAT('REVOKE SELECT ON ', {}, ' FROM ', {});\n", table, mysqlLiteral(account));
  sql += "    ELSE\n";
  sql += fmt::format("      SET @sql = CONCAT('GRANT SELECT ON ', {}, ' TO ', {});\n", table, mysqlLiteral(account));
  sql += "    END IF;\n";
  // The table name is known only at run time, so each GRANT or REVOKE goes through a prepared
  // statement.
  sql += "    PREPARE stmt FROM @sql;\n";
  sql += "    EXECUTE stmt;\n";
  sql += "    DEALLOCATE PREPARE stmt;\n";
  sql += "  END LOOP;\n";
  sql += "  CLOSE cur;\n";
  sql += "END //\n";
  sql += "DELIMITER ;\n";
  // The procedure is dropped right after its call, so none is left in the database.
  sql += fmt::format("CALL {}();\n", kProcedure);
  sql += fmt::format("DROP PROCEDURE IF EXISTS {};\n", kProcedure);
  return sql;
}

std::string retirePreviousSQL(const Request& req) {
  // Returns empty text when the previous credential does not count: absent, with an empty name, or
  // naming the current user.
  if (!previousCounts(req)) return {};
  return revokeSQL(req.PreviousCredential->Username);
}

std::string revokeSQL(const std::string& user) {
  // IF EXISTS makes a second revoke, or the retirement of an account already gone, succeed.
  return fmt::format("DROP USER IF EXISTS {};\nFLUSH PRIVILEGES;\n", mysqlUser(user));
}

}  // namespace mysqluser

}  // namespace detail

Result<ApplyResult> mysqlReadOnlyUser::Apply(const Context& ctx, const Request& req) const {
  namespace my = detail::mysqluser;
  // A request naming no database fails here, before any script is built.
  TAVRIN_ASSIGN(const std::vector<std::string> databases, detail::databasesToGrant(req, kName));
  const std::vector<std::string> exclusions = detail::stringsOf(req.Params, "excludeTables");

  // Grant first, retirement second, in one script: the new account exists before the old one is
  // dropped.
  const std::string script = my::grantSQL(req.Credential.Username, req.Credential.Password, databases, exclusions) +
                             my::retirePreviousSQL(req);
  // A failed run returns its error, and no exports are built.
  TAVRIN_TRY(req.Toolbox->Run(ctx, my::mysql(script, "grant read-only", req)));

  // connectHost takes the request's ConnectHost over its alias, as the tests show with 10.0.0.9.
  const std::string host = detail::connectHost(req);
  const std::string port = detail::portOr(req, 3306);
  ApplyResult out;
  out.Exports = {
      {"host", host},
      {"port", port},
      {"database", databases.front()},
      {"username", req.Credential.Username},
      {"jdbcUrl", fmt::format("jdbc:mysql://{}:{}/{}", host, port, databases.front())},
  };
  out.Secrets = {{"password", req.Credential.Password}};
  return out;
}

Status mysqlReadOnlyUser::Revoke(const Context& ctx, const Request& req) const {
  // Nothing to drop without a toolbox or a user name counts as success. The link password is not
  // needed, because the administrator runs the drop.
  if (!req.Toolbox || req.Credential.Username.empty()) return {};
  namespace my = detail::mysqluser;
  return req.Toolbox->Run(ctx, my::mysql(my::revokeSQL(req.Credential.Username), "drop link user", req));
}

}  // namespace tavrin::link
