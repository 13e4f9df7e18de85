/*
 * Builds the command lists that create, disable or drop an installation's credentials on outside
 * infrastructure, chosen by the entry's kind string. PostgreSQL gets one psql run per step with
 * the script on standard input; MySQL gets one mysql or mariadb script; MongoDB gets one mongosh
 * run whose script reads every value from its environment; an object store gets mc runs that reach
 * the server through the alias "dr", defined by MC_HOST_dr. ProvisionCommands and
 * DeprovisionCommands dispatch on the kind, and ConnectionEnv maps the resulting host and
 * credentials onto the variable names the entry asks for. Nothing here runs a command or keeps
 * state between calls.
 */
#include "internal/link/provision_commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/link/mongo.h"
#include "internal/link/mysql.h"
#include "internal/link/toolkit.h"

namespace tavrin::link {

namespace {

// Compared exactly with ExternalInfra::Kind. Any other kind has no provisioner and no removal
// commands.
constexpr std::string_view kPostgres = "database/postgres";
constexpr std::string_view kMySQL = "database/mysql";
constexpr std::string_view kMongo = "database/mongodb";
constexpr std::string_view kObjectStore = "storage/s3";

std::string portOf(const revision::ExternalInfra& infra) { return std::to_string(infra.Port); }

// Every script first pins how string literals are read, so that the quoting
// means the same on a server configured otherwise.
constexpr std::string_view kPostgresPreamble = "SET standard_conforming_strings = on;\n";

// The password goes in PGPASSWORD and the script on standard input, so neither appears in argv.
toolbox::Command psqlCommand(const std::string& host, const std::string& adminUser, const std::string& adminPassword,
                             const revision::ExternalInfra& infra, const std::string& database, std::string sql,
                             std::string desc) {
  toolbox::Command cmd;
  // ON_ERROR_STOP=1 makes psql exit non-zero at the first failing statement, so RunAll sees the
  // failure. "-f -" reads the script from standard input.
  cmd.Argv = {"psql",
              "-v",
              "ON_ERROR_STOP=1",
              "-h",
              host,
              "-p",
              portOf(infra),
              "-U",
              adminUser,
              "-d",
              detail::libpqDatabaseArg(database),
              "-f",
              "-"};
  cmd.Env = {{"PGPASSWORD", adminPassword}};
  cmd.Stdin = std::string(kPostgresPreamble) + sql;
  cmd.Desc = std::move(desc);
  return cmd;
}

toolbox::Command mysqlCommand(const std::string& host, const std::string& adminUser, const std::string& adminPassword,
                              const revision::ExternalInfra& infra, std::string sql, std::string desc) {
  toolbox::Command cmd;
  // --protocol=TCP keeps the client on the network even when the host is "localhost", where it
  // would otherwise try a local socket.
  cmd.Argv =
      toolbox::ToolChoiceArgv("mariadb", "mysql", {"--protocol=TCP", "-h", host, "-P", portOf(infra), "-u", adminUser});
  cmd.Env = {{"MYSQL_PWD", adminPassword}};
  // The quoting-mode statement is prepended for the same reason as the PostgreSQL preamble.
  cmd.Stdin = std::string(detail::kMySQLQuotingMode) + sql;
  cmd.Desc = std::move(desc);
  return cmd;
}

// Bucket names and patterns reach mc's command line after "dr/": letters,
// digits, ".", "_", "-" (and "*" in a pattern) only.
Status checkBucket(const std::string& bucket) {
  // An empty name starts out refused. Any character outside the set clears ok, and nothing sets it
  // back; for example, "logs-2" passes and "a/b" fails at "/".
  bool ok = !bucket.empty();
  for (char c : bucket) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                c == '-' || c == '*');
  }
  if (!ok) return Fail(fmt::format("invalid bucket name {}", Quote(bucket)));
  return {};
}

// The owner's name stands as an argument of mc and as its policy's name.
Status checkStoreUser(const std::string& user) {
  // A leading "-" would be read by mc as an option. Any byte at or below space, and DEL, are
  // refused too.
  bool ok = !user.empty() && user[0] != '-';
  for (char c : user) ok = ok && static_cast<unsigned char>(c) > 0x20 && c != '\x7f';
  if (!ok) return Fail(fmt::format("invalid file store user {}", Quote(user)));
  return {};
}

// mc reads the alias "dr" from the MC_HOST_dr variable, so each command carries its own endpoint
// and credentials and no mc configuration is needed in the container.
toolbox::Command mcCommand(const std::string& adminUser, const std::string& adminPassword,
                           const revision::ExternalInfra& infra, std::vector<std::string> args, std::string desc) {
  toolbox::Command cmd;
  cmd.Argv = {"mc"};
  cmd.Argv.insert(cmd.Argv.end(), args.begin(), args.end());
  cmd.Env = {{"MC_HOST_dr", detail::mcHost(adminUser, adminPassword, infra)}};
  cmd.Desc = std::move(desc);
  return cmd;
}

}  // namespace

namespace detail {

std::vector<toolbox::Command> postgresOwnerCommands(const std::string& host, const std::string& adminUser,
                                                    const std::string& adminPassword,
                                                    const revision::ExternalInfra& infra, const std::string& ownerUser,
                                                    const std::string& ownerPassword) {
  const std::string owner = quoteIdent(ownerUser);
  std::vector<toolbox::Command> cmds;
  // PostgreSQL has no CREATE ROLE IF NOT EXISTS, so a DO block checks pg_roles first, making a
  // repeat run harmless.
  std::string role =
      "DO " +
      dollarQuote(fmt::format(" BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = {}) THEN CREATE ROLE {} "
                              "LOGIN; END IF; END ",
                              quoteLiteral(ownerUser), owner)) +
      ";\n";
  // Run every time, so a changed password is applied and a role left NOLOGIN by a removal can log
  // in again.
  role += fmt::format("ALTER ROLE {} WITH LOGIN PASSWORD {};\n", owner, quoteLiteral(ownerPassword));
  // Makes the administrator a member of the owner role, which PostgreSQL requires of a
  // non-superuser before it can create a database owned by that role or reassign its objects.
  role += fmt::format("GRANT {} TO CURRENT_USER;\n", owner);
  cmds.push_back(psqlCommand(host, adminUser, adminPassword, infra, "postgres", role, "create owner role"));
  for (const std::string& d : infra.Databases) {
    // CREATE DATABASE has no IF NOT EXISTS. The SELECT yields the statement only when the database
    // is missing, and psql's \gexec runs each row it returns. The database name is quoted twice:
    // once as an identifier inside the statement, then the whole statement as a literal.
    const std::string create =
        fmt::format("SELECT {} WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = {})\\gexec\n",
                    quoteLiteral(fmt::format("CREATE DATABASE {} OWNER {}", quoteIdent(d), owner)), quoteLiteral(d));
    cmds.push_back(psqlCommand(host, adminUser, adminPassword, infra, "postgres", create, "create database " + d));
    const std::string grant =
        fmt::format("ALTER DATABASE {} OWNER TO {};\nGRANT ALL ON SCHEMA public TO {};\n", quoteIdent(d), owner, owner);
    // Connected to d itself, because GRANT ON SCHEMA public acts on the schema of the connected
    // database. The ownership is set again in case the database already existed under another
    // owner.
    cmds.push_back(psqlCommand(host, adminUser, adminPassword, infra, d, grant, "grant owner on " + d));
  }
  return cmds;
}

std::vector<toolbox::Command> mysqlOwnerCommands(const std::string& host, const std::string& adminUser,
                                                 const std::string& adminPassword, const revision::ExternalInfra& infra,
                                                 const std::string& ownerUser, const std::string& ownerPassword) {
  const std::string account = mysqlUser(ownerUser);
  std::string sql;
  for (const std::string& d : infra.Databases) sql += fmt::format("CREATE DATABASE IF NOT EXISTS {};\n", mysqlIdent(d));
  // CREATE USER IF NOT EXISTS leaves an existing account's password alone; the ALTER USER that
  // follows sets it either way.
  sql += fmt::format("CREATE USER IF NOT EXISTS {} IDENTIFIED BY {};\n", account, mysqlLiteral(ownerPassword));
  // A removal without data removal locked the account; provisioning it again
  // opens it, as it lets a PostgreSQL owner log in again.
  sql += fmt::format("ALTER USER {} IDENTIFIED BY {} ACCOUNT UNLOCK;\n", account, mysqlLiteral(ownerPassword));
  for (const std::string& d : infra.Databases) {
    sql += fmt::format("GRANT ALL PRIVILEGES ON {}.* TO {};\n", mysqlGrantDatabase(d), account);
  }
  // Every step is in one script, so there is a single command, and the first error ends it.
  sql += "FLUSH PRIVILEGES;\n";
  return {mysqlCommand(host, adminUser, adminPassword, infra, sql, "create owner user and databases")};
}

toolbox::Command mongoAdminCommand(const std::string& host, const std::string& adminUser,
                                   const std::string& adminPassword, const revision::ExternalInfra& infra,
                                   const std::string& body, const std::map<std::string, std::string>& vars,
                                   const std::string& desc) {
  // mongosh is started without credentials. The prelude authenticates against the authentication
  // database, and `body` works on `target`. Every value, passwords included, arrives through
  // process.env, so the script on argv holds no secret.
  const std::string script =
      "\n"
      "const target = db.getSiblingDB(process.env.TAVRIN_AUTH_DB);\n"
      "target.auth(process.env.TAVRIN_ADMIN_USER, process.env.TAVRIN_ADMIN_PASS);\n" +
      body;
  toolbox::Command cmd;
  cmd.Argv = {"mongosh", "--host", host, "--port", portOf(infra), "--quiet", "--eval", script};
  cmd.Env = vars;
  // An entry without AuthDatabase authenticates against "admin".
  cmd.Env["TAVRIN_AUTH_DB"] = infra.AuthDatabase.empty() ? "admin" : infra.AuthDatabase;
  cmd.Env["TAVRIN_ADMIN_USER"] = adminUser;
  cmd.Env["TAVRIN_ADMIN_PASS"] = adminPassword;
  cmd.Desc = desc;
  return cmd;
}

std::vector<toolbox::Command> mongoOwnerCommands(const std::string& host, const std::string& adminUser,
                                                 const std::string& adminPassword, const revision::ExternalInfra& infra,
                                                 const std::string& ownerUser, const std::string& ownerPassword) {
  std::vector<std::string> roles;
  roles.reserve(infra.Databases.size());
  // Each database name is JSON-quoted; databases a and b give
  // [{"role":"dbOwner","db":"a"},{"role":"dbOwner","db":"b"}].
  for (const std::string& d : infra.Databases) roles.push_back("{\"role\":\"dbOwner\",\"db\":" + mustJSON(d) + "}");
  // updateUser replaces both the password and the whole role list, so a repeat run leaves the user
  // with exactly these databases.
  const std::string body =
      "\n"
      "const user = process.env.TAVRIN_OWNER_USER;\n"
      "const pass = process.env.TAVRIN_OWNER_PASS;\n"
      "const roles = JSON.parse(process.env.TAVRIN_OWNER_ROLES);\n"
      "if (target.getUser(user)) { target.updateUser(user, { pwd: pass, roles: roles }); }\n"
      "else { target.createUser({ user: user, pwd: pass, roles: roles }); }\n";
  return {mongoAdminCommand(host, adminUser, adminPassword, infra, body,
                            {{"TAVRIN_OWNER_USER", ownerUser},
                             {"TAVRIN_OWNER_PASS", ownerPassword},
                             {"TAVRIN_OWNER_ROLES", "[" + Join(roles, ",") + "]"}},
                            "create owner user")};
}

std::vector<toolbox::Command> disableOwnerCommands(const std::string& host, const std::string& adminUser,
                                                   const std::string& adminPassword,
                                                   const revision::ExternalInfra& infra, const std::string& ownerUser,
                                                   bool drop) {
  std::vector<toolbox::Command> cmds;
  if (infra.Kind == kPostgres) {
    const std::string owner = quoteIdent(ownerUser);
    // A role is only made NOLOGIN first; without drop nothing else is touched, and the data stays
    // with the owner.
    cmds.push_back(psqlCommand(host, adminUser, adminPassword, infra, "postgres",
                               fmt::format("ALTER ROLE {} NOLOGIN;\n", owner), "disable owner role"));
    if (!drop) return cmds;
    // REASSIGN and DROP OWNED act only on the connected database's objects, so they run in each
    // database. The final run in "postgres" also reassigns the databases themselves, then drops
    // the role. Objects pass to the administrator, and DROP OWNED is left to revoke the role's
    // remaining privileges, without which DROP ROLE is refused.
    const std::string handOver =
        fmt::format("REASSIGN OWNED BY {} TO {};\nDROP OWNED BY {};\n", owner, quoteIdent(adminUser), owner);
    for (const std::string& d : infra.Databases) {
      cmds.push_back(psqlCommand(host, adminUser, adminPassword, infra, d, handOver, "hand over " + d));
    }
    cmds.push_back(psqlCommand(host, adminUser, adminPassword, infra, "postgres",
                               handOver + fmt::format("DROP ROLE IF EXISTS {};\n", owner), "drop owner role"));
  } else if (infra.Kind == kMySQL) {
    const std::string account = mysqlUser(ownerUser);
    // IF EXISTS on both statements lets a removal run for an account that was never made.
    std::string sql = fmt::format("ALTER USER IF EXISTS {} ACCOUNT LOCK;\n", account);
    if (drop) sql += fmt::format("DROP USER IF EXISTS {};\n", account);
    sql += "FLUSH PRIVILEGES;\n";
    cmds.push_back(mysqlCommand(host, adminUser, adminPassword, infra, sql, "disable owner user"));
  } else if (infra.Kind == kMongo) {
    // Without drop, the user keeps its name and password but loses every role. A user that does
    // not exist is left alone either way.
    const std::string body =
        "\n"
        "const user = process.env.TAVRIN_OWNER_USER;\n"
        "if (target.getUser(user)) {\n"
        "  if (process.env.TAVRIN_DROP === \"true\") { target.dropUser(user); }\n"
        "  else { target.updateUser(user, { roles: [] }); }\n"
        "}\n";
    cmds.push_back(mongoAdminCommand(host, adminUser, adminPassword, infra, body,
                                     {{"TAVRIN_OWNER_USER", ownerUser}, {"TAVRIN_DROP", drop ? "true" : "false"}},
                                     "disable owner user"));
  }
  return cmds;
}

std::string mcHost(const std::string& adminUser, const std::string& adminPassword,
                   const revision::ExternalInfra& infra) {
  // With no BaseURL, the endpoint is built from the registered host and port over plain http.
  const std::string endpoint =
      infra.BaseURL.empty() ? fmt::format("http://{}:{}", infra.Host, infra.Port) : infra.BaseURL;
  std::string scheme = "http://";
  std::string rest = endpoint;
  if (const size_t at = endpoint.find("://"); at != std::string::npos) {
    scheme = endpoint.substr(0, at + 3);
    rest = endpoint.substr(at + 3);
  }
  // mc takes the key and the secret from this text as they stand (it
  // decodes no percent escapes): the key runs to the first ":", the secret
  // to the last "@".
  return scheme + adminUser + ":" + adminPassword + "@" + rest;
}

std::vector<toolbox::Command> bucketUserCommands(const std::string& adminUser, const std::string& adminPassword,
                                                 const std::string& ownerUser, const std::string& ownerPassword,
                                                 const revision::ExternalInfra& infra) {
  std::vector<toolbox::Command> cmds;
  std::vector<std::string> resources;
  for (const std::string& b : infra.Buckets) {
    // A name containing "*" is a pattern, not a bucket, so nothing is created for it, but it still
    // appears in the policy.
    if (b.find('*') == std::string::npos) {
      cmds.push_back(
          mcCommand(adminUser, adminPassword, infra, {"mb", "--ignore-existing", "dr/" + b}, "create bucket " + b));
    }
    // Each entry allows the bucket itself and every object in it, so one name gives two resources.
    resources.push_back(mustJSON("arn:aws:s3:::" + b));
    resources.push_back(mustJSON("arn:aws:s3:::" + b + "/*"));
  }
  // The policy is named after the owner and read from standard input. It is written before the
  // user exists and attached once both are in place.
  toolbox::Command policy =
      mcCommand(adminUser, adminPassword, infra, {"admin", "policy", "create", "dr", ownerUser, "/dev/stdin"},
                "write bucket policy");
  policy.Stdin =
      "{\"Version\":\"2012-10-17\",\"Statement\":[{\"Effect\":\"Allow\",\"Action\":[\"s3:*\"],\"Resource\":[" +
      Join(resources, ",") + "]}]}";
  cmds.push_back(std::move(policy));
  toolbox::Command user =
      mcCommand(adminUser, adminPassword, infra, {"admin", "user", "add", "dr", ownerUser}, "create file store user");
  // The secret goes on standard input, keeping it out of argv.
  user.Stdin = ownerPassword + "\n";
  cmds.push_back(std::move(user));
  cmds.push_back(mcCommand(adminUser, adminPassword, infra,
                           {"admin", "policy", "attach", "dr", ownerUser, "--user", ownerUser},
                           "attach bucket policy"));
  return cmds;
}

std::vector<toolbox::Command> bucketUserRemoveCommands(const std::string& adminUser, const std::string& adminPassword,
                                                       const std::string& ownerUser,
                                                       const revision::ExternalInfra& infra, bool drop) {
  // Without drop, the user is only disabled and its policy stays, so provisioning again can reuse
  // both.
  const std::string verb = drop ? "remove" : "disable";
  std::vector<toolbox::Command> cmds = {
      mcCommand(adminUser, adminPassword, infra, {"admin", "user", verb, "dr", ownerUser}, verb + " file store user")};
  if (drop) {
    cmds.push_back(mcCommand(adminUser, adminPassword, infra, {"admin", "policy", "remove", "dr", ownerUser},
                             "remove bucket policy"));
  }
  return cmds;
}

Status checkObjectStoreNames(const revision::ExternalInfra& infra, const std::string& ownerUser) {
  // Bucket names are checked one by one, the first bad one ends the check, and the owner's name is
  // checked last.
  for (const std::string& b : infra.Buckets) TAVRIN_TRY(checkBucket(b));
  return checkStoreUser(ownerUser);
}

}  // namespace detail

Result<std::vector<toolbox::Command>> ProvisionCommands(const std::string& host, const std::string& adminUser,
                                                        const std::string& adminPassword,
                                                        const revision::ExternalInfra& infra,
                                                        const std::string& ownerUser,
                                                        const std::string& ownerPassword) {
  if (infra.Kind == kObjectStore) {
    // Names are checked here as well, since this builder can be called without
    // provisionBucketUser's own check. The host is not used for a store; mcHost takes the endpoint
    // from the entry.
    TAVRIN_TRY(detail::checkObjectStoreNames(infra, ownerUser));
    return detail::bucketUserCommands(adminUser, adminPassword, ownerUser, ownerPassword, infra);
  }
  if (infra.Kind == kPostgres) {
    return detail::postgresOwnerCommands(host, adminUser, adminPassword, infra, ownerUser, ownerPassword);
  }
  if (infra.Kind == kMySQL) {
    return detail::mysqlOwnerCommands(host, adminUser, adminPassword, infra, ownerUser, ownerPassword);
  }
  if (infra.Kind == kMongo) {
    return detail::mongoOwnerCommands(host, adminUser, adminPassword, infra, ownerUser, ownerPassword);
  }
  // For example, "cache/redis" would fail here with its kind quoted.
  return Fail(fmt::format("no provisioner for kind {}", Quote(infra.Kind)));
}

std::vector<toolbox::Command> DeprovisionCommands(const std::string& host, const std::string& adminUser,
                                                  const std::string& adminPassword,
                                                  const revision::ExternalInfra& infra, const std::string& ownerUser,
                                                  const std::string& ownerPassword, bool drop) {
  Discard(ownerPassword, "nothing is disabled or dropped with it");
  if (infra.Kind == kObjectStore) {
    // An owner whose name could not stand on mc's command line was never
    // made; there is nothing to run.
    if (!detail::checkObjectStoreNames({}, ownerUser)) return {};
    return detail::bucketUserRemoveCommands(adminUser, adminPassword, ownerUser, infra, drop);
  }
  // Every other kind goes to disableOwnerCommands, which returns nothing for a kind it does not
  // know.
  return detail::disableOwnerCommands(host, adminUser, adminPassword, infra, ownerUser, drop);
}

Table ConnectionEnv(const std::string& host, const std::string& user, const std::string& password,
                    const revision::ExternalInfra& infra) {
  // Only the first database is offered as "database". An entry listing a, then b, gives its
  // services a.
  const Table fields = {
      {"baseUrl", infra.BaseURL},
      {"host", host},
      {"port", portOf(infra)},
      {"username", user},
      {"password", password},
      {"authSource", infra.AuthDatabase},
      {"database", infra.Databases.empty() ? std::string() : infra.Databases.front()},
  };
  Table out;
  for (const auto& [field, names] : infra.Env) {
    std::string value;
    // A non-empty computed field wins. Otherwise a Settings value under the same field name is
    // used; for example, a "tls" setting with no computed field passes through as it stands.
    if (auto f = fields.find(field); f != fields.end() && !f->second.empty()) {
      value = f->second;
    } else if (auto s = infra.Settings.find(field); s != infra.Settings.end()) {
      value = s->second;
    }
    // An empty value sets no variable, so credential-less entries leave their username and
    // password variables out entirely.
    if (value.empty()) continue;
    for (const std::string& name : names) out[name] = value;
  }
  return out;
}

}  // namespace tavrin::link
