// The physical base of a cluster installation's stream stores, taken in one
// DR pod: a base step per streamed store, the dumps of the other stores, the
// repository step and one restic backup of /snap tagged "base". The builders
// here are pure: they read their arguments and return values.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/continuous.h"
#include "internal/backup/plan.h"
#include "internal/backup/step.h"
#include "internal/backup/wal/cluster_shipper.h"
#include "internal/base/error.h"

namespace tavrin::wal {

// The base of a streamed store that is not a PostgreSQL one (a MariaDB store
// of a binlog shipper): the step that writes /work/<Store> with its base
// metadata file, and the reading of that step's log into the store's Base.
// The log kind that owns the store builds it.
struct StreamedBase {
  std::string Store{};
  backup::Step Step{};
  std::function<Result<backup::Base>(std::string_view log)> Read{};
};

// The base step of a WAL shipper: pg_basebackup of the primary in tar form
// into /work/<store>, its backup label printed, and the metadata file
// written from the label.
backup::Step pgBaseStep(const ClusterShipper& s);

// The base steps by store name, and the streamed store names in order: the
// WAL shippers' stores, then the other streamed stores. Error: "store name
// %q can't be used in a path".
struct streamedTable {
  std::map<std::string, backup::Step> steps{};
  std::vector<std::string> names{};
};
[[nodiscard]] Result<streamedTable> streamedBases(const std::vector<ClusterShipper>& shippers,
                                                  const std::vector<StreamedBase>& others);

// prepare, each store's base or dump steps in plan order, repo, backup.
[[nodiscard]] Result<std::vector<backup::Step>> ClusterBaseSteps(const std::vector<ClusterShipper>& shippers,
                                                                 const std::vector<StreamedBase>& others,
                                                                 const backup::Plan& plan);

// The base snapshot's id and one Base per streamed store (the PostgreSQL
// stores first) from the logs of the list ClusterBaseSteps built.
struct clusterBaseOutcome {
  std::string ID{};
  std::vector<backup::Base> Bases{};
};
[[nodiscard]] Result<clusterBaseOutcome> ClusterBaseResult(const std::vector<ClusterShipper>& shippers,
                                                           const std::vector<StreamedBase>& others,
                                                           const backup::StepLogs& logs);

}  // namespace tavrin::wal
