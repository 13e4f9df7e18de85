// What the binlog work reads from and writes for a MariaDB primary, in text:
// the tool image and server id it runs under, the option file with the
// primary's credentials, the primary's version and binlog list, the base
// metadata file and the coordinates of a dump.
#include "internal/backup/binlog/primary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "internal/backup/binlog/basemeta.h"
#include "internal/backup/binlog/image.h"
#include "internal/backup/binlog/reader.h"
#include "internal/base/files.h"
#include "testing/testutil/matchers.h"
#include "testing/testutil/tempdir.h"

namespace tavrin::binlog {
namespace {

using ::tavrin::testkit::TextOrPrefix;
using ::testing::ElementsAre;

// The store's image is kept when it is a mariadb image whose tag reads as a major.minor no older
// than the server's. Otherwise the answer is "mariadb:" with the server's own major and minor. The
// cases with no usable server version show that the store's image is then kept whatever it is.
TEST(BinlogImage, ChoosesAToolImageThatReadsTheServersBinlogs) {
  struct Case {
    std::string image, version, want;
  };
  // Images kept: the row with the registry port and no tag, "mariadb:lts" and the non-mariadb
  // names all fall back to the server's major.minor. The row with the port and a tag keeps its
  // full reference.
  const std::vector<Case> cases = {
      {"mariadb:11.4.2", "10.11.7-MariaDB-log", "mariadb:11.4.2"},
      {"mariadb:10.11", "10.11.7-MariaDB", "mariadb:10.11"},  // the same minor is enough
      {"mariadb:10.6", "10.11.7-MariaDB", "mariadb:10.11"},
      {"mariadb:10.12", "11.0.2-MariaDB", "mariadb:11.0"},                    // a higher minor of a lower major
      {"mariadb:12.0", "11.8.1-MariaDB", "mariadb:12.0"},                     // a higher major, any minor
      {"registry.example:5000/mariadb", "10.11.7-MariaDB", "mariadb:10.11"},  // a port is no tag
      {"registry.example:5000/tools/mariadb:11.4", "10.11.7-MariaDB", "registry.example:5000/tools/mariadb:11.4"},
      {"mariadb", "10.11.7-MariaDB", "mariadb:10.11"},
      {"mariadb:lts", "10.11.7-MariaDB", "mariadb:10.11"},
      {"mysql:8.0", "10.11.7-MariaDB", "mariadb:10.11"},
      {"example/custom-db:11.4", "10.11.7-MariaDB", "mariadb:10.11"},
      {"mariadb:10.6", "MariaDB", "mariadb:10.6"},  // no major and minor: the store's image
      {"mariadb:10.6", "10-MariaDB", "mariadb:10.6"},
  };
  // The image and version are streamed after a failure so that the failing case can be named.
  for (const Case& c : cases) EXPECT_EQ(BinlogImage(c.image, c.version), c.want) << c.image << " " << c.version;
}

// majorMinor needs two dot-separated integers at the very start. Anything after them, such as
// ".7-MariaDB", is ignored.
TEST(BinlogImage, MajorMinorReadsOnlyTheStart) {
  EXPECT_EQ(majorMinor("10.11.7-MariaDB").Major, 10);
  EXPECT_EQ(majorMinor("10.11.7-MariaDB").Minor, 11);
  EXPECT_TRUE(majorMinor("8.0").OK);
  // A missing or empty part, a leading letter, or a major that overflows leaves OK false.
  for (const char* bad : {"", "10", "10.", ".11", "v10.11", "99999999999.1"}) EXPECT_FALSE(majorMinor(bad).OK) << bad;
}

// The id folds the pairing name's case but not the store's. It lands in [2000000000, 3000000000).
TEST(BinlogServerID, OnePerPairingAndStoreInItsRange) {
  // "Pair-7" and "pair-7" give one id; the next line shows "db" and "DB" give two.
  EXPECT_EQ(BinlogServerID("Pair-7", "db"), BinlogServerID("pair-7", "db"));
  EXPECT_NE(BinlogServerID("pair-7", "db"), BinlogServerID("pair-7", "DB"));
  EXPECT_NE(BinlogServerID("pair-7", "db"), BinlogServerID("pair-8", "db"));
  // 32-bit FNV-1a of "p/db" is 0xb631eb4a = 3056724810.
  EXPECT_EQ(BinlogServerID("P", "db"), 3056724810u % 1000000000u + 2000000000u);
  // Two hundred pairing names checked for both the range and distinct ids.
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 200; ++i) {
    const std::uint32_t id = BinlogServerID("pair-" + std::to_string(i), "store");
    EXPECT_GE(id, 2000000000u);
    EXPECT_LT(id, 3000000000u);
    seen.insert(id);
  }
  // All 200 ids differ, so none of these names collide after the modulo.
  EXPECT_EQ(seen.size(), 200u);
}

// User and password are double-quoted with backslash escapes, while host and port are written
// bare.
TEST(OptionFile, QuotesAndEscapesTheCredentials) {
  EXPECT_EQ(optionFileContent("127.0.0.1", "3306", "app", "s3cret"),
            "[client]\nhost=127.0.0.1\nport=3306\nuser=\"app\"\npassword=\"s3cret\"\n");
  // Traced: the quote becomes \", the backslash becomes \\, the newline \n and the carriage return
  // \r. The characters '#', ';' and the single quote stay as they are inside the quotes.
  EXPECT_EQ(optionFileContent("db", "3307", "a\"b", "x\\y\"z\nw\rv #;'"),
            "[client]\nhost=db\nport=3307\nuser=\"a\\\"b\"\npassword=\"x\\\\y\\\"z\\nw\\rv #;'\"\n");
}

// Host and port stand unquoted in the file, so they are checked before writing. The user is quoted
// but is still refused when it holds a line break.
TEST(OptionFile, RefusesValuesTheOptionSyntaxWouldReadAsMore) {
  struct Case {
    std::string host, port, user, want;
  };
  // An empty want means the values are accepted. A user with a space, a quote, '#' and a backslash
  // passes, because quoting covers them.
  const std::vector<Case> cases = {
      {"127.0.0.1", "3306", "root", ""},
      {"db-1.internal_net", "3306", "we ird\"#user\\", ""},
      {"::1", "3306", "root", ""},
      {"db\nport=1", "3306", "root",
       "store \"db\": host \"db\\nport=1\" cannot stand in the binlog client's option file"},
      {"db #x", "3306", "root", "store \"db\": host \"db #x\" cannot stand*"},
      {"db\"", "3306", "root", "store \"db\": host*"},
      {"", "3306", "root", "store \"db\": host \"\" cannot stand*"},
      {"db", "33a06", "root", "store \"db\": port \"33a06\" cannot stand*"},
      {"db", "", "root", "store \"db\": port*"},
      {"db", "3306", "root\nhost=evil", "store \"db\": user \"root\\nhost=evil\" cannot stand*"},
      {"db", "3306", "root\r", "store \"db\": user*"},
  };
  for (const Case& c : cases) {
    // "db" is the store name that every refusal message begins with.
    const Status st = checkOptionValues("db", c.host, c.port, c.user);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.host << " " << c.user << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.host << " " << c.port << " " << c.user;
      EXPECT_THAT(st.error().Text(), TextOrPrefix(c.want));
    }
  }
}

// The first line is version, a tab, then the log_bin flag. Each following line is name, a tab,
// then size. A third column and blank lines are passed over.
TEST(ParseBinlogServer, ReadsVersionAndBinlogs) {
  auto got = parseBinlogServer("10.11.7-MariaDB-log\t1\nmysql-bin.000001\t1000\nmysql-bin.000002\t500\tNo\n\n");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Version, "10.11.7-MariaDB-log");
  EXPECT_THAT(got->Logs, ElementsAre(binlogFile{"mysql-bin.000001", 1000}, binlogFile{"mysql-bin.000002", 500}));
  // current() is the last listed binlog, and "" when none are listed.
  EXPECT_EQ(got->current(), "mysql-bin.000002");
  EXPECT_TRUE(got->has("mysql-bin.000001"));
  // has() matches whole names only, so a prefix of a listed name is not found.
  EXPECT_FALSE(got->has("mysql-bin.00000"));
  EXPECT_EQ(binlogServer{}.current(), "");

  // A warning line from the client is skipped. A size of exactly 2^48 is still accepted.
  auto noisy = parseBinlogServer("11.4.2-MariaDB\t1\nWarning: something\nb.000007\t42\nb.000008\t281474976710656\n");
  ASSERT_TRUE(noisy) << noisy.error().Text();
  EXPECT_THAT(noisy->Logs, ElementsAre(binlogFile{"b.000007", 42}, binlogFile{"b.000008", 281474976710656}));
}

// A version without MariaDB in it is refused as MySQL. "MARIADB" in capitals still counts as
// MariaDB, as its log_bin refusal shows.
TEST(ParseBinlogServer, Refusals) {
  // Longer than the 2000 characters an echoed answer is cut to.
  const std::string longAnswer(5000, 'x');
  struct Case {
    std::string out, want;
  };
  const std::vector<Case> cases = {
      {"8.0.36\t1\nbinlog.000001\t100\n",
       "continuous shipping needs MariaDB; the primary runs MySQL 8.0.36, whose binlogs mariadb-binlog can't read, "
       "and the official mysql image ships no mysqlbinlog"},
      {"10.11.7-MARIADB\t0\n", "binary logging is off on the primary (log_bin)"},
      {"10.11.7-MariaDB\t1\n", "the primary lists no binary logs"},
      {"10.11.7-MariaDB\t1\nb.000001\tbig\n", "unexpected binary log line: b.000001\tbig"},
      // A size is an offset: the lag is reckoned from it.
      {"10.11.7-MariaDB\t1\nb.000001\t-1\n", "unexpected binary log line: b.000001\t-1"},
      {"10.11.7-MariaDB\t1\nb.000001\t281474976710657\n", "unexpected binary log line: b.000001\t281474976710657"},
      // A listed name reaches mariadb-binlog's command line and the
      // received directory: an option or a path is refused, naming it.
      {"10.11.7-MariaDB\t1\nb.000001\t4\n--defaults-file=/tmp/x\t4\n",
       "the primary lists a binary log named \"--defaults-file=/tmp/x\", which is not a binlog name"},
      {"10.11.7-MariaDB\t1\n-b.000002\t4\n",
       "the primary lists a binary log named \"-b.000002\", which is not a binlog name"},
      {"10.11.7-MariaDB\t1\n../b.000002\t4\n",
       "the primary lists a binary log named \"../b.000002\", which is not a binlog name"},
      {"10.11.7-MariaDB\n", "unexpected answer reading the primary: 10.11.7-MariaDB"},
      {"a\tb\tc\n", "unexpected answer reading the primary: a\tb\tc"},
      {"", "unexpected answer reading the primary: "},
      {longAnswer, "unexpected answer reading the primary: " + longAnswer.substr(0, 2000) + "…"},
  };
  // Each bad answer is refused with exactly the given text.
  for (const Case& c : cases) {
    auto got = parseBinlogServer(c.out);
    ASSERT_FALSE(got) << c.out;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // logBinOff is true only for a well-formed first line whose flag is 0. An error text from the
  // client is not read as logging off.
  EXPECT_TRUE(logBinOff("10.11.7-MariaDB\t0\n"));
  EXPECT_FALSE(logBinOff("10.11.7-MariaDB\t1\n"));
  EXPECT_FALSE(logBinOff("ERROR 1045 (28000): Access denied\n"));
}

// What the primary holds beyond the shipped end: the rest of the newest
// received file and every binlog after it. Each size is at most 2^48, but
// 32,768 of them reach 2^63: the sum stops at the largest lag there is.
TEST(BinlogServer, LagBytes) {
  // Worked: from a.000002 at 400, the rest is 500 - 400 = 100, plus all 300 of a.000003, giving
  // 400.
  const binlogServer small{.Logs = {{"a.000001", 100}, {"a.000002", 500}, {"a.000003", 300}}};
  EXPECT_EQ(small.lagBytes("a.000002", 400), 400);
  // The 600 end gives max(500 - 600, 0) = 0 for the rest, plus 300.
  EXPECT_EQ(small.lagBytes("a.000002", 600), 300) << "an end past the listed size counts 0";
  EXPECT_EQ(small.lagBytes("a.000003", 300), 0);
  // When the newest received file is missing from the list, no lag is reckoned at all.
  EXPECT_EQ(small.lagBytes("a.000000", 4), 0) << "a newest file no longer listed";

  // The newest file's rest, then 32,767 files of 2^48 bytes: 2^63 - 2^48.
  const auto many = [](std::int64_t rest, size_t files) {
    // Every file is kMaxBinlogPos bytes. The lag is therefore rest + files × kMaxBinlogPos before
    // it is capped.
    binlogServer s{.Logs = {{"a.000001", kMaxBinlogPos}}};
    // resize appends `files` copies after the first entry.
    s.Logs.resize(1 + files, {"a.000002", kMaxBinlogPos});
    return s.lagBytes("a.000001", kMaxBinlogPos - rest);
  };
  // Worked: (2^48 - 2) + 32767 × 2^48 = 2^63 - 2, which is INT64_MAX - 1 and is still exact.
  struct Case {
    std::int64_t rest;
    size_t files;
    std::int64_t want;
  } cases[] = {
      {kMaxBinlogPos - 2, 32767, INT64_MAX - 1},
      {kMaxBinlogPos - 1, 32767, INT64_MAX},
      {kMaxBinlogPos, 32767, INT64_MAX},  // 2^63: one past
      {0, 32768, INT64_MAX},              // the last file reaches 2^63
      {kMaxBinlogPos, 40000, INT64_MAX},  // and it stays there
  };
  // Each sum at or past 2^63 must come back as INT64_MAX rather than wrapping.
  for (const Case& c : cases) EXPECT_EQ(many(c.rest, c.files), c.want) << c.rest << " + " << c.files << " files";
}

// The key order is fixed, "engine" is always "mysql" and "format" "sql", and "position" joins file
// and pos with a colon.
TEST(BaseMeta, KeysInOrderAndBackAgain) {
  const binlogBaseMeta meta = newBaseMeta("db", "10.11.7-MariaDB", "mariadb-bin.000012", 3452, "databases.sql");
  const std::string text = encodeBaseMeta(meta);
  EXPECT_EQ(text,
            R"({"store":"db","engine":"mysql","serverVersion":"10.11.7-MariaDB","binlogFile":"mariadb-bin.000012",)"
            R"("binlogPos":3452,"position":"mariadb-bin.000012:3452","format":"sql","file":"databases.sql"})");
  auto back = decodeBaseMeta(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, meta);
  // Unknown keys are ignored and missing keys are allowed.
  EXPECT_TRUE(decodeBaseMeta(R"({"store":"db","extra":1})"));
  // A key of the wrong JSON type is refused, with the key's name in the message.
  EXPECT_THAT(decodeBaseMeta(R"({"binlogPos":"4"})").error().Text(), TextOrPrefix("binlogPos: expected integer*"));
  // A top-level array and truncated JSON are both refused.
  EXPECT_FALSE(decodeBaseMeta("[]"));
  EXPECT_FALSE(decodeBaseMeta("{"));
}

// readBaseMeta reads <root>/snap/<store>/tavrin-base.json. The JSON must decode and also carry
// usable coordinates.
TEST(BaseMeta, ReadFromARestoredBase) {
  testkit::TempDir work("tavrin-basemeta-");
  // ASSERT inside the lambda only ends the lambda, not the test. Each store directory gets mode
  // 0700 and the file 0600.
  auto put = [&](const std::string& store, const std::string& text) {
    ASSERT_TRUE(fs::MkdirAll(work.File("snap/" + store), 0700));
    ASSERT_TRUE(fs::WriteFileAtomic(work.File("snap/" + store + "/tavrin-base.json"), text, 0600));
  };
  // Each file differs from the others only in its binlog name and position.
  auto meta = [](const std::string& file, std::int64_t pos) {
    return encodeBaseMeta(newBaseMeta("db", "10.11.7-MariaDB", file, pos, "instance.sql"));
  };
  // The positions probe the range 4 to 2^48: 3 and 2^48 + 1 fall just outside it, and INT64_MAX
  // lies far outside it.
  put("good", meta("mysql-bin.000003", 4));
  put("early", meta("mysql-bin.000003", 3));
  put("noname", meta("", 400));
  put("badname", meta("mysql-bin.3", 400));
  put("far", meta("mysql-bin.000003", 281474976710656));
  put("past", meta("mysql-bin.000003", 281474976710657));
  put("max", meta("mysql-bin.000003", INT64_MAX));
  put("junk", "not json");
  struct Case {
    std::string store, want;
  };
  // Bad coordinates get their own message. An unreadable or missing file gets a read error
  // instead.
  const std::vector<Case> cases = {
      {"good", ""},
      {"early", "the base of store \"early\" carries no binlog coordinates"},
      {"noname", "the base of store \"noname\" carries no binlog coordinates"},
      {"badname", "the base of store \"badname\" carries no binlog coordinates"},
      {"far", ""},
      {"past", "the base of store \"past\" carries no binlog coordinates"},
      {"max", "the base of store \"max\" carries no binlog coordinates"},
      {"junk", "read the base's metadata: *"},
      {"missing", "read the base's metadata: *"},
  };
  for (const Case& c : cases) {
    auto got = readBaseMeta(work.path(), c.store);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      // Only the binlog name is compared for each store that is accepted.
      EXPECT_EQ(got->BinlogFile, "mysql-bin.000003");
    } else {
      ASSERT_FALSE(got) << c.store;
      EXPECT_THAT(got.error().Text(), TextOrPrefix(c.want)) << c.store;
    }
  }
}

// Both the MASTER and the SOURCE spellings are read. Spaces and tabs around '=' and ',' are
// allowed.
TEST(ParseBinlogCoordinates, TheCommentedChangeMasterLine) {
  // In the last text, only the first matching line counts. Lines before it and after it are
  // ignored.
  const std::vector<std::string> found = {
      "-- CHANGE MASTER TO MASTER_LOG_FILE='mariadb-bin.000012', MASTER_LOG_POS=3452;",
      "-- CHANGE REPLICATION SOURCE TO SOURCE_LOG_FILE='mariadb-bin.000012', SOURCE_LOG_POS=3452;",
      "-- CHANGE MASTER TO MASTER_LOG_FILE = 'mariadb-bin.000012' ,\tMASTER_LOG_POS =  3452;",
      "noise\n-- CHANGE MASTER TO MASTER_LOG_FILE='mariadb-bin.000012', MASTER_LOG_POS=3452;\n"
      "-- CHANGE MASTER TO MASTER_LOG_FILE='other.000001', MASTER_LOG_POS=4;",
  };
  for (const std::string& text : found) {
    auto got = ParseBinlogCoordinates(text);
    ASSERT_TRUE(got) << text << ": " << got.error().Text();
    EXPECT_EQ(*got, (binlogCoordinates{"mariadb-bin.000012", 3452})) << text;
  }
  const std::string big(5000, 'y');
  // Traced: the leading spaces and trailing newline are trimmed, then the text is cut to 2000
  // characters plus an ellipsis.
  EXPECT_EQ(ParseBinlogCoordinates("  " + big + "\n").error().Text(),
            "no binlog coordinates in the dump: " + big.substr(0, 2000) + "…");
  // An empty file name is read as no coordinates at all, not as a bad name.
  EXPECT_EQ(ParseBinlogCoordinates("-- CHANGE MASTER TO MASTER_LOG_FILE='', MASTER_LOG_POS=4;").error().Text(),
            "no binlog coordinates in the dump: -- CHANGE MASTER TO MASTER_LOG_FILE='', MASTER_LOG_POS=4;");
  // The coordinates go into the base's metadata and on to a replay's
  // command line: a binlog name and an offset from 4 to 2^48 only.
  struct Case {
    // The fields are the quoted file, the position text and the wanted error.
    std::string file, pos, want;  // want empty: read
  };
  const std::string range = " of the dump is not an offset from 4 to 281474976710656";
  // A position of 4 and one of exactly 2^48 are accepted.
  const std::vector<Case> cases = {
      {"a.000001", "4", ""},
      {"a.000001", "281474976710656", ""},
      {"a.000001", "3", "binlog position 3" + range},
      {"a.000001", "281474976710657", "binlog position 281474976710657" + range},
      {"a.000001", "9223372036854775807", "binlog position 9223372036854775807" + range},
      {"a.000001", "9223372036854775808", "binlog position 9223372036854775808" + range},
      {"-rf", "4", "the dump names the binlog \"-rf\", which is not a binlog name"},
      {"../../etc/passwd", "4", "the dump names the binlog \"../../etc/passwd\", which is not a binlog name"},
      {"$(touch x)", "4", "the dump names the binlog \"$(touch x)\", which is not a binlog name"},
      {"-x.000001", "4", "the dump names the binlog \"-x.000001\", which is not a binlog name"},
  };
  for (const Case& c : cases) {
    auto got =
        ParseBinlogCoordinates("-- CHANGE MASTER TO MASTER_LOG_FILE='" + c.file + "', MASTER_LOG_POS=" + c.pos + ";");
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.file << ":" << c.pos << ": " << got.error().Text();
      // The position is parsed back from its text so it can be compared exactly.
      EXPECT_EQ(got->Pos, std::stoll(c.pos));
      continue;
    }
    ASSERT_FALSE(got) << c.file << ":" << c.pos;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace tavrin::binlog
