// The binlog cursor row that a binlog standby keeps in its own server
// (tavrin_dr.binlog_cursor, one row per store), and the SQL that writes it.
// Every script here first drops NO_BACKSLASH_ESCAPES from its session's
// sql_mode, so its backslash-quoted literals read the same whatever mode the
// server (or the replayed events before it) left the session in, and keeps
// its bookkeeping out of the server's own binlog.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/binlog/plan.h"
#include "internal/base/error.h"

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

// The cursor table, made by the first row write of a seed; a server that
// was never seeded holds none.
extern const std::string_view kCursorTableSQL;

// Writes the whole row of `store`, making the table first when it is missing.
std::string cursorSQL(std::string_view store, const binlogCursor& cursor);

// Marks the row of `store` dirty, then turns the session's binlog back on for
// the replayed events that follow in the same connection. No line end after
// the last statement.
std::string beginSQL(std::string_view store);

// Reads the server's version and the row of `store`, creating nothing: on a
// server without the cursor table the row is simply missing.
std::string cursorReadSQL(std::string_view store);

// What the read script printed.
struct cursorRead {
  std::string Version{};
  std::optional<binlogCursor> Cursor{};  // none: the server holds no row
};
// The version line, then at most one row of seven tab-separated fields.
// A row of another shape: "unexpected binlog cursor: <line>"; one whose file
// and offset make no valid position (validBinlogPos) is refused too.
[[nodiscard]] Result<cursorRead> parseBinlogCursor(std::string_view output);

// Drops the cursor database: a promoted standby keeps no bookkeeping.
std::string cursorDropSQL();

// The client environment of a password: MYSQL_PWD, none for an empty one.
std::map<std::string, std::string> mysqlEnv(const std::string& password);

// The MariaDB tool image for binlogs of these servers: each version given,
// in turn and when not empty, adjusts the image through BinlogImage; with
// none the image stays.
std::string replayImage(std::string image, const std::vector<std::string>& versions);

// A failed cursor script of an account that may not keep its own session
// out of the binlog says which privilege it lacks; any other failure is
// returned as it is.
Error cursorPrivilegeError(const Error& err, std::string_view user);

}  // namespace tavrin::binlog
