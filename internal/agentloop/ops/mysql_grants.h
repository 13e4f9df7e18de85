// What a MySQL or MariaDB account may do, read from the lines of its SHOW
// GRANTS. The lines are read as the server writes them: quoted names with
// their own escaping, database patterns in the LIKE form (an escaped "_" or
// "%" is that character itself), and role grants, which carry no privileges
// of their own here.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::ops {

// The privileges of one scope: upper-case names ("CREATE", "ALL PRIVILEGES",
// "REPLICATION SLAVE") and whether the scope may grant them on.
struct mysqlScope {
  std::set<std::string> privs;
  bool grantOpt = false;
  // The privilege itself, or ALL / ALL PRIVILEGES.
  bool has(std::string_view priv) const;
  void merge(const mysqlScope& other);
};

// The privileges granted on every database whose name matches the pattern.
struct mysqlDBScope {
  std::string pattern;
  mysqlScope scope;
};

// One grant line. Only the scopes the checks read are told apart: the whole
// server (*.*) and one database pattern (db.*); a table, a routine or a proxy
// grant is "other".
struct grantLine {
  enum class Scope { Global, Database, Other };
  Scope scope = Scope::Other;
  std::string pattern;  // the database pattern of a Database scope, unquoted
  mysqlScope privileges;
};

// The line's privileges and scope; none for a line that is not a privilege
// grant (a role grant, SET DEFAULT ROLE, a blank or broken line).
std::optional<grantLine> parseGrantLine(std::string_view line);

// A line as the mariadb and mysql clients print it in batch mode, which
// writes a backslash, a tab, a line feed and a NUL byte as "\\", "\t", "\n"
// and "\0": the line the server gave.
std::string unescapeBatchLine(std::string_view line);

// An account's grants, from the lines of SHOW GRANTS as the client prints
// them in batch mode: the global scope and the database scopes in the order
// of their lines.
struct mysqlGrants {
  mysqlScope global;
  std::vector<mysqlDBScope> databases;
};
mysqlGrants parseMysqlGrants(const std::vector<std::string>& lines);

// Whether a database name matches a LIKE pattern of a grant: "%" is any run
// of characters, "_" any one character (a multi-byte one counts as one), a
// backslash makes the next character literal and stands for itself at the
// very end. Case-sensitive, whole name.
bool mysqlLike(std::string_view pattern, std::string_view name);

// The privileges on one database: the global ones merged with every database
// scope whose pattern matches it.
mysqlScope effectiveScope(const mysqlGrants& grants, std::string_view database);

// What a restore's admin account lacks (the lines as for parseMysqlGrants),
// in words and in this order: "CREATE
// USER", then for each database "CREATE on <db>", "DROP on <db>", "ALTER on
// <db>", "GRANT OPTION on <db>".
std::vector<std::string> mysqlGrantsMissing(const std::vector<std::string>& lines,
                                            const std::vector<std::string>& databases);

// Whether the account may read binlog positions and stream binlogs: server
// wide grants only (the lines as for parseMysqlGrants).
struct replicationGrants {
  bool client = false;
  bool slave = false;
};
replicationGrants mysqlReplicationGrants(const std::vector<std::string>& lines);

}  // namespace tavrin::ops
