// The point-in-time recovery check of a PostgreSQL stream store on a compose
// host: a physical base and the WAL ships after it are restored into a
// scratch docker volume, a scratch server without network replays the WAL to
// the target time and promotes, the plan's assertions run against it, and
// the scratch container and volume are removed whatever happens. The live
// database is never touched.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/backupjson.h"
#include "internal/backup/continuous.h"
#include "internal/backup/plan.h"
#include "internal/backup/restic.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tavrin::wal {

// The label of every docker object of a check.
inline constexpr std::string_view kPITRRoleLabel = "tavrin.dr.role=pitr";
// How long the scratch server may take to leave recovery, and the wait
// between its readings.
inline constexpr Duration kPITRWait = std::chrono::hours(1);
inline constexpr Duration kPITRPoll = std::chrono::seconds(2);

// The request (the base snapshot, the WAL ships of its pairing and store,
// the target time, the assertions) and where on the host it runs.
struct PITR : backup::PITRRequest {
  // The scratch container's and volume's name: "drpitr-" and the rest.
  std::string Name{};
  // The installation's compose project, to find the live database container.
  std::string Project{};
  // Replaces the docker client; unset means the client.
  backup::DockerFunc Docker{};
  // The wait between readings of the scratch server and the clock of its
  // time limit; unset: the real ones.
  SleepFunc Sleep{};
  NowFunc Now{};

  // `docker logs --tail 15` of the scratch server, both streams; whatever
  // was printed, also when the call failed.
  std::string logs(const Context& ctx) const;
  // psql on the scratch server from inside its network namespace; gives the
  // output, trimmed.
  [[nodiscard]] Result<std::string> sql(const Context& ctx, const std::string& database,
                                        const std::string& query) const;
  // Waits until the scratch server has left recovery: empty, or why it did
  // not.
  std::string waitPromoted(const Context& ctx) const;
};

// A check that ran gives a result, OK or with its Reason; one that could not
// be set up gives an error. When the assertions cannot be turned into
// commands, the error carries the result gathered so far (As<PITRResult>).
[[nodiscard]] Result<backup::PITRResult> VerifyPITR(const Context& ctx, const PITR& check);

// A recovery target as the server takes it ("2024-05-01 10:30:00.123456+00",
// UTC, at most six fractional digits, trailing zeros dropped) and as a time;
// empty text for no target. Error: "targetTime <text> is not RFC 3339".
struct pitrTargetTime {
  std::string Server{};
  std::optional<TimePoint> At{};
};
[[nodiscard]] Result<pitrTargetTime> pitrTarget(std::string_view text);

// The image and command of the store's live database container, so the
// scratch server runs the same image with the same preloaded libraries;
// nothing for a store outside the compose network or one that cannot be
// read.
struct serverImage {
  std::string Image{};
  std::vector<std::string> Cmd{};
};
serverImage storeServerImage(const Context& ctx, const backup::DockerFunc& hook, const std::string& project,
                             const backup::StorePlan& store);

// The shared_preload_libraries setting of a server command line, as the two
// arguments "-c" and "shared_preload_libraries=<value>" (the last one given
// wins); no other setting is carried over.
std::vector<std::string> preloadFlags(const std::vector<std::string>& cmd);

// Run as `sh -c <script> pitr <store> <target>` in the scratch volume at
// /out: unpacks the base, puts the WAL in place and writes the recovery
// settings.
extern const std::string_view kRecoveryPrepScript;

}  // namespace tavrin::wal
