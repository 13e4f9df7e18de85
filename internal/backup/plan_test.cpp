/*
 * Checks the stream-store rule against a table of plans with and without a stream map. Also checks
 * that the Restic record falls back to a default image and picks its repository target from
 * RepoURL or RepoDir.
 */
#include "internal/backup/plan.h"

#include <gtest/gtest.h>

namespace tavrin::backup::plan_test {
namespace {

// Builds a store plan with only the name and engine set, since those are the only fields
// isStreamStore reads.
StorePlan store(std::string name, std::string engine) {
  StorePlan sp;
  sp.Spec.Name = std::move(name);
  sp.Spec.Engine = std::move(engine);
  return sp;
}

TEST(StreamStoreRule, Table) {
  using Streams = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    std::optional<Streams> streams;
    StorePlan store;
    bool want;
  };
  // An absent map and an empty map differ. Absent streams every postgres and mysql store, while
  // empty streams none because the name lookup never succeeds.
  const std::vector<Case> cases = {
      {"no streams: postgres streams", std::nullopt, store("db", "postgres"), true},
      {"no streams: mysql streams", std::nullopt, store("m", "mysql"), true},
      {"no streams: mongo is dumped", std::nullopt, store("mg", "mongo"), false},
      {"no streams: redis is dumped", std::nullopt, store("r", "redis"), false},
      {"named with its engine", Streams{{"db", "postgres"}}, store("db", "postgres"), true},
      {"another postgres store of the plan", Streams{{"db", "postgres"}}, store("db2", "postgres"), false},
      {"named with another engine", Streams{{"db", "mysql"}}, store("db", "postgres"), false},
      {"mongo oplog does not make a stream store", Streams{{"mg", "mongo"}}, store("mg", "mongo"), false},
      {"an empty map names nothing", Streams{}, store("db", "postgres"), false},
  };
  for (const auto& c : cases) {
    Plan p;
    p.Streams = c.streams;
    // The case name goes into the failure message so that a failing row can be identified.
    EXPECT_EQ(isStreamStore(p, c.store), c.want) << c.name;
  }
}

// A set RepoURL wins over RepoDir. A RepoDir alone yields "/repo", not the host path it names.
TEST(ResticRecord, ImageAndRepositoryTarget) {
  EXPECT_EQ(Restic{}.image(), "restic/restic:0.17.3");
  EXPECT_EQ(Restic{.Image = "mirror/restic:1"}.image(), "mirror/restic:1");
  EXPECT_EQ(Restic{.RepoDir = "/var/dr/repo"}.repoTarget(), "/repo");
  EXPECT_EQ((Restic{.RepoDir = "/var/dr/repo", .RepoURL = "s3:https://s3.example/b"}.repoTarget()),
            "s3:https://s3.example/b");
}

}  // namespace
}  // namespace tavrin::backup::plan_test
