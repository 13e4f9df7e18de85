// The warm standby against real servers: the test binary's PostgreSQL
// primary with its slot and the real pg_receivewal filling the ship
// directory, a physical base made by pg_basebackup -Ft -X none, ships and
// base in a real restic repository, and the standby a real PostgreSQL server
// run by the fake docker as a detached container of its own (stopped and
// started by docker stop and docker start, its data volume shared with the
// throw-away helpers through --volumes-from).
#include <pwd.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/backup/shipper.h"
#include "internal/backup/wal/base.h"
#include "internal/backup/wal/ship.h"
#include "internal/backup/wal/standby.h"
#include "internal/backup/wal/walserver_test.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "testing/dbserver/scratch.h"
#include "testing/testutil/skip.h"

namespace tavrin::wal {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class StandbyServer : public testkit::WalServer {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) TAVRIN_SKIP_WITHOUT("the standby server runs as the postgres account, which needs root");
    WalServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sql("DROP TABLE IF EXISTS sb_rows; CREATE TABLE sb_rows (n int)", "app");
  }
  void TearDown() override {
    if (shipperUp) Discard(s.Drop(Context::Background()), "the next test makes its own slot");
  }

  // The shipper of the pairing and a physical base of the store.
  std::string takeBase(const std::string& pairing) {
    pairingID = pairing;
    s = shipper(pairing);
    auto at = s.ensure(Context::Background());
    EXPECT_TRUE(at.has_value()) << at.error().Text();
    shipperUp = true;
    auto base = SnapshotPhysical(Context::Background(), {s}, repo.NewDir("base-" + pairing), plan(pairing, {s.Store}));
    EXPECT_TRUE(base.has_value()) << base.error().Text();
    return base ? base->ID : "";
  }

  // Rows into sb_rows, their segment finished, received and shipped. The
  // ship's Position is the slot's; `switchedAt` the primary's position right
  // after the segment switch, the end of the complete segments shipped.
  backup::LogSegment ship(int rows, std::string* switchedAt = nullptr) {
    sql("INSERT INTO sb_rows SELECT generate_series(1, " + std::to_string(rows) + ")", "app");
    const std::string at = sql("SELECT pg_switch_wal() IS NOT NULL; SELECT pg_current_wal_lsn()");
    if (switchedAt != nullptr) *switchedAt = Split(at, "\n").back();
    waitReceived(s.slot());
    backup::ShipOutcome shipped = ShipLog(Context::Background(), {s}, plan(pairingID));
    EXPECT_TRUE(shipped.Err.has_value()) << shipped.Err.error().Text();
    return shipped.Segments.empty() ? backup::LogSegment{} : shipped.Segments.front();
  }

  // A standby installation's database container on an empty data volume:
  // the server in it cannot start until a base is seeded.
  WarmStandby makeStandby(const std::string& project) {
    data = repo.NewDir("standby-" + project);
    const passwd* pw = ::getpwnam("postgres");
    EXPECT_NE(pw, nullptr);
    EXPECT_EQ(::chown(data.c_str(), pw->pw_uid, pw->pw_gid), 0);
    EXPECT_TRUE(fs::Chmod(data, 0700).has_value());
    auto port = tavrin::testkit::FreeLoopbackPort();
    EXPECT_TRUE(port.has_value());
    standbyPort = port.value_or(0);
    containerName = project + "-db-1";
    auto id = backup::runDocker(
        Context::Background(), {},
        {"run", "-d", "--name", containerName, "--label", "com.docker.compose.project=" + project, "--label",
         "com.docker.compose.service=127.0.0.1", "-v", data + ":/var/lib/postgresql/data", "-e",
         "PGDATA=/var/lib/postgresql/data", "postgres:15", "postgres", "-c", "port=" + std::to_string(standbyPort)});
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    WarmStandby w;
    w.PairingID = pairingID;
    w.Epoch = 1;
    w.Project = project;
    w.Store.Spec.Name = "db";
    w.Store.Spec.Engine = "postgres";
    w.Store.Target = {.Host = "127.0.0.1", .Port = standbyPort, .User = pg->Superuser(), .Password = pg->Password()};
    w.Store.Image = std::string(testkit::kImage);
    w.Store.Net = std::string(toolbox::kNetCompose);
    w.Store.Network = project + "_default";
    w.Restic = repo.repo;
    w.WorkDir = repo.NewDir("work-" + project);
    // The standby is read every tenth of a second, not every two.
    w.Sleep = [](const Context& ctx, Duration) { return ctx.Sleep(std::chrono::milliseconds(100)); };
    return w;
  }

  // What psql prints for a statement on the standby, or the error.
  std::string onStandby(const std::string& statement, const std::string& database = "app") const {
    proc::Spec spec;
    spec.argv = {pg->BinDir() + "/psql", "-X", "-tAq",   "-h", "127.0.0.1", "-p", std::to_string(standbyPort), "-U",
                 pg->Superuser(),        "-d", database, "-c", statement};
    spec.env = proc::EnvironWith({"PGPASSWORD=" + pg->Password()});
    auto out = proc::Run(Context::Background(), spec);
    if (!out) return "error: " + out.error().Text();
    return TrimSpaceCopy(out->out);
  }

  std::optional<fakedocker::Container> standbyContainer() { return container(containerName); }

  Shipper s;
  bool shipperUp = false;
  std::string pairingID;
  std::string data;
  int standbyPort = 0;
  std::string containerName;
};

TEST_F(StandbyServer, HydratesFromAnEmptyVolumeFollowsTheShipsAndPromotes) {
  const std::string baseID = takeBase("p-sb1");
  ASSERT_FALSE(baseID.empty());
  ship(3);
  std::string secondAt;
  const backup::LogSegment second = ship(4, &secondAt);
  WarmStandby w = makeStandby("sproj1");
  const Context ctx = Context::Background();

  HydrateOutcome first = HydrateStandby(ctx, baseID, secondAt, w);
  ASSERT_TRUE(first.Err.has_value()) << first.Err.error().Text();
  EXPECT_TRUE(first.Reseeded);
  EXPECT_EQ(first.Pulled, 2);
  EXPECT_TRUE(lsnAtLeast(first.LSN, secondAt)) << first.LSN << " short of " << secondAt;
  EXPECT_EQ(fs::ReadFile(data + "/tavrin_dr/seed.json").value_or(""), seedJSON({.PairingID = "p-sb1",
                                                                                .Epoch = 1,
                                                                                .Store = "db",
                                                                                .Base = baseID,
                                                                                .LastWal = second.ObjectKey,
                                                                                .Timeline = 1}));
  EXPECT_EQ(onStandby("SELECT pg_is_in_recovery()"), "t");
  EXPECT_EQ(onStandby("SELECT count(*) FROM sb_rows"), "7");
  EXPECT_FALSE(fs::Exists(w.WorkDir + "/snap")) << "the restored base is cleaned away";

  // One more ship: pulled into the running standby, which replays it
  // without a restart.
  std::string thirdAt;
  ship(5, &thirdAt);
  const auto before = standbyContainer();
  ASSERT_TRUE(before && before->running);
  fake().ClearCalls();
  HydrateOutcome again = HydrateStandby(ctx, baseID, thirdAt, w);
  ASSERT_TRUE(again.Err.has_value()) << again.Err.error().Text();
  EXPECT_FALSE(again.Reseeded);
  EXPECT_EQ(again.Pulled, 1);
  EXPECT_TRUE(lsnAtLeast(again.LSN, thirdAt)) << again.LSN << " short of " << thirdAt;
  for (const auto& call : fake().Calls()) {
    EXPECT_NE(call.args.front(), "stop") << call.Line();
    EXPECT_NE(call.args.front(), "start") << call.Line();
  }
  const auto after = standbyContainer();
  ASSERT_TRUE(after && after->running);
  EXPECT_EQ(after->pid, before->pid) << "the running standby was not restarted";
  EXPECT_EQ(onStandby("SELECT count(*) FROM sb_rows"), "12");

  // A promote without a target whose catch-up fails does not promote.
  const backup::LogSegment fourth = ship(6);
  WarmStandby unreadable = w;
  unreadable.Restic.Password = "not-the-repository-password";
  PromoteOutcome refused = PromoteStandby(ctx, "", unreadable);
  ASSERT_FALSE(refused.Err.has_value());
  EXPECT_THAT(refused.Err.error().Text(), StartsWith("final catch-up: "));
  EXPECT_FALSE(refused.Promoted);
  EXPECT_EQ(onStandby("SELECT pg_is_in_recovery()"), "t");

  // The promote to the last shipped position catches up on the fourth ship.
  // The caller hears the position while the server is still in recovery.
  WarmStandby told = w;
  std::string toldLSN, toldInRecovery;
  told.BeforePromote = [&](const std::string& lsn) {
    toldLSN = lsn;
    toldInRecovery = onStandby("SELECT pg_is_in_recovery()");
  };
  PromoteOutcome promoted = PromoteStandby(ctx, fourth.Position, told);
  ASSERT_TRUE(promoted.Err.has_value()) << promoted.Err.error().Text();
  EXPECT_TRUE(promoted.Promoted);
  EXPECT_EQ(toldLSN, promoted.LSN);
  EXPECT_EQ(toldInRecovery, "t");
  EXPECT_TRUE(lsnAtLeast(promoted.LSN, fourth.Position)) << promoted.LSN << " short of " << fourth.Position;
  EXPECT_EQ(onStandby("SELECT pg_is_in_recovery()"), "f");
  EXPECT_EQ(onStandby("SELECT count(*) FROM sb_rows"), "18");
  EXPECT_EQ(onStandby("INSERT INTO sb_rows VALUES (1)"), "") << "the promoted server takes writes";
  EXPECT_FALSE(fs::Exists(data + "/tavrin_dr")) << "the agent's directory is gone";
  EXPECT_FALSE(fs::Exists(data + "/standby.signal"));

  PromoteOutcome twice = PromoteStandby(ctx, fourth.Position, w);
  EXPECT_TRUE(twice.Err.has_value()) << twice.Err.error().Text();
  EXPECT_FALSE(twice.Promoted) << "nothing left to promote";
  EXPECT_EQ(twice.LSN, "");
  EXPECT_EQ(twice.PassedOver, "no standby.signal in PGDATA");
  auto ended = EndRecovery(ctx, w);
  ASSERT_TRUE(ended.has_value()) << ended.error().Text();
  EXPECT_FALSE(*ended);
}

TEST_F(StandbyServer, ACatchUpThatFailsStillPromotesAtTheTarget) {
  const std::string baseID = takeBase("p-sb2");
  ASSERT_FALSE(baseID.empty());
  std::string firstAt;
  ship(2, &firstAt);
  WarmStandby w = makeStandby("sproj2");
  HydrateOutcome h = HydrateStandby(Context::Background(), baseID, firstAt, w);
  ASSERT_TRUE(h.Err.has_value()) << h.Err.error().Text();

  WarmStandby unreadable = w;
  unreadable.Restic.Password = "not-the-repository-password";
  PromoteOutcome p = PromoteStandby(Context::Background(), h.LSN, unreadable);
  ASSERT_TRUE(p.Err.has_value()) << p.Err.error().Text();
  EXPECT_TRUE(p.Promoted);
  EXPECT_EQ(onStandby("SELECT pg_is_in_recovery()"), "f");
  EXPECT_EQ(onStandby("SELECT count(*) FROM sb_rows"), "2");
}

TEST_F(StandbyServer, EndRecoveryLeavesRecoveryWherever) {
  const std::string baseID = takeBase("p-sb3");
  ASSERT_FALSE(baseID.empty());
  std::string firstAt;
  ship(2, &firstAt);
  WarmStandby w = makeStandby("sproj3");
  HydrateOutcome h = HydrateStandby(Context::Background(), baseID, firstAt, w);
  ASSERT_TRUE(h.Err.has_value()) << h.Err.error().Text();
  ship(3);  // shipped, never pulled

  auto ended = EndRecovery(Context::Background(), w);
  ASSERT_TRUE(ended.has_value()) << ended.error().Text();
  EXPECT_TRUE(*ended);
  EXPECT_EQ(onStandby("SELECT pg_is_in_recovery()"), "f");
  EXPECT_EQ(onStandby("SELECT count(*) FROM sb_rows"), "2") << "no WAL is pulled";
  EXPECT_FALSE(fs::Exists(data + "/tavrin_dr"));
  auto again = EndRecovery(Context::Background(), w);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_FALSE(*again);
}

}  // namespace
}  // namespace tavrin::wal
