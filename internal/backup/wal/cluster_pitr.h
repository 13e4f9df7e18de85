// The point-in-time recovery check of a PostgreSQL stream store on a
// cluster: one DR pod with a scratch work volume restores a physical base and
// the WAL ships after it, starts a private server (no network) on that copy,
// lets it recover to the target, runs the plan's assertions and prints a
// verdict. No live database is touched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/backupjson.h"
#include "internal/backup/continuous.h"
#include "internal/backup/plan.h"
#include "internal/backup/restic.h"
#include "internal/backup/step.h"
#include "internal/backup/wal/cluster_catalog.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tavrin::wal {

// How long the scratch server may take to leave recovery, in seconds.
inline constexpr std::int64_t kClusterPITRWaitSeconds = 3600;

// The part of the check step's script that finds how the scratch server
// runs as the postgres user: it leaves in `as` the command that runs the
// rest of its line as that user (gosu, else su-exec, else setpriv), or
// prints the failing verdict and exits 0 when the image has none of them.
extern const std::string_view kAsPostgresScript;

struct ClusterPITR {
  std::string PairingID{};
  // Its target's user, password and databases log in to the scratch server.
  backup::StorePlan Store{};
  // The scratch server's image; empty: Store.Image.
  std::string Image{};
  backup::Restic Restic{};
  // The base snapshot to recover from.
  std::string BaseID{};
  // RFC 3339; empty recovers to the end of the last ship.
  std::string TargetTime{};
  std::vector<backup::Assertion> Assertions{};

  // The verdict from the check step's log; a failed run is a failed check.
  backup::PITRResult Result(const backup::StepLogs& logs, const Status& runErr, Duration elapsed) const;

  // The steps, or a reason why the check fails before it runs (then no
  // steps). An error means nothing was built.
  struct built {
    std::vector<backup::Step> Steps{};
    std::string Reason{};
  };
  [[nodiscard]] tavrin::Result<built> Steps(const Catalog& catalog) const;
  // The scratch volume for the base, its unpacked copy and the WAL: 2.2
  // times the base's processed bytes and 2 GiB (ScratchBytes).
  std::int64_t WorkBytes(const Catalog& catalog) const;
};

}  // namespace tavrin::wal
