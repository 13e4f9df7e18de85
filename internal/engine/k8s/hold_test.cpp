// The hold file, across restarts of the agent: each engine below is a fresh
// one over the same state directory, as a restarted agent would build.
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/engine/k8s/clusterdr.h"
#include "internal/engine/k8s/parts.h"

namespace tavrin::k8s {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A result's outcome without its value.
template <class T>
Status statusOf(const Result<T>& r) {
  if (r) return {};
  return Fail(r.error());
}

class HoldTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fs::MakeTempDir("tavrin-hold-").value(); }
  void TearDown() override { (void)fs::RemoveAll(dir_); }

  // The parts as the agent builds them at start, with a clock the test sets,
  // and the DR port over them.
  struct started {
    explicit started(Options o) : parts(std::make_shared<detail::Parts>(std::move(o))), port(parts) {}
    std::shared_ptr<detail::Parts> parts;
    ClusterDr port;
  };
  std::unique_ptr<started> start() {
    Options o;
    o.StateDir = dir_;
    o.Now = [this] { return clock_; };
    return std::make_unique<started>(o);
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
    EXPECT_EQ(e->port.UnfinishedSeed(rev(), "pg").value(), "");
    EXPECT_TRUE(e->parts->holds.unfinishedSeeds(rev()));
    ASSERT_TRUE(e->parts->holds.writeHolds(rev(), {"pg"}));
    ASSERT_TRUE(e->port.MarkSeeding(rev(), "pg", "snap-1"));
  }
  EXPECT_EQ(file(),
            nlohmann::json::parse(
                R"({"workloads":["pg"],"seeding":{"pg":{"base":"snap-1","since":"2024-05-01T10:00:00.123456789Z"}}})"));
  // The file as written: keys sorted, on one line, no line end.
  EXPECT_EQ(fs::ReadFile(path()).value(),
            R"({"seeding":{"pg":{"base":"snap-1","since":"2024-05-01T10:00:00.123456789Z"}},"workloads":["pg"]})");
  EXPECT_EQ(fs::Mode(path()).value(), 0600u);
  EXPECT_EQ(fs::Mode(fs::Dir(path())).value(), 0700u);

  auto restarted = start();
  EXPECT_EQ(restarted->port.UnfinishedSeed(rev(), "pg").value(), "snap-1");
  EXPECT_THAT(restarted->parts->holds.heldWorkloads(rev()).value(), ElementsAre("pg"));
  auto refused = restarted->parts->holds.unfinishedSeeds(rev());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), seedMessage);

  // The seed finishes: the marker goes, the hold stays until released.
  ASSERT_TRUE(restarted->port.ClearSeeding(rev(), "pg"));
  EXPECT_EQ(restarted->port.UnfinishedSeed(rev(), "pg").value(), "");
  EXPECT_TRUE(restarted->parts->holds.unfinishedSeeds(rev()));
  EXPECT_EQ(file(), nlohmann::json::parse(R"({"workloads":["pg"]})"));
  EXPECT_EQ(fs::ReadFile(path()).value(), R"({"workloads":["pg"]})");
}

TEST_F(HoldTest, MarkingTwiceKeepsTheLast) {
  auto e = start();
  ASSERT_TRUE(e->port.MarkSeeding(rev(), "pg", "snap-1"));
  clock_ += std::chrono::minutes(5);
  ASSERT_TRUE(e->port.MarkSeeding(rev(), "pg", "snap-2"));
  const standbyHold h = start()->parts->holds.readHold(rev()).value();
  ASSERT_EQ(h.Seeding.size(), 1u);
  EXPECT_EQ(h.Seeding.at("pg"), (seedMarker{"snap-2", clock_}));
  // Marking holds nothing down by itself.
  EXPECT_THAT(h.Workloads, IsEmpty());
}

TEST_F(HoldTest, ClearHoldsKeepsOnlyWorkloadsBeingSeeded) {
  auto e = start();
  ASSERT_TRUE(e->parts->holds.writeHolds(rev(), {"mysql", "pg"}));
  ASSERT_TRUE(e->port.MarkSeeding(rev(), "pg", "snap-1"));
  ASSERT_TRUE(e->parts->holds.clearHolds(rev()));
  EXPECT_THAT(start()->parts->holds.heldWorkloads(rev()).value(), ElementsAre("pg"));
  EXPECT_EQ(start()->port.UnfinishedSeed(rev(), "pg").value(), "snap-1");

  // With no marker at all, nothing is left and the file goes.
  ASSERT_TRUE(e->port.ClearSeeding(rev(), "pg"));
  ASSERT_TRUE(e->parts->holds.clearHolds(rev()));
  EXPECT_FALSE(fs::Exists(path()));
  EXPECT_THAT(e->parts->holds.heldWorkloads(rev()).value(), IsEmpty());
  // Removing what is already gone is fine.
  ASSERT_TRUE(e->parts->holds.clearHolds(rev()));
  ASSERT_TRUE(e->parts->holds.writeHolds(rev(), {}));
}

TEST_F(HoldTest, ClearingAWorkloadWithoutMarkerWritesNothing) {
  auto e = start();
  ASSERT_TRUE(e->parts->holds.writeHolds(rev(), {"pg"}));
  const std::string before = fs::ReadFile(path()).value();
  // A file the engine would never write: a write would replace it.
  ASSERT_TRUE(fs::WriteFile(path(), before + "\n\n", 0600));
  ASSERT_TRUE(e->port.ClearSeeding(rev(), "pg"));
  EXPECT_EQ(fs::ReadFile(path()).value(), before + "\n\n");
  // No file at all: still nothing written.
  ASSERT_TRUE(fs::Remove(path()));
  ASSERT_TRUE(e->port.ClearSeeding(rev(), "pg"));
  EXPECT_FALSE(fs::Exists(path()));
}

// A file read whole that does not decode is never an empty hold: it may have
// held the marker of a half-seeded database. It is set aside for the
// operator, and every read and change refuses until it is dealt with.
TEST_F(HoldTest, BrokenFilesAreSetAsideAndRefused) {
  const std::string aside = path() + ".unreadable";
  struct Case {
    std::string name, text, cause;
  };
  const std::vector<Case> cases = {
      {"not json", "{not json", "syntax error"},
      {"a list", "[]", "expected an object, got array"},
      {"workloads no list", R"({"workloads":"pg"})", "workloads"},
      {"since no time", R"({"seeding":{"pg":{"base":"b","since":"yesterday"}}})", "seeding.pg.since"},
      {"marker no object", R"({"seeding":{"pg":"snap"}})", "seeding.pg: expected an object"},
      {"seeding no object", R"({"seeding":["pg"]})", "seeding: expected an object"},
      {"cut short",
       std::string(R"({"workloads":["pg"],"seeding":{"pg":{"base":")") + std::string(1 << 20, 'x') + "\"}}}",
       "syntax error"},
  };
  auto e = start();
  ASSERT_TRUE(fs::MkdirAll(fs::Dir(path()), 0700));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::WriteFile(path(), c.text, 0600));
    auto seed = e->port.UnfinishedSeed(rev(), "pg");
    ASSERT_FALSE(seed);
    EXPECT_THAT(seed.error().Text(), ::testing::StartsWith("hold file " + path() + " is corrupt ("));
    EXPECT_THAT(seed.error().Text(), ::testing::HasSubstr(c.cause));
    EXPECT_THAT(seed.error().Text(),
                ::testing::EndsWith("); it was set aside as " + aside +
                                    ", and which database workloads are held down and which seeds are unfinished "
                                    "stays unknown until it is mended and moved back, or removed"));
    EXPECT_FALSE(fs::Exists(path()));
    EXPECT_EQ(fs::ReadFile(aside).value(), c.text);

    // While it is aside, nothing reads or writes the hold.
    const std::string refused = "hold file " + aside +
                                " was set aside as corrupt; which database workloads are held down and which seeds "
                                "are unfinished stays unknown until it is mended and moved back to " +
                                path() + ", or removed";
    const std::vector<std::pair<std::string, Status>> ops = {
        {"UnfinishedSeed", statusOf(e->port.UnfinishedSeed(rev(), "pg"))},
        {"heldWorkloads", statusOf(e->parts->holds.heldWorkloads(rev()))},
        {"unfinishedSeeds", e->parts->holds.unfinishedSeeds(rev())},
        {"MarkSeeding", e->port.MarkSeeding(rev(), "pg", "snap-3")},
        {"ClearSeeding", e->port.ClearSeeding(rev(), "pg")},
        {"clearHolds", e->parts->holds.clearHolds(rev())},
        {"writeHolds", e->parts->holds.writeHolds(rev(), {"pg"})},
        {"release", e->port.ReleaseWorkload(Context::Background(), rev(), "pg")},
    };
    for (const auto& [op, st] : ops) {
      SCOPED_TRACE(op);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), refused);
    }
    EXPECT_FALSE(fs::Exists(path()));
    EXPECT_EQ(fs::ReadFile(aside).value(), c.text);
    ASSERT_TRUE(fs::Remove(aside));
  }

  // Once the operator has removed it, the hold is empty again.
  EXPECT_EQ(e->port.UnfinishedSeed(rev(), "pg").value(), "");
  // A mended file moved back is read as it stands.
  ASSERT_TRUE(fs::WriteFile(aside, R"({"workloads":["pg"],"seeding":{"pg":{"base":"snap-1"}}})", 0600));
  ASSERT_TRUE(fs::Rename(aside, path()));
  EXPECT_EQ(e->port.UnfinishedSeed(rev(), "pg").value(), "snap-1");
  EXPECT_THAT(e->parts->holds.heldWorkloads(rev()).value(), ElementsAre("pg"));
}

// A hold file that cannot be read now says nothing of its content: every
// read and change fails with the reason, the file stays where it is, and it
// reads as before once the fault has passed.
TEST_F(HoldTest, AHoldThatCannotBeReadNowStaysInPlace) {
  struct Case {
    std::string name;
    // Sets up the fault, runs the operation under it, and clears it.
    std::function<Status(const std::function<Status()>& op)> underFault;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"too many open files",
       [](const std::function<Status()>& op) {
         // Every descriptor below the lowest free one is taken: with that
         // as the limit, the next open fails.
         const int lowestFree = ::dup(0);
         EXPECT_GE(lowestFree, 0);
         ::close(lowestFree);
         struct rlimit was{};
         EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
         struct rlimit low = was;
         low.rlim_cur = static_cast<rlim_t>(lowestFree);
         EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
         Status st = op();
         EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
         return st;
       },
       "too many open files"},
      {"no permission",
       [this](const std::function<Status()>& op) {
         // Root reads any file: the read is made as nobody then.
         if (::geteuid() != 0) {
           EXPECT_TRUE(fs::Chmod(path(), 0));
           Status st = op();
           EXPECT_TRUE(fs::Chmod(path(), 0600));
           return st;
         }
         const struct passwd* nobody = ::getpwnam("nobody");
         EXPECT_NE(nobody, nullptr);
         if (nobody == nullptr) return op();
         EXPECT_EQ(::seteuid(nobody->pw_uid), 0);
         Status st = op();
         EXPECT_EQ(::seteuid(0), 0);
         return st;
       },
       "permission denied"},
  };
  auto e = start();
  ASSERT_TRUE(e->parts->holds.writeHolds(rev(), {"pg"}));
  ASSERT_TRUE(e->port.MarkSeeding(rev(), "pg", "snap-1"));
  const std::string before = fs::ReadFile(path()).value();
  const std::vector<std::pair<std::string, std::function<Status()>>> ops = {
      {"UnfinishedSeed", [&] { return statusOf(e->port.UnfinishedSeed(rev(), "pg")); }},
      {"heldWorkloads", [&] { return statusOf(e->parts->holds.heldWorkloads(rev())); }},
      {"unfinishedSeeds", [&] { return e->parts->holds.unfinishedSeeds(rev()); }},
      {"MarkSeeding", [&] { return e->port.MarkSeeding(rev(), "pg", "snap-2"); }},
      {"ClearSeeding", [&] { return e->port.ClearSeeding(rev(), "pg"); }},
      {"clearHolds", [&] { return e->parts->holds.clearHolds(rev()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [op, run] : ops) {
      SCOPED_TRACE(op);
      const Status st = c.underFault(run);
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Text(), ::testing::StartsWith("hold file " + path() + " cannot be read ("));
      EXPECT_THAT(st.error().Text(), ::testing::HasSubstr(c.cause));
      EXPECT_THAT(st.error().Text(),
                  ::testing::EndsWith("); it is left in place, and which database workloads are held down and which "
                                      "seeds are unfinished stays unknown until it can be read"));
      EXPECT_EQ(fs::ReadFile(path()).value_or(""), before);
      EXPECT_FALSE(fs::Exists(path() + ".unreadable"));
    }
    // The fault gone, the hold is there as it was.
    EXPECT_EQ(e->port.UnfinishedSeed(rev(), "pg").value(), "snap-1");
    EXPECT_THAT(e->parts->holds.heldWorkloads(rev()).value(), ElementsAre("pg"));
  }

  // Something in the file's place that is no file cannot be read either,
  // and is left for the operator as it is.
  ASSERT_TRUE(fs::Remove(path()));
  ASSERT_TRUE(fs::MkdirAll(path(), 0700));
  auto seed = e->port.UnfinishedSeed(rev(), "pg");
  ASSERT_FALSE(seed);
  EXPECT_EQ(seed.error().Text(), "hold file " + path() + " cannot be read (read " + path() +
                                     ": not a regular file); it is left in place, and which database workloads are "
                                     "held down and which seeds are unfinished stays unknown until it can be read");
  EXPECT_TRUE(fs::IsDir(path()));
  EXPECT_FALSE(fs::Exists(path() + ".unreadable"));
  EXPECT_FALSE(e->parts->holds.unfinishedSeeds(rev()));
}

TEST_F(HoldTest, UnfinishedSeedsInWorkloadOrder) {
  auto e = start();
  ASSERT_TRUE(e->port.MarkSeeding(rev(), "pg", "b1"));
  ASSERT_TRUE(e->port.MarkSeeding(rev(), "main", "b2"));
  auto st = e->parts->holds.unfinishedSeeds(rev());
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
  EXPECT_FALSE(e->port.MarkSeeding(rev(), "pg", "snap-1"));
  EXPECT_FALSE(e->parts->holds.writeHolds(rev(), {"pg"}));
}

// Changes of one engine never interleave: every marker of concurrent callers
// ends up in the file.
TEST_F(HoldTest, ConcurrentMarkersAreAllKept) {
  auto e = start();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { ASSERT_TRUE(e->port.MarkSeeding(rev(), "w" + std::to_string(i), "b")); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(e->parts->holds.readHold(rev()).value().Seeding.size(), 8u);
}

}  // namespace
}  // namespace tavrin::k8s
