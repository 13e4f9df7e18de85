// The point-in-time check of a binlog store on real data: the base of the
// real base dump and the real ships of the primary, restored and replayed
// into a scratch server that the fake docker runs here as the mysql account
// (on 127.0.0.1:3306, as the image's server answers inside its network
// namespace), with the root password the image's entry point reads.
#include "internal/backup/binlog/standby/pitr.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/backup/binlog/standby/fixture_test.h"
#include "internal/base/task.h"
#include "testing/testutil/skip.h"

namespace tavrin::binlog {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Begins with drpitr- so VerifyBinlogPITR accepts it and expectRemoved's prefix checks cover it.
constexpr const char* kScratch = "drpitr-op1-db";
constexpr std::string_view kServerImage = "tavrin-test/mariadb-server:1";
constexpr std::string_view kPITRProject = "pitr";

class PITRCheck : public testkit::BinlogRepo {
 protected:
  void SetUp() override {
    // Without root, the test is skipped rather than failed.
    if (::geteuid() != 0) TAVRIN_SKIP_WITHOUT("the scratch server runs as the mysql account, which needs root");
    BinlogRepo::SetUp();
    // If the base fixture was skipped or failed, nothing below can run.
    if (IsSkipped() || HasFatalFailure()) return;
    // What the MariaDB image's entry point does on an empty volume, then its
    // server, which only answers inside the container.
    fake().WriteTool("mariadb-image-entrypoint", tavrin::testkit::MariaDBImageEntrypoint());
    fakedocker::Scenario s = fake().scenario();
    // Maps the server image to the fake entrypoint, so the scratch container started by the check
    // runs it.
    s.exec_entrypoints[std::string(kServerImage)] = fake().bin_dir() + "/mariadb-image-entrypoint";
    fake().SetScenario(s);
    // The live database of the check's project runs the server image.
    fake().AddContainer(
        {.name = "pitr-db-1",
         .image = std::string(kServerImage),
         .cmd = {"mariadbd"},
         .labels = {{"com.docker.compose.project", std::string(kPITRProject)}, {"com.docker.compose.service", "db"}}});
    // Setup stops here if the shipper cannot set up its store.
    ASSERT_TRUE(shipper().ensure(Context::Background()).has_value());
  }

  // minRows is the mysql assertion's minimum. The postgres assertion beside it has a broken query
  // that would fail if it ran, so it shows that other engines are skipped.
  BinlogPITR check(const std::string& baseID, const std::string& target, std::int64_t minRows) {
    BinlogPITR c;
    c.Name = kScratch;
    c.Project = std::string(kPITRProject);
    c.PairingID = pairing;
    c.Store = shipper().Store;
    c.Restic = repo.repo;
    c.BaseID = baseID;
    c.TargetTime = target;
    c.Assertions = {
        {.Kind = "rows", .Engine = "postgres", .Database = "app", .Query = "SELECT broken", .Min = 1},
        {.Kind = "rows", .Engine = "mysql", .Database = "app", .Query = "SELECT COUNT(*) FROM t", .Min = minRows}};
    // The work directory sits below the test repository's directory; each check must remove it.
    c.WorkDir = fs::Join(repo.dir(), "pitr-work");
    // Polls every 200 ms of real time, whatever interval the check asks for.
    c.Sleep = [](const Context& ctx, Duration) { return ctx.Sleep(std::chrono::milliseconds(200)); };
    return c;
  }

  // Checks what removeScratch must undo: no drpitr- container or volume, and no work directory.
  void expectRemoved(const BinlogPITR& c) {
    for (const auto& k : fake().Containers()) EXPECT_THAT(k.name, Not(StartsWith("drpitr-")));
    EXPECT_THAT(fake().Volumes(), Not(Contains(StartsWith("drpitr-"))));
    EXPECT_FALSE(fs::Exists(c.WorkDir));
  }

  // Rows committed at a chosen second of the primary's clock.
  void commitAt(std::int64_t unix, int n) {
    // SET timestamp gives the insert's binlog event the chosen time, so targets can fall between
    // commits.
    sql(fmt::format("SET timestamp = {}; INSERT INTO app.t VALUES ({}, 'at {}');", unix, n, unix));
  }
};

TEST_F(PITRCheck, ATargetBetweenTwoCommits) {
  sql("INSERT INTO app.t VALUES (1, 'before the base');");
  const std::string baseID = takeBase();
  // An hour ahead, so both commits come after the base's time.
  const std::int64_t t = UnixSeconds(SystemNow()) + 3600;
  commitAt(t, 2);
  commitAt(t + 7, 3);
  ship();

  // 5.8 s after the first commit, which is all the check may bring back.
  const std::string target = FormatRFC3339(FromUnixSeconds(t + 5)).substr(0, 19) + ".8Z";
  // With a target of t+5.8 s only the commit at t is replayed, leaving rows 1 and 2. The minimum
  // of 3 therefore fails as a verdict, not an error.
  BinlogPITR c = check(baseID, target, 3);
  auto r = VerifyBinlogPITR(Context::Background(), c);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_FALSE(r->OK);
  EXPECT_EQ(r->Reason, "assertion rows on app: 2 is below min 3");
  // RecoveredTo names the last commit replayed, t, not the target itself.
  EXPECT_EQ(r->RecoveredTo, FormatRFC3339(FromUnixSeconds(t)));
  EXPECT_GT(r->RestoreSeconds, 0);
  EXPECT_GT(r->ReplaySeconds, 0);
  // Exactly one stop argument appears across all docker calls, and it is built from t+5 whole
  // seconds, so the target's fraction plays no part in it.
  std::vector<std::string> stops;
  for (const auto& call : fake().Calls()) {
    for (const std::string& a : call.args) {
      if (a.starts_with("--stop-datetime=")) stops.push_back(a);
    }
  }
  EXPECT_EQ(stops, std::vector<std::string>{"--stop-datetime=" + stopDatetime(FromUnixSeconds(t + 5))});
  // The scratch server: no network, labelled, both root-password variables,
  // the password in no argument.
  bool started = false;
  for (const auto& call : fake().Calls()) {
    // Matches "run -d --name drpitr-op1-db", where args[3] is the name.
    if (call.args.size() > 3 && call.args[0] == "run" && call.args[1] == "-d" && call.args[3] == kScratch) {
      started = true;
      EXPECT_THAT(call.Line(), HasSubstr("--label tavrin.dr.role=pitr --network none"));
      ASSERT_EQ(call.env.count("MARIADB_ROOT_PASSWORD"), 1u);
      EXPECT_EQ(call.env.at("MYSQL_ROOT_PASSWORD"), call.env.at("MARIADB_ROOT_PASSWORD"));
      // 36 characters, the hex of randomPassword's 18 bytes.
      EXPECT_EQ(call.env.at("MARIADB_ROOT_PASSWORD").size(), 36u);
      // No recorded call line holds the password, so it reached the container only through the
      // environment.
      for (const auto& other : fake().Calls()) {
        EXPECT_THAT(other.Line(), Not(HasSubstr(call.env.at("MARIADB_ROOT_PASSWORD"))));
      }
    }
  }
  EXPECT_TRUE(started);
  expectRemoved(c);

  // Everything shipped, and the assertion holds.
  auto all = VerifyBinlogPITR(Context::Background(), check(baseID, "", 3));
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_TRUE(all->OK) << all->Reason;
  EXPECT_EQ(all->RecoveredTo, FormatRFC3339(FromUnixSeconds(t + 7)));
  // c has the same name and work directory as the second check, so this also covers that check's
  // cleanup.
  expectRemoved(c);
}

TEST_F(PITRCheck, CancelledMidReplayStillRemovesTheScratchServer) {
  const std::string baseID = takeBase();
  sql("INSERT INTO app.t VALUES (1, 'after the base');");
  ship();
  const std::string marker = fs::Join(repo.dir(), "replay-started");
  // The fake binlog tool marks that replay began and then hangs for two minutes, so the cancel
  // lands during the replay.
  fake().WriteTool("mariadb-binlog", "touch " + marker + "\nexec sleep 120\n");
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    // Waits up to 1200 × 100 ms, two minutes, for the marker, then cancels either way.
    for (int i = 0; i < 1200 && !fs::Exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  BinlogPITR c = check(baseID, "", 1);
  auto r = VerifyBinlogPITR(ctx, c);
  canceller.join();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_FALSE(r->OK);
  EXPECT_THAT(r->Reason, StartsWith("replay the binlogs: "));
  EXPECT_GT(r->RestoreSeconds, 0);
  // The replay never finished, so its time stays zero while the restore time is kept.
  EXPECT_EQ(r->ReplaySeconds, 0);
  // Removal still happened after the cancel, because removeScratch uses its own context.
  expectRemoved(c);
}

TEST_F(PITRCheck, RefusedBeforeAnythingIsMade) {
  const std::string baseID = takeBase();
  struct Case {
    std::string name;
    std::function<void(BinlogPITR&)> change;
    std::string err;
  };
  // Each case fails validation before any docker call, so the call log stays empty.
  const std::vector<Case> cases = {
      {"bad target", [](BinlogPITR& c) { c.TargetTime = "2024-05-01 10:00:00"; },
       "targetTime \"2024-05-01 10:00:00\" is not RFC 3339"},
      {"name", [](BinlogPITR& c) { c.Name = "scratch"; }, "a PITR container is named drpitr-…"},
      {"relative work directory", [](BinlogPITR& c) { c.WorkDir = "work"; },
       "a binlog PITR needs a work directory on the agent's disk"},
  };
  for (const Case& k : cases) {
    BinlogPITR c = check(baseID, "", 1);
    k.change(c);
    fake().ClearCalls();
    auto r = VerifyBinlogPITR(Context::Background(), c);
    ASSERT_FALSE(r.has_value()) << k.name;
    EXPECT_EQ(r.error().Text(), k.err) << k.name;
    EXPECT_TRUE(fake().Calls().empty()) << k.name;
  }
  // A target before the base: a verdict, and nothing made or removed.
  fake().ClearCalls();
  // A target in 2001 lies before the base, which gives a verdict with OK false rather than an
  // error.
  auto early = VerifyBinlogPITR(Context::Background(), check(baseID, "2001-01-01T00:00:00Z", 1));
  ASSERT_TRUE(early.has_value()) << early.error().Text();
  EXPECT_FALSE(early->OK);
  EXPECT_THAT(early->Reason, HasSubstr("targetTime 2001-01-01T00:00:00Z is before base " + baseID));
  EXPECT_THAT(early->Reason, HasSubstr("): pick an older base"));
  // No call names the scratch container, neither a run nor an rm, since the cleanup guard was not
  // yet in place.
  for (const auto& call : fake().Calls()) {
    EXPECT_THAT(call.args, Not(Contains(kScratch))) << call.Line();
  }
}

TEST(AssertionCount, DigitsOnly) {
  struct Case {
    std::string output;
    std::optional<std::int64_t> want;
  };
  // "  7\tbooks" is read by its first word. INT64_MAX is the largest value accepted and one more
  // gives none; signs, decimals and NULL fail the digit check.
  const std::vector<Case> cases = {
      {"42", 42},
      {"  7\tbooks", 7},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1.5", std::nullopt},
      {"NULL", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(assertionCount(c.output), c.want) << Quote(c.output);
}

TEST(RandomPassword, HexAndFresh) {
  auto a = randomPassword();
  auto b = randomPassword();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 36u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two draws differ, since each call reads fresh random bytes.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace tavrin::binlog
