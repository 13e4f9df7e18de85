// The reader over binlogs of a real MariaDB server, held against
// mariadb-binlog's own reading of the same files: CRC32 and NONE checksums,
// row and statement formats, every kind of transaction group, rows larger
// than the reader's buffer, and copies cut anywhere.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "internal/backup/binlog/plan.h"
#include "internal/backup/binlog/reader.h"
#include "internal/backup/binlog/servers_test.h"
#include "testing/testutil/skip.h"

namespace tavrin::binlog {
namespace {

using namespace servers;

// What mariadb-binlog's reading says a reader must find.
struct expected {
  std::vector<binlogCommit> Commits;
  std::set<std::int64_t> Boundaries;  // where no transaction is open
  std::vector<std::int64_t> Ends;     // every event end
  int Groups = 0;
  bool Checksum = false;
  std::optional<std::vector<gtid>> Logged;  // the GTID list at the file's start
  std::int64_t LargestQuery = 0, LargestRows = 0;
};

bool isTransactionEnd(const std::string& text) {
  const std::vector<std::string> lines = Split(TrimSpace(text), "\n");
  const std::string last = AsciiUpper(TrimSpace(lines.back()));
  // A rollback to a savepoint leaves the transaction open.
  if (last.starts_with("ROLLBACK TO")) return false;
  for (const char* p : {"COMMIT", "ROLLBACK", "XA COMMIT", "XA ROLLBACK"}) {
    if (last.starts_with(p)) return true;
  }
  return false;
}

expected expect(const std::vector<printedEvent>& events) {
  expected e;
  e.Boundaries.insert(4);
  bool open = false;
  bool standalone = false;
  std::int64_t when = 0;
  gtid group;
  static const RE2 gtidHeader(R"(^GTID (\d+)-(\d+)-(\d+)\b.*)");
  static const RE2 listHeader(R"(^Gtid list \[(.*)\]$)");
  for (const printedEvent& ev : events) {
    std::string list;
    if (RE2::FullMatch(ev.Header, listHeader, &list)) {
      e.Logged.emplace();
      for (const std::string& one : list.empty() ? std::vector<std::string>{} : Split(list, ",")) {
        gtid g;
        EXPECT_TRUE(RE2::FullMatch(TrimSpace(one), R"((\d+)-(\d+)-(\d+))", &g.Domain, &g.Server, &g.Seq)) << list;
        e.Logged->push_back(g);
      }
    }
    e.Ends.push_back(ev.End);
    // The format description carries its checksum field whatever the setting.
    if (!ev.Header.starts_with("Start:")) e.Checksum = e.Checksum || ev.Checksum;
    const bool query = ev.Header.starts_with("Query");
    if (query) e.LargestQuery = std::max(e.LargestQuery, ev.End - ev.Start);
    if (ev.Header.starts_with("Write_rows")) e.LargestRows = std::max(e.LargestRows, ev.End - ev.Start);
    if (ev.Header.starts_with("GTID ")) {
      EXPECT_TRUE(RE2::FullMatch(ev.Header, gtidHeader, &group.Domain, &group.Server, &group.Seq)) << ev.Header;
      // A group with an explicit end starts a transaction when printed.
      open = true;
      standalone =
          ev.Text.find("START TRANSACTION") == std::string::npos && ev.Text.find("XA START") == std::string::npos;
      when = ev.When;
      ++e.Groups;
      continue;
    }
    if (!open) {
      e.Boundaries.insert(ev.End);
      continue;
    }
    when = std::max(when, ev.When);
    const bool ends = ev.Header.starts_with("Xid = ") || ev.Header.starts_with("XID = ") ||
                      (query && (standalone || isTransactionEnd(ev.Text)));
    if (ends) {
      e.Commits.push_back({ev.End, FromUnixSeconds(when), group});
      e.Boundaries.insert(ev.End);
      open = false;
    }
  }
  return e;
}

// The binlogs of one workload run, written once per test process.
struct corpus {
  std::string dir;
  serverLogs logs;
  std::string error;
};

const corpus& realBinlogs() {
  static corpus c;
  static std::once_flag once;
  std::call_once(once, [] {
    auto db = primary();
    if (!db) {
      c.error = db.error().Text();
      return;
    }
    testkit::MariaDB& p = **db;
    for (const std::string& script :
         {std::string(kSchema), workload("ROW", "r1"), workload("STATEMENT", "s1"),
          std::string("SET GLOBAL binlog_checksum = 'NONE';"), workload("ROW", "r2"), workload("STATEMENT", "s2"),
          std::string("SET GLOBAL binlog_checksum = 'CRC32';\nFLUSH BINARY LOGS;\n"),
          std::string("INSERT INTO shop.orders (note) VALUES ('last');")}) {
      auto out = p.SQL(script);
      if (!out) {
        c.error = out.error().Text();
        return;
      }
    }
    c.dir = p.DataDir();
    c.logs = logsOf(p);
  });
  return c;
}

class RealBinlogs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveMariaDB()) TAVRIN_SKIP_WITHOUT("mariadb-server is not installed");
    const corpus& c = realBinlogs();
    ASSERT_EQ(c.error, "");
    ASSERT_GE(c.logs.Names.size(), 3u);
  }
};

TEST_F(RealBinlogs, CommitsLieWhereMariadbBinlogEndsTransactions) {
  const corpus& c = realBinlogs();
  bool sawChecksum = false, sawNone = false;
  std::int64_t largestQuery = 0, largestRows = 0;
  // Both readers read one copy: the server may still append an event of its
  // own to the file it writes (a binlog checkpoint after a rotation).
  const std::string tmp = fs::MakeTempDir("tavrin-binlog-real-").value();
  for (const std::string& name : c.logs.Names) {
    SCOPED_TRACE(name);
    const std::string path = fs::Join(tmp, name);
    ASSERT_TRUE(fs::WriteFile(path, fs::ReadFile(fs::Join(c.dir, name)).value(), 0644));
    auto events = printEvents(path);
    ASSERT_TRUE(events) << events.error().Text();
    const expected want = expect(*events);
    (want.Checksum ? sawChecksum : sawNone) = true;
    largestQuery = std::max(largestQuery, want.LargestQuery);
    largestRows = std::max(largestRows, want.LargestRows);

    auto scan = scanBinlog(path, 4);
    ASSERT_TRUE(scan) << scan.error().Text();
    // Their ends, times and GTIDs.
    EXPECT_EQ(scan->Commits, want.Commits);
    // The GTID list the server wrote after the format description.
    ASSERT_TRUE(want.Logged.has_value()) << "mariadb-binlog printed no GTID list";
    auto start = binlogScanner().start(path);
    ASSERT_TRUE(start) << start.error().Text();
    EXPECT_EQ(start->Logged, want.Logged);
    EXPECT_EQ(static_cast<int>(scan->Commits.size()), want.Groups) << "every group of the file ends";
    EXPECT_EQ(scan->ScannedEnd, want.Ends.back());
    EXPECT_EQ(scan->SafeEnd, *want.Boundaries.rbegin());

    // The format description carries a valid CRC32 of its own whatever it
    // declares, binlog_checksum=NONE included.
    auto fde = binlogScanner().start(path);
    ASSERT_TRUE(fde) << fde.error().Text();
    EXPECT_FALSE(fde->Format.Corrupt);
    EXPECT_EQ(fde->Format.ChecksumLen, want.Checksum ? 4 : 0);

    const bool current = name == c.logs.Current;
    // Only rotated files are complete. The file the server writes is marked
    // in use in its format description's flags; that changes nothing.
    EXPECT_EQ(scan->Complete, !current);
    auto head = fs::ReadFileLimited(path, 4 + kHeaderLen);
    ASSERT_TRUE(head);
    EXPECT_EQ(((*head)[4 + 17] & 1) != 0, current) << "the in-use flag";
    // Every group in the files is finished: the safe end is the copy's end.
    EXPECT_EQ(scan->SafeEnd, static_cast<std::int64_t>(fs::ReadFile(path)->size()));
    if (current) {
      EXPECT_GE(scan->SafeEnd, c.logs.Position);
    }
  }
  Discard(fs::RemoveAll(tmp), "a test leaves a temporary tree at worst");
  EXPECT_TRUE(sawChecksum && sawNone) << "files of both checksum settings";
  EXPECT_GT(largestQuery, 1 << 20) << "a statement larger than the read buffer";
  EXPECT_GT(largestRows, 1 << 20) << "a rows event larger than the read buffer";
}

TEST_F(RealBinlogs, CopiesCutAnywhere) {
  const corpus& c = realBinlogs();
  const std::string tmp = fs::MakeTempDir("tavrin-binlog-cuts-").value();
  int tried = 0;
  // The first rotated file of each checksum setting with a large event.
  std::set<bool> done;
  for (const std::string& name : c.logs.Names) {
    if (name == c.logs.Current) continue;
    const std::string path = fs::Join(c.dir, name);
    auto events = printEvents(path);
    ASSERT_TRUE(events);
    const expected want = expect(*events);
    if (want.LargestRows < (1 << 20) || done.contains(want.Checksum)) continue;
    done.insert(want.Checksum);
    SCOPED_TRACE(name);

    const std::string bytes = fs::ReadFile(path).value();
    const auto size = static_cast<std::int64_t>(bytes.size());
    const std::int64_t fde = want.Ends.front();
    // On and around every event boundary, inside every header, in the middle
    // of every body.
    std::set<std::int64_t, std::greater<>> cuts;
    for (size_t i = 0; i < want.Ends.size(); ++i) {
      const std::int64_t e = want.Ends[i];
      const std::int64_t next = i + 1 < want.Ends.size() ? want.Ends[i + 1] : size;
      for (std::int64_t cut : {e - 1, e, e + 1, e + 9, e + kHeaderLen, (e + next) / 2}) {
        if (cut >= fde && cut <= size) cuts.insert(cut);
      }
    }
    const std::string copy = fs::Join(tmp, name);
    ASSERT_TRUE(fs::WriteFile(copy, bytes, 0644));
    for (std::int64_t cut : cuts) {
      ASSERT_EQ(::truncate(copy.c_str(), cut), 0);
      auto scan = scanBinlog(copy, 4);
      ASSERT_TRUE(scan) << cut << ": " << scan.error().Text();
      ++tried;
      EXPECT_LE(scan->SafeEnd, cut);
      EXPECT_TRUE(want.Boundaries.contains(scan->SafeEnd)) << "cut " << cut << ": safe end " << scan->SafeEnd;
      const std::int64_t whole = *std::prev(std::upper_bound(want.Ends.begin(), want.Ends.end(), cut));
      EXPECT_EQ(scan->ScannedEnd, whole) << cut;
      EXPECT_EQ(completeEnd(copy).value(), whole) << cut;
      std::vector<binlogCommit> before;
      for (const binlogCommit& k : want.Commits) {
        if (k.End <= cut) before.push_back(k);
      }
      EXPECT_EQ(scan->Commits, before) << cut;
      EXPECT_EQ(scan->Complete, cut == size) << cut;
    }
    // Without its checksum algorithm, the file does not yet say what it is.
    ASSERT_EQ(::truncate(copy.c_str(), fde - 6), 0);
    auto early = scanBinlog(copy, 4);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().Text(), name + ": unexpected end of file");
  }
  EXPECT_EQ(done.size(), 2u) << "a file of each checksum setting";
  EXPECT_GT(tried, 200);
  Discard(fs::RemoveAll(tmp), "a test leaves a temporary tree at worst");
}

// One flipped bit in a real copy, in an event's body, its header or its
// checksum: nothing from that event on is vouched for, and as a middle file
// the copy is refused, naming it and the event's offset.
TEST_F(RealBinlogs, ACorruptCopyIsNeverVouchedPastTheCorruptEvent) {
  const corpus& c = realBinlogs();
  const std::string tmp = fs::MakeTempDir("tavrin-binlog-flips-").value();
  std::string name;
  expected want;
  for (const std::string& n : c.logs.Names) {
    auto events = printEvents(fs::Join(c.dir, n));
    ASSERT_TRUE(events);
    want = expect(*events);
    if (n != c.logs.Current && want.Checksum && want.Ends.size() > 20) {
      name = n;
      break;
    }
  }
  ASSERT_FALSE(name.empty()) << "no rotated file with checksums";
  const std::string bytes = fs::ReadFile(fs::Join(c.dir, name)).value();
  const std::string next = nextBinlog(name);
  ASSERT_TRUE(fs::WriteFile(fs::Join(tmp, next), fs::ReadFile(fs::Join(c.dir, next)).value(), 0644));
  const std::string copy = fs::Join(tmp, name);
  // In the format description, the algorithm byte (CRC32, 1, turned to 0)
  // must not switch the checks of the file off: the event vouches for
  // itself first, and nothing of the file is vouched for when it fails.
  const std::int64_t fde = want.Ends.front();
  ASSERT_EQ(bytes[static_cast<size_t>(fde - 5)], '\x01') << "the algorithm byte says CRC32";
  for (const auto& [where, at] :
       std::initializer_list<std::pair<const char*, std::int64_t>>{{"the algorithm byte", fde - 5},
                                                                   {"the server version", kMagicLen + kHeaderLen + 4},
                                                                   {"its checksum", fde - 1}}) {
    SCOPED_TRACE(where);
    std::string bad = bytes;
    bad[static_cast<size_t>(at)] ^= 0x01;
    ASSERT_TRUE(fs::WriteFile(copy, bad, 0644));
    auto scan = scanBinlog(copy, 4);
    ASSERT_TRUE(scan) << scan.error().Text();
    EXPECT_EQ(scan->CorruptAt, kMagicLen);
    EXPECT_EQ(scan->ScannedEnd, kMagicLen);
    EXPECT_TRUE(scan->Commits.empty());
    EXPECT_EQ(completeEnd(copy).value(), kMagicLen);
    auto plan = planReplay(
        {{"s", name, static_cast<std::int64_t>(bad.size()), copy}, {"s", next, 0, fs::Join(tmp, next)}}, {name, 4});
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().Text(),
              fmt::format("binlog {} is corrupt at offset 4: the event's checksum does not match", name));
  }
  // The events after the format description (a flipped type there would
  // make the file no binlog at all).
  for (size_t i : {size_t{1}, want.Ends.size() / 3, want.Ends.size() / 2, want.Ends.size() - 2}) {
    const std::int64_t start = want.Ends[i - 1];
    const std::int64_t end = want.Ends[i];
    struct Flip {
      std::string where;
      std::int64_t at;
    } flips[] = {{"timestamp", start + 1},
                 {"type", start + 4},
                 {"body", (start + kHeaderLen + end - 4) / 2},
                 {"checksum", end - 1}};
    for (const Flip& f : flips) {
      SCOPED_TRACE(fmt::format("event {} at {}, {}", i, start, f.where));
      std::string bad = bytes;
      bad[static_cast<size_t>(f.at)] ^= 0x10;
      ASSERT_TRUE(fs::WriteFile(copy, bad, 0644));
      auto scan = scanBinlog(copy, 4);
      ASSERT_TRUE(scan) << scan.error().Text();
      EXPECT_EQ(scan->CorruptAt, start);
      EXPECT_EQ(scan->ScannedEnd, start);
      EXPECT_LE(scan->SafeEnd, start);
      EXPECT_FALSE(scan->Complete);
      EXPECT_EQ(completeEnd(copy).value(), start);
      auto plan = planReplay(
          {{"s", name, static_cast<std::int64_t>(bad.size()), copy}, {"s", next, 0, fs::Join(tmp, next)}}, {name, 4});
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().Text(),
                fmt::format("binlog {} is corrupt at offset {}: the event's checksum does not match", name, start));
    }
  }
  Discard(fs::RemoveAll(tmp), "a test leaves a temporary tree at worst");
}

}  // namespace
}  // namespace tavrin::binlog
