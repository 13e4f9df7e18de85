// The PostgreSQL rows of the drivers' golden table.
#include "internal/backup/driver_golden_test.h"
#include "internal/backup/postgres_driver.h"

namespace tavrin::backup::golden {
namespace {

using PG = postgresDriver;

// Environment names as the golden table compares them. Dump and assertion commands expect kBase.
// Restore-side commands expect kRestore, which adds PGDATABASE.
const std::vector<std::string> kBase = {"PGHOST", "PGPORT", "PGUSER", "PGPASSWORD"};
const std::vector<std::string> kRestore = {"PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE"};

// Takes the list by value, so the shared constants stay as they are; with(kBase, "DR_DB_LIKE")
// gives a fifth name on a copy.
std::vector<std::string> with(std::vector<std::string> names, const std::string& more) {
  names.push_back(more);
  return names;
}

// The one error text every row expects when a database pattern meets a host-managed target,
// whether the op is Dump, Restore, RestoreStaging or PatternSwap.
const std::string kPatternHostManaged =
    "a databasePattern store can't be backed up from or restored to a database you manage";

Target server() {
  Target t;
  t.Host = "db";
  t.User = "postgres";
  t.Password = "secret";
  return t;
}
// A server target with an explicit database list; an empty list leaves it a whole-server target.
Target listed(std::vector<std::string> dbs) {
  Target t = server();
  t.Databases = std::move(dbs);
  return t;
}
// Sets "tenant_*" on top of the list, so pattern({"app"}) is a store with both an explicit
// database and a pattern.
Target pattern(std::vector<std::string> dbs = {}) {
  Target t = listed(std::move(dbs));
  t.DatabasePattern = "tenant_*";
  return t;
}
// Owner defaults to "app_owner"; passing "" builds the rows that expect the missing-owner errors.
Target hostManaged(std::vector<std::string> dbs, std::string owner = "app_owner") {
  Target t = listed(std::move(dbs));
  t.HostManaged = true;
  t.OwnerRole = std::move(owner);
  return t;
}

// The owner comes in already quoted as an identifier, so callers pass "\"o\"" or a doubled inner
// quote such as "\"own\"\"er\"".
WantCommand grant(const std::string& owner = "\"app_owner\"") {
  return {{"psql", "-v", "ON_ERROR_STOP=1", "-d", "postgres", "-c", "GRANT " + owner + " TO CURRENT_USER"},
          kRestore,
          "",
          "grant owner role to admin"};
}
// Directory format, no compression, four jobs, written to /work/<dir>/<db>. The name goes into -d
// as given, so this helper only fits names that dbArg leaves unchanged.
WantCommand pgDump(const std::string& dir, const std::string& db) {
  return {{"pg_dump", "-Fd", "-Z0", "-j", "4", "-d", db, "-f", "/work/" + dir + "/" + db}, kBase, "", "pg_dump " + db};
}
// Connects to postgres and lets --clean --if-exists --create drop and recreate the database named
// in the archive, which is read from /work/<dir>/<db>.
WantCommand pgRestore(const std::string& dir, const std::string& db) {
  return {{"pg_restore", "-j", "4", "--clean", "--if-exists", "--create", "-d", "postgres", "/work/" + dir + "/" + db},
          kRestore,
          "",
          "pg_restore " + db};
}
// One statement through -c, stopping on the first error, run from the postgres database.
WantCommand psqlC(const std::string& sql, const std::string& desc) {
  return {{"psql", "-v", "ON_ERROR_STOP=1", "-d", "postgres", "-c", sql}, kRestore, "", desc};
}
// Restores into the staging copy without owners or grants. The --role flag appears only in
// host-managed rows, and there the owner is passed raw, unquoted, as one argument.
WantCommand stagingRestore(const std::string& dir, const std::string& db, const std::string& s,
                           const std::string& role = "") {
  std::vector<std::string> argv = {"pg_restore", "-j", "4", "--no-owner", "--no-acl"};
  if (!role.empty()) argv.push_back("--role=" + role);
  argv.insert(argv.end(), {"-d", s, "/work/" + dir + "/" + db});
  return {argv, kRestore, "", "pg_restore staging " + db};
}
// The store's listed databases follow the work directory as extra script arguments. The pattern
// test shows that the script leaves those databases out of its own list.
WantCommand patternDump(const std::string& dir, std::vector<std::string> dbs = {}) {
  std::vector<std::string> argv = {"sh", "-c", std::string(PG::kPatternDumpScript), "pattern-dump", "/work/" + dir};
  argv.insert(argv.end(), dbs.begin(), dbs.end());
  return {argv, with(kBase, "DR_DB_LIKE"), "", "pg_dump databases matching tenant_*"};
}
// An empty dir leaves the work-directory argument out, as the teardown script expects; it is given
// only the prefix and environment.
WantCommand patternScript(std::string_view script, const std::string& name, const std::string& dir,
                          std::vector<std::string> env, const std::string& desc) {
  std::vector<std::string> argv = {"sh", "-c", std::string(script), name};
  if (!dir.empty()) argv.push_back("/work/" + dir);
  return {argv, std::move(env), "", desc};
}
// Runs in the staging database, with kBase and no PGDATABASE; psql's -d names the database itself.
WantCommand assertCmd(const std::string& db, const std::string& sql, const std::string& desc) {
  return {{"psql", "-v", "ON_ERROR_STOP=1", "-d", db, "-c", sql}, kBase, "", desc};
}
// The script goes in on standard input rather than through -c. It holds several statements and a
// \gexec line.
WantCommand swapCmd(const std::string& script, const std::string& db) {
  return {{"psql", "-v", "ON_ERROR_STOP=1", "-d", "postgres"}, kRestore, script, "swap staging->live " + db};
}

Assertion assertion(std::string kind, std::string engine, std::string db, std::string query,
                    std::optional<std::int64_t> min = std::nullopt) {
  return {.Kind = std::move(kind),
          .Engine = std::move(engine),
          .Database = std::move(db),
          .Query = std::move(query),
          .Min = min};
}

// Every row uses engine postgres and prefix h4_op7, so staging names read s_h4_op7_<db>. Dump rows
// work in "pg" and all other ops in "snap/pg".
Row ok(std::string name, Op op, Target t, std::vector<WantCommand> want) {
  Row r;
  r.name = std::move(name);
  r.engine = "postgres";
  r.op = op;
  r.target = std::move(t);
  r.dir = op == Op::Dump ? "pg" : "snap/pg";
  r.prefix = "h4_op7";
  r.want = std::move(want);
  return r;
}
// An error row wants no commands, only the message.
Row err(std::string name, Op op, Target t, std::string message) {
  Row r = ok(std::move(name), op, std::move(t), {});
  r.wantError = std::move(message);
  return r;
}
// Same as ok with Op::Assert, plus the assertions handed to Assert.
Row asserting(std::string name, Target t, std::vector<Assertion> as, std::vector<WantCommand> want) {
  Row r = ok(std::move(name), Op::Assert, std::move(t), std::move(want));
  r.assertions = std::move(as);
  return r;
}

}  // namespace

// Rows are grouped by op in this order: Dump, Restore, RestoreStaging, Assert, Teardown, Swap,
// PatternSwap.
std::vector<Row> postgresRows() {
  std::vector<Row> rows;
  auto add = [&rows](Row r) { rows.push_back(std::move(r)); };

  // Dump.
  add(ok("whole server", Op::Dump, server(),
         {{{"pg_dumpall", "-f", "/work/pg/cluster.sql"}, kBase, "", "pg_dumpall cluster"}}));
  {
    Target t = server();
    // Without a password, PGPASSWORD leaves the environment. PGUSER stays even though the user is
    // empty.
    t.Password.clear();
    t.User.clear();
    // Only blanks counts as no pattern, so this stays a whole-server pg_dumpall into cluster.sql.
    t.DatabasePattern = " \t ";  // blank: no pattern
    add(ok("whole server, no password, blank pattern", Op::Dump, t,
           {{{"pg_dumpall", "-f", "/work/pg/cluster.sql"}, {"PGHOST", "PGPORT", "PGUSER"}, "", "pg_dumpall cluster"}}));
  }
  // Listed and pattern dumps write the roles and other globals to globals.sql instead of the whole
  // cluster to cluster.sql; globals come first in each such list.
  const WantCommand globals = {
      {"pg_dumpall", "--globals-only", "-f", "/work/pg/globals.sql"}, kBase, "", "pg_dumpall globals"};
  add(ok("listed databases", Op::Dump, listed({"app", "audit"}),
         {globals, pgDump("pg", "app"), pgDump("pg", "audit")}));
  // A name holding "=" reaches -d as dbname='...', while the output path keeps the raw name.
  add(ok("a database name libpq would read as settings", Op::Dump, listed({"x host=evil"}),
         {globals,
          {{"pg_dump", "-Fd", "-Z0", "-j", "4", "-d", "dbname='x host=evil'", "-f", "/work/pg/x host=evil"},
           kBase,
           "",
           "pg_dump x host=evil"}}));
  // With no listed databases there are no per-database pg_dump commands, only the globals and the
  // script.
  add(ok("pattern only", Op::Dump, pattern(), {globals, patternDump("pg")}));
  // Explicit dumps run first, in list order, and the script then receives the same names to skip.
  add(ok("pattern and listed", Op::Dump, pattern({"tenant_a", "app"}),
         {globals, pgDump("pg", "tenant_a"), pgDump("pg", "app"), patternDump("pg", {"tenant_a", "app"})}));
  // A host-managed dump writes an empty globals.sql through kEmptyFileScript, with no environment,
  // instead of dumping globals.
  const WantCommand emptyGlobals = {
      {"sh", "-c", ": > \"$1\"", "globals", "/work/pg/globals.sql"}, {}, "", "empty globals"};
  // The grant runs before anything else, so the connecting user can act as the owner role.
  add(ok("host-managed", Op::Dump, hostManaged({"app"}), {grant(), emptyGlobals, pgDump("pg", "app")}));
  add(ok("host-managed, owner with a double quote", Op::Dump, hostManaged({"app", "b"}, "own\"er"),
         {grant("\"own\"\"er\""), emptyGlobals, pgDump("pg", "app"), pgDump("pg", "b")}));
  {
    // The owner is also missing here, yet the pattern error wins, so the pattern check comes
    // before the owner check.
    Target t = hostManaged({"app"}, "");
    t.DatabasePattern = "tenant_*";
    add(err("host-managed with a pattern and no owner", Op::Dump, t, kPatternHostManaged));
  }
  add(err("host-managed without owner", Op::Dump, hostManaged({"app"}, ""),
          "a postgres dump on a database you manage needs the installation's owner role"));
  add(err("host-managed without databases", Op::Dump, hostManaged({}),
          "a postgres dump of a database you manage needs explicit databases"));

  // Restore.
  add(ok("whole server", Op::Restore, server(),
         {{{"psql", "-f", "/work/snap/pg/cluster.sql"}, kRestore, "", "psql restore cluster"}}));
  // psql -f without ON_ERROR_STOP, so a failing statement in the file does not stop the rest.
  const WantCommand restoreGlobals = {
      {"psql", "-f", "/work/snap/pg/globals.sql"}, kRestore, "", "psql restore globals"};
  add(ok("listed databases", Op::Restore, listed({"app", "audit"}),
         {restoreGlobals, pgRestore("snap/pg", "app"), pgRestore("snap/pg", "audit")}));
  // The pattern restore script runs after the listed databases and is given the same work
  // directory.
  add(ok("pattern and listed", Op::Restore, pattern({"app"}),
         {restoreGlobals, pgRestore("snap/pg", "app"),
          patternScript(PG::kPatternRestoreScript, "pattern-restore", "snap/pg", kRestore,
                        "pg_restore databases matching tenant_*")}));
  // Ends other sessions, drops the database and recreates it owned by the role, then restores with
  // --role. The literal doubles the single quote ('o''d"b'); the identifier doubles the double
  // quote ("o'd""b").
  add(ok(
      "host-managed", Op::Restore, hostManaged({"o'd\"b"}),
      {grant(),
       {{"psql", "-v", "ON_ERROR_STOP=1", "-d", "postgres"},
        kRestore,
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = 'o''d\"b' AND pid <> "
        "pg_backend_pid();\n"
        "DROP DATABASE IF EXISTS \"o'd\"\"b\";\n"
        "CREATE DATABASE \"o'd\"\"b\" OWNER \"app_owner\";\n",
        "recreate o'd\"b"},
       {{"pg_restore", "-j", "4", "--no-owner", "--no-acl", "--role=app_owner", "-d", "o'd\"b", "/work/snap/pg/o'd\"b"},
        kRestore,
        "",
        "pg_restore o'd\"b"}}));
  // The backslash makes the literal E'a\\b' with the backslash doubled, while the identifier "a\b"
  // keeps it single.
  add(ok("host-managed, a backslash makes the literal an E'' one", Op::Restore, hostManaged({"a\\b"}, "o"),
         {grant("\"o\""),
          {{"psql", "-v", "ON_ERROR_STOP=1", "-d", "postgres"},
           kRestore,
           "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = E'a\\\\b' AND pid <> "
           "pg_backend_pid();\n"
           "DROP DATABASE IF EXISTS \"a\\b\";\n"
           "CREATE DATABASE \"a\\b\" OWNER \"o\";\n",
           "recreate a\\b"},
          {{"pg_restore", "-j", "4", "--no-owner", "--no-acl", "--role=o", "-d", "a\\b", "/work/snap/pg/a\\b"},
           kRestore,
           "",
           "pg_restore a\\b"}}));
  {
    // The owner is set here, so the pattern alone causes the error.
    Target t = hostManaged({"app"});
    t.DatabasePattern = "tenant_*";
    add(err("host-managed with a pattern", Op::Restore, t, kPatternHostManaged));
  }
  add(err("host-managed without owner", Op::Restore, hostManaged({"app"}, ""),
          "a postgres restore on a database you manage needs the installation's owner role"));
  add(err("host-managed without databases", Op::Restore, hostManaged({}),
          "a postgres restore into a database you manage needs explicit databases"));

  // RestoreStaging.
  add(ok("listed databases", Op::RestoreStaging, listed({"app", "audit"}),
         {psqlC("DROP DATABASE IF EXISTS \"s_h4_op7_app\"", "drop staging s_h4_op7_app"),
          psqlC("CREATE DATABASE \"s_h4_op7_app\"", "create staging s_h4_op7_app"),
          stagingRestore("snap/pg", "app", "s_h4_op7_app"),
          psqlC("DROP DATABASE IF EXISTS \"s_h4_op7_audit\"", "drop staging s_h4_op7_audit"),
          psqlC("CREATE DATABASE \"s_h4_op7_audit\"", "create staging s_h4_op7_audit"),
          stagingRestore("snap/pg", "audit", "s_h4_op7_audit")}));
  // "App-Data" gets the staging name s_h4_op7_app_data, lowercased with "-" turned into "_". The
  // copy is created with OWNER and restored with --role=own"er, unquoted.
  add(ok(
      "host-managed", Op::RestoreStaging, hostManaged({"App-Data"}, "own\"er"),
      {grant("\"own\"\"er\""), psqlC("DROP DATABASE IF EXISTS \"s_h4_op7_app_data\"", "drop staging s_h4_op7_app_data"),
       psqlC("CREATE DATABASE \"s_h4_op7_app_data\" OWNER \"own\"\"er\"", "create staging s_h4_op7_app_data"),
       stagingRestore("snap/pg", "App-Data", "s_h4_op7_app_data", "own\"er")}));
  // The pattern script gets the prefix through DR_PREFIX, not as an argument.
  add(ok("pattern only", Op::RestoreStaging, pattern(),
         {patternScript(PG::kPatternStagingScript, "pattern-staging", "snap/pg", with(kRestore, "DR_PREFIX"),
                        "staging restore of databases matching tenant_*")}));
  // A store with neither databases nor a pattern has nothing to stage, so this is an error rather
  // than an empty list.
  add(err("no databases", Op::RestoreStaging, server(), "postgres staging restore requires explicit databases"));
  {
    Target t = hostManaged({"app"}, "");
    t.DatabasePattern = "tenant_*";
    add(err("host-managed with a pattern", Op::RestoreStaging, t, kPatternHostManaged));
  }
  add(err("host-managed without owner", Op::RestoreStaging, hostManaged({"app"}, ""),
          "a postgres staging restore on a database you manage needs the installation's owner role"));

  // Assert.
  {
    // Has a minimum of 10, so it becomes a DO block that raises below 10.
    const Assertion min = assertion("orders", "postgres", "audit", "SELECT count(*) FROM o", 10);
    const Assertion plain = assertion("ping", "", "", "SELECT 1");
    const Assertion mysql = assertion("m", "mysql", "", "SELECT 1");
    const Assertion noQuery = assertion("q", "postgres", "", "");
    const Assertion other = assertion("o", "", "elsewhere", "SELECT 1");
    // mysql (other engine), noQuery (empty query) and other (a database the store does not list)
    // yield nothing. min runs in audit's staging copy; plain, with no database, runs only in app.
    // Output follows the assertion order.
    add(asserting("engines, databases and minimums", listed({"app", "audit"}), {min, plain, mysql, noQuery, other},
                  {assertCmd("s_h4_op7_audit",
                             "DO $$ BEGIN IF (SELECT count(*) FROM o) < 10 THEN RAISE EXCEPTION 'assertion % below min "
                             "%', 'orders', 10; END IF; END $$;",
                             "assert orders on audit"),
                   assertCmd("s_h4_op7_app", "SELECT 1", "assert ping on app")}));
    // The query contains $$, so the block is quoted with $q$. The kind's single quote is doubled,
    // and its % stays literal because it is passed as a RAISE argument.
    const Assertion hostile = assertion("it's 100%", "", "app", "SELECT length('$$')", -1);
    add(asserting("a kind with a quote and a query with $$", listed({"app"}), {hostile},
                  {assertCmd("s_h4_op7_app",
                             "DO $q$ BEGIN IF (SELECT length('$$')) < -1 THEN RAISE EXCEPTION 'assertion % below min "
                             "%', 'it''s 100%', -1; END IF; END $q$;",
                             "assert it's 100% on app")}));
    // No assertion applies, so a pattern-only store yields an empty list and no error.
    add(asserting("none apply", pattern(), {mysql, other}, {}));
    const Assertion noDb = assertion("rows \"x\"", "", "", "SELECT 1", 1);
    Row r = asserting("no database on a pattern-only store", pattern(), {noDb}, {});
    // The error shows the kind in double quotes, with its inner double quotes escaped by
    // backslashes.
    r.wantError = "assertion \"rows \\\"x\\\"\" has no database and the store declares none";
    add(std::move(r));
  }

  // Teardown.
  const WantCommand patternTeardown = patternScript(PG::kPatternTeardownScript, "pattern-teardown", "",
                                                    with(kRestore, "DR_STAGING_LIKE"), "drop staging copies of h4_op7");
  // Unlike psqlC, these drops run without ON_ERROR_STOP.
  auto dropStaging = [](const std::string& s) {
    return WantCommand{
        {"psql", "-d", "postgres", "-c", "DROP DATABASE IF EXISTS \"" + s + "\""}, kRestore, "", "drop staging " + s};
  };
  // Listed drops come first, then one pattern teardown for the prefix.
  add(ok("listed and pattern", Op::Teardown, pattern({"app", "audit"}),
         {dropStaging("s_h4_op7_app"), dropStaging("s_h4_op7_audit"), patternTeardown}));
  add(ok("pattern only", Op::Teardown, pattern(), {patternTeardown}));
  // Teardown needs no owner role even on a host-managed store.
  add(ok("host-managed without owner still tears down", Op::Teardown, hostManaged({"app"}, ""),
         {dropStaging("s_h4_op7_app")}));
  // No databases and no pattern: teardown is an empty list, not an error.
  add(ok("nothing listed", Op::Teardown, server(), {}));

  // Swap.
  add(ok("listed databases", Op::Swap, listed({"app", "o'd\"b"}),
         {swapCmd("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = 's_h4_op7_app') THEN RAISE "
                  "EXCEPTION 'staging copy s_h4_op7_app does not exist'; END IF; END $$;\n"
                  "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname IN ('app', 's_h4_op7_app') "
                  "AND pid <> pg_backend_pid();\n"
                  "DROP DATABASE IF EXISTS \"s_prev_app\";\n"
                  "SELECT format('ALTER DATABASE %I RENAME TO %I', datname, 's_prev_app') FROM pg_database WHERE "
                  "datname = 'app' \\gexec\n"
                  "ALTER DATABASE \"s_h4_op7_app\" RENAME TO \"app\";\n",
                  "app"),
          swapCmd("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = 's_h4_op7_o_d_b') THEN RAISE "
                  "EXCEPTION 'staging copy s_h4_op7_o_d_b does not exist'; END IF; END $$;\n"
                  "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname IN ('o''d\"b', "
                  "'s_h4_op7_o_d_b') AND pid <> pg_backend_pid();\n"
                  "DROP DATABASE IF EXISTS \"s_prev_o_d_b\";\n"
                  "SELECT format('ALTER DATABASE %I RENAME TO %I', datname, 's_prev_o_d_b') FROM pg_database WHERE "
                  "datname = 'o''d\"b' \\gexec\n"
                  "ALTER DATABASE \"s_h4_op7_o_d_b\" RENAME TO \"o'd\"\"b\";\n",
                  "o'd\"b")}));
  // After checking the staging copy exists, the swap grants the owner, drops the live database
  // outright with no previous copy, renames the staging copy and hands it to the owner.
  add(ok("host-managed", Op::Swap, hostManaged({"app"}, "own\"er"),
         {swapCmd("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = 's_h4_op7_app') THEN RAISE "
                  "EXCEPTION 'staging copy s_h4_op7_app does not exist'; END IF; END $$;\n"
                  "GRANT \"own\"\"er\" TO CURRENT_USER;\n"
                  "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname IN ('app', 's_h4_op7_app') "
                  "AND pid <> pg_backend_pid();\n"
                  "DROP DATABASE IF EXISTS \"app\";\n"
                  "ALTER DATABASE \"s_h4_op7_app\" RENAME TO \"app\";\n"
                  "ALTER DATABASE \"app\" OWNER TO \"own\"\"er\";\n",
                  "app")}));
  // Pattern databases are swapped only by PatternSwap, so Swap on a pattern-only store does
  // nothing.
  add(ok("pattern only", Op::Swap, pattern(), {}));
  add(err("no databases", Op::Swap, server(), "postgres swap requires explicit databases"));
  add(err("host-managed without owner", Op::Swap, hostManaged({"app"}, ""),
          "a postgres swap on a database you manage needs the installation's owner role"));

  // PatternSwap.
  add(ok("pattern", Op::PatternSwap, pattern({"app"}),
         {patternScript(PG::kPatternSwapScript, "pattern-swap", "snap/pg", with(kRestore, "DR_PREFIX"),
                        "swap databases matching tenant_*")}));
  // PatternSwap without a pattern yields nothing and raises no error.
  add(ok("no pattern", Op::PatternSwap, listed({"app"}), {}));
  {
    Target t = hostManaged({"app"});
    t.DatabasePattern = "tenant_*";
    add(err("host-managed with a pattern", Op::PatternSwap, t, kPatternHostManaged));
  }
  return rows;
}

}  // namespace tavrin::backup::golden
