/*
 * Decides from a standby's seed record and the catalog's WAL ships whether the standby must be
 * seeded again from a base, and tests whether a ship's file listing continues the standby's WAL.
 * standbyReseed first compares the record's identity fields, then timelines, falling back through
 * lastShip and snapTimeline on the last ship's tag. It then hands the ships that backup::walChain
 * leaves pending to its last two rules. walContinues stands apart and reads only listing text.
 */
#include "internal/backup/wal/standby_rule.h"

#include <charconv>

#include "internal/base/strings.h"

namespace tavrin::wal {

namespace {

// Only a name of exactly 24 digits or upper-case A to F counts as a segment, so lower-case hex,
// suffixed names and history files fail.
bool upperHex24(std::string_view s) {
  if (s.size() != 24) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The ship a record names as its last: by short id, id or id prefix, the
// first in list order.
const backup::resticSnapshot* lastShip(const std::vector<backup::resticSnapshot>& ships, std::string_view lastWal) {
  // Without this guard an empty LastWal would match the first ship, since every id starts with the
  // empty prefix.
  if (lastWal.empty()) return nullptr;
  for (const backup::resticSnapshot& s : ships) {
    if (s.ShortID == lastWal || s.ID == lastWal || s.ID.starts_with(lastWal)) return &s;
  }
  return nullptr;
}

}  // namespace

std::int64_t snapTimeline(const backup::resticSnapshot& snap) {
  constexpr std::string_view kPrefix = "timeline-";
  for (const std::string& tag : snap.Tags) {
    if (!tag.starts_with(kPrefix)) continue;
    const std::string_view rest = std::string_view(tag).substr(kPrefix.size());
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // A bad first timeline tag gives 0 at once, with no look at later tags: {timeline-x,
    // timeline-5} gives 0.
    if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty()) return 0;
    return n;
  }
  return 0;
}

reseedDecision standbyReseed(bool standby, const std::optional<StandbyState>& record,
                             const std::vector<backup::resticSnapshot>& ships, const reseedWanted& want) {
  if (!standby || !record || record->Epoch != want.Epoch || record->PairingID != want.PairingID ||
      record->Store != want.Store) {
    return {.Reseed = true};
  }
  if (want.BaseTimeline != 0) {
    std::int64_t have = record->Timeline;
    if (have == 0) {
      if (const backup::resticSnapshot* last = lastShip(ships, record->LastWal)) have = snapTimeline(*last);
    }
    // Zero on either side means unknown and skips the test; a record on timeline 1 against a base
    // on timeline 2 reseeds.
    if (have != 0 && have != want.BaseTimeline) return {.Reseed = true};
  }
  const std::vector<backup::resticSnapshot> pending =
      backup::walChain(ships, want.BaseTime, record->LastWal, std::nullopt);
  if (pending.empty()) return {};
  // With a known WAL end, continuity decides, so the base ids are not compared here.
  if (!record->WalEnd.empty()) return {.Check = pending.front().ShortID};
  return {.Reseed = record->Base != want.BaseID};
}

bool walContinues(std::string_view listing, std::string_view walEnd) {
  std::optional<std::string> first;
  for (const std::string& raw : Split(listing, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (!line.starts_with("/wal/")) continue;
    line.remove_prefix(5);
    if (line.ends_with(".partial")) line.remove_suffix(8);
    if (!upperHex24(line)) continue;
    // Drops the 8 timeline digits: 000000020000000000000004 gives key 0000000000000004, so a later
    // timeline's segment is compared by log and segment alone.
    const std::string key(line.substr(8));
    if (!first || key < *first) first = key;
  }
  // Fixed-width upper-case hex compares as text in numeric order: a smallest key 0000000000000005
  // against walEnd 0000000000000004 gives false.
  return !first || *first <= walEnd;
}

}  // namespace tavrin::wal
