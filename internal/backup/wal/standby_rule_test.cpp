// The reseed rule, the timeline of a snapshot and the WAL continuity test,
// as tables.
#include "internal/backup/wal/standby_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::wal {
namespace {

using backup::resticSnapshot;
using std::chrono::hours;

// A fixed start, so ship times and the base time are plain offsets in hours.
const TimePoint kT0 = FromUnixSeconds(1'700'000'000);

resticSnapshot ship(std::string shortID, int hour, std::vector<std::string> tags = {}) {
  // The id begins with the short id, so a record can also name a ship by a longer id prefix such
  // as w1100112233.
  return {.ID = shortID + "00112233445566778899aabbccddeeff00112233445566778899",
          .ShortID = shortID,
          .Time = kT0 + hours(hour),
          .Tags = std::move(tags)};
}

TEST(SnapTimeline, IsTheNumberOfTheFirstTimelineTag) {
  struct Case {
    std::vector<std::string> tags;
    std::int64_t want;
  };
  // Only the first timeline tag decides, and only a whole decimal number after the prefix counts;
  // a tag with the prefix in its middle is no timeline tag.
  const std::vector<Case> cases = {
      {{}, 0},
      {{"wal", "timeline-3"}, 3},
      {{"timeline-2", "timeline-5"}, 2},
      {{"timeline-x", "timeline-5"}, 0},
      {{"timeline-"}, 0},
      {{"timeline-7a"}, 0},
      {{"xtimeline-4"}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(snapTimeline({.Tags = c.tags}), c.want) << ::testing::PrintToString(c.tags);
  }
}

TEST(StandbyReseed, Table) {
  const std::string baseShort = "bbbb1111";
  const std::string baseLong = "bbbb1111" + std::string(56, 'c');
  // The base was taken at hour 10; ships at hours 9 (before it), 11, 12.
  const std::vector<resticSnapshot> ships = {ship("w9", 9, {"timeline-1"}), ship("w11", 11, {"timeline-1"}),
                                             ship("w12", 12, {"timeline-1"})};
  const reseedWanted want{.PairingID = "p-1",
                          .Epoch = 2,
                          .Store = "db",
                          .BaseID = baseShort,
                          .BaseTime = kT0 + hours(10),
                          .BaseTimeline = 1};
  // The record matches want in every identity field and names w11 as its last ship, so by default
  // w12 is pending and no WalEnd is set.
  const StandbyState rec{.PairingID = "p-1", .Epoch = 2, .Store = "db", .Base = baseShort, .LastWal = "w11"};
  // Copies of rec and want with one change each, so every case differs from the matching pair in
  // just what its name says.
  auto with = [&](auto change) {
    StandbyState r = rec;
    change(r);
    return r;
  };
  auto wanting = [&](auto change) {
    reseedWanted w = want;
    change(w);
    return w;
  };
  struct Case {
    std::string name;
    bool standby;
    std::optional<StandbyState> record;
    std::vector<resticSnapshot> ships;
    reseedWanted want;
    reseedDecision got;
  };
  // Traces: with record Timeline 0, w11's timeline-1 tag stands in and differs from 2; with
  // LastWal gone and no ships nothing is found and nothing is pending, so the standby is kept; a
  // record Timeline of 2 equals the base's, so the ships' timeline-1 tags are never read.
  const std::vector<Case> cases = {
      {"not a standby", false, rec, ships, want, {.Reseed = true}},
      {"no record", true, std::nullopt, ships, want, {.Reseed = true}},
      {"another epoch", true, with([](auto& r) { r.Epoch = 1; }), ships, want, {.Reseed = true}},
      {"another pairing", true, with([](auto& r) { r.PairingID = "p-2"; }), ships, want, {.Reseed = true}},
      {"another store", true, with([](auto& r) { r.Store = "db2"; }), ships, want, {.Reseed = true}},
      {"the record's timeline differs",
       true,
       with([](auto& r) { r.Timeline = 1; }),
       ships,
       wanting([](auto& w) { w.BaseTimeline = 2; }),
       {.Reseed = true}},
      {"the last ship's timeline differs",
       true,
       rec,
       ships,
       wanting([](auto& w) { w.BaseTimeline = 2; }),
       {.Reseed = true}},
      {"the record's timeline is later than the base's",
       true,
       with([](auto& r) { r.Timeline = 3; }),
       ships,
       wanting([](auto& w) { w.BaseTimeline = 2; }),
       {.Reseed = true}},
      {"the last ship's timeline is later than the base's",
       true,
       rec,
       {ship("w9", 9, {"timeline-3"}), ship("w11", 11, {"timeline-3"}), ship("w12", 12, {"timeline-3"})},
       wanting([](auto& w) { w.BaseTimeline = 2; }),
       {.Reseed = true}},
      {"the last ship found by id prefix",
       true,
       with([](auto& r) { r.LastWal = "w1100112233"; }),
       ships,
       wanting([](auto& w) { w.BaseTimeline = 2; }),
       {.Reseed = true}},
      {"no timeline to compare: the base has none",
       true,
       with([](auto& r) { r.Timeline = 1; }),
       ships,
       wanting([](auto& w) { w.BaseTimeline = 0; }),
       {.Reseed = false}},
      {"no timeline to compare: the last ship is unknown",
       true,
       with([](auto& r) { r.LastWal = "gone"; }),
       {},
       wanting([](auto& w) { w.BaseTimeline = 2; }),
       {.Reseed = false}},
      {"the record's timeline wins over its last ship's",
       true,
       with([](auto& r) { r.Timeline = 2; }),
       ships,
       wanting([](auto& w) { w.BaseTimeline = 2; }),
       {.Reseed = false}},
      {"the last ship is the newest: nothing pending",
       true,
       with([](auto& r) { r.LastWal = "w12"; }),
       ships,
       want,
       {.Reseed = false}},
      {"nothing pending, even for another base of the timeline",
       true,
       with([](auto& r) {
         // Nothing pending keeps the standby before the base ids are ever compared.
         r.LastWal = "w12";
         r.Base = "other";
       }),
       ships,
       want,
       {.Reseed = false}},
      {"pending with a WAL end: the first pending ship decides",
       true,
       with([](auto& r) { r.WalEnd = "0000000000000004"; }),
       ships,
       want,
       {.Check = "w12"}},
      {"no last ship: pending from the last ship before the base",
       true,
       with([](auto& r) {
         // An empty LastWal finds no last ship, so the timeline test is skipped, and pending
         // starts from w9, the last ship before the base at hour 10.
         r.LastWal = "";
         r.WalEnd = "0000000000000004";
       }),
       ships,
       want,
       {.Check = "w9"}},
      {"pending, no WAL end, the same base", true, rec, ships, want, {.Reseed = false}},
      {"pending, no WAL end, another base",
       true,
       with([](auto& r) { r.Base = "other"; }),
       ships,
       want,
       {.Reseed = true}},
      {"pending, no WAL end: a long id is not its short id",
       true,
       rec,
       ships,
       wanting([&](auto& w) { w.BaseID = baseLong; }),
       {.Reseed = true}},
      {"no ships at all", true, with([](auto& r) { r.Base = "other"; }), {}, want, {.Reseed = false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(standbyReseed(c.standby, c.record, c.ships, c.want), c.got) << c.name;
  }
}

TEST(WalContinues, Table) {
  // A listing head as restic ls prints one; neither its summary line nor the bare /wal line starts
  // with /wal/, so both are passed over.
  const std::string head = "snapshot 0a1b2c3d of [/wal] at 2024-06-10 12:00:00 +0000 UTC):\n/wal\n";
  struct Case {
    std::string name;
    std::string listing;
    std::string walEnd;
    bool want;
  };
  // Traces: 000000010000000000000004.partial loses its suffix and its key is not after the end;
  // 00000002.history is no 24-digit name, so no segment remains and the ship continues; in the
  // last case key 0000000100000000 is after 00000000000000FF, while the segment digits alone would
  // have come before it.
  const std::vector<Case> cases = {
      {"its first segment is the WAL end", head + "/wal/000000010000000000000004\n/wal/000000010000000000000005\n",
       "0000000000000004", true},
      {"it begins before the WAL end", head + "/wal/000000010000000000000003\n", "0000000000000004", true},
      {"the very next segment", head + "/wal/000000010000000000000005\n", "0000000000000004", false},
      {"the smallest segment counts, not the first listed",
       head + "/wal/000000010000000000000009\n/wal/000000010000000000000004.partial\n", "0000000000000004", true},
      {"a later timeline's segment is compared without it", head + "/wal/000000020000000000000004\n",
       "0000000000000004", true},
      {"a partial segment after the end", head + "/wal/000000010000000000000005.partial\n", "0000000000000004", false},
      {"a history file only", head + "/wal/00000002.history\n", "0000000000000004", true},
      {"an empty ship", head, "0000000000000004", true},
      {"lines outside /wal and odd names are passed over",
       head + "/snap/000000010000000000000001\n/wal/000000010000000000000001.backup\n/wal/00000001000000000000000g\n"
              "  /wal/000000010000000000000006  \n",
       "0000000000000004", false},
      {"log digits matter", head + "/wal/000000010000000100000000\n", "00000000000000FF", false},
  };
  for (const Case& c : cases) EXPECT_EQ(walContinues(c.listing, c.walEnd), c.want) << c.name;
}

}  // namespace
}  // namespace tavrin::wal
