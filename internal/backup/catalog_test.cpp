/*
 * Tests the catalog at three levels. The first is decoding restic output: noise around the JSON,
 * error texts with their JSON paths, the byte-count range and forget groups. The second is
 * ScratchBytes and walChain at their boundaries, and the third is the Restic methods. Those
 * methods run against a fake Runner built by listing, which records each call's restic arguments
 * and answers from a callback; in CatalogReal they also run against a real repository whose
 * snapshots are taken at chosen times.
 */
#include "internal/backup/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "internal/backup/restic.h"
#include "internal/base/strings.h"
#include "internal/dockercli/dockercli.h"
#include "testing/backupkit/realrepo.h"
#include "testing/testutil/deepjson.h"

namespace tavrin::backup::catalog_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Strings = std::vector<std::string>;

// Only for times that parse, since the parsed value is dereferenced directly.
TimePoint at(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

resticSnapshot snap(std::string shortID, std::string_view time, Strings tags = {}) {
  resticSnapshot s;
  // The full id is the short id plus a fixed suffix, so "a00" has the full id
  // "a0000112233445566778899", the one the full-id walChain case uses.
  s.ID = shortID + "00112233445566778899";
  s.ShortID = std::move(shortID);
  s.Time = at(time);
  s.Tags = std::move(tags);
  return s;
}

Strings ids(const std::vector<resticSnapshot>& list) {
  Strings out;
  for (const auto& s : list) out.push_back(s.ShortID);
  return out;
}

TEST(DecodeJSONLine, FindsTheJSONAmongOtherLines) {
  const std::string listing =
      R"([{"time":"2024-06-10T23:30:00.5+02:00","tree":"t","paths":["/snap"],"hostname":"agent",)"
      R"("tags":["base","pairing-p"],"id":"aabbccdd0011","short_id":"aabbccdd",)"
      R"("summary":{"total_bytes_processed":1048576,"files_new":3}},)"
      R"({"time":"2024-06-10T08:00:00Z","paths":["/wal"],"tags":null,"id":"ee","short_id":"ee"}])";
  std::vector<resticSnapshot> list;
  // The JSON follows two restic status lines and is padded with spaces on both sides, so both
  // skipping and trimming are exercised. Fields the structs lack (tree, hostname, files_new) are
  // ignored.
  ASSERT_TRUE(decodeJSONLine("repository 1234abcd opened (version 2)\n"
                             "Warning: unable to create lock: repository is already locked, retrying\n  " +
                                 listing + "  \n",
                             list)
                  .has_value());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "aabbccdd0011");
  EXPECT_EQ(list[0].ShortID, "aabbccdd");
  // Subtracting the +02:00 offset turns 23:30:00.5 into 21:30:00.5 UTC, and 2*3600 gives the 7200
  // below.
  EXPECT_EQ(list[0].Time, at("2024-06-10T21:30:00.5Z"));
  EXPECT_EQ(list[0].ZoneOffset, 7200);  // the offset restic printed is kept
  EXPECT_THAT(list[0].Tags, ElementsAre("base", "pairing-p"));
  EXPECT_THAT(list[0].Paths, ElementsAre("/snap"));
  ASSERT_TRUE(list[0].Summary.has_value());
  EXPECT_EQ(list[0].Summary->TotalBytesProcessed, 1048576);
  EXPECT_EQ(list[1].ZoneOffset, 0);
  EXPECT_TRUE(list[1].Tags.empty());
  EXPECT_FALSE(list[1].Summary.has_value());  // older restic prints none
}

TEST(DecodeJSONLine, Failures) {
  const std::string noise(2500, 'n');
  struct Case {
    std::string name;
    std::string output;
    std::string want_error;  // empty: decodes to an empty list
  };
  // In "[1]\n[]" the valid second line is never tried, since the first candidate's failure is
  // final. The two nesting cases sit on either side of the reader's depth limit.
  const std::vector<Case> cases = {
      {"null is an empty list", "note\nnull\n", ""},
      {"empty list", "[]", ""},
      {"no JSON line", "  Fatal: wrong password\n  ", "no JSON in restic output: Fatal: wrong password"},
      {"long output cut", noise, "no JSON in restic output: " + std::string(2000, 'n') + "…"},
      {"an object where a list belongs", "{\"id\":\"x\"}", "expected array, got object"},
      {"the first JSON line is the one decoded", "[1]\n[]", "[0]: expected object, got number"},
      {"broken JSON", "[{\"id\":", "syntax error"},
      {"a bad time", R"([{"time":"yesterday"}])", "[0].time: cannot parse \"yesterday\" as a time"},
      {"a wrong type", R"([{"tags":"base"}])", "[0].tags: expected array, got string"},
      {"a time past what a time holds", R"([{"time":"9999-12-31T23:59:59Z"}])",
       "[0].time: cannot parse \"9999-12-31T23:59:59Z\" as a time"},
      {"nested as deep as any reader takes", "[" + ::tavrin::testkit::NestedArrays(255) + "]",
       "[0]: expected object, got array"},
      {"nested deeper than any reader takes", "[" + ::tavrin::testkit::NestedArrays(256) + "]",
       "JSON nested deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    // The list starts non-empty, so the success cases show the target replaced by an empty list
    // rather than left as it was.
    std::vector<resticSnapshot> list = {snap("old", "2024-01-01T00:00:00Z")};
    Status st = decodeJSONLine(c.output, list);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name;
      EXPECT_TRUE(list.empty()) << c.name;
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_THAT(st.error().Text(), ::testing::HasSubstr(c.want_error)) << c.name;
      // The no-JSON messages are matched whole, including the cut of 2500 noise characters to 2000
      // plus an ellipsis; the others are matched as substrings.
      if (c.name.starts_with("no JSON") || c.name.starts_with("long")) {
        EXPECT_EQ(st.error().Text(), c.want_error) << c.name;
      }
    }
  }
}

// The processed bytes size the scratch volumes of recovery checks: a count
// no backup reads is refused where the listing is read, naming the base.
TEST(DecodeJSONLine, ProcessedBytesAreAByteCountUpTo1EiB) {
  struct row {
    std::string bytes;
    std::string want;  // the error; empty: read as the number
  };
  const std::string range = " is not a byte count from 0 to 1152921504606846976";
  // 0 and 1 << 60 are the accepted ends, and every other int64, down to the smallest, fails the
  // range check. A value past int64, or a fraction, fails in the integer read first, with that
  // read's message.
  const std::vector<row> rows = {
      {"0", ""},
      {"1152921504606846976", ""},
      {"-1", "[0].summary.total_bytes_processed: -1" + range},
      {"1152921504606846977", "[0].summary.total_bytes_processed: 1152921504606846977" + range},
      {"9223372036854775807", "[0].summary.total_bytes_processed: 9223372036854775807" + range},
      {"-9223372036854775808", "[0].summary.total_bytes_processed: -9223372036854775808" + range},
      {"18446744073709551615", "[0].summary.total_bytes_processed: integer out of range"},
      {"1.5", "[0].summary.total_bytes_processed: expected integer, got number"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.bytes);
    std::vector<resticSnapshot> list;
    const Status st = decodeJSONLine(
        R"([{"time":"2024-06-10T08:00:00Z","id":"aa","short_id":"aa","summary":{"total_bytes_processed":)" + r.bytes +
            "}}]",
        list);
    if (r.want.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().Text();
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(std::to_string(list[0].Summary->TotalBytesProcessed), r.bytes);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), r.want);
    }
  }
}

// The two rules of a recovery's scratch space, at the last count whose size
// is exact and the first one past it, which stops at the largest count.
TEST(ScratchBytes, EachSideOfTheLargestCount) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t k2GiB = std::int64_t{2} << 30;
  struct row {
    std::int64_t processed, copies, fifths, want;
  };
  // Traced: 4192441833957860072 * 2 = 8384883667915720144, plus its fifth 838488366791572014, plus
  // 2 GiB is kMax - 1. One byte more keeps the same fifth but adds 2 to the product, so the sum
  // overflows to kMax. With three copies, 3074457344902430719 * 3 + 2 GiB is kMax - 2, and the
  // next count overflows. Negative counts, down to the smallest int64, leave just 2 GiB.
  const std::vector<row> rows = {
      // 2.2 copies and 2 GiB (a PostgreSQL base and its unpacked copy).
      {-1, 2, 1, k2GiB},
      {std::numeric_limits<std::int64_t>::min(), 2, 1, k2GiB},
      {0, 2, 1, k2GiB},
      {std::int64_t{10} << 30, 2, 1, std::int64_t{24} << 30},
      {kMaxProcessedBytes, 2, 1, 2536427312282546995},
      {4192441833957860072, 2, 1, kMax - 1},
      {4192441833957860073, 2, 1, kMax},
      {kMax, 2, 1, kMax},
      // Three copies and 2 GiB (a MariaDB dump, its load and the binlogs).
      {std::int64_t{10} << 30, 3, 0, std::int64_t{32} << 30},
      {kMaxProcessedBytes, 3, 0, 3458764515968024576},
      {3074457344902430719, 3, 0, kMax - 2},
      {3074457344902430720, 3, 0, kMax},
      {kMax, 3, 0, kMax},
  };
  for (const row& r : rows) {
    EXPECT_EQ(ScratchBytes(r.processed, r.copies, r.fifths, k2GiB), r.want) << r.processed << " x" << r.copies;
  }
}

TEST(DecodeJSONLine, ForgetGroups) {
  std::vector<forgetGroup> groups;
  // "remove":null reads as an empty list, fields forgetGroup lacks (tags, host, paths, reasons)
  // are ignored, and entries decode without a full id.
  ASSERT_TRUE(decodeJSONLine(R"([{"tags":null,"host":"agent","paths":["/snap"],)"
                             R"("keep":[{"short_id":"a1","time":"2024-06-10T10:00:00Z"}],"remove":null,)"
                             R"("reasons":[{"matches":["within 48h"]}]},)"
                             R"({"keep":[],"remove":[{"short_id":"b1","time":"2024-06-01T10:00:00Z"}]}])",
                             groups)
                  .has_value());
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_THAT(ids(groups[0].Keep), ElementsAre("a1"));
  EXPECT_TRUE(groups[0].Remove.empty());
  EXPECT_TRUE(groups[1].Keep.empty());
  EXPECT_THAT(ids(groups[1].Remove), ElementsAre("b1"));
}

TEST(WalChain, Cases) {
  // Given out of time order, so the results also check the sort.
  const std::vector<resticSnapshot> ships = {
      snap("c10", "2024-06-10T10:10:00Z"),
      snap("a00", "2024-06-10T10:00:00Z"),
      snap("b05", "2024-06-10T10:05:00Z"),
  };
  const TimePoint base = at("2024-06-10T10:07:00Z");
  struct Case {
    std::string name;
    std::vector<resticSnapshot> ships;
    TimePoint base;
    std::string after;
    std::optional<TimePoint> end;
    Strings want;
  };
  // With the base at 10:07 the newest older ship is b05, so seeding starts there. An end at 10:06
  // falls between b05 and c10 and still takes c10, while an end exactly at 10:05 stops on b05. An
  // unknown start id falls back to the base rule, and a base at 09:00 has no older ship, so every
  // ship counts.
  const std::vector<Case> cases = {
      {"seeding: from the newest ship older than the base", ships, base, "", std::nullopt, {"b05", "c10"}},
      {"an end inside a gap includes the first ship past it",
       ships,
       base,
       "",
       at("2024-06-10T10:06:00Z"),
       {"b05", "c10"}},
      {"an end on a ship ends there", ships, base, "", at("2024-06-10T10:05:00Z"), {"b05"}},
      {"catching up after a short id", ships, base, "b05", std::nullopt, {"c10"}},
      {"catching up after a full id", ships, base, "a0000112233445566778899", std::nullopt, {"b05", "c10"}},
      {"after the last ship: nothing", ships, base, "c10", std::nullopt, {}},
      {"an unknown start id is ignored", ships, base, "zzz", std::nullopt, {"b05", "c10"}},
      {"every ship newer than the base", ships, at("2024-06-10T09:00:00Z"), "", std::nullopt, {"a00", "b05", "c10"}},
      {"every ship before the end", ships, base, "", at("2024-06-10T11:00:00Z"), {"b05", "c10"}},
      {"no ships", {}, base, "", std::nullopt, {}},
      {"equal times by short id",
       {snap("y", "2024-06-10T10:00:00Z"), snap("x", "2024-06-10T10:00:00Z")},
       at("2024-06-10T09:00:00Z"),
       "",
       std::nullopt,
       {"x", "y"}},
  };
  for (const auto& c : cases) {
    const std::vector<resticSnapshot> before = c.ships;
    EXPECT_THAT(ids(walChain(c.ships, c.base, c.after, c.end)), ElementsAreArray(c.want)) << c.name;
    // walChain sorts a copy; the caller's list must come back exactly as it went in.
    EXPECT_EQ(c.ships, before) << c.name << ": the caller's list changed";
  }
}

// A repository whose `snapshots --json` answers come from `answer`.
Restic listing(std::vector<Strings>* seen, std::function<toolbox::TextResult(const Strings&)> answer) {
  Restic r{.Password = "pw", .RepoDir = "/r"};
  // The fake treats whatever follows the restic image name in the docker call's arguments as
  // restic's arguments. It records them in seen and returns the callback's text as stdout, with
  // the callback's status as the exit.
  r.Runner = [seen, answer](const Context&, const dockercli::Call& call) {
    const auto it = std::find(call.Args.begin(), call.Args.end(), std::string(kDefaultResticImage));
    Strings ra(it + 1, call.Args.end());
    seen->push_back(ra);
    toolbox::TextResult res = answer(ra);
    return dockercli::Outcome{.Printed = {.Out = res.text}, .Exit = res.status};
  };
  return r;
}

TEST(Catalog, SnapshotInfoAndBases) {
  // b1 carries base and store-db; d1 carries only pairing and epoch tags.
  const std::string base = R"({"short_id":"b1","time":"2024-06-10T10:00:00Z","tags":["base","pairing-p","store-db"]})";
  const std::string dump = R"({"short_id":"d1","time":"2024-06-10T10:00:00Z","tags":["pairing-p","epoch-1"]})";
  const Error down("exit status 1");
  std::vector<Strings> seen;
  // Answers by the last argument, the id snapshotInfo appends: "two" yields two snapshots and
  // "down" a failed run.
  const Restic r = listing(&seen, [&](const Strings& args) -> toolbox::TextResult {
    const std::string& id = args.back();
    if (id == "b1") return {.text = "[" + base + "]"};
    if (id == "d1") return {.text = "[" + dump + "]"};
    if (id == "two") return {.text = "[" + base + "," + dump + "]"};
    if (id == "down") return {.status = Fail(down)};
    return {.text = "[]"};
  });
  const Context ctx = Context::Background();

  auto info = r.snapshotInfo(ctx, "b1");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->ShortID, "b1");
  EXPECT_THAT(seen.back(), ElementsAre("snapshots", "--json", "b1"));
  EXPECT_EQ(r.snapshotInfo(ctx, "none").error().Text(), "snapshot none not found");
  EXPECT_EQ(r.snapshotInfo(ctx, "two").error().Text(), "snapshot two not found");
  // snapshotInfo passes the runner's error through unchanged. baseFor below prefixes it with "read
  // base down" but keeps the cause reachable through Is.
  EXPECT_TRUE(r.snapshotInfo(ctx, "down").error().SameAs(down));

  // Each value_or default is the opposite of the expected value, so an error also fails the check.
  EXPECT_EQ(IsBaseSnapshot(ctx, "b1", r).value_or(false), true);
  EXPECT_EQ(IsBaseSnapshot(ctx, "d1", r).value_or(true), false);
  EXPECT_EQ(IsBaseSnapshot(ctx, "none", r).error().Text(), "snapshot none not found");

  EXPECT_EQ(r.baseFor(ctx, "b1", "db").value_or(resticSnapshot{}).ShortID, "b1");
  EXPECT_EQ(r.baseFor(ctx, "d1", "db").error().Text(), "snapshot d1 is not a physical base of store \"db\"");
  EXPECT_EQ(r.baseFor(ctx, "b1", "cache").error().Text(), "snapshot b1 is not a physical base of store \"cache\"");
  auto failed = r.baseFor(ctx, "down", "db");
  EXPECT_EQ(failed.error().Text(), "read base down: exit status 1");
  EXPECT_TRUE(Is(failed.error(), down));
}

TEST(Catalog, WalShipsFilterByTheBasesEpoch) {
  const Error down("exit status 1");
  std::vector<Strings> seen;
  // fail switches the fake from an empty "null" listing to a failed run for the last check.
  bool fail = false;
  const Restic r = listing(&seen, [&](const Strings&) -> toolbox::TextResult {
    if (fail) return {.status = Fail(down)};
    return {.text = "null"};
  });
  struct Case {
    Strings base_tags;
    std::string want_filter;
  };
  // The filter always begins with wal, pairing and store. In the third row the bare "epoch-" is
  // the first epoch tag, so the later epoch-4 is never added.
  const std::vector<Case> cases = {
      {{"base", "pairing-p", "epoch-3", "store-db"}, "wal,pairing-p,store-db,epoch-3"},
      {{"base", "pairing-p", "store-db"}, "wal,pairing-p,store-db"},
      {{"base", "epoch-", "epoch-4"}, "wal,pairing-p,store-db"},  // only the first epoch tag counts
      {{"epoch-12", "epoch-4"}, "wal,pairing-p,store-db,epoch-12"},
  };
  for (const auto& c : cases) {
    resticSnapshot base;
    base.Tags = c.base_tags;
    auto ships = r.walShips(Context::Background(), "p", "db", base);
    ASSERT_TRUE(ships.has_value());
    EXPECT_TRUE(ships->empty());
    EXPECT_THAT(seen.back(), ElementsAre("snapshots", "--json", "--tag", c.want_filter));
  }
  fail = true;
  // An empty snapshot has no epoch tag; the runner's failure comes back prefixed with "list
  // shipped WAL".
  auto ships = r.walShips(Context::Background(), "p", "db", resticSnapshot{});
  EXPECT_EQ(ships.error().Text(), "list shipped WAL: exit status 1");
  EXPECT_TRUE(Is(ships.error(), down));
}

using CatalogReal = testkit::RealRepoTest;

TEST_F(CatalogReal, SnapshotsTakenAtChosenTimes) {
  const Context ctx = Context::Background();
  const Restic& r = real.repo;
  ASSERT_TRUE(r.EnsureRepo(ctx).has_value());

  const std::string data = real.NewDir("data", {{"db/base.tar", "base"}});
  const std::string wal = real.NewDir("wal", {{"000000010000000000000001", "wal"}});
  const Strings shipTags = {"wal", "pairing-p", "epoch-3", "store-db", "timeline-1"};
  struct Taken {
    std::string when;
    std::string src;
    std::string path;
    Strings tags;
  };
  // Snapshots are taken in plan order, so id[i] belongs to plan[i]. id[0] is the 10:07 base and
  // id[1] to id[3] are the epoch-3 ships of store db. id[4] is from epoch 2, id[5] from
  // store-other, and id[6] is data without the base tag.
  const std::vector<Taken> plan = {
      {"2024-06-10 10:07:00", data, "/snap", {"base", "pairing-p", "epoch-3", "store-db", "timeline-1"}},
      {"2024-06-10 10:00:00", wal, "/wal", shipTags},
      {"2024-06-10 10:05:00", wal, "/wal", shipTags},
      {"2024-06-10 10:10:00", wal, "/wal", shipTags},
      {"2024-06-10 09:00:00", wal, "/wal", {"wal", "pairing-p", "epoch-2", "store-db", "timeline-1"}},
      {"2024-06-10 10:06:00", wal, "/wal", {"wal", "pairing-p", "epoch-3", "store-other", "timeline-1"}},
      {"2024-06-10 09:30:00", data, "/snap", {"pairing-p", "epoch-3"}},
  };
  Strings id;
  for (const auto& t : plan) {
    auto taken = real.SnapshotAt(t.when, t.src, t.path, t.tags);
    ASSERT_TRUE(taken.has_value()) << t.when << ": " << taken.error().Text();
    id.push_back(*taken);
  }

  auto base = r.baseFor(ctx, id[0], "db");
  ASSERT_TRUE(base.has_value()) << base.error().Text();
  EXPECT_EQ(base->Time, at("2024-06-10T10:07:00Z"));
  EXPECT_THAT(base->Paths, ElementsAre("/snap"));
  // id[6] lacks the base tag, and id[0] is a base of db, not of other.
  EXPECT_EQ(r.baseFor(ctx, id[6], "db").error().Text(),
            "snapshot " + id[6] + " is not a physical base of store \"db\"");
  EXPECT_EQ(r.baseFor(ctx, id[0], "other").error().Text(),
            "snapshot " + id[0] + " is not a physical base of store \"other\"");
  EXPECT_EQ(IsBaseSnapshot(ctx, id[6], r).value_or(true), false);

  // The base's epoch limits the ships; without it every epoch's ship counts.
  auto ships = r.walShips(ctx, "p", "db", *base);
  ASSERT_TRUE(ships.has_value()) << ships.error().Text();
  Strings got = ids(*ships);
  // Compared as sets, since walShips returns the listing without sorting it.
  std::sort(got.begin(), got.end());
  Strings want = {id[1], id[2], id[3]};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  resticSnapshot noEpoch = *base;
  // Dropping the epoch tag adds id[4] (epoch-2) but still not id[5] of store-other, which makes
  // four ships.
  noEpoch.Tags = {"base", "pairing-p", "store-db"};
  auto all = r.walShips(ctx, "p", "db", noEpoch);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 4u);

  // From 10:07 the newest older ship is id[2] at 10:05, followed by id[3] at 10:10: the same picks
  // as WalChain.Cases, here on real snapshots.
  EXPECT_THAT(ids(walChain(*ships, base->Time, "", std::nullopt)), ElementsAre(id[2], id[3]));
  EXPECT_THAT(ids(walChain(*ships, base->Time, "", at("2024-06-10T10:06:00Z"))), ElementsAre(id[2], id[3]));
  EXPECT_THAT(ids(walChain(*ships, base->Time, "", at("2024-06-10T10:05:00Z"))), ElementsAre(id[2]));
  EXPECT_THAT(ids(walChain(*ships, base->Time, id[2], std::nullopt)), ElementsAre(id[3]));
  // In the unfiltered list, id[4] at 09:00 and id[1] at 10:00 are both older than id[2], so the
  // chain does not change.
  EXPECT_THAT(ids(walChain(*all, base->Time, "", std::nullopt)), ElementsAre(id[2], id[3]));

  // restic's answer behind a lock warning, as a busy repository gives it.
  Restic busy = r;
  // Runs the real docker call and puts a lock-wait line before its stdout, so snapshotList has to
  // skip that line.
  busy.Runner = [](const Context& c, const dockercli::Call& call) {
    dockercli::Outcome o = dockercli::ExecClient(c, "docker", call);
    o.Printed.Out = "repo already locked, waiting up to 5m0s for the lock\n" + o.Printed.Out;
    return o;
  };
  auto listed = busy.snapshotList(ctx, {"--tag", "base"});
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  // Only id[0] has the base tag; id[6] has none.
  EXPECT_THAT(ids(*listed), ElementsAre(id[0]));
}

}  // namespace
}  // namespace tavrin::backup::catalog_test
