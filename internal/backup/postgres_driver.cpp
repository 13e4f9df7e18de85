/*
 * Builds the command lists that dump, restore, stage, check, swap and tear down postgres stores.
 * Each command is a tool-container run of pg_dump, pg_restore, psql or sh, with connection
 * settings passed in PG* environment variables. Listed databases get one command each. A database
 * pattern is handled by shell scripts: the dump script queries pg_database and records the names
 * it dumped in pattern-databases.txt, and the restore, staging and swap scripts read that list
 * back. HostManaged stores take their own paths, which grant the owner role first and refuse
 * patterns.
 */
#include "internal/backup/postgres_driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/base/strings.h"

namespace tavrin::backup {
namespace {

// The single refusal used by every operation that meets both HostManaged and a databasePattern.
constexpr std::string_view kPatternHostManaged =
    "a databasePattern store can't be backed up from or restored to a database you manage";

// A pattern made only of whitespace counts as none, so the store falls back to its listed
// databases or to the whole cluster.
bool hasPattern(const Target& t) { return !TrimSpace(t.DatabasePattern).empty(); }

// Paths are as tool containers see them: dir d and database app give /work/d/app.
std::string workPath(const std::string& dir, const std::string& name) { return "/work/" + dir + "/" + name; }

// Restores connect to the postgres database, because the database being restored may not exist yet
// or is about to be dropped.
std::map<std::string, std::string> restoreEnv(const Target& t) {
  auto env = postgresDriver::baseEnv(t);
  env["PGDATABASE"] = "postgres";
  return env;
}

// ON_ERROR_STOP makes psql exit non-zero on the first failing statement, so a failed statement
// fails the whole command.
toolbox::Command psqlCommand(const Target& t, const std::string& sql, std::string desc) {
  return toolbox::Command{.Argv = {"psql", "-v", "ON_ERROR_STOP=1", "-d", "postgres", "-c", sql},
                          .Env = restoreEnv(t),
                          .Desc = std::move(desc)};
}

// Makes an uncompressed directory-format dump (-Fd -Z0) with four parallel jobs. dbArg keeps a
// name containing "=" from being read as a connection string.
toolbox::Command pgDump(const Target& t, const std::string& dir, const std::string& db) {
  return toolbox::Command{
      .Argv = {"pg_dump", "-Fd", "-Z0", "-j", "4", "-d", postgresDriver::dbArg(db), "-f", workPath(dir, db)},
      .Env = postgresDriver::baseEnv(t),
      .Desc = "pg_dump " + db};
}

// Ends every other session in the databases of the two literals, so that a
// drop or rename of them is not refused.
std::string terminateOthers(const std::string& dbLiteral, const std::string& stagingLiteral) {
  // Both arguments are inserted as ready-made SQL literals, so callers must quote them first.
  return fmt::format(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname IN ({}, {}) AND pid <> "
      "pg_backend_pid();\n",
      dbLiteral, stagingLiteral);
}

// Stops a swap before the live database is touched when there is no staging
// copy to put in its place.
std::string requireStaging(const std::string& staging) {
  // The name is placed inside single quotes without escaping, so it must hold no single quote. A
  // missing copy makes the DO block raise, and under ON_ERROR_STOP that ends the script before any
  // drop or rename.
  return fmt::format(
      "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = '{0}') THEN RAISE EXCEPTION "
      "'staging copy {0} does not exist'; END IF; END $$;\n",
      staging);
}

// The shell functions every restore-side pattern script shares: the staging
// name of stagingName for ASCII names, and the reading of the list file,
// which ends the script successfully when the dump held no list.
#define TAVRIN_PG_STAGING_NAME_FUNC \
  "stg() {\n" \
  "  n=$(printf 's_%s_%s' \"$1\" \"$2\" | LC_ALL=C tr 'A-Z' 'a-z' | LC_ALL=C tr -c 'a-z0-9_' '_')\n" \
  "  if [ \"${#n}\" -gt 63 ]; then\n" \
  "    n=\"$(printf '%s' \"$n\" | cut -c1-54)_$(printf '%s' \"$n\" | sha1sum | cut -c1-8)\"\n" \
  "  fi\n" \
  "  printf '%s' \"$n\"\n" \
  "}\n"

// The loop reads the list on descriptor 3, so commands inside the loop keep their own stdin. The
// "|| [ -n "$name" ]" test also takes a last line that lacks a newline. Names outside a-z, 0-9 and
// _ are skipped, mirroring what the dump script writes. A dump without a list file ends the script
// with success.
#define TAVRIN_PG_SCRIPT_HEAD \
  "set -e\n" TAVRIN_PG_STAGING_NAME_FUNC \
  "dir=$1\n" \
  "list=\"$dir/pattern-databases.txt\"\n" \
  "[ -f \"$list\" ] || exit 0\n" \
  "tab=$(printf '\\t')\n" \
  "while IFS=\" $tab\" read -r name <&3 || [ -n \"$name\" ]; do\n" \
  "  case \"$name\" in ''|*[!abcdefghijklmnopqrstuvwxyz0123456789_]*) continue ;; esac\n"

// Closes the loop the head opened and feeds it the list file on descriptor 3.
#define TAVRIN_PG_SCRIPT_TAIL "done 3< \"$list\"\n"

}  // namespace

// stg builds s_<prefix>_<name>, lowercases it and turns any other character into _. For example,
// prefix R1 and name app give s_r1_app. A result longer than 63 characters, postgres's identifier
// limit, keeps its first 54 characters and appends _ and 8 sha1 hex digits, for 54 + 1 + 8 = 63.
const std::string_view postgresDriver::kStagingNameFunction = TAVRIN_PG_STAGING_NAME_FUNC;

// Dumps every non-template database matching DR_DB_LIKE, which psql binds through :'pat' rather
// than splicing it into the SQL. Names with other characters are skipped with a warning, and names
// passed as arguments (the listed databases, dumped separately) are skipped too. The list file is
// emptied first, then each dumped name is appended after its dump succeeds.
const std::string_view postgresDriver::kPatternDumpScript =
    "set -e\n"
    "dir=$1\n"
    "shift\n"
    "list=\"$dir/pattern-databases.txt\"\n"
    "names=$(psql -At -v ON_ERROR_STOP=1 -d postgres -v \"pat=$DR_DB_LIKE\" <<'SQL'\n"
    "SELECT datname FROM pg_database WHERE NOT datistemplate AND datname LIKE :'pat' ESCAPE '\\' ORDER BY 1;\n"
    "SQL\n"
    ")\n"
    ": > \"$list\"\n"
    "while IFS= read -r name <&3; do\n"
    "  [ -n \"$name\" ] || continue\n"
    "  case \"$name\" in\n"
    "    *[!abcdefghijklmnopqrstuvwxyz0123456789_]*) echo \"skipping $name: unsupported name\" >&2; continue ;;\n"
    "  esac\n"
    "  listed=no\n"
    "  for db in \"$@\"; do\n"
    "    if [ \"$db\" = \"$name\" ]; then listed=yes; fi\n"
    "  done\n"
    "  if [ \"$listed\" = yes ]; then continue; fi\n"
    "  pg_dump -Fd -Z0 -j 4 -d \"$name\" -f \"$dir/$name\"\n"
    "  printf '%s\\n' \"$name\" >> \"$list\"\n"
    "done 3<<EOF\n"
    "$names\n"
    "EOF\n";

// Recreates each listed database from its dump. --create with --clean --if-exists replaces any
// existing database of that name.
const std::string_view postgresDriver::kPatternRestoreScript = TAVRIN_PG_SCRIPT_HEAD
    "  pg_restore -j 4 --clean --if-exists --create -d postgres \"$dir/$name\"\n" TAVRIN_PG_SCRIPT_TAIL;

// For each listed name, drops and recreates its staging copy, then restores into it without the
// dump's owners and grants.
const std::string_view postgresDriver::kPatternStagingScript = TAVRIN_PG_SCRIPT_HEAD
    "  s=$(stg \"$DR_PREFIX\" \"$name\")\n"
    "  psql -v ON_ERROR_STOP=1 -d postgres -c \"DROP DATABASE IF EXISTS \\\"$s\\\"\"\n"
    "  psql -v ON_ERROR_STOP=1 -d postgres -c \"CREATE DATABASE \\\"$s\\\"\"\n"
    "  pg_restore -j 4 --no-owner --no-acl -d \"$s\" \"$dir/$name\"\n" TAVRIN_PG_SCRIPT_TAIL;

// The statements of the ordinary swap, names being of a-z, 0-9 and "_".
const std::string_view postgresDriver::kPatternSwapScript = TAVRIN_PG_SCRIPT_HEAD
    "  s=$(stg \"$DR_PREFIX\" \"$name\")\n"
    "  p=$(stg prev \"$name\")\n"
    "  psql -v ON_ERROR_STOP=1 -d postgres <<SQL\n"
    "DO \\$\\$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = '$s') THEN RAISE EXCEPTION "
    "'staging copy $s does not exist'; END IF; END \\$\\$;\n"
    "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname IN ('$name', '$s') AND pid <> "
    "pg_backend_pid();\n"
    "DROP DATABASE IF EXISTS \"$p\";\n"
    "SELECT format('ALTER DATABASE %I RENAME TO %I', datname, '$p') FROM pg_database WHERE datname = '$name' "
    "\\gexec\n"
    "ALTER DATABASE \"$s\" RENAME TO \"$name\";\n"
    "SQL\n" TAVRIN_PG_SCRIPT_TAIL;

// Goes on after failures. Only names a staging name can have are dropped:
// another name that matches the pattern (one with a line feed in it would
// even reach the loop in pieces) is never a staging copy.
const std::string_view postgresDriver::kPatternTeardownScript =
    "names=$(psql -At -d postgres -v \"pat=$DR_STAGING_LIKE\" <<'SQL'\n"
    "SELECT datname FROM pg_database WHERE datname LIKE :'pat' ESCAPE '\\';\n"
    "SQL\n"
    ")\n"
    "rc=0\n"
    "while IFS= read -r name <&3; do\n"
    "  case \"$name\" in ''|*[!abcdefghijklmnopqrstuvwxyz0123456789_]*) continue ;; esac\n"
    "  rc=0\n"
    "  psql -d postgres -c \"DROP DATABASE IF EXISTS \\\"$name\\\"\" || rc=$?\n"
    "done 3<<EOF\n"
    "$names\n"
    "EOF\n"
    "exit $rc\n";

#undef TAVRIN_PG_SCRIPT_HEAD
#undef TAVRIN_PG_STAGING_NAME_FUNC
#undef TAVRIN_PG_SCRIPT_TAIL

// Doubles embedded double quotes inside double quotes, so a"b becomes "a""b".
std::string postgresDriver::quoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Doubles single quotes. When the value holds a backslash it switches to an E'' string and doubles
// backslashes as well. For example, it's gives 'it''s' and a\b gives E'a\\b'.
std::string postgresDriver::quoteLiteral(std::string_view value) {
  const bool backslash = value.find('\\') != std::string_view::npos;
  std::string out = backslash ? "E'" : "'";
  for (char c : value) {
    if (c == '\'' || (backslash && c == '\\')) out += c;
    out += c;
  }
  return out + "'";
}

std::string postgresDriver::dollarQuote(std::string_view body) {
  // The tag must not occur in the body, nor where the body's end meets the
  // closing tag ("...$" + "$$").
  auto fits = [&](const std::string& tag) { return (std::string(body) + tag).find(tag) == body.size(); };
  std::string tag = "$$";
  // Tries $$, then $q$, $q1$, $q2$ and so on. For example, a body holding $$ is wrapped as
  // $q$…$q$.
  for (int i = 0; !fits(tag); ++i) tag = i == 0 ? "$q$" : fmt::format("$q{}$", i);
  return tag + std::string(body) + tag;
}

// A name that psql would read as a connection string (holding "=" or starting with a postgres URI
// scheme) is wrapped as dbname='…' with quotes and backslashes escaped. For example, a=b becomes
// dbname='a=b'.
std::string postgresDriver::dbArg(std::string_view name) {
  const bool connString =
      name.find('=') != std::string_view::npos || name.starts_with("postgresql://") || name.starts_with("postgres://");
  if (!connString) return std::string(name);
  std::string out = "dbname='";
  for (char c : name) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// A port of 0 means 5432. PGPASSWORD is set only when a password is given.
std::map<std::string, std::string> postgresDriver::baseEnv(const Target& target) {
  std::map<std::string, std::string> env = {
      {"PGHOST", target.Host},
      {"PGPORT", std::to_string(target.Port == 0 ? 5432 : target.Port)},
      {"PGUSER", target.User},
  };
  if (!target.Password.empty()) env["PGPASSWORD"] = target.Password;
  return env;
}

// The host-managed paths run this first, so the connecting user can create databases owned by
// OwnerRole and restore as that role.
toolbox::Command postgresDriver::ownerGrant(const Target& target) {
  return psqlCommand(target, "GRANT " + quoteIdent(target.OwnerRole) + " TO CURRENT_USER", "grant owner role to admin");
}

Result<Commands> postgresDriver::Dump(Target target, const std::string& dir) const {
  if (target.HostManaged) {
    if (hasPattern(target)) return Fail(std::string(kPatternHostManaged));
    return hostDump(target, dir);
  }
  // With neither listed databases nor a pattern, the whole cluster, roles included, goes into one
  // SQL file that Restore replays with psql.
  if (target.Databases.empty() && !hasPattern(target)) {
    return Commands{{.Argv = {"pg_dumpall", "-f", workPath(dir, "cluster.sql")},
                     .Env = baseEnv(target),
                     .Desc = "pg_dumpall cluster"}};
  }
  // Globals are dumped first, and Restore replays them before the databases that may refer to
  // those roles.
  Commands out{{.Argv = {"pg_dumpall", "--globals-only", "-f", workPath(dir, "globals.sql")},
                .Env = baseEnv(target),
                .Desc = "pg_dumpall globals"}};
  for (const auto& db : target.Databases) out.push_back(pgDump(target, dir, db));
  // The pattern script receives the listed names as arguments, so a database that is both listed
  // and matched is dumped only once.
  if (hasPattern(target)) out.push_back(patternDump(target, dir));
  return out;
}

Result<Commands> postgresDriver::hostDump(const Target& target, const std::string& dir) const {
  TAVRIN_TRY(requireOwner("a postgres dump", target));
  if (target.Databases.empty()) return Fail("a postgres dump of a database you manage needs explicit databases");
  // Writes an empty globals.sql instead of dumping the roles of the customer's server.
  Commands out{ownerGrant(target),
               {.Argv = {"sh", "-c", std::string(kEmptyFileScript), "globals", workPath(dir, "globals.sql")},
                .Desc = "empty globals"}};
  for (const auto& db : target.Databases) out.push_back(pgDump(target, dir, db));
  return out;
}

Result<Commands> postgresDriver::Restore(Target target, const std::string& dir) const {
  if (target.HostManaged) {
    if (hasPattern(target)) return Fail(std::string(kPatternHostManaged));
    return hostRestore(target, dir);
  }
  if (target.Databases.empty() && !hasPattern(target)) {
    return Commands{{.Argv = {"psql", "-f", workPath(dir, "cluster.sql")},
                     .Env = restoreEnv(target),
                     .Desc = "psql restore cluster"}};
  }
  // Replays the globals before any database restore, so the roles exist when the restored objects
  // name them.
  Commands out{{.Argv = {"psql", "-f", workPath(dir, "globals.sql")},
                .Env = restoreEnv(target),
                .Desc = "psql restore globals"}};
  for (const auto& db : target.Databases) {
    out.push_back(
        {.Argv = {"pg_restore", "-j", "4", "--clean", "--if-exists", "--create", "-d", "postgres", workPath(dir, db)},
         .Env = restoreEnv(target),
         .Desc = "pg_restore " + db});
  }
  if (hasPattern(target)) out.push_back(patternRestore(target, dir));
  return out;
}

Result<Commands> postgresDriver::hostRestore(const Target& target, const std::string& dir) const {
  TAVRIN_TRY(requireOwner("a postgres restore", target));
  if (target.Databases.empty()) {
    return Fail("a postgres restore into a database you manage needs explicit databases");
  }
  Commands out{ownerGrant(target)};
  for (const auto& db : target.Databases) {
    const std::string ident = quoteIdent(db);
    // Ends other sessions so the drop is not refused, then recreates the database owned by
    // OwnerRole. The name goes in both as an identifier and as a literal.
    out.push_back({.Argv = {"psql", "-v", "ON_ERROR_STOP=1", "-d", "postgres"},
                   .Env = restoreEnv(target),
                   .Stdin = "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = " +
                            quoteLiteral(db) + " AND pid <> pg_backend_pid();\n" + "DROP DATABASE IF EXISTS " + ident +
                            ";\n" + "CREATE DATABASE " + ident + " OWNER " + quoteIdent(target.OwnerRole) + ";\n",
                   .Desc = "recreate " + db});
    // --no-owner --no-acl drop the dump's ownership and grants, and --role creates the restored
    // objects as OwnerRole.
    out.push_back({.Argv = {"pg_restore", "-j", "4", "--no-owner", "--no-acl", "--role=" + target.OwnerRole, "-d",
                            dbArg(db), workPath(dir, db)},
                   .Env = restoreEnv(target),
                   .Desc = "pg_restore " + db});
  }
  return out;
}

Result<Commands> postgresDriver::RestoreStaging(Target target, const std::string& dir,
                                                const std::string& prefix) const {
  // A whole-cluster store has no staging form, so it is refused before any other check.
  if (target.Databases.empty() && !hasPattern(target)) {
    return Fail("postgres staging restore requires explicit databases");
  }
  if (target.HostManaged && hasPattern(target)) return Fail(std::string(kPatternHostManaged));
  TAVRIN_TRY(requireOwner("a postgres staging restore", target));
  Commands out;
  // The grant runs before the creates so that the staging copies can be made OWNER OwnerRole.
  if (target.HostManaged) out.push_back(ownerGrant(target));
  for (const auto& db : target.Databases) {
    // Each staging copy is dropped first, so a leftover from an earlier attempt is replaced rather
    // than failing the create.
    const std::string s = stagingName(prefix, db);
    out.push_back(psqlCommand(target, "DROP DATABASE IF EXISTS \"" + s + "\"", "drop staging " + s));
    std::string create = "CREATE DATABASE \"" + s + "\"";
    if (target.HostManaged) create += " OWNER " + quoteIdent(target.OwnerRole);
    out.push_back(psqlCommand(target, create, "create staging " + s));
    std::vector<std::string> argv = {"pg_restore", "-j", "4", "--no-owner", "--no-acl"};
    if (target.HostManaged) argv.push_back("--role=" + target.OwnerRole);
    argv.insert(argv.end(), {"-d", s, workPath(dir, db)});
    out.push_back({.Argv = std::move(argv), .Env = restoreEnv(target), .Desc = "pg_restore staging " + db});
  }
  if (hasPattern(target)) out.push_back(patternStaging(target, dir, prefix));
  return out;
}

Result<Commands> postgresDriver::Assert(Target target, const std::string& prefix,
                                        const std::vector<Assertion>& assertions) const {
  return assertCommands(assertions, [&prefix](const std::string& db) { return stagingName(prefix, db); }, target);
}

Result<Commands> postgresDriver::assertCommands(const std::vector<Assertion>& assertions, const NameFunc& name,
                                                const Target& target) {
  // Database names that belong to this store, used to ignore assertions aimed at other stores.
  const std::set<std::string, std::less<>> listed(target.Databases.begin(), target.Databases.end());
  Commands out;
  for (const Assertion& a : assertions) {
    // Assertions for other engines, or without a query, are skipped. An empty Engine counts as
    // postgres.
    if ((!a.Engine.empty() && a.Engine != "postgres") || a.Query.empty()) continue;
    std::string db = a.Database;
    if (!db.empty()) {
      if (!listed.contains(db)) continue;  // another store's assertion
    } else {
      if (target.Databases.empty()) {
        return Fail(fmt::format("assertion {} has no database and the store declares none", Quote(a.Kind)));
      }
      // An assertion without a database runs on the store's first listed database; for example,
      // Databases {app, audit} picks app.
      db = target.Databases.front();
    }
    std::string sql = a.Query;
    // With a Min, the query's value is tested in a DO block that raises when it is below the
    // minimum. For example, Min 10 with a query giving 3 makes psql fail.
    if (a.Min) {
      // The kind goes in as a literal argument of the message, so neither a
      // quote nor a "%" in it changes the statement or the text; the tag of
      // the body is one that neither the query nor the kind holds.
      sql = "DO " +
            dollarQuote(fmt::format(" BEGIN IF ({}) < {} THEN RAISE EXCEPTION 'assertion % below min %', {}, {}; "
                                    "END IF; END ",
                                    a.Query, *a.Min, quoteLiteral(a.Kind), *a.Min)) +
            ";";
    }
    // The statement runs in the database that name maps db to; Assert maps it to the staging copy.
    out.push_back({.Argv = {"psql", "-v", "ON_ERROR_STOP=1", "-d", dbArg(name(db)), "-c", sql},
                   .Env = baseEnv(target),
                   .Desc = "assert " + a.Kind + " on " + db});
  }
  return out;
}

// Checks that the staging copy exists, ends other sessions on the live and staging databases, and
// drops any old prev copy. It then renames the live database to prev; \gexec runs that ALTER only
// when a row matches, so a missing live database is no error. Finally it renames staging to live.
std::string postgresDriver::swapScript(const std::string& db, const std::string& staging, const std::string& prev) {
  const std::string lit = quoteLiteral(db);
  return requireStaging(staging) + terminateOthers(lit, "'" + staging + "'") + "DROP DATABASE IF EXISTS \"" + prev +
         "\";\n" + "SELECT format('ALTER DATABASE %I RENAME TO %I', datname, '" + prev +
         "') FROM pg_database WHERE datname = " + lit + " \\gexec\n" + "ALTER DATABASE \"" + staging + "\" RENAME TO " +
         quoteIdent(db) + ";\n";
}

// Keeps no previous copy: it drops the live database, renames the staging copy into its place and
// hands it to OwnerRole. The grant comes early so the drop and alters may act on databases owned
// by that role.
std::string postgresDriver::hostSwapScript(const std::string& db, const std::string& staging, const Target& target) {
  const std::string ident = quoteIdent(db);
  const std::string owner = quoteIdent(target.OwnerRole);
  return requireStaging(staging) + "GRANT " + owner + " TO CURRENT_USER;\n" +
         terminateOthers(quoteLiteral(db), "'" + staging + "'") + "DROP DATABASE IF EXISTS " + ident + ";\n" +
         "ALTER DATABASE \"" + staging + "\" RENAME TO " + ident + ";\n" + "ALTER DATABASE " + ident + " OWNER TO " +
         owner + ";\n";
}

Result<Commands> postgresDriver::Swap(Target target, const std::string& prefix) const {
  if (target.Databases.empty() && !hasPattern(target)) return Fail("postgres swap requires explicit databases");
  TAVRIN_TRY(requireOwner("a postgres swap", target));
  Commands out;
  for (const auto& db : target.Databases) {
    const std::string s = stagingName(prefix, db);
    // Each swap is one psql script on stdin, so ON_ERROR_STOP halts it at the first failing
    // statement.
    out.push_back(
        {.Argv = {"psql", "-v", "ON_ERROR_STOP=1", "-d", "postgres"},
         .Env = restoreEnv(target),
         .Stdin = target.HostManaged ? hostSwapScript(db, s, target) : swapScript(db, s, stagingName("prev", db)),
         .Desc = "swap staging->live " + db});
  }
  return out;
}

Result<Commands> postgresDriver::PatternSwap(Target target, const std::string& dir, const std::string& prefix) const {
  // With no pattern there is nothing to swap, so it returns an empty list rather than an error.
  if (!hasPattern(target)) return Commands{};
  if (target.HostManaged) return Fail(std::string(kPatternHostManaged));
  return Commands{patternSwap(target, dir, prefix)};
}

Result<Commands> postgresDriver::Teardown(Target target, const std::string& prefix) const {
  Commands out;
  for (const auto& db : target.Databases) {
    const std::string s = stagingName(prefix, db);
    // No ON_ERROR_STOP here. Each drop is its own command, and IF EXISTS makes a missing copy no
    // error.
    out.push_back({.Argv = {"psql", "-d", "postgres", "-c", "DROP DATABASE IF EXISTS \"" + s + "\""},
                   .Env = restoreEnv(target),
                   .Desc = "drop staging " + s});
  }
  if (hasPattern(target)) out.push_back(patternTeardown(prefix, target));
  return out;
}

toolbox::Command postgresDriver::patternDump(const Target& target, const std::string& dir) {
  // Under sh -c, "pattern-dump" becomes $0, the directory becomes $1, and the listed databases
  // appended below become the remaining arguments.
  toolbox::Command c{.Argv = {"sh", "-c", std::string(kPatternDumpScript), "pattern-dump", "/work/" + dir},
                     .Env = baseEnv(target),
                     .Desc = "pg_dump databases matching " + target.DatabasePattern};
  c.Argv.insert(c.Argv.end(), target.Databases.begin(), target.Databases.end());
  // The pattern reaches the script only through the environment, and the script hands it to psql
  // as a variable.
  c.Env["DR_DB_LIKE"] = globToLike(target.DatabasePattern);
  return c;
}

toolbox::Command postgresDriver::patternRestore(const Target& target, const std::string& dir) {
  return {.Argv = {"sh", "-c", std::string(kPatternRestoreScript), "pattern-restore", "/work/" + dir},
          .Env = restoreEnv(target),
          .Desc = "pg_restore databases matching " + target.DatabasePattern};
}

toolbox::Command postgresDriver::patternStaging(const Target& target, const std::string& dir,
                                                const std::string& prefix) {
  toolbox::Command c{.Argv = {"sh", "-c", std::string(kPatternStagingScript), "pattern-staging", "/work/" + dir},
                     .Env = restoreEnv(target),
                     .Desc = "staging restore of databases matching " + target.DatabasePattern};
  // stg combines DR_PREFIX with each listed name to build that name's staging copy.
  c.Env["DR_PREFIX"] = prefix;
  return c;
}

toolbox::Command postgresDriver::patternSwap(const Target& target, const std::string& dir, const std::string& prefix) {
  toolbox::Command c{.Argv = {"sh", "-c", std::string(kPatternSwapScript), "pattern-swap", "/work/" + dir},
                     .Env = restoreEnv(target),
                     .Desc = "swap databases matching " + target.DatabasePattern};
  c.Env["DR_PREFIX"] = prefix;
  return c;
}

toolbox::Command postgresDriver::patternTeardown(const std::string& prefix, const Target& target) {
  toolbox::Command c{.Argv = {"sh", "-c", std::string(kPatternTeardownScript), "pattern-teardown"},
                     .Env = restoreEnv(target),
                     .Desc = "drop staging copies of " + prefix};
  // Matches the staging names of every database under this prefix: the staging name for an empty
  // database name followed by a glob star.
  c.Env["DR_STAGING_LIKE"] = globToLike(stagingName(prefix, "") + "*");
  return c;
}

// A function-local static, built on the first call and shared by every caller.
const Driver& postgresDriverInstance() {
  static const postgresDriver driver;
  return driver;
}

}  // namespace tavrin::backup
