// The hold file, across restarts of the agent: each engine below is a fresh
// one over the same state directory, as a restarted agent would build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/engine/k8s/engine.h"
#include "internal/engine/k8s/parts.h"

namespace tavrin::k8s {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class HoldTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fs::MakeTempDir("tavrin-hold-").value(); }
  void TearDown() override { (void)fs::RemoveAll(dir_); }

  // An engine as the agent builds it at start, with a clock the test sets.
  std::unique_ptr<Engine> start() {
    Options o;
    o.StateDir = dir_;
    o.Now = [this] { return clock_; };
    return std::make_unique<Engine>(o);
  }
  revision::Revision rev() const {
    revision::Revision r;
    r.InstallationID = "Inst_1";
    return r;
  }
  std::string path() const { return fs::Join({dir_, "dr", "hold", "inst-1.json"}); }
  nlohmann::json file() const { return nlohmann::json::parse(fs::ReadFile(path()).value()); }

  std::string dir_;
  TimePoint clock_ = ParseRFC3339("2024-05-01T10:00:00.123456789Z").value();
};

TEST_F(HoldTest, SeedingMarkerSurvivesARestart) {
  const std::string seedMessage =
      "the seed of pg from base snap-1 didn't finish, so its PGDATA is incomplete; it stays held down until a "
      "HYDRATE re-seeds it (Continuous) or reinitialises it (interval)";
  {
    auto e = start();
    EXPECT_EQ(e->UnfinishedSeed(rev(), "pg"), "");
    EXPECT_TRUE(e->holds().unfinishedSeeds(rev()));
    ASSERT_TRUE(e->holds().writeHolds(rev(), {"pg"}));
    ASSERT_TRUE(e->MarkSeeding(rev(), "pg", "snap-1"));
  }
  EXPECT_EQ(file(),
            nlohmann::json::parse(
                R"({"workloads":["pg"],"seeding":{"pg":{"base":"snap-1","since":"2024-05-01T10:00:00.123456789Z"}}})"));
  EXPECT_EQ(fs::Mode(path()).value(), 0600u);
  EXPECT_EQ(fs::Mode(fs::Dir(path())).value(), 0700u);

  auto restarted = start();
  EXPECT_EQ(restarted->UnfinishedSeed(rev(), "pg"), "snap-1");
  EXPECT_THAT(restarted->holds().heldWorkloads(rev()), ElementsAre("pg"));
  auto refused = restarted->holds().unfinishedSeeds(rev());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), seedMessage);

  // The seed finishes: the marker goes, the hold stays until released.
  ASSERT_TRUE(restarted->ClearSeeding(rev(), "pg"));
  EXPECT_EQ(restarted->UnfinishedSeed(rev(), "pg"), "");
  EXPECT_TRUE(restarted->holds().unfinishedSeeds(rev()));
  EXPECT_EQ(file(), nlohmann::json::parse(R"({"workloads":["pg"]})"));
}

TEST_F(HoldTest, MarkingTwiceKeepsTheLast) {
  auto e = start();
  ASSERT_TRUE(e->MarkSeeding(rev(), "pg", "snap-1"));
  clock_ += std::chrono::minutes(5);
  ASSERT_TRUE(e->MarkSeeding(rev(), "pg", "snap-2"));
  const standbyHold h = start()->holds().readHold(rev());
  ASSERT_EQ(h.Seeding.size(), 1u);
  EXPECT_EQ(h.Seeding.at("pg"), (seedMarker{"snap-2", clock_}));
  // Marking holds nothing down by itself.
  EXPECT_THAT(h.Workloads, IsEmpty());
}

TEST_F(HoldTest, ClearHoldsKeepsOnlyWorkloadsBeingSeeded) {
  auto e = start();
  ASSERT_TRUE(e->holds().writeHolds(rev(), {"mysql", "pg"}));
  ASSERT_TRUE(e->MarkSeeding(rev(), "pg", "snap-1"));
  ASSERT_TRUE(e->holds().clearHolds(rev()));
  EXPECT_THAT(start()->holds().heldWorkloads(rev()), ElementsAre("pg"));
  EXPECT_EQ(start()->UnfinishedSeed(rev(), "pg"), "snap-1");

  // With no marker at all, nothing is left and the file goes.
  ASSERT_TRUE(e->ClearSeeding(rev(), "pg"));
  ASSERT_TRUE(e->holds().clearHolds(rev()));
  EXPECT_FALSE(fs::Exists(path()));
  EXPECT_THAT(e->holds().heldWorkloads(rev()), IsEmpty());
  // Removing what is already gone is fine.
  ASSERT_TRUE(e->holds().clearHolds(rev()));
  ASSERT_TRUE(e->holds().writeHolds(rev(), {}));
}

TEST_F(HoldTest, ClearingAWorkloadWithoutMarkerWritesNothing) {
  auto e = start();
  ASSERT_TRUE(e->holds().writeHolds(rev(), {"pg"}));
  const std::string before = fs::ReadFile(path()).value();
  // A file the engine would never write: a write would replace it.
  ASSERT_TRUE(fs::WriteFile(path(), before + "\n\n", 0600));
  ASSERT_TRUE(e->ClearSeeding(rev(), "pg"));
  EXPECT_EQ(fs::ReadFile(path()).value(), before + "\n\n");
  // No file at all: still nothing written.
  ASSERT_TRUE(fs::Remove(path()));
  ASSERT_TRUE(e->ClearSeeding(rev(), "pg"));
  EXPECT_FALSE(fs::Exists(path()));
}

TEST_F(HoldTest, BrokenFilesReadAsEmptyAndAreReplaced) {
  auto e = start();
  ASSERT_TRUE(fs::MkdirAll(fs::Dir(path()), 0700));
  for (const char* broken : {"{not json", "[]", R"({"workloads":"pg"})", R"({"seeding":{"pg":{"since":"yesterday"}}})",
                             R"({"seeding":{"pg":"snap"}})"}) {
    SCOPED_TRACE(broken);
    ASSERT_TRUE(fs::WriteFile(path(), broken, 0600));
    EXPECT_THAT(e->holds().heldWorkloads(rev()), IsEmpty());
    EXPECT_EQ(e->UnfinishedSeed(rev(), "pg"), "");
    EXPECT_TRUE(e->holds().unfinishedSeeds(rev()));
  }
  ASSERT_TRUE(e->MarkSeeding(rev(), "pg", "snap-3"));
  EXPECT_EQ(file()["seeding"]["pg"]["base"], "snap-3");
  EXPECT_EQ(file()["workloads"], nlohmann::json::array());
}

TEST_F(HoldTest, UnfinishedSeedsInWorkloadOrder) {
  auto e = start();
  ASSERT_TRUE(e->MarkSeeding(rev(), "pg", "b1"));
  ASSERT_TRUE(e->MarkSeeding(rev(), "main", "b2"));
  auto st = e->holds().unfinishedSeeds(rev());
  ASSERT_FALSE(st);
  const std::vector<std::string> lines = Split(st.error().Text(), "\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("the seed of main from base b2 didn't finish"));
  EXPECT_THAT(lines[1], ::testing::StartsWith("the seed of pg from base b1 didn't finish"));
}

// A write that cannot be made is returned: here the hold directory is a file.
TEST_F(HoldTest, WriteFailuresPassThrough) {
  auto e = start();
  ASSERT_TRUE(fs::MkdirAll(fs::Join(dir_, "dr"), 0700));
  ASSERT_TRUE(fs::WriteFile(fs::Join({dir_, "dr", "hold"}), "not a directory", 0600));
  EXPECT_FALSE(e->MarkSeeding(rev(), "pg", "snap-1"));
  EXPECT_FALSE(e->holds().writeHolds(rev(), {"pg"}));
}

// Changes of one engine never interleave: every marker of concurrent callers
// ends up in the file.
TEST_F(HoldTest, ConcurrentMarkersAreAllKept) {
  auto e = start();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { ASSERT_TRUE(e->MarkSeeding(rev(), "w" + std::to_string(i), "b")); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(e->holds().readHold(rev()).Seeding.size(), 8u);
}

}  // namespace
}  // namespace tavrin::k8s
