/*
 * Tests for reading and validating backup.json, mostly table-driven. runCases sends each document
 * through ParseBytes and checks the error text exactly, or by prefix when the expected text ends
 * in "*". StoreValidateTest builds Store values directly from a valid postgres store with one
 * field changed, so it sees Store::Validate's unlabelled messages. The remaining tests check that
 * every key reaches its field, how Streams maps continuous entries, how ParseDir tells a missing
 * file from an unreadable one in a scratch directory, and globToLike's escaping table.
 */
#include "internal/backup/backupjson.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "testing/testutil/deepjson.h"
#include "testing/testutil/matchers.h"
#include "testing/testutil/tempdir.h"

namespace tavrin::backup {
namespace {

using ::tavrin::testkit::NestedArrays;
using ::tavrin::testkit::TempDir;
using ::tavrin::testkit::TextOrPrefix;

// A version-1 document with the given stores and continuous entries.
std::string doc(std::string_view stores, std::string_view continuous = "[]") {
  // The parts are pasted in without escaping, so each must already be JSON array text: doc("[]")
  // gives {"version":1,"stores":[],"continuous":[]}.
  return R"({"version":1,"stores":)" + std::string(stores) + R"(,"continuous":)" + std::string(continuous) + "}";
}

// The smallest valid postgres store: postgres also needs a databases list (see "store rule
// labelled"). Pasting it twice gives the duplicate-name case.
constexpr std::string_view kPG = R"({"name":"db","engine":"postgres","dataClass":"db","databases":["app"]})";
// Valid without a databases list, because that list is required only on postgres (see "mysql
// without databases").
constexpr std::string_view kMySQL = R"({"name":"my","engine":"mysql","dataClass":"db"})";

struct Case {
  std::string name;
  std::string content;
  std::string want;  // exact error text; "parse backup.json: *" matches by prefix; empty: valid
};

// ASSERT_FALSE returns from runCases, not from the TEST, so a document that parses when it should
// fail skips every later case in the table.
void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto spec = ParseBytes(c.content);
    if (c.want.empty()) {
      // The error text is read only when there is an error; a valid result has none.
      EXPECT_TRUE(spec.has_value()) << c.name << ": " << (spec ? "" : spec.error().Text());
      continue;
    }
    ASSERT_FALSE(spec.has_value()) << c.name;
    EXPECT_THAT(spec.error().Text(), TextOrPrefix(c.want)) << c.name;
  }
}

// Every decoding failure starts with "parse backup.json: " and names the path of the offending
// key. Validation never runs after a decoding failure, as the version-7 case shows. In the depth
// case the unknown key "x" holds 100000 nested arrays, yet the depth error is reported rather than
// the unknown field, so depth is checked while parsing.
TEST(ParseBytesTest, Decoding) {
  runCases({
      {"not JSON", "version: 1", "parse backup.json: *"},
      {"empty", "", "parse backup.json: *"},
      {"not an object", "[1]", "parse backup.json: *"},
      {"unknown top-level key", R"({"version":1,"stores":[],"extra":true})",
       R"(parse backup.json: unknown field "extra")"},
      // Unknown keys fail before validation, even in an otherwise invalid document.
      {"unknown key beats validation", R"({"version":7,"bogus":1})", R"(parse backup.json: unknown field "bogus")"},
      {"unknown key inside a store", doc(R"([{"name":"db","engine":"postgres","dataClass":"db","x":1}])"),
       R"(parse backup.json: stores[0]: unknown field "x")"},
      {"unknown key deeper", doc(R"([{"name":"c","engine":"redis","dataClass":"db","connect":{"host":"h"}}])"),
       R"(parse backup.json: stores[0].connect: unknown field "host")"},
      {"wrong type", R"({"version":"1"})", "parse backup.json: version: *"},
      {"fractional version", R"({"version":1.5})", "parse backup.json: version: *"},
      {"trailing content is not examined", R"({"version":1,"stores":[]} this is not JSON {)", ""},
      {"second value is not examined", R"({"version":1,"stores":[]}{"version":2})", ""},
      {"nested too deep", R"({"version":1,"stores":[],"x":)" + NestedArrays(100000) + "}",
       "parse backup.json: parse error at byte 285: JSON nested deeper than 256 levels"},
  });
}

// Validation messages carry no "parse" prefix. "{}" reports version 0 because Version defaults to
// 0. A null "stores" counts as not given, even beside an empty volumes list, while an explicit []
// or one volume is enough. Store-level messages gain a "stores[i] (name): " label. A duplicate is
// reported at the index of its second occurrence.
TEST(ParseBytesTest, SpecRules) {
  runCases({
      {"version 2", R"({"version":2,"stores":[]})", "unsupported backup.json version 2 (want 1)"},
      {"empty object", "{}", "unsupported backup.json version 0 (want 1)"},
      {"nothing to protect", R"({"version":1})",
       "no stores and no volumes \u2014 nothing to protect (a stateless app ships an empty stores list explicitly)"},
      {"null stores count as absent", R"({"version":1,"stores":null,"volumes":{"files":[]}})",
       "no stores and no volumes \u2014 nothing to protect (a stateless app ships an empty stores list explicitly)"},
      {"explicit empty stores", R"({"version":1,"stores":[]})", ""},
      {"one volume, no stores", R"({"version":1,"volumes":{"files":["uploads"]}})", ""},
      {"name required", doc(R"([{"engine":"redis","dataClass":"db"}])"), "stores[0]: name required"},
      {"duplicate name", doc("[" + std::string(kPG) + "," + std::string(kPG) + "]"),
       R"(stores[1]: duplicate store name "db")"},
      {"store rule labelled", doc(R"([{"name":"db","engine":"postgres","dataClass":"db"}])"),
       "stores[0] (db): postgres store requires an explicit databases list (staging restore/verify/swap cannot run on "
       "a whole-cluster dump)"},
  });
}

// Both a postgres and a mysql store are declared so that an engine mismatch can be tested. Errors
// are indexed by continuous entry, and a repeated store is reported at its second entry.
TEST(ParseBytesTest, ContinuousRules) {
  const std::string stores = "[" + std::string(kPG) + "," + std::string(kMySQL) + "]";
  runCases({
      {"wal on postgres", doc(stores, R"([{"store":"db","mode":"wal"}])"), ""},
      {"binlog on mysql", doc(stores, R"([{"store":"my","mode":"binlog"}])"), ""},
      {"unknown store", doc(stores, R"([{"store":"nope","mode":"wal"}])"),
       R"(continuous[0]: references unknown store "nope")"},
      {"listed twice", doc(stores, R"([{"store":"db","mode":"wal"},{"store":"db","mode":"wal"}])"),
       R"(continuous[1]: store "db" is listed twice)"},
      {"unknown mode", doc(stores, R"([{"store":"db","mode":"pitr"}])"),
       R"(continuous[0]: unknown mode "pitr" (want wal, binlog or oplog))"},
      {"mode needs another engine", doc(stores, R"([{"store":"my","mode":"wal"}])"),
       R"(continuous[0]: mode "wal" needs a postgres store, "my" is mysql)"},
  });
}

// Store::Validate is called directly, so messages carry no "stores[i]" label and are compared
// exactly.
TEST(StoreValidateTest, Rules) {
  struct StoreCase {
    std::string name;
    Store store;
    std::string want;
  };
  // A fresh valid postgres store on every call, so no case sees another case's change.
  auto pg = [] {
    Store s;
    s.Name = "db";
    s.Engine = "postgres";
    s.DataClass = "db";
    s.Databases = {"app"};
    return s;
  };
  // Takes the Store by value, so each change applies to its own copy. change is any callable
  // taking Store&.
  auto with = [](Store s, auto change) {
    change(s);
    return s;
  };
  const StoreCase cases[] = {
      {"valid postgres", pg(), ""},
      {"unknown engine", with(pg(), [](Store& s) { s.Engine = "oracle"; }), R"(unknown engine "oracle")"},
      {"unknown data class", with(pg(), [](Store& s) { s.DataClass = "blob"; }), R"(unknown dataClass "blob")"},
      {"empty data class", with(pg(), [](Store& s) { s.DataClass = ""; }), R"(unknown dataClass "")"},
      {"access modes", with(pg(), [](Store& s) { s.Access.Mode = "compose-network"; }), ""},
      {"unknown access mode", with(pg(), [](Store& s) { s.Access.Mode = "tunnel"; }),
       R"(unknown access mode "tunnel")"},
      {"postgres without databases", with(pg(), [](Store& s) { s.Databases.clear(); }),
       "postgres store requires an explicit databases list (staging restore/verify/swap cannot run on a "
       "whole-cluster dump)"},
      {"postgres with a pattern instead",
       with(pg(),
            [](Store& s) {
              // A databasePattern stands in for the explicit databases list that postgres
              // otherwise requires.
              s.Databases.clear();
              s.DatabasePattern = "app_*";
            }),
       ""},
      {"pattern without asterisk", with(pg(), [](Store& s) { s.DatabasePattern = "app_db"; }),
       R"(databasePattern "app_db" must use a-z, 0-9, _ and at least one *)"},
      {"pattern with capital", with(pg(), [](Store& s) { s.DatabasePattern = "App_*"; }),
       R"(databasePattern "App_*" must use a-z, 0-9, _ and at least one *)"},
      {"pattern with dash", with(pg(), [](Store& s) { s.DatabasePattern = "app-*"; }),
       R"(databasePattern "app-*" must use a-z, 0-9, _ and at least one *)"},
      {"database pattern on mysql",
       with(pg(),
            [](Store& s) {
              // The pattern is well formed but tied to postgres, so the engine alone makes it
              // fail.
              s.Engine = "mysql";
              s.DatabasePattern = "app_*";
            }),
       "databasePattern is only supported on postgres stores"},
      {"bucket pattern on postgres", with(pg(), [](Store& s) { s.BucketPattern = "b-*"; }),
       "bucketPattern is only supported on minio stores"},
      {"minio bucket",
       with(pg(),
            [](Store& s) {
              // The Databases list left over from pg() does not make a minio store fail.
              s.Engine = "minio";
              s.DataClass = "files";
              s.Bucket = "b";
            }),
       ""},
      {"minio bucket pattern",
       with(pg(),
            [](Store& s) {
              // Bucket patterns allow "." and "-", which database patterns refuse.
              s.Engine = "minio";
              s.DataClass = "files";
              s.BucketPattern = "tenant-*.data";
            }),
       ""},
      {"minio bucket pattern underscore",
       with(pg(),
            [](Store& s) {
              // "_" is allowed in database patterns but refused in bucket patterns.
              s.Engine = "minio";
              s.DataClass = "files";
              s.BucketPattern = "t_*";
            }),
       R"(bucketPattern "t_*" must use a-z, 0-9, ., - and at least one *)"},
      {"minio without bucket",
       with(pg(),
            [](Store& s) {
              // Neither a bucket nor a bucketPattern is given.
              s.Engine = "minio";
              s.DataClass = "files";
            }),
       "minio store requires a bucket or a bucketPattern"},
      {"minio with both",
       with(pg(),
            [](Store& s) {
              // A minio store must give exactly one of the two.
              s.Engine = "minio";
              s.Bucket = "b";
              s.BucketPattern = "b*";
            }),
       "minio store takes a bucket or a bucketPattern, not both"},
      {"redis cache",
       with(pg(),
            [](Store& s) {
              // The Databases list left from pg() is accepted on redis too.
              s.Engine = "redis";
              s.RedisRole = "cache";
            }),
       ""},
      {"redis unknown role",
       with(pg(),
            [](Store& s) {
              // "queue" is not a redis role the format allows.
              s.Engine = "redis";
              s.RedisRole = "queue";
            }),
       R"(unknown redisRole "queue")"},
      {"role not examined on mongo",
       with(pg(),
            [](Store& s) {
              // RedisRole is examined only on redis stores, so a mongo store with an unknown role
              // still passes.
              s.Engine = "mongo";
              s.RedisRole = "queue";
            }),
       ""},
      {"mysql without databases",
       with(pg(),
            [](Store& s) {
              // Only postgres requires an explicit databases list.
              s.Engine = "mysql";
              s.Databases.clear();
            }),
       ""},
  };
  // This ASSERT_FALSE ends the whole TEST, so a case that passes when it should fail skips all
  // later cases.
  for (const auto& c : cases) {
    auto st = c.store.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << (st ? "" : st.error().Text());
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Text(), c.want) << c.name;
    }
  }
}

// One document sets every key, so a wrong key name or a field left unfilled shows up. Connect and
// Min are optional and must stay absent where the document omits them.
TEST(ParseBytesTest, ReadsEveryField) {
  auto spec = ParseBytes(R"({
    "version": 1,
    "quiesceOrder": {"app": ["web", "worker"]},
    "stores": [
      {"name": "db", "engine": "postgres", "service": "postgres", "access": {"mode": "loopback"},
       "dataClass": "db", "databases": ["app", "audit"],
       "connect": {"user": "u", "userSecret": "US", "passwordSecret": "PS", "port": 5433, "endpoint": "e"}},
      {"name": "files", "engine": "minio", "dataClass": "files", "bucket": "uploads"}
    ],
    "excludeStores": ["tmp"],
    "volumes": {"files": ["media"]},
    "assertions": [{"kind": "rows", "engine": "postgres", "database": "app", "query": "select 1", "min": 1},
                   {"kind": "ping", "query": "select 1"}],
    "smokeCheck": ["curl"],
    "continuous": [{"store": "db", "mode": "wal"}]
  })");
  // gtest evaluates the streamed message only when the assertion fails, so error() is read only
  // when there is an error.
  ASSERT_TRUE(spec.has_value()) << spec.error().Text();
  EXPECT_EQ(spec->QuiesceOrder.App, (std::vector<std::string>{"web", "worker"}));
  ASSERT_EQ(spec->Stores.size(), 2u);
  EXPECT_EQ(spec->Stores[0].Access.Mode, "loopback");
  ASSERT_TRUE(spec->Stores[0].Connect);
  EXPECT_EQ(spec->Stores[0].Connect->Port, 5433);
  EXPECT_FALSE(spec->Stores[1].Connect);
  EXPECT_EQ(spec->ExcludeStores, std::vector<std::string>{"tmp"});
  EXPECT_EQ(spec->Volumes.Files, std::vector<std::string>{"media"});
  ASSERT_EQ(spec->Assertions.size(), 2u);
  EXPECT_EQ(spec->Assertions[0].Min, 1);
  EXPECT_FALSE(spec->Assertions[1].Min.has_value());
  EXPECT_EQ(spec->SmokeCheck, std::vector<std::string>{"curl"});
  // The single wal entry on "db" maps to postgres through the continuous-mode table.
  EXPECT_EQ(spec->Streams(), (std::map<std::string, std::string>{{"db", "postgres"}}));
}

// A default Spec has no continuous entries, so Streams gives none. Of the five entries, "pitr"
// maps to "", and the second "db" entry (binlog to mysql) replaces the first (wal to postgres).
// That leaves four keys, with no check that "x" is a real store.
TEST(SpecTest, Streams) {
  Spec s;
  EXPECT_FALSE(s.Streams().has_value());
  s.Continuous = {{"db", "wal"}, {"my", "binlog"}, {"m", "oplog"}, {"x", "pitr"}, {"db", "binlog"}};
  EXPECT_EQ(s.Streams(),
            (std::map<std::string, std::string>{{"db", "mysql"}, {"my", "mysql"}, {"m", "mongo"}, {"x", ""}}));
}

// All steps share one scratch directory and run in order: the missing-file checks come before
// backup.json is written. The unreadable case uses its own subdirectory, so it does not interfere
// with the later writes.
TEST(ParseDirTest, Files) {
  TempDir scratch("backup-spec");
  const std::string& dir = scratch.path();
  ASSERT_FALSE(dir.empty());

  auto missing = ParseDir(dir);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNoBackupSpec));
  EXPECT_EQ(missing.error().Text(), "bundle has no backup.json (not DR-capable)");

  // A directory that does not exist also counts as "no spec".
  auto noDir = ParseDir(fs::Join(dir, "absent"));
  ASSERT_FALSE(noDir.has_value());
  EXPECT_TRUE(Is(noDir.error(), ErrNoBackupSpec));

  // A directory where the file should be cannot be read: a read error, not "no spec".
  ASSERT_TRUE(fs::MkdirAll(fs::Join({dir, "odd", "backup.json"}), 0700).has_value());
  auto unreadable = ParseDir(fs::Join(dir, "odd"));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_FALSE(Is(unreadable.error(), ErrNoBackupSpec));
  // Only the prefix is checked, because the rest of the text is the system's read error.
  EXPECT_TRUE(unreadable.error().Text().starts_with("read backup.json: ")) << unreadable.error().Text();

  ASSERT_TRUE(fs::WriteFile(fs::Join(dir, "backup.json"), doc("[" + std::string(kPG) + "]"), 0600).has_value());
  auto ok = ParseDir(dir);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->Stores.at(0).Name, "db");

  // Overwriting with version 2 shows that ParseDir returns a validation error with the same text
  // as ParseBytes, with no read or parse prefix.
  ASSERT_TRUE(fs::WriteFile(fs::Join(dir, "backup.json"), R"({"version":2,"stores":[]})", 0600).has_value());
  auto invalid = ParseDir(dir);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().Text(), "unsupported backup.json version 2 (want 1)");
}

// Traces: "app_*" escapes "_" and then turns "*" into "%", giving app\_%. "%*" gives \%%, and a
// backslash is doubled. "-" and "." pass through unchanged.
TEST(GlobToLikeTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"app_*", R"(app\_%)"},
      {"%*", R"(\%%)"},
      {R"(a\b)", R"(a\\b)"},
      {"**", "%%"},
      {"plain", "plain"},
      {"", ""},
      {"tenant-*.data", "tenant-%.data"},
  };
  // Each comparison is labelled with its glob, so a failing row can be found.
  for (const auto& [glob, want] : cases) {
    EXPECT_EQ(globToLike(glob), want) << glob;
  }
}

}  // namespace
}  // namespace tavrin::backup
