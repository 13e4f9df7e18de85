// A cluster warm standby fed by the stand-in pod runner: the primary of
// cluster_pod_test.h ships WAL and takes bases, and a second real PostgreSQL
// server plays the standby's database. Its data directory is the standby's
// claim; the test stops and starts it where the cluster would hold the
// database down and release it, and gives it its own port and socket once a
// seed has replaced its configuration with the primary's.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "internal/backup/wal/cluster_pod_test.h"
#include "internal/backup/wal/cluster_standby.h"
#include "testing/dbserver/scratch.h"

namespace tavrin::wal {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class ClusterStandbyPod : public testkit::ClusterPod {
 protected:
  static void SetUpTestSuite() {
    ClusterPod::SetUpTestSuite();
    auto started = tavrin::testkit::SharedPostgres("standby", {});
    if (!started) return;
    standby_ = *started;
    dataDir_ = sqlOn(*standby_, "SHOW data_directory");
    // A pod mounts the standby's claim at the path the standby's data has on
    // this machine, so the restore command a seed writes serves the server
    // running here. A pod shows nothing else of the top-level directory it
    // mounts that claim in, so the runner's own directory (work volumes,
    // repository, restic's cache) goes below another one.
    const bool inTmp = dataDir_.starts_with("/tmp/");
    ASSERT_EQ(::setenv("TMPDIR", inTmp ? "/var/tmp" : "/tmp", 1), 0);
  }

  void SetUp() override {
    ClusterPod::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NE(standby_, nullptr) << "the standby's PostgreSQL server did not start";
    ASSERT_FALSE(dataDir_.empty());
    ASSERT_TRUE(fs::MkdirAll(fs::Join(pod.dir(), "claims"), 0755));
    claimLink = fs::Join(pod.dir(), "claims/standby");
    ASSERT_EQ(::symlink(fs::Dir(dataDir_).c_str(), claimLink.c_str()), 0);
  }

  void TearDown() override {
    if (!claimLink.empty()) Discard(fs::Remove(claimLink), "the runner's directory goes next");
    ClusterPod::TearDown();
  }

  ClusterStandby standby() const {
    ClusterStandby s;
    s.PairingID = pairing;
    s.Epoch = 2;
    s.Store.Spec = testkit::storeSpec("db", "postgres");
    s.Store.Target = backup::testkit::targetOf(*standby_);
    s.Store.Image = "postgres:15";
    s.Restic = plan.Restic;
    s.Layout = backup::PGLayout{.Kind = "StatefulSet",
                                .Workload = "db",
                                .Container = "postgres",
                                .Image = "postgres:15",
                                .PGData = dataDir_,
                                .Claim = "standby",
                                .MountPath = fs::Dir(dataDir_)};
    return s;
  }

  std::string onStandby(const std::string& q, const std::string& db = "postgres") { return sqlOn(*standby_, q, db); }

  // The standby workload's own settings, after what the base brought: its
  // port and socket, and quick retries of the restore command so a pod's
  // wait sees the WAL it restored.
  void standbySettings() {
    std::ofstream conf(fs::Join(dataDir_, "postgresql.auto.conf"), std::ios::app);
    conf << fmt::format(
        "port = {}\nunix_socket_directories = '{}'\nlisten_addresses = '127.0.0.1'\nfsync = off\n"
        "wal_retrieve_retry_interval = '200ms'\n",
        standby_->Port(), standby_->SocketDir());
    ASSERT_TRUE(conf.good());
  }

  standbyProbe probe() {
    auto logs = run({standby().ProbeStep()});
    EXPECT_TRUE(logs) << logs.error().Text();
    return logs ? standby().ParseProbe(*logs) : standbyProbe{};
  }

  // A ship before the base and one after it; the standby held down, seeded
  // from that base, and released.
  void seedStandby() {
    setUpShipper();
    writeWal(1);
    receive();
    ASSERT_TRUE(ship());
    auto b = base();
    ASSERT_TRUE(b) << b.error().Text();
    baseID = b->ID;
    writeWal(2);
    receive();
    ASSERT_TRUE(ship());
    auto cat = catalog();
    ASSERT_TRUE(cat) << cat.error().Text();
    ASSERT_EQ(cat->Ships["db"].size(), 2u);

    ASSERT_TRUE(standby_->Stop());
    auto steps = standby().SeedSteps(*cat, baseID);
    ASSERT_TRUE(steps) << steps.error().Text();
    EXPECT_EQ(steps->size() - 3, 2u) << "both ships: the one before the base holds its start";
    auto logs = run(*steps);
    ASSERT_TRUE(logs) << logs.error().Text();
    standbySettings();
    auto started = standby_->Resume();
    ASSERT_TRUE(started) << started.error().Text() << "\n" << CutTail(standby_->Log(), 3000);
  }

  // A row that only the receiver's partial segment holds.
  void writeRowWithoutSwitch(int n) {
    sql(fmt::format("SET synchronous_commit = on; INSERT INTO t(n) VALUES ({})", n), "app");
  }

  // The wait step with its deadline cut to `seconds` and a poll of one
  // second: the product's waits run to minutes, the cases here need a few
  // polls.
  backup::Step quickWait(std::string_view mode, std::string_view want, int seconds) const {
    auto w = standby().WaitStep(mode, want);
    EXPECT_TRUE(w) << w.error().Text();
    backup::Step step = w ? *w : backup::Step{};
    // sh -c <script> wait <mode> <want> <ready> <wait> <poll> <query>
    EXPECT_EQ(step.Argv.size(), 10u);
    if (step.Argv.size() == 10) {
      step.Argv[7] = std::to_string(seconds);
      step.Argv[8] = "1";
    }
    return step;
  }

  bool tavrinDirThere() const { return fs::Exists(fs::Join(dataDir_, "tavrin_dr")); }
  bool marked() const { return fs::Exists(fs::Join(pod.WorkDir(), "pull-failed")); }

  static inline tavrin::testkit::Postgres* standby_ = nullptr;
  static inline std::string dataDir_;
  std::string claimLink;
  std::string baseID;
};

std::vector<backup::Step> operator+(std::vector<backup::Step> a, const std::vector<backup::Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(ClusterStandbyPod, SeededStandbyHydratesAndIsPromotedWithTheRowsOfTheLastShip) {
  ASSERT_NO_FATAL_FAILURE(seedStandby());
  EXPECT_EQ(onStandby("SELECT pg_is_in_recovery()"), "t");
  const standbyProbe seeded = probe();
  ASSERT_TRUE(seeded.Standby);
  ASSERT_TRUE(seeded.Record);
  auto cat = catalog();
  ASSERT_TRUE(cat);
  EXPECT_EQ(seeded.Record->Base, baseID);
  EXPECT_EQ(seeded.Record->LastWal, cat->Ships["db"].back().ShortID);
  EXPECT_EQ(seeded.Record->Timeline, 1);
  EXPECT_EQ(seeded.Record->WalEnd.size(), 16u) << seeded.Record->WalEnd;

  // Hydrate: the new ship overlaps what the standby holds.
  writeWal(3);
  receive();
  auto third = ship();
  ASSERT_TRUE(third) << third.error().Text();
  cat = catalog();
  ASSERT_TRUE(cat);
  auto pull = standby().PullSteps(*seeded.Record, *cat, false, false);
  ASSERT_TRUE(pull) << pull.error().Text();
  EXPECT_EQ(pull->Ships, 1);
  auto wait = standby().WaitStep("hydrate", "");
  ASSERT_TRUE(wait);
  auto logs = run(pull->Steps + std::vector{*wait});
  ASSERT_TRUE(logs) << logs.error().Text();
  EXPECT_THAT(pod.Started(), ElementsAre("walcheck-db", "wal-0-db", "finish-db", "wait-db"));
  const std::string hydrated = standby().ParseWait(*logs);
  EXPECT_TRUE(lsnAtLeast(hydrated, third->Position)) << hydrated << " " << third->Position;
  EXPECT_EQ(onStandby("SELECT count(*) FROM t WHERE n = 3", "app"), "2");
  EXPECT_EQ(onStandby("SELECT pg_is_in_recovery()"), "t");
  const standbyProbe hydratedProbe = probe();
  ASSERT_TRUE(hydratedProbe.Record);
  EXPECT_EQ(hydratedProbe.Record->LastWal, cat->Ships["db"].back().ShortID);
  EXPECT_EQ(hydratedProbe.Record->Base, baseID);

  // Promote: the last ship's row lies in the receiver's partial segment
  // only; the final pull completes it.
  writeRowWithoutSwitch(4);
  receive();
  auto last = ship();
  ASSERT_TRUE(last) << last.error().Text();
  cat = catalog();
  ASSERT_TRUE(cat);
  auto final = standby().PullSteps(*hydratedProbe.Record, *cat, true, true);
  ASSERT_TRUE(final) << final.error().Text();
  EXPECT_EQ(final->Ships, 1);
  auto promoteWait = standby().WaitStep("promote", last->Position);
  ASSERT_TRUE(promoteWait);
  logs = run(final->Steps + std::vector{*promoteWait, standby().PromoteStep(), standby().ClearStep()});
  ASSERT_TRUE(logs) << logs.error().Text() << "\n" << CutTail(standby_->Log(), 3000);
  EXPECT_THAT(pod.Started(), ElementsAre("wal-0-db", "finish-db", "wait-db", "promote-db", "clear-db"));
  EXPECT_FALSE(marked());
  EXPECT_TRUE(lsnAtLeast(standby().ParseWait(*logs), last->Position)) << logs->at("wait-db");
  EXPECT_EQ(onStandby("SELECT pg_is_in_recovery()"), "f");
  EXPECT_EQ(onStandby("SELECT count(*) FROM t WHERE n = 4", "app"), "1");
  EXPECT_FALSE(tavrinDirThere());
  EXPECT_FALSE(fs::Exists(fs::Join(dataDir_, "standby.signal")));

  // Ending recovery on a database that has left it promotes nothing and
  // still clears.
  logs = run(standby().EndRecoverySteps());
  ASSERT_TRUE(logs) << logs.error().Text();
  EXPECT_EQ(TrimSpaceCopy(logs->at("end-db")), "not in recovery");
  EXPECT_EQ(onStandby("INSERT INTO t(n) VALUES (5); SELECT count(*) FROM t WHERE n = 5", "app"), "1");
}

TEST_F(ClusterStandbyPod, AGapFailsTheHydrateAndAFinalCatchUpThatMissesAShipFailsItsWait) {
  ASSERT_NO_FATAL_FAILURE(seedStandby());
  const standbyProbe seeded = probe();
  ASSERT_TRUE(seeded.Record);

  // The ship the standby would continue with is gone; the next one starts
  // after the standby's newest segment.
  writeWal(3);
  receive();
  auto lost = ship();
  ASSERT_TRUE(lost) << lost.error().Text();
  writeWal(4);
  receive();
  auto next = ship();
  ASSERT_TRUE(next) << next.error().Text();
  forget(lost->ObjectKey);
  auto cat = catalog();
  ASSERT_TRUE(cat);

  auto pull = standby().PullSteps(*seeded.Record, *cat, false, false);
  ASSERT_TRUE(pull) << pull.error().Text();
  auto hydrate = standby().WaitStep("hydrate", "");
  ASSERT_TRUE(hydrate);
  auto logs = run(pull->Steps + std::vector{*hydrate});
  ASSERT_FALSE(logs);
  EXPECT_TRUE(IsWalGap(Status(Fail(logs.error())))) << logs.error().Text();
  EXPECT_THAT(logs.error().Text(), HasSubstr("dr step \"walcheck-db\" failed"));
  EXPECT_THAT(logs.error().Text(), HasSubstr("exit status 4"));
  EXPECT_THAT(logs.error().Text(), HasSubstr(", the inbox ends at " + seeded.Record->WalEnd));
  EXPECT_THAT(pod.Started(), ElementsAre("walcheck-db"));
  EXPECT_EQ(probe(), seeded) << "the record stays for the seed that follows";

  // A promote's final catch-up: the one ship it lists is gone before its
  // restore, or nothing could be pulled at all. Either way the wait accepts
  // no replay, and nothing is promoted or cleared.
  auto final = standby().PullSteps(*seeded.Record, *cat, true, true);
  ASSERT_TRUE(final) << final.error().Text();
  ASSERT_EQ(final->Ships, 1);
  forget(next->ObjectKey);
  struct Case {
    std::string name;
    std::vector<backup::Step> catchUp;
    std::string failedStep;
  };
  const std::vector<Case> cases = {
      {"a WAL ship that could not be restored", final->Steps, "wal-0-db"},
      {"no pull at all", {standby().PullFailedStep(), standby().FinishStep(*seeded.Record, true)}, "nopull-db"},
  };
  auto wait = standby().WaitStep("promote", "");
  ASSERT_TRUE(wait);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs = run(c.catchUp + std::vector{*wait, standby().PromoteStep(), standby().ClearStep()});
    ASSERT_FALSE(logs);
    EXPECT_THAT(logs.error().Text(), HasSubstr("dr step \"wait-db\" failed"));
    EXPECT_THAT(logs.error().Text(), HasSubstr("final catch-up failed: a WAL ship could not be restored"));
    EXPECT_FALSE(IsWalGap(Status(Fail(logs.error()))));
    EXPECT_THAT(pod.Started(), ElementsAre(c.failedStep, "finish-db", "wait-db"));
    EXPECT_TRUE(marked());
    const auto* failure = As<backup::StepFailure>(logs.error());
    ASSERT_NE(failure, nullptr);
    if (c.failedStep == "wal-0-db") {
      EXPECT_THAT(failure->Logs.at("wal-0-db"), HasSubstr("tavrin-dr: this WAL ship could not be restored"));
    }
    EXPECT_EQ(onStandby("SELECT pg_is_in_recovery()"), "t");
    EXPECT_TRUE(tavrinDirThere());
    EXPECT_TRUE(fs::Exists(fs::Join(dataDir_, "standby.signal")));
  }

  // After a failed final catch-up only the target itself counts as reached:
  // the slack of a clean one (a target up to 1 MiB past the replay) is not
  // for it. The standby has replayed all it holds once its position stands.
  auto settled = run({quickWait("hydrate", "", 60)});
  ASSERT_TRUE(settled) << settled.error().Text();
  const std::string replayed = standby().ParseWait(*settled);
  ASSERT_FALSE(replayed.empty());
  const std::string ahead = onStandby("SELECT '" + replayed + "'::pg_lsn + 64");
  for (const bool atTarget : {true, false}) {
    SCOPED_TRACE(atTarget ? "at the target" : "64 bytes short of it");
    const std::string want = atTarget ? replayed : ahead;
    logs = run({standby().PullFailedStep(), quickWait("promote", want, 8)});
    if (atTarget) {
      ASSERT_TRUE(logs) << logs.error().Text();
      EXPECT_EQ(standby().ParseWait(*logs), replayed);
      continue;
    }
    ASSERT_FALSE(logs);
    EXPECT_THAT(logs.error().Text(),
                HasSubstr("replay stopped at " + replayed + ", short of the last shipped position " + ahead));
    EXPECT_THAT(logs.error().Text(), HasSubstr("a WAL ship could not be restored in the final catch-up"));
  }
}

TEST_F(ClusterStandbyPod, EndRecoveryPromotesAStandbyAndAWipedDatabaseIsReadyOnceReinitialised) {
  ASSERT_NO_FATAL_FAILURE(seedStandby());
  // Still in recovery: not ready.
  auto notReady = run({standby().ReadyStep()});
  ASSERT_FALSE(notReady);
  EXPECT_THAT(notReady.error().Text(), HasSubstr("the reinitialised database is in recovery"));

  auto ended = run(standby().EndRecoverySteps());
  ASSERT_TRUE(ended) << ended.error().Text();
  EXPECT_THAT(ended->at("end-db"), Not(HasSubstr("not in recovery")));
  EXPECT_EQ(onStandby("SELECT pg_is_in_recovery()"), "f");
  EXPECT_EQ(onStandby("SELECT count(*) FROM t WHERE n = 2", "app"), "2");
  EXPECT_FALSE(tavrinDirThere());
  // Out of recovery, it is no standby to wait for.
  auto notStandby = run({quickWait("hydrate", "", 8)});
  ASSERT_FALSE(notStandby);
  EXPECT_THAT(notStandby.error().Text(), HasSubstr("the standby is not in recovery"));

  // Held down and wiped: the directory stays, empty, with its owner.
  ASSERT_TRUE(standby_->Stop());
  struct stat before{};
  ASSERT_EQ(::stat(dataDir_.c_str(), &before), 0);
  auto wiped = run({standby().WipeStep()});
  ASSERT_TRUE(wiped) << wiped.error().Text();
  auto left = fs::ReadDir(dataDir_);
  ASSERT_TRUE(left);
  EXPECT_THAT(*left, ::testing::IsEmpty());
  struct stat after{};
  ASSERT_EQ(::stat(dataDir_.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_mode & 07777, 0700u);

  // Released, the database's image makes a new cluster in the empty
  // directory; the ready step waits for it.
  auto account = tavrin::testkit::ServerAccountForTests();
  ASSERT_TRUE(account);
  proc::Spec init{.argv = account->Wrap({fs::Join(binDir, "initdb"), "-D", dataDir_, "-U", pg_->Superuser(),
                                         "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync"}),
                  .env = tavrin::testkit::ServerEnv(fs::Dir(dataDir_))};
  ASSERT_TRUE(tavrin::testkit::RunCaptured(init, "initdb"));
  standbySettings();
  auto started = standby_->Resume();
  ASSERT_TRUE(started) << started.error().Text();
  onStandby(fmt::format("ALTER USER {} PASSWORD '{}'", pg_->Superuser(), standby_->Password()));
  auto ready = run({standby().ReadyStep()});
  ASSERT_TRUE(ready) << ready.error().Text();
  EXPECT_EQ(TrimSpaceCopy(ready->at("ready-db")), "#ready");
}

}  // namespace
}  // namespace tavrin::wal
