// The point-in-time recovery check of one MariaDB stream store on a cluster:
// one DR step pod restores the base's dump and the binlog ships after it,
// plans the replay with the agent's own dr-helper, starts a scratch server
// inside the pod (no networking, a socket in the work volume), loads the
// dump, replays up to the target time, runs the store's assertions and prints
// a verdict. The live database is never touched.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/backup/backupjson.h"
#include "internal/backup/binlog/cluster/cluster_catalog.h"
#include "internal/backup/continuous.h"
#include "internal/backup/plan.h"
#include "internal/backup/restic.h"
#include "internal/backup/step.h"
#include "internal/base/error.h"

namespace tavrin::binlog {

// How long the scratch server may take to accept connections, in seconds.
inline constexpr std::int64_t kScratchReadySeconds = 600;

// The steps of a check, or the reason in words for the user why the data
// allow none (then there are no steps).
struct pitrSteps {
  std::vector<backup::Step> Steps{};
  std::string Reason{};
};

struct ClusterBinlogPITR {
  std::string PairingID{};
  // Only the ships of this epoch are replayed.
  std::int64_t Epoch = 0;
  backup::StorePlan Store{};
  backup::Restic Restic{};
  // The image of the plan step: the agent's own.
  std::string AgentImage{};
  // An id, short id or id prefix of the base snapshot.
  std::string BaseID{};
  // RFC 3339 with an optional fraction; empty: the end of the shipped binlogs.
  std::string TargetTime{};
  std::vector<backup::Assertion> Assertions{};

  // An error is a fault of the request or the setup.
  [[nodiscard]] ::tavrin::Result<pitrSteps> Steps(const BinlogCatalog& catalog) const;
  // The scratch space the pod needs, in bytes.
  std::int64_t WorkBytes(const BinlogCatalog& catalog) const;
  // The verdict from the step logs, the pod's run error and the time the
  // caller measured around the pod.
  backup::PITRResult Result(const backup::StepLogs& logs, const Status& runErr, double elapsedSeconds) const;
  // The assertion variables of the check step.
  void assertEnv(std::map<std::string, std::string>& env) const;

 private:
  ClusterBinlogStandby standby() const;
};

}  // namespace tavrin::binlog
