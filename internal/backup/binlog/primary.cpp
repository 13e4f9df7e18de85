/*
 * Reads the primary's tab-separated batch answer into a version and an oldest-first list of
 * binlogs, and measures how far a receiver lags behind that list. Anything but MariaDB with binary
 * logging on, at least one listed binlog and well-formed names and sizes is refused. It also
 * builds the client option file that carries the credentials: checkOptionValues vets host, port
 * and user first, because host and port go in unquoted and only user and password are escaped.
 */
#include "internal/backup/binlog/primary.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "internal/backup/binlog/names.h"
#include "internal/backup/binlog/reader.h"
#include "internal/base/strings.h"

namespace tavrin::binlog {

namespace {

// Caps how much of the primary's text an error message quotes.
constexpr size_t kQuoteLimit = 2000;

// Backslash-escapes only the four characters that would end or break a double-quoted option value;
// every other byte passes as is, so a"b becomes a\"b.
std::string escapeOptionValue(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        // Unescaped, the option reader would take it for trailing blank
        // space and drop it.
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool isAddressChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == ':';
}

}  // namespace

std::string binlogServer::current() const { return Logs.empty() ? "" : Logs.back().Name; }

bool binlogServer::has(std::string_view name) const {
  return std::ranges::any_of(Logs, [&](const binlogFile& f) { return f.Name == name; });
}

std::int64_t binlogServer::lagBytes(std::string_view newest, std::int64_t end) const {
  std::int64_t lag = 0;
  // Clamps at INT64_MAX instead of overflowing when n exceeds the room left; parsed sizes are
  // never negative, so only the upper bound needs care.
  auto add = [&](std::int64_t n) { lag = n > INT64_MAX - lag ? INT64_MAX : lag + n; };
  bool found = false;
  for (const binlogFile& f : Logs) {
    if (found) {
      add(f.Size);
    } else if (f.Name == newest) {
      found = true;
      // An `end` past the listed size adds nothing rather than a negative amount. With sizes 100
      // then 50, newest naming the first and end 40, the lag is 60 + 50 = 110.
      if (f.Size - end >= 0) add(f.Size - end);
    }
  }
  return lag;
}

Result<binlogServer> parseBinlogServer(std::string_view output) {
  const std::string_view trimmed = TrimSpace(output);
  const std::vector<std::string> lines = Split(trimmed, "\n");
  // The first line must hold exactly the version and @@log_bin, split by a tab; empty output
  // yields one empty field and fails.
  const std::vector<std::string> first = Split(TrimSpace(lines.empty() ? "" : lines[0]), "\t");
  if (first.size() != 2) return Fail("unexpected answer reading the primary: " + CutHead(trimmed, kQuoteLimit));
  if (AsciiLower(first[0]).find("mariadb") == std::string::npos) {
    return Fail(
        fmt::format("continuous shipping needs MariaDB; the primary runs MySQL {}, whose binlogs "
                    "mariadb-binlog can't read, and the official mysql image ships no mysqlbinlog",
                    first[0]));
  }
  // A log_bin value of "0" means the primary keeps no binlogs.
  if (first[1] == "0") return Fail(std::string(kLogBinOff));
  binlogServer out{.Version = first[0]};
  // The remaining lines are SHOW BINARY LOGS rows; fields past the name and size are ignored.
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = TrimSpace(lines[i]);
    const std::vector<std::string> fields = Split(line, "\t");
    if (fields.size() < 2) continue;  // a blank line, or a text the client printed
    // A size is an offset in the file: the lag is taken from it.
    const auto size = ParseInt<std::int64_t>(fields[1]);
    if (!size || *size < 0 || *size > kMaxBinlogPos) return Fail(fmt::format("unexpected binary log line: {}", line));
    // The names go on to mariadb-binlog's command line and become file
    // names: only the server's own form passes.
    if (!isBinlogName(fields[0])) {
      return Fail(fmt::format("the primary lists a binary log named {}, which is not a binlog name",
                              Quote(CutHead(fields[0], kQuoteLimit))));
    }
    out.Logs.push_back({.Name = fields[0], .Size = *size});
  }
  if (out.Logs.empty()) return Fail("the primary lists no binary logs");
  return out;
}

bool logBinOff(std::string_view settingsOutput) {
  const std::vector<std::string> fields = Split(TrimSpace(settingsOutput), "\t");
  // Only the log_bin field is looked at; the version is not checked here.
  return fields.size() == 2 && fields[1] == "0";
}

std::string optionFileContent(std::string_view host, std::string_view port, std::string_view user,
                              std::string_view password) {
  return fmt::format("[client]\nhost={}\nport={}\nuser=\"{}\"\npassword=\"{}\"\n", host, port, escapeOptionValue(user),
                     escapeOptionValue(password));
}

Status checkOptionValues(std::string_view store, std::string_view host, std::string_view port, std::string_view user) {
  // Only letters, digits, '.', '-', '_' and ':' are allowed, so no space, quote or line break can
  // reach the unquoted value.
  if (host.empty() || !std::ranges::all_of(host, isAddressChar)) {
    return Fail(
        fmt::format("store {}: host {} cannot stand in the binlog client's option file", Quote(store), Quote(host)));
  }
  if (port.empty() || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail(
        fmt::format("store {}: port {} cannot stand in the binlog client's option file", Quote(store), Quote(port)));
  }
  // The user is escaped when written, yet line breaks are still refused; the password gets no
  // check here.
  if (user.find_first_of("\n\r") != std::string_view::npos) {
    return Fail(
        fmt::format("store {}: user {} cannot stand in the binlog client's option file", Quote(store), Quote(user)));
  }
  return {};
}

}  // namespace tavrin::binlog
