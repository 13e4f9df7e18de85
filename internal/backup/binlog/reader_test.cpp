// The binlog reader over files written byte by byte (real server binlogs are
// in realbinlog_test.cpp).
#include "internal/backup/binlog/reader.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/backup/binlog/names.h"
#include "internal/backup/binlog/synthetic_test.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "testing/testutil/tempdir.h"

namespace tavrin::binlog {
namespace {

using synthetic::binlogBuilder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each test gets its own temporary directory. `write` uses EXPECT rather than ASSERT because
// gtest's fatal assertions only work in functions returning void. Every call with the default name
// overwrites the same file, so looping cases reuse one path.
class BinlogDir : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return tmp_.File(name); }
  std::string write(const binlogBuilder& b, const std::string& name = "mysql-bin.000001") const {
    EXPECT_TRUE(b.write(path(name)));
    return path(name);
  }
  ::tavrin::testkit::TempDir tmp_{"tavrin-binlog-"};
};

using ScanBinlog = BinlogDir;

// A transaction end of the builder's numbering: domain 0, server id 1.
binlogCommit at(std::int64_t end, std::int64_t secs, std::uint64_t seq) {
  // The builder numbers the GTID events it writes as sequence 1, 2, … under domain 0 and server id
  // 1. Expected commits from the builder's own transactions can therefore be written as (end,
  // seconds, seq).
  return {end, FromUnixSeconds(secs), {.Domain = 0, .Server = 1, .Seq = seq}};
}

TEST_F(ScanBinlog, FilesThatAreNoBinlog) {
  binlogBuilder good;
  // A copy of a good file's bytes; only its first event's type is changed below.
  std::string notFDE = good.bytes().substr(0, 4);
  notFDE += good.bytes().substr(4);
  // Offset 8 is the first event's type byte: 4 bytes of magic, then the 4-byte timestamp. Setting
  // it to a query event leaves a whole event that is no format description.
  notFDE[4 + 4] = static_cast<char>(QueryEvent);
  struct Case {
    std::string name, bytes, err;
  } cases[] = {
      {"three bytes",
       "\xfe"
       "bi",
       "mysql-bin.000001 is not a binary log"},
      {"other magic",
       "\xfe"
       "bim" +
           good.bytes().substr(4),
       "mysql-bin.000001 is not a binary log"},
      {"magic alone",
       "\xfe"
       "bin",
       "mysql-bin.000001: unexpected end of file"},
      {"header cut", good.bytes().substr(0, 20), "mysql-bin.000001: unexpected end of file"},
      {"checksum byte cut", good.bytes().substr(0, 60), "mysql-bin.000001: unexpected end of file"},
      {"first event not a format description", notFDE,
       "mysql-bin.000001: the binlog does not start with a format description event"},
  };
  // Every case rewrites the same file. The error text names only the base name, so the
  // expectations can compare whole strings.
  for (const Case& c : cases) {
    ASSERT_TRUE(fs::WriteFile(path("mysql-bin.000001"), c.bytes, 0644));
    auto scan = scanBinlog(path("mysql-bin.000001"), 4);
    ASSERT_FALSE(scan) << c.name;
    EXPECT_EQ(scan.error().Text(), c.err) << c.name;
  }
  // A file that does not exist fails with an error that matches ErrNotExist rather than a binlog
  // message.
  auto missing = scanBinlog(path("absent.000001"), 4);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
}

TEST_F(ScanBinlog, FinishedFile) {
  for (bool checksum : {true, false}) {
    binlogBuilder b(checksum);
    const std::int64_t fde = b.size();
    const std::int64_t c1 = b.transaction(2000);
    b.gtid(2001, /*standalone=*/true);
    const std::int64_t ddl = b.query(2001, "CREATE TABLE t (a INT)");
    const std::int64_t end = b.rotate(2002, "mysql-bin.000002");
    const std::string f = write(b);
    // Starts of 0 and 3 are below the magic and are read as 4, so all three walks match. They each
    // read the format description and end complete at the rotate.
    for (std::int64_t from : {std::int64_t{0}, std::int64_t{3}, std::int64_t{4}}) {
      auto scan = scanBinlog(f, from);
      ASSERT_TRUE(scan) << scan.error().Text();
      EXPECT_TRUE(scan->Complete) << checksum;
      EXPECT_EQ(scan->SafeEnd, end);
      EXPECT_EQ(scan->ScannedEnd, end);
      EXPECT_THAT(scan->Commits, ElementsAre(at(c1, 2000, 1), at(ddl, 2001, 2)));
    }
    // From the first transaction on: the format description is not read again.
    auto later = scanBinlog(f, fde);
    ASSERT_TRUE(later);
    EXPECT_THAT(later->Commits, ElementsAre(at(c1, 2000, 1), at(ddl, 2001, 2)));
    // From the very end: no event read, so not complete.
    auto atEnd = scanBinlog(f, end);
    ASSERT_TRUE(atEnd);
    EXPECT_FALSE(atEnd->Complete);
    EXPECT_EQ(atEnd->SafeEnd, end);
    EXPECT_EQ(atEnd->ScannedEnd, end);
    EXPECT_TRUE(atEnd->Commits.empty());
  }
}

TEST_F(ScanBinlog, WhatMakesAFileComplete) {
  struct Case {
    std::string name;
    std::function<void(binlogBuilder&)> build;
    bool complete;
  } cases[] = {
      {"rotate last", [](binlogBuilder& b) { b.transaction(5), b.rotate(6, "mysql-bin.000002"); }, true},
      // A server that shut down cleanly ends its file with a stop event.
      {"stop last", [](binlogBuilder& b) { b.transaction(5), b.stop(6); }, true},
      {"stop inside an open group",
       [](binlogBuilder& b) {
         // The GTID opens a group that BEGIN keeps open, so the stop event falls inside a group
         // and does not finish the file.
         b.gtid(5);
         b.query(5, "BEGIN");
         b.stop(6);
       },
       false},
      {"bytes after the stop",
       [](binlogBuilder& b) {
         // A whole event after the stop means the stop is not the last event, so the file is not
         // finished.
         b.stop(6);
         b.other(7, 30, 10);
       },
       false},
      {"no rotate", [](binlogBuilder& b) { b.transaction(5); }, false},
      {"rotate inside an open group",
       [](binlogBuilder& b) {
         b.gtid(5);
         b.query(5, "BEGIN");
         b.rotate(6, "mysql-bin.000002");
       },
       false},
      {"bytes after the rotate",
       [](binlogBuilder& b) {
         b.rotate(6, "mysql-bin.000002");
         b.other(7, 30, 10);
       },
       false},
  };
  for (const Case& c : cases) {
    binlogBuilder b;
    c.build(b);
    auto scan = scanBinlog(write(b), 4);
    ASSERT_TRUE(scan) << c.name;
    EXPECT_EQ(scan->Complete, c.complete) << c.name;
  }
  // A torn tail after the rotate: the rotate is the last whole event, but it
  // does not end the file.
  binlogBuilder b;
  b.rotate(6, "mysql-bin.000002");
  const std::int64_t whole = b.other(7, 30, 10);
  // The file is cut 3 bytes before the end of the event after the rotate. The file's size reaches
  // past the rotate, but no whole event follows it.
  ASSERT_TRUE(b.writeCut(path("mysql-bin.000001"), whole - 3));
  auto scan = scanBinlog(path("mysql-bin.000001"), 4);
  ASSERT_TRUE(scan);
  EXPECT_FALSE(scan->Complete);
}

TEST_F(ScanBinlog, TornAndOpenTails) {
  binlogBuilder b;
  // Only the first transaction is whole; the second, ended by the XID at 12, is cut in every case
  // below.
  const std::int64_t c1 = b.transaction(10);
  const std::int64_t gtid = b.gtid(11);
  const std::int64_t begin = b.query(11, "BEGIN");
  const std::int64_t rows = b.other(11, 30, 300);
  b.xid(12);
  // Cut inside a header, inside a body, on event boundaries: while the group
  // is open the safe end stays before its GTID event.
  struct Case {
    std::int64_t cut, scanned;
  } cases[] = {{c1 + 3, c1}, {gtid, gtid}, {begin + 5, begin}, {begin + 100, begin}, {rows - 1, begin}, {rows, rows}};
  for (const Case& c : cases) {
    ASSERT_TRUE(b.writeCut(path("mysql-bin.000001"), c.cut));
    auto scan = scanBinlog(path("mysql-bin.000001"), 4);
    ASSERT_TRUE(scan) << c.cut;
    EXPECT_EQ(scan->SafeEnd, c1) << c.cut;
    EXPECT_EQ(scan->ScannedEnd, c.scanned) << c.cut;
    EXPECT_FALSE(scan->Complete);
    EXPECT_THAT(scan->Commits, ElementsAre(at(c1, 10, 1)));
  }
}

TEST_F(ScanBinlog, AnEventSizeBelowTheHeaderStopsTheWalk) {
  binlogBuilder b;
  const std::int64_t c1 = b.transaction(10);
  // Nineteen zero bytes form a header whose size field reads 0, which is below the 19-byte header.
  // The walk cannot step past it, so it ends at c1.
  std::string bytes = b.bytes() + std::string(19, '\0');  // size 0
  bytes += b.bytes().substr(4 + 80);                      // whatever follows is not read
  ASSERT_TRUE(fs::WriteFile(path("mysql-bin.000001"), bytes, 0644));
  auto scan = scanBinlog(path("mysql-bin.000001"), 4);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->ScannedEnd, c1);
  EXPECT_EQ(scan->SafeEnd, c1);
}

TEST_F(ScanBinlog, WhichEventsEndAGroup) {
  struct Case {
    std::string name;
    std::function<void(binlogBuilder&)> group;  // after the GTID event
    bool standalone;
    bool ends;
  } cases[] = {
      {"xid", [](binlogBuilder& b) { b.query(1, "BEGIN"), b.xid(1); }, false, true},
      {"XA prepare", [](binlogBuilder& b) { b.query(1, "XA START X'01'"), b.xaPrepare(1); }, false, true},
      {"COMMIT", [](binlogBuilder& b) { b.query(1, "BEGIN"), b.query(1, "COMMIT"); }, false, true},
      {"lower-case commit after blanks", [](binlogBuilder& b) { b.query(1, "BEGIN"), b.query(1, " \n\tcommit "); },
       false, true},
      {"ROLLBACK", [](binlogBuilder& b) { b.query(1, "BEGIN"), b.query(1, "ROLLBACK"); }, false, true},
      {"ROLLBACK WORK", [](binlogBuilder& b) { b.query(1, "BEGIN"), b.query(1, "rollback work"); }, false, true},
      // A rollback to a savepoint undoes part of the transaction, which goes
      // on: a server writes one when the transaction also wrote a table
      // without transactions.
      {"ROLLBACK TO a savepoint",
       [](binlogBuilder& b) {
         b.query(1, "BEGIN"), b.query(1, "SAVEPOINT `sp`"), b.other(1, 30, 30), b.query(1, "ROLLBACK TO `sp`");
       },
       false, false},
      {"the savepoint's rollback, then the commit",
       [](binlogBuilder& b) { b.query(1, "BEGIN"), b.query(1, "ROLLBACK TO `sp`"), b.xid(1); }, false, true},
      {"rollback work to savepoint, any case",
       [](binlogBuilder& b) { b.query(1, "BEGIN"), b.query(1, " Rollback\tWORK\nto SAVEPOINT sp"); }, false, false},
      {"rollback to`quoted`", [](binlogBuilder& b) { b.query(1, "BEGIN"), b.query(1, "ROLLBACK TO`sp`"); }, false,
       false},
      {"ROLLBACK then a word that is not TO",
       [](binlogBuilder& b) { b.query(1, "BEGIN"), b.query(1, "ROLLBACK TOTALLY"); }, false, true},
      // With log_bin_compress a long statement is written compressed.
      {"compressed standalone DDL",
       [](binlogBuilder& b) { b.compressedQuery(1, "CREATE TABLE t (a INT) COMMENT '" + std::string(300, 'c') + "'"); },
       true, true},
      {"compressed COMMIT",
       [](binlogBuilder& b) {
         b.query(1, "BEGIN"), b.compressedQuery(1, "  commit /*" + std::string(300, 'c') + "*/");
       },
       false, true},
      {"compressed statement",
       [](binlogBuilder& b) {
         b.query(1, "BEGIN"), b.compressedQuery(1, "INSERT INTO t VALUES ('" + std::string(300, 'c') + "')");
       },
       false, false},
      {"compressed rows", [](binlogBuilder& b) { b.query(1, "BEGIN"), b.other(1, 169, 40), b.other(1, 171, 40); },
       false, false},
      {"compressed rows, then the commit", [](binlogBuilder& b) { b.query(1, "BEGIN"), b.other(1, 169, 40), b.xid(1); },
       false, true},
      {"XA COMMIT", [](binlogBuilder& b) { b.query(1, "XA COMMIT X'01',X'',1"); }, false, true},
      {"lower-case xa rollback", [](binlogBuilder& b) { b.query(1, "  xa rollback X'01'"); }, false, true},
      {"BEGIN alone", [](binlogBuilder& b) { b.query(1, "BEGIN"); }, false, false},
      {"a statement", [](binlogBuilder& b) { b.query(1, "BEGIN"), b.query(1, "INSERT INTO t VALUES (1)"); }, false,
       false},
      {"XA START", [](binlogBuilder& b) { b.query(1, "XA START X'01'"); }, false, false},
      {"rows and table maps", [](binlogBuilder& b) { b.other(1, 19, 30), b.other(1, 30, 30); }, false, false},
      {"standalone DDL", [](binlogBuilder& b) { b.query(1, "CREATE TABLE t (a INT)"); }, true, true},
      {"standalone, any text", [](binlogBuilder& b) { b.query(1, "BEGIN"); }, true, true},
      {"status variables past 255 bytes", [](binlogBuilder& b) { b.query(1, "COMMIT", "shop", 300); }, false, true},
  };
  // Both settings are run because a query event's text ends before the checksum when the file
  // declares one. A trailing CRC32 must not turn COMMIT into some other word.
  for (bool checksum : {true, false}) {
    for (const Case& c : cases) {
      binlogBuilder b(checksum);
      // `before` is the end of the format description. A GTID opens a group, and a group that
      // never ends leaves SafeEnd there.
      const std::int64_t before = b.size();
      b.gtid(1, c.standalone);
      c.group(b);
      const std::int64_t end = b.size();
      auto scan = scanBinlog(write(b), 4);
      ASSERT_TRUE(scan) << c.name;
      EXPECT_EQ(scan->Commits.size(), c.ends ? 1u : 0u) << c.name << " checksum=" << checksum;
      EXPECT_EQ(scan->SafeEnd, c.ends ? end : before) << c.name << " checksum=" << checksum;
    }
  }
}

TEST_F(ScanBinlog, AGtidBodyTooShortForItsFlagsIsNotStandalone) {
  binlogBuilder b(/*checksum=*/false);
  const std::int64_t before = b.size();
  // The body is cut to 12 bytes, before the flags byte that carries the standalone mark. The DDL
  // therefore does not close the group: no commit, and SafeEnd stays before the GTID.
  b.gtid(1, /*standalone=*/true, /*bodyLen=*/12);
  b.query(1, "CREATE TABLE t (a INT)");
  auto scan = scanBinlog(write(b), 4);
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->Commits.empty());
  EXPECT_EQ(scan->SafeEnd, before);
}

TEST_F(ScanBinlog, CommitTimeIsTheLargestTimestampOfItsGroup) {
  binlogBuilder b;
  // First group: times 100, 300, 200 give 300. Second: 500, 400, 450 give 500, the GTID's own time
  // counting too.
  b.gtid(100);
  b.query(300, "BEGIN");
  const std::int64_t first = b.xid(200);
  b.gtid(500);
  b.query(400, "BEGIN");
  const std::int64_t second = b.xid(450);
  // A second GTID within an open group starts the group over, its time and
  // its GTID too.
  b.gtid(900);
  // gtid(900) took sequence 3 and is dropped, together with its time. The restarted group has 600
  // and 610, so it commits at 610 with sequence 4.
  b.gtid(600);
  const std::int64_t third = b.xid(610);
  // Times above 2^31 still compare as unsigned numbers.
  b.gtid(0x80000001u);
  // Read as unsigned, 0x80000001 beats 5. The group takes 2147483649 seconds and sequence 5.
  const std::int64_t fourth = b.xid(5);
  auto scan = scanBinlog(write(b), 4);
  ASSERT_TRUE(scan);
  EXPECT_THAT(scan->Commits, ElementsAre(at(first, 300, 1), at(second, 500, 2), at(third, 610, 4),
                                         at(fourth, std::int64_t{0x80000001u}, 5)));
}

// A transaction end carries its GTID: the domain and sequence number from
// the GTID event's body, all 64 bits of it, the server id from its header.
TEST_F(ScanBinlog, EachTransactionEndCarriesItsGtid) {
  binlogBuilder b;
  // nextGtid sets the domain, server id and sequence of the next transaction's GTID event. A
  // server id above 2^31 and a sequence above 2^32 check that no field is narrowed or
  // sign-extended.
  b.nextGtid({.Domain = 7, .Server = 0x80000003u, .Seq = (std::uint64_t{1} << 40) + 5});
  const std::int64_t c1 = b.transaction(1);
  b.nextGtid({.Domain = 0xfffffffeu, .Server = 2, .Seq = UINT64_MAX});
  const std::int64_t c2 = b.transaction(2);
  auto scan = scanBinlog(write(b), 4);
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->Commits.size(), 2u);
  EXPECT_EQ(scan->Commits[0].End, c1);
  EXPECT_EQ(scan->Commits[0].Group, (gtid{7, 0x80000003u, (std::uint64_t{1} << 40) + 5}));
  // 0x80000003 is 2147483651 and 2^40 + 5 is 1099511627781, each printed in decimal, joined by
  // dashes.
  EXPECT_EQ(scan->Commits[0].Group.String(), "7-2147483651-1099511627781");
  EXPECT_EQ(scan->Commits[1].End, c2);
  EXPECT_EQ(scan->Commits[1].Group.String(), "4294967294-2-18446744073709551615");
}

// The GTID list follows the format description: what a server had logged
// before it began the file. Only a whole list is read, one whose checksum
// matches and whose count its body holds, and only before the first
// transaction.
TEST_F(ScanBinlog, TheGtidListAtTheStartOfAFile) {
  const std::vector<gtid> logged = {{0, 1, 41}, {3, 2, 7}};
  binlogBuilder b;
  const std::int64_t fde = b.size();
  b.other(1, 160, 30);  // an event of the server's own before it
  const std::int64_t list = b.gtidList(1, logged);
  const std::int64_t c1 = b.transaction(2);
  binlogBuilder plain(/*checksum=*/false);
  plain.gtidList(1, logged);
  binlogBuilder overCount = plain;
  // Without checksums, the count's low byte sits 36 bytes from the end: a 4-byte count followed by
  // two 16-byte entries. Flipping bit 0 makes the count 3, which the body cannot hold, so no list
  // is given.
  overCount.flip(plain.size() - 36, 0);  // the count: 2 becomes 3
  binlogBuilder late;
  late.transaction(1);
  late.gtidList(2, logged);
  binlogBuilder farLate;
  // Four events come before the list, which puts it past the stretch near the start that `start`
  // reads. It gives no list.
  for (int i = 0; i < 4; ++i) farLate.other(1, 160, 10);
  farLate.gtidList(2, logged);
  binlogBuilder corrupt = b;
  // Ten bytes before the list's end lands in its last entry, so the list's own checksum fails.
  corrupt.flip(list - 10);
  binlogBuilder fdeCorrupt = b;
  // Two bytes before the format description's end is inside its checksum. `start` still succeeds,
  // but with Format.Corrupt set and no list.
  fdeCorrupt.flip(fde - 2);
  binlogBuilder empty;
  empty.gtidList(1, {});
  struct Case {
    std::string name;
    binlogBuilder file;
    std::int64_t cut;
    std::optional<std::vector<gtid>> want;
    bool corruptFormat = false;
  } cases[] = {
      {"after an event of the server's", b, -1, logged},
      {"without checksums", plain, -1, logged},
      {"a count its body does not hold", overCount, -1, std::nullopt},
      {"cut inside the list", b, list - 1, std::nullopt},
      {"none before the first transaction", late, -1, std::nullopt},
      {"too far from the start", farLate, -1, std::nullopt},
      {"a list whose checksum fails", corrupt, -1, std::nullopt},
      {"a format description whose checksum fails", fdeCorrupt, -1, std::nullopt, true},
      {"the format description alone", b, fde, std::nullopt},
      {"an empty list", empty, -1, std::vector<gtid>{}},
  };
  binlogScanner scanner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A negative cut writes the whole file; any other value writes just that many bytes.
    ASSERT_TRUE(c.file.writeCut(path("mysql-bin.000001"), c.cut < 0 ? c.file.size() : c.cut));
    auto head = scanner.start(path("mysql-bin.000001"));
    ASSERT_TRUE(head) << head.error().Text();
    EXPECT_EQ(head->Format.Corrupt, c.corruptFormat);
    EXPECT_EQ(head->Logged, c.want);
  }
  // The list is no transaction, and a walk passes it.
  auto scan = scanBinlog(write(b), 4);
  ASSERT_TRUE(scan);
  EXPECT_THAT(scan->Commits, ElementsAre(at(c1, 2, 1)));
  // No binlog at all.
  ASSERT_TRUE(fs::WriteFile(path("mysql-bin.000002"), "not a binlog", 0644));
  auto junk = scanner.start(path("mysql-bin.000002"));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().Text(), "mysql-bin.000002 is not a binary log");
}

TEST_F(ScanBinlog, EventsOutsideAGroupMoveTheSafeEndOnly) {
  binlogBuilder b;
  b.other(1, 163, 30);                           // a GTID list
  b.query(1, "COMMIT");                          // no group open: nothing ends
  const std::int64_t end = b.other(1, 161, 30);  // a binlog checkpoint
  auto scan = scanBinlog(write(b), 4);
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->Commits.empty());
  EXPECT_EQ(scan->SafeEnd, end);
  EXPECT_EQ(scan->ScannedEnd, end);
}

TEST_F(ScanBinlog, EventsLargerThanTheReadBuffer) {
  // A rows event and a statement of 3 MiB: the first is passed over by
  // seeking, the second is judged by its beginning.
  binlogBuilder b;
  const std::int64_t fde = b.size();
  b.gtid(1);
  const std::int64_t begin1 = b.query(1, "BEGIN");
  // A 3 MiB rows event, far larger than the read buffer, must be passed over without being held
  // whole.
  b.other(1, 30, 3u << 20);
  const std::int64_t c1 = b.xid(2);
  b.gtid(3);
  const std::int64_t begin2 = b.query(3, "BEGIN");
  b.query(3, "INSERT INTO t VALUES ('" + std::string(3u << 20, 'x') + "')");
  const std::int64_t c2 = b.query(4, "COMMIT");
  // The standalone flag ends the group with its one statement, whatever the text. The 2 MiB of
  // leading blanks need not be read through to decide.
  b.gtid(5, /*standalone=*/true);
  const std::int64_t c3 = b.query(5, std::string(2u << 20, ' ') + "CREATE TABLE t (a INT)");
  const std::int64_t end = b.rotate(6, "mysql-bin.000002");
  auto scan = scanBinlog(write(b), 4);
  ASSERT_TRUE(scan);
  EXPECT_THAT(scan->Commits, ElementsAre(at(c1, 2, 1), at(c2, 4, 2), at(c3, 5, 3)));
  EXPECT_TRUE(scan->Complete);
  EXPECT_EQ(scan->SafeEnd, end);
  // Cut inside the large events: they are not whole, nothing after them is.
  struct Case {
    std::int64_t cut, safe, scanned;
  } cases[] = {{c1 - 100, fde, begin1}, {c2 - 100, c1, begin2}, {end - 1, c3, c3}};
  for (const Case& c : cases) {
    ASSERT_TRUE(b.writeCut(path("mysql-bin.000002"), c.cut));
    auto cut = scanBinlog(path("mysql-bin.000002"), 4);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->SafeEnd, c.safe) << c.cut;
    EXPECT_EQ(cut->ScannedEnd, c.scanned) << c.cut;
  }
}

TEST_F(ScanBinlog, AnEventWhoseChecksumFailsEndsTheWholePart) {
  binlogBuilder b;
  const std::int64_t c1 = b.transaction(10);
  b.gtid(20);
  const std::int64_t begin2 = b.query(20, "BEGIN");
  const std::int64_t rows2 = b.other(20, 30, 40);
  const std::int64_t c2 = b.xid(20);
  b.gtid(30);
  const std::int64_t begin3 = b.query(30, "BEGIN");
  // Larger than the read buffer: its checksum is taken as it streams past.
  const std::int64_t large = b.other(30, 30, 3u << 20);
  const std::int64_t c3 = b.xid(30);
  const std::int64_t end = b.rotate(40, "mysql-bin.000002");
  // Offsets are byte positions in the file. An XID starts at rows2, so rows2 + 1 is its timestamp.
  // c1 + 9 is the low byte of the next GTID's size field and c1 + 12 its high byte. Magic plus
  // header plus 3 is a byte of the format description's server version, and magic plus 17 its
  // header flags. A failure anywhere in an event puts CorruptAt at that event's start and ends
  // ScannedEnd there.
  struct Case {
    std::string name;
    std::int64_t flip;
    int bit;
    std::int64_t corruptAt, safe, scanned;
  } cases[] = {
      {"a rows event's body", rows2 - 10, 3, begin2, c1, begin2},
      {"an XID's timestamp", rows2 + 1, 0, rows2, c1, rows2},
      {"a GTID's size, one off", c1 + 9, 0, c1, c1, c1},
      {"a checksum byte", c2 - 1, 7, rows2, c1, rows2},
      {"the format description's server version", kMagicLen + kHeaderLen + 3, 1, kMagicLen, kMagicLen, kMagicLen},
      {"the end of a large body", large - 5, 2, begin3, c2, begin3},
      {"the middle of a large body", large - (1 << 21), 6, begin3, c2, begin3},
      {"a large event's checksum", large - 2, 0, begin3, c2, begin3},
      {"the rotate's checksum", end - 4, 5, c3, c3, c3},
      // A size that reaches past the file is a torn tail: no checksum is
      // read, nothing past it is vouched for either.
      {"a GTID's size, past the file", c1 + 9 + 3, 6, -1, c1, c1},
      // A server clears the in-use flag in place when it closes the file.
      {"the format description's in-use flag", kMagicLen + 17, 0, -1, end, end},
  };
  // A file is complete only when no checksum failed and the walk reached the rotate at the end.
  for (const Case& c : cases) {
    binlogBuilder copy = b;
    copy.flip(c.flip, c.bit);
    const std::string file = write(copy);
    auto scan = scanBinlog(file, 4);
    ASSERT_TRUE(scan) << c.name;
    EXPECT_EQ(scan->CorruptAt, c.corruptAt) << c.name;
    EXPECT_EQ(scan->SafeEnd, c.safe) << c.name;
    EXPECT_EQ(scan->ScannedEnd, c.scanned) << c.name;
    EXPECT_EQ(scan->Complete, c.corruptAt < 0 && c.scanned == end) << c.name;
    // completeEnd stops at the same place as the walk: before the failing event, or at the torn
    // tail.
    auto whole = completeEnd(file);
    ASSERT_TRUE(whole) << c.name;
    EXPECT_EQ(*whole, c.scanned) << c.name;
  }
  // From a cursor past the corrupt event, it is not read.
  binlogBuilder copy = b;
  copy.flip(rows2 - 10, 3);
  // Starting at c2 skips the damaged rows event. Only the format description and the events from
  // c2 on are checked, and they all pass.
  auto later = scanBinlog(write(copy), c2);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->CorruptAt, -1);
  EXPECT_TRUE(later->Complete);
}

// The format description says whether events carry checksums: one flipped
// bit there must not switch the checks off (nor on, for a file without
// them). It vouches for itself first, in either setting, whatever the
// cursor; when it fails, nothing of the file is read.
TEST_F(ScanBinlog, TheFormatDescriptionVouchesForItself) {
  for (bool checksum : {true, false}) {
    // The creation time given to the builder must come back unchanged as Format.Created.
    binlogBuilder b(checksum, 1000, /*created=*/1700000000);
    const std::int64_t fde = b.size();
    const std::int64_t c1 = b.transaction(10);
    const std::int64_t end = b.rotate(20, "mysql-bin.000002");
    const std::string file = write(b);
    auto read = binlogScanner().start(file);
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_FALSE(read->Format.Corrupt);
    EXPECT_EQ(read->Format.ChecksumLen, checksum ? 4 : 0);
    EXPECT_EQ(read->Format.Created, 1700000000u);

    // Each flip lands inside the format description: its checksum algorithm byte, its creation
    // time, its own checksum, or its size field at header offset 9. Every one must mark it
    // corrupt, whether or not the file declares checksums.
    struct Case {
      std::string name;
      std::int64_t flip;
      int bit;
    } cases[] = {
        {"the algorithm byte", binlogBuilder::kAlgorithmAt, 0},
        {"the creation time", binlogBuilder::kCreatedAt + 1, 4},
        {"its own checksum", fde - 2, 3},
        {"its size", kMagicLen + 9, 2},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (checksum ? ", with checksums" : ", without checksums"));
      binlogBuilder copy = b;
      copy.flip(c.flip, c.bit);
      const std::string bad = write(copy);
      auto fd = binlogScanner().start(bad);
      ASSERT_TRUE(fd) << fd.error().Text();
      EXPECT_TRUE(fd->Format.Corrupt);
      // The format description is checked even when the walk starts past it. A failure stops the
      // walk before any event, so both ends stay at `from`.
      for (std::int64_t from : {kMagicLen, c1}) {
        auto scan = scanBinlog(bad, from);
        ASSERT_TRUE(scan) << scan.error().Text();
        EXPECT_EQ(scan->CorruptAt, kMagicLen);
        EXPECT_EQ(scan->SafeEnd, from);
        EXPECT_EQ(scan->ScannedEnd, from);
        EXPECT_FALSE(scan->Complete);
        EXPECT_TRUE(scan->Commits.empty());
      }
      // completeEnd vouches for nothing past the magic once the format description fails.
      EXPECT_EQ(completeEnd(bad).value(), kMagicLen);
    }
    // The in-use flag is cleared in place when the server closes the file.
    binlogBuilder closed = b;
    closed.flip(kMagicLen + 17);
    auto scan = scanBinlog(write(closed), 4);
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->CorruptAt, -1);
    EXPECT_EQ(scan->ScannedEnd, end);
    EXPECT_TRUE(scan->Complete);
  }
}

// A start offset is any 64-bit number a caller passes: past the file's end
// nothing is read, and no sum of it wraps.
TEST_F(ScanBinlog, AStartPastTheEndReadsNothing) {
  binlogBuilder b;
  b.transaction(10);
  const std::int64_t end = b.rotate(20, "mysql-bin.000002");
  const std::string file = write(b);
  // INT64_MAX − kHeaderLen + 1 is the first start where adding a header's length would overflow.
  // Every start here must still report Size as the file's length and read nothing.
  for (std::int64_t from :
       {end, end + 1, kMaxBinlogPos, INT64_MAX - kHeaderLen, INT64_MAX - kHeaderLen + 1, INT64_MAX}) {
    auto scan = scanBinlog(file, from);
    ASSERT_TRUE(scan) << from;
    EXPECT_EQ(scan->SafeEnd, from);
    EXPECT_EQ(scan->ScannedEnd, from);
    EXPECT_EQ(scan->Size, end);
    EXPECT_FALSE(scan->Complete);
    EXPECT_TRUE(scan->Commits.empty());
  }
}

TEST_F(ScanBinlog, WithoutDeclaredChecksumsNothingIsVerified) {
  binlogBuilder b(/*checksum=*/false);
  const std::int64_t c1 = b.transaction(10);
  const std::int64_t end = b.rotate(40, "mysql-bin.000002");
  // Three bytes before c1 is inside the first transaction's XID event. Without declared checksums
  // nothing notices the damage, and the file reads as whole and complete.
  b.flip(c1 - 3, 2);
  auto scan = scanBinlog(write(b), 4);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->CorruptAt, -1);
  EXPECT_TRUE(scan->Complete);
  EXPECT_EQ(scan->ScannedEnd, end);
}

TEST(QueryText, TrimsUpperCasesAndLeavesTheChecksumOut) {
  binlogBuilder b;
  const std::int64_t start = b.size();
  b.query(1, "  commit work \n");
  // The event's body, its checksum bytes "CRC!" included.
  const std::string body = b.bytes().substr(static_cast<size_t>(start + kHeaderLen));
  // With a 4-byte checksum, the last four bytes are left out before the text is trimmed and
  // upper-cased.
  EXPECT_EQ(queryText(body, 4), "COMMIT WORK");
  // With no checksum declared, the same four trailing bytes are read as part of the statement.
  EXPECT_EQ(queryText(body, 0), AsciiUpper(TrimSpace("  commit work \n" + body.substr(body.size() - 4))));
  // Twelve bytes do not reach past the fixed part of the body, so there is no text.
  EXPECT_EQ(queryText(body.substr(0, 12), 0), "");
  // Status variables that claim more than the body holds.
  std::string bad = body;
  // Byte 11 is the low byte of the status variables' length. 0xff makes them claim more bytes than
  // the body holds, so the text is empty.
  bad[11] = '\xff';
  EXPECT_EQ(queryText(bad, 4), "");
}

using CompleteEnd = BinlogDir;

TEST_F(CompleteEnd, EndOfTheLastWholeEvent) {
  binlogBuilder b;
  const std::int64_t c1 = b.transaction(1);
  const std::int64_t end = b.transaction(2);
  // The last event of each transaction here is 31 bytes long, so cutting 3 bytes from it leaves
  // end − 31. A torn header ends at c1. Nineteen zero bytes after c1 give a header whose size is
  // 0, which is never whole.
  struct Case {
    std::string name, bytes;
    std::int64_t want;
  } cases[] = {
      {"three bytes",
       "\xfe"
       "bi",
       0},
      {"magic alone",
       "\xfe"
       "bin",
       4},
      {"whole events", b.bytes(), end},
      {"torn last event", b.bytes().substr(0, static_cast<size_t>(end - 3)), end - 31},
      {"torn header", b.bytes().substr(0, static_cast<size_t>(c1 + 7)), c1},
      {"size below a header", b.bytes().substr(0, static_cast<size_t>(c1)) + std::string(19, '\0'), c1},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(fs::WriteFile(path("mysql-bin.000001"), c.bytes, 0644));
    auto got = completeEnd(path("mysql-bin.000001"));
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Six bytes that do not begin with the binlog magic are rejected by name rather than read as a
  // short file.
  ASSERT_TRUE(fs::WriteFile(path("mysql-bin.000001"), "GIF89a", 0644));
  auto other = completeEnd(path("mysql-bin.000001"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "mysql-bin.000001 is not a binary log");
  // A missing file is an error, unlike a short one.
  EXPECT_FALSE(completeEnd(path("mysql-bin.000009")));
}

TEST(BinlogNames, PatternAndOrder) {
  // A name is a base of letters, digits, dots, underscores or dashes, then a dot and at least six
  // digits. Leading zeros are allowed as long as the value stays within 2^31−1.
  for (std::string_view good :
       {"mysql-bin.000001", "a.b_c-d.1234567", "X.000000", "x-.000001", "mysql-bin.2147483647", "b.0002147483647"}) {
    EXPECT_TRUE(isBinlogName(good)) << good;
  }
  // A leading dash reads as an option; a server makes no sequence past
  // 2^31-1.
  for (std::string_view bad :
       {"-x.000001", "--defaults-file=.000001", "mysql-bin.2147483648", "mysql-bin.9223372036854775807",
        "mysql-bin.99999999999999999999", "mysql-bin.00001", "mysql-bin.000001.tmp", ".000001", "my bin.000001",
        "mysql-bin.index", "mysql-bin.00000a", "mysql-bin000001", "../x.000001"}) {
    // Also rejected: fewer than six digits, a suffix after the digits, an empty base, a space, a
    // path separator, and a name with no dot before the digits.
    EXPECT_FALSE(isBinlogName(bad)) << bad;
  }
  // binlogSeq gives the number after the last dot, or 0 when it is not all digits or does not fit.
  EXPECT_EQ(binlogSeq("mysql-bin.000041"), 41);
  EXPECT_EQ(binlogSeq("mysql-bin.1000000"), 1000000);
  EXPECT_EQ(binlogSeq("mysql-bin.index"), 0);
  EXPECT_EQ(binlogSeq("mysql-bin.99999999999999999999"), 0);
  EXPECT_EQ(binlogBase("a.b.000001"), "a.b");
  // Names sort by sequence number, not by text (999999 before 1000000). With equal sequences, the
  // base names decide.
  EXPECT_TRUE(binlogBefore("mysql-bin.999999", "mysql-bin.1000000"));
  EXPECT_TRUE(binlogBefore("a.000001", "b.000001"));
  EXPECT_FALSE(binlogBefore("mysql-bin.000010", "mysql-bin.000009"));
}

using LocalFiles = BinlogDir;

TEST_F(LocalFiles, BinlogsInSequenceOrderAndTheBytesOfEveryFile) {
  // A directory that does not exist gives an empty listing, not an error.
  auto empty = localFiles(path("not-there"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Files.empty());
  EXPECT_EQ(empty->Total, 0);

  const std::string dir = path("binlog");
  // A directory whose name matches the binlog pattern must not be listed as a binlog.
  ASSERT_TRUE(fs::MkdirAll(fs::Join(dir, "sub.000001"), 0755));
  for (auto [name, size] : std::initializer_list<std::pair<const char*, int>>{{"mysql-bin.1000000", 3},
                                                                              {"mysql-bin.999999", 5},
                                                                              {"mysql-bin.000010", 7},
                                                                              {"mysql-bin.000009", 11},
                                                                              {"mysql-bin.index", 13},
                                                                              {"mysql-bin.00001", 17},
                                                                              {"mysql-bin.000011.part", 19}}) {
    ASSERT_TRUE(fs::WriteFile(fs::Join(dir, name), std::string(size, 'x'), 0644));
  }
  // A symbolic link with a valid binlog name is left out of Files and out of Total.
  ASSERT_EQ(::symlink(fs::Join(dir, "mysql-bin.000009").c_str(), fs::Join(dir, "mysql-bin.000012").c_str()), 0);
  auto got = localFiles(dir);
  ASSERT_TRUE(got) << got.error().Text();
  // Only regular files with valid binlog names are listed, in sequence order, each with its size
  // in bytes.
  EXPECT_THAT(got->Files, ElementsAre(localBinlog{"mysql-bin.000009", 11}, localBinlog{"mysql-bin.000010", 7},
                                      localBinlog{"mysql-bin.999999", 5}, localBinlog{"mysql-bin.1000000", 3}));
  // Total counts every regular file in the directory, including the index, the short-numbered name
  // and the partial file. It leaves out the subdirectory and the link.
  EXPECT_EQ(got->Total, 3 + 5 + 7 + 11 + 13 + 17 + 19);

  const std::string file = path("plain");
  ASSERT_TRUE(fs::WriteFile(file, "x", 0644));
  auto notDir = localFiles(file);
  ASSERT_FALSE(notDir);
  // A path that is a plain file, not a directory, fails with an error prefixed by the listing's
  // context.
  EXPECT_THAT(notDir.error().Text(), HasSubstr("list the received binlogs: "));
}

}  // namespace
}  // namespace tavrin::binlog
