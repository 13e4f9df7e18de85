/*
 * Builds the SQL scripts a binlog standby runs against its own server to keep one cursor row per
 * store, and reads back what the read script prints. Each script switches the session's binlog off
 * before its bookkeeping; those that carry literals first set kQuotingMode, so mysqlLiteral's
 * backslash quoting parses the same under any sql_mode. cursorSQL writes a whole row, beginSQL
 * marks it dirty before replayed events, cursorReadSQL prints the version and the row, and
 * parseBinlogCursor turns that output into a cursorRead.
 */
#include "internal/backup/binlog/cursor.h"

#include <fmt/format.h>

#include "internal/backup/binlog/image.h"
#include "internal/base/strings.h"

namespace tavrin::binlog {

// Both statements use IF NOT EXISTS, so putting them before every row write costs nothing once the
// table exists; store is the primary key, which keeps one row per store.
const std::string_view kCursorTableSQL =
    "CREATE DATABASE IF NOT EXISTS tavrin_dr;\n"
    "CREATE TABLE IF NOT EXISTS tavrin_dr.binlog_cursor (store VARCHAR(191) PRIMARY KEY, pairing_id VARCHAR(64) NOT "
    "NULL, epoch BIGINT NOT NULL, base VARCHAR(64) NOT NULL, file VARCHAR(255) NOT NULL, pos BIGINT NOT NULL, "
    "last_ship VARCHAR(64) NOT NULL DEFAULT '', dirty TINYINT NOT NULL DEFAULT 0, updated_at TIMESTAMP NOT NULL "
    "DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP) ENGINE=InnoDB;\n";

namespace {
constexpr std::string_view kNoLogging = "SET SESSION sql_log_bin=0;\n";

// The select runs only when the table is there, so that reading a server
// that was never a standby leaves it as it was.
constexpr std::string_view kReadRow =
    "SET @tavrin_read = IF(EXISTS(SELECT 1 FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'tavrin_dr' AND "
    "TABLE_NAME = 'binlog_cursor'), 'SELECT pairing_id, epoch, base, file, pos, last_ship, dirty FROM "
    "tavrin_dr.binlog_cursor WHERE store = @tavrin_store', 'DO 0');\n"
    "PREPARE tavrin_read FROM @tavrin_read;\n"
    "EXECUTE tavrin_read;\n"
    "DEALLOCATE PREPARE tavrin_read;\n";

// A field as the client prints it in batch mode, which writes a backslash,
// a tab, a line end and a zero byte as escapes.
std::string unescapeBatch(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  // A backslash that is the last byte is copied as it is; otherwise the byte after it is decoded
  // and skipped over.
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\' || i + 1 == field.size()) {
      out += field[i];
      continue;
    }
    // Example: the field b\t2 gives b, a tab and 2, and \\1 gives \1; any other escaped byte
    // stands for itself.
    switch (field[++i]) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case '0':
        out += '\0';
        break;
      default:
        out += field[i];
    }
  }
  return out;
}
}  // namespace

std::string mysqlLiteral(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// REPLACE overwrites any row with the same store, so the row afterwards is exactly this cursor;
// Dirty goes in as 1 or 0, and the table statements run with logging already off.
std::string cursorSQL(std::string_view store, const binlogCursor& cursor) {
  return fmt::format(
      "{}{}{}REPLACE INTO tavrin_dr.binlog_cursor (store, pairing_id, epoch, base, file, pos, last_ship, dirty) "
      "VALUES ({}, {}, {}, {}, {}, {}, {}, {});\n",
      kQuotingMode, kNoLogging, kCursorTableSQL, mysqlLiteral(store), mysqlLiteral(cursor.PairingID), cursor.Epoch,
      mysqlLiteral(cursor.Base), mysqlLiteral(cursor.Pos.File), cursor.Pos.Pos, mysqlLiteral(cursor.LastShip),
      cursor.Dirty ? 1 : 0);
}

// With no row for store the UPDATE matches nothing and the script still succeeds.
std::string beginSQL(std::string_view store) {
  return fmt::format("{}{}UPDATE tavrin_dr.binlog_cursor SET dirty = 1 WHERE store = {};\nSET SESSION sql_log_bin=1;",
                     kQuotingMode, kNoLogging, mysqlLiteral(store));
}

// The version comes first, so it is always the first output line; kReadRow then prints the row, or
// nothing when the table is missing.
std::string cursorReadSQL(std::string_view store) {
  return fmt::format("{}{}SELECT VERSION();\nSET @tavrin_store = {};\n{}", kQuotingMode, kNoLogging,
                     mysqlLiteral(store), kReadRow);
}

Result<cursorRead> parseBinlogCursor(std::string_view output) {
  const std::vector<std::string> lines = Split(TrimSpace(output), "\n");
  // With empty output the tests expect an empty Version and no cursor.
  cursorRead out{.Version = TrimSpaceCopy(lines.front())};
  if (lines.size() < 2) return out;
  const std::string line = TrimSpaceCopy(lines[1]);
  const std::vector<std::string> f = Split(line, "\t");
  // Exactly seven fields, and epoch and pos must parse as int64; a value beyond int64 is refused
  // like a row of another shape.
  const std::optional<std::int64_t> epoch = f.size() == 7 ? ParseInt<std::int64_t>(f[1]) : std::nullopt;
  const std::optional<std::int64_t> pos = f.size() == 7 ? ParseInt<std::int64_t>(f[4]) : std::nullopt;
  if (!epoch || !pos) return Fail("unexpected binlog cursor: " + line);
  // Any dirty value other than 0 counts as dirty: 1, 2 and true all read as dirty.
  out.Cursor = binlogCursor{.PairingID = unescapeBatch(f[0]),
                            .Epoch = *epoch,
                            .Base = unescapeBatch(f[2]),
                            .Pos = {unescapeBatch(f[3]), *pos},
                            .LastShip = unescapeBatch(f[5]),
                            .Dirty = f[6] != "0"};
  // The row is the standby's own text; its position goes on into plans,
  // the dr-helper's flags and results.
  if (!validBinlogPos(out.Cursor->Pos)) {
    return Fail(fmt::format("unexpected binlog cursor: {} is not a binlog position",
                            Quote(CutHead(out.Cursor->Pos.String(), 200))));
  }
  return out;
}

// The drop has no string literal, so it needs no quoting mode, only the binlog switch.
std::string cursorDropSQL() { return fmt::format("{}DROP DATABASE IF EXISTS tavrin_dr;\n", kNoLogging); }

std::map<std::string, std::string> mysqlEnv(const std::string& password) {
  // With an empty password no MYSQL_PWD is set at all.
  if (password.empty()) return {};
  return {{"MYSQL_PWD", password}};
}

std::string replayImage(std::string image, const std::vector<std::string>& versions) {
  for (const std::string& v : versions) {
    // Empty versions are skipped; the rest go through BinlogImage in the order given.
    if (!v.empty()) image = BinlogImage(image, v);
  }
  return image;
}

Error cursorPrivilegeError(const Error& err, std::string_view user) {
  // 1227 is the server's "you need the ... privilege": of the statements of
  // the cursor scripts only the session's binlog switch asks for one.
  if (err.Text().find("ERROR 1227") == std::string::npos) return err;
  // The new error keeps err as its cause and ends with its text.
  return Error(fmt::format("the account {} needs the BINLOG ADMIN privilege (SUPER before MariaDB 10.5.2) to keep "
                           "the binlog cursor out of the server's own binlog: {}",
                           Quote(user), err.Text()),
               err);
}

}  // namespace tavrin::binlog
