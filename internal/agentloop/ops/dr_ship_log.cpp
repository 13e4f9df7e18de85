// SHIP_LOG on a compose host: what the log shippers received goes into the
// repository, one snapshot per stream store, each reported as a log segment;
// or, with shipperAction DROP, every shipper of the plan is removed.
#include <fmt/format.h>

#include <algorithm>

#include "internal/agentloop/ops/dr_shipping.h"
#include "internal/agentloop/ops/dr_work.h"
#include "internal/base/strings.h"

namespace tavrin::ops {

namespace {

constexpr std::string_view kBinlogLost =
    "the primary purged a binlog the shipper still needed (binlog_expire_logs_seconds)";
constexpr std::string_view kWalLost = "the replication slot hit max_slot_wal_keep_size and lost WAL";

void addOnce(std::vector<std::string>& list, std::string_view item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.emplace_back(item);
}

}  // namespace

// A missing Dr parameter set is replaced by a default one, so a segment still gets a report when
// the operation carries no DR parameters.
transport::DrArtifactReport logSegmentArtifact(const transport::PendingMaintenance& op, const backup::LogSegment& seg) {
  const transport::DrParams params = op.Params.Dr.value_or(transport::DrParams{});
  transport::DrArtifactReport r = dumpArtifact(params, "WAL_SEGMENT", "db", seg.ObjectKey, op);
  r.LogPosition = seg.Position;
  r.Store = seg.Store;
  r.Slot = seg.Slot;
  // The timeline is copied only when positive; zero leaves the report's own value.
  if (seg.Timeline > 0) r.Timeline = seg.Timeline;
  // Lag is copied only for a segment that names a slot or comes from a mysql engine; any other
  // segment keeps the LagBytes that dumpArtifact gave the report.
  if (!seg.Slot.empty() || seg.Engine == "mysql") r.LagBytes = seg.LagBytes;
  r.WalStatus = seg.WalStatus;
  return r;
}

// Picks one outcome in order of precedence: a shipping error first, then any lost store, else
// completion. A lost store fails the operation even when the shipping itself returned no error.
maintenanceMarker shipLogOutcome(const std::vector<backup::LogSegment>& segments, const Status& err,
                                 const transport::PendingMaintenance& op) {
  std::vector<transport::DrArtifactReport> reports;
  std::vector<std::string> entries;
  std::vector<std::string> lost;
  std::vector<std::string> reasons;
  std::vector<std::string> overCap;
  // Every segment yields a report and a store=position entry whatever the outcome, so the reports
  // stay complete even on failure.
  for (const backup::LogSegment& seg : segments) {
    reports.push_back(logSegmentArtifact(op, seg));
    entries.push_back(seg.Store + "=" + seg.Position);
    // Each lost store is named in slotLost, while its reason text is added once per kind, e.g. two
    // lost PostgreSQL stores give the WAL reason once and slotLost=a,b.
    if (seg.WalStatus == backup::kWalStatusLost) {
      lost.push_back(seg.Store);
      addOnce(reasons, seg.Engine == "mysql" ? kBinlogLost : kWalLost);
    }
    // A store over its local WAL cap is only noted in the completion message; it never fails the
    // operation.
    if (seg.LocalWalOverCap) overCap.push_back(seg.Store);
  }
  maintenanceMarker m;
  // A Status converts to false on failure, so this branch runs when err carries an error.
  if (!err) {
    m = drFailed(op, "ship-log: " + err.error().Text());
  } else if (!lost.empty()) {
    m = drFailed(op, "ship-log: " + Join(reasons, "; ") + "; slotLost=" + Join(lost, ","));
  } else {
    // One segment gives its bare position, e.g. "shipped log to 0/16B3748"; two give "pg=0/1,
    // db=mysql-bin.000003:4", joined by a comma and a space. With no segments and no error, the
    // message ends after "to ".
    std::string msg = "shipped log to " + (segments.size() == 1 ? segments[0].Position : Join(entries, ", "));
    if (!overCap.empty()) msg += "; localWalOverCap=" + Join(overCap, ",");
    m = drCompleted(op, std::move(msg));
  }
  // The segments go out before the outcome, a failed or lost ship's too.
  m.Artifacts = std::move(reports);
  return m;
}

maintenanceMarker runDrDropShippers(const Context& ctx, const DrEnv& env, const std::vector<wal::Shipper>& walShippers,
                                    const std::vector<binlog::BinlogShipper>& binlogShippers,
                                    const transport::PendingMaintenance& op) {
  // Failures are collected rather than returned on the first, so every shipper gets its drop
  // attempt; each message names its store quoted.
  std::vector<std::string> failed;
  for (const wal::Shipper& s : walShippers) {
    if (Status st = env.host->walShipping->Drop(ctx, s); !st) {
      failed.push_back(fmt::format("store {}: {}", Quote(s.Store.Spec.Name), st.error().Text()));
    }
  }
  for (const binlog::BinlogShipper& s : binlogShippers) {
    if (Status st = env.host->binlogShipping->Drop(ctx, s); !st) {
      failed.push_back(fmt::format("store {}: {}", Quote(s.Store.Spec.Name), st.error().Text()));
    }
  }
  if (!failed.empty()) return drFailed(op, "ship-log drop: " + Join(failed, "\n"));
  // The count covers every shipper passed in, and it is reported only when none of them failed.
  return drCompleted(op,
                     fmt::format("dropped the log shipper of {} store(s)", walShippers.size() + binlogShippers.size()));
}

maintenanceMarker runDrShipLog(const Context& ctx, const DrEnv& env, const drPlanned& p,
                               const transport::PendingMaintenance& op) {
  // Both lists are built before the action is read, so an error building either one fails a DROP
  // as well as a ship.
  auto walShippers = shippersFor(p.stateRoot, op, p.plan, env.docker);
  if (!walShippers) return drFailed(op, "ship-log: " + walShippers.error().Text());
  auto binlogShippers = binlogShippersFor(p.stateRoot, op, p.plan, env.docker);
  if (!binlogShippers) return drFailed(op, "ship-log: " + binlogShippers.error().Text());

  const std::string& action = p.params.ShipperAction;
  if (action == "DROP") return runDrDropShippers(ctx, env, *walShippers, *binlogShippers, op);
  // An empty action means SHIP; any value other than DROP or SHIP fails before work directories
  // are made.
  if (!action.empty() && action != "SHIP") return drFailed(op, "ship-log: unknown shipperAction " + action);

  // Work directories are made only on the ship path; a drop never creates them.
  if (Status st = makeWorkDirs(p); !st) return drFailed(op, "ship-log: " + st.error().Text());
  std::vector<backup::LogSegment> segments;
  std::vector<std::string> failures;
  // With no shipper of either kind, the WAL ship's refusal is the outcome.
  if (!walShippers->empty() || binlogShippers->empty()) {
    backup::ShipOutcome shipped = env.host->walShipping->Ship(ctx, *walShippers, p.plan);
    segments = std::move(shipped.Segments);
    if (!shipped.Err) failures.push_back(shipped.Err.error().Text());
  }
  // A PostgreSQL outage must not leave the MariaDB stores unprotected: the
  // binlogs are shipped whatever the WAL ship gave.
  if (!binlogShippers->empty()) {
    backup::ShipOutcome shipped = env.host->binlogShipping->Ship(ctx, *binlogShippers, p.plan);
    // Binlog segments are appended after the WAL ones, so the reports and the message list WAL
    // stores first.
    segments.insert(segments.end(), shipped.Segments.begin(), shipped.Segments.end());
    if (!shipped.Err) failures.push_back(shipped.Err.error().Text());
  }
  // A default Status stays a success when nothing failed; otherwise both ship errors are joined
  // with "; " into one failure.
  Status err;
  if (!failures.empty()) err = Fail(Join(failures, "; "));
  return shipLogOutcome(segments, err, op);
}

}  // namespace tavrin::ops
