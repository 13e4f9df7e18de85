// The cursor scripts as text and the reading of what the read script prints.
#include "internal/backup/binlog/cursor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/strings.h"

namespace tavrin::binlog {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The store's quote and backslash must come out escaped, and the script must hold no CREATE, since
// reading a server must leave it untouched.
TEST(CursorRead, ScriptCreatesNothingAndQuotesTheStore) {
  const std::string read = cursorReadSQL("it's \\ shop");
  // The quoting mode must be the very first statement, ahead of any literal.
  EXPECT_EQ(read.substr(0, kQuotingMode.size()), kQuotingMode);
  EXPECT_THAT(read,
              HasSubstr("SET SESSION sql_log_bin=0;\nSELECT VERSION();\nSET @tavrin_store = 'it\\'s \\\\ shop';\n"));
  EXPECT_THAT(read, Not(HasSubstr("CREATE")));
}

TEST(CursorRead, Parse) {
  struct Case {
    std::string name;
    std::string output;
    std::string version;
    std::optional<binlogCursor> cursor;
    // A non-empty err is compared with the whole error text, so each failing case pins its exact
    // message.
    std::string err;  // empty: no error
  };
  // Cases cover a missing row, empty output, dirty values other than 0 and 1, batch escapes, rows
  // of the wrong shape, numbers that do not parse, and files or offsets that validBinlogPos
  // refuses; the offset 281474976710656 is accepted and the one just above it refused, pinning the
  // bound.
  const std::vector<Case> cases = {
      {"version only", "10.11.6-MariaDB-0+deb12u1-log\n", "10.11.6-MariaDB-0+deb12u1-log", std::nullopt, ""},
      {"nothing at all", "", "", std::nullopt, ""},
      {"clean row", " 11.4.2-MariaDB \np1\t7\tbase1\tmysql-bin.000003\t1234\tship9\t0\n", "11.4.2-MariaDB",
       binlogCursor{"p1", 7, "base1", {"mysql-bin.000003", 1234}, "ship9", false}, ""},
      {"dirty 1", "v\np1\t7\tb\tmysql-bin.000003\t4\t\t1", "v",
       binlogCursor{"p1", 7, "b", {"mysql-bin.000003", 4}, "", true}, ""},
      {"dirty 2", "v\np1\t7\tb\tmysql-bin.000003\t4\t\t2", "v",
       binlogCursor{"p1", 7, "b", {"mysql-bin.000003", 4}, "", true}, ""},
      {"dirty true", "v\np1\t7\tb\tmysql-bin.000003\t4\t\ttrue", "v",
       binlogCursor{"p1", 7, "b", {"mysql-bin.000003", 4}, "", true}, ""},
      {"negative epoch", "v\np1\t-3\tb\tmysql-bin.000003\t4\ts\t0", "v",
       binlogCursor{"p1", -3, "b", {"mysql-bin.000003", 4}, "s", false}, ""},
      {"batch escapes", "v\np\\\\1\t7\tb\\t2\tmysql-bin.000003\t4\ts\\n\t0", "v",
       binlogCursor{"p\\1", 7, "b\t2", {"mysql-bin.000003", 4}, "s\n", false}, ""},
      {"six fields", "v\np1\t7\tb\tmysql-bin.000003\t4\t0", "", std::nullopt,
       "unexpected binlog cursor: p1\t7\tb\tmysql-bin.000003\t4\t0"},
      {"eight fields", "v\np1\t7\tb\tmysql-bin.000003\t4\ts\t0\tx", "", std::nullopt,
       "unexpected binlog cursor: p1\t7\tb\tmysql-bin.000003\t4\ts\t0\tx"},
      {"epoch not a number", "v\np1\tseven\tb\tmysql-bin.000003\t4\ts\t0", "", std::nullopt,
       "unexpected binlog cursor: p1\tseven\tb\tmysql-bin.000003\t4\ts\t0"},
      {"pos not a number", "v\np1\t7\tb\tmysql-bin.000003\t4x\ts\t0", "", std::nullopt,
       "unexpected binlog cursor: p1\t7\tb\tmysql-bin.000003\t4x\ts\t0"},
      {"pos beyond int64", "v\np1\t7\tb\tmysql-bin.000003\t9223372036854775808\ts\t0", "", std::nullopt,
       "unexpected binlog cursor: p1\t7\tb\tmysql-bin.000003\t9223372036854775808\ts\t0"},
      // The row's position goes on into plans and commands: it must be one.
      {"the largest offset", "v\np1\t7\tb\tmysql-bin.000003\t281474976710656\ts\t0", "v",
       binlogCursor{"p1", 7, "b", {"mysql-bin.000003", 281474976710656}, "s", false}, ""},
      {"past the largest offset", "v\np1\t7\tb\tmysql-bin.000003\t281474976710657\ts\t0", "", std::nullopt,
       "unexpected binlog cursor: \"mysql-bin.000003:281474976710657\" is not a binlog position"},
      {"pos below zero", "v\np1\t7\tb\tmysql-bin.000003\t-1\ts\t0", "", std::nullopt,
       "unexpected binlog cursor: \"mysql-bin.000003:-1\" is not a binlog position"},
      {"an option for a file", "v\np1\t7\tb\t-rf\t4\ts\t0", "", std::nullopt,
       "unexpected binlog cursor: \"-rf:4\" is not a binlog position"},
      {"a path for a file", "v\np1\t7\tb\t../../etc/passwd\t4\ts\t0", "", std::nullopt,
       "unexpected binlog cursor: \"../../etc/passwd:4\" is not a binlog position"},
      {"a command for a file", "v\np1\t7\tb\t$(touch x).000001\t4\ts\t0", "", std::nullopt,
       "unexpected binlog cursor: \"$(touch x).000001:4\" is not a binlog position"},
      {"an escaped line end in the file", "v\np1\t7\tb\tmysql-bin.000003\\n\t4\ts\t0", "", std::nullopt,
       "unexpected binlog cursor: \"mysql-bin.000003\\n:4\" is not a binlog position"},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE adds the case name to any failure inside the loop body.
    SCOPED_TRACE(c.name);
    auto r = parseBinlogCursor(c.output);
    // Error cases stop here: neither version nor cursor is checked for them.
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Version, c.version);
    EXPECT_EQ(r->Cursor, c.cursor);
  }
}

// The binlog switch must come before the CREATE statements, and the table must be made before the
// REPLACE runs.
TEST(CursorSQL, RowWriteMakesTheTableWhenMissing) {
  const std::string row = cursorSQL("s", {"p1", 7, "base1", {"mysql-bin.000003", 1234}, "", true});
  const size_t table = row.find(kCursorTableSQL);
  ASSERT_NE(table, std::string::npos);
  // find gives npos, the largest size_t, for a missing text, so a missing switch fails this
  // comparison.
  EXPECT_LT(row.find("SET SESSION sql_log_bin=0;"), table);
  EXPECT_LT(table, row.find("REPLACE INTO"));
}

TEST(CursorSQL, Drop) {
  // The drop script is compared whole: the binlog switch, then the drop, with no quoting mode.
  EXPECT_EQ(cursorDropSQL(), "SET SESSION sql_log_bin=0;\nDROP DATABASE IF EXISTS tavrin_dr;\n");
}

TEST(MysqlEnv, PasswordOnlyWhenGiven) {
  // The parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(mysqlEnv(""), (std::map<std::string, std::string>{}));
  EXPECT_EQ(mysqlEnv("pw"), (std::map<std::string, std::string>{{"MYSQL_PWD", "pw"}}));
}

TEST(ReplayImage, EachVersionInTurn) {
  struct Case {
    std::string image;
    std::vector<std::string> versions;
    std::string want;
  };
  // Empty or unreadable versions leave the image as it is; with two versions the newer server
  // decides whatever their order, and a mysql image becomes a mariadb one.
  const std::vector<Case> cases = {
      {"mariadb:10.6", {}, "mariadb:10.6"},
      {"mariadb:10.6", {"", ""}, "mariadb:10.6"},
      {"mariadb:10.6", {"10.11.7-MariaDB-log"}, "mariadb:10.11"},
      {"mariadb:11.4", {"10.11.7-MariaDB-log"}, "mariadb:11.4"},
      // The base's server first, then the standby's: the newer wins.
      {"mariadb:10.6", {"10.11.7-MariaDB", "11.4.2-MariaDB"}, "mariadb:11.4"},
      {"mariadb:10.6", {"11.4.2-MariaDB", "10.11.7-MariaDB"}, "mariadb:11.4"},
      {"mysql:8.0", {"", "10.11.7-MariaDB"}, "mariadb:10.11"},
      {"mariadb:10.6", {"not a version"}, "mariadb:10.6"},
  };
  for (const Case& c : cases) {
    // On failure the message shows the image and the versions joined by commas.
    EXPECT_EQ(replayImage(c.image, c.versions), c.want) << c.image << " " << Join(c.versions, ",");
  }
}

TEST(CursorPrivilege, OnlyTheBinlogSwitchIsExplained) {
  // Shaped like a failed client run of a cursor script, with the server's error 1227 in its text.
  const Error denied(
      "docker run: exit status 1: ERROR 1227 (42000) at line 2: Access denied; you need (at least "
      "one of) the SUPER, BINLOG ADMIN privilege(s) for this operation");
  const Error named = cursorPrivilegeError(denied, "app");
  EXPECT_THAT(named.Text(), HasSubstr("the account \"app\" needs the BINLOG ADMIN privilege"));
  EXPECT_THAT(named.Text(), HasSubstr(denied.Text()));
  // The explained error must still have the original as its cause.
  EXPECT_TRUE(Is(named, denied));
  // An access error without 1227 in its text must come back unchanged, checked with SameAs.
  const Error other("docker run: exit status 1: ERROR 1044 (42000) at line 3: Access denied for user");
  EXPECT_TRUE(cursorPrivilegeError(other, "app").SameAs(other));
}

}  // namespace
}  // namespace tavrin::binlog
