// Talking to a MariaDB primary as a binlog receiver does, in text: the client
// option file that carries its credentials, and the reading of what the
// primary says about its version and its binary logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tavrin::binlog {

// One row of SHOW BINARY LOGS.
struct binlogFile {
  std::string Name{};
  std::int64_t Size = 0;  // bytes, as the primary reports them
  bool operator==(const binlogFile&) const = default;
};

// What the primary answered.
struct binlogServer {
  std::string Version{};           // VERSION(), as returned
  std::vector<binlogFile> Logs{};  // oldest first

  // The binlog the primary is writing: the last listed; empty for none.
  std::string current() const;
  // Whether a binlog of exactly this name is listed.
  bool has(std::string_view name) const;
  // What the primary has written beyond `end` in the binlog `newest`: the
  // rest of that file as listed, and every binlog listed after it; 0 when
  // `newest` is not listed. Each listed size is at most kMaxBinlogPos, but
  // enough of them overflow a sum: it stops at INT64_MAX.
  std::int64_t lagBytes(std::string_view newest, std::int64_t end) const;
};

// The statements whose answer parseBinlogServer reads, and the one that
// tells why the first failed.
inline constexpr std::string_view kBinlogStatusSQL = "SELECT VERSION(), @@log_bin;\nSHOW BINARY LOGS;\n";
inline constexpr std::string_view kBinlogSettingsSQL = "SELECT VERSION(), @@log_bin;\n";

// What the receiver is refused with when the primary keeps no binlogs.
inline constexpr std::string_view kLogBinOff = "binary logging is off on the primary (log_bin)";

// The primary's answer to kBinlogStatusSQL in batch mode without column
// names. Only MariaDB with binary logging on and at least one binlog passes.
[[nodiscard]] Result<binlogServer> parseBinlogServer(std::string_view output);

// Whether the answer to kBinlogSettingsSQL says binary logging is off.
bool logBinOff(std::string_view settingsOutput);

// The client option file: "[client]", then host and port as they are, then
// user and password in double quotes with "\", '"', line feed and carriage
// return escaped; each line ends with a line feed.
std::string optionFileContent(std::string_view host, std::string_view port, std::string_view user,
                              std::string_view password);

// The host, port and user of a store are fit for the option file: host and
// port stand unquoted, so they hold only the characters of an address or a
// number; a user holds no line break. Refused with a message naming the
// store.
[[nodiscard]] Status checkOptionValues(std::string_view store, std::string_view host, std::string_view port,
                                       std::string_view user);

}  // namespace tavrin::binlog
