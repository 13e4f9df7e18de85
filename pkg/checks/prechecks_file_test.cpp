/*
 * Tests prechecks.json decoding and validation through ParseBytes and ParseDir. A table of texts
 * pins down which inputs pass and the leading words of each error. Decoder errors carry the "parse
 * prechecks.json: " prefix, while Validate errors carry none. Further tests cover the order in
 * which duplicate key spellings apply, how an entry's ops decide AppliesTo, and how ParseDir
 * treats a missing file, a missing directory and an unreadable path in a temporary directory.
 */
#include "pkg/checks/prechecks_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/base/files.h"

namespace tavrin::checks {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(PrechecksFile, ParsesEveryField) {
  auto spec = ParseBytes(R"({"version": 1, "checks": [
    {"id": "path", "check": "min-from-version", "ops": ["UPGRADE", "*"],
     "params": {"minFrom": "2.1", "nested": {"Any": [1, null]}, "n": 3}},
    {"id": "b", "check": "disk-space"}
  ]})");
  ASSERT_TRUE(spec) << spec.error().Text();
  ASSERT_EQ(spec->Checks.size(), 2u);
  EXPECT_EQ(spec->Version, 1);
  const SpecEntry& e = spec->Checks[0];
  EXPECT_EQ(e.ID, "path");
  EXPECT_EQ(e.Check, "min-from-version");
  EXPECT_EQ(e.Ops, (std::vector<std::string>{"UPGRADE", "*"}));
  // Params hold compact JSON text. The string keeps its quotes, the nested object loses its
  // spaces, and std::map orders the keys alphabetically rather than in document order.
  EXPECT_EQ(e.Params, (ParamMap{{"minFrom", "\"2.1\""}, {"n", "3"}, {"nested", R"({"Any":[1,null]})"}}));
  // The second entry names neither ops nor params, so both stay empty and it applies to every op.
  EXPECT_TRUE(spec->Checks[1].Ops.empty());
  EXPECT_TRUE(spec->Checks[1].Params.empty());
}

// Each text with the outcome: "" for a valid file, else the start of the
// error (the decoder's own words after "parse prechecks.json: " are free).
TEST(PrechecksFile, Cases) {
  struct Case {
    std::string name, text, err;
  };
  // Valid cases show that the check name and the reuse of a built-in id are left unchecked here.
  // Error cases show that decoding problems beat Validate problems, and that 1.0 and 1e0 are not
  // integers.
  const Case cases[] = {
      {"no checks", R"({"version": 1})", ""},
      {"null checks", R"({"version": 1, "checks": null})", ""},
      {"keys in any letter case", R"({"VERSION": 1, "Checks": [{"ID": "a", "cHeCk": "memory", "Ops": null,
        "PARAMS": {"minFrom": 1}}]})",
       ""},
      {"text after the value is not read", R"({"version": 1} trailing {garbage)", ""},
      {"every known op", R"({"version": 1, "checks": [{"id": "a", "check": "x", "ops": ["UPGRADE", "SCALE",
        "RECONFIGURE", "RETRY", "SNAPSHOT", "SYNC_FILES", "SHIP_LOG", "HYDRATE", "VERIFY", "PROMOTE", "FENCE",
        "DRILL", "PRUNE", "DR_PROBE", "*"]}]})",
       ""},
      {"an id reused from a built-in", R"({"version": 1, "checks": [{"id": "memory", "check": "memory"}]})", ""},
      {"a check no built-in has", R"({"version": 1, "checks": [{"id": "a", "check": "nope"}]})", ""},
      {"empty file", "", "parse prechecks.json: "},
      {"blank file", "  \n", "parse prechecks.json: "},
      {"not an object", "[1]", "parse prechecks.json: expected object, got array"},
      {"version as text", R"({"version": "1"})", "parse prechecks.json: version: expected integer, got string"},
      {"version with fraction", R"({"version": 1.5})", "parse prechecks.json: version: expected integer"},
      {"version 1.0", R"({"version": 1.0})", "parse prechecks.json: version: expected integer"},
      {"version 1e0", R"({"version": 1e0})", "parse prechecks.json: version: expected integer"},
      {"unknown top key", R"({"version": 1, "name": "x"})", "parse prechecks.json: unknown field \"name\""},
      {"unknown entry key", R"({"version": 1, "checks": [{"id": "a", "check": "b", "name": "x"}]})",
       "parse prechecks.json: checks[0]: unknown field \"name\""},
      {"params not an object", R"({"version": 1, "checks": [{"id": "a", "check": "b", "params": [1]}]})",
       "parse prechecks.json: checks[0].params: expected object, got array"},
      {"ops not a list", R"({"version": 1, "checks": [{"id": "a", "check": "b", "ops": "UPGRADE"}]})",
       "parse prechecks.json: checks[0].ops: expected array, got string"},
      {"entry not an object", R"({"version": 1, "checks": [7]})",
       "parse prechecks.json: checks[0]: expected object, got number"},
      {"unterminated", R"({"version": 1, "checks": [)", "parse prechecks.json: "},
      {"missing version", R"({"checks": []})", "unsupported prechecks.json version 0 (want 1)"},
      {"version 2", R"({"version": 2})", "unsupported prechecks.json version 2 (want 1)"},
      {"empty id", R"({"version": 1, "checks": [{"check": "b"}]})", "checks[0]: id required"},
      {"duplicate id", R"({"version": 1, "checks": [{"id": "a", "check": "b"}, {"id": "c", "check": "b"},
        {"id": "a", "check": "b"}]})",
       "checks[2]: duplicate id \"a\""},
      {"empty check", R"({"version": 1, "checks": [{"id": "a"}]})", "checks[0] (a): check required"},
      {"lower-case op", R"({"version": 1, "checks": [{"id": "a", "check": "b", "ops": ["upgrade"]}]})",
       "checks[0] (a): unknown op \"upgrade\""},
      {"pseudo op", R"({"version": 1, "checks": [{"id": "a", "check": "b", "ops": ["SCALE", "@declared"]}]})",
       "checks[0] (a): unknown op \"@declared\""},
      {"null entry", R"({"version": 1, "checks": [null]})", "checks[0]: id required"},
      {"first failing entry wins", R"({"version": 1, "checks": [{"id": "a", "check": "b", "ops": ["X"]},
        {"id": ""}]})",
       "checks[0] (a): unknown op \"X\""},
  };
  // For failures only the start of the text is compared, so the decoder's wording after the prefix
  // may change. ASSERT_FALSE ends the whole test at the first text that parses when it should not.
  for (const Case& c : cases) {
    auto got = ParseBytes(c.text);
    if (c.err.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_THAT(got.error().Text(), StartsWith(c.err)) << c.name;
    }
  }
}

TEST(PrechecksFile, LaterSpellingOfAKeyWins) {
  // "ID" comes after "id", so the entry's ID is "b". "OPS": null comes after "ops", so it empties
  // the earlier ["SCALE"].
  auto spec = ParseBytes(R"({"version": 1, "checks": [{"id": "a", "ID": "b", "check": "c",
    "ops": ["SCALE"], "OPS": null}]})");
  ASSERT_TRUE(spec) << spec.error().Text();
  EXPECT_EQ(spec->Checks[0].ID, "b");
  EXPECT_TRUE(spec->Checks[0].Ops.empty());
}

TEST(PrechecksFile, EntryAppliesTo) {
  // Aggregate order is ID, Check, Ops, Params, so this entry starts with no ops.
  SpecEntry e{"a", "b", {}, {}};
  EXPECT_TRUE(e.AppliesTo("UPGRADE"));
  // With no ops, even an empty op name matches.
  EXPECT_TRUE(e.AppliesTo(""));
  e.Ops = {"*"};
  EXPECT_TRUE(e.AppliesTo("RETRY"));
  e.Ops = {"SCALE"};
  EXPECT_TRUE(e.AppliesTo("SCALE"));
  EXPECT_FALSE(e.AppliesTo("UPGRADE"));
  // Op names compare exactly, without folding case.
  EXPECT_FALSE(e.AppliesTo("scale"));
}

TEST(PrechecksFile, ParseDir) {
  auto dir = fs::MakeTempDir("spec");
  ASSERT_TRUE(dir) << dir.error().Text();

  // A fresh temporary directory has no prechecks.json, so the result must be ErrNoPrechecks
  // itself.
  auto missing = ParseDir(*dir);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(ErrNoPrechecks));
  // A directory that does not exist is reported the same way as a missing file.
  auto absentDir = ParseDir(fs::Join(*dir, "nope"));
  ASSERT_FALSE(absentDir);
  EXPECT_TRUE(absentDir.error().SameAs(ErrNoPrechecks));

  const std::string path = fs::Join(*dir, "prechecks.json");
  ASSERT_TRUE(fs::WriteFile(path, R"({"version": 1, "checks": [{"id": "a", "check": "memory"}]})", 0600));
  auto ok = ParseDir(*dir);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Checks.size(), 1u);

  // Version 3 decodes cleanly, so Validate's error comes back whole with no "parse" prefix.
  ASSERT_TRUE(fs::WriteFile(path, R"({"version": 3})", 0600));
  auto bad = ParseDir(*dir);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unsupported prechecks.json version 3 (want 1)");

  // A file that exists but cannot be read is not "no prechecks".
  ASSERT_TRUE(fs::Remove(path));
  // A directory sitting at the file's path makes the read fail with an error other than not-exist.
  // That error must be wrapped rather than mistaken for "no prechecks".
  ASSERT_TRUE(fs::MkdirAll(path, 0700));
  auto unreadable = ParseDir(*dir);
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(Is(unreadable.error(), ErrNoPrechecks));
  EXPECT_THAT(unreadable.error().Text(), StartsWith("read prechecks.json: "));
  // The wrapped error keeps the failing path in its text.
  EXPECT_THAT(unreadable.error().Text(), HasSubstr(path));
  EXPECT_TRUE(fs::RemoveAll(*dir));
}

}  // namespace
}  // namespace tavrin::checks
