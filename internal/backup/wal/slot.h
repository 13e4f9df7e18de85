// The names, SQL and readings that WAL shipping shares wherever it runs (a
// compose host's shipper container, a cluster's DR pods): the pairing's
// physical replication slot and its WAL cap on the primary, the slot's
// status, the received WAL directory and its segment names, and LSNs.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tavrin::wal {

// psql with no start-up file, quiet, stopping at the first error, on the
// database "postgres", unaligned tuples only ("|" between columns).
inline const std::vector<std::string> kPsqlArgs = {"psql", "-X",       "-q", "-v", "ON_ERROR_STOP=1",
                                                   "-d",   "postgres", "-tA"};

// max_slot_wal_keep_size when none is asked for, in MB.
inline constexpr std::int64_t kDefaultKeepMB = 10240;
// A size in MiB in bytes; one past what a count of bytes holds is the most it
// holds, so a cap never wraps below what it caps.
constexpr std::int64_t capBytes(std::int64_t mb) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  return mb > (kMax >> 20) ? kMax : mb << 20;
}

// The one physical replication slot of a pairing on a primary:
// "tavrin_dr_" and the first 8 characters of the pairing id lower-cased with
// everything outside [a-z0-9] removed.
std::string SlotName(std::string_view pairingID);

// A text as an SQL string literal: single quotes, inner ones doubled.
std::string sqlLiteral(std::string_view s);

// Creates the slot, reserving WAL at once, when missing, and sets the
// primary's max_slot_wal_keep_size to keepMB with a reload, only when it
// differs. Three lines for psql's standard input.
std::string SetupScript(std::string_view pairingID, std::int64_t keepMB);

// One line of five "|"-separated fields for the slot, none when it is missing:
// restart LSN, WAL status, active, the primary's current LSN, the lag in bytes.
std::string SlotStatusQuery(std::string_view slot);

// Ends the walsender holding the slot and drops the slot; a missing slot is
// no error.
std::string DropSlotScript(std::string_view slot);

// The slot's status as SlotStatusQuery prints it.
struct slotStatus {
  std::string RestartLSN{};
  std::string WalStatus{};
  bool Active = false;
  std::string CurrentLSN{};
  std::int64_t LagBytes = 0;

  bool operator==(const slotStatus&) const = default;
};
// Errors: "replication slot <slot> is missing on the primary" (nothing
// printed), "unexpected slot status: <text>" (not five fields).
[[nodiscard]] Result<slotStatus> parseSlotStatus(std::string_view slot, std::string_view text);

// ---- the received WAL directory ----

// 24 upper-case hexadecimal digits.
bool isCompleteSegment(std::string_view name);
// A complete segment's name followed by ".partial": the one being written.
bool isPartialSegment(std::string_view name);
// The highest timeline (the first 8 digits) of the complete and partial
// segment names; 0 when there is none. History files play no part.
std::int64_t walTimeline(const std::vector<std::string>& names);
// The complete segments, sorted, without the newest: what a ship may delete
// once they are in the repository. Partial segments are never among them.
std::vector<std::string> shippedSegments(const std::vector<std::string>& names);

// The listing of a WAL directory: the names one a line, and a line "#kib N"
// with its disk usage in KiB.
struct walListing {
  std::vector<std::string> Names{};
  std::int64_t Bytes = 0;
};
// The script that prints such a listing of /wal.
inline constexpr std::string_view kWalListScript = R"sh(ls -1 /wal && echo "#kib $(du -sk /wal | cut -f1)")sh";
walListing parseWalList(std::string_view text);

// ---- LSNs ----

// PostgreSQL's text form of a WAL position ("16/B374D848") as a number.
[[nodiscard]] Result<std::uint64_t> parseLSN(std::string_view text);
// Whether both read and a is at b or past it.
bool lsnAtLeast(std::string_view a, std::string_view b);

}  // namespace tavrin::wal
