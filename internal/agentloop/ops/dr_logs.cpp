// The stores each kind of log takes from a plan, the point-in-time request of
// one of them, and the reports of what was shipped and of a physical base.
#include "internal/agentloop/ops/dr_logs.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/strings.h"

namespace tavrin::ops {

namespace {

// The reason a failed SHIP_LOG gives for a lost store whose segment engine is "mysql".
constexpr std::string_view kBinlogLost =
    "the primary purged a binlog the shipper still needed (binlog_expire_logs_seconds)";
// The reason given for a lost store of any other engine, so a segment with no engine set counts as
// WAL here.
constexpr std::string_view kWalLost = "the replication slot hit max_slot_wal_keep_size and lost WAL";

// Appends item only when no equal string is there yet, so the list keeps first-seen order without
// duplicates: two lost WAL stores yield a single kWalLost reason.
void addOnce(std::vector<std::string>& list, std::string_view item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.emplace_back(item);
}

}  // namespace

// Builds a WAL_SEGMENT report of class "db" keyed by the segment's object key; an op without DR
// params still reports, with default-constructed params.
transport::DrArtifactReport logSegmentArtifact(const transport::PendingMaintenance& op, const backup::LogSegment& seg) {
  const transport::DrParams params = op.Params.Dr.value_or(transport::DrParams{});
  transport::DrArtifactReport r = dumpArtifact(params, "WAL_SEGMENT", "db", seg.ObjectKey, op);
  r.LogPosition = seg.Position;
  r.Store = seg.Store;
  r.Slot = seg.Slot;
  // A timeline of zero or less is left unset rather than reported as a number.
  if (seg.Timeline > 0) r.Timeline = seg.Timeline;
  // Lag is reported for a WAL segment only when it has a slot, and for a mysql segment always: a
  // slotless WAL segment with LagBytes 77 reports no lag, a binlog with LagBytes 0 reports 0.
  if (!seg.Slot.empty() || seg.Engine == "mysql") r.LagBytes = seg.LagBytes;
  r.WalStatus = seg.WalStatus;
  return r;
}

maintenanceMarker shipLogOutcome(const std::vector<backup::LogSegment>& segments, const Status& err,
                                 const transport::PendingMaintenance& op) {
  std::vector<transport::DrArtifactReport> reports;
  std::vector<std::string> entries;
  std::vector<std::string> lost;
  std::vector<std::string> reasons;
  std::vector<std::string> overCap;
  // One pass gathers, per segment and in order, its report, its "store=position" entry, and
  // whether it is lost or over its local WAL cap.
  for (const backup::LogSegment& seg : segments) {
    reports.push_back(logSegmentArtifact(op, seg));
    entries.push_back(seg.Store + "=" + seg.Position);
    if (seg.WalStatus == backup::kWalStatusLost) {
      lost.push_back(seg.Store);
      addOnce(reasons, seg.Engine == "mysql" ? kBinlogLost : kWalLost);
    }
    if (seg.LocalWalOverCap) overCap.push_back(seg.Store);
  }
  maintenanceMarker m;
  // A shipping error decides the outcome ahead of any lost store, and its text alone makes up the
  // message.
  if (!err) {
    m = drFailed(op, "ship-log: " + err.error().Text());
  } else if (!lost.empty()) {
    // Lost stores pg (WAL) and db (mysql) give both reasons joined by "; ", then "slotLost=pg,db".
    m = drFailed(op, "ship-log: " + Join(reasons, "; ") + "; slotLost=" + Join(lost, ","));
  } else {
    // One segment names only its position; several name each as store=position; no segments give
    // "shipped log to " with nothing after. The size check also guards segments[0].
    std::string msg = "shipped log to " + (segments.size() == 1 ? segments[0].Position : Join(entries, ", "));
    // Stores over their local WAL cap do not fail the ship; they are only named after the
    // positions.
    if (!overCap.empty()) msg += "; localWalOverCap=" + Join(overCap, ",");
    m = drCompleted(op, std::move(msg));
  }
  // The segments go out before the outcome, a failed or lost ship's too.
  m.Artifacts = std::move(reports);
  return m;
}

Result<std::vector<backup::StorePlan>> standbyStores(const backup::Plan& plan, const drLogKind& kind, bool strict) {
  std::vector<backup::StorePlan> out;
  // Walks the plan's streamed stores of the kind's engine, moving each kept one into the result.
  for (backup::StorePlan& sp : streamed(plan, kind.engine)) {
    if (sp.Target.HostManaged) {
      // Non-strict callers silently drop customer-managed databases; strict ones fail on the first
      // such store and get no list.
      if (!strict) continue;
      return Fail(
          fmt::format("store {}: {} a database you manage is not supported", Quote(sp.Spec.Name), kind.standbyOn));
    }
    out.push_back(std::move(sp));
  }
  return out;
}

backup::PITRRequest pitrRequestFor(const transport::DrParams& params, const backup::Plan& plan,
                                   const backup::StorePlan& store) {
  // BaseID is the op's SnapshotID, so the check starts from the base snapshot the operation names.
  return backup::PITRRequest{.PairingID = params.PairingID,
                             .Store = store,
                             .Restic = plan.Restic,
                             .BaseID = params.SnapshotID,
                             .TargetTime = params.TargetTime,
                             .Assertions = plan.Assertions};
}

std::vector<transport::DrArtifactReport> baseArtifacts(const std::string& snapshotID,
                                                       const std::vector<backup::Base>& bases,
                                                       const transport::PendingMaintenance& op) {
  const transport::DrParams params = op.Params.Dr.value_or(transport::DrParams{});
  std::vector<transport::DrArtifactReport> out;
  for (const backup::Base& b : bases) {
    // Every base carries the same snapshot ID as object key; reports differ only by store, slot,
    // start position and timeline.
    transport::DrArtifactReport r = dumpArtifact(params, "SNAPSHOT_BASE", "db", snapshotID, op);
    r.LogPosition = b.StartLSN;
    r.Store = b.Store;
    r.Slot = b.Slot;
    if (b.Timeline > 0) r.Timeline = b.Timeline;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tavrin::ops
