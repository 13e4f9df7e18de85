// The records of continuous protection that every log kind shares (WAL of
// PostgreSQL, binlogs of MariaDB; on hosts and on clusters): what one ship of
// a store's log gives, a streamed store's part of a base snapshot, and the
// verdict of a point-in-time recovery check. The base snapshot of all stream
// stores of a plan is taken here too, from one base source per streamed store
// that each log kind supplies.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/plan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tavrin::backup {

// One ship of one store's log into the repository.
struct LogSegment {
  // The restic snapshot of this ship.
  std::string ObjectKey{};
  // WAL: the slot's restart LSN, empty when the slot has none. Binlog: the
  // newest received binlog and the end of its last whole event ("file:pos").
  std::string Position{};
  std::string Store{};
  // The replication slot (WAL); empty for binlogs.
  std::string Slot{};
  // The highest timeline among the shipped segment names; 0 for none and for
  // binlogs.
  std::int64_t Timeline = 0;
  // How far the primary is ahead of Position, in bytes.
  std::int64_t LagBytes = 0;
  // "lost" once the primary removed log that the shipper still needed.
  std::string WalStatus{};
  // The received log on the agent's disk before the ship pruned it.
  std::int64_t LocalWalBytes = 0;
  bool LocalWalOverCap = false;
  // Empty for WAL, "mysql" for binlogs.
  std::string Engine{};

  bool operator==(const LogSegment&) const = default;
};

// One streamed store's part of a base snapshot.
struct Base {
  std::string Store{};
  // PostgreSQL: the slot of the store's shipper; empty for MariaDB.
  std::string Slot{};
  // PostgreSQL: the start WAL location ("16/B374D848"); MariaDB: "file:pos".
  std::string StartLSN{};
  // PostgreSQL: the start timeline, 0 when the backup label has none.
  std::int64_t Timeline = 0;

  bool operator==(const Base&) const = default;
};

// The outcome of a point-in-time recovery check that ran. OK false with a
// Reason is a verdict on the backups; a check that could not run is an error
// instead.
struct PITRResult {
  bool OK = false;
  std::string Reason{};
  // Putting the base and the logs in place, before replay began.
  double RestoreSeconds = 0;
  // From the scratch server's start until it left recovery.
  double ReplaySeconds = 0;
  // The commit time of the last replayed transaction as the server prints it.
  std::string RecoveredTo{};
};

// What a point-in-time recovery check of one stream store asks, whichever
// log kind it recovers: the pairing whose ships it replays, the store with the
// target that logs in to the scratch server, the repository, the base
// snapshot, the target time and the plan's assertions. A check of one kind is
// this request and what its kind and place add to it.
struct PITRRequest {
  std::string PairingID{};
  StorePlan Store{};
  backup::Restic Restic{};
  // The base snapshot.
  std::string BaseID{};
  // RFC 3339; empty recovers as far as the shipped logs go.
  std::string TargetTime{};
  std::vector<Assertion> Assertions{};
};

// The most seconds a step's output may report. The engine stops a DR pod
// after two hours, so a day was never measured; it also keeps the sums of a
// few such figures far from anything a whole-second count cannot hold.
inline constexpr double kMaxStepSeconds = 86400;

// The seconds of a step's output line "#<name> <seconds>": a finite number
// from 0 to kMaxStepSeconds. Errors: "step output line \"<line>\": not a
// number of seconds at least 0", and for a larger one "...: more than 86400
// seconds, longer than any DR pod runs". Messages quote a line by its first
// 120 bytes.
[[nodiscard]] Result<double> ParseSecondsLine(std::string_view line);

// The time of a step's output line "#<name> <time>": RFC 3339 with at most
// nine fraction digits. The time goes into a result message beside others,
// where a comma, a NUL or a path would read as something it is not. Error:
// "step output line \"<line>\": not an RFC 3339 time".
[[nodiscard]] Result<std::string> ParseTimeLine(std::string_view line);

// What a ship of several stores gives: the segments of the stores shipped,
// in order, and the failure that ended the run, if one did.
struct ShipOutcome {
  std::vector<LogSegment> Segments{};
  Status Err{};
};

// The base metadata file beside each streamed store's base, in
// <work>/<store>/ and /snap/<store>/ of a base snapshot.
inline constexpr std::string_view kBaseMetaFile = "tavrin-base.json";

// What "lost" reads in a ship's WalStatus.
inline constexpr std::string_view kWalStatusLost = "lost";

// How one streamed store's base is taken: each log kind gives one per
// streamed store. Every container of the base snapshot that works on the work
// directory runs in the Image of the first source, through its Docker runner.
struct BaseSource {
  std::string Store{};
  std::string Image{};
  DockerFunc Docker{};
  // Writes the store's base below <work directory>/<Store> (which exists),
  // with its base metadata file, and says where it starts.
  std::function<Result<Base>(const Context& ctx, const std::string& workDir)> Take{};
};

struct BaseSnapshot {
  std::string ID{};
  // Every store of the plan, in plan order.
  std::vector<std::string> Stores{};
  // One per streamed store, in plan order.
  std::vector<Base> Bases{};
};

// One base snapshot of every store of the plan: a streamed store's base from
// the first source that names it, the dump of every other store, all below
// the work directory (an absolute host directory or a docker volume name),
// backed up as /snap tagged "base", the plan's tags, "store-<name>" for each
// streamed store and "timeline-<n>" for each distinct timeline above 0. The
// streamed stores' directories are removed afterwards; the dumps stay.
// Nothing reaches the repository before every store has its base or dump.
[[nodiscard]] Result<BaseSnapshot> SnapshotContinuous(const Context& ctx, const std::vector<BaseSource>& sources,
                                                      const Plan& plan, const std::string& workDir);

// The base snapshot's tags, in order.
std::vector<std::string> baseTags(const Plan& plan, const std::vector<Base>& bases);

}  // namespace tavrin::backup
