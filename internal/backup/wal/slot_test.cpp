// Names, scripts and readings of WAL shipping: what the primary, the receiver
// container and the repository are told, and how their answers are read.
#include "internal/backup/wal/slot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "internal/backup/continuous.h"
#include "internal/backup/shipper.h"
#include "internal/backup/wal/base.h"
#include "internal/backup/wal/pitr.h"
#include "internal/backup/wal/ship.h"
#include "internal/backup/wal/shipper.h"

namespace tavrin::wal {
namespace {

using ::testing::ElementsAre;
using Strings = std::vector<std::string>;

// Each pairing is lower-cased and stripped to [a-z0-9], then cut to 8 kept characters: quotes,
// semicolons and dashes vanish, and "ABCDEFGHIJ" keeps "abcdefgh".
TEST(Names, SlotName) {
  struct Case {
    std::string pairing, slot;
  };
  for (const Case& c : std::vector<Case>{
           {"3F2A-91c0-77", "tavrin_dr_3f2a91c0"},
           {"x-1", "tavrin_dr_x1"},
           {"", "tavrin_dr_"},
           {"ABCDEFGHIJ", "tavrin_dr_abcdefgh"},
           {"a'b\"c;d--e", "tavrin_dr_abcde"},
       }) {
    EXPECT_EQ(SlotName(c.pairing), c.slot) << c.pairing;
  }
}

TEST(Names, ShipperNameAndPassLine) {
  // Case is lowered and a space becomes "_"; in the second name "/" and ":" become "_" while ".",
  // "-" and "_" stay.
  EXPECT_EQ(backup::ShipperName("tavrin-1a2b3c4d", "Main DB"), "tavrin-1a2b3c4d-drship-main_db");
  EXPECT_EQ(backup::ShipperName("p", "a/b:c.d-e_f"), "p-drship-a_b_c.d-e_f");
  // In a pgpass line, ":" and "\" in the user and password get a backslash before them, after a
  // "*:*:*:" prefix.
  EXPECT_EQ(pgpassLine("us:er", "p\\w:d"), "*:*:*:us\\:er:p\\\\w\\:d\n");
  EXPECT_EQ(pgpassLine("", ""), "*:*:*::\n");
}

TEST(Names, IDsAndDirectoriesOfAShipper) {
  EXPECT_TRUE(backup::checkShipperIDs("p-1", "db").has_value());
  // Rejected ids: empty, "..", a slash, a leading dash, an empty store, a path in the store and a
  // comma.
  for (const auto& [pairing, store] : std::vector<std::pair<std::string, std::string>>{
           {"", "db"}, {"..", "db"}, {"a/b", "db"}, {"-x", "db"}, {"p", ""}, {"p", "../x"}, {"p", "a,b"}}) {
    EXPECT_FALSE(backup::checkShipperIDs(pairing, store).has_value()) << pairing << " " << store;
  }
  EXPECT_TRUE(backup::checkShipperDir("dir", "/s/dr/ship/p/db/wal").has_value());
  // A shipper directory must be absolute, with no "..", no trailing or doubled slash and no colon.
  for (const std::string& bad : Strings{"", "s/wal", "/s/../wal", "/s/wal/", "/s:x/wal", "/s//wal"}) {
    EXPECT_FALSE(backup::checkShipperDir("dir", bad).has_value()) << bad;
  }
}

TEST(Names, SpecHash) {
  // A fixed input pins the hash's value and its 12-character length.
  EXPECT_EQ(backup::specHash({"abc"}, {}), "dc1114cd0749");
  // The boundaries between the arguments count.
  EXPECT_NE(backup::specHash({"ab", "c"}, {}), backup::specHash({"abc"}, {}));
}

// The expected text shows the slot literal twice and the keep size twice in each condition,
// "10240MB" inside the ALTER and a bare 10240 in the comparison.
TEST(Scripts, SetupScript) {
  EXPECT_EQ(SetupScript("P-1", 10240),
            "SELECT pg_create_physical_replication_slot('tavrin_dr_p1', true) WHERE NOT EXISTS "
            "(SELECT 1 FROM pg_replication_slots WHERE slot_name = 'tavrin_dr_p1');\n"
            "SELECT format('ALTER SYSTEM SET max_slot_wal_keep_size = %L', '10240MB') FROM pg_settings WHERE name = "
            "'max_slot_wal_keep_size' AND setting::bigint <> 10240 \\gexec\n"
            "SELECT 'SELECT pg_reload_conf()' FROM pg_settings WHERE name = 'max_slot_wal_keep_size' AND "
            "setting::bigint <> 10240 \\gexec\n");
  Shipper s;
  // A default Shipper keeps kDefaultKeepMB, and its local cap follows keepMB (10240 << 20 bytes)
  // until LocalCapMB is set.
  EXPECT_EQ(s.keepMB(), 10240);
  EXPECT_EQ(s.localCapBytes(), 10240LL << 20);
  s.KeepSizeMB = 2048;
  EXPECT_EQ(s.keepMB(), 2048);
  EXPECT_EQ(s.localCapBytes(), 2048LL << 20);
  s.LocalCapMB = 3;
  EXPECT_EQ(s.localCapBytes(), 3LL << 20);
}

TEST(Scripts, SlotStatusAndDrop) {
  // One inner quote is doubled: "it's" gives 'it''s'.
  EXPECT_EQ(sqlLiteral("it's"), "'it''s'");
  EXPECT_EQ(SlotStatusQuery("tavrin_dr_x"),
            "SELECT COALESCE(restart_lsn::text, ''), COALESCE(wal_status, ''), active, pg_current_wal_lsn(), "
            "COALESCE(pg_wal_lsn_diff(pg_current_wal_lsn(), restart_lsn), 0)::bigint FROM pg_replication_slots "
            "WHERE slot_name = 'tavrin_dr_x'");
  EXPECT_EQ(DropSlotScript("tavrin_dr_x"),
            "SELECT pg_terminate_backend(active_pid) FROM pg_replication_slots WHERE slot_name = 'tavrin_dr_x' AND "
            "active_pid IS NOT NULL;\n"
            "SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots WHERE slot_name = 'tavrin_dr_x';\n");
}

TEST(Readings, SlotStatus) {
  // A trailing newline is trimmed, so the lag 33554432 parses as a number.
  auto ok = parseSlotStatus("s", "0/16B3748|reserved|t|0/2000000|33554432\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (slotStatus{.RestartLSN = "0/16B3748",
                             .WalStatus = "reserved",
                             .Active = true,
                             .CurrentLSN = "0/2000000",
                             .LagBytes = 33554432}));
  // Empty first and last fields still give five fields: RestartLSN stays empty and the empty lag
  // reads as 0.
  auto lost = parseSlotStatus("s", "|lost|f|0/9000000|");
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(*lost, (slotStatus{.WalStatus = "lost", .CurrentLSN = "0/9000000"}));
  // An unreadable lag "x" gives 0, not an error.
  EXPECT_EQ(parseSlotStatus("s", "1/0|||0/1|x")->LagBytes, 0);

  // Whitespace alone trims to nothing, which means the query printed no row.
  auto missing = parseSlotStatus("tavrin_dr_x", " \n");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "replication slot tavrin_dr_x is missing on the primary");
  // Four fields are rejected, and the error quotes the trimmed text.
  auto odd = parseSlotStatus("s", "1/0|reserved|t|1/0");
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().Text(), "unexpected slot status: 1/0|reserved|t|1/0");
}

TEST(Readings, WalDirectory) {
  const std::string seg1 = "000000010000000000000001";
  const std::string seg2 = "000000010000000000000002";
  const std::string seg3 = "000000010000000000000003";
  struct Case {
    std::string what;
    Strings names;
    std::int64_t timeline;
    Strings pruned;
  };
  // In the first case the history file and the partial are skipped; {seg3, seg1} sorts to {seg1,
  // seg3} and the newest is dropped, leaving {seg1}.
  for (const Case& c : std::vector<Case>{
           {"history files play no part", {seg3, seg1, seg2 + ".partial", "00000002.history"}, 1, {seg1}},
           {"one complete and a partial prune nothing", {seg1, seg2 + ".partial"}, 1, {}},
           {"the newest of two timelines",
            {"000000020000000000000005", seg1, "000000020000000000000006.partial"},
            2,
            {seg1}},
           {"hexadecimal timelines", {"0000000A0000000000000001"}, 10, {}},
           {"empty", {}, 0, {}},
           {"lower case and odd names are no segments",
            {"0000000a0000000000000001", "00000001000000000000001", seg1 + ".partial.tmp", "x"},
            0,
            {}},
       }) {
    EXPECT_EQ(walTimeline(c.names), c.timeline) << c.what;
    EXPECT_EQ(shippedSegments(c.names), c.pruned) << c.what;
  }

  // Lines are trimmed and blank ones skipped; 2048 KiB gives 2097152 bytes.
  walListing l = parseWalList(" " + seg1 + " \n\n" + seg2 + ".partial\n#kib 2048\n");
  EXPECT_THAT(l.Names, ElementsAre(seg1, seg2 + ".partial"));
  EXPECT_EQ(l.Bytes, 2097152);
  // A count past what bytes hold is over any cap; one that cannot be read
  // says nothing.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // "-1" and "x" give 0; 9007199254740991 KiB is the largest count that multiplies without
  // clamping, and anything above it, including a count beyond 64 bits, gives kMax.
  for (const auto& [kib, bytes] :
       std::vector<std::pair<std::string, std::int64_t>>{{"x", 0},
                                                         {"-1", 0},
                                                         {"9007199254740991", kMax / 1024 * 1024},
                                                         {"9007199254740992", kMax},
                                                         {"9223372036854775807", kMax},
                                                         {"99999999999999999999999", kMax}}) {
    EXPECT_EQ(parseWalList("#kib " + kib + "\n").Bytes, bytes) << kib;
  }
  // A cap in MiB past what bytes hold is the most they hold.
  EXPECT_EQ(capBytes(8796093022207), std::int64_t{8796093022207} << 20);
  EXPECT_EQ(capBytes(8796093022208), kMax);
  EXPECT_EQ(capBytes(kMax), kMax);
}

TEST(Readings, LSN) {
  // Lower-case digits are accepted, so "ffffffff/ffffffff" gives all 64 bits set.
  EXPECT_EQ(*parseLSN("16/B374D848"), (0x16ULL << 32) | 0xB374D848ULL);
  EXPECT_EQ(*parseLSN("0/0"), 0u);
  EXPECT_EQ(*parseLSN("ffffffff/ffffffff"), ~0ULL);
  // These fail: a missing half, 9 digits in either half, a non-hex digit, a "0x" prefix and a
  // sign.
  for (const std::string& bad : Strings{"", "16", "/1", "1/", "123456789/0", "0/123456789", "g/1", "0x1/1", "-1/1"}) {
    auto r = parseLSN(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "not an LSN: \"" + bad + "\"");
  }
  // "1/0" is 1 << 32, one past 0/FFFFFFFF; an unreadable text compares as false.
  EXPECT_TRUE(lsnAtLeast("1/0", "0/FFFFFFFF"));
  EXPECT_TRUE(lsnAtLeast("0/10", "0/10"));
  EXPECT_FALSE(lsnAtLeast("0/F", "0/10"));
  EXPECT_FALSE(lsnAtLeast("x", "0/0"));
}

TEST(Readings, BackupLabel) {
  // The start LSN and timeline come from their own lines, and the timeline is 0 when no START
  // TIMELINE line exists.
  auto l = parseBackupLabel(
      "START WAL LOCATION: 0/2000028 (file 000000010000000000000002)\nCHECKPOINT LOCATION: 0/2000060\n"
      "BACKUP METHOD: streamed\nSTART TIMELINE: 3\n");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->StartLSN, "0/2000028");
  EXPECT_EQ(l->Timeline, 3);
  auto noTimeline = parseBackupLabel("START WAL LOCATION: 1A/FF000028 (file x)\n");
  ASSERT_TRUE(noTimeline.has_value());
  EXPECT_EQ(noTimeline->StartLSN, "1A/FF000028");
  EXPECT_EQ(noTimeline->Timeline, 0);

  const std::string exact(2000, 'x');
  // A 2000-character label is quoted whole after trimming; at 2001 characters the quote is cut to
  // 2000 and ends in "…".
  EXPECT_EQ(parseBackupLabel("  " + exact + "\n").error().Text(), "no start location in backup_label: " + exact);
  EXPECT_EQ(parseBackupLabel(exact + "y").error().Text(), "no start location in backup_label: " + exact + "…");
  // The location counts only at a line's start and only in upper-case hex.
  EXPECT_FALSE(parseBackupLabel(" START WAL LOCATION: 0/1\n").has_value()) << "at a line's start only";
  EXPECT_FALSE(parseBackupLabel("START WAL LOCATION: 0/a\n").has_value()) << "upper case only";
}

TEST(Readings, BaseMetadataAndTags) {
  EXPECT_EQ(baseMeta({.Store = "db", .Slot = "tavrin_dr_p1", .StartLSN = "0/2000028", .Timeline = 1}),
            R"({"store":"db","slot":"tavrin_dr_p1","startLsn":"0/2000028","timeline":1,"format":"tar"})");
  backup::Plan plan{.Tags = {"pairing-p", "epoch-2"}};
  // Tags come out in order: "base", the plan's tags, one per store, then each distinct nonzero
  // timeline once; store d's timeline 0 adds none.
  EXPECT_THAT(backup::baseTags(plan, {{.Store = "a", .Timeline = 1},
                                      {.Store = "b", .Timeline = 1},
                                      {.Store = "c", .Timeline = 2},
                                      {.Store = "d", .Timeline = 0}}),
              ElementsAre("base", "pairing-p", "epoch-2", "store-a", "store-b", "store-c", "store-d", "timeline-1",
                          "timeline-2"));
  // shipTags adds a timeline tag only when the timeline is nonzero.
  EXPECT_THAT(shipTags(plan, "db", 0), ElementsAre("wal", "pairing-p", "epoch-2", "store-db"));
  EXPECT_THAT(shipTags(plan, "db", 2), ElementsAre("wal", "pairing-p", "epoch-2", "store-db", "timeline-2"));
}

TEST(Readings, RecoveryTarget) {
  struct Case {
    std::string in, server;
  };
  // Offsets are converted to UTC and fractions cut to microseconds with trailing zeros dropped:
  // "+02:00" moves 12:30 to 10:30, ".1234567" keeps ".123456", ".500" prints ".5", and one
  // nanosecond vanishes.
  for (const Case& c : std::vector<Case>{
           {"2024-05-01T12:30:00.1234567+02:00", "2024-05-01 10:30:00.123456+00"},
           {"2024-05-01T10:30:00Z", "2024-05-01 10:30:00+00"},
           {"2024-05-01T10:30:00.500Z", "2024-05-01 10:30:00.5+00"},
           {"2024-05-01T10:30:00.000000001Z", "2024-05-01 10:30:00+00"},
           {"2024-05-01T00:30:00-01:00", "2024-05-01 01:30:00+00"},
       }) {
    auto t = pitrTarget(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(t->Server, c.server) << c.in;
    EXPECT_TRUE(t->At.has_value());
  }
  // An empty target means no time at all, not an error.
  auto none = pitrTarget("");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Server, "");
  EXPECT_FALSE(none->At.has_value());
  for (const std::string& bad :
       Strings{"2024-05-01 10:30:00Z", "2024-05-01T10:30:00", "yesterday", "2024-05-01T10:30:00.1234567890Z"}) {
    auto r = pitrTarget(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "targetTime \"" + bad + "\" is not RFC 3339");
  }
}

TEST(Readings, PreloadFlags) {
  const Strings want = {"-c", "shared_preload_libraries=pg_stat_statements,auto_explain"};
  // All four spellings of the setting give the same "-c" pair; in the last case the later flag
  // wins over "x".
  for (const Strings& cmd : std::vector<Strings>{
           {"postgres", "-c", "shared_preload_libraries=pg_stat_statements,auto_explain"},
           {"postgres", "-cshared_preload_libraries=pg_stat_statements,auto_explain"},
           {"postgres", "--shared-preload-libraries=pg_stat_statements,auto_explain", "-c", "max_connections=9"},
           {"postgres", "-c", "shared_preload_libraries=x", "-c", "work_mem=1MB",
            "--shared_preload_libraries=pg_stat_statements,auto_explain"},
       }) {
    EXPECT_EQ(preloadFlags(cmd), want) << ::testing::PrintToString(cmd);
  }
  // A dangling "-c", or no setting at all, gives no flags.
  EXPECT_TRUE(preloadFlags({"postgres", "-c", "max_connections=9", "-c"}).empty());
  EXPECT_TRUE(preloadFlags({}).empty());
}

}  // namespace
}  // namespace tavrin::wal
