// The "mysql-readonly-user" handler: the command and script it builds, and
// what they do to a real MariaDB server through the real client.
#include "internal/link/mysql.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/link/testutil_test.h"
#include "internal/link/toolkit.h"
#include "testing/dbserver/mariadb.h"
#include "testing/fakedocker/fakedocker.h"

namespace tavrin::link {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// One const handler object serves every test.
const mysqlReadOnlyUser kMy;

// Fixes the image and network that appear in every recorded docker call; failAt and failure make a
// chosen run fail.
struct myRecorder : testutil::RecordingToolbox {
  myRecorder() : RecordingToolbox("mariadb:10.11.7", "tavrin-link-m") {}
};

// The baseline: link user reader/read-pass, administrator root/admin-pass, databases shop and
// stock, with alias db-link as the host.
Request myRequest(toolbox::Toolbox tb) {
  Request req;
  req.LinkID = "lnk-my";
  req.Kind = "database/mysql";
  req.Role = "PROVIDER";
  req.Alias = "db-link";
  req.Endpoint.Service = "db";
  req.Credential = {"reader", "read-pass"};
  req.Admin = {"root", "admin-pass"};
  req.Params = {{"databases", testutil::raw("[\"shop\",\"stock\"]")}};
  req.Toolbox = std::move(tb);
  return req;
}

// excludeTables is set only when the list is non-empty, so the parameter's absence is what selects
// the database-wide path.
revision::JSONObject myParams(const std::vector<std::string>& databases, const std::vector<std::string>& exclusions) {
  revision::JSONObject p = {{"databases", testutil::raw(nlohmann::json(databases).dump())}};
  if (!exclusions.empty()) p["excludeTables"] = testutil::raw(nlohmann::json(exclusions).dump());
  return p;
}

TEST(MySQLUser, Quoting) {
  EXPECT_EQ(detail::mysqlLiteral("o'neil"), "'o\\'neil'");
  // Both the backslash and the quote get a backslash, so a\'b becomes a\\\'b.
  EXPECT_EQ(detail::mysqlLiteral("a\\'b"), "'a\\\\\\'b'");  // the backslash doubled first
  EXPECT_EQ(detail::mysqlLiteral("back`tick\"dq"), "'back`tick\"dq'");
  EXPECT_EQ(detail::mysqlUser("o'neil"), "'o\\'neil'@'%'");
  EXPECT_EQ(detail::mysqlIdent("we`ird'\\"), "`we``ird'\\`");
  EXPECT_EQ(detail::escapeMySQL("x\\y'z"), "x\\\\y\\'z");
  // Where a grant takes a pattern, its wildcards and escape stand for
  // themselves.
  EXPECT_EQ(detail::mysqlGrantDatabase("shop"), "`shop`");
  // In my_db%\`x, "_", "%" and the backslash each get a backslash first, then the backtick is
  // doubled: `my\_db\%\\``x`.
  EXPECT_EQ(detail::mysqlGrantDatabase("my_db%\\`x"), "`my\\_db\\%\\\\``x`");
}

TEST(MySQLUser, PreconditionsRunNothing) {
  myRecorder rec;
  testutil::ExpectRefusals(
      kMy, [&] { return myRequest(rec.Toolbox()); },
      {
          {"no toolbox", [](Request& r) { r.Toolbox.reset(); }, "mysql-readonly-user requires a toolbox"},
          {"no user", [](Request& r) { r.Credential.Username = ""; }, "mysql-readonly-user: no link credential"},
          {"no password", [](Request& r) { r.Credential.Password = ""; }, "mysql-readonly-user: no link credential"},
          {"no database", [](Request& r) { r.Params = {{"database", testutil::raw("\"\"")}}; },
           "mysql-readonly-user: capability names no database"},
      });
  // A refusal never reaches the toolbox.
  EXPECT_THAT(rec.ran, IsEmpty());
}

TEST(MySQLUser, OneCommandWithoutExclusions) {
  myRecorder rec;
  Request req = myRequest(rec.Toolbox());
  auto res = kMy.Apply(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().Text();
  ASSERT_EQ(rec.ran.size(), 1u);
  // -i keeps stdin open for the script, and -e MYSQL_PWD names the variable without its value. sh
  // -c gets "mysql-tool" as $0 and "mariadb", "mysql" as $1 and $2: it runs $1 when command -v
  // finds it, otherwise $2, and passes the rest as the client's arguments.
  EXPECT_EQ(rec.ran[0].args,
            (std::vector<std::string>{"run",
                                      "--rm",
                                      "-i",
                                      "--network",
                                      "tavrin-link-m",
                                      "-e",
                                      "MYSQL_PWD",
                                      "mariadb:10.11.7",
                                      "sh",
                                      "-c",
                                      "c=\"$1\"; command -v \"$c\" >/dev/null 2>&1 || c=\"$2\"; shift 2; exec \"$c\" "
                                      "\"$@\"",
                                      "mysql-tool",
                                      "mariadb",
                                      "mysql",
                                      "-h",
                                      "db-link",
                                      "-P",
                                      "3306",
                                      "-u",
                                      "root",
                                      "--protocol=TCP"}));
  EXPECT_EQ(rec.ran[0].env, (std::vector<std::string>{"MYSQL_PWD=admin-pass"}));
  // The quoting-mode statement first, then CREATE and ALTER with the password, one GRANT per
  // database and a FLUSH.
  EXPECT_EQ(rec.ran[0].stdin_data,
            "SET SESSION sql_mode = TRIM(BOTH ',' FROM REPLACE(CONCAT(',', @@SESSION.sql_mode, ','), "
            "',NO_BACKSLASH_ESCAPES,', ','));\n"
            "CREATE USER IF NOT EXISTS 'reader'@'%' IDENTIFIED BY 'read-pass';\n"
            "ALTER USER 'reader'@'%' IDENTIFIED BY 'read-pass';\n"
            "GRANT SELECT ON `shop`.* TO 'reader'@'%';\n"
            "GRANT SELECT ON `stock`.* TO 'reader'@'%';\n"
            "FLUSH PRIVILEGES;\n");
  EXPECT_EQ(res->Exports, (Table{{"host", "db-link"},
                                 {"port", "3306"},
                                 {"database", "shop"},
                                 {"username", "reader"},
                                 {"jdbcUrl", "jdbc:mysql://db-link:3306/shop"}}));
  EXPECT_EQ(res->Secrets, (Table{{"password", "read-pass"}}));

  // A port of its own; the connect host before the alias.
  req.Endpoint.Port = 3307;
  req.ConnectHost = "10.0.0.9";
  res = kMy.Apply(Context::Background(), req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Exports.at("jdbcUrl"), "jdbc:mysql://10.0.0.9:3307/shop");
  // rec.ran[1] is the second Apply's run.
  EXPECT_THAT(rec.ran[1].args, ::testing::Contains("10.0.0.9"));
}

TEST(MySQLUser, ExclusionsGrantTableByTableInTheNamedDatabasesOnly) {
  // The account's quote is escaped, 'st`ock' needs no escaping as a literal but has its backtick
  // doubled as an identifier, and "*.sec'ret" becomes '%.sec\'ret'.
  const std::string sql = detail::mysqluser::grantSQL("o'neil", "p", {"shop", "st`ock"}, {"shop.audit_*", "*.sec'ret"});
  EXPECT_EQ(sql,
            "CREATE USER IF NOT EXISTS 'o\\'neil'@'%' IDENTIFIED BY 'p';\n"
            "ALTER USER 'o\\'neil'@'%' IDENTIFIED BY 'p';\n"
            "USE `shop`;\n"
            "DROP PROCEDURE IF EXISTS tavrin_link_exclude;\n"
            "DELIMITER //\n"
            "CREATE PROCEDURE tavrin_link_exclude()\n"
            "BEGIN\n"
            "  DECLARE done INT DEFAULT 0;\n"
            "  DECLARE s VARCHAR(255);\n"
            "  DECLARE t VARCHAR(255);\n"
            "  DECLARE excluded INT;\n"
            "  DECLARE cur CURSOR FOR SELECT table_schema, table_name, "
            "(CAST(CONCAT(table_schema, '.', table_name) AS BINARY) LIKE 'shop.audit_%' OR "
            "CAST(CONCAT(table_schema, '.', table_name) AS BINARY) LIKE '%.sec\\'ret') "
            "FROM information_schema.tables WHERE CAST(table_schema AS BINARY) IN ('shop', 'st`ock');\n"
            "  DECLARE CONTINUE HANDLER FOR NOT FOUND SET done = 1;\n"
            "  DECLARE CONTINUE HANDLER FOR 1141, 1147 BEGIN END;\n"
            "  REVOKE SELECT ON `shop`.* FROM 'o\\'neil'@'%';\n"
            "  REVOKE SELECT ON `st``ock`.* FROM 'o\\'neil'@'%';\n"
            "  OPEN cur;\n"
            "  tables: LOOP\n"
            "    FETCH cur INTO s, t, excluded;\n"
            "    IF done THEN LEAVE tables; END IF;\n"
            "    IF excluded THEN\n"
            "      SET @sql = CONCAT('REVOKE SELECT ON ', '`', REPLACE(s, '`', '``'), '`.`', REPLACE(t, '`', '``'), "
            "'`', ' FROM ', '\\'o\\\\\\'neil\\'@\\'%\\'');\n"
            "    ELSE\n"
            "      SET @sql = CONCAT('GRANT SELECT ON ', '`', REPLACE(s, '`', '``'), '`.`', REPLACE(t, '`', '``'), "
            "'`', ' TO ', '\\'o\\\\\\'neil\\'@\\'%\\'');\n"
            "    END IF;\n"
            "    PREPARE stmt FROM @sql;\n"
            "    EXECUTE stmt;\n"
            "    DEALLOCATE PREPARE stmt;\n"
            "  END LOOP;\n"
            "  CLOSE cur;\n"
            "END //\n"
            "DELIMITER ;\n"
            "CALL tavrin_link_exclude();\n"
            "DROP PROCEDURE IF EXISTS tavrin_link_exclude;\n"
            "FLUSH PRIVILEGES;\n");
  // With exclusions no database-wide grant appears at all.
  EXPECT_THAT(sql, Not(HasSubstr("GRANT SELECT ON `shop`.*")));
}

TEST(MySQLUser, PreviousCredentialDropsTheOldAccount) {
  struct Case {
    std::string name;
    std::optional<Credential> previous;
    std::string tail;
  };
  // The drop of another user comes after the grant's FLUSH and brings a FLUSH of its own; an empty
  // or same-named previous user adds nothing.
  const std::vector<Case> cases = {
      {"none", std::nullopt, "GRANT SELECT ON `stock`.* TO 'reader'@'%';\nFLUSH PRIVILEGES;\n"},
      {"same user", Credential{"reader", "x"}, "GRANT SELECT ON `stock`.* TO 'reader'@'%';\nFLUSH PRIVILEGES;\n"},
      {"empty user", Credential{"", "x"}, "GRANT SELECT ON `stock`.* TO 'reader'@'%';\nFLUSH PRIVILEGES;\n"},
      {"another user", Credential{"old'one", ""},
       "FLUSH PRIVILEGES;\nDROP USER IF EXISTS 'old\\'one'@'%';\nFLUSH PRIVILEGES;\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    myRecorder rec;
    Request req = myRequest(rec.Toolbox());
    req.PreviousCredential = tc.previous;
    ASSERT_TRUE(kMy.Apply(Context::Background(), req));
    ASSERT_EQ(rec.ran.size(), 1u);
    EXPECT_TRUE(rec.ran[0].stdin_data.ends_with(tc.tail)) << rec.ran[0].stdin_data;
  }
}

TEST(MySQLUser, FailureAndRevoke) {
  myRecorder failing;
  // The first run fails with this text, and Apply passes it back unchanged.
  failing.failAt = 0;
  failing.failure = "toolbox grant read-only: exit status 1: ERROR 1044 (42000) at line 4: Access denied";
  auto res = kMy.Apply(Context::Background(), myRequest(failing.Toolbox()));
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Text(), StartsWith("toolbox grant read-only: exit status 1: ERROR 1044"));

  myRecorder rec;
  Request req = myRequest(rec.Toolbox());
  // Revoke needs no link password: the administrator's MYSQL_PWD is the only environment entry.
  req.Credential.Password = "";
  ASSERT_TRUE(kMy.Revoke(Context::Background(), req));
  ASSERT_EQ(rec.ran.size(), 1u);
  EXPECT_THAT(rec.ran[0].stdin_data, HasSubstr("DROP USER IF EXISTS 'reader'@'%';\nFLUSH PRIVILEGES;\n"));
  EXPECT_EQ(rec.ran[0].env, (std::vector<std::string>{"MYSQL_PWD=admin-pass"}));

  myRecorder none;
  Request noUser = myRequest(none.Toolbox());
  noUser.Credential.Username = "";
  // Neither a missing user name nor a missing toolbox runs anything, and both count as success.
  EXPECT_TRUE(kMy.Revoke(Context::Background(), noUser));
  Request noToolbox = myRequest(none.Toolbox());
  noToolbox.Toolbox.reset();
  EXPECT_TRUE(kMy.Revoke(Context::Background(), noToolbox));
  EXPECT_THAT(none.ran, IsEmpty());
}

// ---- On a real server: the fake docker runs the toolbox's client here ----

class MariaDBServer : public testutil::ToolsRunHere {
 protected:
  // The shared server must exist before the tool-running setup begins.
  void SetUp() override {
    auto db = testkit::SharedMariaDB();
    ASSERT_TRUE(db) << db.error().Text();
    server = *db;
    ToolsRunHere::SetUp();
  }

  // The request connects straight to the test server's host and port, and the toolbox's client
  // runs here on the host.
  Request serverRequest(const std::string& user, const std::string& password, revision::JSONObject params) {
    return serverRequestTo(server->Host(), server->Port(), {server->Admin(), server->Password()}, {user, password},
                           std::move(params), testutil::ComposeToolbox("mariadb:10.11.7", "tavrin-link-m"));
  }
  // The administrator's answer, or the error text. The session reads
  // backslashes as escapes, whatever the server's mode.
  std::string admin(const std::string& sql) {
    // The quoting-mode prefix lets the test's own mysqlLiteral text mean the same as in the
    // handler's scripts, whatever the global mode.
    auto r = server->SQL(std::string(detail::kMySQLQuotingMode) + sql);
    // Errors become "ERROR ..." text, so an empty string means a statement ran and printed
    // nothing.
    return r ? std::string(TrimSpace(*r)) : "ERROR " + r.error().Text();
  }
  // The account's answer, or the error text.
  std::string as(const std::string& user, const std::string& password, const std::string& sql) {
    auto r = server->SQLAs(user, password, sql);
    return r ? std::string(TrimSpace(*r)) : "ERROR " + r.error().Text();
  }
  // Counts rows by User alone, over any host.
  bool accountExists(const std::string& user) {
    return admin("SELECT COUNT(*) FROM mysql.user WHERE User = " + detail::mysqlLiteral(user) + ";") == "1";
  }
  std::string grantsOf(const std::string& user) { return admin("SHOW GRANTS FOR " + detail::mysqlUser(user) + ";"); }

  testkit::MariaDB* server = nullptr;
};

TEST_F(MariaDBServer, ReadOnlyUserLifecycle) {
  // shop and Shop are separate databases. audit, audit_log, auditx and AUDIT_2 test "_" as one
  // character and the case of names.
  ASSERT_EQ(admin("DROP DATABASE IF EXISTS shop; DROP DATABASE IF EXISTS Shop; DROP DATABASE IF EXISTS other;"
                  "CREATE DATABASE shop; CREATE DATABASE Shop; CREATE DATABASE other;"
                  "CREATE TABLE shop.items (id INT PRIMARY KEY, name TEXT); INSERT INTO shop.items VALUES (1, 'pen');"
                  "CREATE TABLE shop.audit (id INT); CREATE TABLE shop.audit_log (id INT);"
                  "CREATE TABLE shop.auditx (id INT); CREATE TABLE shop.AUDIT_2 (id INT);"
                  "CREATE TABLE Shop.items (id INT); CREATE TABLE other.items (id INT);"),
            "");
  // Without exclusions: the named database whole, nothing else.
  Request req = serverRequest("shop_reader", "first-pass", myParams({"shop"}, {}));
  auto res = kMy.Apply(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Exports.at("jdbcUrl"), "jdbc:mysql://127.0.0.1:" + std::to_string(server->Port()) + "/shop");
  EXPECT_EQ(as("shop_reader", "first-pass", "SELECT name FROM shop.items;"), "pen");
  EXPECT_EQ(as("shop_reader", "first-pass", "SELECT COUNT(*) FROM shop.audit_log;"), "0");
  for (const std::string& write :
       {std::string("INSERT INTO shop.items VALUES (2, 'x');"), std::string("UPDATE shop.items SET name = 'x';"),
        std::string("DELETE FROM shop.items;"), std::string("CREATE TABLE shop.mine (i INT);"),
        std::string("DROP TABLE shop.audit;")}) {
    EXPECT_THAT(as("shop_reader", "first-pass", write), HasSubstr("denied")) << write;
  }
  // The grant reaches neither another database nor Shop, which differs from shop only in case.
  EXPECT_THAT(as("shop_reader", "first-pass", "SELECT 1 FROM other.items;"), HasSubstr("denied"));
  EXPECT_THAT(as("shop_reader", "first-pass", "SELECT 1 FROM Shop.items;"), HasSubstr("denied"));

  // An underscore in a database name is no wildcard: the grant on shop_x
  // does not reach shopAx.
  ASSERT_EQ(admin("DROP DATABASE IF EXISTS shop_x; DROP DATABASE IF EXISTS shopAx;"
                  "CREATE DATABASE shop_x; CREATE DATABASE shopAx;"
                  "CREATE TABLE shop_x.t (i INT); CREATE TABLE shopAx.t (i INT);"),
            "");
  // The grant on `shop\_x` does not reach shopAx.
  ASSERT_TRUE(kMy.Apply(Context::Background(), serverRequest("x_reader", "x-pass", myParams({"shop_x"}, {}))));
  EXPECT_EQ(as("x_reader", "x-pass", "SELECT COUNT(*) FROM shop_x.t;"), "0");
  EXPECT_THAT(as("x_reader", "x-pass", "SELECT 1 FROM shopAx.t;"), HasSubstr("denied"));
  // Revoke needs neither the password nor any parameter.
  ASSERT_TRUE(kMy.Revoke(Context::Background(), serverRequest("x_reader", "", {})));

  // With exclusions: table by table, exactly the matching tables left out
  // ("_" matches one character, names compare with their case), and the
  // database-wide grant taken back.
  req.Params = myParams({"shop"}, {"shop.audit_*", "*.items_none"});
  res = kMy.Apply(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(as("shop_reader", "first-pass", "SELECT name FROM shop.items;"), "pen");
  EXPECT_EQ(as("shop_reader", "first-pass", "SELECT COUNT(*) FROM shop.audit;"), "0");
  EXPECT_EQ(as("shop_reader", "first-pass", "SELECT COUNT(*) FROM shop.AUDIT_2;"), "0");
  EXPECT_THAT(as("shop_reader", "first-pass", "SELECT 1 FROM shop.audit_log;"), HasSubstr("denied"));
  EXPECT_THAT(as("shop_reader", "first-pass", "SELECT 1 FROM shop.auditx;"), HasSubstr("denied"));
  EXPECT_THAT(as("shop_reader", "first-pass", "SELECT 1 FROM Shop.items;"), HasSubstr("denied"));
  EXPECT_THAT(as("shop_reader", "first-pass", "SELECT 1 FROM other.items;"), HasSubstr("denied"));
  EXPECT_THAT(as("shop_reader", "first-pass", "INSERT INTO shop.items VALUES (3, 'y');"), HasSubstr("denied"));
  const std::string grants = grantsOf("shop_reader");
  EXPECT_THAT(grants, Not(HasSubstr("`shop`.*")));
  EXPECT_THAT(grants, HasSubstr("GRANT SELECT ON `shop`.`items` TO `shop_reader`@`%`"));
  // The helper procedure is gone again.
  EXPECT_EQ(admin("SELECT COUNT(*) FROM information_schema.routines WHERE routine_name = 'tavrin_link_exclude';"), "0");

  // The same request again leaves the grants as they were.
  ASSERT_TRUE(kMy.Apply(Context::Background(), req));
  EXPECT_EQ(grantsOf("shop_reader"), grants);

  // Narrower exclusions give back what they no longer name; none at all
  // brings the database-wide grant back.
  req.Params = myParams({"shop"}, {"shop.audit_log"});
  ASSERT_TRUE(kMy.Apply(Context::Background(), req));
  EXPECT_EQ(as("shop_reader", "first-pass", "SELECT COUNT(*) FROM shop.auditx;"), "0");
  EXPECT_THAT(as("shop_reader", "first-pass", "SELECT 1 FROM shop.audit_log;"), HasSubstr("denied"));
  // Without exclusions the database-wide grant returns, and it covers audit_log again.
  req.Params = myParams({"shop"}, {});
  ASSERT_TRUE(kMy.Apply(Context::Background(), req));
  EXPECT_EQ(as("shop_reader", "first-pass", "SELECT COUNT(*) FROM shop.audit_log;"), "0");
  EXPECT_THAT(grantsOf("shop_reader"), HasSubstr("GRANT SELECT ON `shop`.* TO `shop_reader`@`%`"));

  // A new password: only the new one logs in.
  req.Credential.Password = "second-pass";
  ASSERT_TRUE(kMy.Apply(Context::Background(), req));
  EXPECT_THAT(as("shop_reader", "first-pass", "SELECT 1;"), HasSubstr("Access denied"));
  EXPECT_EQ(as("shop_reader", "second-pass", "SELECT 1;"), "1");

  // A rotation: the new account is made, the previous one dropped.
  Request rotated = serverRequest("shop_reader_2", "third-pass", myParams({"shop"}, {}));
  // shop_reader differs from the new user, so the script drops it after creating shop_reader_2.
  rotated.PreviousCredential = Credential{"shop_reader", "second-pass"};
  auto rot = kMy.Apply(Context::Background(), rotated);
  ASSERT_TRUE(rot) << rot.error().Text();
  EXPECT_TRUE(accountExists("shop_reader_2"));
  EXPECT_FALSE(accountExists("shop_reader"));
  EXPECT_EQ(as("shop_reader_2", "third-pass", "SELECT name FROM shop.items;"), "pen");

  // Revoke drops the account; a second revoke finds nothing to do.
  auto rv = kMy.Revoke(Context::Background(), rotated);
  ASSERT_TRUE(rv) << rv.error().Text();
  EXPECT_FALSE(accountExists("shop_reader_2"));
  // DROP USER IF EXISTS makes the second revoke succeed as well.
  EXPECT_TRUE(kMy.Revoke(Context::Background(), rotated));

  // A wrong administrator password fails with the client's own words.
  Request wrong = serverRequest("x_reader", "p", myParams({"shop"}, {}));
  wrong.Admin.Password = "not-it";
  auto denied = kMy.Apply(Context::Background(), wrong);
  ASSERT_FALSE(denied);
  EXPECT_THAT(denied.error().Text(), StartsWith("toolbox grant read-only: "));
  // The client's own "Access denied" comes back after the run's description.
  EXPECT_THAT(denied.error().Text(), HasSubstr("Access denied"));

  // Every client ran in a tool container of the client image, the password
  // in its environment and nowhere on its command line.
  for (const auto& c : fake.Calls()) {
    EXPECT_THAT(c.args, ::testing::Contains("mariadb:10.11.7"));
    EXPECT_TRUE(c.env.contains("MYSQL_PWD"));
    for (const auto& a : c.args) EXPECT_THAT(a, Not(HasSubstr("pass")));
  }
}

// A quote, a backslash and a backtick in every name, with the server reading
// backslashes as escapes and with it reading them as plain characters.
TEST_F(MariaDBServer, HostileNamesReachTheServerIntactInEveryQuotingMode) {
  const std::string db = "sh'op\\`db\"";
  const std::string user = "o'ne\\il`x";
  // The password holds a quote, a backslash, a backtick, a double quote and a further statement.
  // The check that no "injected" account exists shows that it stayed inside its literal.
  const std::string password = "pa'ss\\`\"; CREATE USER injected; -- ";
  ASSERT_EQ(
      admin("DROP DATABASE IF EXISTS " + detail::mysqlIdent(db) + "; CREATE DATABASE " + detail::mysqlIdent(db) +
            "; CREATE TABLE " + detail::mysqlIdent(db) + ".`t'\\` (v TEXT); CREATE TABLE " + detail::mysqlIdent(db) +
            ".`hidden` (v TEXT); INSERT INTO " + detail::mysqlIdent(db) + ".`t'\\` VALUES ('inside');"),
      "");
  // Once with backslash escapes off and ANSI_QUOTES on, once with neither. Each script re-enables
  // escapes for its session, and it quotes strings only with single quotes and identifiers only
  // with backticks, so ANSI_QUOTES changes none of them.
  for (const std::string& mode : {std::string("NO_BACKSLASH_ESCAPES,ANSI_QUOTES"), std::string("")}) {
    SCOPED_TRACE("sql_mode " + mode);
    ASSERT_EQ(admin("SET GLOBAL sql_mode = '" + mode + "';"), "");
    // The second parameter set takes the procedure path, with a pattern that itself holds a quote
    // and a backslash.
    for (const auto& params : {myParams({db}, {}), myParams({db}, {"*.hid'den\\"})}) {
      Request req = serverRequest(user, password, params);
      auto res = kMy.Apply(Context::Background(), req);
      ASSERT_TRUE(res) << res.error().Text();
      EXPECT_TRUE(accountExists(user));
      EXPECT_FALSE(accountExists("injected"));
      EXPECT_EQ(as(user, password, "SELECT v FROM " + detail::mysqlIdent(db) + ".`t'\\`;"), "inside") << grantsOf(user);
      auto rv = kMy.Revoke(Context::Background(), req);
      ASSERT_TRUE(rv) << rv.error().Text();
      EXPECT_FALSE(accountExists(user));
    }
  }
  // Restores the global mode that the loop changed.
  ASSERT_EQ(admin("SET GLOBAL sql_mode = DEFAULT; DROP DATABASE " + detail::mysqlIdent(db) + ";"), "");
}

// The client chooser runs "mariadb" when the image has it and "mysql"
// otherwise. PATH holds only the fake's directory, where each test puts the
// tools an image would have.
TEST(MySQLClientChooser, FallsBackWhenOneClientIsMissing) {
  auto db = testkit::SharedMariaDB();
  ASSERT_TRUE(db) << db.error().Text();
  testkit::MariaDB& server = **db;
  ASSERT_EQ(TrimSpace(server.SQL("DROP DATABASE IF EXISTS chooser; CREATE DATABASE chooser;").value_or("x")), "");
  // The real client binary, found on the test host's own PATH.
  const std::string client = proc::LookPath("mariadb").empty() ? proc::LookPath("mysql") : proc::LookPath("mariadb");
  ASSERT_FALSE(client.empty());

  // The isolated PATH lets the image's "tools" be only the files written into the fake directory.
  fakedocker::FakeDocker fake(fakedocker::FakeDocker::Options{.isolated_path = true});
  ASSERT_TRUE(fake.ok());
  fake.SetScenario({.exec_run = true});
  // With PATH isolated, sh itself must be provided as a tool for the chooser to run.
  fake.WriteTool("sh", "exec /bin/sh \"$@\"\n");
  const std::string used = fake.dir() + "/used";
  // Each wrapper appends its own name to the log file, then execs the real client with the same
  // arguments.
  auto tool = [&](const std::string& name) {
    fake.WriteTool(name, "echo " + name + " >> '" + used + "'\nexec '" + client + "' \"$@\"\n");
  };

  Request req;
  req.ConnectHost = server.Host();
  req.Endpoint.Port = server.Port();
  req.Admin = {server.Admin(), server.Password()};
  req.Credential = {"chooser_reader", "chooser-pass"};
  req.Params = myParams({"chooser"}, {});
  // The image name plays no part here; only the tools present decide which client runs.
  req.Toolbox = testutil::ComposeToolbox("mysql:8", "tavrin-link-m");

  struct Case {
    std::string name;
    std::vector<std::string> tools;
    std::string want;  // the client that ran; empty: the command fails
  };
  const std::vector<Case> cases = {
      {"both", {"mariadb", "mysql"}, "mariadb"},
      {"only mysql", {"mysql"}, "mysql"},
      {"only mariadb", {"mariadb"}, "mariadb"},
      {"neither", {}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Every case starts with neither client present and an empty log.
    fake.RemoveTool("mariadb");
    fake.RemoveTool("mysql");
    (void)fs::Remove(used);
    for (const std::string& t : tc.tools) tool(t);
    auto res = kMy.Apply(Context::Background(), req);
    if (tc.want.empty()) {
      ASSERT_FALSE(res);
      // With neither tool present the chooser falls back to "mysql", which cannot be found. The
      // shell exits 127, and its message names mysql.
      EXPECT_THAT(res.error().Text(), StartsWith("toolbox grant read-only: exit status 127: "));
      EXPECT_THAT(res.error().Text(), HasSubstr("mysql"));
      continue;
    }
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(TrimSpace(fs::ReadFile(used).value_or("")), tc.want);
    // The reader can log in, and no default database is chosen for it.
    EXPECT_EQ(TrimSpace(server.SQLAs("chooser_reader", "chooser-pass", "SELECT DATABASE() IS NULL;").value_or("")),
              "1");
  }
  // The last case removed both clients, so one is put back before Revoke runs.
  tool("mariadb");
  auto rv = kMy.Revoke(Context::Background(), req);
  EXPECT_TRUE(rv) << rv.error().Text();
  EXPECT_EQ(TrimSpace(server.SQL("SELECT COUNT(*) FROM mysql.user WHERE User = 'chooser_reader';").value_or("")), "0");
}

}  // namespace
}  // namespace tavrin::link
