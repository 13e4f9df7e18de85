// The point-in-time check on real data: a physical base and WAL ships of the
// test's primary in a real repository, recovered by a real scratch server
// that the fake docker runs without network, as the postgres account.
#include "internal/backup/wal/pitr.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/backup/wal/base.h"
#include "internal/backup/wal/ship.h"
#include "internal/backup/wal/walserver_test.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "testing/testutil/skip.h"

namespace tavrin::wal {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class PITRCheck : public testkit::WalServer {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) TAVRIN_SKIP_WITHOUT("the scratch server runs as the postgres account, which needs root");
    WalServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A table of this test's own, however many tests share the server.
    sql("DROP TABLE IF EXISTS pitr_rows; CREATE TABLE pitr_rows (n int)", "app");
    s = shipper("p-pitr");
    ASSERT_TRUE(s.ensure(Context::Background()).has_value());
    // The base is taken before any rows are inserted, so every row a check finds must come from
    // replayed WAL ships.
    auto base = SnapshotPhysical(Context::Background(), {s}, repo.NewDir("data"), plan("p-pitr", {s.Store}));
    ASSERT_TRUE(base.has_value()) << base.error().Text();
    baseID = base->ID;
  }

  // Commits rows into pitr_rows, and ships once the receiver has them.
  void commitAndShip(int rows) {
    sql("INSERT INTO pitr_rows SELECT generate_series(1, " + std::to_string(rows) + ")", "app");
    // Waiting for the receiver first makes the ship contain the insert.
    waitReceived(s.slot());
    backup::ShipOutcome shipped = ShipLog(Context::Background(), {s}, plan("p-pitr"));
    // Err holding a value means the ship succeeded.
    ASSERT_TRUE(shipped.Err.has_value()) << shipped.Err.error().Text();
  }

  // The primary's clock now, in RFC 3339.
  std::string now() const {
    // Microseconds and a Z, the RFC 3339 form that pitrTarget accepts.
    return sql(R"(SELECT to_char(clock_timestamp() AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.US"Z"'))");
  }

  // Whether a <= b, both times the server reads.
  bool notAfter(const std::string& a, const std::string& b) const {
    // The server does the comparison, so RecoveredTo in the server's timestamp text and RFC 3339
    // text can be mixed.
    return sql("SELECT '" + a + "'::timestamptz <= '" + b + "'::timestamptz") == "t";
  }

  PITR check(const std::string& target, std::int64_t minRows) const {
    PITR c;
    // Must start with "drpitr-", or VerifyPITR refuses the check.
    c.Name = "drpitr-op1-db";
    c.Project = std::string(testkit::kProject);
    c.PairingID = "p-pitr";
    c.Store = s.Store;
    c.Restic = repo.repo;
    c.BaseID = baseID;
    c.TargetTime = target;
    c.Assertions = {{.Kind = "rows",
                     .Engine = "postgres",
                     .Database = "app",
                     .Query = "SELECT count(*) FROM pitr_rows",
                     .Min = minRows}};
    // The scratch server is read every tenth of a second, not every two.
    c.Sleep = [](const Context& ctx, Duration) { return ctx.Sleep(std::chrono::milliseconds(100)); };
    return c;
  }

  // No scratch container or volume of a check is left.
  void expectNothingLeft() {
    for (const auto& c : fake().Containers()) EXPECT_THAT(c.name, Not(StartsWith("drpitr-")));
    EXPECT_THAT(fake().Volumes(), Not(Contains(StartsWith("drpitr-"))));
  }

  Shipper s;
  std::string baseID;
};

TEST_F(PITRCheck, RecoversToThePointInTime) {
  // Row counts: 3 before t1, 7 before t2 and 12 after. The last five reach a closed segment
  // through pg_switch_wal and are shipped by commitAndShip(0).
  commitAndShip(3);
  const std::string t1 = now();
  commitAndShip(4);
  const std::string t2 = now();
  sql("INSERT INTO pitr_rows SELECT generate_series(1, 5)", "app");
  sql("SELECT pg_switch_wal()");
  commitAndShip(0);

  // At t1, exactly the first 3 rows exist.
  auto atT1 = VerifyPITR(Context::Background(), check(t1, 3));
  ASSERT_TRUE(atT1.has_value()) << atT1.error().Text();
  EXPECT_TRUE(atT1->OK) << atT1->Reason;
  EXPECT_GT(atT1->RestoreSeconds, 0);
  EXPECT_GT(atT1->ReplaySeconds, 0);
  ASSERT_FALSE(atT1->RecoveredTo.empty());
  // Replay stops no later than the target.
  EXPECT_TRUE(notAfter(atT1->RecoveredTo, t1)) << atT1->RecoveredTo << " after " << t1;
  expectNothingLeft();
  auto calls = fake().Calls();
  // Finds the detached launch of the scratch server among the recorded docker calls.
  auto server = std::find_if(calls.begin(), calls.end(), [](const auto& c) {
    return c.args.size() > 3 && c.args[0] == "run" && c.args[1] == "-d" && c.args[3] == "drpitr-op1-db";
  });
  ASSERT_NE(server, calls.end());
  // The expected image and preload setting are those of the live database container, copied by
  // storeServerImage.
  EXPECT_EQ(server->args,
            (std::vector<std::string>{"run", "-d", "--name", "drpitr-op1-db", "--label", "tavrin.dr.role=pitr",
                                      "--network", "none", "-v", "drpitr-op1-db:/out", "-e", "PGDATA=/out/pgdata",
                                      "postgres:15", "-c", "shared_preload_libraries=pg_stat_statements"}))
      << "the live server's image and preloaded libraries, and no network";

  // Same target with a minimum of 4: the second ship's rows lie past t1, so the check runs but
  // fails with a reason rather than an error.
  auto notMore = VerifyPITR(Context::Background(), check(t1, 4));
  ASSERT_TRUE(notMore.has_value()) << notMore.error().Text();
  EXPECT_FALSE(notMore->OK);
  EXPECT_THAT(notMore->Reason, StartsWith("assertion failed: "));
  EXPECT_THAT(notMore->Reason, HasSubstr("assertion rows below min 4"));

  auto atT2 = VerifyPITR(Context::Background(), check(t2, 7));
  ASSERT_TRUE(atT2.has_value()) << atT2.error().Text();
  EXPECT_TRUE(atT2->OK) << atT2->Reason;
  // Replay went past t1, but not past t2.
  EXPECT_FALSE(notAfter(atT2->RecoveredTo, t1)) << "the rows of the second ship are there";
  EXPECT_TRUE(notAfter(atT2->RecoveredTo, t2));
  expectNothingLeft();
}

TEST_F(PITRCheck, ATargetBeforeTheBaseMakesNothing) {
  auto snap = repo.repo.snapshotInfo(Context::Background(), baseID);
  ASSERT_TRUE(snap.has_value());
  // An hour before the base snapshot's time.
  const std::string before = FormatRFC3339(snap->Time - std::chrono::hours(1));
  // Cleared so that only this check's calls are inspected.
  fake().ClearCalls();
  auto r = VerifyPITR(Context::Background(), check(before, 0));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_FALSE(r->OK);
  EXPECT_EQ(r->Reason, "targetTime " + before + " is before base " + baseID + " (" + FormatRFC3339(snap->Time) +
                           "): pick an older base");
  // No scratch volume or container was ever made, because the early return comes before the
  // cleanup guard.
  for (const auto& c : fake().Calls()) {
    EXPECT_THAT(c.args, Not(Contains("volume"))) << c.Line();
    EXPECT_THAT(c.args, Not(Contains("drpitr-op1-db"))) << c.Line();
  }
  expectNothingLeft();
}

TEST_F(PITRCheck, ACancelledCheckLeavesNothingBehind) {
  commitAndShip(3);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // An empty target replays all shipped WAL.
  PITR c = check("", 3);
  // Cancelled as the wait for the scratch server begins.
  c.Now = [&cancel] {
    cancel();
    return SystemNow();
  };
  auto r = VerifyPITR(ctx, c);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_FALSE(r->OK);
  EXPECT_EQ(r->Reason, "context canceled");
  bool started = false;
  // The scratch server was launched, so finding nothing left shows that removal ran despite the
  // cancelled context.
  for (const auto& call : fake().Calls()) started = started || (call.HasArg("-d") && call.HasArg("drpitr-op1-db"));
  EXPECT_TRUE(started) << "the scratch server had been started";
  expectNothingLeft();
}

}  // namespace
}  // namespace tavrin::wal
