// The binlog shipper against a real MariaDB primary, the real mariadb-binlog
// run by the fake docker as a detached container with its option file and
// directory bound where the shipper puts them, the real mariadb-dump, and a
// real restic repository: receiver reconcile, ships, a purged binlog, bases,
// refusals and drops.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/backup/binlog/basemeta.h"
#include "internal/backup/binlog/host/shipper.h"
#include "internal/backup/binlog/image.h"
#include "internal/backup/binlog/names.h"
#include "internal/backup/binlog/reader.h"
#include "internal/backup/shipper.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "testing/backupkit/realrepo.h"
#include "testing/dbserver/mariadb.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/testutil/skip.h"

namespace tavrin::binlog {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using Strings = std::vector<std::string>;

constexpr std::string_view kProject = "proj";
constexpr std::string_view kDbContainer = "proj-db-1";

// The primary writes binlogs named mysql-bin in ROW format and also listens on a second port.
Result<testkit::MariaDB*> primary() {
  // The second port stands for the same primary moved to another port.
  return testkit::SharedMariaDB("primary", {.binlog = "mysql-bin", .binlog_format = "ROW", .extra_port = true});
}

class Server : public ::testing::Test {
 protected:
  // Skips without restic or mariadb-binlog, since the shipper runs the real ones.
  void SetUp() override {
    if (!backup::testkit::RealRepo::HaveRestic()) TAVRIN_SKIP_WITHOUT("restic is not installed");
    if (proc::LookPath("mariadb-binlog").empty()) TAVRIN_SKIP_WITHOUT("mariadb-binlog is not installed");
    auto started = primary();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    db = *started;
    ASSERT_TRUE(repo.ok());
    state = repo.NewDir("state");
    fakedocker::Scenario s = fake().scenario();
    // Container tracking lets container() see each created container's state, id, pid, labels and
    // network.
    s.track_containers = true;
    fake().SetScenario(s);
    sql("CREATE DATABASE IF NOT EXISTS app; CREATE TABLE IF NOT EXISTS app.t (n INT, v VARCHAR(200));");
    version = sql("SELECT VERSION();");
    // The image is the primary's own major.minor MariaDB tag, which ensure is expected to report
    // back.
    const majorMinorVersion mm = majorMinor(version);
    image = fmt::format("mariadb:{}.{}", mm.Major, mm.Minor);
    // The compose project and service labels are how the shipper's endpoint resolves to this
    // container; ShipAfterFlushes expects Endpoint.ID to be dbID.
    dbID = fake().AddContainer(
        {.name = std::string(kDbContainer),
         .image = image,
         .cmd = {"mariadbd"},
         .labels = {{"com.docker.compose.project", std::string(kProject)}, {"com.docker.compose.service", "db"}}});
  }

  fakedocker::FakeDocker& fake() { return repo.fake(); }

  BinlogShipper shipper(const std::string& pairing) const {
    BinlogShipper s;
    s.PairingID = pairing;
    s.Project = std::string(kProject);
    s.Store.Spec.Name = "db";
    s.Store.Spec.Engine = "mysql";
    s.Store.Target = {.Host = "db", .Port = db->Port(), .User = db->Admin(), .Password = db->Password()};
    s.Store.Image = image;
    s.Store.Net = std::string(toolbox::kNetCompose);
    s.Store.Network = "proj_default";
    // The receiver's binlog directory sits under the per-pairing ship directory, beside its
    // my.cnf.
    s.Dir = BinlogShipDir(state, pairing, "db") + "/binlog";
    return s;
  }

  backup::Plan plan(const std::string& pairing) const {
    backup::Plan p;
    p.Restic = repo.repo;
    p.Tags = {"pairing-" + pairing, "epoch-1"};
    return p;
  }

  std::string sql(const std::string& script) const {
    auto out = db->SQL(script);
    EXPECT_TRUE(out.has_value()) << script << ": " << (out ? "" : out.error().Text());
    return out ? TrimSpaceCopy(*out) : "";
  }

  // SHOW BINARY LOGS: name -> size, oldest first.
  std::vector<binlogFile> primaryLogs() const {
    // parseBinlogServer reads a first line of its own before the log rows, so one is put ahead of
    // the SHOW BINARY LOGS output.
    auto got = parseBinlogServer("x-MariaDB\t1\n" + sql("SHOW BINARY LOGS;"));
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().Text());
    return got ? got->Logs : std::vector<binlogFile>{};
  }

  // Rows into app.t, then a new binlog.
  void writeAndFlush(int rows) const {
    std::string values;
    // Each row pads v with 150 characters so that every binlog carries real bytes.
    for (int i = 0; i < rows; ++i) values += fmt::format("{}({}, REPEAT('x', 150))", i == 0 ? "" : ",", i);
    // FLUSH BINARY LOGS closes the current binlog and opens a new one, giving the receiver a
    // finished file to hold.
    sql("INSERT INTO app.t VALUES " + values + "; FLUSH BINARY LOGS;");
  }

  // Waits until the receiver holds the primary's current binlog up to the
  // size the primary reports, once the primary has stopped appending to it
  // on its own.
  void waitCaughtUp(const BinlogShipper& s) const {
    // Waits for the primary's checkpoint first, so that the size it reports is final rather than
    // still growing.
    const Status settled = db->WaitBinlogCheckpoint();
    ASSERT_TRUE(settled.has_value()) << settled.error().Text();
    auto done = PollUntil(Context::Background(), std::chrono::milliseconds(50), std::chrono::seconds(30), [&] {
      const std::vector<binlogFile> logs = primaryLogs();
      if (logs.empty()) return false;
      auto local = s.localFiles();
      // The receiver must be on the same newest file as the primary before its end is compared.
      if (!local || local->Files.empty() || local->Files.back().Name != logs.back().Name) return false;
      // completeEnd counts only whole events, so a partly received last event keeps the wait
      // going.
      auto end = completeEnd(fs::Join(s.Dir, logs.back().Name));
      return end && *end == logs.back().Size;
    });
    ASSERT_TRUE(done.has_value() && *done) << "the receiver did not catch up: " << Join(names(s.Dir), " ") << "\n"
                                           << receiverLog(s);
  }

  static std::string receiverLog(const BinlogShipper& s) {
    return backup::runDocker(Context::Background(), {}, {"logs", s.containerName()}).value_or("(no log)");
  }

  std::optional<fakedocker::Container> container(std::string_view name) {
    for (fakedocker::Container& c : fake().Containers()) {
      if (c.name == name) return c;
    }
    return std::nullopt;
  }

  // Keeps only the docker subcommand of each call, so that steps can count rm and start calls.
  Strings subcommands() {
    Strings out;
    for (const auto& c : fake().Calls()) out.push_back(c.args.empty() ? "" : c.args[0]);
    return out;
  }

  Status dockerCall(const Strings& args) {
    TAVRIN_TRY(backup::runDocker(Context::Background(), {}, args));
    return {};
  }

  static Strings names(const std::string& dir) { return fs::ReadDir(dir).value_or(Strings{}); }

  // The bytes of every file in a directory.
  static std::int64_t dirBytes(const std::string& dir) {
    std::int64_t n = 0;
    for (const std::string& f : names(dir)) {
      std::error_code ec;
      // Sums sizes as they are on disk, to match the localWalBytes that a ship reports.
      n += static_cast<std::int64_t>(std::filesystem::file_size(fs::Join(dir, f), ec));
      EXPECT_FALSE(ec) << f << ": " << ec.message();
    }
    return n;
  }

  testkit::MariaDB* db = nullptr;
  backup::testkit::RealRepo repo;
  std::string state;
  std::string dbID;
  std::string version;
  std::string image;
};

TEST_F(Server, ShipAfterFlushes) {
  const BinlogShipper s = shipper("p-ship");
  const backup::Plan p = plan("p-ship");
  auto first = s.ensure(Context::Background());
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->Image, image);
  EXPECT_EQ(first->Primary.Version, version);
  EXPECT_EQ(first->Endpoint.ID, dbID);
  EXPECT_TRUE(first->Purged.empty());

  auto c = container(s.containerName());
  ASSERT_TRUE(c && c->running);
  // The receiver joins the database container's network namespace, which is why its option file
  // names 127.0.0.1.
  EXPECT_EQ(c->network, "container:" + dbID);
  EXPECT_EQ(c->labels.at("tavrin.dr.role"), "shipper");
  EXPECT_EQ(c->labels.at("tavrin.dr.pairing"), "p-ship");
  EXPECT_EQ(c->labels.at("tavrin.dr.store"), "db");
  const std::string opt = BinlogShipDir(state, "p-ship", "db") + "/my.cnf";
  EXPECT_EQ(fs::ReadFile(opt).value_or(""),
            optionFileContent("127.0.0.1", std::to_string(db->Port()), db->Admin(), db->Password()));
  // The option file holds the credentials and is owner-only; so is the binlog directory.
  EXPECT_EQ(fs::Mode(opt).value_or(0), 0600u);
  EXPECT_EQ(fs::Mode(s.Dir).value_or(0), 0700u);
  const std::vector<fakedocker::Call> runs = repo.CallsWith("mariadb-binlog");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(fakedocker::MountSource(runs[0].args, "/run/tavrin/my.cnf:ro"), opt);
  EXPECT_EQ(fakedocker::MountSource(runs[0].args, "/binlog"), s.Dir);
  for (const auto& call : fake().Calls()) {
    EXPECT_THAT(call.Line(), Not(HasSubstr(db->Password()))) << "no password on a command line";
  }

  // Three flushes on top of the starting binlog leave at least four files to ship.
  for (int i = 0; i < 3; ++i) writeAndFlush(20);
  waitCaughtUp(s);
  const Strings before = names(s.Dir);
  ASSERT_GE(before.size(), 4u) << Join(before, " ");

  // A set Err holds success here; the failing cases below assert it is not set.
  backup::ShipOutcome shipped = ShipBinlog(Context::Background(), {s}, p);
  ASSERT_TRUE(shipped.Err.has_value()) << shipped.Err.error().Text();
  const std::vector<binlogFile> logs = primaryLogs();
  ASSERT_EQ(shipped.Segments.size(), 1u);
  const backup::LogSegment& seg = shipped.Segments[0];
  EXPECT_EQ(seg.Store, "db");
  EXPECT_EQ(seg.Engine, "mysql");
  EXPECT_EQ(seg.Slot, "");
  EXPECT_EQ(seg.Timeline, 0);
  EXPECT_EQ(seg.WalStatus, "");
  EXPECT_EQ(seg.Position, fmt::format("{}:{}", logs.back().Name, logs.back().Size))
      << "the newest file at its whole-event end";
  // Lag is what the primary holds past the position: the rest of the position's file plus every
  // later file. For example, a position at 100 in a 300-byte file followed by a 50-byte file gives
  // 200 + 50 = 250.
  std::int64_t lag = 0;
  bool past = false;
  for (const binlogFile& f : logs) {
    if (past) lag += f.Size;
    if (seg.Position.starts_with(f.Name + ":")) {
      past = true;
      lag += std::max<std::int64_t>(0, f.Size - *ParseInt<std::int64_t>(seg.Position.substr(f.Name.size() + 1)));
    }
  }
  EXPECT_EQ(seg.LagBytes, lag) << "the lag as SHOW BINARY LOGS gives it";
  std::int64_t bytes = 0;
  for (const std::string& n : before) {
    bytes += static_cast<std::int64_t>(fs::ReadFile(fs::Join(s.Dir, n)).value_or("").size());
  }
  // At least the bytes listed before the ship, since the receiver may take more while it runs.
  EXPECT_GE(seg.LocalWalBytes, bytes) << "every file listed before the ship";
  EXPECT_FALSE(seg.LocalWalOverCap);

  auto snaps = repo.repo.snapshotList(Context::Background(), {"--tag", "binlog"});
  ASSERT_TRUE(snaps.has_value()) << snaps.error().Text();
  auto it = std::find_if(snaps->begin(), snaps->end(), [&](const auto& x) { return x.ShortID == seg.ObjectKey; });
  ASSERT_NE(it, snaps->end());
  // Tags are the binlog marker, the plan's pairing and epoch tags, then the store.
  EXPECT_THAT(it->Tags, ElementsAre("binlog", "pairing-p-ship", "epoch-1", "store-db"));
  EXPECT_THAT(it->Paths, ElementsAre("/binlog"));
  EXPECT_EQ(std::count_if(snaps->begin(), snaps->end(),
                          [](const auto& x) { return std::ranges::find(x.Tags, "pairing-p-ship") != x.Tags.end(); }),
            1)
      << "one snapshot per ship";
  auto listed = repo.repo.Call(Context::Background(), {"ls", seg.ObjectKey});
  ASSERT_TRUE(listed.ok()) << listed.status.error().Text();
  for (const std::string& n : before) EXPECT_THAT(listed.text, HasSubstr("/binlog/" + n));

  // The ship prunes every shipped file except the newest, which the receiver is still appending
  // to.
  EXPECT_THAT(names(s.Dir), ElementsAre(logs.back().Name)) << "only the newest file remains";
}

// Each step changes one thing and then expects either a replacement (a new container id and one
// rm), a plain start, or nothing at all (the same pid).
TEST_F(Server, ReconcileTheReceiver) {
  BinlogShipper s = shipper("p-rec");
  const std::string name = s.containerName();
  ASSERT_TRUE(s.ensure(Context::Background()).has_value());
  const auto first = container(name);
  ASSERT_TRUE(first && first->running);

  struct Step {
    std::string what;
    std::function<void()> change;
    bool replaced;
    bool started;
  };
  const std::string otherImage = "mariadb:99.1";
  // The same primary on another port, so that its binlogs still hold what
  // the receiver has (another server's would not, and the receiver would
  // rightly be left alone as purged): the receiver must follow the port.
  const int movedPort = db->ExtraPort();
  ASSERT_GT(movedPort, 0);
  const std::vector<Step> steps = {
      {"unchanged spec", [] {}, false, false},
      {"changed image", [&] { s.Store.Image = otherImage; }, true, false},
      {"changed port", [&] { s.Store.Target.Port = movedPort; }, true, false},
      {"port back", [&] { s.Store.Target.Port = db->Port(); }, true, false},
      {"stopped receiver", [&] { ASSERT_TRUE(dockerCall({"stop", name})); }, false, true},
      {"database restarted", [&] { ASSERT_TRUE(dockerCall({"restart", std::string(kDbContainer)})); }, true, false},
  };
  for (const Step& step : steps) {
    const auto before = container(name);
    ASSERT_TRUE(before) << step.what;
    step.change();
    // Calls are cleared so that only this step's ensure is counted.
    fake().ClearCalls();
    auto got = s.ensure(Context::Background());
    ASSERT_TRUE(got.has_value()) << step.what << ": " << got.error().Text();
    EXPECT_EQ(got->Purged, "") << step.what;
    const Strings calls = subcommands();
    const auto after = container(name);
    ASSERT_TRUE(after && after->running) << step.what;
    EXPECT_EQ(after->id != before->id, step.replaced) << step.what;
    EXPECT_EQ(std::ranges::count(calls, "rm") == 1, step.replaced) << step.what << ": " << Join(calls, " ");
    EXPECT_EQ(std::ranges::count(calls, "start") == 1, step.started) << step.what << ": " << Join(calls, " ");
    // When nothing should happen, the same process keeps running, not just a container with the
    // same id.
    if (!step.replaced && !step.started) EXPECT_EQ(after->pid, before->pid) << step.what;
  }
  // Every step after the image change left it in place, so the receiver still runs the newer tool
  // image.
  EXPECT_EQ(container(name)->image, otherImage) << "a tool image newer than the server is kept";
  waitCaughtUp(s);
}

TEST_F(Server, AKilledReceiverResumesAtTheNewestFile) {
  const BinlogShipper s = shipper("p-kill");
  const backup::Plan p = plan("p-kill");
  ASSERT_TRUE(s.ensure(Context::Background()).has_value());
  // The binlog the receiver began with when created, which a restart must not fetch again.
  const std::string startedAt = primaryLogs().back().Name;
  writeAndFlush(5);
  writeAndFlush(5);
  waitCaughtUp(s);
  // The files before the newest go to the repository and leave the disk.
  backup::ShipOutcome shipped = ShipBinlog(Context::Background(), {s}, p);
  ASSERT_TRUE(shipped.Err.has_value()) << shipped.Err.error().Text();
  const std::string newest = primaryLogs().back().Name;
  ASSERT_THAT(names(s.Dir), ElementsAre(newest));

  const auto before = container(s.containerName());
  ASSERT_TRUE(before && before->pid > 0);
  // The kill leaves the container stopped but present, so the next ensure starts it rather than
  // creating it.
  ASSERT_TRUE(dockerCall({"kill", s.containerName()}));
  ASSERT_FALSE(container(s.containerName())->running);
  ASSERT_TRUE(s.ensure(Context::Background()).has_value());
  ASSERT_TRUE(container(s.containerName())->running);
  writeAndFlush(5);
  waitCaughtUp(s);
  const Strings now = names(s.Dir);
  // The receiver resumes from the one file left on disk: only that file and one newer are present.
  EXPECT_THAT(now, Not(Contains(startedAt))) << "the start binlog of its creation is not fetched again";
  EXPECT_EQ(now.front(), newest) << Join(now, " ");
  EXPECT_EQ(now.size(), 2u) << Join(now, " ");
}

TEST_F(Server, AFailedBackupPrunesNothingAndGivesTheLocalBytes) {
  BinlogShipper s = shipper("p-fail");
  const backup::Plan p = plan("p-fail");
  ASSERT_TRUE(s.ensure(Context::Background()).has_value());
  writeAndFlush(3);
  waitCaughtUp(s);
  // The repository takes no snapshot of epoch 1.
  constexpr std::string_view kFatal = "Fatal: unable to save snapshot: no space left on device";
  // Every restic backup tagged epoch-1 fails with the fatal text. The regex needs a space or line
  // end after the tag, so epoch-2 backups pass.
  fake().On(fakedocker::Regex(R"( backup .*--tag epoch-1( |$))", fakedocker::Fail(1, std::string(kFatal))));

  struct Case {
    std::string name;
    std::function<void()> before;
    std::int64_t capMB;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"under the local cap", [] {}, 0, ""},
      // A row of 1.5 MiB puts the received files over a cap of 1 MiB.
      {"over the local cap",
       [&] {
         sql("CREATE TABLE IF NOT EXISTS app.big (b LONGTEXT); INSERT INTO app.big VALUES (REPEAT('b', 1572864)); "
             "FLUSH BINARY LOGS;");
         waitCaughtUp(s);
       },
       1, "; localWalOverCap=true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    // A cap of 0 adds no localWalOverCap suffix; a cap of 1 MiB is passed by the 1.5 MiB row.
    s.LocalCapMB = c.capMB;
    const Strings before = names(s.Dir);
    backup::ShipOutcome shipped = ShipBinlog(Context::Background(), {s}, p);
    ASSERT_FALSE(shipped.Err.has_value());
    EXPECT_TRUE(shipped.Segments.empty());
    const std::string text = shipped.Err.error().Text();
    // The error ends with the directory's bytes as they stand after the failure, and with the
    // over-cap flag when it is set.
    const std::string tail = fmt::format("; localWalBytes={}{}", dirBytes(s.Dir), c.tail);
    EXPECT_THAT(text, AllOf(::testing::StartsWith("store \"db\": "), HasSubstr(kFatal), ::testing::EndsWith(tail)));
    EXPECT_EQ(text.find("; localWalBytes="), text.size() - tail.size()) << "the backup's own text comes first";
    // A failed backup removes no file, so the next ship still has every byte.
    EXPECT_EQ(names(s.Dir), before) << "nothing is pruned";
  }
  EXPECT_GT(dirBytes(s.Dir), 1048576);

  // The next ship, of epoch 2, carries what the failed ones could not.
  backup::Plan next = p;
  next.Tags = {"pairing-p-fail", "epoch-2"};
  const Strings kept = names(s.Dir);
  backup::ShipOutcome again = ShipBinlog(Context::Background(), {s}, next);
  ASSERT_TRUE(again.Err.has_value()) << again.Err.error().Text();
  ASSERT_EQ(again.Segments.size(), 1u);
  EXPECT_TRUE(again.Segments[0].LocalWalOverCap);
  auto listed = repo.repo.Call(Context::Background(), {"ls", again.Segments[0].ObjectKey});
  ASSERT_TRUE(listed.ok()) << listed.status.error().Text();
  for (const std::string& n : kept) EXPECT_THAT(listed.text, HasSubstr("/binlog/" + n));
}

TEST_F(Server, APurgedBinlogIsReportedLostAndFailsTheBase) {
  const BinlogShipper s = shipper("p-purge");
  const backup::Plan p = plan("p-purge");
  ASSERT_TRUE(s.ensure(Context::Background()).has_value());
  writeAndFlush(5);
  waitCaughtUp(s);
  // The stopped receiver falls behind, holding only what it had up to the binlog it was on.
  ASSERT_TRUE(dockerCall({"stop", s.containerName()}));
  const Strings received = names(s.Dir);
  const std::string newest = received.back();
  writeAndFlush(5);
  writeAndFlush(5);
  // A binlog that a replica is reading is not purged: end every reader of
  // the shared primary first, as an expiry with no replica attached would.
  // KILL only marks a thread: it lets go of its binlog when it ends.
  const std::string readers =
      "FROM information_schema.PROCESSLIST WHERE COMMAND LIKE 'Binlog Dump%' OR COMMAND = 'Killed'";
  // Builds one KILL per binlog reader and thread already marked killed, since the primary keeps a
  // binlog while a reader holds it.
  const std::string kills = sql("SELECT GROUP_CONCAT(CONCAT('KILL ', ID, ';') SEPARATOR ' ') " + readers + ";");
  // A reader may end between the listing and its KILL, so that failure is discarded.
  if (!kills.empty() && kills != "NULL") Discard(db->SQL(kills), "a reader may have ended on its own");
  auto gone = PollUntil(Context::Background(), std::chrono::milliseconds(20), std::chrono::seconds(30),
                        [&] { return sql("SELECT COUNT(*) " + readers + ";") == "0"; });
  ASSERT_TRUE(gone.has_value() && *gone) << sql("SELECT ID, COMMAND, STATE " + readers + ";");
  // Nor is one whose transactions the server has not yet checkpointed, and
  // a purge passes over such a binlog without a word: wait for the
  // checkpoint, then until the purge has taken the received binlog.
  const Status settled = db->WaitBinlogCheckpoint();
  ASSERT_TRUE(settled.has_value()) << settled.error().Text();
  const auto holds = [&] { return std::ranges::count(primaryLogs(), newest, &binlogFile::Name) > 0; };
  auto purged = PollUntil(Context::Background(), std::chrono::milliseconds(50), std::chrono::seconds(30), [&] {
    // Each poll purges up to the current newest binlog and checks again, because a purge skips
    // uncheckpointed binlogs without an error.
    sql("PURGE BINARY LOGS TO '" + primaryLogs().back().Name + "';");
    return !holds();
  });
  ASSERT_TRUE(purged.has_value() && *purged) << "the primary did not purge " << newest;

  fake().ClearCalls();
  auto e = s.ensure(Context::Background());
  ASSERT_TRUE(e.has_value()) << e.error().Text();
  // ensure reports the received binlog that the primary no longer has, and does not start or
  // replace the receiver.
  EXPECT_EQ(e->Purged, newest);
  EXPECT_THAT(subcommands(), AllOf(Not(Contains("start")), Not(Contains("rm")))) << "the receiver is left alone";
  EXPECT_FALSE(container(s.containerName())->running);

  backup::ShipOutcome shipped = ShipBinlog(Context::Background(), {s}, p);
  ASSERT_TRUE(shipped.Err.has_value()) << shipped.Err.error().Text();
  ASSERT_EQ(shipped.Segments.size(), 1u);
  // A lost receiver still ships what it holds, with status lost, zero lag, and the position in the
  // last received file.
  EXPECT_EQ(shipped.Segments[0].WalStatus, "lost");
  EXPECT_EQ(shipped.Segments[0].LagBytes, 0);
  EXPECT_THAT(shipped.Segments[0].Position, ::testing::StartsWith(newest + ":"));
  EXPECT_THAT(names(s.Dir), ElementsAre(newest));

  const std::string work = repo.NewDir("purged-work");
  ASSERT_TRUE(fs::MkdirAll(work + "/db", 0700));
  auto base = s.baseDump(Context::Background(), work);
  // The base fails on the same purge, with slotLost naming the store, and no dump file is written.
  ASSERT_FALSE(base.has_value());
  EXPECT_EQ(base.error().Text(),
            fmt::format("the primary purged {} before the shipper had all of it; slotLost=db", newest));
  EXPECT_TRUE(names(work + "/db").empty()) << "no dump is taken";
}

TEST_F(Server, BaseDumpAtThePrimarysCoordinates) {
  BinlogShipper s = shipper("p-base");
  s.Store.Target.Databases = {"app"};
  sql("INSERT INTO app.t VALUES (42, 'in the base');");
  const std::string work = repo.NewDir("base-work");
  ASSERT_TRUE(fs::MkdirAll(work + "/db", 0700));
  ASSERT_TRUE(s.ensure(Context::Background()).has_value());
  // The coordinates are compared with a reading taken before the dump.
  const Status settled = db->WaitBinlogCheckpoint();
  ASSERT_TRUE(settled.has_value()) << settled.error().Text();
  const std::vector<binlogFile> at = primaryLogs();
  auto base = s.baseDump(Context::Background(), work);
  ASSERT_TRUE(base.has_value()) << base.error().Text();
  // The expected start is the newest binlog at its full size, since nothing is written between the
  // reading and the dump.
  const std::string position = fmt::format("{}:{}", at.back().Name, at.back().Size);
  EXPECT_EQ(*base, (backup::Base{.Store = "db", .StartLSN = position}));
  EXPECT_EQ(fs::ReadFile(work + "/db/tavrin-base.json").value_or(""),
            fmt::format(R"({{"store":"db","engine":"mysql","serverVersion":"{}","binlogFile":"{}","binlogPos":{},)"
                        R"("position":"{}","format":"sql","file":"databases.sql"}})",
                        version, at.back().Name, at.back().Size, position));
  EXPECT_THAT(fs::ReadFile(work + "/db/databases.sql").value_or(""), HasSubstr("in the base"));
  // Only the dump and its metadata are written into the store directory.
  EXPECT_THAT(names(work + "/db"), ElementsAre("databases.sql", "tavrin-base.json"));
  for (const auto& call : fake().Calls()) EXPECT_THAT(call.Line(), Not(HasSubstr(db->Password())));
}

TEST_F(Server, RefusedPrimaries) {
  // A server started without binlog settings, so log_bin is off.
  auto off = testkit::SharedMariaDB("nobinlog", {});
  ASSERT_TRUE(off.has_value()) << off.error().Text();
  BinlogShipper s = shipper("p-off");
  s.Store.Target.Port = (*off)->Port();
  auto e = s.ensure(Context::Background());
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "binary logging is off on the primary (log_bin)");
  // The refusal comes before the ship directory or any container is made.
  EXPECT_FALSE(fs::Exists(s.Dir)) << "nothing is made before the primary passes";
  EXPECT_FALSE(container(s.containerName()));

  // A MySQL primary, as its client would answer.
  fake().On(
      fakedocker::Regex("dr binlog|mysql-tool mariadb mysql", fakedocker::Out("8.0.36\t1\nbinlog.000001\t157\n")));
  BinlogShipper m = shipper("p-mysql");
  auto refused = m.ensure(Context::Background());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "continuous shipping needs MariaDB; the primary runs MySQL 8.0.36, whose binlogs mariadb-binlog can't "
            "read, and the official mysql image ships no mysqlbinlog");
  EXPECT_FALSE(fs::Exists(m.Dir));
}

TEST_F(Server, DropRemovesContainerDirectoryAndOptionFile) {
  const BinlogShipper s = shipper("p-drop");
  ASSERT_TRUE(s.ensure(Context::Background()).has_value());
  writeAndFlush(3);
  waitCaughtUp(s);
  ASSERT_TRUE(fs::Exists(s.optionFile()));
  // Drop removes the container, the binlog directory and the option file.
  ASSERT_TRUE(s.Drop(Context::Background()));
  EXPECT_FALSE(container(s.containerName()));
  EXPECT_FALSE(fs::Exists(s.Dir));
  EXPECT_FALSE(fs::Exists(s.optionFile()));
  // A second Drop finds nothing and still succeeds.
  EXPECT_TRUE(s.Drop(Context::Background())) << "nothing left to drop is no failure";

  // A later ensure starts anew at the primary's current binlog.
  ASSERT_TRUE(s.ensure(Context::Background()).has_value());
  waitCaughtUp(s);
  // A fresh ensure after a drop receives only the primary's current binlog.
  EXPECT_THAT(names(s.Dir), ElementsAre(primaryLogs().back().Name));
}

}  // namespace
}  // namespace tavrin::binlog
