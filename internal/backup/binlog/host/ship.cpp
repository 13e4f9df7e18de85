// One ship of each binlog shipper, and the drop of a shipper.
#include <fmt/format.h>

#include "internal/backup/binlog/host/shipper.h"
#include "internal/backup/binlog/reader.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tavrin::binlog {

std::vector<std::string> binlogShipTags(const backup::Plan& plan, const std::string& store) {
  std::vector<std::string> tags = {"binlog"};
  tags.insert(tags.end(), plan.Tags.begin(), plan.Tags.end());
  tags.push_back("store-" + store);
  return tags;
}

Result<backup::LogSegment> shipBinlogOne(const Context& ctx, const backup::Plan& plan, const BinlogShipper& s) {
  // A purged newest binlog leaves the receiver alone; what was received
  // still goes to the repository.
  TAVRIN_ASSIGN(const ensured e, s.ensure(ctx));
  TAVRIN_ASSIGN(const localListing listed, s.waitLocal(ctx));
  if (listed.Files.empty()) {
    const std::string logs = s.docker(ctx, {"logs", "--tail", "5", s.containerName()}).value_or("");
    return Fail("the binlog shipper has received nothing yet: " + CutHead(TrimSpace(logs), 2000));
  }
  const std::string newest = listed.Files.back().Name;
  TAVRIN_ASSIGN(const std::int64_t end, completeEnd(fs::Join(s.Dir, newest)));

  auto id =
      backup::backupLog(ctx, plan.Restic, s.Dir, std::string(kBinlogMount), binlogShipTags(plan, s.Store.Spec.Name));
  const bool overCap = listed.Total > s.localCapBytes();
  if (!id) {
    // Nothing is pruned: the next ship carries what this one could not.
    return Fail(fmt::format("{}; localWalBytes={}{}", id.error().Text(), listed.Total,
                            overCap ? "; localWalOverCap=true" : ""));
  }
  // The newest file may still grow, and a restarted receiver fetches it
  // again from its start: it stays.
  for (size_t i = 0; i + 1 < listed.Files.size(); ++i) {
    if (Status gone = fs::Remove(fs::Join(s.Dir, listed.Files[i].Name)); !gone && !Is(gone, ErrNotExist)) {
      return FailWrap(gone.error(), "prune shipped binlog");
    }
  }
  const bool lost = !e.Primary.has(newest);
  return backup::LogSegment{.ObjectKey = *id,
                            .Position = fmt::format("{}:{}", newest, end),
                            .Store = s.Store.Spec.Name,
                            .LagBytes = e.Primary.lagBytes(newest, end),
                            .WalStatus = lost ? std::string(backup::kWalStatusLost) : "",
                            .LocalWalBytes = listed.Total,
                            .LocalWalOverCap = overCap,
                            .Engine = "mysql"};
}

backup::ShipOutcome ShipBinlog(const Context& ctx, const std::vector<BinlogShipper>& shippers,
                               const backup::Plan& plan) {
  backup::ShipOutcome out;
  if (shippers.empty()) {
    out.Err = Fail("no mysql store to ship binlogs from");
    return out;
  }
  if (Status st = plan.Restic.EnsureRepo(ctx); !st) {
    out.Err = FailWrap(st.error(), "restic repo");
    return out;
  }
  for (const BinlogShipper& s : shippers) {
    auto seg = shipBinlogOne(ctx, plan, s);
    if (!seg) {
      out.Err = FailWrap(seg.error(), "store " + Quote(s.Store.Spec.Name));
      return out;
    }
    out.Segments.push_back(std::move(*seg));
  }
  return out;
}

Status BinlogShipper::Drop(const Context& ctx) const {
  // Nothing is removed for names that could point elsewhere.
  if (Dir.starts_with("/")) {
    TAVRIN_TRY(checkNames());
  } else {
    TAVRIN_TRY(backup::checkShipperIDs(PairingID, Store.Spec.Name));
  }
  std::vector<std::string> failed;
  if (auto rm = docker(ctx, {"rm", "-f", "-v", "--", containerName()}); !rm && !backup::noSuchContainer(rm.error())) {
    failed.push_back(rm.error().Text());
  }
  if (Dir.starts_with("/")) {
    if (Status gone = fs::RemoveAll(Dir); !gone) failed.push_back(gone.error().Text());
  }
  // A relative path would name a file wherever the agent runs.
  if (const std::string opt = optionFile(); opt.starts_with("/")) {
    if (Status gone = fs::Remove(opt); !gone && !Is(gone, ErrNotExist)) failed.push_back(gone.error().Text());
  }
  if (!failed.empty()) return Fail(Join(failed, "\n"));
  return {};
}

}  // namespace tavrin::binlog
