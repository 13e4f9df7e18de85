// The base metadata file of a MariaDB store's base: beside the store's dump
// in the base snapshot (/snap/<store>/tavrin-base.json), it says which dump
// file the base is and at which binlog coordinates that dump stands, so that
// a replay of the shipped binlogs starts exactly there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tavrin::binlog {

struct binlogBaseMeta {
  std::string Store{};
  std::string Engine{};         // "mysql"
  std::string ServerVersion{};  // VERSION() of the primary, as it answered
  std::string BinlogFile{};
  std::int64_t BinlogPos = 0;
  std::string Position{};  // BinlogFile, ":" and BinlogPos
  std::string Format{};    // "sql"
  std::string File{};      // the dump beside it: "databases.sql" or "instance.sql"

  bool operator==(const binlogBaseMeta&) const = default;
};

// The record of a dump of `store` at these coordinates.
binlogBaseMeta newBaseMeta(std::string_view store, std::string_view serverVersion, std::string_view binlogFile,
                           std::int64_t binlogPos, std::string_view dumpFile);

// The file's text: one compact JSON object with the keys store, engine,
// serverVersion, binlogFile, binlogPos (a number), position, format and
// file, in this order, and no line break.
std::string encodeBaseMeta(const binlogBaseMeta& meta);

// The record of a file's text; keys it does not know are passed over.
[[nodiscard]] Result<binlogBaseMeta> decodeBaseMeta(std::string_view text);

// Whether the record carries binlog coordinates a replay can start from: a
// binlog file name and a position from the first event (4) to kMaxBinlogPos.
bool hasCoordinates(const binlogBaseMeta& meta);

// The metadata of `store` in a restored base below `workDir`
// (<workDir>/snap/<store>/tavrin-base.json). A file that cannot be read or
// decoded: "read the base's metadata: <cause>"; one without usable
// coordinates: "the base of store <quoted name> carries no binlog
// coordinates".
[[nodiscard]] Result<binlogBaseMeta> readBaseMeta(const std::string& workDir, std::string_view store);

// The binlog coordinates that mariadb-dump --master-data=2 writes as a
// commented CHANGE MASTER TO (or CHANGE REPLICATION SOURCE TO) line: the
// first MASTER_LOG_FILE='...', MASTER_LOG_POS=n (or SOURCE_...) in the text.
// None: "no binlog coordinates in the dump: <text trimmed, cut at 2000
// bytes>"; a file that is no binlog name, or a position outside 4 to
// kMaxBinlogPos, fails naming it.
struct binlogCoordinates {
  std::string File{};
  std::int64_t Pos = 0;
  bool operator==(const binlogCoordinates&) const = default;
};
[[nodiscard]] Result<binlogCoordinates> ParseBinlogCoordinates(std::string_view text);

}  // namespace tavrin::binlog
