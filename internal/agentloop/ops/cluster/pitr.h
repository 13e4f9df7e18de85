// The recovery check of a plan with stream stores on a cluster, for VERIFY
// and DRILL: each PostgreSQL stream store is recovered from its physical base
// and the shipped WAL, each MariaDB stream store from its base dump and the
// shipped binlogs, each in a scratch server of a pod of its own, optionally
// up to a target time; the other stores are restored from their dump into
// staging databases, checked and dropped. The stores' own databases are
// never touched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/ops/cluster/routes.h"
#include "internal/backup/wal/cluster_catalog.h"

namespace tavrin::ops::cluster {

// Whether a target time is one the recovery can be pointed at: empty (the
// end of the shipped logs), or RFC 3339 with its zone ("Z" or a numeric
// offset) and at most nine fraction digits.
bool validTargetTime(std::string_view text);

// Why a VERIFY or DRILL that the dump runners carry cannot honour its target
// time, after "targetTime <time> cannot be honoured: ": dumpTargetReason,
// or, for a plan with stream stores on an engine without the standbys'
// operations, that no point-in-time check runs there.
std::string unhonouredTarget(const DrEnv& env, const transport::DrParams& params, const backup::Plan& plan);

// Seconds as the outcome tells them, the fraction dropped: none for a
// figure below 0 or NaN, the largest count for one no int64 holds. The sums
// come from pods' output and clocks, whose figures a conversion must not
// trust to fit.
std::int64_t wholeSeconds(double seconds);

// What the checks of the MariaDB stream stores gave. When one ended the
// call early, `reason` (the check failed) or `err` (it could not be made)
// says why, next to what the stores before it gave.
struct binlogPITR {
  // The time each recovered store reached, in store order; a store that
  // reported none is left out.
  std::vector<std::string> recoveredTo{};
  std::string reason{};
  Status err{};
  double restoreSeconds = 0;
  double replaySeconds = 0;
};

// Checks every MariaDB stream store of the plan, one pod at a time, in plan
// order. No such store: nothing, and no pod.
binlogPITR pitrClusterBinlog(const Context& ctx, const DrEnv& env, k8s::DrContinuous& t2, const revision::Revision& rev,
                             const transport::PendingMaintenance& op, const backup::Plan& plan);

// Checks every store of the plan against the catalog of the pairing's bases
// and WAL ships, and makes the operation's outcome: the first failing store
// ends it.
maintenanceMarker runClusterPITR(const Context& ctx, const DrEnv& env, k8s::DrStandby& standby,
                                 backup::StepRunner& steps, const revision::Revision& rev,
                                 const transport::PendingMaintenance& op, const backup::Plan& plan,
                                 const wal::Catalog& catalog);

}  // namespace tavrin::ops::cluster
