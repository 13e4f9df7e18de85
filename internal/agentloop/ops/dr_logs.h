// What continuous protection does alike for each kind of log it ships (the
// WAL of PostgreSQL stores, the binlogs of MariaDB stores), wherever its
// shippers, standbys and checks run: which stores of a plan a kind takes,
// what a point-in-time check of one store asks, and how what was shipped
// and a physical base are reported.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/ops/dr_plan.h"
#include "internal/backup/continuous.h"
#include "internal/backup/plan.h"
#include "internal/transport/records.h"

namespace tavrin::ops {

// One kind of log, as the DR runners tell the kinds apart.
struct drLogKind {
  // The engine of its stream stores in a plan.
  std::string_view engine;
  // What a standby of it does to a database, as a refusal of a database the
  // customer runs names it.
  std::string_view standbyOn;
};
inline constexpr drLogKind kWalLog{.engine = "postgres", .standbyOn = "a warm standby on"};
inline constexpr drLogKind kBinlogLog{.engine = "mysql", .standbyOn = "binlog replay into"};

// The plan's stream stores of one kind that get a standby, in plan order. A
// database the customer runs fails the call when `strict` ("store <name>:
// <standbyOn> a database you manage is not supported"), and is left out
// otherwise.
Result<std::vector<backup::StorePlan>> standbyStores(const backup::Plan& plan, const drLogKind& kind, bool strict);

// The point-in-time check of one stream store of an operation: its pairing,
// base snapshot and target time, the store, and the plan's repository and
// assertions.
backup::PITRRequest pitrRequestFor(const transport::DrParams& params, const backup::Plan& plan,
                                   const backup::StorePlan& store);

// The outcome of a SHIP_LOG from the segments shipped, in order, and the
// failure of the shipping, if any; every segment becomes an artifact report
// of the outcome, a failed or lost ship's included.
maintenanceMarker shipLogOutcome(const std::vector<backup::LogSegment>& segments, const Status& err,
                                 const transport::PendingMaintenance& op);

// The artifact report of one shipped segment.
transport::DrArtifactReport logSegmentArtifact(const transport::PendingMaintenance& op, const backup::LogSegment& seg);

// The artifact reports of a base snapshot: one per streamed store.
std::vector<transport::DrArtifactReport> baseArtifacts(const std::string& snapshotID,
                                                       const std::vector<backup::Base>& bases,
                                                       const transport::PendingMaintenance& op);

}  // namespace tavrin::ops
