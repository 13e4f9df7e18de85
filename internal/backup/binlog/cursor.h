// The binlog cursor row that a binlog standby keeps in its own server
// (tavrin_dr.binlog_cursor, one row per store), and the SQL that writes it.
// Every script here first drops NO_BACKSLASH_ESCAPES from its session's
// sql_mode, so its backslash-quoted literals read the same whatever mode the
// server (or the replayed events before it) left the session in, and keeps
// its bookkeeping out of the server's own binlog.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/backup/binlog/plan.h"

namespace tavrin::binlog {

// The first statement of a script that quotes with backslashes. (The same
// text serves the backup drivers; the two should become one.)
inline constexpr std::string_view kQuotingMode =
    "SET SESSION sql_mode = TRIM(BOTH ',' FROM REPLACE(CONCAT(',', @@SESSION.sql_mode, ','), "
    "',NO_BACKSLASH_ESCAPES,', ','));\n";

// One row of the cursor table.
struct binlogCursor {
  std::string PairingID{};
  std::int64_t Epoch = 0;
  std::string Base{};  // the base snapshot the standby was seeded from
  binlogPos Pos{};     // the next event to apply
  std::string LastShip{};
  bool Dirty = false;
  bool operator==(const binlogCursor&) const = default;
};

// A string literal: single quotes, every backslash doubled and every single
// quote written as a backslash and a quote.
std::string mysqlLiteral(std::string_view value);

// Writes the whole row of `store`.
std::string cursorSQL(std::string_view store, const binlogCursor& cursor);

// Marks the row of `store` dirty, then turns the session's binlog back on for
// the replayed events that follow in the same connection. No line end after
// the last statement.
std::string beginSQL(std::string_view store);

}  // namespace tavrin::binlog
