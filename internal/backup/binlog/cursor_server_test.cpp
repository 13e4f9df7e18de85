// The cursor scripts against a real server whose global sql_mode has
// NO_BACKSLASH_ESCAPES: reading a server that was never a standby leaves it
// untouched, a row written is read back as written, the drop removes the
// bookkeeping, and an account that may not switch its session's binlog off
// is told which privilege it lacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/backup/binlog/cursor.h"
#include "internal/backup/binlog/servers_test.h"
#include "testing/testutil/skip.h"

namespace tavrin::binlog {
namespace {

using namespace servers;
using ::testing::HasSubstr;

class CursorServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveMariaDB()) TAVRIN_SKIP_WITHOUT("mariadb-server is not installed");
    auto r = replica();
    ASSERT_TRUE(r) << r.error().Text();
    r_ = *r;
    sqlOrDie(*r_, "DROP DATABASE IF EXISTS tavrin_dr;\n");
  }
  void TearDown() override {
    if (r_ != nullptr) sqlOrDie(*r_, "DROP DATABASE IF EXISTS tavrin_dr;\n");
  }

  bool cursorDatabase() const {
    return TrimSpace(sqlOrDie(*r_,
                              "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = "
                              "'tavrin_dr';")) == "1";
  }

  testkit::MariaDB* r_ = nullptr;
};

TEST_F(CursorServer, ReadWriteReadDrop) {
  const std::string store = "it's \\ shop";
  auto none = r_->SQL(cursorReadSQL(store));
  ASSERT_TRUE(none) << none.error().Text();
  auto read = parseBinlogCursor(*none);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_THAT(read->Version, HasSubstr("MariaDB"));
  EXPECT_EQ(read->Cursor, std::nullopt);
  EXPECT_FALSE(cursorDatabase()) << "a read must create nothing";

  const binlogCursor row{"p'1", 7, "b\\1", {"mysql-bin.000003", 1234}, "s\t2", true};
  sqlOrDie(*r_, cursorSQL(store, row));
  sqlOrDie(*r_, cursorSQL("other", {"p1", 1, "b", {"mysql-bin.000001", 4}, "", false}));
  auto again = r_->SQL(cursorReadSQL(store));
  ASSERT_TRUE(again) << again.error().Text();
  read = parseBinlogCursor(*again);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->Cursor, row);

  sqlOrDie(*r_, cursorDropSQL());
  EXPECT_FALSE(cursorDatabase());
}

TEST_F(CursorServer, AnAccountWithoutTheBinlogSwitchIsToldWhichPrivilege) {
  sqlOrDie(*r_,
           "CREATE USER IF NOT EXISTS 'cursorless'@'%' IDENTIFIED BY 'pw';\n"
           "GRANT SELECT ON *.* TO 'cursorless'@'%';\n");
  auto denied = r_->SQLAs("cursorless", "pw", cursorReadSQL("shop"));
  ASSERT_FALSE(denied);
  const Error named = cursorPrivilegeError(denied.error(), "cursorless");
  EXPECT_THAT(named.Text(), HasSubstr("the account \"cursorless\" needs the BINLOG ADMIN privilege"));
  sqlOrDie(*r_, "DROP USER 'cursorless'@'%';\n");
}

}  // namespace
}  // namespace tavrin::binlog
