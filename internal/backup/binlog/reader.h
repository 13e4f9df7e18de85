// Reading MariaDB binlog files as a shipper received them: where their
// transactions end, when they committed, and how much of a file is whole.
//
// A binlog is the magic 0xFE "bin", then events back to back. Every event
// starts with a 19-byte header (little-endian): timestamp (4), type (1),
// server id (4), event size (4, the whole event), next position (4), flags
// (2). The first event is the format description, which says whether every
// event ends in a 4-byte checksum.
//
// Nothing here fails on a file that is still being written: what is whole is
// read, a torn tail is ignored. The format description carries a CRC32 of its
// own whatever it declares, and is verified before anything it says is
// believed; when it declares CRC32, every event is verified before it counts.
// A file's whole part ends before the first event whose checksum fails, the
// format description included.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tavrin::binlog {

inline constexpr std::int64_t kMagicLen = 4;
inline constexpr std::int64_t kHeaderLen = 19;

// The largest offset in a binlog taken from outside (a position, the end of
// a walk, a file's size): 256 TiB, far past any binlog a server writes (it
// starts a new file near max_binlog_size, at most 1 GiB, and only one
// transaction can carry a file past that), and far enough below 2^63 that an
// offset plus any event's size (below 4 GiB) cannot wrap.
inline constexpr std::int64_t kMaxBinlogPos = std::int64_t{1} << 48;

// The event types the reader tells apart; every other one is skipped by its
// size.
enum eventType : std::uint8_t {
  QueryEvent = 2,
  StopEvent = 3,  // the last event of a file the server closed as it shut down
  RotateEvent = 4,
  FormatDescriptionEvent = 15,
  XidEvent = 16,
  XAPrepareEvent = 38,
  GtidEvent = 162,
  // The binlog state a MariaDB server writes at the start of every file:
  // the last GTID it had logged of each domain and server id.
  GtidListEvent = 163,
  // With log_bin_compress a statement or rows event of some size is written
  // compressed; it plays the part of its plain twin.
  QueryCompressedEvent = 165,
  WriteRowsCompressedV1Event = 166,
  UpdateRowsCompressedV1Event = 167,
  DeleteRowsCompressedV1Event = 168,
  WriteRowsCompressedEvent = 169,
  UpdateRowsCompressedEvent = 170,
  DeleteRowsCompressedEvent = 171,
};

// A MariaDB global transaction id: the replication domain, the id of the
// server that first logged the transaction (from its event's header), and
// its sequence number; written "<domain>-<server>-<seq>".
struct gtid {
  std::uint32_t Domain = 0;
  std::uint32_t Server = 0;
  std::uint64_t Seq = 0;
  std::string String() const;
  bool operator==(const gtid&) const = default;
};

// One transaction end.
struct binlogCommit {
  std::int64_t End = 0;  // just past the last event of the transaction group
  TimePoint When{};      // the largest event timestamp of the group (whole UTC seconds)
  gtid Group{};          // of the group's GTID event; zero where its body is too short to hold one
  bool operator==(const binlogCommit&) const = default;
};

struct binlogScan {
  // Past the last complete transaction group, or past the last event read
  // outside any group, whichever came later: replay may stop here.
  std::int64_t SafeEnd = 0;
  // Past the last whole event read: how far the copy vouches for the binlog.
  std::int64_t ScannedEnd = 0;
  // The file is finished: its last event is a rotate, or the stop event of a
  // server that shut down, that ends exactly at the file's size, outside any
  // group.
  bool Complete = false;
  // Every transaction end in file order, from scanBinlog; a scanner hands
  // them to its sink instead and leaves this empty.
  std::vector<binlogCommit> Commits{};
  std::int64_t Size = 0;  // the file's size at opening
  // The offset of the event whose checksum failed, where the walk stopped
  // (4 for the format description, after which nothing is read); -1 when
  // none did.
  std::int64_t CorruptAt = -1;
};

// Called with each transaction end, in file order, as a walk passes it.
using commitSink = std::function<void(const binlogCommit&)>;

// What a format description event says.
struct formatDescription {
  // Its own checksum failed: nothing else here is to be believed.
  bool Corrupt = false;
  // 4 when every event of the file ends in a CRC32, else 0.
  int ChecksumLen = 0;
  // When the server started, in Unix seconds, in the first file it writes
  // after a start (the field replicas read to notice a restart); 0 in a file
  // begun by a rotation.
  std::uint32_t Created = 0;
};

// What the first events of a binlog say about it.
struct fileStart {
  formatDescription Format{};
  // The GTID list a MariaDB server writes right after the format
  // description: the last GTID it had logged of each domain and server id
  // before it began the file. Absent when the copy holds no whole GTID list
  // (whose checksum matches, when the file declares checksums) before its
  // first transaction.
  std::optional<std::vector<gtid>> Logged{};
};

// Walks binlog files one after another through one read buffer, handing each
// transaction end to a sink as it passes: a plan over many files keeps no
// list of their commits, which for a day of small transactions would run to
// millions of entries.
class binlogScanner {
 public:
  binlogScanner();
  // Walks `path` from `from` (an event boundary; below 4 means 4, past the
  // file's end reads nothing) to the end of its whole events, bounded by the
  // file's size at opening; `onCommit` may be empty. Fails only when the
  // file cannot be opened, is no binlog ("<name> is not a binary log"), or
  // does not start with a whole format description event.
  Result<binlogScan> scan(const std::string& path, std::int64_t from, const commitSink& onCommit);
  // The first events of the file at `path`. Fails when the file cannot be
  // read, is no binlog, or does not start with a whole format description
  // event; one that fails its checksum gives Format.Corrupt and no GTID
  // list.
  Result<fileStart> start(const std::string& path);

 private:
  std::unique_ptr<char[]> buf_;
};

// A scanner's walk of one file, its transaction ends collected in Commits.
Result<binlogScan> scanBinlog(const std::string& path, std::int64_t from);

// The format description of an open binlog whose magic was read; `name` is
// the file's base name for errors. Fails when the first event is not a
// format description ("the binlog does not start with a format description
// event") or is not whole yet.
Result<formatDescription> readFormatDescription(int fd, std::string_view name);

// A query event's statement text, trimmed and upper-cased; empty when the body
// (without its checksum) is too short to hold one.
std::string queryText(std::string_view body, int checksumLen);

// Just past the last whole event of a received file, before any event whose
// checksum fails: 0 for a file shorter than the magic, 4 for the magic
// alone.
Result<std::int64_t> completeEnd(const std::string& path);

}  // namespace tavrin::binlog
