// `tavrin-agent dr-helper` as DR pods run it: the built agent binary over
// ships and received directories written byte by byte.
#include "internal/backup/binlog/drhelper.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "internal/backup/binlog/cursor.h"
#include "internal/backup/binlog/helperrun_test.h"
#include "internal/backup/binlog/synthetic_test.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"

namespace tavrin::binlog {
namespace {

using synthetic::binlogBuilder;
using ::testing::HasSubstr;

// 2024-06-10T10:00:00Z
constexpr std::uint32_t kT = 1718013600;

// The four files binlog-plan may write next to its --out prefix; written() and stale() both walk
// this list, so each test checks exactly these and no others.
const std::vector<std::string> kSuffixes = {".args", ".begin.sql", ".end.sql", ".cursor.sql"};

// Each test gets a fresh temporary directory with work/ under it and the output prefix work/shop,
// plus two binlog files built in memory in SetUp and copied into ships as a case needs them.
class DrHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test runs under its own temporary directory, which TearDown removes whatever the
    // outcome.
    dir_ = fs::MakeTempDir("tavrin-drhelper-").value();
    work_ = fs::Join(dir_, "work");
    // The --out prefix: file(".args") is work/shop.args, and so on for each suffix.
    out_ = fs::Join(work_, "shop");
    ASSERT_TRUE(fs::MkdirAll(work_, 0755));
    // File 1: two transactions and its rotate. File 2: one transaction, then
    // one still open.
    c1_ = f1_.transaction(kT);
    c2_ = f1_.transaction(kT + 5);
    // f1end_ is where file 1 ends, after its rotate. A plan that reads only file 1 stops there and
    // moves its next cursor to the start of mysql-bin.000002.
    f1end_ = f1_.rotate(kT + 6, "mysql-bin.000002");
    c3_ = f2_.transaction(kT + 7);
    // The GTID and BEGIN with no commit leave a transaction open at the end of file 2, so no plan
    // replays past c3_.
    f2_.gtid(kT + 8);
    f2_.query(kT + 8, "BEGIN");
    // f2vouched_ is the end of file 2's last whole event. It is what walk reports as #end and what
    // plans report as vouched.
    f2vouched_ = f2_.other(kT + 8, 30, 50);
  }
  void TearDown() override { (void)fs::RemoveAll(dir_); }

  // Writes the builder's bytes to work/ships/<id>/binlog/<name>. A cut of 0 or more keeps only
  // that many leading bytes, as a copy received part way would.
  void ship(const std::string& id, const std::string& name, const binlogBuilder& b, std::int64_t cut = -1) {
    ASSERT_TRUE(b.writeCut(fs::Join({work_, "ships", id, "binlog", name}), cut < 0 ? b.size() : cut));
  }
  std::string file(const std::string& suffix) const { return out_ + suffix; }
  // The output files that exist, by suffix.
  std::set<std::string> written() const {
    std::set<std::string> got;
    for (const std::string& s : kSuffixes) {
      // Existence only: a case passes only if exactly its expected files exist, so a stale file
      // that was not removed shows up here.
      if (fs::Exists(file(s))) got.insert(s);
    }
    return got;
  }
  // Fills every output path with "stale" before a run. A run must then rewrite each file it keeps
  // and remove each it does not, and both are checked.
  void stale() {
    for (const std::string& s : kSuffixes) ASSERT_TRUE(fs::WriteFile(file(s), "stale", 0600));
  }
  // Fixes --work and --out so that each case names only the flags it varies.
  std::vector<std::string> plan(std::vector<std::string> extra) const {
    std::vector<std::string> args = {"binlog-plan", "--work", work_, "--out", out_};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  std::string dir_, work_, out_;
  binlogBuilder f1_, f2_;
  std::int64_t c1_ = 0, c2_ = 0, f1end_ = 0, c3_ = 0, f2vouched_ = 0;
};

// Each bad command or flag exits 1, writes nothing to standard output, and puts its message at the
// start of standard error.
TEST_F(DrHelper, CommandAndFlagErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // standard error begins with it
  } cases[] = {
      {{"nope"}, "dr-helper: unknown command \"nope\"\n"},
      {{"binlog-walk", "--bogus"}, "flag provided but not defined: -bogus\n"},
      {{"binlog-plan", "--tolerant=maybe"}, "invalid boolean value \"maybe\" for -tolerant: parse error\n"},
      {{"binlog-plan", "--from", "mysql-bin.000001:4", "--out", "/x", "--epoch", "7x"},
       "invalid value \"7x\" for flag -epoch: parse error\nUsage of binlog-plan:"},
  };
  for (const Case& c : cases) {
    HelperRun r = runHelper(c.args);
    EXPECT_EQ(r.code, 1) << Join(c.args, " ");
    // rfind at 0 is a starts-with test, since some messages are followed by usage text.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(DrHelper, Walk) {
  const std::string received = fs::Join(dir_, "binlog");
  const std::string list = fs::Join(work_, "binlog.list");
  // Takes stock of the same directory and list file every time, so each step sees the files the
  // steps before it left.
  auto walk = [&] { return runHelper({"binlog-walk", "--dir", received, "--list", list}); };

  // Nothing received yet: no directory, an empty one, one with other files.
  HelperRun none = walk();
  // A missing directory, an empty one, and one holding only an index file all count as nothing
  // received, and each exits 1.
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "dr-helper: the binlog shipper has received nothing yet\n");
  ASSERT_TRUE(fs::MkdirAll(received, 0755));
  EXPECT_EQ(walk().code, 1);
  // An index file naming a binlog is not itself a binlog and is not listed.
  ASSERT_TRUE(fs::WriteFile(fs::Join(received, "mysql-bin.index"), "./mysql-bin.999999\n", 0644));
  EXPECT_EQ(walk().err, "dr-helper: the binlog shipper has received nothing yet\n");
  // A failed walk writes no list file.
  EXPECT_FALSE(fs::Exists(list));

  // Sequence 1000000 follows 999999; its end is that of its last whole event.
  ASSERT_TRUE(f2_.writeCut(fs::Join(received, "mysql-bin.1000000"), f2vouched_ + 3));
  ASSERT_TRUE(f1_.write(fs::Join(received, "mysql-bin.999999")));
  HelperRun ok = walk();
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "#files mysql-bin.999999,mysql-bin.1000000\n#newest mysql-bin.1000000\n#end " +
                        std::to_string(f2vouched_) + "\n");
  // The list file holds the same names as #files, one per line and oldest first, with mode 0644.
  EXPECT_EQ(fs::ReadFile(list).value(), "mysql-bin.999999\nmysql-bin.1000000\n");
  EXPECT_EQ(fs::Mode(list).value(), 0644u);

  // A file named like a binlog but holding other bytes fails the walk and is named in the error.
  ASSERT_TRUE(fs::WriteFile(fs::Join(received, "mysql-bin.1000001"), "GIF89a", 0644));
  HelperRun bad = walk();
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "dr-helper: mysql-bin.1000001 is not a binary log\n");

  // A --dir that is a regular file fails at the listing step, with the open error appended.
  const std::string notDir = fs::Join(dir_, "file");
  ASSERT_TRUE(fs::WriteFile(notDir, "x", 0644));
  HelperRun unlisted = runHelper({"binlog-walk", "--dir", notDir, "--list", list});
  EXPECT_EQ(unlisted.code, 1);
  EXPECT_THAT(unlisted.err, HasSubstr("dr-helper: list the received binlogs: open " + notDir));
}

// Each case rebuilds work/ from nothing, places its ships, fills the outputs with stale bytes,
// runs binlog-plan, and checks the exit code, the exact standard output, and which output files
// exist. Exit 3 is a refused plan.
TEST_F(DrHelper, PlanOutcomes) {
  const std::string from = "mysql-bin.000001:4";
  const std::string stopAt = std::to_string(c3_);
  const std::string vouched = std::to_string(f2vouched_);
  // Named so that the cases read as flag lists; a case with it gets cursor SQL files, and one
  // without gets .args alone.
  const std::string store = "--store";
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::set<std::string> files;
  } cases[] = {
      {"files, with the cursor row",
       [&] {
         // s1's copy of file 2 stops at c3_+10, inside the open transaction; s2 holds it whole.
         // The plan still stops at c3_, the last commit, and vouches for f2vouched_ from the
         // longer copy. Its last commit at kT+7 gives recoveredTo 10:00:07.
         ship("s1", "mysql-bin.000001", f1_), ship("s1", "mysql-bin.000002", f2_, c3_ + 10),
             ship("s2", "mysql-bin.000002", f2_);
       },
       {"--ships", "s1,s2", "--from", from, store, "shop", "--pairing", "p1", "--epoch", "7", "--base", "b1"},
       0,
       "#plan files=2 start=4 stop=" + stopAt + " next=mysql-bin.000002:" + stopAt +
           " vouched=mysql-bin.000002:" + vouched + " pulled=1\n#recoveredTo 2024-06-10T10:00:07Z\n",
       {".args", ".begin.sql", ".end.sql"}},
      {"files, no store",
       [&] { ship("s1", "mysql-bin.000001", f1_); },
       {"--ships", "s1", "--from", from},
       0,
       "#plan files=1 start=4 stop=" + std::to_string(f1end_) + " next=mysql-bin.000002:4 vouched=mysql-bin.000001:" +
           std::to_string(f1end_) + " pulled=1\n#recoveredTo 2024-06-10T10:00:05Z\n",
       {".args"}},
      {"nothing to replay, with the cursor row",
       [&] { ship("s2", "mysql-bin.000002", f2_); },
       {"--ships", "s2", "--from", "mysql-bin.000002:" + stopAt, store, "shop"},
       0,
       "#plan files=0 start=" + stopAt + " stop=" + stopAt + " next=mysql-bin.000002:" + stopAt +
           " vouched=mysql-bin.000002:" + vouched + " pulled=1\n",
       {".args", ".cursor.sql"}},
      {"no ships",
       [] {},
       {"--from", from, store, "shop"},
       0,
       "#plan files=0 start=4 stop=0 next=" + from + " vouched=" + from + " pulled=1\n",
       {".args"}},
      {"the pull-failed marker",
       [&] {
         // The empty pull-failed file in work/ is what turns pulled=1 into pulled=0; the plan is
         // otherwise the same as with no store.
         ship("s1", "mysql-bin.000001", f1_);
         ASSERT_TRUE(fs::WriteFile(fs::Join(work_, "pull-failed"), "", 0644));
       },
       {"--ships", "s1", "--from", from},
       0,
       "#plan files=1 start=4 stop=" + std::to_string(f1end_) + " next=mysql-bin.000002:4 vouched=mysql-bin.000001:" +
           std::to_string(f1end_) + " pulled=0\n#recoveredTo 2024-06-10T10:00:05Z\n",
       {".args"}},
      {"a gap",
       [&] { ship("s1", "mysql-bin.000001", f1_), ship("s1", "mysql-bin.000003", f2_); },
       {"--ships", "s1", "--from", from, store, "shop"},
       3,
       "#plan-error binlog mysql-bin.000002 is missing from the shipped copies\n#plan-gap\n",
       {}},
      {"a gap, tolerated",
       [&] { ship("s1", "mysql-bin.000001", f1_), ship("s9", "mysql-bin.000003", f2_); },
       {"--ships", "s1,s9", "--from", from, store, "shop", "--tolerant"},
       0,
       "#plan-error binlog mysql-bin.000002 is missing from the shipped copies\n#plan-gap\n"
       "#plan files=0 start=0 stop=0 next=" +
           from + " vouched=" + from + " pulled=0\n",
       {".args", ".cursor.sql"}},
      {"the cursor's file not shipped",
       [&] { ship("s2", "mysql-bin.000002", f2_); },
       {"--ships", "s2", "--from", from},
       3,
       "#plan-error the binlog the cursor is in is not in the shipped copies (mysql-bin.000001)\n#plan-gap\n",
       {}},
      {"a middle copy cut inside an event",
       [&] { ship("s1", "mysql-bin.000001", f1_, c2_ + 5), ship("s2", "mysql-bin.000002", f2_); },
       {"--ships", "s1,s2", "--from", from, store, "shop"},
       3,
       "#plan-error no shipped copy of mysql-bin.000001 is complete, yet mysql-bin.000002 follows it: its event at "
       "offset " +
           std::to_string(c2_) + " is cut short\n",
       {}},
      // The commits read before the refusal are not replayed: no recovery
      // point.
      {"a middle copy cut inside an event, tolerated",
       [&] { ship("s1", "mysql-bin.000001", f1_, c2_ + 5), ship("s2", "mysql-bin.000002", f2_); },
       {"--ships", "s1,s2", "--from", from, store, "shop", "--tolerant"},
       0,
       "#plan-error no shipped copy of mysql-bin.000001 is complete, yet mysql-bin.000002 follows it: its event at "
       "offset " +
           std::to_string(c2_) + " is cut short\n#plan files=0 start=0 stop=0 next=" + from + " vouched=" + from +
           " pulled=0\n",
       {".args", ".cursor.sql"}},
      {"a cursor past the end of its file's copy",
       [&] { ship("s2", "mysql-bin.000002", f2_); },
       {"--ships", "s2", "--from", "mysql-bin.000002:" + std::to_string(f2_.size() + 1), store, "shop"},
       3,
       "#plan-error the binlog the cursor is in is not in the shipped copies (mysql-bin.000002: the cursor at " +
           std::to_string(f2_.size() + 1) + " lies past the end of every copy, " + std::to_string(f2_.size()) +
           " bytes)\n#plan-gap\n",
       {}},
      {"a middle copy with an event whose checksum fails",
       [&] {
         // A copy of f1_ with one byte changed at c1_+30. The error names offset c1_, the start of
         // the event holding that byte, and carries no #plan-gap line, unlike the missing-file
         // cases.
         binlogBuilder bad = f1_;
         bad.flip(c1_ + 30);
         ship("s1", "mysql-bin.000001", bad), ship("s2", "mysql-bin.000002", f2_);
       },
       {"--ships", "s1,s2", "--from", from, store, "shop"},
       3,
       "#plan-error binlog mysql-bin.000001 is corrupt at offset " + std::to_string(c1_) +
           ": the event's checksum does not match\n",
       {}},
      {"a copy that is no binlog",
       [&] {
         // Bytes that are no binlog under the right name are refused with exit 3, not skipped.
         ASSERT_TRUE(fs::MkdirAll(fs::Join(work_, "ships/s1/binlog"), 0755));
         ASSERT_TRUE(fs::WriteFile(fs::Join(work_, "ships/s1/binlog/mysql-bin.000001"), "GIF89a", 0644));
       },
       {"--ships", "s1", "--from", from},
       3,
       "#plan-error mysql-bin.000001 is not a binary log\n",
       {}},
      {"a ship that cannot be listed",
       [&] {
         // A regular file at ships/s1 makes ships/s1/binlog impossible to open, and the open error
         // becomes the plan error.
         ASSERT_TRUE(fs::MkdirAll(fs::Join(work_, "ships"), 0755));
         ASSERT_TRUE(fs::WriteFile(fs::Join(work_, "ships/s1"), "x", 0644));
       },
       {"--ships", "s1", "--from", from},
       3,
       "#plan-error open " + fs::Join(work_, "ships/s1/binlog") + ": not a directory\n",
       {}},
      {"a target between two commits, written with an offset",
       [&] { ship("s1", "mysql-bin.000001", f1_), ship("s2", "mysql-bin.000002", f2_); },
       {"--ships", "s1,s2", "--from", from, "--target", "2024-06-10T12:00:05.8+02:00"},
       0,
       "#plan files=2 start=4 stop=" + stopAt + " next=mysql-bin.000002:" + stopAt +
           " vouched=mysql-bin.000002:" + vouched + " pulled=1\n#recoveredTo 2024-06-10T10:00:00Z\n",
       {".args"}},
  };
  // With 2024-06-10T12:00:05.8+02:00 as the target, the last case reads as 10:00:05 UTC with the
  // fraction dropped. The commit at exactly 10:00:05 is therefore not replayed, and recoveredTo is
  // the first commit at 10:00:00, though stop and next still reach c3_.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The work directory is wiped so that no ship and no pull-failed marker carries over from an
    // earlier case.
    ASSERT_TRUE(fs::RemoveAll(work_));
    ASSERT_TRUE(fs::MkdirAll(work_, 0755));
    c.setup();
    // Called after setup, so every output path exists, stale, before the run, including on
    // refusals, which must remove them all.
    stale();
    HelperRun r = runHelper(plan(c.args));
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(written(), c.files);
    for (const std::string& f : c.files) {
      // Every file a run keeps has mode 0644 and was rewritten.
      EXPECT_EQ(fs::Mode(file(f)).value(), 0644u) << f;
      EXPECT_NE(fs::ReadFile(file(f)).value(), "stale") << f;
    }
    // For a refusal, standard error starts with "dr-helper: " and the first stdout line without
    // its 12-character "#plan-error " prefix. For example, "#plan-error X\n" becomes "dr-helper:
    // X".
    if (c.code == 3) {
      EXPECT_THAT(r.err, ::testing::StartsWith("dr-helper: " + c.out.substr(12, c.out.find('\n') - 12)));
    }
  }
}

// Checks file contents. A quote in the store name must be escaped in the SQL; a negative epoch and
// a backslash in the base are carried into the end row; the target becomes a UTC --stop-datetime
// to the second.
TEST_F(DrHelper, PlanFiles) {
  ship("s1", "mysql-bin.000001", f1_);
  ship("s2", "mysql-bin.000002", f2_);
  HelperRun r = runHelper(
      plan({"--ships", "s1,s2", "--from", "mysql-bin.000001:" + std::to_string(c1_), "--store", "it's", "--pairing",
            "p1", "--epoch", "-3", "--base", "b\\1", "--target", "2024-06-10T12:00:05.8+02:00"}));
  ASSERT_EQ(r.code, 0) << r.err;
  // The copies are named under /work/ships/..., not under the --work path given, so the arguments
  // hold the paths the DR pod sees.
  EXPECT_EQ(fs::ReadFile(file(".args")).value(),
            "mariadb-binlog\n--start-position=" + std::to_string(c1_) + "\n--stop-position=" + std::to_string(c3_) +
                "\n--stop-datetime=2024-06-10 10:00:05\n/work/ships/s1/binlog/mysql-bin.000001\n"
                "/work/ships/s2/binlog/mysql-bin.000002\n");
  EXPECT_EQ(fs::ReadFile(file(".begin.sql")).value(), beginSQL("it's"));
  EXPECT_THAT(fs::ReadFile(file(".begin.sql")).value(), HasSubstr("WHERE store = 'it\\'s';"));
  // The end row holds the pairing, epoch and base flags, the position after the last commit in
  // mysql-bin.000002, and s2 as the last ship.
  EXPECT_EQ(fs::ReadFile(file(".end.sql")).value(),
            cursorSQL("it's", {"p1", -3, "b\\1", {"mysql-bin.000002", c3_}, "s2", false}));

  // The tolerated refusal writes the row at the cursor, with the last ship.
  ASSERT_TRUE(fs::RemoveAll(fs::Join(work_, "ships/s1")));
  HelperRun t = runHelper(plan({"--ships", "s1,s2", "--from", "mysql-bin.000001:4", "--store", "shop", "--tolerant"}));
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(fs::ReadFile(file(".args")).value(), "");
  EXPECT_EQ(fs::ReadFile(file(".cursor.sql")).value(),
            cursorSQL("shop", {.Pos = {"mysql-bin.000001", 4}, .LastShip = "s2"}));
}

// A first good run leaves three files. Every later command that fails before planning must exit 1
// with empty stdout and leave those same files in place.
TEST_F(DrHelper, ErrorsBeforePlanningLeaveTheFilesOfTheRunBefore) {
  ship("s1", "mysql-bin.000001", f1_);
  ASSERT_EQ(runHelper(plan({"--ships", "s1", "--from", "mysql-bin.000001:4", "--store", "shop"})).code, 0);
  const std::set<std::string> before = written();
  ASSERT_EQ(before, (std::set<std::string>{".args", ".begin.sql", ".end.sql"}));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"binlog-plan", "--from", "bad"}, "dr-helper: not a binlog position: \"bad\"\n"},
      {plan({"--ships", "s1"}), "dr-helper: not a binlog position: \"\"\n"},
      {plan({"--ships", "s1", "--from", "mysql-bin.000001:9223372036854775807"}),
       "dr-helper: not a binlog position: \"mysql-bin.000001:9223372036854775807\"\n"},
      {{"binlog-plan", "--from", "mysql-bin.000001:4"}, "dr-helper: binlog-plan: --out is required\n"},
      {plan({"--from", "mysql-bin.000001:4", "--target", "2024-06-10 10:00"}),
       "dr-helper: targetTime \"2024-06-10 10:00\" is not RFC 3339\n"},
      {plan({"--from", "mysql-bin.000001:4", "--ships", "s1,../../etc"}),
       "dr-helper: binlog-plan: ship id \"../../etc\" is not a snapshot id\n"},
      {plan({"--from", "mysql-bin.000001:4", "--ships", "s1,,s2"}),
       "dr-helper: binlog-plan: ship id \"\" is not a snapshot id\n"},
  };
  for (const Case& c : cases) {
    HelperRun r = runHelper(c.args);
    EXPECT_EQ(r.code, 1) << Join(c.args, " ");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(written(), before);
  }
  // A file that cannot be written fails the run.
  HelperRun w = runHelper({"binlog-plan", "--work", work_, "--ships", "s1", "--from", "mysql-bin.000001:4", "--out",
                           fs::Join(dir_, "missing/shop")});
  EXPECT_EQ(w.code, 1);
  EXPECT_THAT(w.err, HasSubstr(fs::Join(dir_, "missing")));
  EXPECT_EQ(w.out, "");
}

// A file of an earlier run that cannot be removed could be taken for one of
// this run: the run fails before it plans anything.
TEST_F(DrHelper, AnEarlierFileThatCannotBeRemovedFailsTheRun) {
  ship("s1", "mysql-bin.000001", f1_);
  for (const std::string& s : kSuffixes) {
    SCOPED_TRACE(s);
    // Each output path becomes a non-empty directory so that removing it fails. It is removed
    // again after each suffix so that only one path fails at a time.
    ASSERT_TRUE(fs::MkdirAll(fs::Join(file(s), "inside"), 0755));
    HelperRun r = runHelper(plan({"--ships", "s1", "--from", "mysql-bin.000001:4", "--store", "shop"}));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "dr-helper: binlog-plan: remove " + file(s) + ": is a directory\n");
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(fs::RemoveAll(file(s)));
  }
}

// Ship b comes before a as given, and its files are sorted by name. A ship with no directory adds
// nothing, and neither an index file nor a directory named like a binlog counts. A cut copy
// reports its own size, 50.
TEST(ShipCopies, ShipsInOrderAndOnlyRegularBinlogs) {
  const std::string work = fs::MakeTempDir("tavrin-shipcopies-").value();
  binlogBuilder b;
  ASSERT_TRUE(b.write(fs::Join(work, "ships/b/binlog/mysql-bin.000002")));
  ASSERT_TRUE(b.write(fs::Join(work, "ships/b/binlog/mysql-bin.000001")));
  ASSERT_TRUE(b.write(fs::Join(work, "ships/b/binlog/mysql-bin.index")));
  ASSERT_TRUE(fs::MkdirAll(fs::Join(work, "ships/b/binlog/mysql-bin.000003"), 0755));
  ASSERT_TRUE(b.writeCut(fs::Join(work, "ships/a/binlog/mysql-bin.000002"), 50));
  auto got = shipCopies(work, {"b", "missing", "a"});
  ASSERT_TRUE(got) << got.error().Text();
  const std::string bdir = fs::Join(work, "ships/b/binlog");
  EXPECT_THAT(*got, ::testing::ElementsAre(
                        binlogCopy{"b", "mysql-bin.000001", b.size(), fs::Join(bdir, "mysql-bin.000001")},
                        binlogCopy{"b", "mysql-bin.000002", b.size(), fs::Join(bdir, "mysql-bin.000002")},
                        binlogCopy{"a", "mysql-bin.000002", 50, fs::Join(work, "ships/a/binlog/mysql-bin.000002")}));
  (void)fs::RemoveAll(work);
}

// Each case compares both the parsed plan and whether a "#plan " line was seen, including output
// with only error lines or only recoveredTo lines.
TEST(ParseHelperPlan, Lines) {
  struct Case {
    std::string name, output;
    HelperPlan want;
    bool found;
  } cases[] = {
      {"a plan",
       "#plan files=2 start=4 stop=900 next=mysql-bin.000002:900 vouched=mysql-bin.000002:950 pulled=1\n"
       "#recoveredTo 2024-06-10T10:00:07Z\n",
       {2, "mysql-bin.000002:900", "mysql-bin.000002:950", true, "2024-06-10T10:00:07Z", "", false},
       true},
      {"refused, no plan line",
       "  #plan-error binlog x is missing from the shipped copies \n#plan-gap\n",
       {.Error = "binlog x is missing from the shipped copies", .Gap = true},
       false},
      {"tolerated",
       "#plan-error e\n#plan-gap\n#plan files=0 start=0 stop=0 next=a.000001:4 vouched=a.000001:4 pulled=0",
       {0, "a.000001:4", "a.000001:4", false, "", "e", true},
       true},
      {"odd values",
       "#plan files=x pulled=01 next=n\r\n#plan-gapped\n#plan pulled=true\n",
       {.Files = 0, .Next = "n", .Pulled = false},
       true},
      {"later lines win",
       "#plan files=1 pulled=1\n#plan files=3\n#recoveredTo 2024-06-10T10:00:07Z\n#recoveredTo 2024-06-10T10:00:09Z\n",
       {.Files = 3, .Pulled = true, .RecoveredTo = "2024-06-10T10:00:09Z"},
       true},
      // A recovered time goes into results as it stands: only a time is
      // taken, in UTC to the second; anything else is named.
      {"a recovered time with an offset and a fraction",
       "#recoveredTo 2024-06-10T12:00:07.25+02:00\n",
       {.RecoveredTo = "2024-06-10T10:00:07Z"},
       false},
      {"a recovered time that adds an entry",
       "#recoveredTo 2024-06-10T10:00:07Z,other=x\n",
       {.Unreadable = "step output line \"#recoveredTo 2024-06-10T10:00:07Z,other=x\": not an RFC 3339 time"},
       false},
      {"a recovered time with a NUL",
       std::string("#recoveredTo 2024-06-10T10:00:07Z\0\n", 35),
       {.Unreadable = "step output line \"#recoveredTo 2024-06-10T10:00:07Z\\x00\": not an RFC 3339 time"},
       false},
      {"a path",
       "#recoveredTo ../../etc/passwd\n",
       {.Unreadable = "step output line \"#recoveredTo ../../etc/passwd\": not an RFC 3339 time"},
       false},
      {"the first unreadable line is named, a good one still taken",
       "#recoveredTo soon\n#recoveredTo later\n#recoveredTo 2024-06-10T10:00:07Z\n",
       {.RecoveredTo = "2024-06-10T10:00:07Z",
        .Unreadable = "step output line \"#recoveredTo soon\": not an RFC 3339 time"},
       false},
      {"other output", "restoring...\n#planned files=1\n#plan\n", {}, false},
  };
  for (const Case& c : cases) {
    // In "odd values", files=x reads as 0, only pulled=1 is true, and a trailing \r is dropped.
    // "#plan-gapped" does not set Gap, and a later "#plan" line overrides only the keys it names.
    auto [got, found] = ParseHelperPlan(c.output);
    EXPECT_EQ(found, c.found) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::binlog
