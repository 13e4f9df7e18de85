/*
 * Builds the psql commands and SQL scripts that create a read-only login role, grant it SELECT
 * across chosen schemas of each database, retire a previous role and drop the role again, and runs
 * them through the request's toolbox. Apply makes one grant command per database, appends the
 * retirement commands that retirePrevious returns, runs everything in a single RunAll call, then
 * exports the connection settings and returns the password as a secret. Revoke revokes on each
 * listed database and drops the role last, while connected to the postgres database. Each script
 * reaches psql on standard input after the preamble, and the admin password travels in PGPASSWORD
 * rather than in the arguments.
 */
#include "internal/link/postgres.h"

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/link/toolkit.h"

namespace tavrin::link {

namespace detail {

namespace {

// Used by psql through portOr when the request gives no port; the exported port and jdbcUrl repeat
// 5432 literally further down.
constexpr int kDefaultPort = 5432;

// Every script first pins how string literals are read, so that the quoting
// below means the same on a server configured otherwise.
constexpr std::string_view kScriptPreamble = "SET standard_conforming_strings = on;\n";

// The tests show that dollarQuote picks a tag that does not occur in the body, e.g. "a $$ b"
// becomes $tavrin$a $$ b$tavrin$, so a name containing $$ cannot close the DO block early.
std::string doBlock(std::string_view body) { return "DO " + dollarQuote(body) + ";\n"; }

// CREATE ROLE has no IF NOT EXISTS form, so the check runs inside a DO block. The name is compared
// as a literal and created as an identifier, e.g. r"o'le gives 'r"o''le' and "r""o'le".
std::string createRoleSQL(const std::string& user) {
  return doBlock(
      fmt::format("\nBEGIN\n"
                  "  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = {}) THEN\n"
                  "    CREATE ROLE {} WITH LOGIN;\n"
                  "  END IF;\n"
                  "END\n",
                  quoteLiteral(user), quoteIdent(user)));
}

}  // namespace

toolbox::Command psql(const std::string& database, const std::string& script, const std::string& desc,
                      const Request& req) {
  toolbox::Command cmd;
  // ON_ERROR_STOP makes psql exit non-zero at the first failing statement, so a bad grant fails
  // the whole command. "-f -" reads the script from Stdin, and libpqDatabaseArg wraps names that
  // libpq would parse as a connection string, e.g. "x host=evil" becomes dbname='x host=evil'.
  cmd.Argv = {"psql",
              "-v",
              "ON_ERROR_STOP=1",
              "-h",
              connectHost(req),
              "-p",
              portOr(req, kDefaultPort),
              "-U",
              req.Admin.Username,
              "-d",
              libpqDatabaseArg(database),
              "-f",
              "-"};
  // The admin password goes only into the environment, so it never shows up in Argv.
  cmd.Env = {{"PGPASSWORD", req.Admin.Password}};
  cmd.Stdin = std::string(kScriptPreamble) + script;
  cmd.Desc = desc;
  return cmd;
}

// Running this twice with the same inputs leaves the grants as they were, because the role is
// created only when absent and the password is simply set again. ALTER DEFAULT PRIVILEGES has no
// FOR ROLE, so it covers tables that the admin running the script creates later.
std::string grantSQL(const std::string& user, const std::string& password, const std::string& database,
                     const std::vector<std::string>& schemas, const std::vector<std::string>& exclusions) {
  const std::string role = quoteIdent(user);
  std::string sql = createRoleSQL(user);
  sql += fmt::format("ALTER ROLE {} WITH LOGIN PASSWORD {};\n", role, quoteLiteral(password));
  sql += fmt::format("GRANT CONNECT ON DATABASE {} TO {};\n", quoteIdent(database), role);
  for (const std::string& s : schemas) {
    const std::string schema = quoteIdent(s);
    sql += fmt::format("GRANT USAGE ON SCHEMA {} TO {};\n", schema, role);
    sql += fmt::format("GRANT SELECT ON ALL TABLES IN SCHEMA {} TO {};\n", schema, role);
    sql += fmt::format("GRANT SELECT ON ALL SEQUENCES IN SCHEMA {} TO {};\n", schema, role);
    sql += fmt::format("ALTER DEFAULT PRIVILEGES IN SCHEMA {} GRANT SELECT ON TABLES TO {};\n", schema, role);
  }
  // The exclusion block comes after the schema-wide grants so that its revokes override them. With
  // no exclusions, no pg_tables block is emitted at all.
  if (!exclusions.empty()) sql += revokeExcludedSQL(user, exclusions);
  return sql;
}

std::string revokeExcludedSQL(const std::string& user, const std::vector<std::string>& exclusions) {
  std::vector<std::string> patterns;
  patterns.reserve(exclusions.size());
  // Each glob becomes a LIKE pattern, e.g. public.audit_* becomes 'public.audit_%'. The "_" stays
  // a LIKE wildcard that matches any one character.
  for (const std::string& e : exclusions) patterns.push_back(quoteLiteral(globToLike(e)));
  return doBlock(
      fmt::format("\nDECLARE\n"
                  "  r record;\n"
                  "BEGIN\n"
                  "  FOR r IN SELECT schemaname, tablename FROM pg_tables\n"
                  "      WHERE schemaname || '.' || tablename LIKE ANY (ARRAY[{}]) LOOP\n"
                  "    EXECUTE format('REVOKE SELECT ON %I.%I FROM %I', r.schemaname, r.tablename, {});\n"
                  "  END LOOP;\n"
                  "END\n",
                  Join(patterns, ", "), quoteLiteral(user)));
}

std::string revokeSQL(const std::string& user, const std::string& database) {
  return doBlock(
      fmt::format("\nBEGIN\n"
                  "  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = {0}) THEN\n"
                  "    EXECUTE format('REVOKE ALL ON DATABASE %I FROM %I', {1}, {0});\n"
                  "    EXECUTE format('DROP OWNED BY %I', {0});\n"
                  "  END IF;\n"
                  "END\n",
                  quoteLiteral(user), quoteLiteral(database)));
}

// DROP ROLE fails while the role still holds privileges or owns objects, so this runs only after
// the per-database revokes, and from the postgres database.
std::string dropRoleSQL(const std::string& user) { return fmt::format("DROP ROLE IF EXISTS {};\n", quoteIdent(user)); }

std::vector<toolbox::Command> retirePrevious(const std::vector<std::string>& databases, const Request& req) {
  std::vector<toolbox::Command> cmds;
  // Per the tests, previousCounts rejects a missing previous credential, one with an empty
  // username and one with the same username, so none of these yields any commands.
  if (!previousCounts(req)) return cmds;
  const std::string& previous = req.PreviousCredential->Username;
  for (const std::string& d : databases) {
    cmds.push_back(psql(d, revokeSQL(previous, d), "revoke previous on " + d, req));
  }
  cmds.push_back(psql("postgres", dropRoleSQL(previous), "drop previous link role", req));
  return cmds;
}

}  // namespace detail

Result<ApplyResult> postgresReadOnlyRole::Apply(const Context& ctx, const Request& req) const {
  // TAVRIN_ASSIGN returns the error early, e.g. when no database is named, before any command is
  // built.
  TAVRIN_ASSIGN(const std::vector<std::string> databases, detail::databasesToGrant(req, kName));
  std::vector<std::string> schemas = detail::stringsOf(req.Params, "schemas");
  if (schemas.empty()) schemas = {"public"};
  const std::vector<std::string> exclusions = detail::stringsOf(req.Params, "excludeTables");

  std::vector<toolbox::Command> cmds;
  for (const std::string& d : databases) {
    cmds.push_back(
        detail::psql(d, detail::grantSQL(req.Credential.Username, req.Credential.Password, d, schemas, exclusions),
                     "grant read-only on " + d, req));
  }
  // Retirement comes after every grant. Because RunAll stops at the first failure, a failed grant
  // leaves the previous role untouched.
  for (toolbox::Command& c : detail::retirePrevious(databases, req)) cmds.push_back(std::move(c));
  TAVRIN_TRY(req.Toolbox->RunAll(ctx, cmds));

  const std::string host = detail::connectHost(req);
  const std::int64_t port = req.Endpoint.Port > 0 ? req.Endpoint.Port : 5432;
  ApplyResult out;
  // The database export and jdbcUrl name only the first database of the list.
  out.Exports = {
      {"sslmode", "disable"},
      {"host", host},
      {"port", std::to_string(port)},
      {"database", databases.front()},
      {"username", req.Credential.Username},
      {"jdbcUrl", fmt::format("jdbc:postgresql://{}:{}/{}", host, port, databases.front())},
  };
  out.Secrets = {{"password", req.Credential.Password}};
  return out;
}

Status postgresReadOnlyRole::Revoke(const Context& ctx, const Request& req) const {
  // With no toolbox or no username there is nothing to do, so this returns success without running
  // anything.
  if (!req.Toolbox || req.Credential.Username.empty()) return {};
  const std::string& user = req.Credential.Username;
  std::vector<toolbox::Command> cmds;
  // databasesOf is used here instead of databasesToGrant, so an empty list skips straight to
  // dropping the role.
  for (const std::string& d : detail::databasesOf(req.Params)) {
    cmds.push_back(detail::psql(d, detail::revokeSQL(user, d), "revoke on " + d, req));
  }
  cmds.push_back(detail::psql("postgres", detail::dropRoleSQL(user), "drop link role", req));
  return req.Toolbox->RunAll(ctx, cmds);
}

}  // namespace tavrin::link
