// The stream stores of a plan, read from the backup.json of the staged
// bundle of the current revision, and the log positions of an operation.
#include <gtest/gtest.h>

#include "testing/drkit/dr_fixture.h"

namespace tavrin::ops {
namespace {

// The fixture supplies eng, deps, composeRev and drParams, which these tests use for the bundle
// directory, the DR environment, a revision and default parameters.
class DrStreamsTest : public drFixture {
 protected:
  // A plan with a postgres store pg, a mysql store db, a mongo store docs
  // and a redis store cache.
  static backup::Plan fourStores() {
    // The plan's Streams is left unset; with no stream map, every postgres and mysql store counts
    // as streamed, as the rest-plan test shows.
    backup::Plan plan;
    for (const auto& [name, engine] : std::vector<std::pair<std::string, std::string>>{
             {"pg", "postgres"}, {"db", "mysql"}, {"docs", "mongo"}, {"cache", "redis"}}) {
      backup::StorePlan sp;
      sp.Spec.Name = name;
      sp.Spec.Engine = engine;
      plan.Stores.push_back(sp);
    }
    return plan;
  }
  static std::vector<std::string> namesOf(const std::vector<backup::StorePlan>& stores) {
    std::vector<std::string> out;
    for (const auto& s : stores) out.push_back(s.Spec.Name);
    return out;
  }
  // The backup.json of the revision's staged bundle; none removes it.
  void bundleSpec(const revision::Revision& rev, const std::optional<std::string>& text) const {
    // The file goes into the directory the engine gives for the revision's bundle. An ASSERT here
    // returns from this helper only, not from the calling test.
    const std::string bundle = eng->BundleDir(rev);
    ASSERT_TRUE(fs::MkdirAll(bundle, 0700));
    const std::string path = fs::Join(bundle, "backup.json");
    if (text) {
      ASSERT_TRUE(fs::WriteFile(path, *text, 0600));
    } else {
      (void)fs::RemoveAll(path);
    }
  }
};

// The bundle's stores as backup.json declares them.
constexpr const char* kBundleStores =
    R"([{"name":"pg","engine":"postgres","dataClass":"db","databases":["app"]},{"name":"db","engine":"mysql","dataClass":"db"},)"
    R"({"name":"docs","engine":"mongo","dataClass":"db"}])";

TEST_F(DrStreamsTest, TheBundleDeclaresWhichStoresAreStreamed) {
  const revision::Revision rev = composeRev("0a1b2c3d-inst", "rev-1");
  const std::string stores = kBundleStores;
  const auto spec = [&](const std::string& continuous) {
    return R"({"version":1,"stores":)" + stores + R"(,"continuous":)" + continuous + "}";
  };
  struct row {
    std::string name;
    std::optional<std::string> file;
    bool withRevision;
    std::optional<std::map<std::string, std::string>> streams;
    std::vector<std::string> streamed;  // postgres then mysql stream stores
  };
  // Every row whose expected map is absent expects both pg and db streamed: a missing file, no
  // revision, an empty list, no continuous key, an invalid or unparsable spec. Only a readable,
  // non-empty list narrows the set.
  const std::vector<row> rows = {
      {"no backup.json", std::nullopt, true, std::nullopt, {"pg", "db"}},
      {"no current revision", spec(R"([{"store":"pg","mode":"wal"}])"), false, std::nullopt, {"pg", "db"}},
      {"empty streams", spec("[]"), true, std::nullopt, {"pg", "db"}},
      {"no continuous list", R"({"version":1,"stores":)" + stores + "}", true, std::nullopt, {"pg", "db"}},
      {"one WAL stream",
       spec(R"([{"store":"pg","mode":"wal"}])"),
       true,
       std::map<std::string, std::string>{{"pg", "postgres"}},
       {"pg"}},
      {"both kinds, and an oplog that never streams",
       spec(R"([{"store":"pg","mode":"wal"},{"store":"db","mode":"binlog"},{"store":"docs","mode":"oplog"}])"),
       true,
       std::map<std::string, std::string>{{"pg", "postgres"}, {"db", "mysql"}, {"docs", "mongo"}},
       {"pg", "db"}},
      // The validator refuses a WAL stream on the bundle's mysql store; an
      // unreadable spec declares nothing, so every store ships.
      {"a WAL stream on a MySQL store", spec(R"([{"store":"db","mode":"wal"}])"), true, std::nullopt, {"pg", "db"}},
      {"not JSON", std::string("{\"version\":"), true, std::nullopt, {"pg", "db"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    bundleSpec(rev, r.file);
    // A null revision reads no spec, even in the row whose staged file is valid.
    const auto streams = streamsFor(deps.drEnv(), r.withRevision ? &rev : nullptr);
    EXPECT_EQ(streams, r.streams);
    backup::Plan plan = fourStores();
    // The map that was read is placed on the plan, which is what streamed and isStreamStore
    // consult.
    plan.Streams = streams;
    std::vector<std::string> got = namesOf(streamed(plan, "postgres"));
    for (auto& n : namesOf(streamed(plan, "mysql"))) got.push_back(n);
    EXPECT_EQ(got, r.streamed);
    EXPECT_EQ(hasStreams(plan), !r.streamed.empty());
    // docs is named as a mongo oplog stream in one row, yet it is never a stream store.
    EXPECT_TRUE(streamed(plan, "mongo").empty());
    // isStreamStore must agree store by store with the expected list, so cache and docs are
    // checked too.
    for (const auto& sp : plan.Stores) {
      const bool listed = std::find(r.streamed.begin(), r.streamed.end(), sp.Spec.Name) != r.streamed.end();
      EXPECT_EQ(backup::isStreamStore(plan, sp), listed) << sp.Spec.Name;
    }
  }
}

// A non-empty map decides alone. Its db entry says postgres while the plan's db is mysql, and pg
// is not named at all, so no store streams.
TEST_F(DrStreamsTest, AStreamOfTheBundleIsOnlyForTheSameEngine) {
  // The bundle calls db a postgres store; the operation's db is mysql.
  const revision::Revision rev = composeRev("0a1b2c3d-inst", "rev-1");
  bundleSpec(
      rev,
      std::string(R"({"version":1,"stores":[{"name":"db","engine":"postgres","dataClass":"db","databases":["app"]}],)"
                  R"("continuous":[{"store":"db","mode":"wal"}]})"));
  backup::Plan plan = fourStores();
  plan.Streams = streamsFor(deps.drEnv(), &rev);
  EXPECT_EQ(plan.Streams, (std::map<std::string, std::string>{{"db", "postgres"}}));
  EXPECT_FALSE(hasStreams(plan));
  EXPECT_TRUE(streamed(plan, "mysql").empty());
  EXPECT_TRUE(streamed(plan, "postgres").empty()) << "pg is not named by the bundle's streams";
}

TEST_F(DrStreamsTest, PositionsOfAnOperation) {
  struct row {
    std::string text, store, engine, want;
  };
  // Traces: a bare "0/16B3748" holds "/" and so fits only postgres. With repeated keys the first
  // wins. "pg =1/0" has the key "pg " and so is skipped, giving 2/0. Only whole entries are
  // trimmed, so "pg= 1/0" keeps its blank.
  const std::vector<row> rows = {
      {"0/16B3748", "pg", "postgres", "0/16B3748"},
      {"0/16B3748", "db", "mysql", ""},
      {"mysql-bin.000012:4", "db", "mysql", "mysql-bin.000012:4"},
      {"mysql-bin.000012:4", "pg", "postgres", ""},
      {"", "pg", "postgres", ""},
      {" pg=0/16B3748 , db=mysql-bin.000003:1200", "db", "mysql", "mysql-bin.000003:1200"},
      {" pg=0/16B3748 , db=mysql-bin.000003:1200", "pg", "postgres", "0/16B3748"},
      {"pg=0/16B3748,db=mysql-bin.000003:1200", "other", "postgres", ""},
      {"pg=1/0,pg=2/0", "pg", "postgres", "1/0"},
      {"pg =1/0,pg=2/0", "pg", "postgres", "2/0"},  // a blank before "=" names another store
      {"junk,pg=3/0", "pg", "postgres", "3/0"},
      {"pg= 1/0", "pg", "postgres", " 1/0"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(Quote(r.text) + " " + r.store);
    EXPECT_EQ(positionFor(r.text, r.store, r.engine), r.want);
  }
  // A single entry is reduced to its value; several are joined with "," as they are; none gives an
  // empty string.
  EXPECT_EQ(positions({"pg=0/16B3748"}), "0/16B3748");
  EXPECT_EQ(positions({"a=1/0", "b=2/0"}), "a=1/0,b=2/0");
  EXPECT_EQ(positions({}), "");
}

TEST_F(DrStreamsTest, TheRestOfAPlanAndItsSnapshot) {
  backup::Plan plan = fourStores();
  plan.Tags = {"pairing-p", "epoch-1"};
  plan.Include = {"/snap"};
  // With no stream map, pg and db are dropped, and Include becomes one "/snap/<name>" per kept
  // store in place of the plan's "/snap"; the tags carry over.
  const backup::Plan rest = restPlan(plan);
  EXPECT_EQ(namesOf(rest.Stores), (std::vector<std::string>{"docs", "cache"}));
  EXPECT_EQ(rest.Include, (std::vector<std::string>{"/snap/docs", "/snap/cache"}));
  EXPECT_EQ(rest.Tags, plan.Tags);
  // Erasing from the third store on leaves only pg and db, both streamed, so the rest has neither
  // stores nor include paths.
  plan.Stores.erase(plan.Stores.begin() + 2, plan.Stores.end());
  EXPECT_TRUE(restPlan(plan).Stores.empty());
  EXPECT_TRUE(restPlan(plan).Include.empty());

  transport::DrParams p = drParams();
  // With no dump snapshot ID, the fixture's SnapshotID is returned; a set DumpSnapshotID takes
  // precedence.
  EXPECT_EQ(restSnapshot(p), "5eed01");
  p.DumpSnapshotID = "d0d0";
  EXPECT_EQ(restSnapshot(p), "d0d0");
}

}  // namespace
}  // namespace tavrin::ops
