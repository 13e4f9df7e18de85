// Replays of a real primary's binlogs into a second server, seeded from
// mariadb-dump at the dump's coordinates, over copies split across ships:
// planned here and by `tavrin-agent dr-helper binlog-plan`, carried out by
// the replay command run here. The second server's global sql_mode has
// NO_BACKSLASH_ESCAPES.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "internal/backup/binlog/cursor.h"
#include "internal/backup/binlog/drhelper.h"
#include "internal/backup/binlog/helperrun_test.h"
#include "internal/backup/binlog/plan.h"
#include "internal/backup/binlog/reader.h"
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

  // A case of its own: a database of that name on neither server, and the
  // primary writing a fresh binlog file, whose start is returned.
  binlogPos freshStart(const std::string& db) {
    sqlOrDie(*r_, "DROP DATABASE IF EXISTS " + db + ";");
    sqlOrDie(*p_, "DROP DATABASE IF EXISTS " + db + ";\nFLUSH BINARY LOGS;");
    const serverLogs logs = logsOf(*p_);
    return {logs.Current, 4};
  }

  // Copies of every binlog from `from`'s file on into a ship of that id.
  void shipFrom(const std::string& ship, const binlogPos& from, std::int64_t cutLast = -1) {
    std::vector<std::string> names;
    for (const std::string& n : logsOf(*p_).Names) {
      if (!binlogBefore(n, from.File)) names.push_back(n);
    }
    ASSERT_TRUE(shipFiles(*p_, work_, ship, names));
    if (cutLast >= 0) {
      const std::string last = fs::Join({work_, "ships", ship, "binlog", names.back()});
      ASSERT_TRUE(fs::WriteFile(last, fs::ReadFile(last)->substr(0, static_cast<size_t>(cutLast)), 0644));
    }
  }

  // Plans from `from` over the ship through the agent's dr-helper and
  // replays the plan onto the replica; gives the plan.
  HelperPlan replayShip(const std::string& ship, const binlogPos& from) {
    HelperRun h = runHelper(
        {"binlog-plan", "--work", work_, "--ships", ship, "--from", from.String(), "--out", fs::Join(work_, ship)});
    EXPECT_EQ(h.code, 0) << h.err << h.out;
    auto [plan, found] = ParseHelperPlan(h.out);
    EXPECT_TRUE(found) << h.out;
    const std::string args = TrimSpaceCopy(fs::ReadFile(fs::Join(work_, ship + ".args")).value_or(""));
    if (!args.empty()) {
      auto replayed = run(replayCommand(Split(args, "\n"), "", "", replicaTarget()));
      EXPECT_TRUE(replayed) << replayed.error().Text();
    }
    return plan;
  }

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

// A transaction that also writes a table without transactions, and rolls
// back to a savepoint: the server writes "ROLLBACK TO" inside the group. A
// copy shipped just after it replays nothing of that transaction; the whole
// file then replays all of it.
TEST_F(Replay, ARollbackToASavepointEndsNoTransaction) {
  const binlogPos from = freshStart("sp");
  sqlOrDie(*p_,
           "CREATE DATABASE sp;\n"
           "CREATE TABLE sp.t (id INT PRIMARY KEY, v VARCHAR(20)) ENGINE=InnoDB;\n"
           "CREATE TABLE sp.m (id INT PRIMARY KEY, v VARCHAR(20)) ENGINE=MyISAM;\n"
           "SET SESSION binlog_format = 'ROW';\n"
           "BEGIN; INSERT INTO sp.t VALUES (1, 'first'); SAVEPOINT a;\n"
           "INSERT INTO sp.t VALUES (2, 'undone'); INSERT INTO sp.m VALUES (1, 'kept');\n"
           "ROLLBACK TO a; INSERT INTO sp.t VALUES (3, 'third'); COMMIT;\n");
  const std::string path = fs::Join(p_->DataDir(), from.File);
  auto events = printEvents(path);
  ASSERT_TRUE(events) << events.error().Text();
  std::int64_t afterRollbackTo = 0, gtid = 0;
  for (const printedEvent& e : *events) {
    if (e.Header.starts_with("GTID")) gtid = e.Start;
    if (e.Text.find("ROLLBACK TO") != std::string::npos) afterRollbackTo = e.End;
  }
  ASSERT_GT(afterRollbackTo, 0) << "the server wrote no rollback to a savepoint";

  // Shipped while the server was writing just past the rollback.
  shipFrom("sp1", from, afterRollbackTo);
  const HelperPlan first = replayShip("sp1", from);
  EXPECT_EQ(first.Next, (binlogPos{from.File, gtid}).String());
  EXPECT_EQ(first.Vouched, (binlogPos{from.File, afterRollbackTo}).String());
  EXPECT_EQ(TrimSpaceCopy(sqlOrDie(*r_, "SELECT COUNT(*) FROM sp.t;")), "0");

  shipFrom("sp2", from);
  const HelperPlan second = replayShip("sp2", *parseBinlogPos(first.Next));
  EXPECT_EQ(checksums(*r_, "'sp'"), checksums(*p_, "'sp'"));
  EXPECT_EQ(TrimSpaceCopy(sqlOrDie(*r_, "SELECT GROUP_CONCAT(id ORDER BY id) FROM sp.t;")), "1,3");
  EXPECT_NE(second.Next, first.Next);
}

// A clean restart ends a file with a stop event, a crash leaves it without
// an end event and a transaction open in a session is lost with the server;
// either way replay goes on in the next file, which the server began with
// its creation time set and a GTID list that names the last transaction of
// the file before, and the replica holds exactly what the primary
// committed. A copy that lost its tail looks like a crashed file: before a
// file begun by a rotation, or one begun by a start whose GTID list names a
// transaction the copy does not hold, it is refused until a whole copy is
// there.
TEST_F(Replay, RestartsAndCrashesOfThePrimary) {
  const binlogPos from = freshStart("life");
  sqlOrDie(*p_,
           "CREATE DATABASE life;\n"
           "CREATE TABLE life.t (id INT PRIMARY KEY AUTO_INCREMENT, v VARCHAR(40)) ENGINE=InnoDB;\n"
           "INSERT INTO life.t (v) VALUES ('before the restart');\n");
  ASSERT_TRUE(p_->Restart());
  sqlOrDie(*p_, "INSERT INTO life.t (v) VALUES ('after the restart');");
  const serverLogs beforeCrash = logsOf(*p_);

  // A session in the middle of a transaction when the server is killed.
  auto open = runTool({"sh", "-c",
                       "mariadb --no-defaults -S \"$1\" -u \"$2\" -e \"BEGIN; INSERT INTO life.t (v) VALUES "
                       "('never committed'); DO SLEEP(600);\" >/dev/null 2>&1 &",
                       "open", p_->Socket(), p_->Admin()},
                      {"MYSQL_PWD=" + p_->Password()});
  ASSERT_TRUE(open) << open.error().Text();
  auto inTrx = PollUntil(Context::Background(), std::chrono::milliseconds(20), std::chrono::seconds(30), [&] {
    auto n = p_->SQL("SELECT COUNT(*) FROM information_schema.innodb_trx WHERE trx_rows_modified > 0;");
    return n && TrimSpace(*n) == "1";
  });
  ASSERT_TRUE(inTrx && *inTrx) << "the open transaction did not start";
  ASSERT_TRUE(p_->CrashAndStart());
  sqlOrDie(*p_, "INSERT INTO life.t (v) VALUES ('after the crash');");
  const std::string afterCrash = logsOf(*p_).Current;
  sqlOrDie(*p_, "FLUSH BINARY LOGS;\nINSERT INTO life.t (v) VALUES ('after the rotation');");
  const std::string rotated = logsOf(*p_).Current;
  ASSERT_EQ(rotated, nextBinlog(afterCrash));

  shipFrom("life1", from);
  for (const auto& [name, started] : {std::pair{beforeCrash.Current, true}, {afterCrash, true}, {rotated, false}}) {
    auto fde = binlogScanner().start(fs::Join({work_, "ships/life1/binlog", name}));
    ASSERT_TRUE(fde) << fde.error().Text();
    EXPECT_FALSE(fde->Format.Corrupt) << name;
    EXPECT_EQ(fde->Format.Created != 0, started) << name << ": the creation time of a file begun by a start";
  }
  // The file before the restart ends with its stop event, the one before the
  // crash with no end event at all.
  for (const auto& [name, last] : {std::pair{from.File, std::string("Stop")}, {beforeCrash.Current, std::string()}}) {
    auto events = printEvents(fs::Join({work_, "ships/life1/binlog", name}));
    ASSERT_TRUE(events) << events.error().Text();
    ASSERT_FALSE(events->empty());
    const std::string& header = events->back().Header;
    if (last.empty()) {
      EXPECT_FALSE(header.starts_with("Stop") || header.starts_with("Rotate")) << name << ": " << header;
    } else {
      EXPECT_TRUE(header.starts_with(last)) << name << ": " << header;
    }
  }

  // After the restart and after the crash alike, the next file's GTID list
  // names the last transaction of the file before it.
  binlogScanner scanner;
  for (const auto& [name, next] : {std::pair{from.File, beforeCrash.Current}, {beforeCrash.Current, afterCrash}}) {
    auto scan = scanBinlog(fs::Join({work_, "ships/life1/binlog", name}), 4);
    ASSERT_TRUE(scan) << scan.error().Text();
    ASSERT_FALSE(scan->Commits.empty()) << name;
    auto head = scanner.start(fs::Join({work_, "ships/life1/binlog", next}));
    ASSERT_TRUE(head) << head.error().Text();
    ASSERT_TRUE(head->Logged.has_value()) << next;
    EXPECT_THAT(*head->Logged, ::testing::Contains(scan->Commits.back().Group)) << next;
  }

  // The same files, one of them cut before its last transaction, at an
  // event boundary, in a ship of its own: without another copy nothing is
  // replayed and the cursor stays. Where the file after it was begun by a
  // start, it names that transaction.
  struct lostTail {
    std::string ship, cutFile, why;
  };
  const auto cutBeforeLast = [&](const std::string& ship,
                                 const std::string& name) -> std::pair<std::int64_t, std::string> {
    shipFrom(ship, from);
    const std::string path = fs::Join({work_, "ships", ship, "binlog", name});
    auto events = printEvents(path);
    EXPECT_TRUE(events) << events.error().Text();
    std::int64_t at = 0;
    std::string id;
    for (const printedEvent& e : events.value_or(std::vector<printedEvent>{})) {
      if (e.Header.starts_with("GTID ")) {
        at = e.Start;
        id = Split(e.Header, " ")[1];
      }
    }
    EXPECT_GT(at, 0) << name;
    EXPECT_EQ(::truncate(path.c_str(), at), 0);
    return {at, id};
  };
  const std::string noEnd =
      "#plan-error no shipped copy of {} is complete, yet {} follows it: it ends at offset {} "
      "without a rotate or stop event";
  const auto shortOf = [&](const std::string& name, const std::string& next,
                           const std::pair<std::int64_t, std::string>& cut) {
    return fmt::format(fmt::runtime(noEnd + ", short of GTID {}, which {} names as logged before it\n"), name, next,
                       cut.first, cut.second, next);
  };
  const lostTail lost[] = {
      // A clean restart: a transaction and the stop event gone.
      {"life3", from.File, shortOf(from.File, beforeCrash.Current, cutBeforeLast("life3", from.File))},
      // A crash: its last transaction gone.
      {"life4", beforeCrash.Current,
       shortOf(beforeCrash.Current, afterCrash, cutBeforeLast("life4", beforeCrash.Current))},
      {"life2", afterCrash,
       fmt::format(fmt::runtime(noEnd + ", and {} was not begun by a server's start\n"), afterCrash, rotated,
                   cutBeforeLast("life2", afterCrash).first, rotated)},
  };
  sqlOrDie(*r_, kCursorTable);
  const binlogCursor at{"p1", 3, "base1", from, "", false};
  sqlOrDie(*r_, cursorSQL(kStore, at));
  auto helperPlan = [&](const std::string& ships, const binlogPos& start = {}, const std::string& out = "life") {
    return runHelper({"binlog-plan", "--work", work_, "--ships", ships, "--from",
                      (start.File.empty() ? from : start).String(), "--out", fs::Join(work_, out), "--store", kStore,
                      "--pairing", "p1", "--epoch", "3", "--base", "base1"});
  };
  for (const lostTail& l : lost) {
    SCOPED_TRACE(l.ship + ", " + l.cutFile);
    HelperRun refused = helperPlan(l.ship);
    EXPECT_EQ(refused.code, 3) << refused.err;
    EXPECT_EQ(refused.out, l.why);
    EXPECT_FALSE(fs::Exists(fs::Join(work_, "life.args")));
    EXPECT_EQ(TrimSpaceCopy(sqlOrDie(*r_, "SHOW DATABASES LIKE 'life';")), "");
    EXPECT_EQ(cursorRow(), at);
  }

  // Beside a whole copy, the whole one is replayed: past the crash, on to
  // the end, the cursor recorded.
  HelperRun h = helperPlan("life2,life1");
  ASSERT_EQ(h.code, 0) << h.err << h.out;
  auto [plan, found] = ParseHelperPlan(h.out);
  ASSERT_TRUE(found) << h.out;
  EXPECT_EQ(plan.Files, static_cast<int>(shipCopies(work_, {"life1"})->size()));
  const std::vector<std::string> args = Split(TrimSpace(fs::ReadFile(fs::Join(work_, "life.args")).value()), "\n");
  EXPECT_THAT(args, ::testing::Contains("/work/ships/life1/binlog/" + afterCrash));
  auto replayed = run(replayCommand(args, fs::ReadFile(fs::Join(work_, "life.begin.sql")).value(),
                                    fs::ReadFile(fs::Join(work_, "life.end.sql")).value(), replicaTarget()));
  ASSERT_TRUE(replayed) << replayed.error().Text();
  EXPECT_EQ(checksums(*r_, "'life'"), checksums(*p_, "'life'"));
  EXPECT_EQ(TrimSpaceCopy(sqlOrDie(*r_, "SELECT GROUP_CONCAT(v ORDER BY id) FROM life.t;")),
            "before the restart,after the restart,after the crash,after the rotation");
  const binlogCursor caughtUp{"p1", 3, "base1", *parseBinlogPos(plan.Next), "life1", false};
  EXPECT_EQ(cursorRow(), caughtUp);

  // A session that sets its sequence number, as mariadb-binlog output
  // replayed into a primary does, logs a lower GTID after higher ones; the
  // file the restart begins names that one, the last, not the highest. A
  // copy that lost it and the stop event ends on a higher GTID of the same
  // server: refused all the same. This stays the last part of the story:
  // mariadb-binlog will not read across such GTIDs.
  ASSERT_EQ(caughtUp.Pos.File, rotated);
  sqlOrDie(*p_, "INSERT INTO life.t (v) VALUES ('in order');\nINSERT INTO life.t (v) VALUES ('in order too');");
  auto before = scanBinlog(fs::Join(p_->DataDir(), rotated), 4);
  ASSERT_TRUE(before) << before.error().Text();
  ASSERT_GE(before->Commits.size(), 3u);
  const gtid high = before->Commits.back().Group;
  const gtid lower{high.Domain, high.Server, high.Seq - 2};
  sqlOrDie(*p_,
           fmt::format("SET SESSION gtid_seq_no = {};\nINSERT INTO life.t (v) VALUES ('out of order');", lower.Seq));
  ASSERT_TRUE(p_->Restart());
  const std::string afterStop = logsOf(*p_).Current;
  ASSERT_EQ(afterStop, nextBinlog(rotated));
  shipFrom("life5", from);
  const std::string orderPath = fs::Join({work_, "ships/life5/binlog", rotated});
  auto ordered = scanBinlog(orderPath, 4);
  ASSERT_TRUE(ordered) << ordered.error().Text();
  ASSERT_TRUE(ordered->Complete);
  ASSERT_GE(ordered->Commits.size(), 2u);
  EXPECT_EQ(ordered->Commits.back().Group, lower);
  EXPECT_EQ(ordered->Commits.end()[-2].Group, high);
  auto listed = scanner.start(fs::Join({work_, "ships/life5/binlog", afterStop}));
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_TRUE(listed->Logged.has_value());
  EXPECT_THAT(*listed->Logged, ::testing::Contains(lower));
  EXPECT_THAT(*listed->Logged, ::testing::Not(::testing::Contains(high)));
  const std::int64_t atHigh = ordered->Commits.end()[-2].End;
  ASSERT_EQ(::truncate(orderPath.c_str(), atHigh), 0);
  HelperRun outOfOrder = helperPlan("life5", caughtUp.Pos, "order");
  EXPECT_EQ(outOfOrder.code, 3) << outOfOrder.err;
  EXPECT_EQ(outOfOrder.out, shortOf(rotated, afterStop, {atHigh, lower.String()}));
  EXPECT_FALSE(fs::Exists(fs::Join(work_, "order.args")));
  EXPECT_EQ(cursorRow(), caughtUp);

  // The whole copies plan on, but mariadb-binlog, in its GTID strict mode,
  // stops at the lower GTID: the replay fails, and the cursor stays, marked
  // dirty, for a standby to wait there.
  shipFrom("life6", from);
  h = helperPlan("life6", caughtUp.Pos, "order");
  ASSERT_EQ(h.code, 0) << h.err << h.out;
  const std::vector<std::string> orderArgs =
      Split(TrimSpace(fs::ReadFile(fs::Join(work_, "order.args")).value()), "\n");
  EXPECT_THAT(orderArgs, ::testing::Contains("/work/ships/life6/binlog/" + rotated));
  replayed = run(replayCommand(orderArgs, fs::ReadFile(fs::Join(work_, "order.begin.sql")).value(),
                               fs::ReadFile(fs::Join(work_, "order.end.sql")).value(), replicaTarget()));
  ASSERT_FALSE(replayed);
  EXPECT_THAT(replayed.error().Text(),
              HasSubstr(fmt::format("Found out of order GTID. Got {} after {}", lower.String(), high.String())));
  EXPECT_THAT(replayed.error().Text(), HasSubstr("mariadb-binlog failed"));
  binlogCursor dirty = caughtUp;
  dirty.Dirty = true;
  EXPECT_EQ(cursorRow(), dirty);
}

// With log_bin_compress a long DDL is written as a compressed statement and
// long rows as compressed rows: the DDL closes its group, also as the last
// group before a rotate.
TEST_F(Replay, CompressedEvents) {
  const binlogPos from = freshStart("zip");
  std::string columns;
  for (int i = 0; i < 12; ++i)
    columns += fmt::format(", c{} VARCHAR(64) COMMENT 'a column of the compressed table'", i);
  const std::string filler(400, 'z');
  sqlOrDie(*p_, "SET GLOBAL log_bin_compress = ON;");
  auto wrote = p_->SQL(fmt::format(
      "CREATE DATABASE zip;\n"
      "SET SESSION binlog_format = 'STATEMENT';\n"
      "CREATE TABLE zip.t (id INT PRIMARY KEY, v TEXT{}) ENGINE=InnoDB;\n"
      "INSERT INTO zip.t (id, v) VALUES (1, '{}');\n"
      "SET SESSION binlog_format = 'ROW';\n"
      "BEGIN; INSERT INTO zip.t (id, v) VALUES (2, '{}'); UPDATE zip.t SET v = CONCAT(v, 'x') WHERE id = 1; COMMIT;\n"
      "ALTER TABLE zip.t ADD COLUMN w INT DEFAULT 7 COMMENT '{}';\n"
      "FLUSH BINARY LOGS;\n",
      columns, filler, filler, std::string(300, 'w')));
  sqlOrDie(*p_, "SET GLOBAL log_bin_compress = OFF;");
  ASSERT_TRUE(wrote) << wrote.error().Text();

  auto events = printEvents(fs::Join(p_->DataDir(), from.File));
  ASSERT_TRUE(events) << events.error().Text();
  bool compressedQuery = false, compressedRows = false;
  for (const printedEvent& e : *events) {
    compressedQuery = compressedQuery || e.Header.starts_with("Query_compressed");
    compressedRows =
        compressedRows || e.Header.find("_compressed") != std::string::npos && !e.Header.starts_with("Query");
  }
  EXPECT_TRUE(compressedQuery) << "no compressed statement in the binlog";
  EXPECT_TRUE(compressedRows) << "no compressed rows in the binlog";

  shipFrom("zip1", from);
  const HelperPlan plan = replayShip("zip1", from);
  // The file ends with the DDL's group and the rotate: it is replayed whole.
  EXPECT_EQ(plan.Next.substr(0, plan.Next.find(':')), nextBinlog(from.File));
  EXPECT_EQ(checksums(*r_, "'zip'"), checksums(*p_, "'zip'"));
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
