// When a warm standby can go on from what it holds and when it must be
// seeded again from a physical base: the reseed rule, the timeline of a
// snapshot and the test whether a WAL ship continues the WAL a standby has.
// A compose host's standby and a cluster's standby steps decide alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/catalog.h"
#include "internal/backup/wal/standby_scripts.h"
#include "internal/base/time.h"

namespace tavrin::wal {

// The number after a snapshot's first "timeline-" tag; 0 without one or when
// the rest is no number.
std::int64_t snapTimeline(const backup::resticSnapshot& snap);

// The base a standby is asked to hold, and whose standby it is.
struct reseedWanted {
  std::string PairingID{};
  std::int64_t Epoch = 0;
  std::string Store{};
  // The base id as the caller passed it (short or long).
  std::string BaseID{};
  TimePoint BaseTime{};
  // The base's timeline; 0: not known.
  std::int64_t BaseTimeline = 0;
};

struct reseedDecision {
  bool Reseed = false;
  // Kept for now: the short id of the first pending ship, whose continuity
  // with the standby's WAL decides; empty: nothing to test.
  std::string Check{};

  bool operator==(const reseedDecision&) const = default;
};

// The reseed rule, in this order: reseed what is no standby, has no record,
// or has a record of another epoch, pairing or store; reseed a standby whose
// timeline (its record's, else its last ship's tag) is known and differs from
// the base's known one; keep a standby with no pending ship; hand back the
// first pending ship when the record knows its WAL end; otherwise reseed
// exactly when the record names another base, compared as text.
reseedDecision standbyReseed(bool standby, const std::optional<StandbyState>& record,
                             const std::vector<backup::resticSnapshot>& ships, const reseedWanted& want);

// Whether a WAL ship, listed by `restic ls`, continues a standby whose newest
// segment has the log and segment digits walEnd: it holds no segment, or its
// earliest segment (log and segment, timeline left out) is not after walEnd.
// Even the very next segment does not continue it: the standby's newest
// segment may be a partial one the ship holds complete.
bool walContinues(std::string_view listing, std::string_view walEnd);

}  // namespace tavrin::wal
