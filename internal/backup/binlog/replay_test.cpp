// Replays of a real primary's binlogs into a second server, seeded from
// mariadb-dump at the dump's coordinates, over copies split across ships:
// planned here and by `tavrin-agent dr-helper binlog-plan`, carried out by
// the replay command run here. The second server's global sql_mode has
// NO_BACKSLASH_ESCAPES.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "internal/backup/binlog/cursor.h"
#include "internal/backup/binlog/drhelper.h"
#include "internal/backup/binlog/helperrun_test.h"
#include "internal/backup/binlog/plan.h"
#include "internal/backup/binlog/servers_test.h"
#include "testing/testutil/skip.h"

namespace tavrin::binlog {
namespace {

using namespace servers;
using ::testing::HasSubstr;

constexpr const char* kCursorTable =
    "SET SESSION sql_log_bin=0;\n"
    "CREATE DATABASE IF NOT EXISTS tavrin_dr;\n"
    "CREATE TABLE IF NOT EXISTS tavrin_dr.binlog_cursor (store VARCHAR(191) PRIMARY KEY, pairing_id VARCHAR(64) NOT "
    "NULL, epoch BIGINT NOT NULL, base VARCHAR(64) NOT NULL, file VARCHAR(255) NOT NULL, pos BIGINT NOT NULL, "
    "last_ship VARCHAR(64) NOT NULL DEFAULT '', dirty TINYINT NOT NULL DEFAULT 0, updated_at TIMESTAMP NOT NULL "
    "DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP) ENGINE=InnoDB;\n";

// A store name that only stays a literal when quoting is read as written.
const std::string kStore = "it's \\ shop";

class Replay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveMariaDB()) TAVRIN_SKIP_WITHOUT("mariadb-server is not installed");
    auto p = primary();
    ASSERT_TRUE(p) << p.error().Text();
    auto r = replica();
    ASSERT_TRUE(r) << r.error().Text();
    p_ = *p;
    r_ = *r;
    work_ = fs::MakeTempDir("tavrin-binlog-replay-").value();
  }
  void TearDown() override { (void)fs::RemoveAll(work_); }

  // The replica as a tool container would reach it.
  clientTarget replicaTarget() const {
    return {.Host = r_->Host(), .Port = r_->Port(), .User = r_->Admin(), .Password = r_->Password()};
  }

  // Runs a replay command here: the mount point /work is the work directory.
  Result<proc::Output> run(const toolCommand& cmd) const {
    std::vector<std::string> argv = cmd.Argv;
    for (std::string& a : argv) {
      if (a.starts_with("/work/")) a = work_ + a.substr(5);
    }
    std::vector<std::string> env;
    for (const auto& [k, v] : cmd.Env) env.push_back(k + "=" + v);
    return runTool(argv, env);
  }

  // The replica emptied and loaded from the dump, its cursor row at `pos`.
  void seed(const std::string& dump, const binlogPos& pos) {
    sqlOrDie(*r_, "DROP DATABASE IF EXISTS shop;\nDROP DATABASE IF EXISTS tavrin_dr;\n");
    auto loaded = runTool({"mariadb", "--no-defaults", "-S", r_->Socket(), "-u", r_->Admin()},
                          {"MYSQL_PWD=" + r_->Password()}, dump);
    ASSERT_TRUE(loaded) << loaded.error().Text();
    sqlOrDie(*r_, kCursorTable);
    sqlOrDie(*r_, cursorSQL(kStore, {"p1", 3, "base1", pos, "", false}));
  }

  binlogCursor cursorRow() const {
    const std::string row = TrimSpaceCopy(sqlOrDie(
        *r_, "SELECT store, pairing_id, epoch, base, file, pos, last_ship, dirty FROM tavrin_dr.binlog_cursor;"));
    auto f = Split(row, "\t");
    EXPECT_EQ(f.size(), 8u) << row;
    if (f.size() != 8) return {};
    // The client escapes a backslash in its batch output.
    EXPECT_EQ(f[0], "it's \\\\ shop");
    return {f[1], std::stoll(f[2]), f[3], {f[4], std::stoll(f[5])}, f[6], f[7] != "0"};
  }

  // What the primary holds now, and where its binlog stands.
  std::string state() const { return checksums(*p_, "'shop'"); }

  testkit::MariaDB* p_ = nullptr;
  testkit::MariaDB* r_ = nullptr;
  std::string work_;
};

TEST_F(Replay, OnASecondServerTheReplicaMatchesThePrimary) {
  sqlOrDie(*p_, kSchema);
  sqlOrDie(*p_, workload("ROW", "w1"));
  auto dump = runTool({"mariadb-dump", "--no-defaults", "-S", p_->Socket(), "-u", p_->Admin(), "--single-transaction",
                       "--master-data=2", "--routines", "--triggers", "--events", "--databases", "shop"},
                      {"MYSQL_PWD=" + p_->Password()});
  ASSERT_TRUE(dump) << dump.error().Text();
  std::string file;
  std::int64_t offset = 0;
  ASSERT_TRUE(RE2::PartialMatch(dump->out, R"(MASTER_LOG_FILE='([^']+)', MASTER_LOG_POS=(\d+))", &file, &offset));
  const binlogPos base{file, offset};

  // Ship 1: every file from the dump's on, the one being written included.
  sqlOrDie(*p_, workload("STATEMENT", "w2"));
  sqlOrDie(*p_, "SET GLOBAL binlog_checksum = 'NONE';");
  sqlOrDie(*p_, workload("ROW", "w3"));
  const serverLogs at1 = logsOf(*p_);
  std::vector<std::string> fromBase;
  for (const std::string& n : at1.Names) {
    if (!binlogBefore(n, file)) fromBase.push_back(n);
  }
  ASSERT_GE(fromBase.size(), 2u);
  ASSERT_TRUE(shipFiles(*p_, work_, "s1", fromBase));
  const std::string state1 = state();

  // Between two commits of chosen seconds lies the target of the second part.
  const std::int64_t t0 = UnixSeconds(SystemNow()) + 3600;
  sqlOrDie(*p_, fmt::format("SET timestamp = {};\nINSERT INTO shop.orders (note) VALUES ('at t0');", t0));
  const std::string stateAtT0 = state();
  sqlOrDie(*p_, fmt::format("SET timestamp = {};\nINSERT INTO shop.orders (note) VALUES ('at t0 + 7');", t0 + 7));

  // Ship 2: the file ship 1 caught while it was written, now finished, and
  // the ones after it; besides, a shorter copy of a file ship 1 has whole.
  sqlOrDie(*p_, workload("STATEMENT", "w4"));
  sqlOrDie(*p_, "SET GLOBAL binlog_checksum = 'CRC32';\nFLUSH BINARY LOGS;");
  sqlOrDie(*p_, workload("ROW", "w5"));
  const serverLogs at2 = logsOf(*p_);
  std::vector<std::string> since1;
  for (const std::string& n : at2.Names) {
    if (!binlogBefore(n, at1.Current)) since1.push_back(n);
  }
  ASSERT_TRUE(shipFiles(*p_, work_, "s2", since1));
  const std::string older = fs::Join(work_, "ships/s2/binlog/" + fromBase[0]);
  ASSERT_TRUE(fs::WriteFile(older, fs::ReadFile(fs::Join(p_->DataDir(), fromBase[0]))->substr(0, 3000), 0644));
  const std::string state2 = state();
  ASSERT_NE(state1, state2);

  // From the dump's coordinates over ship 1, planned here.
  seed(dump->out, base);
  ASSERT_NE(checksums(*r_, "'shop'"), state1);
  auto copies = shipCopies(work_, {"s1"});
  ASSERT_TRUE(copies);
  auto plan = planReplay(*copies, base);
  ASSERT_TRUE(plan) << plan.error().Text();
  // The server may still append an event of its own after its position
  // was read (a binlog checkpoint after a rotation): the copy is the measure.
  const auto size1 = static_cast<std::int64_t>(fs::ReadFile(fs::Join(work_, "ships/s1/binlog/" + at1.Current))->size());
  ASSERT_GE(size1, at1.Position);
  EXPECT_EQ(plan->Next, (binlogPos{at1.Current, size1}));
  const binlogCursor next1{"p1", 3, "base1", plan->Next, "s1", false};
  auto replayed = run(replayCommand(plan->argv(""), beginSQL(kStore), cursorSQL(kStore, next1), replicaTarget()));
  ASSERT_TRUE(replayed) << replayed.error().Text();
  EXPECT_EQ(checksums(*r_, "'shop'"), state1);
  EXPECT_EQ(cursorRow(), next1);

  // On from that cursor over both ships, planned by the agent's dr-helper:
  // the larger copy of each file is the one replayed.
  HelperRun h =
      runHelper({"binlog-plan", "--work", work_, "--ships", "s1,s2", "--from", plan->Next.String(), "--out",
                 fs::Join(work_, "shop"), "--store", kStore, "--pairing", "p1", "--epoch", "3", "--base", "base1"});
  ASSERT_EQ(h.code, 0) << h.err;
  auto [hp, found] = ParseHelperPlan(h.out);
  ASSERT_TRUE(found) << h.out;
  const auto size2 = static_cast<std::int64_t>(fs::ReadFile(fs::Join(work_, "ships/s2/binlog/" + at2.Current))->size());
  ASSERT_GE(size2, at2.Position);
  EXPECT_EQ(hp.Next, (binlogPos{at2.Current, size2}).String());
  EXPECT_TRUE(hp.Pulled);
  std::vector<std::string> args = Split(TrimSpace(fs::ReadFile(fs::Join(work_, "shop.args")).value()), "\n");
  EXPECT_EQ(args.size(), 3 + since1.size());
  replayed = run(replayCommand(args, fs::ReadFile(fs::Join(work_, "shop.begin.sql")).value(),
                               fs::ReadFile(fs::Join(work_, "shop.end.sql")).value(), replicaTarget()));
  ASSERT_TRUE(replayed) << replayed.error().Text();
  EXPECT_EQ(checksums(*r_, "'shop'"), state2);
  EXPECT_EQ(cursorRow(), (binlogCursor{"p1", 3, "base1", {at2.Current, size2}, "s2", false}));

  // Again from the dump, to a target between the two commits of chosen
  // seconds, written with an offset: exactly what was committed before it.
  seed(dump->out, base);
  const std::string target = FormatRFC3339(FromUnixSeconds(t0 + 5) + std::chrono::hours(2)).substr(0, 19) + ".8+02:00";
  h = runHelper({"binlog-plan", "--work", work_, "--ships", "s1,s2", "--from", base.String(), "--out",
                 fs::Join(work_, "pitr"), "--target", target});
  ASSERT_EQ(h.code, 0) << h.err;
  std::tie(hp, found) = ParseHelperPlan(h.out);
  EXPECT_EQ(hp.RecoveredTo, FormatRFC3339(FromUnixSeconds(t0)));
  const std::string pitrArgs = fs::ReadFile(fs::Join(work_, "pitr.args")).value();
  EXPECT_THAT(pitrArgs, HasSubstr("--stop-datetime=" + stopDatetime(FromUnixSeconds(t0 + 5)) + "\n"));
  replayed = run(replayCommand(Split(TrimSpace(pitrArgs), "\n"), "", "", replicaTarget()));
  ASSERT_TRUE(replayed) << replayed.error().Text();
  EXPECT_EQ(checksums(*r_, "'shop'"), stateAtT0);
}

TEST_F(Replay, AFailedReadNeverRecordsTheCursor) {
  sqlOrDie(*r_, kCursorTable);
  sqlOrDie(*r_, cursorSQL(kStore, {"p1", 3, "base1", {"mysql-bin.000001", 4}, "", false}));
  const binlogCursor next{"p1", 3, "base1", {"mysql-bin.000002", 4}, "s9", false};
  auto r = run(replayCommand({"mariadb-binlog", "--no-defaults", "/work/ships/none/binlog/mysql-bin.000001"},
                             beginSQL(kStore), cursorSQL(kStore, next), replicaTarget()));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("mariadb-binlog failed"));
  EXPECT_THAT(r.error().Text(), HasSubstr("exit status 1"));
  // The row was marked dirty and stays so.
  EXPECT_EQ(cursorRow(), (binlogCursor{"p1", 3, "base1", {"mysql-bin.000001", 4}, "", true}));

  // A replay of nothing but the SQL around it records the cursor.
  auto ok = run(replayCommand({"true"}, beginSQL(kStore), cursorSQL(kStore, next), replicaTarget()));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(cursorRow(), next);
}

TEST_F(Replay, CursorSQLKeepsItsLiteralsWhateverTheSessionMode) {
  sqlOrDie(*r_, kCursorTable);
  // The server really reads a backslash as a plain character: the row write
  // without its first statement does not work there.
  const std::string row = cursorSQL(kStore, {"p1", 3, "base1", {"mysql-bin.000001", 4}, "", false});
  ASSERT_EQ(TrimSpace(sqlOrDie(*r_, "SELECT @@GLOBAL.sql_mode LIKE '%NO_BACKSLASH_ESCAPES%';")), "1");
  EXPECT_FALSE(r_->SQL(row.substr(kQuotingMode.size())));
  // The files the dr-helper writes, fed as a replay step feeds them.
  auto fed = r_->SQL(row);
  ASSERT_TRUE(fed) << fed.error().Text();
  auto begin = r_->SQL(beginSQL(kStore));
  ASSERT_TRUE(begin) << begin.error().Text();
  EXPECT_TRUE(cursorRow().Dirty);
}

}  // namespace
}  // namespace tavrin::binlog
