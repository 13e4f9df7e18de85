// Replay planning: from the shipped copies of a store's binlog files and a
// cursor, which files to feed to mariadb-binlog, from where and up to where,
// without a gap and without splitting a transaction; and the command that
// carries such a replay out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/binlog/reader.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tavrin::binlog {

// A position in the binlog: the file, and the offset of the next event to
// apply in it. Its text form is "<file>:<offset>".
struct binlogPos {
  std::string File{};
  std::int64_t Pos = 0;

  std::string String() const;
  // -1, 0 or 1. Positions of two binlog base names have no order: that is
  // an error.
  Result<int> cmp(const binlogPos& other) const;
  bool operator==(const binlogPos&) const = default;
};

// Whether the replay reached the target: the cursor at or past it, or, after
// a catch-up that succeeded, the vouched position. Positions of different
// binlog base names never reach each other.
bool binlogReached(const binlogPos& cursor, const binlogPos& vouched, const binlogPos& target, bool caughtUp);

// Whether a position taken from outside may be used: a binlog name, and an
// offset from 0 to kMaxBinlogPos.
bool validBinlogPos(const binlogPos& p);

// "not a binlog position: <quoted text>" unless the text is a binlog name, a
// colon and a decimal offset, and the two make a valid position.
Result<binlogPos> parseBinlogPos(std::string_view text);

// The binlog that follows `name`: its sequence number plus one, zero-padded
// to the width it had (wider when it needs more digits).
std::string nextBinlog(std::string_view name);

// One shipped copy of one binlog file.
struct binlogCopy {
  std::string Ship{};  // short id of the ship snapshot it came from
  std::string Name{};  // binlog file name
  std::int64_t Size = 0;
  std::string Path{};  // where the planning process finds it

  // Below a work directory: "ships/<ship>/binlog/<name>".
  std::string relPath() const;
  bool operator==(const binlogCopy&) const = default;
};

struct binlogPlan {
  std::vector<binlogCopy> Files{};  // in replay order; empty: nothing to replay
  std::int64_t Start = 0;           // offset in the first file: the cursor's
  std::int64_t Stop = 0;            // offset in the last file: its safe end
  binlogPos Next{};                 // the cursor once the replay succeeded
  binlogPos Vouched{};              // the last whole event of the last file

  // The mariadb-binlog arguments; `stopDatetime` ("YYYY-MM-DD HH:MM:SS" in
  // UTC, or empty) stops at the first event of that second or later. The
  // file paths name the mount point /work.
  std::vector<std::string> argv(std::string_view stopDatetime) const;
};

// Continuity errors of the shipped copies. Every one matches ErrBinlogGap;
// one whose cursor's file has no copy matches ErrCursorBinlogNotShipped too.
extern const Error ErrBinlogGap;               // "the shipped binlogs do not continue the cursor"
extern const Error ErrCursorBinlogNotShipped;  // "the binlog the cursor is in is not in the shipped copies"

// One copy per name, the largest (of equal sizes the later one), in binlog
// order.
std::vector<binlogCopy> largestCopies(const std::vector<binlogCopy>& copies);

// The ordered copies from the cursor's file on, each the successor of the one
// before; no copy at or after the cursor's file gives none.
Result<std::vector<binlogCopy>> replayFiles(const std::vector<binlogCopy>& ordered, const binlogPos& cursor);

// Plans the replay from `cursor` over copies in any order. Each file is read
// once, the cursor's own from the cursor on; a cursor past the end of the
// largest copy of its file is a gap that matches ErrCursorBinlogNotShipped.
// A file followed by another must be whole: finished by a rotate or a stop
// event, or left without an end event by a server that died. The next file
// tells a death from a copy that lost its tail: a server begins the first
// file after its start with its creation time set (a rotation leaves it 0),
// and every file with a GTID list naming the last transaction it had logged
// of each domain and server id (the last, not the highest: without strict
// GTID mode a lower sequence number may follow a higher one). A copy
// without an end event is taken for a crash only before a file begun by a
// start whose GTID list names, of each domain and server id, exactly the
// GTID the copy ends on in its own GTID list or its whole transactions, and
// names every one the copy logged a transaction of (a clean stop also
// begins the next file with its creation time set); it is read once more,
// from its start, for that. Replay goes on in the next file; past a
// transaction the crash cut, in the next plan. Its largest copy is read;
// when that one is not whole, another copy that is whole is used instead,
// one that holds all a larger copy holds whole: a plan never ends a file
// short of a copy of it. Without one, a middle file cut inside an event,
// without an end event where the next file shows no crash, or with an event
// whose checksum fails is refused, naming the file and what its largest
// copy lacks; in the last file such an event is where replay stops. The
// transaction ends of the copies replayed go to `onCommit` (which may be
// empty) once, in replay order; a copy passed over hands on none, but a
// plan that then fails may have handed on some.
Result<binlogPlan> planReplay(const std::vector<binlogCopy>& copies, const binlogPos& cursor,
                              const commitSink& onCommit = {});

// Where a replay up to `target` leaves the database, taken from its commits
// as they pass in replay order: the commit time of the last commit before
// `target` cut to whole seconds, or without a target of the last commit.
// From the first commit at or after the cut on, none counts.
class recoveryPoint {
 public:
  explicit recoveryPoint(std::optional<TimePoint> target);
  void add(const binlogCommit& c);
  // RFC 3339 in UTC; empty when no commit counts.
  std::string text() const;

 private:
  std::optional<TimePoint> cut_;
  std::optional<TimePoint> last_;
  bool passed_ = false;
};

// A target time given as RFC 3339 with an optional fraction and any offset;
// empty means none. Malformed: "targetTime <quoted> is not RFC 3339".
Result<std::optional<TimePoint>> parseTarget(std::string_view text);
// mariadb-binlog's stop date-time for a target: "YYYY-MM-DD HH:MM:SS" in UTC.
std::string stopDatetime(TimePoint target);

// The server a MariaDB client reaches.
struct clientTarget {
  std::string Host{};
  std::int64_t Port = 0;  // 0 means 3306
  std::string User{};     // empty: no -u
  std::string Password{};
};

// A command for a tool container: its argument vector, environment and label.
struct toolCommand {
  std::vector<std::string> Argv{};
  std::map<std::string, std::string> Env{};
  std::string Desc{};
};

// mariadb-binlog piped into one client connection: the begin SQL first, then
// the events, then, only when mariadb-binlog read every file, the end SQL. A
// failing mariadb-binlog ends in "mariadb-binlog failed" and exit status 1.
// The password travels in MYSQL_PWD, TZ is UTC.
toolCommand replayCommand(const std::vector<std::string>& binlogArgs, const std::string& beginSQL,
                          const std::string& endSQL, const clientTarget& target);

// "mariadb --protocol=TCP -h <host> -P <port> [-u <user>] -N -B".
std::vector<std::string> mysqlClientArgv(const clientTarget& target);

}  // namespace tavrin::binlog
