/*
 * Tests AppliesAsStandby, RecordPromoted and DropPromoted against a fresh scratch state root per
 * test. The tests write, remove or block the record file by hand at the path the functions use.
 * They then check which revisions apply as a standby, what the record holds after a write, and
 * that every failure carries its reason instead of passing for a missing record.
 */
#include "internal/engine/promoted.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/engine/engine.h"

namespace tavrin::engine {
namespace {

// Marks the revision a standby with the flag as a quoted JSON string; the boolean row below shows
// that a bare true does not count.
revision::Revision standbyRev(std::string hash) {
  revision::Revision r;
  r.InstallationID = "inst-1";
  r.Hash = std::move(hash);
  r.Values["TAVRIN_STANDBY"] = revision::RawJSON{"\"true\""};
  return r;
}

class PromotedTest : public ::testing::Test {
 protected:
  void SetUp() override { root = fs::MakeTempDir("tavrin-promoted-").value(); }
  void TearDown() override { Discard(fs::RemoveAll(root), "a scratch directory left behind harms nothing"); }
  // The record's path for "inst-1", built the same way installDir builds it, so the tests see
  // exactly the file the functions read and write.
  std::string record() const { return fs::Join(InstallDirUnder(root, "inst-1"), std::string(kPromotedFile)); }

  std::string root;
};

// The record as the compose engine has always written it, by name and
// content, counts for the revision of its hash and for no other.
TEST_F(PromotedTest, WhichRevisionAppliesAsAStandby) {
  revision::Revision primary = standbyRev("hash-1");
  // With no values there is no standby flag, so AppliesAsStandby answers false before it looks at
  // any file.
  primary.Values.clear();
  revision::Revision boolean = standbyRev("hash-1");
  boolean.Values["TAVRIN_STANDBY"] = revision::RawJSON{"true"};
  struct row {
    std::string name;
    revision::Revision rev;
    std::optional<std::string> record;  // the file's content; none: no file
    bool standby;
  };
  // The comparison is exact string equality: "hash-10" and "hash-1\n" differ from "hash-1". An
  // empty hash is a standby even when an empty record would equal it.
  const std::vector<row> rows = {
      {"no record", standbyRev("hash-1"), std::nullopt, true},
      {"promoted", standbyRev("hash-1"), "hash-1", false},
      {"the platform's next standby revision", standbyRev("hash-2"), "hash-1", true},
      {"a hash the record only begins with", standbyRev("hash-1"), "hash-10", true},
      {"a record with a line end is no record of the hash", standbyRev("hash-1"), "hash-1\n", true},
      {"a revision without a hash", standbyRev(""), "", true},
      {"a primary revision", primary, std::nullopt, false},
      {"the flag as a boolean is no standby", boolean, std::nullopt, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Removing root/installations clears any record an earlier row wrote, so each row starts with
    // no file unless it writes one.
    ASSERT_TRUE(fs::RemoveAll(fs::Join(root, "installations")));
    if (r.record) {
      ASSERT_TRUE(fs::MkdirAll(fs::Dir(record()), 0700));
      ASSERT_TRUE(fs::WriteFile(record(), *r.record, 0600));
    }
    auto standby = AppliesAsStandby(root, r.rev);
    ASSERT_TRUE(standby) << standby.error().Text();
    EXPECT_EQ(*standby, r.standby);
  }
}

TEST_F(PromotedTest, RecordThenDrop) {
  const revision::Revision rev = standbyRev("hash-1");
  ASSERT_TRUE(RecordPromoted(root, rev));
  EXPECT_EQ(fs::ReadFile(record()).value_or(""), "hash-1");
  // RecordPromoted writes the file with mode 0600.
  EXPECT_EQ(fs::Mode(record()).value_or(0), 0600u);
  EXPECT_EQ(AppliesAsStandby(root, rev).value_or(true), false);
  ASSERT_TRUE(DropPromoted(root, rev));
  EXPECT_FALSE(fs::Exists(record()));
  EXPECT_EQ(AppliesAsStandby(root, rev).value_or(false), true);
  // Dropped twice, or never written: nothing to do.
  EXPECT_TRUE(DropPromoted(root, rev));
  // A new revision object with the same installation id finds the same, already missing, record:
  // the drop depends on the id, not on the object.
  EXPECT_TRUE(DropPromoted(root, standbyRev("hash-1")));
}

// A record that cannot be read, dropped or written fails with the reason;
// none of them is taken for no record.
TEST_F(PromotedTest, Failures) {
  const revision::Revision rev = standbyRev("hash-1");
  // Creating a child under the record's path makes the record a directory. It exists, but it can't
  // be read as a regular file, removed or written over, so each call fails.
  ASSERT_TRUE(fs::MkdirAll(fs::Join(record(), "x"), 0700));
  auto unreadable = AppliesAsStandby(root, rev);
  ASSERT_FALSE(unreadable);
  // The file layer's message comes after the "read the promote record" wrap.
  EXPECT_EQ(unreadable.error().Text(), "read the promote record: read " + record() + ": not a regular file");
  Status dropped = DropPromoted(root, rev);
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().Text().starts_with("drop the promote record: ")) << dropped.error().Text();
  EXPECT_FALSE(RecordPromoted(root, rev));

  revision::Revision outside = rev;
  outside.InstallationID = "../inst-1";
  // An id that climbs out of the root, an empty id, and a nested id each fail in installDir before
  // any file is touched, so all three functions return the same text.
  for (const std::string& id : {std::string("../inst-1"), std::string(""), std::string("a/b")}) {
    SCOPED_TRACE(id);
    outside.InstallationID = id;
    const std::string want = "invalid installation id \"" + id + "\": must be a single path element";
    auto standby = AppliesAsStandby(root, outside);
    ASSERT_FALSE(standby);
    EXPECT_EQ(standby.error().Text(), want);
    Status recorded = RecordPromoted(root, outside);
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error().Text(), want);
    Status drop = DropPromoted(root, outside);
    ASSERT_FALSE(drop);
    EXPECT_EQ(drop.error().Text(), want);
  }
  // A primary revision reads nothing, so nothing there can stop it.
  revision::Revision primary = rev;
  // The blocked record path from above is still there; the primary still gets false because the
  // standby check comes before the read.
  primary.Values.clear();
  EXPECT_EQ(AppliesAsStandby(root, primary).value_or(true), false);
}

}  // namespace
}  // namespace tavrin::engine
