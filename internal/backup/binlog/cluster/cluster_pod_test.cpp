// The cluster step lists of MariaDB stores run by the stand-in pod runner on
// this machine: the built agent bound at the path the steps name, a real
// mariadb-binlog receiver filling the shipper's claim from a real primary,
// a real standby server, a real restic repository, and in the recovery check
// the scratch server that the check step makes for itself.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/backup/binlog/cluster/cluster_catalog.h"
#include "internal/backup/binlog/cluster/cluster_pitr.h"
#include "internal/backup/binlog/cluster/cluster_shipper.h"
#include "internal/backup/binlog/cluster/cluster_standby.h"
#include "internal/backup/binlog/names.h"
#include "internal/backup/binlog/reader.h"
#include "internal/backup/clustersteps.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/task.h"
#include "internal/base/time.h"
#include "testing/backupkit/podrunner.h"
#include "testing/dbserver/mariadb.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/testutil/paths.h"
#include "testing/testutil/skip.h"

namespace tavrin::binlog {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

constexpr const char* kStore = "Shop_DB";
constexpr const char* kClaim = "drship-shop";
constexpr const char* kPairing = "P1";
constexpr std::int64_t kEpoch = 7;

std::string bindAgent();

// The primary (binary logging on) and the standby, one each for this binary.
class Servers : public ::testing::Environment {
 public:
  void SetUp() override {
    // Before any thread starts: a namespace is per process only then.
    if (getuid() != 0) {
      err = "binding the agent needs root";
      return;
    }
    err = bindAgent();
    if (!err.empty()) return;
    auto p = testkit::MariaDB::Start({.binlog = "mariadb-bin", .binlog_format = "ROW"});
    if (!p) {
      err = p.error().Text();
      return;
    }
    primary = std::move(*p);
    auto s = testkit::MariaDB::Start();
    if (!s) {
      err = s.error().Text();
      return;
    }
    standby = std::move(*s);
  }
  void TearDown() override {
    primary.reset();
    standby.reset();
  }
  std::unique_ptr<testkit::MariaDB> primary, standby;
  std::string err;
};
Servers* servers = nullptr;
const auto* const kEnv [[maybe_unused]] = ::testing::AddGlobalTestEnvironment(servers = new Servers);

backup::Target targetOf(const testkit::MariaDB& db) {
  return backup::Target{
      .Host = db.Host(), .Port = db.Port(), .User = db.Admin(), .Password = db.Password(), .Databases = {"shop"}};
}

// The steps name the agent at the path its image keeps it. This binary
// shows the built agent there: in a mount namespace of its own (so nothing
// of this machine changes), a scratch /usr/local/bin holding the agent. The
// stand-in pods are its children and see the same.
std::string bindAgent() {
  if (::unshare(CLONE_NEWNS) != 0) return "unshare: " + std::string(std::strerror(errno));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "make / private";
  if (::mount("tmpfs", "/usr/local/bin", "tmpfs", 0, "mode=0755") != 0) return "tmpfs on /usr/local/bin";
  const std::string dst(kAgentPath);
  if (!fs::WriteFile(dst, "", 0755)) return "agent placeholder";
  if (::mount(testkit::AgentBin(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0) return "bind the agent";
  return "";
}

std::vector<backup::Step> withAgent(std::vector<backup::Step> steps, backup::testkit::PodRunner&) { return steps; }

// What a failed run left: its error and the logs of the steps that ran.
struct PodRun {
  backup::StepLogs logs{};
  Status err{};
};
PodRun runPod(backup::testkit::PodRunner& pod, const std::vector<backup::Step>& steps) {
  auto logs = pod.Run(Context::Background(), withAgent(steps, pod));
  if (logs) return {.logs = *logs};
  PodRun out{.err = Fail(logs.error())};
  if (const auto* f = As<backup::StepFailure>(logs.error())) out.logs = f->Logs;
  return out;
}

class ClusterMariaPods : public ::testing::Test {
 protected:
  void SetUp() override {
    if (proc::LookPath("restic").empty()) TAVRIN_SKIP_WITHOUT("restic is not installed");
    ASSERT_TRUE(servers->err.empty()) << servers->err;
    ASSERT_TRUE(pod.ok());
    repoDir = fs::Join(pod.dir(), "repo");
    ASSERT_TRUE(fs::MkdirAll(repoDir, 0700));
    restic.Password = "cluster-repo-pw";
    restic.RepoURL = repoDir;
    plan.Restic = restic;
    plan.Tags = {"pairing-P1", "epoch-7"};

    primary().Spec.Name = kStore;
    ASSERT_TRUE(
        P().SQL("DROP DATABASE IF EXISTS shop; CREATE DATABASE shop; "
                "CREATE TABLE shop.orders (id INT PRIMARY KEY, note VARCHAR(64), at DATETIME(6));"
                "RESET MASTER;"));
    ASSERT_TRUE(S().SQL("DROP DATABASE IF EXISTS shop; DROP DATABASE IF EXISTS tavrin_dr;"));
  }
  void TearDown() override { stopReceiver(); }

  static testkit::MariaDB& P() { return *servers->primary; }
  static testkit::MariaDB& S() { return *servers->standby; }

  backup::StorePlan& primary() { return primaryPlan; }

  ClusterBinlogShipper shipper() {
    ClusterBinlogShipper sh{.PairingID = kPairing, .Claim = kClaim, .AgentImage = "tavrin-agent:test"};
    sh.Store = primaryPlan;
    sh.Store.Target = targetOf(P());
    sh.Store.Image = "mariadb:10.11";
    return sh;
  }
  ClusterBinlogStandby standby() {
    ClusterBinlogStandby sb{
        .PairingID = kPairing, .Epoch = kEpoch, .Restic = restic, .AgentImage = "tavrin-agent:test"};
    sb.Store.Spec.Name = kStore;
    sb.Store.Target = targetOf(S());
    sb.Store.Image = "mariadb:10.11";
    return sb;
  }

  // The shipper pod: the client command of the shipper with the option file
  // at a path of this machine and the claim's directory as its result.
  void startReceiver(const std::string& start) {
    const ClusterBinlogShipper sh = shipper();
    const std::string opt = fs::Join(pod.dir(), "my.cnf");
    ASSERT_TRUE(fs::WriteFile(opt, sh.OptionFile(), 0600));
    const std::string claim = pod.ClaimDir(kClaim);
    auto [command, args] = sh.ShipperCommand();
    Strings argv;
    for (const std::string& a : args) {
      if (a.starts_with("--defaults-extra-file=")) {
        argv.push_back("--defaults-extra-file=" + opt);
      } else if (a.starts_with("--result-file=")) {
        argv.push_back("--result-file=" + claim + "/");
      } else {
        argv.push_back(a);
      }
    }
    argv.push_back(start);
    receiver = StartTask(Context::Background(), [argv](const Context& ctx) {
      proc::Spec spec{.argv = argv, .combined = true};
      Discard(proc::Run(ctx, spec), "the receiver ends when the test cancels it");
    });
  }
  void stopReceiver() {
    if (receiver.joinable()) {
      receiver.request_stop();
      receiver.join();
    }
  }

  // Waits until the claim holds `name` complete up to the primary's size.
  void waitReceived(const std::string& name, std::int64_t size) {
    const std::string path = fs::Join(pod.ClaimDir(kClaim), name);
    for (int i = 0; i < 200; ++i) {
      std::error_code ec;
      const auto got = std::filesystem::file_size(path, ec);
      if (!ec && static_cast<std::int64_t>(got) >= size) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the receiver did not write " << name;
  }

  // The primary's binlogs; and the wait until the receiver holds them all.
  std::vector<std::pair<std::string, std::int64_t>> primaryLogs() {
    auto out = P().SQL("SHOW BINARY LOGS;");
    EXPECT_TRUE(out);
    std::vector<std::pair<std::string, std::int64_t>> logs;
    for (const std::string& line : Split(TrimSpace(out ? *out : ""), "\n")) {
      const Strings f = Split(line, "\t");
      if (f.size() >= 2) logs.emplace_back(f[0], *ParseInt<std::int64_t>(f[1]));
    }
    return logs;
  }
  // The receiver writes in order, and earlier ships may have pruned the
  // older files: the newest whole is all of it. The primary appends a
  // checkpoint event of its own a moment after a flush: once that is
  // written, what the ship walks, backs up and replays stays as it is.
  void waitAllReceived() {
    const Status settled = P().WaitBinlogCheckpoint();
    ASSERT_TRUE(settled.has_value()) << settled.error().Text();
    const auto logs = primaryLogs();
    ASSERT_FALSE(logs.empty());
    waitReceived(logs.back().first, logs.back().second);
  }

  void write(int from, int to) {
    std::string sql;
    for (int i = from; i < to; ++i) {
      sql += "INSERT INTO shop.orders VALUES (" + std::to_string(i) + ", 'o" + std::to_string(i) + "', NOW(6));";
    }
    ASSERT_TRUE(P().SQL(sql));
  }

  // The ensure pod, then a ship pod over what the receiver got.
  backup::LogSegment ship() {
    const ClusterBinlogShipper sh = shipper();
    auto ensureSteps = sh.EnsureSteps(true);
    EXPECT_TRUE(ensureSteps);
    PodRun ens = runPod(pod, *ensureSteps);
    EXPECT_TRUE(ens.err) << ens.err.error().Text();
    auto ensured = sh.ParseEnsure(ens.logs);
    EXPECT_TRUE(ensured) << ensured.error().Text();
    lastEnsured = ensured ? *ensured : EnsuredBinlog{};
    auto steps = sh.ShipSteps(plan);
    EXPECT_TRUE(steps);
    PodRun run = runPod(pod, *steps);
    auto seg = sh.ShipResult(run.logs, run.err, lastEnsured);
    EXPECT_TRUE(seg) << seg.error().Text();
    lastShipLogs = run.logs;
    return seg ? *seg : backup::LogSegment{};
  }

  // A base of the store: the base step in a base pod, backed up as /snap.
  std::string base() {
    ClusterBinlogShipper sh = shipper();
    sh.ServerVersion = lastEnsured.Server.Version;
    auto step = sh.baseStep();
    EXPECT_TRUE(step);
    backup::Step prepare{
        .Name = "prepare", .Image = "busybox", .Argv = {"sh", "-c", "mkdir -p /work/Shop_DB && chmod -R 0777 /work"}};
    backup::Step backupStep{.Name = "backup", .Image = "restic", .Env = {{"RESTIC_PASSWORD", restic.Password}}};
    backupStep.Argv = {"restic", "-r",    restic.RepoURL, "backup", "--host",  "agent", "/snap",        "--tag",
                       "base",   "--tag", "pairing-P1",   "--tag",  "epoch-7", "--tag", "store-Shop_DB"};
    PodRun run = runPod(pod, {prepare, *step, backup::repoStep(restic), backupStep});
    EXPECT_TRUE(run.err) << run.err.error().Text();
    EXPECT_THAT(run.logs["base-shop-db"], StartsWith("-- CHANGE MASTER TO MASTER_LOG_FILE='mariadb-bin."));
    auto id = backup::ParseSnapshotID(run.logs["backup"]);
    EXPECT_TRUE(id);
    return id ? *id : "";
  }

  Result<BinlogCatalog> catalog(const std::string& baseID, bool withCursor) {
    const std::vector<ClusterBinlogStandby> sbs = {standby()};
    TAVRIN_ASSIGN(auto steps, BinlogCatalogSteps(sbs, baseID, withCursor));
    PodRun run = runPod(pod, steps);
    if (!run.err) return Fail(run.err.error());
    return ParseBinlogCatalog(run.logs, sbs);
  }

  std::string rows(const testkit::MariaDB& db) {
    auto out = db.SQL("SELECT id, note, at FROM shop.orders ORDER BY id;");
    return out ? *out : "error: " + out.error().Text();
  }
  std::string cursorRow() {
    auto out = S().SQL("SELECT file, pos, last_ship, dirty FROM tavrin_dr.binlog_cursor WHERE store = 'Shop_DB';");
    return out ? std::string(TrimSpace(*out)) : "error: " + out.error().Text();
  }

  backup::testkit::PodRunner pod;
  std::string repoDir;
  backup::Restic restic;
  backup::Plan plan;
  backup::StorePlan primaryPlan;
  EnsuredBinlog lastEnsured;
  backup::StepLogs lastShipLogs;
  std::jthread receiver;
};

TEST_F(ClusterMariaPods, ShipListsWalksBacksUpAndPrunesTheClaim) {
  write(0, 5);
  ASSERT_TRUE(P().SQL("FLUSH BINARY LOGS;"));
  write(5, 10);
  ASSERT_TRUE(P().SQL("FLUSH BINARY LOGS;"));
  write(10, 12);
  startReceiver("mariadb-bin.000001");
  waitAllReceived();
  const auto logs = primaryLogs();
  ASSERT_GE(logs.size(), 3u);
  const std::string newest = logs.back().first;

  const backup::LogSegment seg = ship();
  EXPECT_EQ(lastEnsured.Start, newest) << "the claim's newest binlog";
  EXPECT_EQ(lastEnsured.Purged, "");
  EXPECT_GT(lastEnsured.Size, 0);
  auto end = completeEnd(fs::Join(pod.ClaimDir(kClaim), newest));
  ASSERT_TRUE(end) << end.error().Text();
  EXPECT_EQ(seg.Position, newest + ":" + std::to_string(*end));
  // The primary had settled before the ship: it held what it holds now.
  EXPECT_EQ(primaryLogs(), logs);
  EXPECT_EQ(seg.LagBytes, logs.back().second - *end);
  EXPECT_EQ(seg.Store, kStore);
  EXPECT_EQ(seg.Engine, "mysql");
  EXPECT_GT(seg.LocalWalBytes, 0);
  EXPECT_FALSE(seg.LocalWalOverCap);

  // The prune kept the newest file only, and the snapshot holds them all.
  auto left = binlogFiles(pod.ClaimDir(kClaim));
  ASSERT_TRUE(left);
  ASSERT_EQ(left->Files.size(), 1u);
  EXPECT_EQ(left->Files[0].Name, newest);
  EXPECT_THAT(lastShipLogs["prune"], HasSubstr("pruned mariadb-bin.000001"));
  backup::Restic host{.Password = restic.Password, .RepoDir = repoDir};
  auto snaps = host.snapshotList(Context::Background(), {"--tag", "binlog,pairing-P1,store-Shop_DB"});
  ASSERT_TRUE(snaps) << snaps.error().Text();
  ASSERT_EQ(snaps->size(), 1u);
  EXPECT_EQ((*snaps)[0].ShortID, seg.ObjectKey);
  EXPECT_EQ((*snaps)[0].Tags, (Strings{"binlog", "pairing-P1", "epoch-7", "store-Shop_DB"}));
  EXPECT_EQ((*snaps)[0].Paths, (Strings{"/binlog"}));

  // A backup that fails reports the claim's size and prunes nothing.
  write(12, 14);
  ASSERT_TRUE(P().SQL("FLUSH BINARY LOGS;"));
  waitAllReceived();
  auto steps = shipper().ShipSteps(plan);
  ASSERT_TRUE(steps);
  for (backup::Step& s : *steps) {
    if (s.Name == "backup") s.Env["RESTIC_PASSWORD"] = "not the password";
  }
  PodRun failed = runPod(pod, *steps);
  ASSERT_FALSE(failed.err);
  auto res = shipper().ShipResult(failed.logs, failed.err, lastEnsured);
  ASSERT_FALSE(res);
  const std::int64_t kib = *ParseInt<std::int64_t>(Split(TrimSpace(failed.logs["list"]), " ").back());
  EXPECT_THAT(res.error().Text(), StartsWith(R"(dr step "backup" failed)"));
  EXPECT_THAT(res.error().Text(), HasSubstr("; localWalBytes=" + std::to_string(kib * 1024)));
  EXPECT_THAT(res.error().Text(), Not(HasSubstr("localWalOverCap")));
  auto kept = binlogFiles(pod.ClaimDir(kClaim));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Files.size(), 2u);
}

// The list step's pauses go to a stand-in `sleep` that counts them, each
// standing for its second, and that lets the receiver's first binlog arrive
// after the pause the test names.
TEST_F(ClusterMariaPods, TheListStepWaitsFifteenSecondsForTheReceiversFirstBinlog) {
  const std::string bin = fs::Join(pod.dir(), "bin");
  const std::string pauses = fs::Join(pod.dir(), "pauses");
  const std::string arrival = fs::Join(pod.dir(), "arrival");
  const std::string first = fs::Join(pod.ClaimDir(kClaim), "mariadb-bin.000001");
  ASSERT_TRUE(fs::MkdirAll(bin, 0755));
  ASSERT_TRUE(fs::WriteFile(fs::Join(bin, "sleep"),
                            fmt::format("#!/bin/sh\necho \"$1\" >> '{0}'\n"
                                        "if [ \"$(wc -l < '{0}')\" = \"$(cat '{1}')\" ]; then : > '{2}'; fi\n",
                                        pauses, arrival, first),
                            0755));
  const fakedocker::ScopedPath path(fakedocker::ScopedPath::Prepended(bin));
  auto steps = shipper().ShipSteps(plan);
  ASSERT_TRUE(steps);
  const backup::Step& list = steps->front();
  ASSERT_EQ(list.Name, "list");
  std::string fifteenSeconds;
  for (int i = 0; i < 15; ++i) fifteenSeconds += "1\n";

  struct Case {
    std::string name;
    std::string arrivesAfter;  // the pause after which the binlog is there
    bool listed;
  };
  const std::vector<Case> cases = {
      {"after the fifteenth second", "15", true},
      {"never", "none", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::WriteFile(arrival, c.arrivesAfter, 0644));
    ASSERT_TRUE(fs::WriteFile(pauses, "", 0644));
    ASSERT_TRUE(fs::RemoveAll(first));
    PodRun run = runPod(pod, {list});
    EXPECT_EQ(fs::ReadFile(pauses).value_or("?"), fifteenSeconds);
    if (c.listed) {
      EXPECT_TRUE(run.err) << run.err.error().Text();
      EXPECT_THAT(run.logs["list"], StartsWith("#kib "));
    } else {
      ASSERT_FALSE(run.err);
      EXPECT_THAT(run.err.error().Text(), HasSubstr("the binlog shipper has received nothing yet"));
    }
  }
}

// The receiver and the later steps of a ship may run as different accounts.
TEST_F(ClusterMariaPods, TheListStepOpensTheReceivedBinlogsToTheLaterSteps) {
  write(0, 3);
  startReceiver("mariadb-bin.000001");
  waitAllReceived();
  stopReceiver();
  auto received = binlogFiles(pod.ClaimDir(kClaim));
  ASSERT_TRUE(received && !received->Files.empty());
  // What a receiver under a strict umask leaves: files its account alone
  // may read.
  for (const auto& f : received->Files) {
    ASSERT_EQ(::chmod(fs::Join(pod.ClaimDir(kClaim), f.Name).c_str(), 0600), 0);
  }
  auto steps = shipper().ShipSteps(plan);
  ASSERT_TRUE(steps);
  ASSERT_GE(steps->size(), 2u);
  backup::Step list = (*steps)[0];
  backup::Step walk = (*steps)[1];
  ASSERT_EQ(walk.Name, "walk");
  walk.Argv.insert(walk.Argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  // The work volume is an emptyDir, open to every account.
  const backup::Step emptyDir{.Name = "emptydir", .Image = "busybox", .Argv = {"chmod", "0777", "/work"}};
  PodRun run = runPod(pod, {emptyDir, list, walk});
  ASSERT_TRUE(run.err) << run.err.error().Text();
  auto walked = parseWalk(run.logs["walk"]);
  ASSERT_TRUE(walked) << walked.error().Text();
  EXPECT_EQ(walked->Newest, received->Files.back().Name);
  EXPECT_EQ(walked->End, primaryLogs().back().second);
}

TEST_F(ClusterMariaPods, TheClaimsNewestBinlogBySequence) {
  for (const char* name : {"mariadb-bin.999998", "mariadb-bin.999999", "mariadb-bin.1000000", "notes.txt"}) {
    ASSERT_TRUE(fs::WriteFile(fs::Join(pod.ClaimDir(kClaim), name), "x", 0644));
  }
  auto steps = shipper().EnsureSteps(false);
  ASSERT_TRUE(steps);
  PodRun run = runPod(pod, *steps);
  ASSERT_TRUE(run.err) << run.err.error().Text();
  EXPECT_EQ(run.logs["local-shop-db"], "mariadb-bin.1000000\n");
  auto ensured = shipper().ParseEnsure(run.logs);
  ASSERT_TRUE(ensured) << ensured.error().Text();
  EXPECT_EQ(ensured->Start, "mariadb-bin.1000000");
  EXPECT_EQ(ensured->Purged, "mariadb-bin.1000000") << "the primary never had it";
}

TEST_F(ClusterMariaPods, SeedCatchUpAndAGap) {
  write(0, 3);
  startReceiver("mariadb-bin.000001");
  waitAllReceived();
  ship();  // learns the primary's version for the base
  const std::string baseID = base();
  ASSERT_FALSE(baseID.empty());
  // A dump whose coordinates make no position fails its base step before
  // the metadata file is written, so the pod's backup never stores them.
  for (const std::string coordinates :
       {"MASTER_LOG_FILE='-rf', MASTER_LOG_POS=4", "MASTER_LOG_FILE='../../etc/passwd.000001', MASTER_LOG_POS=4",
        "MASTER_LOG_FILE='mariadb-bin.000001', MASTER_LOG_POS=9223372036854775807"}) {
    SCOPED_TRACE(coordinates);
    ClusterBinlogShipper sh = shipper();
    sh.ServerVersion = lastEnsured.Server.Version;
    auto step = sh.baseStep();
    ASSERT_TRUE(step);
    step->Argv.resize(7);
    step->Argv.insert(step->Argv.end(), {"sh", "-c", R"(printf '%s\n' "$1" > "/work/Shop_DB/$2")", "dump",
                                         "-- CHANGE MASTER TO " + coordinates + ";", step->Argv[5]});
    const backup::Step prepare{
        .Name = "prepare", .Image = "busybox", .Argv = {"sh", "-c", "mkdir -p /work/Shop_DB && chmod -R 0777 /work"}};
    const backup::Step after{.Name = "backup", .Image = "restic", .Argv = {"true"}};
    PodRun hostile = runPod(pod, {prepare, *step, after});
    ASSERT_FALSE(hostile.err);
    EXPECT_THAT(hostile.err.error().Text(), HasSubstr("base-shop-db"));
    EXPECT_THAT(hostile.logs["base-shop-db"], HasSubstr("the dump's binlog coordinates make no binlog position"));
    EXPECT_EQ(pod.Started(), (Strings{"prepare", "base-shop-db"}));
    EXPECT_FALSE(fs::Exists(fs::Join(pod.WorkDir(), "Shop_DB/tavrin-base.json")));
  }
  write(3, 8);
  ASSERT_TRUE(P().SQL("FLUSH BINARY LOGS;"));
  write(8, 10);
  waitAllReceived();
  const backup::LogSegment first = ship();

  // The catalog of a standby that was never seeded.
  auto cat = catalog(baseID, true);
  ASSERT_TRUE(cat) << cat.error().Text();
  const ClusterBinlogStandby sb = standby();
  EXPECT_TRUE(sb.NeedsSeed(*cat));
  EXPECT_FALSE(cat->CursorState(kStore).Found);
  ASSERT_TRUE(cat->stores.at(kStore).meta);
  EXPECT_EQ(sb.epochShips(*cat).size(), 2u);

  // Seed: the cursor clean at the plan's next position, the data equal.
  ASSERT_TRUE(S().SQL("CREATE DATABASE shop; CREATE TABLE shop.leftover (x INT);"));
  auto seed = sb.SeedSteps(*cat, baseID);
  ASSERT_TRUE(seed) << seed.error().Text();
  PodRun run = runPod(pod, seed->Steps);
  ASSERT_TRUE(run.err) << run.err.error().Text();
  replayOutcome out = sb.ReplayOutcome(run.logs);
  EXPECT_TRUE(out.Replayed);
  EXPECT_GT(out.Plan.Files, 0);
  EXPECT_EQ(rows(S()), rows(P()));
  EXPECT_EQ(S().SQL("SHOW TABLES IN shop;").value_or("?"), "orders\n") << "the re-seed dropped the old tables";
  const auto nextPos = parseBinlogPos(out.Plan.Next);
  ASSERT_TRUE(nextPos);
  EXPECT_EQ(cursorRow(), nextPos->File + "\t" + std::to_string(nextPos->Pos) + "\t" + first.ObjectKey + "\t0");
  EXPECT_EQ(first.Position, out.Plan.Next) << "the replay ends where the ship's walk ended";

  // Catch-up, not tolerant and tolerant.
  for (const bool tolerant : {false, true}) {
    SCOPED_TRACE(tolerant ? "tolerant" : "not tolerant");
    write(tolerant ? 20 : 10, tolerant ? 25 : 15);
    waitAllReceived();
    const backup::LogSegment next = ship();
    auto again = catalog("", true);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_FALSE(sb.NeedsSeed(*again));
    auto catchUp = sb.CatchUpSteps(*again, false, tolerant);
    ASSERT_TRUE(catchUp) << catchUp.error().Text();
    EXPECT_EQ(catchUp->From, again->CursorState(kStore).Position);
    PodRun cu = runPod(pod, catchUp->Steps);
    ASSERT_TRUE(cu.err) << cu.err.error().Text();
    EXPECT_TRUE(sb.ReplayOutcome(cu.logs).Replayed);
    EXPECT_EQ(rows(S()), rows(P()));
    EXPECT_THAT(cursorRow(), HasSubstr("\t" + next.ObjectKey + "\t0"));
    EXPECT_EQ(again->CursorState(kStore).Dirty, false);
    if (tolerant) EXPECT_EQ(catchUp->Steps.size(), 4u) << "the last ship again, the new one, plan, replay";
  }

  // A ship removed from the repository is a gap.
  write(30, 33);
  ASSERT_TRUE(P().SQL("FLUSH BINARY LOGS;"));
  write(33, 35);
  ASSERT_TRUE(P().SQL("FLUSH BINARY LOGS;"));
  waitAllReceived();
  const backup::LogSegment lost = ship();
  write(35, 37);
  ASSERT_TRUE(P().SQL("FLUSH BINARY LOGS;"));
  waitAllReceived();
  ship();
  backup::Restic host{.Password = restic.Password, .RepoDir = repoDir};
  ASSERT_TRUE(host.Call(Context::Background(), {"forget", lost.ObjectKey}).ok());
  auto gapCat = catalog("", true);
  ASSERT_TRUE(gapCat) << gapCat.error().Text();
  auto gap = sb.CatchUpSteps(*gapCat, false, false);
  ASSERT_TRUE(gap);
  PodRun gr = runPod(pod, gap->Steps);
  ASSERT_FALSE(gr.err);
  EXPECT_THAT(gr.err.error().Text(), HasSubstr("plan-shop-db"));
  EXPECT_TRUE(sb.PlanGap(gr.logs));
  EXPECT_FALSE(sb.ReplayOutcome(gr.logs).Replayed);
}

TEST_F(ClusterMariaPods, RecoveryCheckToATarget) {
  write(0, 3);
  startReceiver("mariadb-bin.000001");
  waitAllReceived();
  ship();
  const std::string baseID = base();
  write(3, 6);
  waitAllReceived();
  ship();
  // A second apart, so the target falls between the two batches.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string target = FormatRFC3339(FromUnixSeconds(UnixSeconds(SystemNow())));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  write(6, 9);
  ASSERT_TRUE(P().SQL("FLUSH BINARY LOGS;"));
  waitAllReceived();
  ship();

  auto cat = catalog(baseID, false);
  ASSERT_TRUE(cat) << cat.error().Text();
  struct Case {
    std::string name;
    std::vector<backup::Assertion> assertions;
    bool ok;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"ok at the target", {{.Engine = "mysql", .Query = "SELECT COUNT(*) FROM orders", .Min = 6}}, true, ""},
      {"below min",
       {{.Engine = "mysql", .Query = "SELECT COUNT(*) FROM orders", .Min = 7}},
       false,
       "assertion on shop: 6 is below min 7"},
      {"not a number",
       {{.Database = "shop", .Query = "SELECT note FROM orders WHERE id = 1", .Min = 1}},
       false,
       "assertion 0: \"o1\" is not a number"},
      {"a failing query", {{.Engine = "mysql", .Query = "SELECT nothing FROM nowhere"}}, false, "assertion failed: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterBinlogPITR check{.PairingID = kPairing,
                            .Epoch = kEpoch,
                            .Restic = restic,
                            .AgentImage = "tavrin-agent:test",
                            .BaseID = baseID,
                            .TargetTime = target,
                            .Assertions = c.assertions};
    check.Store.Spec.Name = kStore;
    check.Store.Target = targetOf(P());
    check.Store.Image = "mariadb:10.11";
    auto steps = check.Steps(*cat);
    ASSERT_TRUE(steps) << steps.error().Text();
    ASSERT_EQ(steps->Reason, "");
    const auto started = std::chrono::steady_clock::now();
    PodRun run = runPod(pod, steps->Steps);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const backup::PITRResult res = check.Result(run.logs, run.err, elapsed);
    EXPECT_EQ(res.OK, c.ok) << res.Reason << "\n" << run.logs["pitr-shop-db"];
    if (c.reason.ends_with("*")) {
      EXPECT_THAT(res.Reason, StartsWith(c.reason.substr(0, c.reason.size() - 1)));
      EXPECT_THAT(res.Reason, HasSubstr("Table 'shop.nowhere' doesn't exist"));
      EXPECT_THAT(res.Reason, Not(HasSubstr("\n")));
    } else {
      EXPECT_EQ(res.Reason, c.reason);
    }
    EXPECT_FALSE(res.RecoveredTo.empty());
    EXPECT_LE(res.RecoveredTo, target);
    EXPECT_GE(res.RestoreSeconds, 0);
  }
}

}  // namespace
}  // namespace tavrin::binlog
