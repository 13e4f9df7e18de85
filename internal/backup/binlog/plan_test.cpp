// Positions, continuity and replay planning over copies written byte by
// byte; replays into real servers are in replay_test.cpp.
#include "internal/backup/binlog/plan.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/backup/binlog/cursor.h"
#include "internal/backup/binlog/synthetic_test.h"
#include "internal/base/files.h"

namespace tavrin::binlog {
namespace {

using synthetic::binlogBuilder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(BinlogPos, ParseAndText) {
  struct Case {
    std::string text;
    bool ok;
    binlogPos want;
  } cases[] = {
      {"mysql-bin.000001:4", true, {"mysql-bin.000001", 4}},
      {"mysql-bin.000001:+4", true, {"mysql-bin.000001", 4}},
      {"mysql-bin.000001:0", true, {"mysql-bin.000001", 0}},
      {"a.b.1000000:281474976710656", true, {"a.b.1000000", kMaxBinlogPos}},
      // An offset is one a file can hold, and one that no sum with it wraps.
      {"a.b.1000000:281474976710657", false, {}},
      {"mysql-bin.000001:-1", false, {}},
      {"a.b.1000000:9223372036854775807", false, {}},
      {"mysql-bin.000001:9223372036854775808", false, {}},
      {"mysql-bin.000001:", false, {}},
      {"mysql-bin.000001:4x", false, {}},
      {"mysql-bin.000001", false, {}},
      {"mysql-bin.00001:4", false, {}},
      {"../mysql-bin.000001:4", false, {}},
      {":4", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    auto got = parseBinlogPos(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      EXPECT_EQ(got.error().Text(), "not a binlog position: \"" + c.text + "\"");
    }
  }
  EXPECT_EQ((binlogPos{"mysql-bin.000002", 1234}).String(), "mysql-bin.000002:1234");
}

TEST(BinlogPos, Order) {
  struct Case {
    binlogPos a, b;
    int want;
  } cases[] = {
      {{"mysql-bin.000010", 4}, {"mysql-bin.000009", 99999}, 1},
      {{"mysql-bin.000009", 99999}, {"mysql-bin.000010", 4}, -1},
      {{"mysql-bin.1000000", 4}, {"mysql-bin.999999", 500}, 1},
      {{"mysql-bin.000009", 500}, {"mysql-bin.000009", 400}, 1},
      {{"mysql-bin.000009", 400}, {"mysql-bin.000009", 500}, -1},
      {{"mysql-bin.000009", 400}, {"mysql-bin.000009", 400}, 0},
  };
  for (const Case& c : cases) {
    auto got = c.a.cmp(c.b);
    ASSERT_TRUE(got) << c.a.String();
    EXPECT_EQ(*got, c.want) << c.a.String() << " vs " << c.b.String();
  }
  auto other = binlogPos{"mysql-bin.000009", 4}.cmp({"mariadb-bin.000010", 4});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(),
            "binlog positions mysql-bin.000009:4 and mariadb-bin.000010:4 name different binlogs");
}

TEST(NextBinlog, KeepsTheWidthAndGrowsPastIt) {
  EXPECT_EQ(nextBinlog("mysql-bin.000041"), "mysql-bin.000042");
  // The last sequence a server makes, and numbers past any name: no wrap.
  EXPECT_EQ(nextBinlog("mysql-bin.2147483647"), "mysql-bin.2147483648");
  EXPECT_EQ(nextBinlog("mysql-bin.9223372036854775807"), "mysql-bin.9223372036854775808");
  EXPECT_EQ(nextBinlog("mysql-bin.999999"), "mysql-bin.1000000");
  EXPECT_EQ(nextBinlog("a.b.0000009"), "a.b.0000010");
}

binlogCopy copy(std::string ship, std::string name, std::int64_t size) { return {ship, name, size, ""}; }

TEST(LargestCopies, OnePerNameInBinlogOrder) {
  auto got = largestCopies({
      copy("s1", "mysql-bin.1000000", 10),
      copy("s1", "mysql-bin.999999", 100),
      copy("s2", "mysql-bin.999999", 200),
      copy("s3", "mysql-bin.999999", 150),
      copy("s1", "mysql-bin.999998", 70),
      copy("s2", "mysql-bin.999998", 70),
  });
  EXPECT_THAT(got, ElementsAre(copy("s2", "mysql-bin.999998", 70), copy("s2", "mysql-bin.999999", 200),
                               copy("s1", "mysql-bin.1000000", 10)));
}

TEST(ReplayFiles, Continuity) {
  const binlogPos cursor{"mysql-bin.000009", 500};
  struct Case {
    std::string name;
    std::vector<binlogCopy> copies;
    std::vector<std::string> want;  // names, when no error
    std::string err;
    bool cursorMissing = false;
  } cases[] = {
      {"none", {}, {}, ""},
      {"only older", {copy("s", "mysql-bin.000007", 1)}, {}, ""},
      {"older skipped",
       {copy("s", "mysql-bin.000008", 1), copy("s", "mysql-bin.000009", 1), copy("s", "mysql-bin.000010", 1)},
       {"mysql-bin.000009", "mysql-bin.000010"},
       ""},
      {"the cursor's file alone", {copy("s", "mysql-bin.000009", 1)}, {"mysql-bin.000009"}, ""},
      {"another base name, even older",
       {copy("s", "other.000001", 1), copy("s", "mysql-bin.000009", 1)},
       {},
       "shipped binlog other.000001 does not continue mysql-bin.000009: a new binlog basename needs a new base"},
      {"a file missing",
       {copy("s", "mysql-bin.000009", 1), copy("s", "mysql-bin.000011", 1)},
       {},
       "binlog mysql-bin.000010 is missing from the shipped copies"},
      {"the cursor's file missing",
       {copy("s", "mysql-bin.000010", 1)},
       {},
       "the binlog the cursor is in is not in the shipped copies (mysql-bin.000009)",
       true},
  };
  for (const Case& c : cases) {
    auto got = replayFiles(c.copies, cursor);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      std::vector<std::string> names;
      for (const binlogCopy& f : *got) names.push_back(f.Name);
      EXPECT_EQ(names, c.want) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.err) << c.name;
    EXPECT_TRUE(Is(got.error(), ErrBinlogGap)) << c.name;
    EXPECT_EQ(Is(got.error(), ErrCursorBinlogNotShipped), c.cursorMissing) << c.name;
  }
  auto rollover =
      replayFiles({copy("s", "mysql-bin.999999", 1), copy("s", "mysql-bin.1000000", 1)}, {"mysql-bin.999999", 4});
  ASSERT_TRUE(rollover);
  EXPECT_EQ(rollover->size(), 2u);
}

class PlanReplay : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fs::MakeTempDir("tavrin-binlog-plan-").value(); }
  void TearDown() override { (void)fs::RemoveAll(dir_); }
  binlogCopy ship(const std::string& id, const std::string& name, const binlogBuilder& b, std::int64_t cut = -1) {
    const binlogCopy c{id, name, cut < 0 ? b.size() : cut, fs::Join(dir_, "ships/" + id + "/binlog/" + name)};
    EXPECT_TRUE(b.writeCut(c.Path, c.Size));
    return c;
  }
  std::string dir_;
};

TEST_F(PlanReplay, AcrossFilesFromACursor) {
  binlogBuilder f9;
  f9.transaction(100);
  const std::int64_t cursor = f9.size();
  const std::int64_t c1 = f9.transaction(101);
  f9.rotate(102, "mysql-bin.000010");
  binlogBuilder f10;
  const std::int64_t c2 = f10.transaction(103);
  const std::int64_t open = f10.size();
  f10.gtid(104);
  f10.query(104, "BEGIN");
  const std::int64_t vouched = f10.other(104, 30, 100);
  f10.xid(105);

  // File 10 arrives twice: the larger copy (still without its last event) is
  // the one replayed, whichever ship brought it.
  std::vector<binlogCommit> commits;
  auto plan = planReplay({ship("a", "mysql-bin.000009", f9), ship("a", "mysql-bin.000010", f10, open + 10),
                          ship("b", "mysql-bin.000010", f10, vouched + 5)},
                         {"mysql-bin.000009", cursor}, [&](const binlogCommit& c) { commits.push_back(c); });
  ASSERT_TRUE(plan) << plan.error().Text();
  ASSERT_EQ(plan->Files.size(), 2u);
  EXPECT_EQ(plan->Files[1].Ship, "b");
  EXPECT_EQ(plan->Start, cursor);
  EXPECT_EQ(plan->Stop, open);
  EXPECT_EQ(plan->Next, (binlogPos{"mysql-bin.000010", open}));
  EXPECT_EQ(plan->Vouched, (binlogPos{"mysql-bin.000010", vouched}));
  EXPECT_THAT(commits, ElementsAre(binlogCommit{c1, FromUnixSeconds(101), {0, 1, 2}},
                                   binlogCommit{c2, FromUnixSeconds(103), {0, 1, 1}}));
  EXPECT_THAT(plan->argv(""),
              ElementsAre("mariadb-binlog", "--start-position=" + std::to_string(cursor),
                          "--stop-position=" + std::to_string(open), "/work/ships/a/binlog/mysql-bin.000009",
                          "/work/ships/b/binlog/mysql-bin.000010"));
  EXPECT_THAT(plan->argv("2024-06-10 10:00:05"), ::testing::Contains("--stop-datetime=2024-06-10 10:00:05"));
}

TEST_F(PlanReplay, AFinishedLastFileMovesTheCursorToTheNextBinlog) {
  binlogBuilder f;
  f.transaction(1);
  const std::int64_t end = f.rotate(2, "mysql-bin.1000000");
  auto plan = planReplay({ship("a", "mysql-bin.999999", f)}, {"mysql-bin.999999", 4});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Files.size(), 1u);
  EXPECT_EQ(plan->Stop, end);
  EXPECT_EQ(plan->Next, (binlogPos{"mysql-bin.1000000", 4}));
  EXPECT_EQ(plan->Vouched, (binlogPos{"mysql-bin.999999", end}));
}

TEST_F(PlanReplay, NothingNewToReplay) {
  binlogBuilder f;
  const std::int64_t c1 = f.transaction(1);
  f.gtid(2);
  const std::int64_t vouched = f.query(2, "BEGIN");
  const binlogPos cursor{"mysql-bin.000003", c1};
  // No complete transaction after the cursor: no files; Next stays, Vouched
  // may lie beyond it.
  auto plan = planReplay({ship("a", "mysql-bin.000003", f)}, cursor);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->Files.empty());
  EXPECT_EQ(plan->Next, cursor);
  EXPECT_EQ(plan->Start, c1);
  EXPECT_EQ(plan->Stop, c1);
  EXPECT_EQ(plan->Vouched, (binlogPos{"mysql-bin.000003", vouched}));
  // No copy at or after the cursor's file at all.
  for (const auto& copies : {std::vector<binlogCopy>{}, std::vector<binlogCopy>{ship("a", "mysql-bin.000002", f)}}) {
    auto none = planReplay(copies, cursor);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->Files.empty());
    EXPECT_EQ(none->Stop, 0);
    EXPECT_EQ(none->Next, cursor);
    EXPECT_EQ(none->Vouched, cursor);
  }
}

TEST_F(PlanReplay, Refusals) {
  binlogBuilder finished;
  const std::int64_t finishedC1 = finished.transaction(1);
  finished.rotate(2, "x");
  binlogBuilder corrupt = finished;
  corrupt.flip(finishedC1 + 2);
  const std::string junk = fs::Join(dir_, "ships/c/binlog/mysql-bin.000002");
  ASSERT_TRUE(fs::MkdirAll(fs::Dir(junk), 0755));
  ASSERT_TRUE(fs::WriteFile(junk, "not a binlog at all", 0644));
  struct Case {
    std::string name;
    std::vector<binlogCopy> copies;
    std::string err;
    bool gap;
  } cases[] = {
      {"a middle file cut inside an event",
       {ship("a", "mysql-bin.000001", finished, finished.size() - 3), ship("a", "mysql-bin.000002", finished)},
       "no shipped copy of mysql-bin.000001 is complete, yet mysql-bin.000002 follows it: its event at offset " +
           std::to_string(finishedC1) + " is cut short",
       false},
      {"a middle file with an event whose checksum fails",
       {ship("d", "mysql-bin.000001", corrupt), ship("d", "mysql-bin.000002", finished)},
       "binlog mysql-bin.000001 is corrupt at offset " + std::to_string(finishedC1) +
           ": the event's checksum does not match",
       false},
      {"a gap",
       {ship("b", "mysql-bin.000001", finished), ship("b", "mysql-bin.000003", finished)},
       "binlog mysql-bin.000002 is missing from the shipped copies",
       true},
      {"a file that is no binlog",
       {ship("c", "mysql-bin.000001", finished), {"c", "mysql-bin.000002", 19, junk}},
       "mysql-bin.000002 is not a binary log",
       false},
  };
  for (const Case& c : cases) {
    auto plan = planReplay(c.copies, {"mysql-bin.000001", 4});
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().Text(), c.err) << c.name;
    EXPECT_EQ(Is(plan.error(), ErrBinlogGap), c.gap) << c.name;
  }
}

// A server that shut down cleanly ends its file with a stop event; one that
// died leaves it without an end event. Either way it starts the next file
// when it comes back, its creation time set and its GTID list naming the
// last transaction it had logged, and replay goes on there.
TEST_F(PlanReplay, AfterARestartOrACrashReplayGoesOnInTheNextFile) {
  binlogBuilder stopped;
  stopped.transaction(1);
  const std::int64_t stoppedEnd = stopped.stop(2);
  binlogBuilder crashed;
  const std::int64_t crashedC1 = crashed.transaction(1);
  // A crash cut a transaction: the server rolled it back as it recovered,
  // and its GTID is not among those it logged.
  binlogBuilder cut = crashed;
  cut.gtid(2);
  cut.query(2, "BEGIN");
  const std::int64_t cutVouched = cut.other(2, 30, 40);
  // The server begins its first file after a start with its creation time.
  binlogBuilder after(true, 1000, /*created=*/1000);
  after.gtidList(3, {crashed.lastGtid()});
  const std::int64_t afterC1 = after.transaction(3);
  after.gtid(4);
  after.query(4, "BEGIN");

  struct Case {
    std::string name;
    binlogBuilder first;
    binlogPos from;
    size_t files;
    std::int64_t stop;
    binlogPos next, vouched;
  } cases[] = {
      {"a clean restart",
       stopped,
       {"mysql-bin.000001", 4},
       2,
       afterC1,
       {"mysql-bin.000002", afterC1},
       {"mysql-bin.000002", after.size()}},
      {"a crash between transactions",
       crashed,
       {"mysql-bin.000001", 4},
       2,
       afterC1,
       {"mysql-bin.000002", afterC1},
       {"mysql-bin.000002", after.size()}},
      // mariadb-binlog would read the cut transaction of a middle file: the
      // plan ends with that file, after its last whole transaction.
      {"a crash inside a transaction",
       cut,
       {"mysql-bin.000001", 4},
       1,
       crashedC1,
       {"mysql-bin.000002", 4},
       {"mysql-bin.000001", cutVouched}},
      // The transactions before the cursor are read for the GTIDs too.
      {"from the end of the crashed file's transactions",
       cut,
       {"mysql-bin.000001", crashedC1},
       0,
       crashedC1,
       {"mysql-bin.000002", 4},
       {"mysql-bin.000001", cutVouched}},
  };
  for (const Case& c : cases) {
    auto plan =
        planReplay({ship(c.name, "mysql-bin.000001", c.first), ship(c.name, "mysql-bin.000002", after)}, c.from);
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().Text();
    EXPECT_EQ(plan->Files.size(), c.files) << c.name;
    EXPECT_EQ(plan->Stop, c.stop) << c.name;
    EXPECT_EQ(plan->Next, c.next) << c.name;
    EXPECT_EQ(plan->Vouched, c.vouched) << c.name;
  }
  // A stop event ends the last file as a rotate does.
  auto last = planReplay({ship("s", "mysql-bin.000001", stopped)}, {"mysql-bin.000001", 4});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Stop, stoppedEnd);
  EXPECT_EQ(last->Next, (binlogPos{"mysql-bin.000002", 4}));
}

// A copy that lost its tail at an event boundary looks like a file its
// server left as it died: whole events, no end event. Only a file begun by
// a server's start follows a crash; before one begun by a rotation, the copy
// is short, and its lost transactions would be skipped for good.
TEST_F(PlanReplay, AMiddleCopyWithoutAnEndEventBeforeARotationIsRefused) {
  binlogBuilder whole;
  const std::int64_t c1 = whole.transaction(1);
  whole.transaction(2);
  whole.rotate(3, "mysql-bin.000002");
  binlogBuilder rotated;
  rotated.transaction(4);
  binlogBuilder started(true, 1000, /*created=*/5);
  started.gtidList(4, {{0, 1, 1}});
  started.transaction(4);
  binlogBuilder startedCorrupt = started;
  startedCorrupt.flip(binlogBuilder::kCreatedAt, 1);
  const std::string lost =
      "no shipped copy of mysql-bin.000001 is complete, yet mysql-bin.000002 follows it: it ends "
      "at offset " +
      std::to_string(c1) + " without a rotate or stop event, and mysql-bin.000002 was not begun by a server's start";
  struct Case {
    std::string name;
    binlogBuilder next;
    std::int64_t nextCut;
    std::string err;  // empty: planned across both files
  } cases[] = {
      {"the next file begun by a rotation", rotated, -1, lost},
      {"the next file begun by a start", started, -1, ""},
      {"its creation time in a format description that fails its checksum", startedCorrupt, -1, lost},
      {"the next copy too short to show its format description", started, kMagicLen + kHeaderLen + 10, lost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<binlogCommit> commits;
    auto plan =
        planReplay({ship(c.name, "mysql-bin.000001", whole, c1), ship(c.name, "mysql-bin.000002", c.next, c.nextCut)},
                   {"mysql-bin.000001", 4}, [&](const binlogCommit& k) { commits.push_back(k); });
    if (!c.err.empty()) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().Text(), c.err);
      EXPECT_FALSE(Is(plan.error(), ErrBinlogGap));
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().Text();
    EXPECT_EQ(plan->Files.size(), 2u);
    EXPECT_EQ(commits.size(), 2u);
  }
}

// Of a middle file the largest copy is read; when it is not whole, another
// copy that is whole is used, whichever ship brought it, and each commit is
// handed on once.
TEST_F(PlanReplay, AWholeCopyBesideAShortOneIsUsed) {
  binlogBuilder whole;
  const std::int64_t c1 = whole.transaction(1);
  const std::int64_t c2 = whole.transaction(2);
  whole.rotate(3, "mysql-bin.000002");
  binlogBuilder rotated;
  rotated.transaction(4);
  binlogBuilder corrupt = whole;
  corrupt.flip(c1 + 2);
  struct Pair {
    std::string name;
    binlogBuilder other;
    std::int64_t otherCut;
  } pairs[] = {
      {"a cut copy", whole, c1},
      {"a copy of the same size whose checksum fails", corrupt, -1},
  };
  for (const Pair& c : pairs) {
    for (bool wholeFirst : {true, false}) {
      SCOPED_TRACE(c.name + (wholeFirst ? ", the whole one first" : ", the whole one last"));
      const binlogCopy good = ship("w", "mysql-bin.000001", whole);
      const binlogCopy bad = ship("x", "mysql-bin.000001", c.other, c.otherCut);
      std::vector<binlogCommit> commits;
      auto plan = planReplay(wholeFirst ? std::vector<binlogCopy>{good, bad, ship("w", "mysql-bin.000002", rotated)}
                                        : std::vector<binlogCopy>{bad, good, ship("w", "mysql-bin.000002", rotated)},
                             {"mysql-bin.000001", 4}, [&](const binlogCommit& k) { commits.push_back(k); });
      ASSERT_TRUE(plan) << plan.error().Text();
      ASSERT_EQ(plan->Files.size(), 2u);
      EXPECT_EQ(plan->Files[0], good);
      EXPECT_EQ(commits.size(), 3u);
      EXPECT_EQ(commits[1].End, c2);
    }
  }
  // Without a whole copy, the largest one's fault is named.
  auto none = planReplay({ship("a", "mysql-bin.000001", whole, c1), ship("b", "mysql-bin.000001", corrupt),
                          ship("a", "mysql-bin.000002", rotated)},
                         {"mysql-bin.000001", 4});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "binlog mysql-bin.000001 is corrupt at offset " + std::to_string(c1) +
                                     ": the event's checksum does not match");
}

// A server killed after four transactions; the next file begun by its
// start names the fourth as the last it logged. Of the crashed file, the
// largest copy is torn or corrupt, and an earlier ship brought a copy that
// ends after the first transaction: whole, without an end event, like the
// file of a crash. It must not end the file: the transactions a larger
// copy shows would be skipped for good. The largest copy's fault is named.
TEST_F(PlanReplay, AShorterCopyNeverEndsAFileALargerCopyHoldsMoreOf) {
  binlogBuilder crashed;
  const std::int64_t c1 = crashed.transaction(1);
  const std::int64_t c2 = crashed.transaction(2);
  crashed.transaction(3);
  crashed.gtid(4);
  crashed.query(4, "BEGIN");
  crashed.other(4, 30, 40);
  const std::int64_t xid4 = crashed.size();
  const std::int64_t c4 = crashed.xid(4);
  binlogBuilder corrupt = crashed;
  corrupt.flip(c2 + kHeaderLen + 2);
  // With checkpoints of its own after the last transaction, torn in one.
  binlogBuilder trailing = crashed;
  trailing.other(5, 161, 30);
  const std::int64_t checkpoint = trailing.size();
  trailing.other(5, 161, 30);
  const auto next = [](std::uint64_t lastSeq) {
    binlogBuilder b(true, 1000, /*created=*/1000);
    b.gtidList(6, {{0, 1, lastSeq}});
    b.transaction(6);
    return b;
  };
  const std::string cut = "no shipped copy of mysql-bin.000001 is complete, yet mysql-bin.000002 follows it: ";
  struct Case {
    std::string name;
    binlogBuilder largest;
    std::int64_t largestCut;
    binlogBuilder other;
    std::int64_t otherCut;
    std::uint64_t logged;  // the last GTID's sequence number the next file names
    std::string err;       // empty: planned across both files
    size_t commits = 0;
  } cases[] = {
      {"torn inside its last event", crashed, c4 - 3, crashed, c1, 4,
       cut + "its event at offset " + std::to_string(xid4) + " is cut short"},
      {"corrupt in its middle", corrupt, -1, crashed, c1, 4,
       "binlog mysql-bin.000001 is corrupt at offset " + std::to_string(c2) + ": the event's checksum does not match"},
      // Even where the next file would let the shorter copy pass.
      {"torn, the next file naming the first transaction", crashed, c4 - 3, crashed, c1, 1,
       cut + "its event at offset " + std::to_string(xid4) + " is cut short"},
      {"corrupt, the next file naming the first transaction", corrupt, -1, crashed, c1, 1,
       "binlog mysql-bin.000001 is corrupt at offset " + std::to_string(c2) + ": the event's checksum does not match"},
      // A copy that holds all the torn one holds whole stands in for it.
      {"torn in a checkpoint after the last transaction", trailing, trailing.size() - 3, trailing, checkpoint, 4, "",
       5},
      {"corrupt, beside a whole copy of the same size", corrupt, -1, crashed, -1, 4, "", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<binlogCommit> commits;
    auto plan = planReplay(
        {ship("early", "mysql-bin.000001", c.other, c.otherCut),
         ship("late", "mysql-bin.000001", c.largest, c.largestCut), ship("late", "mysql-bin.000002", next(c.logged))},
        {"mysql-bin.000001", 4}, [&](const binlogCommit& k) { commits.push_back(k); });
    if (!c.err.empty()) {
      if (plan) {
        ADD_FAILURE() << "planned " << plan->Files.size() << " files to " << plan->Next.String();
        continue;
      }
      EXPECT_EQ(plan.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().Text();
    ASSERT_EQ(plan->Files.size(), 2u);
    EXPECT_EQ(plan->Files[0].Ship, "early");
    // Each transaction end once, in replay order.
    ASSERT_EQ(commits.size(), c.commits);
    for (size_t i = 0; i < commits.size(); ++i) EXPECT_EQ(commits[i].Group.Seq, i < 4 ? i + 1 : 1) << i;
  }
}

// A clean stop ends the file with a stop event and begins the next with its
// creation time set, as a crash does. A copy that lost the stop event and
// the transactions before it looks like a crashed file; the next file's
// GTID list names the last transaction the server had logged of each domain
// and server id, and a copy that does not end on exactly that one, or
// logged one the list leaves out, lost its tail, whatever the creation time
// says. Another copy that holds it is used.
TEST_F(PlanReplay, ACopyBehindTheNextFilesGtidListLostItsTail) {
  binlogBuilder stopped;
  stopped.gtidList(1, {{3, 2, 7}});  // an older domain, logged in an earlier file
  const std::int64_t c1 = stopped.transaction(1);
  const std::int64_t c2 = stopped.transaction(2);
  const std::int64_t end = stopped.stop(3);
  // A crash that cut a transaction whose GTID the server then counted.
  binlogBuilder cutOpen = stopped;
  cutOpen.gtid(4);
  cutOpen.query(4, "BEGIN");
  const std::int64_t cutOpenEnd = cutOpen.other(4, 30, 40);
  const auto next = [](std::vector<gtid> logged) {
    binlogBuilder b(true, 1000, /*created=*/1000);
    b.gtidList(6, logged);
    b.transaction(6);
    return b;
  };
  binlogBuilder noList(true, 1000, /*created=*/1000);
  noList.transaction(6);
  const std::vector<gtid> logged = {{0, 1, 2}, {3, 2, 7}};
  // A client that set its session's sequence number logged 0-1-2 after
  // 0-1-4: the server's list then names 0-1-2, not the highest.
  binlogBuilder outOfOrder;
  outOfOrder.gtidList(1, {{3, 2, 7}});
  outOfOrder.nextGtid({0, 1, 3});
  outOfOrder.transaction(1);
  const std::int64_t o4 = outOfOrder.transaction(2);
  outOfOrder.nextGtid({0, 1, 2});
  const std::int64_t o2 = outOfOrder.transaction(3);
  // Two servers of one domain, as after switchovers: 0-1-1, 0-2-2, 0-1-3,
  // then 0-2-4; the server that died had logged it all.
  binlogBuilder twoServers;
  twoServers.gtidList(1, {{3, 2, 7}});
  twoServers.transaction(1);
  twoServers.nextGtid({0, 2, 2});
  const std::int64_t s2 = twoServers.transaction(2);
  twoServers.nextGtid({0, 1, 3});
  const std::int64_t s3 = twoServers.transaction(3);
  twoServers.nextGtid({0, 2, 4});
  twoServers.transaction(4);
  // A checkpoint of the server's own after the last transaction, then the
  // stop event; one copy of it corrupt in its second transaction.
  binlogBuilder checkpointed;
  checkpointed.gtidList(1, {{3, 2, 7}});
  checkpointed.transaction(1);
  checkpointed.transaction(2);
  checkpointed.other(3, 161, 30);
  checkpointed.stop(3);
  binlogBuilder checkpointedCorrupt = checkpointed;
  checkpointedCorrupt.flip(c1 + 2);
  const std::string corruptAtC1 =
      "binlog mysql-bin.000001 is corrupt at offset " + std::to_string(c1) + ": the event's checksum does not match";
  const std::string noEnd =
      "no shipped copy of mysql-bin.000001 is complete, yet mysql-bin.000002 follows it: it ends at offset {} without "
      "a rotate or stop event";
  const auto shortOf = [&](std::int64_t at, std::string_view id) {
    return fmt::format(fmt::runtime(noEnd + ", short of GTID {}, which mysql-bin.000002 names as logged before it"), at,
                       id);
  };
  const auto unnamed = [&](std::int64_t at, std::string_view pair, std::string_view id) {
    return fmt::format(
        fmt::runtime(noEnd + ", and mysql-bin.000002's GTID list names nothing of {}, whose GTID {} the copy logged"),
        at, pair, id);
  };
  struct Copy {
    binlogBuilder file;
    std::int64_t cut;
  };
  struct Case {
    std::string name;
    std::vector<Copy> copies;  // the last one given is the largest
    binlogBuilder next;
    binlogPos from;
    std::string err;         // empty: planned on into the next file
    std::int64_t start = 0;  // of the first file's copy used, when planned
  } cases[] = {
      {"a transaction and the stop event lost",
       {{stopped, c1}},
       next(logged),
       {"mysql-bin.000001", 4},
       shortOf(c1, "0-1-2")},
      {"from a cursor after the last transaction the copy holds",
       {{stopped, c1}},
       next(logged),
       {"mysql-bin.000001", c1},
       shortOf(c1, "0-1-2")},
      {"only the stop event lost", {{stopped, c2}}, next(logged), {"mysql-bin.000001", 4}, "", c2},
      {"the cursor at the end of what is left", {{stopped, c2}}, next(logged), {"mysql-bin.000001", c2}, "", c2},
      {"an older domain behind the copy's own list",
       {{stopped, c2}},
       next({{0, 1, 2}, {3, 2, 8}}),
       {"mysql-bin.000001", 4},
       shortOf(c2, "3-2-8")},
      {"a server id the copy knows nothing of",
       {{stopped, c2}},
       next({{0, 1, 2}, {0, 9, 1}}),
       {"mysql-bin.000001", 4},
       shortOf(c2, "0-9-1")},
      {"no GTID list in the next file",
       {{stopped, c2}},
       noList,
       {"mysql-bin.000001", 4},
       fmt::format(fmt::runtime(noEnd + ", and mysql-bin.000002 holds no GTID list to show what was logged before it"),
                   c2)},
      // The start of the copy's own transaction is not the end of it.
      {"a cut transaction the next file names",
       {{cutOpen, -1}},
       next({{0, 1, 3}, {3, 2, 7}}),
       {"mysql-bin.000001", 4},
       shortOf(cutOpenEnd, "0-1-3")},
      // Torn in its stop event, the largest copy holds no more whole than
      // the one cut just before it, which holds every transaction.
      {"beside a larger copy torn in its stop event",
       {{stopped, c1}, {stopped, c2}, {stopped, end - 2}},
       next(logged),
       {"mysql-bin.000001", 4},
       "",
       c2},
      // Not behind the list, yet not on it: the copy lost the transaction
      // the list names.
      {"a transaction logged out of order lost",
       {{outOfOrder, o4}},
       next(logged),
       {"mysql-bin.000001", 4},
       shortOf(o4, "0-1-2")},
      {"a crash after a transaction logged out of order",
       {{outOfOrder, -1}},
       next(logged),
       {"mysql-bin.000001", 4},
       "",
       o2},
      // A list that names less shows nothing of what the copy may have
      // lost.
      {"an empty GTID list in the next file",
       {{stopped, c2}},
       next({}),
       {"mysql-bin.000001", 4},
       unnamed(c2, "domain 0 and server 1", "0-1-2")},
      {"a next list of another domain only",
       {{stopped, c2}},
       next({{3, 2, 7}}),
       {"mysql-bin.000001", 4},
       unnamed(c2, "domain 0 and server 1", "0-1-2")},
      {"a next list without the second server of a domain",
       {{twoServers, -1}},
       next({{0, 1, 3}, {3, 2, 7}}),
       {"mysql-bin.000001", 4},
       unnamed(twoServers.size(), "domain 0 and server 2", "0-2-4")},
      // Each server of a domain is held to its own last GTID.
      {"two servers of a domain, a crash after both",
       {{twoServers, -1}},
       next({{0, 1, 3}, {0, 2, 4}, {3, 2, 7}}),
       {"mysql-bin.000001", 4},
       "",
       twoServers.size()},
      {"two servers of a domain, the second one's last transaction lost",
       {{twoServers, s3}},
       next({{0, 1, 3}, {0, 2, 4}, {3, 2, 7}}),
       {"mysql-bin.000001", 4},
       shortOf(s3, "0-2-4")},
      {"two servers of a domain, the first one's last transaction lost",
       {{twoServers, s2}},
       next({{0, 1, 3}, {0, 2, 2}, {3, 2, 7}}),
       {"mysql-bin.000001", 4},
       shortOf(s2, "0-1-3")},
      // A copy stands in only when it holds all that every copy read before
      // it holds whole: here the torn one, tried second, holds the
      // checkpoint that the copy cut after the last transaction lacks.
      {"a shorter copy beside a corrupt and a torn one",
       {{checkpointed, c2}, {checkpointed, checkpointed.size() - 2}, {checkpointedCorrupt, -1}},
       next(logged),
       {"mysql-bin.000001", 4},
       corruptAtC1},
      {"a shorter copy beside a corrupt one",
       {{checkpointed, c2}, {checkpointedCorrupt, -1}},
       next(logged),
       {"mysql-bin.000001", 4},
       "",
       c2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<binlogCopy> copies;
    for (size_t i = 0; i < c.copies.size(); ++i) {
      copies.push_back(ship("s" + std::to_string(i), "mysql-bin.000001", c.copies[i].file, c.copies[i].cut));
    }
    copies.push_back(ship("n", "mysql-bin.000002", c.next));
    auto plan = planReplay(copies, c.from);
    if (!c.err.empty()) {
      if (plan) {
        ADD_FAILURE() << "planned " << plan->Files.size() << " files to " << plan->Next.String();
        continue;
      }
      EXPECT_EQ(plan.error().Text(), c.err);
      EXPECT_FALSE(Is(plan.error(), ErrBinlogGap));
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().Text();
    ASSERT_FALSE(plan->Files.empty());
    EXPECT_EQ(plan->Files[0].Size, c.start);
    EXPECT_EQ(plan->Files.back().Name, "mysql-bin.000002");
  }
}

// The transaction ends handed on are those of the copies the plan replays:
// not those of a copy that was read and then passed over, even where the
// copies disagree about them.
TEST_F(PlanReplay, OnlyTheCopiesReplayedHandOnTheirTransactionEnds) {
  // The copy replayed: two transactions and a rotate event.
  binlogBuilder whole;
  whole.transaction(10);
  whole.transaction(20);
  whole.rotate(30, "mysql-bin.000002");
  // Of the same size, with other times, the rotate event's place taken by
  // another event: a copy that lost its tail before a rotation.
  binlogBuilder other;
  other.transaction(70);
  other.transaction(80);
  other.other(90, 161, 24);
  ASSERT_EQ(other.size(), whole.size());
  // The largest copy is corrupt in its first transaction.
  binlogBuilder corrupt = whole;
  corrupt.other(40, 161, 20);
  corrupt.flip(kMagicLen + 100);
  binlogBuilder next;
  next.transaction(50);
  std::vector<binlogCommit> commits;
  recoveryPoint reached(std::nullopt);
  auto plan = planReplay({ship("a", "mysql-bin.000001", whole), ship("b", "mysql-bin.000001", other),
                          ship("c", "mysql-bin.000001", corrupt), ship("c", "mysql-bin.000002", next)},
                         {"mysql-bin.000001", 4}, [&](const binlogCommit& k) {
                           commits.push_back(k);
                           reached.add(k);
                         });
  ASSERT_TRUE(plan) << plan.error().Text();
  ASSERT_EQ(plan->Files.size(), 2u);
  EXPECT_EQ(plan->Files[0].Ship, "a");
  std::vector<std::int64_t> times;
  for (const binlogCommit& k : commits) times.push_back(UnixSeconds(k.When));
  EXPECT_THAT(times, ElementsAre(10, 20, 50));
  EXPECT_EQ(reached.text(), FormatRFC3339(FromUnixSeconds(50)));
}

// A cursor that lies past the end of every copy of its file claims what no
// copy vouches for: a gap, as if the file were not shipped; up to the end it
// is only nothing new.
TEST_F(PlanReplay, ACursorPastTheEndOfEveryCopy) {
  binlogBuilder f;
  f.transaction(1);
  const std::int64_t end = f.transaction(2);
  binlogBuilder g;
  g.transaction(3);
  struct Case {
    std::int64_t cursor;
    bool followed;  // by the next file
    bool refused;
  } cases[] = {
      {end, false, false},         {end + 1, false, true},   {end + 1, true, true},
      {kMaxBinlogPos, true, true}, {INT64_MAX, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}, followed={}", c.cursor, c.followed));
    std::vector<binlogCopy> copies = {ship("a", "mysql-bin.000006", f, 100), ship("b", "mysql-bin.000006", f)};
    if (c.followed) copies.push_back(ship("b", "mysql-bin.000007", g));
    auto plan = planReplay(copies, {"mysql-bin.000006", c.cursor});
    if (!c.refused) {
      ASSERT_TRUE(plan) << plan.error().Text();
      EXPECT_TRUE(plan->Files.empty());
      EXPECT_EQ(plan->Vouched, (binlogPos{"mysql-bin.000006", end}));
      continue;
    }
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().Text(),
              fmt::format("the binlog the cursor is in is not in the shipped copies (mysql-bin.000006: the cursor "
                          "at {} lies past the end of every copy, {} bytes)",
                          c.cursor, end));
    EXPECT_TRUE(Is(plan.error(), ErrCursorBinlogNotShipped));
  }
}

// Of the last file, what lies before an event whose checksum fails is
// replayed; the rest is never vouched for.
TEST_F(PlanReplay, ALastFileEndsBeforeAnEventWhoseChecksumFails) {
  binlogBuilder f;
  const std::int64_t c1 = f.transaction(1);
  f.transaction(2);
  f.flip(c1 + kHeaderLen + 2);
  auto plan = planReplay({ship("a", "mysql-bin.000001", f)}, {"mysql-bin.000001", 4});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Stop, c1);
  EXPECT_EQ(plan->Next, (binlogPos{"mysql-bin.000001", c1}));
  EXPECT_EQ(plan->Vouched, (binlogPos{"mysql-bin.000001", c1}));
}

TEST(RecoveredTo, LastCommitBeforeTheTargetSecond) {
  const TimePoint t0 = ParseRFC3339("2024-06-10T10:00:00Z").value();
  const std::vector<binlogCommit> commits = {
      {100, t0}, {200, t0 + std::chrono::seconds(5)}, {300, t0 + std::chrono::seconds(7)}};
  struct Case {
    std::string target;
    std::string want;
  } cases[] = {
      {"", "2024-06-10T10:00:07Z"},
      {"2024-06-10T10:00:05.8Z", "2024-06-10T10:00:00Z"},  // cut to :05, which the second commit is not before
      {"2024-06-10T12:00:06+02:00", "2024-06-10T10:00:05Z"},
      {"2024-06-10T10:00:00Z", ""},
      {"2024-06-10T11:00:00Z", "2024-06-10T10:00:07Z"},
  };
  for (const Case& c : cases) {
    std::optional<TimePoint> target;
    if (!c.target.empty()) target = ParseRFC3339(c.target).value();
    recoveryPoint reached(target);
    for (const binlogCommit& k : commits) reached.add(k);
    EXPECT_EQ(reached.text(), c.want) << c.target;
  }
  // Commit times need not rise: once one commit reached the cut, an earlier
  // time after it no longer counts, as the replay has stopped before it.
  recoveryPoint unordered(t0 + std::chrono::seconds(5));
  for (int secs : {0, 7, 3}) unordered.add({secs, t0 + std::chrono::seconds(secs)});
  EXPECT_EQ(unordered.text(), "2024-06-10T10:00:00Z");
  EXPECT_EQ(recoveryPoint(std::nullopt).text(), "");
  EXPECT_EQ(recoveryPoint(t0).text(), "");
}

TEST(Target, ParseAndStopDatetime) {
  auto t = parseTarget("2024-06-10T12:00:05.8+02:00");
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->has_value());
  EXPECT_EQ(stopDatetime(**t), "2024-06-10 10:00:05");
  auto none = parseTarget("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto bad = parseTarget("yesterday");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "targetTime \"yesterday\" is not RFC 3339");
}

TEST(ReplayCommand, ArgumentsAndEnvironment) {
  auto cmd = replayCommand({"mariadb-binlog", "/work/x"}, "BEGIN SQL", "END SQL",
                           {.Host = "db", .Port = 0, .User = "root", .Password = "s3cret"});
  ASSERT_GE(cmd.Argv.size(), 9u);
  EXPECT_EQ(cmd.Argv[0], "sh");
  EXPECT_EQ(cmd.Argv[1], "-c");
  EXPECT_THAT(std::vector<std::string>(cmd.Argv.begin() + 3, cmd.Argv.end()),
              ElementsAre("binlog-replay", "db", "3306", "root", "mariadb-binlog", "/work/x"));
  EXPECT_EQ(cmd.Env,
            (std::map<std::string, std::string>{
                {"TZ", "UTC"}, {"MYSQL_PWD", "s3cret"}, {"TAVRIN_BEGIN", "BEGIN SQL"}, {"TAVRIN_END", "END SQL"}}));
  EXPECT_EQ(cmd.Desc, "binlog replay");
  // The password never on the command line.
  for (const std::string& a : cmd.Argv) EXPECT_THAT(a, ::testing::Not(HasSubstr("s3cret")));
  auto bare = replayCommand({"mariadb-binlog"}, "", "", {.Host = "db", .Port = 3307});
  EXPECT_EQ(bare.Env, (std::map<std::string, std::string>{{"TZ", "UTC"}}));
  EXPECT_EQ(bare.Argv[5], "3307");
  EXPECT_EQ(bare.Argv[6], "");
}

TEST(MysqlClientArgv, UserAndPort) {
  EXPECT_THAT(mysqlClientArgv({.Host = "db", .Port = 0}),
              ElementsAre("mariadb", "--protocol=TCP", "-h", "db", "-P", "3306", "-N", "-B"));
  EXPECT_THAT(mysqlClientArgv({.Host = "db", .Port = 3307, .User = "app", .Password = "pw"}),
              ElementsAre("mariadb", "--protocol=TCP", "-h", "db", "-P", "3307", "-u", "app", "-N", "-B"));
}

TEST(CursorSQL, LiteralsAndStatements) {
  EXPECT_EQ(mysqlLiteral("a'b"), "'a\\'b'");
  EXPECT_EQ(mysqlLiteral("c\\d"), "'c\\\\d'");
  EXPECT_EQ(mysqlLiteral("\\'"), "'\\\\\\''");
  const std::string row = cursorSQL("it's", {"p1", 7, "base1", {"mysql-bin.000003", 1234}, "ship9", false});
  EXPECT_EQ(row.substr(0, kQuotingMode.size()), kQuotingMode);
  EXPECT_THAT(row, HasSubstr(std::string("SET SESSION sql_log_bin=0;\n") + std::string(kCursorTableSQL) +
                             "REPLACE INTO tavrin_dr.binlog_cursor (store, pairing_id, "
                             "epoch, base, file, pos, last_ship, dirty) VALUES ('it\\'s', 'p1', 7, 'base1', "
                             "'mysql-bin.000003', 1234, 'ship9', 0);\n"));
  EXPECT_THAT(cursorSQL("s", {.Dirty = true}), HasSubstr(", 1);\n"));
  const std::string begin = beginSQL("it's");
  EXPECT_EQ(begin.substr(0, kQuotingMode.size()), kQuotingMode);
  EXPECT_THAT(begin, ::testing::EndsWith("SET SESSION sql_log_bin=0;\nUPDATE tavrin_dr.binlog_cursor SET dirty = 1 "
                                         "WHERE store = 'it\\'s';\nSET SESSION sql_log_bin=1;"));
}

}  // namespace
}  // namespace tavrin::binlog
