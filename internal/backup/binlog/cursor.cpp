#include "internal/backup/binlog/cursor.h"

#include <fmt/format.h>

namespace tavrin::binlog {

namespace {
constexpr std::string_view kNoLogging = "SET SESSION sql_log_bin=0;\n";
}  // namespace

std::string mysqlLiteral(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string cursorSQL(std::string_view store, const binlogCursor& cursor) {
  return fmt::format(
      "{}{}REPLACE INTO tavrin_dr.binlog_cursor (store, pairing_id, epoch, base, file, pos, last_ship, dirty) "
      "VALUES ({}, {}, {}, {}, {}, {}, {}, {});\n",
      kQuotingMode, kNoLogging, mysqlLiteral(store), mysqlLiteral(cursor.PairingID), cursor.Epoch,
      mysqlLiteral(cursor.Base), mysqlLiteral(cursor.Pos.File), cursor.Pos.Pos, mysqlLiteral(cursor.LastShip),
      cursor.Dirty ? 1 : 0);
}

std::string beginSQL(std::string_view store) {
  return fmt::format("{}{}UPDATE tavrin_dr.binlog_cursor SET dirty = 1 WHERE store = {};\nSET SESSION sql_log_bin=1;",
                     kQuotingMode, kNoLogging, mysqlLiteral(store));
}

}  // namespace tavrin::binlog
