// The driver of the engine "mysql", for MySQL and MariaDB servers alike: a
// store is dumped into one SQL file and restored by feeding that file to the
// client. Images carry either the MariaDB or the MySQL tools, so every Command
// picks the MariaDB program when the image has it.
#include "internal/backup/driver.h"
#include "internal/backup/store_scripts.h"

namespace tavrin::backup {
namespace detail {

// `sh -c kMySQLLoadScript mysql-restore <file> <preferred> <fallback>
// args...`: the client reads the dump on its standard input. Its own
// "source" command is no substitute: given with -e, it goes on after a
// failing statement and exits 0, so a restore that failed half-way would
// pass for a good one.
const std::string_view kMySQLLoadScript = R"sh(set -eu
f="$1"
c="$2"
command -v "$c" >/dev/null 2>&1 || c="$3"
shift 3
exec "$c" "$@" <"$f"
)sh";

// The dump file goes through sed into the client. A plain pipeline would
// report only the client's exit code, and a client fed nothing (the file
// missing or unreadable) succeeds, so sed's own status travels back on fd 3.
const std::string_view kMySQLRestoreScript = R"sh(set -eu
f="$1"
c="$2"
command -v "$c" >/dev/null 2>&1 || c="$3"
shift 3
exec 4>&1
read_status=$( {
  { sed -E 's/DEFINER=[^ *]*@[^ *]*/DEFINER=CURRENT_USER/g' "$f" && s=0 || s=$?; echo "$s" >&3; } |
    "$c" "$@" >&4 3>&-
} 3>&1 )
if [ "$read_status" != 0 ]; then
  echo "mysql-restore: reading $f failed" >&2
  exit 1
fi
)sh";

namespace {

std::string mysqlPort(const Target& t) { return std::to_string(t.Port == 0 ? 3306 : t.Port); }

// A database name for a grant: in backquotes, and with the wildcards that a
// grant's database part honours (and their escape) escaped, so that the owner
// gets exactly the restored database and not every name the pattern matches.
std::string mysqlGrantIdent(const std::string& db) {
  std::string out = "`";
  for (char c : db) {
    if (c == '`') {
      out += "``";
    } else if (c == '_' || c == '%' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "`";
}

std::string mysqlAccountLiteral(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

std::map<std::string, std::string> mysqlBaseEnv(const Target& t) {
  std::map<std::string, std::string> env = {{"MYSQL_HOST", t.Host}, {"MYSQL_TCP_PORT", mysqlPort(t)}};
  if (!t.Password.empty()) env["MYSQL_PWD"] = t.Password;
  return env;
}

std::vector<std::string> mysqlUserArgs(const Target& t) {
  std::vector<std::string> args = {"--protocol=TCP", "-h", t.Host, "-P", mysqlPort(t)};
  if (!t.User.empty()) args.insert(args.end(), {"-u", t.User});
  return args;
}

// The quoting above relies on backslash escapes, which a server running with
// NO_BACKSLASH_ESCAPES would read as plain characters; the session drops that
// mode first.
std::string mysqlGrantSQL(const std::vector<std::string>& databases, const std::string& ownerRole) {
  std::string sql(toolbox::kMySQLQuotingMode);
  for (const std::string& db : databases) {
    sql += "GRANT ALL PRIVILEGES ON " + mysqlGrantIdent(db) + ".* TO " + mysqlAccountLiteral(ownerRole) + "@'%';\n";
  }
  return sql;
}

}  // namespace detail

namespace {

std::string mysqlDumpFile(const Target& t) { return t.Databases.empty() ? "instance.sql" : "databases.sql"; }

// `sh -c <script> mysql-restore /work/<dir>/<file> mariadb mysql <connection>`.
std::vector<std::string> mysqlRestoreArgv(std::string_view script, const std::string& dir, const std::string& file,
                                          const Target& t) {
  std::vector<std::string> argv = {"sh",      "-c",   std::string(script), "mysql-restore", "/work/" + dir + "/" + file,
                                   "mariadb", "mysql"};
  const std::vector<std::string> conn = detail::mysqlUserArgs(t);
  argv.insert(argv.end(), conn.begin(), conn.end());
  return argv;
}

class mysqlDriver final : public Driver {
 public:
  Result<Commands> Dump(Target target, const std::string& dir) const override {
    if (target.HostManaged && target.Databases.empty()) {
      return Fail(
          "a mysql dump of a database you manage needs explicit databases: --all-databases would carry the server's "
          "users and grants");
    }
    std::vector<std::string> args = detail::mysqlUserArgs(target);
    args.insert(args.end(), {"--single-transaction", "--routines", "--triggers", "--events"});
    if (target.Databases.empty()) {
      args.push_back("--all-databases");
    } else {
      args.push_back("--databases");
      args.insert(args.end(), target.Databases.begin(), target.Databases.end());
    }
    const std::string file = mysqlDumpFile(target);
    args.push_back("--result-file=/work/" + dir + "/" + file);
    return Commands{toolbox::Command{.Argv = toolbox::ToolChoiceArgv("mariadb-dump", "mysqldump", args),
                                     .Env = detail::mysqlBaseEnv(target),
                                     .Desc = "mysqldump " + file}};
  }

  std::string Engine() const override { return "mysql"; }

  Result<Commands> Restore(Target target, const std::string& dir) const override {
    if (target.HostManaged) return hostRestore(target, dir);
    const std::string file = mysqlDumpFile(target);
    return Commands{toolbox::Command{.Argv = mysqlRestoreArgv(detail::kMySQLLoadScript, dir, file, target),
                                     .Env = detail::mysqlBaseEnv(target),
                                     .Desc = "mysql restore " + file}};
  }

 private:
  static Result<Commands> hostRestore(const Target& target, const std::string& dir) {
    if (auto st = requireOwner("a mysql restore", target); !st) return Fail(st.error());
    if (target.Databases.empty()) return Fail("a mysql restore into a database you manage needs explicit databases");
    return Commands{
        toolbox::Command{.Argv = mysqlRestoreArgv(detail::kMySQLRestoreScript, dir, "databases.sql", target),
                         .Env = detail::mysqlBaseEnv(target),
                         .Desc = "mysql restore databases.sql"},
        toolbox::Command{.Argv = toolbox::ToolChoiceArgv("mariadb", "mysql", detail::mysqlUserArgs(target)),
                         .Env = detail::mysqlBaseEnv(target),
                         .Stdin = detail::mysqlGrantSQL(target.Databases, target.OwnerRole),
                         .Desc = "grant owner"},
    };
  }
};

}  // namespace

const Driver& mysqlDriverInstance() {
  static const mysqlDriver driver;
  return driver;
}

}  // namespace tavrin::backup
