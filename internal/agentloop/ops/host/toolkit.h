// What the DR runners of a compose host reach the backup toolkit through:
// one interface per concern, each kind of log (WAL, binlog) implementing the
// concerns it has once. The agent's registry is built with the toolkit's own
// implementations; tests build it with small fakes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agentloop/ops/dr.h"
#include "internal/backup/binlog/host/shipper.h"
#include "internal/backup/binlog/standby/pitr.h"
#include "internal/backup/binlog/standby/standby.h"
#include "internal/backup/catalog.h"
#include "internal/backup/continuous.h"
#include "internal/backup/hostdr.h"
#include "internal/backup/plan.h"
#include "internal/backup/wal/base.h"
#include "internal/backup/wal/pitr.h"
#include "internal/backup/wal/ship.h"
#include "internal/backup/wal/shipper.h"
#include "internal/backup/wal/standby.h"
#include "internal/base/context.h"

namespace tavrin::ops::host {

// Dumps of a plan's stores into the repository, and their restores into
// staging copies.
class DumpBackups {
 public:
  virtual ~DumpBackups() = default;
  // A dump of every store and file volume of the plan, staged under `dir`.
  virtual Result<backup::DumpSnapshot> Snapshot(const Context& ctx, const std::string& dir,
                                                const backup::Plan& plan) const = 0;
  // The same, the file volumes taken as a filesystem base.
  virtual Result<backup::DumpSnapshot> SnapshotFs(const Context& ctx, const std::string& dir,
                                                  const backup::Plan& plan) const = 0;
  // Restores the snapshot into staging copies named with `prefix` and swaps
  // them into place when they pass.
  virtual Result<backup::Verdict> HydrateSwap(const Context& ctx, const std::string& id, const std::string& dir,
                                              const std::string& prefix, const backup::Plan& plan) const = 0;
  // Restores the snapshot into staging copies, checks and drops them.
  virtual Result<backup::Verdict> Verify(const Context& ctx, const std::string& id, const std::string& dir,
                                         const std::string& prefix, const backup::Plan& plan) const = 0;
  // Whether the snapshot is a physical base of the stream stores.
  virtual Result<bool> IsBaseSnapshot(const Context& ctx, const std::string& id, const backup::Restic& r) const = 0;
};

// The physical bases that the stream stores are recovered from.
class BaseSnapshots {
 public:
  virtual ~BaseSnapshots() = default;
  // The WAL shippers' physical bases alone.
  virtual Result<backup::BaseSnapshot> Physical(const Context& ctx, const std::vector<wal::Shipper>& walShippers,
                                                const std::string& dir, const backup::Plan& plan) const = 0;
  // The bases of both kinds of stream stores in one snapshot.
  virtual Result<backup::BaseSnapshot> Continuous(const Context& ctx, const std::vector<wal::Shipper>& walShippers,
                                                  const std::vector<binlog::BinlogShipper>& binlogShippers,
                                                  const backup::Plan& plan, const std::string& dir) const = 0;
};

// The base snapshot of the plan with the bases of both kinds of stream
// stores: the WAL shippers' physical bases, then the binlog shippers' dumps.
Result<backup::BaseSnapshot> snapshotContinuous(const Context& ctx, const std::vector<wal::Shipper>& walShippers,
                                                const std::vector<binlog::BinlogShipper>& binlogShippers,
                                                const backup::Plan& plan, const std::string& dir);

// The shipping of one kind of log by its shippers.
template <class Shipper>
class LogShipping {
 public:
  virtual ~LogShipping() = default;
  // Ships what the shippers hold into the plan's repository.
  virtual backup::ShipOutcome Ship(const Context& ctx, const std::vector<Shipper>& shippers,
                                   const backup::Plan& plan) const = 0;
  // Stops one shipper and removes what it keeps on the host.
  virtual Status Drop(const Context& ctx, const Shipper& shipper) const = 0;
};

// The standbys of one kind of log: a hydrate from a base and the shipped
// logs, and a promote after the final catch-up to `target`.
template <class Standby, class Hydrated, class Promoted>
class StandbyReplay {
 public:
  virtual ~StandbyReplay() = default;
  virtual Hydrated Hydrate(const Context& ctx, const std::string& baseID, const std::string& target,
                           const Standby& s) const = 0;
  virtual Promoted Promote(const Context& ctx, const std::string& target, const Standby& s) const = 0;
};

// A warm standby also leaves recovery before a dump is swapped under it.
class WarmStandbys : public StandbyReplay<wal::WarmStandby, wal::HydrateOutcome, wal::PromoteOutcome> {
 public:
  virtual Result<bool> EndRecovery(const Context& ctx, const wal::WarmStandby& s) const = 0;
};
// A binlog standby replays to the end of its copy; its target is the
// promote's alone.
using BinlogStandbys =
    StandbyReplay<binlog::BinlogStandby, Result<binlog::BinlogHydrated>, Result<binlog::BinlogPromoted>>;

// The point-in-time check of one stream store of one kind of log.
template <class Check>
class PitrChecks {
 public:
  virtual ~PitrChecks() = default;
  virtual Result<backup::PITRResult> Verify(const Context& ctx, const Check& check) const = 0;
};

// The concerns of a compose host's runners, each never none.
struct Toolkit {
  std::shared_ptr<const DumpBackups> dumps;
  std::shared_ptr<const BaseSnapshots> bases;
  std::shared_ptr<const LogShipping<wal::Shipper>> walShipping;
  std::shared_ptr<const LogShipping<binlog::BinlogShipper>> binlogShipping;
  std::shared_ptr<const WarmStandbys> walStandbys;
  std::shared_ptr<const BinlogStandbys> binlogStandbys;
  std::shared_ptr<const PitrChecks<wal::PITR>> walPitr;
  std::shared_ptr<const PitrChecks<binlog::BinlogPITR>> binlogPitr;
};

// The backup toolkit's own implementation of every concern.
std::shared_ptr<const Toolkit> DefaultToolkit();

}  // namespace tavrin::ops::host
