// The snapshot catalog: what restic's JSON listings say about the snapshots
// of a repository, and which shipped log segments lead a physical base
// forward to a point in time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tavrin::backup {

struct Restic;

// The most bytes a snapshot's summary may say restic processed: 1 EiB, far
// beyond any database, and small enough that the scratch space of a recovery
// (ScratchBytes: a few copies of it and some more) stays a byte count.
inline constexpr std::int64_t kMaxProcessedBytes = std::int64_t{1} << 60;

// The part of a snapshot's summary the agent reads (newer restic only). A
// listing whose total_bytes_processed is below 0 or above kMaxProcessedBytes
// is refused: "<path>.total_bytes_processed: <n> is not a byte count from 0
// to 1152921504606846976".
struct resticSummary {
  std::int64_t TotalBytesProcessed = 0;
  bool operator==(const resticSummary&) const = default;
};

// One snapshot as `snapshots --json` and `forget --json` print it.
struct resticSnapshot {
  std::string ID{};
  // The form that is passed to restic commands and compared.
  std::string ShortID{};
  TimePoint Time{};
  // Seconds east of UTC of the time as restic printed it: a snapshot's
  // calendar day is the day in that offset.
  int ZoneOffset = 0;
  std::vector<std::string> Tags{};
  std::vector<std::string> Paths{};
  std::optional<resticSummary> Summary{};

  bool HasTag(std::string_view tag) const;
  bool operator==(const resticSnapshot&) const = default;
};

// The scratch space of a recovery from a base of `processed` bytes: `copies`
// times them, `fifths` fifths of them more (integer division) and `fixed`
// bytes. A negative count counts as none, and a sum past the largest byte
// count stops there rather than wrap.
std::int64_t ScratchBytes(std::int64_t processed, std::int64_t copies, std::int64_t fifths, std::int64_t fixed);

// Oldest first; equal times by short id.
bool byTime(const resticSnapshot& a, const resticSnapshot& b);

// One group of `forget --dry-run --json`: what restic's own policy would keep
// and remove.
struct forgetGroup {
  std::vector<resticSnapshot> Keep{};
  std::vector<resticSnapshot> Remove{};
};

// Finds restic's JSON among the other lines of its output (warnings, lock
// messages): the first line, trimmed, that begins with "[" or "{" or is
// "null", decoded into the target. A "null" line is an empty list.
Status decodeJSONLine(std::string_view output, std::vector<resticSnapshot>& target);
Status decodeJSONLine(std::string_view output, std::vector<forgetGroup>& target);

// Whether the snapshot is a physical base (tagged "base").
Result<bool> IsBaseSnapshot(const Context& ctx, const std::string& id, const Restic& r);

// The log ships to replay, oldest first: after the ship `startAfter` (short or
// full id) when it is among them, else from the newest ship older than the
// base (or the first ship when none is older); up to and including the first
// ship not before `end`, when an end is given.
std::vector<resticSnapshot> walChain(const std::vector<resticSnapshot>& ships, TimePoint baseTime,
                                     std::string_view startAfter, std::optional<TimePoint> end);

}  // namespace tavrin::backup
