// The "postgres-readonly-role" handler: the commands and scripts it builds,
// and what they do to a real PostgreSQL server.
#include "internal/link/postgres.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/link/testutil_test.h"
#include "internal/link/toolkit.h"
#include "testing/dbserver/postgres.h"
#include "testing/fakedocker/fakedocker.h"

namespace tavrin::link {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// A single stateless handler instance that every test shares.
const postgresReadOnlyRole kPG;

// The failure of the second grant of a three-database request.
constexpr char kSecondGrantFails[] =
    "toolbox grant read-only on b: exit status 3: psql:<stdin>:4: ERROR:  database \"b\" does not exist";

// Records each docker invocation instead of running it; ran keeps the args, env and stdin of every
// command in order.
struct recordingToolbox : testutil::RecordingToolbox {
  recordingToolbox() : RecordingToolbox("postgres:16-alpine", "tavrin-link-x") {}
  // The value after "-d" of each command.
  std::vector<std::string> Databases() const {
    std::vector<std::string> out;
    for (const auto& r : ran) {
      auto it = std::find(r.args.begin(), r.args.end(), "-d");
      // A command with no value after -d records "?", so the list still has one entry per command
      // and lines up with ran.
      out.push_back(it != r.args.end() && it + 1 != r.args.end() ? *(it + 1) : "?");
    }
    return out;
  }
};

// The baseline request: one database "app", connecting through the alias "db-link" because
// ConnectHost is empty. Each test changes its own copy from here.
Request pgRequest(toolbox::Toolbox tb) {
  Request req;
  req.LinkID = "lnk-pg";
  req.Kind = "database/postgres";
  req.Role = "PROVIDER";
  req.Alias = "db-link";
  req.Endpoint.Service = "db";
  req.Credential = {"reader", "read-pass"};
  req.Admin = {"postgres", "admin-pass"};
  // Params hold raw JSON, so the value is the JSON string "app" with its quotes.
  req.Params = {{"database", testutil::raw("\"app\"")}};
  req.Toolbox = std::move(tb);
  return req;
}

TEST(PostgresRole, Helpers) {
  // Identifiers double their embedded double quotes. Literals double single quotes but keep the
  // backslash as it is, which matches the standard_conforming_strings preamble.
  EXPECT_EQ(detail::quoteIdent("we\"ird"), "\"we\"\"ird\"");
  EXPECT_EQ(detail::quoteLiteral("it's \\ here"), "'it''s \\ here'");
  EXPECT_EQ(detail::globToLike("public.audit_*"), "public.audit_%");
  EXPECT_EQ(detail::globToLike("*.*"), "%.%");
  EXPECT_EQ(detail::dollarQuote("x"), "$$x$$");
  // Plain $$ is used only when the body lacks it. The tag $tavrin$ is numbered when the body
  // already contains that tag, too.
  EXPECT_EQ(detail::dollarQuote("a $$ b"), "$tavrin$a $$ b$tavrin$");
  EXPECT_EQ(detail::dollarQuote("a $$ $tavrin$ b"), "$tavrin1$a $$ $tavrin$ b$tavrin1$");
  // A body ending in "$" would run into a closing $$ and form $$$, so a tag is used here as well.
  EXPECT_EQ(detail::dollarQuote("ends in $"), "$tavrin$ends in $$tavrin$");
  EXPECT_EQ(detail::libpqDatabaseArg("app"), "app");
  EXPECT_EQ(detail::libpqDatabaseArg("x host=evil"), "dbname='x host=evil'");
  EXPECT_EQ(detail::libpqDatabaseArg("postgresql://evil/db"), "dbname='postgresql://evil/db'");
  EXPECT_EQ(detail::libpqDatabaseArg("a'b\\=c"), "dbname='a\\'b\\\\=c'");

  // Mixed-type JSON arrays: non-strings, nulls and empty strings are dropped.
  const revision::JSONObject params = {{"databases", testutil::raw("[\"a\",\"\",7,\"b\",null]")},
                                       {"database", testutil::raw("\"c\"")},
                                       {"schemas", testutil::raw("[\"\",3]")},
                                       {"excludeTables", testutil::raw("\"public.x\"")}};
  // A non-empty "databases" list takes precedence, so "c" from "database" is ignored here.
  EXPECT_THAT(detail::databasesOf(params), ElementsAre("a", "b"));
  EXPECT_THAT(detail::stringsOf(params, "schemas"), IsEmpty());
  // A plain string where a list is expected yields nothing, not a one-element list.
  EXPECT_THAT(detail::stringsOf(params, "excludeTables"), IsEmpty());
  EXPECT_THAT(detail::stringsOf(params, "missing"), IsEmpty());
  // An empty "databases" list falls back to the single "database".
  EXPECT_THAT(detail::databasesOf({{"databases", testutil::raw("[]")}, {"database", testutil::raw("\"c\"")}}),
              ElementsAre("c"));
  EXPECT_THAT(detail::databasesOf({{"database", testutil::raw("5")}}), IsEmpty());

  // Host precedence, checked step by step: ConnectHost over Alias over Endpoint.Service.
  Request r;
  r.Endpoint.Service = "svc";
  EXPECT_EQ(detail::connectHost(r), "svc");
  r.Alias = "alias";
  EXPECT_EQ(detail::connectHost(r), "alias");
  r.ConnectHost = "10.0.0.4";
  EXPECT_EQ(detail::connectHost(r), "10.0.0.4");
}

// Each refusal must happen before any command runs, which the empty ran list confirms.
TEST(PostgresRole, PreconditionsRunNothing) {
  recordingToolbox rec;
  testutil::ExpectRefusals(
      kPG, [&] { return pgRequest(rec.Toolbox()); },
      {
          {"no toolbox", [](Request& r) { r.Toolbox.reset(); }, "postgres-readonly-role requires a toolbox"},
          {"no user", [](Request& r) { r.Credential.Username = ""; }, "postgres-readonly-role: no link credential"},
          {"no password", [](Request& r) { r.Credential.Password = ""; }, "postgres-readonly-role: no link credential"},
          {"no database", [](Request& r) { r.Params = {{"databases", testutil::raw("[\"\"]")}}; },
           "postgres-readonly-role: capability names no database"},
      });
  EXPECT_THAT(rec.ran, IsEmpty());
}

TEST(PostgresRole, OneGrantCommandPerDatabase) {
  recordingToolbox rec;
  Request req = pgRequest(rec.Toolbox());
  auto res = kPG.Apply(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().Text();
  ASSERT_EQ(rec.ran.size(), 1u);
  // The toolbox wraps psql in docker run on the link network. "-e PGPASSWORD" without a value
  // makes docker take the variable from the environment of its own process.
  EXPECT_EQ(rec.ran[0].args, (std::vector<std::string>{"run",
                                                       "--rm",
                                                       "-i",
                                                       "--network",
                                                       "tavrin-link-x",
                                                       "-e",
                                                       "PGPASSWORD",
                                                       "postgres:16-alpine",
                                                       "psql",
                                                       "-v",
                                                       "ON_ERROR_STOP=1",
                                                       "-h",
                                                       "db-link",
                                                       "-p",
                                                       "5432",
                                                       "-U",
                                                       "postgres",
                                                       "-d",
                                                       "app",
                                                       "-f",
                                                       "-"}));
  EXPECT_EQ(rec.ran[0].env, (std::vector<std::string>{"PGPASSWORD=admin-pass"}));
  // The full script for one database with the default public schema and no exclusions; the DO
  // block uses plain $$ because the body has no $$.
  EXPECT_EQ(rec.ran[0].stdin_data,
            "SET standard_conforming_strings = on;\n"
            "DO $$\nBEGIN\n"
            "  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'reader') THEN\n"
            "    CREATE ROLE \"reader\" WITH LOGIN;\n"
            "  END IF;\n"
            "END\n$$;\n"
            "ALTER ROLE \"reader\" WITH LOGIN PASSWORD 'read-pass';\n"
            "GRANT CONNECT ON DATABASE \"app\" TO \"reader\";\n"
            "GRANT USAGE ON SCHEMA \"public\" TO \"reader\";\n"
            "GRANT SELECT ON ALL TABLES IN SCHEMA \"public\" TO \"reader\";\n"
            "GRANT SELECT ON ALL SEQUENCES IN SCHEMA \"public\" TO \"reader\";\n"
            "ALTER DEFAULT PRIVILEGES IN SCHEMA \"public\" GRANT SELECT ON TABLES TO \"reader\";\n");
  for (const auto& r : rec.ran) {
    // Both passwords contain "pass", so this substring check covers the admin password and the
    // link password alike.
    for (const auto& a : r.args) EXPECT_THAT(a, Not(HasSubstr("pass")));  // never on the command line
  }
  // The port falls back to 5432 because the endpoint sets none, and the host is the alias.
  EXPECT_EQ(res->Exports, (Table{{"sslmode", "disable"},
                                 {"host", "db-link"},
                                 {"port", "5432"},
                                 {"database", "app"},
                                 {"username", "reader"},
                                 {"jdbcUrl", "jdbc:postgresql://db-link:5432/app"}}));
  EXPECT_EQ(res->Secrets, (Table{{"password", "read-pass"}}));
  EXPECT_EQ(res->Message, "");
}

TEST(PostgresRole, ScriptsQuoteEveryName) {
  // Quotes, dollars and backslashes in every slot of the script.
  const std::string sql =
      detail::grantSQL("r\"o'le", "pa'ss\"$$\\", "d\"b", {"s'1", "s\"2"}, {"public.audit_*", "o'x.*"});
  EXPECT_THAT(sql, HasSubstr("rolname = 'r\"o''le'"));
  EXPECT_THAT(sql, HasSubstr("CREATE ROLE \"r\"\"o'le\" WITH LOGIN;"));
  // The backslash stays single because the preamble turns standard_conforming_strings on, under
  // which a backslash is no escape.
  EXPECT_THAT(sql, HasSubstr("ALTER ROLE \"r\"\"o'le\" WITH LOGIN PASSWORD 'pa''ss\"$$\\';\n"));
  EXPECT_THAT(sql, HasSubstr("GRANT CONNECT ON DATABASE \"d\"\"b\" TO \"r\"\"o'le\";"));
  EXPECT_THAT(sql, HasSubstr("GRANT USAGE ON SCHEMA \"s'1\" TO"));
  EXPECT_THAT(sql, HasSubstr("ALTER DEFAULT PRIVILEGES IN SCHEMA \"s\"\"2\" GRANT SELECT ON TABLES TO"));
  EXPECT_THAT(sql, HasSubstr("LIKE ANY (ARRAY['public.audit_%', 'o''x.%'])"));
  EXPECT_THAT(sql, HasSubstr("EXECUTE format('REVOKE SELECT ON %I.%I FROM %I', r.schemaname, r.tablename, "
                             "'r\"o''le');"));
  EXPECT_THAT(detail::revokeSQL("u$$", "d'b"),
              HasSubstr("EXECUTE format('REVOKE ALL ON DATABASE %I FROM %I', 'd''b', 'u$$');"));
  // A "u$$" in the body forces a tagged dollar quote on the whole block.
  EXPECT_THAT(detail::revokeSQL("u$$", "d'b"), StartsWith("DO $tavrin$\n"));
  EXPECT_EQ(detail::dropRoleSQL("a\"b"), "DROP ROLE IF EXISTS \"a\"\"b\";\n");
  // No exclusions, no exclusion block.
  EXPECT_THAT(detail::grantSQL("u", "p", "d", {"public"}, {}), Not(HasSubstr("pg_tables")));
}

// Table-driven: the previous role is retired only when its username is non-empty and differs from
// the current one.
TEST(PostgresRole, PreviousCredentialRetiresTheOldRole) {
  struct Case {
    std::string name;
    std::optional<Credential> previous;
    std::vector<std::string> wantDatabases;
  };
  const std::vector<Case> cases = {
      {"none", std::nullopt, {"a", "b"}},
      {"same user", Credential{"reader", "other"}, {"a", "b"}},
      {"empty user", Credential{"", "x"}, {"a", "b"}},
      {"another user", Credential{"reader_old", ""}, {"a", "b", "a", "b", "postgres"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    recordingToolbox rec;
    Request req = pgRequest(rec.Toolbox());
    req.Params = {{"databases", testutil::raw("[\"a\",\"b\"]")}};
    req.PreviousCredential = tc.previous;
    ASSERT_TRUE(kPG.Apply(Context::Background(), req));
    EXPECT_THAT(rec.Databases(), ElementsAreArray(tc.wantDatabases));
    // Five commands happen only in the "another user" case; index 2 is the first revoke and index
    // 4 is the drop.
    if (rec.ran.size() == 5) {
      EXPECT_THAT(rec.ran[2].stdin_data, HasSubstr("rolname = 'reader_old'"));
      EXPECT_THAT(rec.ran[2].stdin_data, HasSubstr("DROP OWNED BY %I', 'reader_old'"));
      EXPECT_THAT(rec.ran[4].stdin_data, HasSubstr("DROP ROLE IF EXISTS \"reader_old\";"));
    }
  }
  // A direct call with only usernames set, checking the per-database and drop descriptions.
  auto cmds = detail::retirePrevious({"a"}, [] {
    Request r;
    r.Credential.Username = "new";
    r.PreviousCredential = Credential{"old", "x"};
    return r;
  }());
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].Desc, "revoke previous on a");
  EXPECT_EQ(cmds[1].Desc, "drop previous link role");
}

TEST(PostgresRole, AFailingGrantStopsTheRest) {
  recordingToolbox rec;
  // failAt 1 makes the second recorded command fail with the given text, which starts with that
  // command's Desc.
  rec.failAt = 1;
  rec.failure = kSecondGrantFails;
  Request req = pgRequest(rec.Toolbox());
  req.Params = {{"databases", testutil::raw("[\"a\",\"b\",\"c\"]")}};
  req.PreviousCredential = Credential{"old", ""};
  auto res = kPG.Apply(Context::Background(), req);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Text(), StartsWith("toolbox grant read-only on b: "));
  // Neither the grant on c nor the retirement of "old" runs after the failure on b.
  EXPECT_THAT(rec.Databases(), ElementsAre("a", "b"));
}

TEST(PostgresRole, RevokeCommands) {
  recordingToolbox rec;
  Request req = pgRequest(rec.Toolbox());
  req.Params = {{"databases", testutil::raw("[\"a\",\"b\"]")}};
  // Revoke works without the password.
  req.Credential.Password = "";
  ASSERT_TRUE(kPG.Revoke(Context::Background(), req));
  EXPECT_THAT(rec.Databases(), ElementsAre("a", "b", "postgres"));
  EXPECT_THAT(rec.ran[2].stdin_data, HasSubstr("DROP ROLE IF EXISTS \"reader\";"));

  // One recorder backs both guarded calls, so its empty ran list proves that neither call ran
  // anything.
  recordingToolbox none;
  Request noUser = pgRequest(none.Toolbox());
  noUser.Credential.Username = "";
  EXPECT_TRUE(kPG.Revoke(Context::Background(), noUser));
  Request noToolbox = pgRequest(none.Toolbox());
  noToolbox.Toolbox.reset();
  EXPECT_TRUE(kPG.Revoke(Context::Background(), noToolbox));
  EXPECT_THAT(none.ran, IsEmpty());
}

// ---- On a real server: the fake docker runs the toolbox's psql here ----

class PostgresServer : public testutil::ToolsRunHere {
 protected:
  // Fails the test when no server is available. The server is set before the base SetUp prepares
  // the fake docker.
  void SetUp() override {
    auto pg = testkit::SharedPostgres();
    ASSERT_TRUE(pg) << pg.error().Text();
    server = *pg;
    ToolsRunHere::SetUp();
  }

  // Uses the live server's superuser as the admin and runs psql through the fake docker.
  Request serverRequest(const std::string& user, const std::string& password, revision::JSONObject params) {
    return serverRequestTo(server->Host(), server->Port(), {server->Superuser(), server->Password()}, {user, password},
                           std::move(params), testutil::ComposeToolbox("postgres:16-alpine", "tavrin-link-x"));
  }
  // The superuser's answer, or the error text.
  std::string admin(const std::string& db, const std::string& sql) {
    auto r = server->Psql(db, sql);
    // Trimmed output, or the error text prefixed with "ERROR", so the tests can use one string
    // comparison for both.
    return r ? std::string(TrimSpace(*r)) : "ERROR " + r.error().Text();
  }
  // The role's answer, or the error text.
  std::string as(const std::string& user, const std::string& password, const std::string& db, const std::string& sql) {
    auto r = server->PsqlAs(user, password, db, sql);
    return r ? std::string(TrimSpace(*r)) : "ERROR " + r.error().Text();
  }
  bool roleExists(const std::string& name) {
    return admin("postgres", "SELECT count(*) FROM pg_roles WHERE rolname = " + detail::quoteLiteral(name) + ";") ==
           "1";
  }
  // Everything the grants changed, to compare two states.
  std::string grantsOf(const std::string& db) {
    // Snapshot of the ACLs on relations in the two test schemas, the default ACLs, the schema
    // ACLs, the database ACL and the role flags, so two calls can be compared as strings.
    return admin(db,
                 "SELECT string_agg(n.nspname || '.' || c.relname || '=' || coalesce(c.relacl::text, ''), ';' ORDER "
                 "BY 1) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname IN "
                 "('public', 'reporting');"
                 "SELECT string_agg(coalesce(defaclacl::text, ''), ';') FROM pg_default_acl;"
                 "SELECT string_agg(nspname || '=' || coalesce(nspacl::text, ''), ';' ORDER BY 1) FROM pg_namespace;"
                 "SELECT datacl FROM pg_database WHERE datname = current_database();"
                 // The password's verifier gets a fresh salt on every set; the roles and what they may do
                 // stay.
                 "SELECT string_agg(format('%s:%s:%s:%s', rolname, rolcanlogin, rolsuper, rolcreaterole), ';' "
                 "ORDER BY 1) FROM pg_authid;");
  }

  testkit::Postgres* server = nullptr;
};

TEST_F(PostgresServer, ReadOnlyRoleLifecycle) {
  // The shop database is dropped and recreated so that every run starts from the same empty state.
  ASSERT_EQ(admin("postgres", "DROP DATABASE IF EXISTS shop; CREATE DATABASE shop;"), "");
  // audit, audit_log and auditx probe the edges of the public.audit_* exclusion.
  ASSERT_EQ(admin("shop",
                  "CREATE SCHEMA reporting;"
                  "CREATE TABLE public.items (id serial PRIMARY KEY, name text);"
                  "INSERT INTO public.items (name) VALUES ('pen');"
                  "CREATE TABLE public.audit (id int);"
                  "CREATE TABLE public.audit_log (id int);"
                  "CREATE TABLE public.auditx (id int);"
                  "CREATE TABLE reporting.summary (n int); INSERT INTO reporting.summary VALUES (7);"
                  "CREATE TABLE reporting.secret (n int);"),
            "");
  const revision::JSONObject params = {
      {"database", testutil::raw("\"shop\"")},
      {"schemas", testutil::raw("[\"public\",\"reporting\"]")},
      {"excludeTables", testutil::raw("[\"public.audit_*\",\"reporting.secret\"]")},
  };
  Request req = serverRequest("shop_reader", "first-pass", params);
  auto res = kPG.Apply(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Exports.at("jdbcUrl"), "jdbc:postgresql://127.0.0.1:" + std::to_string(server->Port()) + "/shop");
  ASSERT_TRUE(roleExists("shop_reader"));

  // Reads where granted; writes and CREATE refused.
  EXPECT_EQ(as("shop_reader", "first-pass", "shop", "SELECT name FROM public.items;"), "pen");
  EXPECT_EQ(as("shop_reader", "first-pass", "shop", "SELECT n FROM reporting.summary;"), "7");
  // Readable because of GRANT SELECT ON ALL SEQUENCES; last_value is 1 after one insert.
  EXPECT_EQ(as("shop_reader", "first-pass", "shop", "SELECT last_value FROM public.items_id_seq;"), "1");
  for (const std::string& write :
       {std::string("INSERT INTO public.items (name) VALUES ('x');"), std::string("UPDATE public.items SET name='x';"),
        std::string("DELETE FROM public.items;"), std::string("CREATE TABLE public.mine (id int);"),
        std::string("CREATE TABLE reporting.mine (id int);")}) {
    EXPECT_THAT(as("shop_reader", "first-pass", "shop", write), HasSubstr("permission denied")) << write;
  }
  // The exclusions take exactly the matching tables away ("_" matches any
  // one character, as in LIKE).
  EXPECT_EQ(as("shop_reader", "first-pass", "shop", "SELECT count(*) FROM public.audit;"), "0");
  EXPECT_THAT(as("shop_reader", "first-pass", "shop", "SELECT 1 FROM public.audit_log;"),
              HasSubstr("permission denied"));
  EXPECT_THAT(as("shop_reader", "first-pass", "shop", "SELECT 1 FROM public.auditx;"), HasSubstr("permission denied"));
  EXPECT_THAT(as("shop_reader", "first-pass", "shop", "SELECT 1 FROM reporting.secret;"),
              HasSubstr("permission denied"));
  // Tables made later by the administrator are readable too.
  ASSERT_EQ(admin("shop", "CREATE TABLE public.later (v int); INSERT INTO public.later VALUES (3);"), "");
  // The default privileges cover a table that the admin creates after the grant.
  EXPECT_EQ(as("shop_reader", "first-pass", "shop", "SELECT v FROM public.later;"), "3");

  // The same request again changes nothing.
  const std::string before = grantsOf("shop");
  ASSERT_TRUE(kPG.Apply(Context::Background(), req));
  EXPECT_EQ(grantsOf("shop"), before);

  // A new password: only the new one logs in.
  req.Credential.Password = "second-pass";
  ASSERT_TRUE(kPG.Apply(Context::Background(), req));
  EXPECT_THAT(as("shop_reader", "first-pass", "shop", "SELECT 1;"), HasSubstr("password authentication failed"));
  EXPECT_EQ(as("shop_reader", "second-pass", "shop", "SELECT 1;"), "1");

  // A rotation: the new role is made, the previous one retired.
  Request rotated = serverRequest("shop_reader_2", "third-pass", params);
  // Rotation: a new username, with the old credential given as the previous one.
  rotated.PreviousCredential = Credential{"shop_reader", "second-pass"};
  auto rot = kPG.Apply(Context::Background(), rotated);
  ASSERT_TRUE(rot) << rot.error().Text();
  EXPECT_TRUE(roleExists("shop_reader_2"));
  // The old role is gone, dropped after its grants were revoked and what it owned was dropped.
  EXPECT_FALSE(roleExists("shop_reader"));
  EXPECT_EQ(as("shop_reader_2", "third-pass", "shop", "SELECT name FROM public.items;"), "pen");

  // Revoke drops the role; a second revoke finds nothing to do.
  auto rv = kPG.Revoke(Context::Background(), rotated);
  ASSERT_TRUE(rv) << rv.error().Text();
  EXPECT_FALSE(roleExists("shop_reader_2"));
  // A second revoke succeeds because revokeSQL skips a missing role and the drop uses IF EXISTS.
  EXPECT_TRUE(kPG.Revoke(Context::Background(), rotated));

  // Every psql ran in a tool container of the client image, password in its
  // environment.
  auto calls = fake.Calls();
  ASSERT_FALSE(calls.empty());
  for (const auto& c : calls) {
    EXPECT_THAT(c.args, ::testing::Contains("postgres:16-alpine"));
    EXPECT_EQ(c.env.at("PGPASSWORD"), server->Password());
  }
}

TEST_F(PostgresServer, HostileNamesReachTheServerIntact) {
  // Quotes, $$, a backslash and a connection-string fragment in the database name.
  const std::string db = "sh'op\"$$\\ dbname=postgres";
  const std::string schema = "we'ird\"$$";
  const std::string role = "r'o\"le$$\\x";
  // The password tries to close the literal and run a statement of its own.
  const std::string password = "pa'ss\"$$\\'; CREATE ROLE injected_role; --";
  ASSERT_EQ(admin("postgres", "DROP DATABASE IF EXISTS " + detail::quoteIdent(db) + "; CREATE DATABASE " +
                                  detail::quoteIdent(db) + ";"),
            "");
  ASSERT_EQ(admin(db, "CREATE SCHEMA " + detail::quoteIdent(schema) + "; CREATE TABLE " + detail::quoteIdent(schema) +
                          ".t (v text); INSERT INTO " + detail::quoteIdent(schema) + ".t VALUES ('inside');"),
            "");
  nlohmann::json dbs = nlohmann::json::array({db});
  nlohmann::json schemas = nlohmann::json::array({schema});
  nlohmann::json excl = nlohmann::json::array({"x'y.*"});
  Request req = serverRequest(role, password,
                              {{"databases", testutil::raw(dbs.dump())},
                               {"schemas", testutil::raw(schemas.dump())},
                               {"excludeTables", testutil::raw(excl.dump())}});
  auto res = kPG.Apply(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_TRUE(roleExists(role));
  // The statement inside the password never ran as SQL.
  EXPECT_FALSE(roleExists("injected_role"));
  EXPECT_EQ(as(role, password, db, "SELECT v FROM " + detail::quoteIdent(schema) + ".t;"), "inside");
  // The grant went to the hostile database, not to the one its name tries to
  // name in a connection string.
  EXPECT_EQ(admin("postgres", "SELECT has_database_privilege(" + detail::quoteLiteral(role) + ", " +
                                  detail::quoteLiteral(db) + ", 'CONNECT');"),
            "t");

  auto rv = kPG.Revoke(Context::Background(), req);
  ASSERT_TRUE(rv) << rv.error().Text();
  EXPECT_FALSE(roleExists(role));
  // Removes the hostile database so later runs start clean.
  ASSERT_EQ(admin("postgres", "DROP DATABASE " + detail::quoteIdent(db) + ";"), "");
}

}  // namespace
}  // namespace tavrin::link
