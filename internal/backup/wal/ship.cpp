/*
 * Ships the received WAL of each store once. Each Shipper is first brought to its wanted state.
 * Then its slot's status and the listing of its WAL directory are read, and the directory goes
 * into the repository as one tagged restic snapshot. Last, the segments that shippedSegments picks
 * from that listing are deleted locally. ShipLog checks the repository once, then ships the stores
 * in order and gathers one LogSegment per store.
 */
#include "internal/backup/wal/ship.h"

#include <fmt/format.h>

#include "internal/base/strings.h"

namespace tavrin::wal {

std::vector<std::string> shipTags(const backup::Plan& plan, const std::string& store, std::int64_t timeline) {
  std::vector<std::string> tags = {"wal"};
  tags.insert(tags.end(), plan.Tags.begin(), plan.Tags.end());
  tags.push_back("store-" + store);
  if (timeline > 0) tags.push_back("timeline-" + std::to_string(timeline));
  return tags;
}

Result<backup::LogSegment> shipOne(const Context& ctx, const backup::Plan& plan, const Shipper& s) {
  TAVRIN_ASSIGN(const dbEndpoint at, s.ensure(ctx));
  TAVRIN_ASSIGN(const slotStatus st, s.status(ctx, at));
  TAVRIN_ASSIGN(const walListing listed, s.walFiles(ctx));
  // Taken from the listed names; a timeline of 0 or less adds no timeline tag in shipTags.
  const std::int64_t timeline = walTimeline(listed.Names);
  // Strictly greater, so a listing exactly at the cap is not over it; the flag only annotates the
  // result or the error.
  const bool overCap = listed.Bytes > s.localCapBytes();

  auto id = backup::backupLog(ctx, plan.Restic, s.WalMount, "/wal", shipTags(plan, s.Store.Spec.Name, timeline));
  if (!id) {
    // Nothing is pruned: the next ship carries what this one could not.
    return Fail(Error(
        fmt::format("{}; localWalBytes={}{}", id.error().Text(), listed.Bytes, overCap ? "; localWalOverCap=true" : ""),
        id.error()));
  }
  // The list comes from before the backup: what arrived since is neither in
  // this snapshot for sure nor pruned.
  if (Status pruned = s.pruneLocal(ctx, shippedSegments(listed.Names)); !pruned) {
    return FailWrap(pruned.error(), "prune shipped WAL");
  }
  // Position is the slot's restart LSN as read before the backup, not after it.
  return backup::LogSegment{.ObjectKey = *id,
                            .Position = st.RestartLSN,
                            .Store = s.Store.Spec.Name,
                            .Slot = s.slot(),
                            .Timeline = timeline,
                            .LagBytes = st.LagBytes,
                            .WalStatus = st.WalStatus,
                            .LocalWalBytes = listed.Bytes,
                            .LocalWalOverCap = overCap};
}

backup::ShipOutcome ShipLog(const Context& ctx, const std::vector<Shipper>& shippers, const backup::Plan& plan) {
  backup::ShipOutcome out;
  if (shippers.empty()) {
    out.Err = Fail("no postgres store to ship WAL from");
    return out;
  }
  // Checked once, before any store, so a repository failure ships nothing and no store is touched.
  if (Status st = plan.Restic.EnsureRepo(ctx); !st) {
    out.Err = FailWrap(st.error(), "restic repo");
    return out;
  }
  for (const Shipper& s : shippers) {
    auto seg = shipOne(ctx, plan, s);
    if (!seg) {
      out.Err = FailWrap(seg.error(), "store " + Quote(s.Store.Spec.Name));
      return out;
    }
    out.Segments.push_back(std::move(*seg));
  }
  return out;
}

}  // namespace tavrin::wal
