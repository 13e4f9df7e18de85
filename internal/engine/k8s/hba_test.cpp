// The hba edit records through additions and removals, as the state
// directory keeps them.
#include "internal/engine/k8s/hba.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/engine/k8s/engine.h"
#include "internal/engine/k8s/parts.h"

namespace tavrin::k8s::hba_test {
namespace {

class HbaTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fs::MakeTempDir("tavrin-hba-").value(); }
  void TearDown() override { (void)fs::RemoveAll(dir_); }

  std::unique_ptr<Engine> engine() {
    Options o;
    o.StateDir = dir_;
    o.Now = [this] { return clock_; };
    return std::make_unique<Engine>(o);
  }
  static revision::Revision rev() {
    revision::Revision r;
    r.InstallationID = "Inst_1";
    return r;
  }
  static HbaEdit edit(std::string action, std::string md5, int64_t size, std::string after) {
    return {.Store = "Main_DB",
            .Action = std::move(action),
            .MD5 = std::move(md5),
            .Size = size,
            .AfterMD5 = std::move(after),
            .File = "/var/lib/postgresql/data/pg_hba.conf",
            .Marker = "# tavrin-dr pair1"};
  }
  std::string path() const { return fs::Join({dir_, "dr", "hba", "inst-1-main-db.json"}); }
  std::string text() const { return fs::ReadFile(path()).value(); }

  std::string dir_;
  TimePoint clock_ = ParseRFC3339("2024-05-01T10:00:00.5Z").value();
};

const std::string kA(32, 'a'), kB(32, 'b'), kC(32, 'c'), kD(32, 'd');

TEST_F(HbaTest, AddRemoveAdd) {
  auto e = engine();
  ASSERT_TRUE(e->DrPort()->RecordHbaEdit(rev(), "Pair-1", edit("add", kA, 120, kB)));
  // The file as written: keys in order, two-space indent, no line end.
  EXPECT_EQ(text(), R"({
  "installation": "inst-1",
  "store": "Main_DB",
  "pairingId": "Pair-1",
  "marker": "# tavrin-dr pair1",
  "file": "/var/lib/postgresql/data/pg_hba.conf",
  "added": {
    "md5": ")" + kA + R"(",
    "size": 120,
    "afterMd5": ")" + kB +
                        R"(",
    "at": "2024-05-01T10:00:00.5Z"
  }
})");
  EXPECT_EQ(fs::Mode(path()).value(), 0600u);
  EXPECT_EQ(fs::Mode(fs::Dir(path())).value(), 0700u);

  clock_ += std::chrono::hours(1);
  ASSERT_TRUE(e->DrPort()->RecordHbaEdit(rev(), "Pair-1", edit("remove", kB, 160, kA)));
  hbaRecord r = decodeHbaRecord(text()).value();
  ASSERT_TRUE(r.Added && r.Removed);
  EXPECT_EQ(*r.Added, (hbaChange{kA, 120, kB, "2024-05-01T10:00:00.5Z"}));
  EXPECT_EQ(*r.Removed, (hbaChange{kB, 160, kA, "2024-05-01T11:00:00.5Z"}));

  clock_ += std::chrono::hours(1);
  ASSERT_TRUE(engine()->DrPort()->RecordHbaEdit(rev(), "Pair-2", edit("add", kC, 200, kD)));
  r = decodeHbaRecord(text()).value();
  ASSERT_TRUE(r.Added);
  EXPECT_EQ(*r.Added, (hbaChange{kC, 200, kD, "2024-05-01T12:00:00.5Z"}));
  EXPECT_FALSE(r.Removed);
  EXPECT_EQ(r.PairingID, "Pair-2");
  EXPECT_EQ(nlohmann::json::parse(text()).count("removed"), 0u);
}

TEST_F(HbaTest, RemovalFirst) {
  ASSERT_TRUE(engine()->DrPort()->RecordHbaEdit(rev(), "p", edit("remove", kA, 1, kB)));
  hbaRecord r = decodeHbaRecord(text()).value();
  EXPECT_FALSE(r.Added);
  ASSERT_TRUE(r.Removed);
  EXPECT_EQ(nlohmann::json::parse(text()).count("added"), 0u);
}

// A record read whole that does not decode is never taken for an empty one:
// the removal written over it would forget the line that was added. It is
// set aside for the operator, and no edit is recorded until it is dealt
// with.
TEST_F(HbaTest, CorruptRecordsAreSetAsideAndRefused) {
  const std::string aside = path() + ".unreadable";
  struct Case {
    std::string name, text, cause;
  };
  const std::vector<Case> cases = {
      {"not json", "{not json", "syntax error"},
      {"a list", "[]", "expected object, got array"},
      {"a key of another type", R"({"store":"Main_DB","marker":7})", "marker: expected string, got number"},
      {"an addition no object", R"({"added":"yesterday"})", "added: expected object, got string"},
      {"a size no number", R"({"removed":{"md5":"x","size":"big"}})", "removed.size: expected integer, got string"},
  };
  auto e = engine();
  ASSERT_TRUE(fs::MkdirAll(fs::Dir(path()), 0700));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::WriteFile(path(), c.text, 0600));
    Status st = e->DrPort()->RecordHbaEdit(rev(), "p", edit("remove", kB, 160, kA));
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), ::testing::StartsWith("hba edit record " + path() + " is corrupt ("));
    EXPECT_THAT(st.error().Text(), ::testing::HasSubstr(c.cause));
    EXPECT_THAT(st.error().Text(), ::testing::EndsWith("); it was set aside as " + aside +
                                                       ", and no edit of the store's pg_hba.conf is recorded until it "
                                                       "is mended and moved back, or removed"));
    EXPECT_FALSE(fs::Exists(path()));
    EXPECT_EQ(fs::ReadFile(aside).value_or(""), c.text);

    // While it is aside, nothing is recorded.
    st = e->DrPort()->RecordHbaEdit(rev(), "p", edit("add", kC, 1, kD));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "hba edit record " + aside +
                                     " was set aside as corrupt; no edit of the store's pg_hba.conf is recorded until "
                                     "it is mended and moved back to " +
                                     path() + ", or removed");
    EXPECT_FALSE(fs::Exists(path()));
    ASSERT_TRUE(fs::Remove(aside));
  }

  // Once the operator has removed it, edits are recorded afresh.
  ASSERT_TRUE(e->DrPort()->RecordHbaEdit(rev(), "p", edit("add", kC, 1, kD)));
  EXPECT_EQ(decodeHbaRecord(text()).value().Added->MD5, kC);
}

// A record that cannot be read now says nothing of its content: it is left
// where it is and the edit is not recorded.
TEST_F(HbaTest, ARecordThatCannotBeReadStaysInPlace) {
  ASSERT_TRUE(fs::MkdirAll(path(), 0700));
  Status st = engine()->DrPort()->RecordHbaEdit(rev(), "p", edit("remove", kB, 160, kA));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "hba edit record " + path() + " cannot be read (read " + path() +
                                   ": not a regular file); it is left in place, and no edit of the store's "
                                   "pg_hba.conf is recorded until it can be read");
  EXPECT_TRUE(fs::IsDir(path()));
  EXPECT_FALSE(fs::Exists(path() + ".unreadable"));
}

TEST_F(HbaTest, WriteFailuresPassThrough) {
  ASSERT_TRUE(engine()->DrPort()->RecordHbaEdit(rev(), "p", edit("add", kA, 1, kB)));
  // A directory where the file goes: the move into place fails.
  ASSERT_TRUE(fs::Remove(path()));
  ASSERT_TRUE(fs::MkdirAll(fs::Join(path(), "x"), 0700));
  EXPECT_FALSE(engine()->DrPort()->RecordHbaEdit(rev(), "p", edit("add", kC, 1, kD)));
  ASSERT_TRUE(fs::RemoveAll(path()));
  // The directory itself cannot be made.
  ASSERT_TRUE(fs::RemoveAll(fs::Join(dir_, "dr")));
  ASSERT_TRUE(fs::WriteFile(fs::Join(dir_, "dr"), "", 0600));
  EXPECT_FALSE(engine()->DrPort()->RecordHbaEdit(rev(), "p", edit("add", kC, 1, kD)));
}

}  // namespace
}  // namespace tavrin::k8s::hba_test
