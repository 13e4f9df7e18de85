// Reading SHOW GRANTS lines as MariaDB and MySQL write them: quoted names
// and their escaping, LIKE patterns of database grants, role grants that
// carry nothing, and what a restore's admin account lacks.
#include "internal/agentloop/ops/mysql_grants.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrin::ops {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Scope = grantLine::Scope;

// Each case pairs a line as the server writes it with what parseGrantLine must make of it. A case
// with no scope expects no result, and its other fields go unread. The literals hold the server's
// own text, not the client's batch form, so a doubled backslash in source is one backslash on the
// line.
TEST(ParseGrantLine, ReadsScopePrivilegesAndGrantOptionAsTheServerQuotesThem) {
  struct Case {
    std::string line;
    std::optional<Scope> scope;  // none: not a privilege grant
    // Defaulted so that shorter cases may stop after the scope or the privileges; a case that
    // leaves out grantOpt expects false.
    std::string pattern{};
    std::set<std::string> privs{};
    bool grantOpt = false;
  };
  // A GRANT OPTION named in the privilege list sets grantOpt just as WITH GRANT OPTION does, and
  // it also stays in privs, as the case on the "d" database shows.
  const std::vector<Case> cases = {
      {"GRANT ALL PRIVILEGES ON *.* TO `root`@`localhost` IDENTIFIED BY PASSWORD '*AB12' WITH GRANT OPTION",
       Scope::Global,
       "",
       {"ALL PRIVILEGES"},
       true},
      {"GRANT USAGE ON *.* TO `app`@`%`", Scope::Global, "", {"USAGE"}, false},
      {"  grant select, insert on *.* to app@'%'  ", Scope::Global, "", {"SELECT", "INSERT"}, false},
      // MySQL 8 lists its dynamic privileges without blanks.
      {"GRANT BACKUP_ADMIN,BINLOG_ADMIN ON *.* TO `u`@`%`", Scope::Global, "", {"BACKUP_ADMIN", "BINLOG_ADMIN"}},
      {"GRANT REPLICATION SLAVE, BINLOG MONITOR ON *.* TO `r`@`%`",
       Scope::Global,
       "",
       {"REPLICATION SLAVE", "BINLOG MONITOR"}},
      // The pattern keeps the server's escapes; the quotes go.
      {"GRANT ALL PRIVILEGES ON `app\\_db`.* TO `u`@`%`", Scope::Database, "app\\_db", {"ALL PRIVILEGES"}},
      {"GRANT CREATE, DROP, ALTER ON `app%`.* TO `u`@`%` WITH GRANT OPTION",
       Scope::Database,
       "app%",
       {"CREATE", "DROP", "ALTER"},
       true},
      {"GRANT CREATE, GRANT OPTION ON `d`.* TO `u`@`%`", Scope::Database, "d", {"CREATE", "GRANT OPTION"}, true},
      // A dot, a doubled backquote and multi-byte letters inside the name.
      {"GRANT SELECT ON `my.db`.* TO `u`@`%`", Scope::Database, "my.db", {"SELECT"}},
      {"GRANT SELECT ON `a``b`.* TO `u`@`%`", Scope::Database, "a`b", {"SELECT"}},
      {"GRANT SELECT ON `données_é`.* TO `u`@`%`", Scope::Database, "données_é", {"SELECT"}},
      {"GRANT SELECT ON `ab\\`.* TO `u`@`%`", Scope::Database, "ab\\", {"SELECT"}},
      {"GRANT SELECT ON app.* TO u@'%'", Scope::Database, "app", {"SELECT"}},
      // Tables, routines and proxies are neither.
      {"GRANT SELECT (`a`, `b`), INSERT ON `db`.`t` TO `u`@`%`", Scope::Other, "", {"SELECT", "INSERT"}},
      {"GRANT EXECUTE ON PROCEDURE `db`.`p` TO `u`@`%`", Scope::Other, "", {"EXECUTE"}},
      {"GRANT SELECT ON TABLE `db`.* TO `u`@`%`", Scope::Other, "", {"SELECT"}},
      {"GRANT PROXY ON ''@'%' TO 'root'@'localhost' WITH GRANT OPTION", Scope::Other, "", {"PROXY"}, true},
      // Words inside quotes are never read as the grant's own.
      {"GRANT USAGE ON *.* TO `with grant option`@`%`", Scope::Global, "", {"USAGE"}, false},
      {"GRANT USAGE ON *.* TO `u`@`%` IDENTIFIED BY PASSWORD 'x WITH GRANT OPTION'", Scope::Global, "", {"USAGE"}},
      // Role grants, other statements and broken lines.
      {"GRANT `dba` TO `u`@`%`", std::nullopt},
      {"GRANT dba TO u@'%'", std::nullopt},
      {"GRANT `x ON *.* TO y` TO `u`@`%`", std::nullopt},
      {"GRANT `r1`,`r2` TO `u`@`%` WITH ADMIN OPTION", std::nullopt},
      {"SET DEFAULT ROLE `dba` FOR `u`@`%`", std::nullopt},
      {"GRANT ALL ON `open.* TO `u`@`%`", std::nullopt},
      {"GRANT ALL ON *.*", std::nullopt},
      {"GRANT ON *.* TO u", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    auto g = parseGrantLine(tc.line);
    // ASSERT_EQ returns from the whole test body, so the first case whose presence is wrong ends
    // the table, and the trace names that line.
    ASSERT_EQ(g.has_value(), tc.scope.has_value());
    if (!g) continue;
    // Dereferencing the expected scope is sound here: the assertion above matched its presence to
    // g's, and g is present.
    EXPECT_EQ(g->scope, *tc.scope);
    EXPECT_EQ(g->pattern, tc.pattern);
    EXPECT_EQ(g->privileges.privs, tc.privs);
    EXPECT_EQ(g->privileges.grantOpt, tc.grantOpt);
  }
}

TEST(MysqlLike, EscapesWildcardsAndMultiByteCharacters) {
  // "_" counts characters, not bytes: it matches the two-byte é, while "__" does not. A lone 0xff
  // byte also counts as one character.
  struct Case {
    std::string pattern, name;
    bool match;
  };
  // "a\xff" and "c" are separate literals because a hex escape would take the following c as one
  // more hex digit.
  const std::vector<Case> cases = {
      {"app_db", "app_db", true},
      {"app_db", "appXdb", true},
      {"app\\_db", "app_db", true},
      {"app\\_db", "appXdb", false},
      {"app%", "app", true},
      {"app%", "app_2", true},
      {"app%", "myapp", false},
      {"%app", "myapp", true},
      {"a%b%c", "axxbyyc", true},
      {"a%b%c", "axxbyy", false},
      {"%", "", true},
      {"", "", true},
      {"", "a", false},
      {"\\%", "%", true},
      {"\\%", "x", false},
      {"app", "App", false},
      {"ab\\", "ab\\", true},
      {"ab\\", "ab", false},
      {"donn_es", "données", true},
      {"données_", "donnéesé", true},
      {"données_", "données", false},
      {"_", "é", true},
      {"__", "é", false},
      {"a_c",
       "a\xff"
       "c",
       true},
      {"%%%%%%%%%%%%%%%%%%%%%%%%b", std::string(200, 'a'), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.pattern + " ~ " + tc.name);
    EXPECT_EQ(mysqlLike(tc.pattern, tc.name), tc.match);
  }
}

// Only the four batch escapes are undone. Backslash before "_", "%" or "x" stays as printed, and
// so does a lone backslash at the very end, while a doubled one at the end becomes one. The NUL
// case builds its string with an explicit length of 7, since a C string would end at the \0.
TEST(UnescapeBatchLine, UndoesTheClientsBatchEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GRANT ALL ON `app\\\\_db`.*", "GRANT ALL ON `app\\_db`.*"},
      {"a\\tb\\nc\\0d", std::string("a\tb\nc\0d", 7)},
      {"\\_ \\% \\x", "\\_ \\% \\x"},
      {"ends in \\", "ends in \\"},
      {"ends in \\\\", "ends in \\"},
  };
  for (const auto& [printed, server] : cases) {
    SCOPED_TRACE(printed);
    EXPECT_EQ(unescapeBatchLine(printed), server);
  }
}

// The lines as the client prints them in batch mode.
TEST(MysqlGrantsMissing, NamesWhatARestoreNeedsInOrder) {
  // Unlike the parseGrantLine cases, these lines are in batch form: four backslashes in source are
  // the client's escaped backslash, which becomes the server's single LIKE escape.
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> databases;
    std::vector<std::string> missing;
  };
  // In the escaped-underscore case, ALL PRIVILEGES on app_db still leaves GRANT OPTION missing,
  // and appXdb, which the literal "_" does not match, lacks all four. In the add-up case, CREATE
  // comes from *.*, DROP from app, and ALTER with GRANT OPTION from ap_, whose "_" matches the
  // second p. A blank line yields no scope, so everything is listed, CREATE USER first.
  const std::vector<Case> cases = {
      {"everything with grant option",
       {"GRANT ALL PRIVILEGES ON *.* TO `a`@`%` WITH GRANT OPTION"},
       {"app", "other"},
       {}},
      {"the escaped underscore covers one database only",
       {"GRANT USAGE ON *.* TO `a`@`%`", "GRANT ALL PRIVILEGES ON `app\\\\_db`.* TO `a`@`%`"},
       {"app_db", "appXdb"},
       {"CREATE USER", "GRANT OPTION on app_db", "CREATE on appXdb", "DROP on appXdb", "ALTER on appXdb",
        "GRANT OPTION on appXdb"}},
      {"a wildcard pattern",
       {"GRANT CREATE USER ON *.* TO `a`@`%`", "GRANT CREATE, DROP, ALTER ON `app%`.* TO `a`@`%` WITH GRANT OPTION"},
       {"app", "app_2", "myapp"},
       {"CREATE on myapp", "DROP on myapp", "ALTER on myapp", "GRANT OPTION on myapp"}},
      {"global and database grants add up",
       {"GRANT CREATE USER, CREATE ON *.* TO `a`@`%`", "GRANT DROP ON `app`.* TO `a`@`%`",
        "GRANT ALTER ON `ap_`.* TO `a`@`%` WITH GRANT OPTION"},
       {"app"},
       {}},
      {"no databases: create user alone", {"GRANT SELECT ON *.* TO `a`@`%`"}, {}, {"CREATE USER"}},
      {"a role grant adds nothing",
       {"GRANT `dba` TO `a`@`%`", "GRANT CREATE USER ON *.* TO `a`@`%`"},
       {"app"},
       {"CREATE on app", "DROP on app", "ALTER on app", "GRANT OPTION on app"}},
      {"nothing readable",
       {""},
       {"app"},
       {"CREATE USER", "CREATE on app", "DROP on app", "ALTER on app", "GRANT OPTION on app"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(mysqlGrantsMissing(tc.lines, tc.databases), tc.missing);
  }
}

// BINLOG MONITOR counts as client, REPLICATION REPLICA as slave only, and ALL PRIVILEGES as both.
// The same ALL PRIVILEGES on one database gives neither.
TEST(MysqlReplicationGrants, CountsServerWideGrantsOnly) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    bool client, slave;
  };
  const std::vector<Case> cases = {
      {"mariadb names", {"GRANT REPLICATION SLAVE, BINLOG MONITOR ON *.* TO `r`@`%`"}, true, true},
      {"mysql names", {"GRANT REPLICATION CLIENT, REPLICATION SLAVE ON *.* TO `r`@`%`"}, true, true},
      {"replica alias", {"GRANT REPLICATION REPLICA ON *.* TO `r`@`%`"}, false, true},
      {"all privileges", {"GRANT ALL PRIVILEGES ON *.* TO `r`@`%`"}, true, true},
      {"database grants count for nothing", {"GRANT ALL PRIVILEGES ON `app`.* TO `r`@`%`"}, false, false},
      {"usage only", {"GRANT USAGE ON *.* TO `r`@`%`"}, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const replicationGrants g = mysqlReplicationGrants(tc.lines);
    EXPECT_EQ(g.client, tc.client);
    EXPECT_EQ(g.slave, tc.slave);
  }
}

}  // namespace
}  // namespace tavrin::ops
