// Binlog file names and the directory a binlog shipper receives into.
//
// A binlog is named <base>.<sequence>: a base name of letters, digits, "_",
// "." and "-", a dot and a sequence number of six digits or more. Binlogs of
// one base name follow each other by sequence number; the number of digits
// grows past 999999, so byte order is not binlog order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tavrin::binlog {

// The largest sequence number a server gives a binlog; it refuses to make
// one past it.
inline constexpr std::int64_t kMaxBinlogSeq = 2147483647;

// Whether `name` is a binlog file name: a base name of the characters above
// that does not begin with "-", a dot, and a sequence number of six digits or
// more that is at most kMaxBinlogSeq. Such a name is one path element and
// never reads as an option.
bool isBinlogName(std::string_view name);

// The sequence number: the decimal number after the last "." (the whole name
// when there is none); 0 when that is not a decimal number that fits.
std::int64_t binlogSeq(std::string_view name);

// Everything before the last "." (the whole name when there is none).
std::string_view binlogBase(std::string_view name);

// Binlog order: by sequence number, then by name in byte order.
bool binlogBefore(std::string_view a, std::string_view b);

// One received file.
struct localBinlog {
  std::string Name{};
  std::int64_t Size = 0;
  bool operator==(const localBinlog&) const = default;
};

struct localListing {
  std::vector<localBinlog> Files{};  // the binlogs, in binlog order
  std::int64_t Total = 0;            // bytes of every regular file, binlog or not
};

// The binlogs of `dir`, in name order: regular files (a link is not one)
// whose names are binlog names. A directory that does not exist is empty;
// another failure is returned as it is.
Result<localListing> binlogFiles(const std::string& dir);

// The received binlogs of a shipper's directory, in binlog order; a listing
// failure is "list the received binlogs: <cause>".
Result<localListing> localFiles(const std::string& dir);

}  // namespace tavrin::binlog
