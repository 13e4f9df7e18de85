// The readers of the cluster steps' logs as tables, with their odd cases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/backup/binlog/cluster/cluster_catalog.h"
#include "internal/backup/binlog/cluster/cluster_pitr.h"
#include "internal/backup/binlog/cluster/cluster_shipper.h"
#include "internal/backup/binlog/cluster/cluster_standby.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "testing/testutil/matchers.h"

namespace tavrin::binlog {
namespace {

using ::tavrin::testkit::TextOrPrefix;

// ---- ship ----

TEST(ClusterShipParse, Walk) {
  // An empty err means the walk must parse to exactly newest and end.
  struct Case {
    std::string name, log;
    std::string newest;
    std::int64_t end;
    std::string err;  // exact, or a prefix ending in "*"
  };
  // The error quotes the log, cut to its first 2000 characters plus "…", and this 3000-character
  // log shows the cut.
  const std::string big(3000, 'x');
  // Surrounding blanks and "\r" are trimmed, and a later #newest overrides an earlier one. The end
  // must be a decimal from 0 to 281474976710656, and leading zeros are accepted. A walk missing
  // either line fails and quotes the log.
  std::vector<Case> cases = {
      {"plain", "#files 3\n#newest mariadb-bin.000003\n#end 1234\n", "mariadb-bin.000003", 1234, ""},
      {"blanks around lines", "  #newest a.000001  \r\n\t#end 4 \n", "a.000001", 4, ""},
      {"the later newest wins", "#newest a.000001\n#end 9\n#newest a.000002\n", "a.000002", 9, ""},
      {"end 0 is accepted", "#newest a.000001\n#end 0\n", "a.000001", 0, ""},
      {"the largest offset", "#newest a.000001\n#end 281474976710656\n", "a.000001", 281474976710656, ""},
      {"leading zeros", "#newest a.000001\n#end 0012\n", "a.000001", 12, ""},
      {"no end", "#newest a.000001\n", "", 0, "unexpected binlog walk: #newest a.000001"},
      {"a newest that is no binlog name", "#newest --defaults-file=/x\n#end 5\n", "", 0,
       "the binlog walk names \"--defaults-file=/x\" as the newest binlog, which is not a binlog name"},
      {"no newest", "#end 5\n", "", 0, "unexpected binlog walk: #end 5"},
      {"empty", "", "", 0, "unexpected binlog walk: "},
      {"a long log is cut", big, "", 0, "unexpected binlog walk: " + big.substr(0, 2000) + "…"},
  };
  // The end becomes the ship's position and its lag: only a decimal offset
  // in range is one, and anything else fails naming the line.
  for (const std::string end : {"lots", "nan", "inf", "1e300", "1e3", "4.0", "9223372036854775808", "281474976710657",
                                "0x10", "-1", "+5", "-0", "5 6", "5\x01"}) {
    // Each bad line comes before a valid "#end 4", so parsing must fail at the first bad end and
    // not let the later good one replace it.
    const std::string line = "#end " + end;
    // The message quotes the trimmed line. For "5 6", it quotes "#end 5 6".
    cases.push_back({"end " + end, "#newest a.000001\n" + line + "\n#end 4\n", "", 0,
                     "step output line " + Quote(TrimSpace(line)) + ": not an offset from 0 to 281474976710656"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseWalk(c.log);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      // TextOrPrefix compares exactly, or as a prefix when the expected text ends in "*".
      EXPECT_THAT(got.error().Text(), TextOrPrefix(c.err));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Newest, c.newest);
    EXPECT_EQ(got->End, c.end);
  }
}

// A store plan named "Orders_DB" on image mariadb:10.6. The step logs below use "orders-db" in
// their keys for this store.
backup::StorePlan ordersPlan() {
  backup::StorePlan sp;
  sp.Spec.Name = "Orders_DB";
  sp.Image = "mariadb:10.6";
  sp.Target.Host = "db";
  return sp;
}

// ParseEnsure combines the primary's status log with the optional claim ("local-") and size
// ("size-") steps.
TEST(ClusterShipParse, Ensure) {
  const ClusterBinlogShipper sh{.PairingID = "P1", .Store = ordersPlan()};
  // The first line holds the server version and a flag. Each later row holds a binlog's name, its
  // size and a third column.
  const std::string status = "10.11.7-MariaDB-log\t1\nmariadb-bin.000001\t1000\tNo\nmariadb-bin.000002\t500\tNo\n";
  struct Case {
    std::string name;
    backup::StepLogs logs;
    std::string start, purged, err;
    std::int64_t size;
  };
  // An empty or missing claim starts at the primary's last listed binlog. A claim the primary
  // still lists starts there, and one it no longer lists also sets Purged. A claim that looks like
  // an option, or holds two names, is refused. A size that is no number becomes 0 without an
  // error.
  const std::vector<Case> cases = {
      {"empty claim: the primary's current",
       {{"binlog-orders-db", status}, {"local-orders-db", ""}},
       "mariadb-bin.000002",
       "",
       "",
       0},
      {"a claim binlog the primary lists",
       {{"binlog-orders-db", status}, {"local-orders-db", "mariadb-bin.000001\n"}},
       "mariadb-bin.000001",
       "",
       "",
       0},
      {"a claim binlog the primary purged",
       {{"binlog-orders-db", status}, {"local-orders-db", "mariadb-bin.000000\n"}},
       "mariadb-bin.000000",
       "mariadb-bin.000000",
       "",
       0},
      {"no local step at all", {{"binlog-orders-db", status}}, "mariadb-bin.000002", "", "", 0},
      // The claim's newest name goes to the receiver's command line.
      {"a claim name that reads as an option",
       {{"binlog-orders-db", status}, {"local-orders-db", "-x.000001\n"}},
       "",
       "",
       "the shipper's claim reports \"-x.000001\" as its newest binlog, which is not one binlog name",
       0},
      {"two claim names",
       {{"binlog-orders-db", status}, {"local-orders-db", "mariadb-bin.000001\nmariadb-bin.000002\n"}},
       "",
       "",
       "the shipper's claim reports \"mariadb-bin.000001\\nmariadb-bin.000002\" as its newest binlog, which is "
       "not one binlog name",
       0},
      {"size",
       {{"binlog-orders-db", status}, {"size-orders-db", " 123456789\n"}},
       "mariadb-bin.000002",
       "",
       "",
       123456789},
      {"a size that is no number",
       {{"binlog-orders-db", status}, {"size-orders-db", "ERROR 1045"}},
       "mariadb-bin.000002",
       "",
       "",
       0},
      {"an access-denied listing",
       {{"binlog-orders-db", "10.11.7-MariaDB\t1\nERROR 1227 (42000): Access denied\n"}},
       "",
       "",
       "the primary lists no binary logs",
       0},
      {"binary logging off",
       {{"binlog-orders-db", "10.11.7-MariaDB\t0\nERROR 1381: You are not using binary logging\n"}},
       "",
       "",
       "binary logging is off on the primary (log_bin)",
       0},
      {"no status log", {}, "", "", "unexpected answer reading the primary: ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = sh.ParseEnsure(c.logs);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      // These errors are compared exactly, with no prefix form.
      EXPECT_EQ(got.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Start, c.start);
    EXPECT_EQ(got->Purged, c.purged);
    EXPECT_EQ(got->Size, c.size);
    // Every success case expects the image rebuilt from the primary's version:
    // "10.11.7-MariaDB-log" turns the plan's mariadb:10.6 into mariadb:10.11.
    EXPECT_EQ(got->Image, "mariadb:10.11");
    EXPECT_EQ(got->Server.Version, "10.11.7-MariaDB-log");
  }
}

TEST(ClusterShipParse, ShipResult) {
  EnsuredBinlog ensured;
  // Binlog sizes 1000, 500 and 300. Lag is counted over these sizes from the walk's position.
  ensured.Server.Logs = {{"a.000001", 1000}, {"a.000002", 500}, {"a.000003", 300}};
  // The id in "snapshot … saved" becomes the segment's ObjectKey.
  const std::string backupLog = "open repository\nsnapshot 1a2b3c4d saved\n";
  struct Case {
    std::string name;
    std::int64_t capMB;
    backup::StepLogs logs;
    Status runErr;
    std::string purged;
    std::string err;
    backup::LogSegment want;
  };
  const Status ok{};
  const Status failed = Fail("dr step \"backup\" failed: exit status 1");
  // restic's output when it saves a snapshot but cannot read one file.
  const std::string kIncomplete =
      "no parent snapshot found, will read all files\n"
      "error: open /binlog/a.000001: permission denied\n\n"
      "Files:           1 new,     0 changed,     0 unmodified\n"
      "Dirs:            1 new,     0 changed,     0 unmodified\n"
      "Added to the repository: 721 B (686 B stored)\n\n"
      "processed 1 files, 2 B in 0:00\n"
      "snapshot 72cfedb2 saved\n"
      "Warning: at least one source file could not be read\n";
  // The engine quotes the failed step's whole log when it is this short.
  const std::string incompleteText = "step backup failed: " + std::string(TrimSpace(kIncomplete));
  const Status incomplete = Fail(incompleteText);
  // Lag sums what remains of the newest file and every later one: 500-400 + 300 = 400. An end of
  // 600 is past the 500-byte file, so that file counts 0 and the lag is 300. LocalWalBytes is #kib
  // × 1024, so 8 gives 8192. A purged newest is "lost" and has no lag. On failure, the local bytes
  // are appended to the error: 2048 KiB is 2097152, which is not over a 2 MB cap, but is over a 1
  // MB cap.
  const std::vector<Case> cases = {
      {"lag over the primary's list",
       0,
       {{"list", "#kib 8\n"}, {"walk", "#newest a.000002\n#end 400\n"}, {"backup", backupLog}},
       ok,
       "",
       "",
       {.ObjectKey = "1a2b3c4d",
        .Position = "a.000002:400",
        .Store = "Orders_DB",
        .LagBytes = 400,
        .LocalWalBytes = 8192,
        .Engine = "mysql"}},
      {"an end past the primary's size counts 0",
       0,
       {{"list", "#kib 8\n"}, {"walk", "#newest a.000002\n#end 600\n"}, {"backup", backupLog}},
       ok,
       "",
       "",
       {.ObjectKey = "1a2b3c4d",
        .Position = "a.000002:600",
        .Store = "Orders_DB",
        .LagBytes = 300,
        .LocalWalBytes = 8192,
        .Engine = "mysql"}},
      {"a purged newest: lost, no lag",
       0,
       {{"list", "#kib 1\n"}, {"walk", "#newest a.000000\n#end 4\n"}, {"backup", backupLog}},
       ok,
       "a.000000",
       "",
       {.ObjectKey = "1a2b3c4d",
        .Position = "a.000000:4",
        .Store = "Orders_DB",
        .WalStatus = "lost",
        .LocalWalBytes = 1024,
        .Engine = "mysql"}},
      {"failed after the list: local bytes, under the cap",
       2,
       {{"list", "#kib 2048\n"}},
       failed,
       "",
       "dr step \"backup\" failed: exit status 1; localWalBytes=2097152",
       {}},
      {"failed after the list: local bytes, over the cap",
       1,
       {{"list", "#kib 2048\n"}},
       failed,
       "",
       "dr step \"backup\" failed: exit status 1; localWalBytes=2097152; localWalOverCap=true",
       {}},
      {"failed before the list", 0, {}, failed, "", "dr step \"backup\" failed: exit status 1", {}},
      // restic saved a snapshot that lacks a binlog it could not read, and
      // ended with status 3: no segment, as on a compose host, and the
      // claim's size for the platform.
      {"a snapshot saved with status 3",
       0,
       {{"list", "#kib 12\n"},
        {"walk", "#files a.000001,a.000002\n#newest a.000002\n#end 400\n"},
        {"repo", ""},
        {"backup", kIncomplete}},
       incomplete,
       "",
       incompleteText + "; localWalBytes=12288",
       {}},
      {"a walk without an end",
       0,
       {{"list", "#kib 1\n"}, {"walk", "#newest a.000001\n"}},
       ok,
       "",
       "unexpected binlog walk: #newest a.000001",
       {}},
      {"no snapshot id",
       0,
       {{"list", "#kib 1\n"}, {"walk", "#newest a.000001\n#end 4\n"}, {"backup", "Fatal"}},
       ok,
       "",
       "*",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh shipper for each case carries its cap. ensured is copied so that Purged does not
    // leak between cases.
    const ClusterBinlogShipper sh{.Store = ordersPlan(), .LocalCapMB = c.capMB};
    EnsuredBinlog e = ensured;
    e.Purged = c.purged;
    auto got = sh.ShipResult(c.logs, c.runErr, e);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Text(), TextOrPrefix(c.err));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    // Compares the whole segment. The streamed fields help read a mismatch.
    EXPECT_EQ(*got, c.want) << "lag " << got->LagBytes << " local " << got->LocalWalBytes << " status "
                            << got->WalStatus << " position " << got->Position;
  }
  // A pod failure without a list step is handed on as the very same error.
  const Status cause = Fail("pod vanished");
  // Without logs, the run's error must come back as the very same error object, not just the same
  // text.
  auto same = ClusterBinlogShipper{.Store = ordersPlan()}.ShipResult({}, cause, ensured);
  ASSERT_FALSE(same);
  EXPECT_TRUE(same.error().SameAs(cause.error()));
}

TEST(ClusterShipParse, LocalCap) {
  // A cap of 0 or below falls back to 10737418240 bytes (10 × 1024³). Otherwise MB means 1048576
  // bytes.
  EXPECT_EQ(ClusterBinlogShipper{.LocalCapMB = 0}.localCapBytes(), 10737418240);
  EXPECT_EQ(ClusterBinlogShipper{.LocalCapMB = -3}.localCapBytes(), 10737418240);
  EXPECT_EQ(ClusterBinlogShipper{.LocalCapMB = 1}.localCapBytes(), 1048576);
  EXPECT_EQ(ClusterBinlogShipper{.LocalCapMB = 20480}.localCapBytes(), 20480LL * 1048576);
}

// ---- catalog ----

ClusterBinlogStandby sbNamed(const std::string& name, std::int64_t epoch = 1) {
  // A standby of pairing "P1" at the given epoch, on a copy of ordersPlan renamed to name.
  ClusterBinlogStandby sb{.PairingID = "P1", .Epoch = epoch};
  sb.Store = ordersPlan();
  sb.Store.Spec.Name = name;
  return sb;
}

// One base tagged for pairing P1 and store "orders". Its total_bytes_processed of 4096 is what
// BaseBytes returns.
const char* kBases =
    R"([{"time":"2024-05-01T10:00:00Z","id":"b1aaaaaa0000","short_id":"b1aaaaaa","tags":["base","pairing-P1","store-orders"],"summary":{"total_bytes_processed":4096}}])";
// Ships of epochs 1 and 12 show that epoch tags match exactly, not by prefix.
const char* kShips =
    R"([{"time":"2024-05-01T10:30:00Z","id":"s1000000","short_id":"s1000000","tags":["binlog","epoch-1","store-orders"]},)"
    R"({"time":"2024-05-01T10:40:00Z","id":"s1200000","short_id":"s1200000","tags":["binlog","epoch-12","store-orders"]}])";
// A base meta at mariadb-bin.000003:1234 from server 10.11.7, used for the image choice below.
const char* kMeta =
    R"({"store":"orders","engine":"mysql","serverVersion":"10.11.7-MariaDB","binlogFile":"mariadb-bin.000003","binlogPos":1234,"position":"mariadb-bin.000003:1234","format":"sql","file":"databases.sql"})";

TEST(ClusterCatalogParse, Table) {
  const std::vector<ClusterBinlogStandby> one = {sbNamed("orders")};
  // A cursor answer: a version line, then one row of seven tab-separated fields.
  const std::string row = "10.11.7-MariaDB\nP1\t1\tb1aaaaaa\tmariadb-bin.000004\t777\ts1000000\t0\n";
  struct Case {
    std::string name;
    backup::StepLogs logs;
    std::string err;  // exact, or a prefix ending in "*"
    bool meta = false;
    bool cursor = false;
    std::string version{};
  };
  // Builds the bases and ships logs, with the case's extra step logs added on top.
  auto with = [&](std::map<std::string, std::string> extra) {
    backup::StepLogs logs = {{"bases", kBases}, {"binlogs-orders", kShips}};
    for (auto& [k, v] : extra) logs[k] = v;
    return logs;
  };
  // A meta that fails any check is dropped without an error: a position below 4 or past
  // 281474976710656, a path, a name without a sequence number, text that is not JSON, or a warning
  // before the JSON. A cursor of one line gives only a version. An empty cursor, or a malformed
  // row, is an error, and so is a missing ships or bases log.
  const std::vector<Case> cases = {
      {"meta and cursor", with({{"meta-orders", kMeta}, {"cursor-orders", row}}), "", true, true, "10.11.7-MariaDB"},
      {"#nometa", with({{"meta-orders", "#nometa\n"}}), "", false},
      {"a meta at position 3", with({{"meta-orders", R"({"binlogFile":"mariadb-bin.000003","binlogPos":3})"}}), "",
       false},
      {"a meta at position 4", with({{"meta-orders", R"({"binlogFile":"mariadb-bin.000003","binlogPos":4})"}}), "",
       true},
      {"a meta at the largest offset",
       with({{"meta-orders", R"({"binlogFile":"mariadb-bin.000003","binlogPos":281474976710656})"}}), "", true},
      {"a meta past the largest offset",
       with({{"meta-orders", R"({"binlogFile":"mariadb-bin.000003","binlogPos":281474976710657})"}}), "", false},
      {"a meta at 2^63 - 1",
       with({{"meta-orders", R"({"binlogFile":"mariadb-bin.000003","binlogPos":9223372036854775807})"}}), "", false},
      {"a meta naming a path", with({{"meta-orders", R"({"binlogFile":"../../etc/passwd","binlogPos":4})"}}), "",
       false},
      {"a meta file without a sequence number", with({{"meta-orders", R"({"binlogFile":"mysql-bin","binlogPos":99})"}}),
       "", false},
      {"a meta that is no JSON", with({{"meta-orders", "{not json"}}), "", false},
      {"a restic warning before the meta", with({{"meta-orders", "warning: cache\n" + std::string(kMeta)}}), "", false},
      {"a cursor of one line: version, no row", with({{"cursor-orders", "10.6.1-MariaDB\n"}}), "", false, false,
       "10.6.1-MariaDB"},
      {"an empty cursor answer", with({{"cursor-orders", ""}}),
       R"(read the binlog cursor of store "orders": the standby answered no version)"},
      {"a row of six fields", with({{"cursor-orders", "10.6\nP1\t1\tb\tf.000001\t4\tx\n"}}),
       "read the binlog cursor of store \"orders\": unexpected binlog cursor: P1\t1\tb\tf.000001\t4\tx"},
      {"a row whose epoch is no number", with({{"cursor-orders", "10.6\nP1\tone\tb\tf.000001\t4\t\t0\n"}}),
       "read the binlog cursor of store \"orders\": unexpected binlog cursor: *"},
      {"a row naming an option", with({{"cursor-orders", "10.6\nP1\t1\tb\t-rf\t4\t\t0\n"}}),
       "read the binlog cursor of store \"orders\": unexpected binlog cursor: \"-rf:4\" is not a binlog position"},
      {"a row past the largest offset",
       with({{"cursor-orders", "10.6\nP1\t1\tb\tf.000001\t9223372036854775807\t\t0\n"}}),
       "read the binlog cursor of store \"orders\": unexpected binlog cursor: \"f.000001:9223372036854775807\" is "
       "not a binlog position"},
      {"no binlogs log", {{"bases", kBases}}, R"(list the binlog ships of store "orders": *)"},
      {"a binlogs log without JSON", with({{"binlogs-orders", "Fatal: unable to open repository"}}),
       R"(list the binlog ships of store "orders": *)"},
      {"no bases log", {{"binlogs-orders", kShips}}, "list bases: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseBinlogCatalog(c.logs, one);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Text(), TextOrPrefix(c.err));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->bases.size(), 1u);
    const binlogStoreCatalog& sc = got->stores.at("orders");
    // Both ships are kept whatever their epoch. Filtering by epoch happens later, in epochShips.
    EXPECT_EQ(sc.ships.size(), 2u);
    EXPECT_EQ(sc.meta.has_value(), c.meta);
    EXPECT_EQ(sc.cursor.has_value(), c.cursor);
    EXPECT_EQ(sc.version, c.version);
  }
}

TEST(ClusterCatalogParse, Questions) {
  auto cat = ParseBinlogCatalog({{"bases", kBases},
                                 {"binlogs-orders", kShips},
                                 {"meta-orders", kMeta},
                                 {"cursor-orders", "10.6.18-MariaDB\nP1\t1\tother\tmariadb-bin.000004\t777\ts1\t0\n"}},
                                {sbNamed("orders")});
  ASSERT_TRUE(cat) << cat.error().Text();
  // A store with no entry gets a default-constructed state.
  EXPECT_EQ(cat->CursorState("orders"), (BinlogCatalog::cursorState{"mariadb-bin.000004:777", false, true}));
  EXPECT_EQ(cat->CursorState("billing"), BinlogCatalog::cursorState{});

  // A clean row of this pairing and epoch is continued, whatever its base.
  EXPECT_FALSE(sbNamed("orders", 1).NeedsSeed(*cat));
  // A cursor from epoch 1 does not serve a standby at epoch 2.
  EXPECT_TRUE(sbNamed("orders", 2).NeedsSeed(*cat));
  ClusterBinlogStandby otherPairing = sbNamed("orders");
  otherPairing.PairingID = "p1";
  EXPECT_TRUE(otherPairing.NeedsSeed(*cat)) << "pairing ids are compared byte for byte";
  EXPECT_TRUE(sbNamed("billing").NeedsSeed(*cat));
  // A copy whose cursor is marked dirty must be seeded again.
  BinlogCatalog dirty = *cat;
  dirty.stores["orders"].cursor->Dirty = true;
  EXPECT_TRUE(sbNamed("orders").NeedsSeed(dirty));
  EXPECT_EQ(dirty.CursorState("orders").Dirty, true);

  // Only ships tagged with exactly this epoch.
  auto ships = sbNamed("orders", 1).epochShips(*cat);
  ASSERT_EQ(ships.size(), 1u);
  EXPECT_EQ(ships[0].ShortID, "s1000000");
  // Epoch 12 matches only its own ship. The "epoch-1" tag is not a prefix match for it.
  EXPECT_EQ(sbNamed("orders", 12).epochShips(*cat).size(), 1u);

  // The base's server first, then the standby's.
  EXPECT_EQ(sbNamed("orders").image(*cat), "mariadb:10.11");
  BinlogCatalog noMeta = *cat;
  noMeta.stores["orders"].meta.reset();
  EXPECT_EQ(sbNamed("orders").image(noMeta), "mariadb:10.6") << "the store image is as new as the standby";
  noMeta.stores["orders"].version = "11.4.2-MariaDB";
  EXPECT_EQ(sbNamed("orders").image(noMeta), "mariadb:11.4");
  EXPECT_EQ(sbNamed("billing").image(noMeta), "mariadb:10.6");

  // Looked up by short id. An empty or unknown id gives 0.
  EXPECT_EQ(cat->BaseBytes("b1aaaaaa"), 4096);
  EXPECT_EQ(cat->BaseBytes(""), 0);
  EXPECT_EQ(cat->BaseBytes("zz"), 0);
}

TEST(ClusterCatalogParse, WithoutCursorSteps) {
  // "null" reads as no bases. With no meta or cursor logs, the standby must seed, and the image
  // stays the store's own.
  auto cat = ParseBinlogCatalog({{"bases", "null"}, {"binlogs-orders", "[]"}}, {sbNamed("orders")});
  ASSERT_TRUE(cat) << cat.error().Text();
  EXPECT_TRUE(cat->bases.empty());
  EXPECT_EQ(cat->stores.at("orders").version, "");
  EXPECT_TRUE(sbNamed("orders").NeedsSeed(*cat));
  EXPECT_EQ(cat->CursorState("orders"), BinlogCatalog::cursorState{});
  EXPECT_EQ(sbNamed("orders").image(*cat), "mariadb:10.6");
}

TEST(ClusterCatalogParse, SameSnapshot) {
  backup::resticSnapshot s;
  s.ID = "0123456789abcdef0123456789abcdef";
  s.ShortID = "01234567";
  struct Case {
    std::string id;
    bool want;
  };
  // An id matches when it is a prefix of the full ID: "0123" matches, "1234" does not. An empty id
  // never matches, and neither does an id longer than the full ID.
  for (const Case& c : std::vector<Case>{{"01234567", true},
                                         {"0123456789abcdef0123456789abcdef", true},
                                         {"0123", true},
                                         {"", false},
                                         {"1234", false},
                                         {"0123456789abcdef0123456789abcdef0", false}}) {
    EXPECT_EQ(sameSnapshot(s, c.id), c.want) << c.id;
  }
}

// ---- standby outcomes ----

TEST(ClusterStandbyParse, ReplayOutcomeAndGap) {
  const ClusterBinlogStandby sb = sbNamed("Orders_DB");
  struct Case {
    std::string name;
    backup::StepLogs logs;
    bool replayed, gap;
    int files;
  };
  // "#replayed" and "#replayed none" both count as replayed, and files comes from the "#plan
  // files=" line. A "#plan-gap" line marks a gap. A missing or unmarked replay log is not
  // replayed.
  const std::vector<Case> cases = {
      {"replayed",
       {{"plan-orders-db", "#plan files=2 next=a.000002:900 vouched=a.000002:900 pulled=1\n"},
        {"replay-orders-db", "#replayed\n"}},
       true,
       false,
       2},
      {"nothing to replay",
       {{"plan-orders-db", "#plan files=0\n"}, {"replay-orders-db", "#replayed none\n"}},
       true,
       false,
       0},
      {"a refused plan",
       {{"plan-orders-db", "#plan-error the shipped binlogs do not continue the cursor\n#plan-gap\n"}},
       false,
       true,
       0},
      {"no logs", {}, false, false, 0},
      {"a replay that failed", {{"replay-orders-db", "mariadb-binlog failed\n"}}, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const replayOutcome out = sb.ReplayOutcome(c.logs);
    EXPECT_EQ(out.Replayed, c.replayed);
    EXPECT_EQ(out.Plan.Files, c.files);
    EXPECT_EQ(sb.PlanGap(c.logs), c.gap);
  }
}

TEST(ClusterStandbyParse, BinlogReached) {
  struct Case {
    std::string cursor, vouched, target;
    bool caughtUp, want;
  };
  // The cursor reaching the target is enough. A vouched position counts only when caughtUp, and
  // only when it is not short of the target: 000003:3 is short of 000003:4. A cursor past the
  // target needs no vouched position. With a target under another base name, only a vouched
  // position with that name, plus caughtUp, reaches it. An empty cursor or an empty target never
  // reaches.
  const std::vector<Case> cases = {
      {"mariadb-bin.000002:500", "", "mariadb-bin.000003:4", false, false},
      {"mariadb-bin.000002:500", "mariadb-bin.000003:4", "mariadb-bin.000003:4", false, false},
      {"mariadb-bin.000002:500", "mariadb-bin.000003:4", "mariadb-bin.000003:4", true, true},
      {"mariadb-bin.000002:500", "mariadb-bin.000003:3", "mariadb-bin.000003:4", true, false},
      {"mariadb-bin.000003:4", "", "mariadb-bin.000003:4", false, true},
      {"mariadb-bin.000004:4", "junk", "mariadb-bin.000003:900", true, true},
      {"mariadb-bin.000002:500", "", "other-bin.000003:4", true, false},
      {"mariadb-bin.000009:500", "other-bin.000009:4", "other-bin.000003:4", true, true},
      {"mariadb-bin.000009:500", "other-bin.000009:4", "other-bin.000003:4", false, false},
      {"", "mariadb-bin.000009:4", "mariadb-bin.000003:4", true, false},
      {"mariadb-bin.000009:4", "", "", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BinlogReached(c.cursor, c.vouched, c.target, c.caughtUp), c.want)
        << c.cursor << " / " << c.vouched << " -> " << c.target << " caughtUp=" << c.caughtUp;
  }
}

// ---- recovery check ----

TEST(ClusterPITRParse, Result) {
  ClusterBinlogPITR p{.Store = ordersPlan()};
  // The plan supplies RecoveredTo, which every case with this plan log expects back.
  const std::string plan =
      "#plan files=1 next=a.000001:400 vouched=a.000001:400 pulled=1\n#recoveredTo 2024-05-01T10:34:59Z\n";
  struct Case {
    std::string name;
    backup::StepLogs logs;
    Status runErr;
    double elapsed;
    backup::PITRResult want;
  };
  // RestoreSeconds is elapsed minus replay, clamped at 0: 100-30 = 70, 10-2 = 8, and 100-130 gives
  // 0. Replay seconds must be a number from 0 to 86400. An unreadable value turns even "#verdict
  // ok" into a failure, leaves replay at 0, and puts the parse error in Reason. A failed pod
  // yields only "restore: " and the error, with zero times.
  const std::vector<Case> cases = {
      {"ok",
       {{"plan-orders-db", plan}, {"pitr-orders-db", "#replaySeconds 30\n#verdict ok\n"}},
       {},
       100,
       {.OK = true, .RestoreSeconds = 70, .ReplaySeconds = 30, .RecoveredTo = "2024-05-01T10:34:59Z"}},
      {"replay longer than the run",
       {{"pitr-orders-db", "#replaySeconds 130\n#verdict ok\n"}},
       {},
       100,
       {.OK = true, .RestoreSeconds = 0, .ReplaySeconds = 130}},
      {"an assertion failed",
       {{"plan-orders-db", plan},
        {"pitr-orders-db", "#replaySeconds 2\n#verdict fail assertion on shop: 3 is below min 5\n"}},
       {},
       10,
       {.Reason = "assertion on shop: 3 is below min 5",
        .RestoreSeconds = 8,
        .ReplaySeconds = 2,
        .RecoveredTo = "2024-05-01T10:34:59Z"}},
      {"replay seconds that are no number",
       {{"pitr-orders-db", "#replaySeconds soon\n#verdict ok\n"}},
       {},
       5,
       {.Reason = "step output line \"#replaySeconds soon\": not a number of seconds at least 0", .RestoreSeconds = 5}},
      {"a day of replay",
       {{"pitr-orders-db", "#replaySeconds 86400\n#verdict ok\n"}},
       {},
       100,
       {.OK = true, .RestoreSeconds = 0, .ReplaySeconds = 86400}},
      {"more than a day of replay",
       {{"pitr-orders-db", "#replaySeconds 86400.5\n#verdict ok\n"}},
       {},
       5,
       {.Reason = "step output line \"#replaySeconds 86400.5\": more than 86400 seconds, longer than any DR pod runs",
        .RestoreSeconds = 5}},
      {"replay seconds past any sum",
       {{"pitr-orders-db", "#replaySeconds 1e300\n#verdict ok\n"}},
       {},
       5,
       {.Reason = "step output line \"#replaySeconds 1e300\": more than 86400 seconds, longer than any DR pod runs",
        .RestoreSeconds = 5}},
      {"replay seconds that are not a number",
       {{"pitr-orders-db", "#replaySeconds nan\n#verdict ok\n"}},
       {},
       5,
       {.Reason = "step output line \"#replaySeconds nan\": not a number of seconds at least 0", .RestoreSeconds = 5}},
      {"a recovered time that is no time",
       {{"plan-orders-db", "#plan files=1 pulled=1\n#recoveredTo 2024-05-01T10:34:59Z, orders=x\n"},
        {"pitr-orders-db", "#replaySeconds 3\n#verdict ok\n"}},
       {},
       5,
       {.Reason = "step output line \"#recoveredTo 2024-05-01T10:34:59Z, orders=x\": not an RFC 3339 time",
        .RestoreSeconds = 2,
        .ReplaySeconds = 3}},
      {"replay seconds below zero",
       {{"pitr-orders-db", "#replaySeconds -1\n#verdict ok\n"}},
       {},
       5,
       {.Reason = "step output line \"#replaySeconds -1\": not a number of seconds at least 0", .RestoreSeconds = 5}},
      {"no verdict",
       {{"plan-orders-db", plan}},
       {},
       5,
       {.Reason = "the recovery pod ended without a verdict",
        .RestoreSeconds = 5,
        .RecoveredTo = "2024-05-01T10:34:59Z"}},
      {"the pod failed",
       {{"pitr-orders-db", "#verdict ok\n"}},
       Fail("dr step \"plan-orders-db\" failed: exit status 3"),
       100,
       {.Reason = "restore: dr step \"plan-orders-db\" failed: exit status 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const backup::PITRResult got = p.Result(c.logs, c.runErr, c.elapsed);
    EXPECT_EQ(got.OK, c.want.OK);
    EXPECT_EQ(got.Reason, c.want.Reason);
    EXPECT_DOUBLE_EQ(got.RestoreSeconds, c.want.RestoreSeconds);
    EXPECT_DOUBLE_EQ(got.ReplaySeconds, c.want.ReplaySeconds);
    EXPECT_EQ(got.RecoveredTo, c.want.RecoveredTo);
  }
}

}  // namespace
}  // namespace tavrin::binlog
