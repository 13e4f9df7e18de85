// The PostgreSQL driver: its quoting and environment, and its command lists
// and scripts run against real PostgreSQL servers through the fake docker
// client, which executes each tool container's command on this machine with
// the work area bind-mounted at /work.
#include "internal/backup/postgres_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "internal/backup/toolwork_test.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "testing/backupkit/servertarget.h"
#include "testing/dbserver/postgres.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/testutil/skip.h"

namespace tavrin::backup::postgres_driver_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using PG = postgresDriver;
using testkit::targetOf;

// One shared driver; every method used is const.
const postgresDriver& driver() {
  static const postgresDriver d;
  return d;
}

// With no port, PGPORT is 5432. PGUSER is present even when empty, and PGPASSWORD is absent while
// the password is empty.
TEST(PostgresDriverUnit, BaseEnvironment) {
  Target t;
  t.Host = "db";
  EXPECT_EQ(PG::baseEnv(t), (std::map<std::string, std::string>{{"PGHOST", "db"}, {"PGPORT", "5432"}, {"PGUSER", ""}}));
  t.Port = 6543;
  t.User = "admin";
  t.Password = "pa'ss";
  EXPECT_EQ(PG::baseEnv(t), (std::map<std::string, std::string>{
                                {"PGHOST", "db"}, {"PGPORT", "6543"}, {"PGUSER", "admin"}, {"PGPASSWORD", "pa'ss"}}));

  // The password reaches every command through its environment only.
  t.Databases = {"app"};
  // Both a list and a pattern, so every op, PatternSwap included, produces commands.
  t.DatabasePattern = "tenant_*";
  std::vector<toolbox::Command> all;
  // Any op returning an error stops the test here, before the checks below.
  for (auto r : {driver().Dump(t, "pg"), driver().Restore(t, "snap/pg"), driver().RestoreStaging(t, "snap/pg", "p"),
                 driver().Swap(t, "p"), driver().PatternSwap(t, "snap/pg", "p"), driver().Teardown(t, "p")}) {
    ASSERT_TRUE(r) << r.error().Text();
    all.insert(all.end(), r->begin(), r->end());
  }
  for (const toolbox::Command& c : all) {
    SCOPED_TRACE(c.Desc);
    // at() throws when the name is missing, so each non-host-managed command must carry
    // PGPASSWORD.
    EXPECT_EQ(c.Env.at("PGPASSWORD"), "pa'ss");
    for (const auto& a : c.Argv) EXPECT_THAT(a, Not(HasSubstr("pa'ss")));
    EXPECT_THAT(c.Stdin, Not(HasSubstr("pa'ss")));
  }
}

// "tenant_*" becomes the LIKE pattern "tenant\_%": "_" is escaped and "*" becomes "%".
TEST(PostgresDriverUnit, PatternVariables) {
  Target t;
  t.DatabasePattern = "tenant_*";
  EXPECT_EQ(PG::patternDump(t, "pg").Env.at("DR_DB_LIKE"), "tenant\\_%");
  EXPECT_EQ(PG::patternStaging(t, "snap/pg", "h4_op7").Env.at("DR_PREFIX"), "h4_op7");
  EXPECT_EQ(PG::patternSwap(t, "snap/pg", "h4_op7").Env.at("DR_PREFIX"), "h4_op7");
  // The teardown pattern is "s_<prefix>_" with every underscore escaped, followed by "%".
  EXPECT_EQ(PG::patternTeardown("h4_op7", t).Env.at("DR_STAGING_LIKE"), "s\\_h4\\_op7\\_%");
  // Restore-side pattern commands connect to postgres through PGDATABASE. The dump script does not
  // carry it.
  for (const toolbox::Command& c : {PG::patternRestore(t, "x"), PG::patternStaging(t, "x", "p"),
                                    PG::patternSwap(t, "x", "p"), PG::patternTeardown("p", t)}) {
    EXPECT_EQ(c.Env.at("PGDATABASE"), "postgres") << c.Desc;
  }
  EXPECT_EQ(PG::patternDump(t, "pg").Env.count("PGDATABASE"), 0u);
}

TEST(PostgresDriverUnit, Quoting) {
  EXPECT_EQ(PG::quoteIdent("a\"b'c"), "\"a\"\"b'c\"");
  EXPECT_EQ(PG::quoteLiteral("it's"), "'it''s'");
  // A backslash switches to the E'' form: a\'b becomes E'a\\''b', with the backslash doubled and
  // the quote doubled.
  EXPECT_EQ(PG::quoteLiteral("a\\'b"), "E'a\\\\''b'");

  struct Case {
    std::string body, want;
  };
  // The tag is $$ unless the body contains $$ or ends in "$", which would merge with a closing $$.
  // Then $q$ is tried, then $q1$, $q2$; "$q$ $$ $q1$ x$q" needs $q2$.
  const std::vector<Case> dollars = {
      {"x", "$$x$$"},
      {"a $$ b", "$q$a $$ b$q$"},
      {"ends in $", "$q$ends in $$q$"},
      {"$q$ and $$", "$q1$$q$ and $$$q1$"},
      {"$q$ $$ $q1$ x$q", "$q2$$q$ $$ $q1$ x$q$q2$"},
  };
  for (const auto& c : dollars) EXPECT_EQ(PG::dollarQuote(c.body), c.want) << c.body;

  EXPECT_EQ(PG::dbArg("app"), "app");
  EXPECT_EQ(PG::dbArg("a'b\"c\\d"), "a'b\"c\\d");
  EXPECT_EQ(PG::dbArg("x host=evil"), "dbname='x host=evil'");
  EXPECT_EQ(PG::dbArg("postgresql://evil/db"), "dbname='postgresql://evil/db'");
  EXPECT_EQ(PG::dbArg("postgres://e"), "dbname='postgres://e'");
  EXPECT_EQ(PG::dbArg("a'b\\=c"), "dbname='a\\'b\\\\=c'");
}

TEST(PostgresDriverUnit, AssertCommandsTakeTheCallersNames) {
  Target t;
  t.Password = "pw";
  t.Databases = {"app", "audit"};
  const std::vector<Assertion> as = {
      {.Kind = "a", .Engine = "", .Database = "", .Query = "SELECT 1", .Min = {}},
      {.Kind = "b", .Engine = "postgres", .Database = "audit", .Query = "SELECT 2", .Min = {}},
  };
  // The name function's result still goes through dbArg; "x host=app" becomes dbname='x host=app'.
  auto cmds = PG::assertCommands(as, [](const std::string& db) { return "x host=" + db; }, t);
  ASSERT_TRUE(cmds) << cmds.error().Text();
  ASSERT_EQ(cmds->size(), 2u);
  EXPECT_EQ((*cmds)[0].Argv,
            (std::vector<std::string>{"psql", "-v", "ON_ERROR_STOP=1", "-d", "dbname='x host=app'", "-c", "SELECT 1"}));
  EXPECT_EQ((*cmds)[1].Argv[4], "dbname='x host=audit'");
  // The description names the store's database, not the mapped one.
  EXPECT_EQ((*cmds)[1].Desc, "assert b on audit");
  EXPECT_EQ((*cmds)[1].Env, PG::baseEnv(t));
}

// Runs the scripts' staging-name function.
Result<std::string> scriptStagingName(const std::string& prefix, const std::string& db) {
  proc::Spec spec;
  // The function text is followed by a call; "stg" becomes $0, and the prefix and database become
  // $1 and $2.
  spec.argv = {"sh", "-c", std::string(PG::kStagingNameFunction) + "stg \"$1\" \"$2\"", "stg", prefix, db};
  TAVRIN_ASSIGN(auto out, proc::Run(Context::Background(), spec));
  return out.out;
}

TEST(PostgresDriverUnit, ScriptStagingNameMatchesStagingName) {
  // "s_h4_op7_" is 9 bytes, so tenant_ plus 47 letters fills exactly 63. The last case mixes %,
  // quotes and a backslash to check the shell function keeps them as stagingName does.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"h4_op7", "tenant_a"},
      {"prev", "Shop"},
      {"v3_9f2c", "App-Data"},
      {"p", "my db"},
      {"h4_op7", "tenant_" + std::string(54, 'l')},  // 70 bytes in all: cut with a digest
      {"h4_op7", "tenant_" + std::string(47, 'l')},  // 63 bytes: kept
      {"h4_op7", "tenant_" + std::string(48, 'l')},  // 64 bytes: cut
      {"p", "%s 'q' \"d\" \\x"},
  };
  for (const auto& [prefix, db] : cases) {
    auto got = scriptStagingName(prefix, db);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, stagingName(prefix, db)) << prefix << " " << db;
  }
}

// Everything below talks to a real server.

class PostgresDriverServer : public ::testing::Test, protected testkit::ToolWork {
 protected:
  // Skips without the server binaries. Otherwise it uses the shared server and runs tool
  // containers through the fake docker client on the host network. The server's binaries are put
  // first on PATH.
  void SetUp() override {
    if (!PostgresBinDirFound()) TAVRIN_SKIP_WITHOUT("PostgreSQL server binaries are not installed");
    auto pg = tavrin::testkit::SharedPostgres();
    ASSERT_TRUE(pg) << pg.error().Text();
    server = *pg;
    startToolWork("postgres:16", nullptr, fakedocker::Scenario{.exec_bind_mounts = true});
    tb.Net = std::string(toolbox::kNetHost);
    // The image's client tools are the server's own.
    path.emplace(fakedocker::ScopedPath::Prepended(server->BinDir()));
  }

  static bool PostgresBinDirFound() { return tavrin::testkit::PostgresBinDir().has_value(); }

  Target target() const { return targetOf(*server); }

  // Runs one command through the docker client and gives its standard
  // output and error together.
  Result<std::string> runCapture(const toolbox::Command& c) const {
    // Unlike run(), it returns the command's combined standard output and error, and on failure
    // adds what was printed so far to the error.
    proc::Spec spec;
    spec.argv = {"docker"};
    const auto args = tb.dockerArgs(c);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (const auto& [k, v] : c.Env) env.push_back(k + "=" + v);
    spec.env = proc::EnvironWith(env);
    if (!c.Stdin.empty()) spec.stdin_data = c.Stdin;
    spec.combined = true;
    proc::Output partial;
    auto out = proc::Run(Context::Background(), spec, &partial);
    if (!out) return Fail(out.error().Text() + ": " + partial.out);
    return out->out;
  }

  // The superuser's answer, trimmed, or "ERROR " and the error.
  std::string sql(const std::string& db, const std::string& script,
                  const tavrin::testkit::Postgres* on = nullptr) const {
    // Runs on the given server, or the shared one. Success yields the trimmed output, so DDL
    // checks compare against "".
    auto r = (on != nullptr ? on : server)->Psql(db, script);
    return r ? std::string(TrimSpace(*r)) : "ERROR " + r.error().Text();
  }
  bool exists(const std::string& db, const tavrin::testkit::Postgres* on = nullptr) const {
    // Counts matching rows in pg_database, with the name passed as a quoted literal.
    return sql("postgres", "SELECT count(*) FROM pg_database WHERE datname = " + PG::quoteLiteral(db) + ";", on) == "1";
  }
  std::string ownerOf(const std::string& db) const {
    return sql("postgres",
               "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = " + PG::quoteLiteral(db) + ";");
  }
  // A database with one table of rows "1:<first>", "2:<second>" ...
  void makeDatabase(const std::string& db, const std::vector<std::string>& rows,
                    const tavrin::testkit::Postgres* on = nullptr) const {
    // Drops and recreates the database, then fills it in one script. The serial column numbers
    // rows from 1, so contentOf reads "1:a,2:b".
    ASSERT_EQ(sql("postgres", "DROP DATABASE IF EXISTS " + PG::quoteIdent(db) + ";", on), "");
    ASSERT_EQ(sql("postgres", "CREATE DATABASE " + PG::quoteIdent(db) + ";", on), "");
    std::string script = "CREATE TABLE items (n serial PRIMARY KEY, v text NOT NULL);";
    for (const auto& r : rows) script += "INSERT INTO items (v) VALUES (" + PG::quoteLiteral(r) + ");";
    ASSERT_EQ(sql(db, script, on), "");
  }
  std::string contentOf(const std::string& db, const tavrin::testkit::Postgres* on = nullptr) const {
    // Rows as "n:v" joined by commas in n order; a missing database gives the "ERROR ..." string.
    return sql(db, "SELECT string_agg(n || ':' || v, ',' ORDER BY n) FROM items;", on);
  }
  void dropDatabase(const std::string& db) const {
    // WITH (FORCE) ends other sessions, so a database left connected by a tool still drops.
    ASSERT_EQ(sql("postgres", "DROP DATABASE IF EXISTS " + PG::quoteIdent(db) + " WITH (FORCE);"), "");
  }
  std::string workFile(const std::string& rel) const { return fs::Join(work, rel); }

  tavrin::testkit::Postgres* server = nullptr;
  std::optional<fakedocker::ScopedPath> path;
};

// Names that need their quoting: a single quote, a backslash and a double
// quote.
const std::string kOdd = "q'b\\s\"d";

// A listed dump writes globals.sql and no cluster.sql. Both databases are then dropped and brought
// back by Restore.
TEST_F(PostgresDriverServer, PerDatabaseDumpDropRestore) {
  const std::string app = "pd_app", odd = "pd_" + kOdd;
  makeDatabase(app, {"pen", "it's"});
  makeDatabase(odd, {"a\\b", "\"c\""});
  const std::string wantApp = contentOf(app), wantOdd = contentOf(odd);
  ASSERT_EQ(wantApp, "1:pen,2:it's");

  Target t = target();
  t.Databases = {app, odd};
  ASSERT_TRUE(fs::MkdirAll(workFile("pd"), 0777));
  auto st = run(driver().Dump(t, "pd"));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(fs::Exists(workFile("pd/globals.sql")));
  EXPECT_FALSE(fs::Exists(workFile("pd/cluster.sql")));

  dropDatabase(app);
  dropDatabase(odd);
  ASSERT_FALSE(exists(app));
  st = run(driver().Restore(t, "pd"));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(contentOf(app), wantApp);
  EXPECT_EQ(contentOf(odd), wantOdd);

  // A restore over databases that exist replaces them.
  ASSERT_EQ(sql(app, "INSERT INTO items (v) VALUES ('later');"), "");
  // The second restore replaces the database that exists, dropping the row added after the dump.
  st = run(driver().Restore(t, "pd"));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(contentOf(app), wantApp);
}

// Dumps the shared server with pg_dumpall and restores cluster.sql into a second, new server. A
// table owned by a role with odd quoting keeps that owner.
TEST_F(PostgresDriverServer, WholeServerIntoAFreshCluster) {
  auto fresh = tavrin::testkit::Postgres::Start();
  ASSERT_TRUE(fresh) << fresh.error().Text();
  const tavrin::testkit::Postgres* second = fresh->get();

  makeDatabase("ws_shop", {"one", "two"});
  ASSERT_EQ(sql("postgres", "DROP ROLE IF EXISTS \"ws_r'o\"\"le\"; CREATE ROLE \"ws_r'o\"\"le\" LOGIN;"), "");
  ASSERT_EQ(sql("ws_shop", "ALTER TABLE items OWNER TO \"ws_r'o\"\"le\";"), "");

  Target t = target();
  ASSERT_TRUE(fs::MkdirAll(workFile("ws"), 0777));
  auto st = run(driver().Dump(t, "ws"));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(fs::Exists(workFile("ws/cluster.sql")));
  EXPECT_FALSE(fs::Exists(workFile("ws/globals.sql")));

  ASSERT_FALSE(exists("ws_shop", second));
  // The role "postgres" exists already: that statement fails and the file
  // runs on.
  st = run(driver().Restore(targetOf(*second), "ws"));
  // The restore succeeds although one statement in the file fails, because the file runs without
  // ON_ERROR_STOP.
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(contentOf("ws_shop", second), "1:one,2:two");
  EXPECT_EQ(sql("ws_shop", "SELECT tableowner FROM pg_tables WHERE tablename = 'items';", second), "ws_r'o\"le");
  // Cleans up the shared server only; the database and role were restored into the second server.
  dropDatabase("ws_shop");
  (void)sql("postgres", "DROP ROLE IF EXISTS \"ws_r'o\"\"le\";");
}

// A customer's server: the agent connects as a non-superuser administrator
// and hands everything it creates to the installation's owner role.
class HostManagedServer : public PostgresDriverServer {
 protected:
  // Stops early if the base setup skipped or failed. The admin is a non-superuser with CREATEDB
  // and CREATEROLE. The admin itself creates the NOLOGIN owner role and grants it to itself.
  void SetUp() override {
    PostgresDriverServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(sql("postgres", "DROP ROLE IF EXISTS " + PG::quoteIdent(owner) + "; DROP ROLE IF EXISTS " +
                                  PG::quoteIdent(admin) + "; CREATE ROLE " + PG::quoteIdent(admin) +
                                  " LOGIN CREATEDB CREATEROLE PASSWORD 'admin-pass';"),
              "");
    // The administrator creates the owner role, as on a customer's server.
    auto made = server->PsqlAs(admin, "admin-pass", "postgres",
                               "CREATE ROLE " + PG::quoteIdent(owner) + " NOLOGIN; GRANT " + PG::quoteIdent(owner) +
                                   " TO " + PG::quoteIdent(admin) + ";");
    ASSERT_TRUE(made) << made.error().Text();
  }
  // DROP OWNED BY comes first so that the owner role can then be dropped; all results are ignored.
  void TearDown() override {
    (void)sql("postgres", "DROP OWNED BY " + PG::quoteIdent(owner) + ";");
    (void)sql("postgres", "DROP ROLE IF EXISTS " + PG::quoteIdent(owner) + ";");
    (void)sql("postgres", "DROP ROLE IF EXISTS " + PG::quoteIdent(admin) + ";");
    PostgresDriverServer::TearDown();
  }
  Target hostTarget(std::vector<std::string> dbs) const {
    Target t = target();
    t.User = admin;
    t.Password = "admin-pass";
    t.HostManaged = true;
    t.OwnerRole = owner;
    t.Databases = std::move(dbs);
    return t;
  }
  // A database of the owner role, its table created by that role.
  void makeOwnedDatabase(const std::string& db, const std::vector<std::string>& rows) const {
    makeDatabase(db, rows);
    ASSERT_EQ(sql("postgres", "ALTER DATABASE " + PG::quoteIdent(db) + " OWNER TO " + PG::quoteIdent(owner) + ";"), "");
    ASSERT_EQ(sql(db, "ALTER TABLE items OWNER TO " + PG::quoteIdent(owner) + ";"), "");
  }
  std::string tableOwner(const std::string& db) const {
    // Distinct owners of every relation in the public schema; a single name means the table and
    // its sequence share one owner.
    return sql(db,
               "SELECT string_agg(DISTINCT pg_get_userbyid(relowner), ',') FROM pg_class WHERE relnamespace = "
               "'public'::regnamespace;");
  }

  // Both names mix a single quote, and the owner also a backslash and a double quote, so every
  // quoting path is exercised.
  std::string admin = "hm_adm'in";
  std::string owner = "hm_own'er\\\"x";
};

TEST_F(HostManagedServer, DumpAndRestore) {
  const std::string db = "hm_" + kOdd;
  makeOwnedDatabase(db, {"x", "y"});
  Target t = hostTarget({db});
  ASSERT_TRUE(fs::MkdirAll(workFile("hm"), 0777));
  auto st = run(driver().Dump(t, "hm"));
  ASSERT_TRUE(st) << st.error().Text();
  // A host-managed dump leaves globals.sql present but empty.
  auto globals = fs::ReadFile(workFile("hm/globals.sql"));
  ASSERT_TRUE(globals) << globals.error().Text();
  EXPECT_EQ(*globals, "");

  // The live data changes after the dump, so the restore must bring back the dumped rows.
  ASSERT_EQ(sql(db, "DELETE FROM items; INSERT INTO items (v) VALUES ('changed');"), "");
  st = run(driver().Restore(t, "hm"));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(contentOf(db), "1:x,2:y");
  EXPECT_EQ(ownerOf(db), owner);
  EXPECT_EQ(tableOwner(db), owner);  // the table and its sequence
  dropDatabase(db);
}

TEST_F(HostManagedServer, StagingAndSwapKeepTheOwner) {
  const std::string db = "hs_" + kOdd;
  makeOwnedDatabase(db, {"snap"});
  Target t = hostTarget({db});
  ASSERT_TRUE(fs::MkdirAll(workFile("hs"), 0777));
  ASSERT_TRUE(run(driver().Dump(t, "hs")));
  ASSERT_EQ(sql(db, "INSERT INTO items (v) VALUES ('live');"), "");

  // Without a staging copy the swap stops before it drops the live database.
  auto st = run(driver().Swap(t, "hs1"));
  // The swap fails on the missing staging copy, and the live data keeps its 'live' row.
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("staging copy " + stagingName("hs1", db) + " does not exist"));
  EXPECT_EQ(contentOf(db), "1:snap,2:live");

  st = run(driver().RestoreStaging(t, "hs", "hs1"));
  ASSERT_TRUE(st) << st.error().Text();
  const std::string staging = stagingName("hs1", db);
  // The staging copy is already owned by the owner role before any swap.
  EXPECT_EQ(ownerOf(staging), owner);
  EXPECT_EQ(contentOf(staging), "1:snap");

  st = run(driver().Swap(t, "hs1"));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(contentOf(db), "1:snap");
  EXPECT_EQ(ownerOf(db), owner);
  EXPECT_EQ(tableOwner(db), owner);
  EXPECT_FALSE(exists(staging));
  // The staging name is gone after the rename, and no previous copy exists.
  EXPECT_FALSE(exists(stagingName("prev", db)));  // a host-managed swap keeps no previous copy
  dropDatabase(db);
}

// Covers staging beside the live database, assertions in the copy, two swaps that rotate the
// previous copy, a failed swap, a swap with no live database, and teardown.
TEST_F(PostgresDriverServer, StagingAssertionsSwapAndTeardown) {
  const std::string db = "sw_" + kOdd;
  makeDatabase(db, {"a", "b", "c"});
  Target t = target();
  t.Databases = {db};
  ASSERT_TRUE(fs::MkdirAll(workFile("sw"), 0777));
  ASSERT_TRUE(run(driver().Dump(t, "sw")));
  ASSERT_EQ(sql(db, "INSERT INTO items (v) VALUES ('live1');"), "");

  // Staging copy beside the live database.
  auto st = run(driver().RestoreStaging(t, "sw", "t1"));
  ASSERT_TRUE(st) << st.error().Text();
  const std::string s1 = stagingName("t1", db), prev = stagingName("prev", db);
  EXPECT_EQ(contentOf(s1), "1:a,2:b,3:c");
  EXPECT_EQ(contentOf(db), "1:a,2:b,3:c,4:live1");

  // Assertions run in the staging copy.
  auto asserted = [&](const std::string& kind, const std::string& query, std::optional<std::int64_t> min) {
    // No database is given, so the assertion runs in the one listed database's staging copy for
    // prefix "t1".
    return run(driver().Assert(t, "t1", {{.Kind = kind, .Engine = "", .Database = "", .Query = query, .Min = min}}));
  };
  const std::string count = "SELECT count(*) FROM items";
  EXPECT_TRUE(asserted("rows", count, 3));
  st = asserted("rows", count, 4);  // the live database has 4 rows: the copy has 3
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("assertion rows below min 4"));
  EXPECT_THAT(st.error().Text(), HasSubstr("assert rows on " + db));
  // A kind holding $$ and % comes back unchanged in the error.
  st = asserted("it's $$ 100%", count, 4);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("assertion it's $$ 100% below min 4"));
  // A query containing $$ without a minimum is run as is and succeeds.
  EXPECT_TRUE(asserted("q", "SELECT '$$'", std::nullopt));
  EXPECT_FALSE(asserted("q", "SELECT * FROM missing", std::nullopt));

  // The first swap keeps the live data as the previous copy.
  st = run(driver().Swap(t, "t1"));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(contentOf(db), "1:a,2:b,3:c");
  EXPECT_EQ(contentOf(prev), "1:a,2:b,3:c,4:live1");
  EXPECT_FALSE(exists(s1));

  // The second replaces that previous copy.
  ASSERT_EQ(sql(db, "INSERT INTO items (v) VALUES ('live2');"), "");
  // Each swap drops the old previous copy first, so it now holds the data with live2.
  ASSERT_TRUE(run(driver().RestoreStaging(t, "sw", "t2")));
  st = run(driver().Swap(t, "t2"));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(contentOf(db), "1:a,2:b,3:c");
  EXPECT_EQ(contentOf(prev), "1:a,2:b,3:c,4:live2");

  // No staging copy: the swap fails and touches neither copy.
  ASSERT_EQ(sql(db, "INSERT INTO items (v) VALUES ('live3');"), "");
  // No staging copy for "t3": the swap fails and neither the live database nor the previous copy
  // changes.
  st = run(driver().Swap(t, "t3"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("staging copy " + stagingName("t3", db) + " does not exist"));
  EXPECT_EQ(contentOf(db), "1:a,2:b,3:c,4:live3");
  EXPECT_EQ(contentOf(prev), "1:a,2:b,3:c,4:live2");

  // A swap of a database that is not live only renames the copy.
  dropDatabase(db);
  ASSERT_TRUE(run(driver().RestoreStaging(t, "sw", "t4")));
  st = run(driver().Swap(t, "t4"));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(contentOf(db), "1:a,2:b,3:c");
  // With no live database, the rename to the previous copy finds no row, so no previous copy
  // appears.
  EXPECT_FALSE(exists(prev));

  // Teardown drops what a staging restore left, and is content when there is nothing.
  ASSERT_TRUE(run(driver().RestoreStaging(t, "sw", "t5")));
  ASSERT_TRUE(exists(stagingName("t5", db)));
  st = run(driver().Teardown(t, "t5"));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(exists(stagingName("t5", db)));
  // A second teardown with nothing left to drop still succeeds.
  EXPECT_TRUE(run(driver().Teardown(t, "t5")));
  EXPECT_EQ(contentOf(db), "1:a,2:b,3:c");
  dropDatabase(db);
}

// Runs the pattern scripts end to end: dump, staging, swap, restore and teardown. It also covers
// names the scripts skip and an empty dump.
TEST_F(PostgresDriverServer, PatternScripts) {
  const std::string longName = "tenant_" + std::string(54, 'l');  // its staging name has 70 bytes before the cut
  makeDatabase("tenant_a", {"a"});
  makeDatabase("tenant_b", {"b"});
  makeDatabase(longName, {"l"});
  makeDatabase("tenant_X-y", {"x"});  // matched, but not a name the scripts take
  makeDatabase("tenantxa", {"no"});   // "_" is no wildcard
  Target t = target();
  t.DatabasePattern = "tenant_*";

  ASSERT_TRUE(fs::MkdirAll(workFile("pt"), 0777));
  auto dump = driver().Dump(t, "pt");
  ASSERT_TRUE(dump) << dump.error().Text();
  ASSERT_EQ(dump->size(), 2u);
  // The globals dump runs normally. The script goes through runCapture so its skip message can be
  // read.
  ASSERT_TRUE(tb.Run(Context::Background(), (*dump)[0]));
  auto out = runCapture(dump->back());
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_THAT(*out, HasSubstr("skipping tenant_X-y: unsupported name"));
  auto list = fs::ReadFile(workFile("pt/pattern-databases.txt"));
  ASSERT_TRUE(list);
  // The list file holds the accepted names, one per line with a trailing newline; tenant_X-y is
  // missing from it.
  EXPECT_EQ(*list, "tenant_a\ntenant_b\n" + longName + "\n");
  EXPECT_FALSE(fs::Exists(workFile("pt/tenantxa")));

  // A store that lists tenant_a leaves it to its explicit dump.
  Target listed = t;
  listed.Databases = {"tenant_a"};
  ASSERT_TRUE(fs::MkdirAll(workFile("pl"), 0777));
  // The explicit dump covers tenant_a, so the script's list drops it.
  ASSERT_TRUE(run(driver().Dump(listed, "pl")));
  list = fs::ReadFile(workFile("pl/pattern-databases.txt"));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, "tenant_b\n" + longName + "\n");

  // Lines the restore side does not take: blanks, a space inside, capitals.
  ASSERT_TRUE(fs::WriteFile(workFile("pt/pattern-databases.txt"),
                            "  tenant_a \t\n\ntenant b\nTenant_c\n   \ntenant_b\n" + longName, 0644));

  // Staging copies, with the staging names of the C++ side.
  auto st = run(driver().RestoreStaging(t, "pt", "h4_op7"));
  ASSERT_TRUE(st) << st.error().Text();
  for (const std::string db : {"tenant_a", "tenant_b"}) {
    // Each staging copy holds what its live database holds, found under the name stagingName
    // gives.
    EXPECT_EQ(contentOf(stagingName("h4_op7", db)), contentOf(db)) << db;
  }
  const std::string longStaging = stagingName("h4_op7", longName);
  // The long name's staging copy is cut to exactly 63 bytes, as the C++ side computes it.
  ASSERT_EQ(longStaging.size(), 63u);
  EXPECT_EQ(contentOf(longStaging), "1:l");

  // Swap: the live data becomes the previous copy.
  ASSERT_EQ(sql("tenant_a", "INSERT INTO items (v) VALUES ('live');"), "");
  auto swap = driver().PatternSwap(t, "pt", "h4_op7");
  ASSERT_TRUE(swap) << swap.error().Text();
  // The swap rotates tenant_a's live data into the previous copy and renames the staging copy into
  // place.
  st = run(swap);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(contentOf("tenant_a"), "1:a");
  EXPECT_EQ(contentOf(stagingName("prev", "tenant_a")), "1:a,2:live");
  EXPECT_FALSE(exists(stagingName("h4_op7", "tenant_a")));

  // A swap without staging copies fails before it touches a live database.
  ASSERT_EQ(sql("tenant_a", "INSERT INTO items (v) VALUES ('live2');"), "");
  // The copies were consumed by the first swap, so this one fails on tenant_a before any live
  // database is changed.
  st = run(driver().PatternSwap(t, "pt", "h4_op7"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("staging copy s_h4_op7_tenant_a does not exist"));
  EXPECT_EQ(contentOf("tenant_a"), "1:a,2:live2");

  // Restore: the listed databases come back as dumped.
  st = run(driver().Restore(t, "pt"));
  // The explicit restore brings tenant_a back to its dumped row.
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(contentOf("tenant_a"), "1:a");

  // Teardown drops the leftovers of the prefix, and only names a staging
  // copy can have.
  ASSERT_TRUE(run(driver().RestoreStaging(t, "pt", "h4_op7")));
  // The first name is outside a-z, 0-9 and "_", and the second has another prefix. Neither may be
  // dropped.
  makeDatabase("s_h4_op7_x\"y", {"keep"});
  makeDatabase("s_h4_op8_tenant_a", {"keep"});
  st = run(driver().Teardown(t, "h4_op7"));
  ASSERT_TRUE(st) << st.error().Text();
  // Only these two remain under "s_h4_op", so the prefix's real staging copies were all dropped.
  EXPECT_EQ(sql("postgres",
                "SELECT string_agg(datname, ',' ORDER BY datname) FROM pg_database WHERE datname LIKE "
                "'s\\_h4\\_op%';"),
            "s_h4_op7_x\"y,s_h4_op8_tenant_a");

  // A dump without a list: the restore-side scripts do nothing and succeed.
  ASSERT_TRUE(fs::MkdirAll(workFile("empty"), 0777));
  // The directory has no list file, and each restore-side script succeeds doing nothing.
  EXPECT_TRUE(run(Commands{PG::patternRestore(t, "empty"), PG::patternStaging(t, "empty", "e1"),
                           PG::patternSwap(t, "empty", "e1")}));

  // Drops everything the test made, including the previous copies from the swap.
  for (const std::string& db : std::vector<std::string>{
           "tenant_a", "tenant_b", longName, "tenant_X-y", "tenantxa", stagingName("prev", "tenant_a"),
           stagingName("prev", "tenant_b"), stagingName("prev", longName), "s_h4_op7_x\"y", "s_h4_op8_tenant_a"}) {
    dropDatabase(db);
  }
}

}  // namespace
}  // namespace tavrin::backup::postgres_driver_test
