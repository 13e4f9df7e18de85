/*
 * Builds the psql text that creates, reads and drops a pairing's physical replication slot, and
 * reads what comes back: the slot's status row, a WAL directory listing and LSN text. Every script
 * passes the slot name through sqlLiteral. parseSlotStatus reads the five fields that
 * SlotStatusQuery selects. walTimeline and shippedSegments work on the names that parseWalList
 * collects. Nothing keeps state between calls.
 */
#include "internal/backup/wal/slot.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "internal/base/strings.h"

namespace tavrin::wal {

namespace {

bool upperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

std::int64_t decimalOrZero(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Empty, partly numeric ("12a") or overflowing text gives 0, so an unreadable lag counts as
  // none.
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

// The bytes of a "#kib N" line's count: past what a count of bytes holds
// is over any cap; unreadable says nothing.
std::int64_t kibBytes(std::string_view s) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A sign or stray character stops from_chars short of the end, so "-1" and "x" give 0. An
  // overflowing run of digits still reaches the end and goes on to the next check.
  if (s.empty() || end != s.data() + s.size()) return 0;
  // kMax / 1024 is 9007199254740991; that many KiB still fit once multiplied, while one more gives
  // kMax.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && v > std::uint64_t(kMax / 1024))) return kMax;
  return ec == std::errc() ? std::int64_t(v) * 1024 : 0;
}

// One half of an LSN: 1 to 8 hexadecimal digits of either case.
bool lsnHalf(std::string_view s, std::uint64_t* out) {
  // At most 8 digits keeps each half within 32 bits; "0x1" and "-1" stop early and fail.
  if (s.empty() || s.size() > 8) return false;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  *out = v;
  return true;
}

}  // namespace

std::string SlotName(std::string_view pairingID) {
  std::string out = "tavrin_dr_";
  size_t kept = 0;
  // Lower-cases before filtering and stops at 8 kept characters, e.g. "3F2A-91c0-77" gives
  // "3f2a91c0"; an empty id leaves only the prefix.
  for (char c : AsciiLower(pairingID)) {
    if (kept == 8) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
      ++kept;
    }
  }
  return out;
}

std::string sqlLiteral(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string SetupScript(std::string_view pairingID, std::int64_t keepMB) {
  const std::string slot = sqlLiteral(SlotName(pairingID));
  const std::string keep = std::to_string(keepMB);
  // Both \gexec lines share this condition, so the ALTER SYSTEM and the reload each run only while
  // the setting differs from keepMB; with no matching row, psql runs nothing.
  const std::string differs = "FROM pg_settings WHERE name = 'max_slot_wal_keep_size' AND setting::bigint <> " + keep;
  // NOT EXISTS lets the script run again without touching a slot that already exists.
  return "SELECT pg_create_physical_replication_slot(" + slot + ", true) WHERE NOT EXISTS " +
         "(SELECT 1 FROM pg_replication_slots WHERE slot_name = " + slot + ");\n" +
         "SELECT format('ALTER SYSTEM SET max_slot_wal_keep_size = %L', '" + keep + "MB') " + differs + " \\gexec\n" +
         "SELECT 'SELECT pg_reload_conf()' " + differs + " \\gexec\n";
}

std::string SlotStatusQuery(std::string_view slot) {
  // A NULL restart_lsn becomes empty fields and a lag of 0; a missing slot yields no row at all.
  return "SELECT COALESCE(restart_lsn::text, ''), COALESCE(wal_status, ''), active, pg_current_wal_lsn(), "
         "COALESCE(pg_wal_lsn_diff(pg_current_wal_lsn(), restart_lsn), 0)::bigint FROM pg_replication_slots "
         "WHERE slot_name = " +
         sqlLiteral(slot);
}

std::string DropSlotScript(std::string_view slot) {
  const std::string lit = sqlLiteral(slot);
  // The walsender is terminated before the drop, since PostgreSQL refuses to drop an active slot.
  return "SELECT pg_terminate_backend(active_pid) FROM pg_replication_slots WHERE slot_name = " + lit +
         " AND active_pid IS NOT NULL;\n" +
         "SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots WHERE slot_name = " + lit + ";\n";
}

Result<slotStatus> parseSlotStatus(std::string_view slot, std::string_view text) {
  // Trimming removes psql's trailing newline, so the fifth field reads as a number.
  text = TrimSpace(text);
  if (text.empty()) return Fail(fmt::format("replication slot {} is missing on the primary", slot));
  const std::vector<std::string> f = Split(text, "|");
  if (f.size() != 5) return Fail(fmt::format("unexpected slot status: {}", text));
  return slotStatus{.RestartLSN = f[0],
                    .WalStatus = f[1],
                    .Active = f[2] == "t",
                    .CurrentLSN = f[3],
                    .LagBytes = decimalOrZero(f[4])};
}

bool isCompleteSegment(std::string_view name) {
  return name.size() == 24 && std::all_of(name.begin(), name.end(), upperHex);
}

bool isPartialSegment(std::string_view name) {
  return name.ends_with(".partial") && isCompleteSegment(name.substr(0, name.size() - 8));
}

std::int64_t walTimeline(const std::vector<std::string>& names) {
  std::int64_t best = 0;
  for (const std::string& n : names) {
    if (!isCompleteSegment(n) && !isPartialSegment(n)) continue;
    std::int64_t tl = 0;
    // The name is already checked as upper-case hex, so the first 8 characters always parse;
    // "0000000A…" gives 10.
    std::from_chars(n.data(), n.data() + 8, tl, 16);
    best = std::max(best, tl);
  }
  return best;
}

std::vector<std::string> shippedSegments(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    if (isCompleteSegment(n)) out.push_back(n);
  }
  // Fixed-width upper-case hex sorts lexically in WAL order, timeline first, so pop_back drops the
  // newest; {seg3, seg1} leaves {seg1}.
  std::sort(out.begin(), out.end());
  if (!out.empty()) out.pop_back();
  return out;
}

walListing parseWalList(std::string_view text) {
  walListing out;
  for (const std::string& raw : Split(text, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.starts_with("#kib ")) {
      // A later "#kib" line overwrites an earlier one.
      out.Bytes = kibBytes(line.substr(5));
    } else if (!line.empty()) {
      out.Names.emplace_back(line);
    }
  }
  return out;
}

Result<std::uint64_t> parseLSN(std::string_view text) {
  const size_t slash = text.find('/');
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  if (slash == std::string_view::npos || !lsnHalf(text.substr(0, slash), &hi) ||
      !lsnHalf(text.substr(slash + 1), &lo)) {
    return Fail(fmt::format("not an LSN: {}", Quote(text)));
  }
  // Each half is at most 32 bits, so "16/B374D848" gives 0x16B374D848.
  return (hi << 32) | lo;
}

bool lsnAtLeast(std::string_view a, std::string_view b) {
  auto x = parseLSN(a);
  auto y = parseLSN(b);
  // If either text fails to parse, the result is false rather than an error.
  return x && y && *x >= *y;
}

}  // namespace tavrin::wal
