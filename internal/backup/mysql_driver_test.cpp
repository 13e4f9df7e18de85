// The MySQL driver against real MariaDB servers: the Commands run through the
// fake docker's exec mode, which runs Debian's mariadb-dump and mariadb here
// with /work rewritten to a scratch work area.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/backup/driver.h"
#include "internal/backup/store_scripts.h"
#include "internal/backup/toolwork_test.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "testing/backupkit/servertarget.h"
#include "testing/dbserver/mariadb.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/testutil/skip.h"

namespace tavrin::backup::mysql_driver_test {
namespace tk = ::tavrin::testkit;
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::targetOf;

// The fixture and the tool-chooser test both skip when mariadb-install-db is not on PATH, so a
// machine without the server package runs none of the server tests.
bool haveMariaDB() { return !proc::LookPath("mariadb-install-db").empty(); }

// The administrator's answer on a server, trimmed, or the error's text.
std::string sql(const tk::MariaDB& db, const std::string& script) {
  // The administrator's output, trimmed, or "ERROR " plus the error text, returned as one string
  // so that an expected result and an expected failure compare alike. An ASSERT_EQ against ""
  // therefore means the script succeeded and printed nothing, since a failure always starts with
  // "ERROR ".
  auto r = db.SQL(script);
  return r ? std::string(TrimSpace(*r)) : "ERROR " + r.error().Text();
}
std::string sqlAs(const tk::MariaDB& db, const std::string& user, const std::string& password,
                  const std::string& script) {
  // The same as sql, but connected as the given account, so a test can check what that account may
  // do.
  auto r = db.SQLAs(user, password, script);
  return r ? std::string(TrimSpace(*r)) : "ERROR " + r.error().Text();
}

// Each test gets the shared server as source and a work area for the driver's Commands, set up
// through ToolWork before the test body runs.
class MariaDBDriver : public ::testing::Test, protected testkit::ToolWork {
 protected:
  void SetUp() override {
    // The skip comes before SharedMariaDB so that no server start is tried on a machine that
    // cannot run one.
    if (!haveMariaDB()) TAVRIN_SKIP_WITHOUT("mariadb-server is not installed");
    auto db = tk::SharedMariaDB();
    ASSERT_TRUE(db) << db.error().Text();
    source = *db;
    startToolWork("mariadb:10.11", &mysqlDriverInstance());
    tb.Net = "compose";
    tb.Network = "tavrin-dr";
  }

  tk::MariaDB* source = nullptr;
};

// The batch client's tab-separated rows of drv_shop.items. The accented letter and the single
// quote in row 2 check that the character set and the quoting survive a dump and a restore. A
// query must first SET NAMES utf8mb4 for its output to match.
const char* kShopRows = "1\tpen\n2\tcafé o'neil";

void fillSource(const tk::MariaDB& db) {
  // Every database is dropped first, so repeated runs on the shared server start from the same
  // state. drv_other is never listed: the listed dump must leave it out, and the instance dump
  // must carry it.
  ASSERT_EQ(sql(db,
                "DROP DATABASE IF EXISTS drv_shop; DROP DATABASE IF EXISTS drv_blog; DROP DATABASE IF EXISTS drv_other;"
                "CREATE DATABASE drv_shop CHARACTER SET utf8mb4; CREATE DATABASE drv_blog; CREATE DATABASE drv_other;"
                "CREATE TABLE drv_shop.items (id INT PRIMARY KEY, name VARCHAR(50)) CHARACTER SET utf8mb4;"
                "SET NAMES utf8mb4; INSERT INTO drv_shop.items VALUES (1, 'pen'), (2, 'café o''neil');"
                "CREATE VIEW drv_shop.first_item AS SELECT name FROM drv_shop.items WHERE id = 1;"
                "CREATE PROCEDURE drv_shop.count_items() SELECT COUNT(*) FROM drv_shop.items;"
                "CREATE TABLE drv_blog.posts (id INT PRIMARY KEY, title TEXT); INSERT INTO drv_blog.posts VALUES (7, "
                "'hello');"
                "CREATE TABLE drv_other.t (i INT); INSERT INTO drv_other.t VALUES (42);"),
            "");
}

// Listed databases and the whole instance, each dumped from the shared server
// and restored into a second, empty one started for this test.
TEST_F(MariaDBDriver, DumpAndRestoreIntoAnEmptyServer) {
  fillSource(*source);
  // A target with databases writes databases.sql and one without writes instance.sql, so the two
  // dumps go to separate directories and the checks below read each by its own name.
  ASSERT_TRUE(dump(targetOf(*source, {"drv_shop", "drv_blog"}), "listed"));
  ASSERT_TRUE(dump(targetOf(*source, {}), "instance"));
  const std::string listed = fs::ReadFile(work + "/listed/databases.sql").value_or("");
  EXPECT_THAT(listed, AllOf(HasSubstr("CREATE DATABASE /*!32312 IF NOT EXISTS*/ `drv_shop`"),
                            HasSubstr("CREATE DATABASE /*!32312 IF NOT EXISTS*/ `drv_blog`"), HasSubstr("count_items"),
                            Not(HasSubstr("drv_other"))));
  // The instance dump also holds the server's own mysql database; that is the content Dump refuses
  // to produce for a host-managed target.
  EXPECT_THAT(fs::ReadFile(work + "/instance/instance.sql").value_or(""),
              AllOf(HasSubstr("`drv_other`"), HasSubstr("`drv_shop`"),
                    HasSubstr("CREATE DATABASE /*!32312 IF NOT "
                              "EXISTS*/ `mysql`")));

  // A second, freshly started server, so nothing from the source can be mistaken for restored
  // data.
  auto second = tk::MariaDB::Start();
  ASSERT_TRUE(second) << second.error().Text();
  tk::MariaDB& target = **second;
  // What the target held of a listed database is replaced.
  ASSERT_EQ(sql(target,
                "CREATE DATABASE drv_shop; CREATE TABLE drv_shop.items (id INT PRIMARY KEY, name TEXT);"
                "INSERT INTO drv_shop.items VALUES (3, 'stale');"),
            "");

  ASSERT_TRUE(restore(targetOf(target, {"drv_shop", "drv_blog"}), "listed"));
  // Only rows 1 and 2 may come back, so the stale row 3 made before the restore must be gone.
  EXPECT_EQ(sql(target, "SET NAMES utf8mb4; SELECT id, name FROM drv_shop.items ORDER BY id;"), kShopRows);
  EXPECT_EQ(sql(target, "SELECT name FROM drv_shop.first_item;"), "pen");
  EXPECT_EQ(sql(target, "CALL drv_shop.count_items();"), "2");
  EXPECT_EQ(sql(target, "SELECT title FROM drv_blog.posts;"), "hello");
  // After the listed restore, drv_other is still absent; the instance restore below is what brings
  // it.
  EXPECT_EQ(sql(target, "SHOW DATABASES LIKE 'drv_other';"), "");

  // The instance restore runs over the listed one, and drv_shop must still hold exactly the two
  // source rows.
  ASSERT_TRUE(restore(targetOf(target, {}), "instance"));
  EXPECT_EQ(sql(target, "SELECT i FROM drv_other.t;"), "42");
  EXPECT_EQ(sql(target, "SET NAMES utf8mb4; SELECT id, name FROM drv_shop.items ORDER BY id;"), kShopRows);

  // The commands the fake docker ran carried the password by name only.
  for (const auto& call : fake.Calls()) {
    // The password may appear in no argument, and each call must carry MYSQL_PWD, which
    // mysqlBaseEnv sets only for a target with a password.
    for (const std::string& a : call.args) EXPECT_THAT(a, Not(HasSubstr(source->Password())));
    EXPECT_EQ(call.env.count("MYSQL_PWD"), 1u);
  }
}

// A host-managed restore as an administrator that may not name other
// accounts as definers: every definer becomes that administrator, and the
// owner role gets the restored database, and only that one.
TEST_F(MariaDBDriver, HostManagedRestoreRewritesDefinersAndGrantsTheOwner) {
  // drv_definer holds every privilege and defines one object of each kind that carries a definer:
  // view, procedure, trigger and event. The trigger writes to drv_hm.log, so a later insert shows
  // whether it fired.
  ASSERT_EQ(sql(*source,
                "CREATE USER IF NOT EXISTS 'drv_definer'@'%' IDENTIFIED BY 'x';"
                "GRANT ALL PRIVILEGES ON *.* TO 'drv_definer'@'%';"
                "DROP DATABASE IF EXISTS drv_hm; CREATE DATABASE drv_hm;"
                "CREATE TABLE drv_hm.t (id INT PRIMARY KEY, v TEXT); CREATE TABLE drv_hm.log (id INT);"
                "INSERT INTO drv_hm.t VALUES (1, 'one');"
                "CREATE DEFINER=`drv_definer`@`%` VIEW drv_hm.vw AS SELECT id FROM drv_hm.t;"
                "CREATE DEFINER=`drv_definer`@`%` PROCEDURE drv_hm.pr() SELECT 1;"
                "CREATE DEFINER=`drv_definer`@`%` TRIGGER drv_hm.tr AFTER INSERT ON drv_hm.t FOR EACH ROW "
                "INSERT INTO drv_hm.log VALUES (NEW.id);"
                "CREATE DEFINER=`drv_definer`@`%` EVENT drv_hm.ev ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT 1;"),
            "");
  Target src = targetOf(*source, {"drv_hm"});
  src.HostManaged = true;
  // The dump is host-managed with a listed database, so it passes Dump's guard. The dump keeps the
  // original definer; only the restore rewrites it.
  ASSERT_TRUE(dump(src, "hm"));
  EXPECT_THAT(fs::ReadFile(work + "/hm/databases.sql").value_or(""), HasSubstr("DEFINER=`drv_definer`@`%`"));

  auto second = tk::MariaDB::Start();
  ASSERT_TRUE(second) << second.error().Text();
  tk::MariaDB& server = **second;
  // dbadmin has every privilege except SUPER and SET USER, so it cannot create objects defined by
  // another account. app_owner starts with no grants. drvxhm is a name that drv_hm, read as a
  // pattern, would match, because an underscore matches any one character.
  ASSERT_EQ(sql(server,
                "CREATE USER 'dbadmin'@'%' IDENTIFIED BY 'admin-pw';"
                "GRANT ALL PRIVILEGES ON *.* TO 'dbadmin'@'%' WITH GRANT OPTION;"
                "REVOKE SUPER, SET USER ON *.* FROM 'dbadmin'@'%';"
                "CREATE USER 'app_owner'@'%' IDENTIFIED BY 'owner-pw';"
                "CREATE DATABASE drvxhm;"),
            "");
  // HostManaged with an OwnerRole sends Restore to its host-managed path: the sed rewrite, then
  // the owner's grant.
  Target managed{.Host = server.Host(),
                 .Port = server.Port(),
                 .User = "dbadmin",
                 .Password = "admin-pw",
                 .Databases = {"drv_hm"},
                 .HostManaged = true,
                 .OwnerRole = "app_owner"};

  // The same file fed as it stands fails for this administrator: the
  // rewrite is what makes the restore possible.
  Target plain = managed;
  // With HostManaged off, the file goes to the client unchanged through the load script. Its exec
  // passes the client's failure on, and the error names the missing SET USER privilege.
  plain.HostManaged = false;
  Status st = restore(plain, "hm");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("SET USER"));

  ASSERT_TRUE(restore(managed, "hm"));
  // Each information_schema table must show dbadmin@% as the definer of the drv_hm object. That is
  // the account CURRENT_USER named when the rewritten file ran.
  for (const auto& [table, column, where] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"VIEWS", "DEFINER", "TABLE_SCHEMA"},
                                                                      {"ROUTINES", "DEFINER", "ROUTINE_SCHEMA"},
                                                                      {"TRIGGERS", "DEFINER", "TRIGGER_SCHEMA"},
                                                                      {"EVENTS", "DEFINER", "EVENT_SCHEMA"}}) {
    EXPECT_EQ(
        sql(server, "SELECT " + column + " FROM information_schema." + table + " WHERE " + where + " = 'drv_hm';"),
        "dbadmin@%")
        << table;
  }
  EXPECT_EQ(sql(server, "SELECT v FROM drv_hm.t;"), "one");

  // SHOW GRANTS, as the batch client prints it (a backslash doubled): the
  // underscore is escaped, so the grant is not a pattern over drvxhm.
  EXPECT_EQ(sql(server, "SHOW GRANTS FOR 'app_owner'@'%';"),
            "GRANT USAGE ON *.* TO `app_owner`@`%` IDENTIFIED BY PASSWORD '" +
                sql(server, "SELECT PASSWORD('owner-pw');") +
                "'\n"
                "GRANT ALL PRIVILEGES ON `drv\\\\_hm`.* TO `app_owner`@`%`");
  // The owner can insert, and the log count of 1 shows that the trigger, now defined by dbadmin,
  // fired for that insert.
  EXPECT_EQ(sqlAs(server, "app_owner", "owner-pw",
                  "INSERT INTO drv_hm.t VALUES (2, 'two'); SELECT COUNT(*) FROM drv_hm.log;"),
            "1");
  // Only drv_hm is visible to the owner. drvxhm would appear if the grant had been read as the
  // pattern drv_hm.
  EXPECT_EQ(sqlAs(server, "app_owner", "owner-pw", "SHOW DATABASES LIKE 'drv%';"), "drv_hm");
}

// A restore that cannot read its dump, or whose client refuses a statement of
// it, fails; the client stops at that statement, and a host-managed
// restore's grant never runs.
TEST_F(MariaDBDriver, RestoreFailures) {
  // drv_fail_owner is created with no grants, so any grant the restore gave would show up in SHOW
  // GRANTS below.
  ASSERT_EQ(sql(*source,
                "DROP USER IF EXISTS 'drv_fail_owner'@'%'; CREATE USER 'drv_fail_owner'@'%';"
                "DROP DATABASE IF EXISTS drv_fail;"),
            "");
  Target managed = targetOf(*source, {"drv_fail"});
  managed.HostManaged = true;
  managed.OwnerRole = "drv_fail_owner";
  const Target plain = targetOf(*source, {"drv_fail"});
  // A valid statement, a syntax error, then a statement that must never run. Because the client
  // stops at the error, drv_fail exists afterwards but holds no tables.
  const std::string bad = "CREATE DATABASE drv_fail; THIS IS NOT SQL; CREATE TABLE drv_fail.after (i INT);";
  // wantExit is the exit status text that the toolbox error must carry; want is a fragment of the
  // failing program's message.
  struct Case {
    std::string name;
    Target target;
    std::optional<std::string> file;  // the dump's content; none: no file
    std::string wantExit;
    std::string want;
  };
  // Without a file, the restore script's sed fails and its status returns on fd 3, so the script
  // prints its own line with the rewritten path and exits 1. The load script fails in the shell's
  // own input redirection, and the test expects status 2 and a message naming the file. Both
  // targets list databases, so both Descs name databases.sql.
  const std::vector<Case> cases = {
      {"host-managed, no dump file", managed, std::nullopt, "exit status 1",
       "mysql-restore: reading " + work + "/failing/databases.sql failed"},
      {"host-managed, a statement fails", managed, bad, "exit status 1", "ERROR 1064"},
      {"no dump file", plain, std::nullopt, "exit status 2", "databases.sql"},
      {"a statement fails", plain, bad, "exit status 1", "ERROR 1064"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The failing directory is rebuilt for each case, so a file written by an earlier case never
    // leaks into a no-file case.
    ASSERT_TRUE(fs::RemoveAll(work + "/failing"));
    ASSERT_TRUE(fs::MkdirAll(work + "/failing", 0755));
    if (tc.file) {
      ASSERT_TRUE(fs::WriteFile(work + "/failing/databases.sql", *tc.file, 0644));
    }
    // The calls are cleared so that the count of 1 below belongs to this case. For the
    // host-managed cases, that count means the grant Command never ran after the restore failed.
    fake.ClearCalls();
    Status st = restore(tc.target, "failing");
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), HasSubstr("toolbox mysql restore databases.sql: " + tc.wantExit));
    EXPECT_THAT(st.error().Text(), HasSubstr(tc.want));
    EXPECT_EQ(fake.Calls().size(), 1u);
    if (tc.file) {
      EXPECT_EQ(sql(*source, "SHOW TABLES IN drv_fail;"), "") << "the statement after the failing one ran";
    } else {
      EXPECT_THAT(sql(*source, "SHOW TABLES IN drv_fail;"), HasSubstr("Unknown database"));
    }
    // The owner must still hold only USAGE in every case, so no grant ran.
    EXPECT_EQ(sql(*source, "SHOW GRANTS FOR 'drv_fail_owner'@'%';"), "GRANT USAGE ON *.* TO `drv_fail_owner`@`%`");
    // Dropping drv_fail lets the next case's "Unknown database" check hold.
    ASSERT_EQ(sql(*source, "DROP DATABASE IF EXISTS drv_fail;"), "");
  }
  ASSERT_EQ(sql(*source, "DROP USER 'drv_fail_owner'@'%';"), "");
}

// Every Command picks the MariaDB program when the image has it and the
// MySQL one otherwise. PATH holds only the fake's directory, where each case
// puts the programs its image would have.
TEST(MySQLToolChooser, FallsBackToTheMySQLNames) {
  // This test uses its own fake docker instead of the fixture. Its isolated PATH shows only the
  // tools each case writes into the fake's directory.
  if (!haveMariaDB()) TAVRIN_SKIP_WITHOUT("mariadb-server is not installed");
  auto db = tk::SharedMariaDB();
  ASSERT_TRUE(db) << db.error().Text();
  tk::MariaDB& server = **db;
  ASSERT_EQ(sql(server,
                "DROP DATABASE IF EXISTS drv_chooser; CREATE DATABASE drv_chooser;"
                "CREATE TABLE drv_chooser.t (i INT); INSERT INTO drv_chooser.t VALUES (5);"
                "DROP USER IF EXISTS 'drv_chooser_owner'@'%'; CREATE USER 'drv_chooser_owner'@'%';"),
            "");
  // The programs of this machine, found before PATH is narrowed.
  const std::map<std::string, std::string> real = {
      {"dump", proc::LookPath("mariadb-dump")}, {"client", proc::LookPath("mariadb")}, {"sed", proc::LookPath("sed")}};
  fakedocker::FakeDocker fake(fakedocker::FakeDocker::Options{.isolated_path = true});
  ASSERT_TRUE(fake.ok());
  fake.SetScenario({.exec_run = true});
  // The scripts need sh and sed, and the narrowed PATH no longer reaches them, so both are
  // wrappers that exec the real programs.
  fake.WriteTool("sh", "exec /bin/sh \"$@\"\n");
  fake.WriteTool("sed", "exec " + real.at("sed") + " \"$@\"\n");
  auto w = fs::MakeTempDir("tavrin-mysql-chooser-");
  ASSERT_TRUE(w);
  const std::string work = *w;
  ASSERT_TRUE(fs::MkdirAll(work + "/d", 0755));
  toolbox::Toolbox tb{.Image = "mysql:8", .WorkDir = work};
  const std::string used = fake.dir() + "/used";
  // Each wrapper appends its own name to the used log and then execs the real program. A name
  // containing "dump" maps to the real mariadb-dump and any other name to the real mariadb; for
  // example, "mysqldump" runs mariadb-dump and "mysql" runs mariadb. The log therefore records the
  // name the chooser picked, while the real work still happens.
  auto tool = [&](const std::string& name) {
    const std::string& program = real.at(name.find("dump") != std::string::npos ? "dump" : "client");
    fake.WriteTool(name, "echo " + name + " >> '" + used + "'\nexec '" + program + "' \"$@\"\n");
  };

  Target t = targetOf(server, {"drv_chooser"});
  Target managed = t;
  managed.HostManaged = true;
  // An OwnerRole is needed here, because the host-managed restore fails before building any
  // Command when it has no owner.
  managed.OwnerRole = "drv_chooser_owner";
  struct Case {
    std::string name;
    std::vector<std::string> tools;
    std::function<Result<Commands>()> build;
    std::string want;  // the programs that ran, one a line
  };
  const Driver& d = mysqlDriverInstance();
  // A host-managed restore runs two Commands, the restore and the grant, and each chooses a
  // client, so its log holds two lines.
  const std::vector<Case> cases = {
      {"dump, both", {"mariadb-dump", "mysqldump"}, [&] { return d.Dump(t, "d"); }, "mariadb-dump\n"},
      {"dump, only mysqldump", {"mysqldump"}, [&] { return d.Dump(t, "d"); }, "mysqldump\n"},
      {"restore, both", {"mariadb", "mysql"}, [&] { return d.Restore(t, "d"); }, "mariadb\n"},
      {"restore, only mysql", {"mysql"}, [&] { return d.Restore(t, "d"); }, "mysql\n"},
      {"host-managed restore, only mysql", {"mysql"}, [&] { return d.Restore(managed, "d"); }, "mysql\nmysql\n"},
      {"host-managed restore, only mariadb",
       {"mariadb"},
       [&] { return d.Restore(managed, "d"); },
       "mariadb\nmariadb\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // All four names and the log are removed before each case, so only that case's tools exist and
    // the log holds only its own calls.
    for (const std::string name : {"mariadb-dump", "mysqldump", "mariadb", "mysql"}) fake.RemoveTool(name);
    (void)fs::Remove(used);
    for (const std::string& name : tc.tools) tool(name);
    auto cmds = tc.build();
    ASSERT_TRUE(cmds) << cmds.error().Text();
    Status st = tb.RunAll(Context::Background(), *cmds);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(fs::ReadFile(used).value_or(""), tc.want);
  }
  // The value 5 survives every dump and restore round trip through the chosen programs.
  EXPECT_EQ(sql(server, "SELECT i FROM drv_chooser.t;"), "5");

  // An image with neither program fails with the shell's word for it.
  for (const std::string name : {"mariadb-dump", "mysqldump", "mariadb", "mysql"}) fake.RemoveTool(name);
  // With no candidate present, the shell ends with status 127, its status for a command it cannot
  // find. Dump's Desc for a target with listed databases is "mysqldump databases.sql".
  Status st = tb.RunAll(Context::Background(), *d.Dump(t, "d"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("toolbox mysqldump databases.sql: exit status 127"));
  (void)fs::RemoveAll(work);
}

TEST(MySQLCommands, EnvironmentAndConnection) {
  // The port defaults to 3306 when Port is 0. MYSQL_PWD is set only for a non-empty password, and
  // a password with a space passes unchanged because it travels in the environment, not in argv.
  EXPECT_EQ(
      detail::mysqlBaseEnv(Target{.Host = "db", .Password = "p w"}),
      (std::map<std::string, std::string>{{"MYSQL_HOST", "db"}, {"MYSQL_TCP_PORT", "3306"}, {"MYSQL_PWD", "p w"}}));
  EXPECT_EQ(detail::mysqlBaseEnv(Target{.Host = "db", .Port = 3307}),
            (std::map<std::string, std::string>{{"MYSQL_HOST", "db"}, {"MYSQL_TCP_PORT", "3307"}}));
  // A target without a user gets no -u argument at all.
  EXPECT_EQ(detail::mysqlUserArgs(Target{.Host = "db"}),
            (std::vector<std::string>{"--protocol=TCP", "-h", "db", "-P", "3306"}));
}

}  // namespace
}  // namespace tavrin::backup::mysql_driver_test
