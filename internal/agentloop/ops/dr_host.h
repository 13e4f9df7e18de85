// The routines through which the DR runners of a compose host reach the
// backup toolkit, the bundle's backup spec, the docker client and the clock:
// set once at start, replaced by tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/agentloop/ops/dr.h"
#include "internal/backup/backupjson.h"
#include "internal/backup/binlog/host/shipper.h"
#include "internal/backup/binlog/standby/pitr.h"
#include "internal/backup/binlog/standby/standby.h"
#include "internal/backup/catalog.h"
#include "internal/backup/continuous.h"
#include "internal/backup/hostdr.h"
#include "internal/backup/plan.h"
#include "internal/backup/prune.h"
#include "internal/backup/wal/base.h"
#include "internal/backup/wal/pitr.h"
#include "internal/backup/wal/ship.h"
#include "internal/backup/wal/shipper.h"
#include "internal/backup/wal/standby.h"
#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/dockercli/dockercli.h"
#include "internal/engine/engine.h"
#include "internal/revision/revision.h"

namespace tavrin::ops {

// The backup spec of the staged bundle of a revision: none without an engine
// or a revision, or when the bundle carries no backup.json; other read
// errors as they are.
Result<std::optional<backup::Spec>> bundleBackupSpec(const engine::DrControl* eng, const revision::Revision* current);

// The base snapshot of the plan with the bases of both kinds of stream
// stores: the WAL shippers' physical bases, then the binlog shippers' dumps.
Result<backup::BaseSnapshot> snapshotContinuous(const Context& ctx, const std::vector<wal::Shipper>& walShippers,
                                                const std::vector<binlog::BinlogShipper>& binlogShippers,
                                                const backup::Plan& plan, const std::string& dir);

// The routines through which the DR runners reach the backup toolkit, the
// bundle's backup spec and the docker client. Set once at start and only
// read afterwards; tests put their own in.
struct DrHooks {
  using snapshotFunc =
      std::function<Result<backup::DumpSnapshot>(const Context&, const std::string& dir, const backup::Plan&)>;
  using restoreFunc = std::function<Result<backup::Verdict>(
      const Context&, const std::string& id, const std::string& dir, const std::string& prefix, const backup::Plan&)>;
  using pruneFunc = std::function<Result<backup::PruneResult>(
      const Context&, const backup::CallFunc&, const backup::Retention&, bool compact, const std::string& tag)>;
  using baseCheckFunc = std::function<Result<bool>(const Context&, const std::string& id, const backup::Restic&)>;
  using specFunc =
      std::function<Result<std::optional<backup::Spec>>(const engine::DrControl*, const revision::Revision*)>;

  snapshotFunc snapshot = backup::Snapshot;
  snapshotFunc snapshotFs = backup::SnapshotFs;
  restoreFunc hydrateSwap = backup::HydrateSwap;
  restoreFunc verify = backup::Verify;
  pruneFunc prune = backup::Prune;
  baseCheckFunc isBaseSnapshot = backup::IsBaseSnapshot;
  specFunc bundleBackupSpec = ops::bundleBackupSpec;

  // Continuous protection: the ships, drops and bases of the log shippers.
  using shipLogFunc =
      std::function<backup::ShipOutcome(const Context&, const std::vector<wal::Shipper>&, const backup::Plan&)>;
  using shipBinlogFunc = std::function<backup::ShipOutcome(const Context&, const std::vector<binlog::BinlogShipper>&,
                                                           const backup::Plan&)>;
  using dropShipperFunc = std::function<Status(const Context&, const wal::Shipper&)>;
  using dropBinlogShipperFunc = std::function<Status(const Context&, const binlog::BinlogShipper&)>;
  using snapshotPhysicalFunc = std::function<Result<backup::BaseSnapshot>(
      const Context&, const std::vector<wal::Shipper>&, const std::string& dir, const backup::Plan&)>;
  using snapshotContinuousFunc = std::function<Result<backup::BaseSnapshot>(
      const Context&, const std::vector<wal::Shipper>&, const std::vector<binlog::BinlogShipper>&, const backup::Plan&,
      const std::string& dir)>;
  shipLogFunc shipLog = wal::ShipLog;
  shipBinlogFunc shipBinlog = binlog::ShipBinlog;
  dropShipperFunc dropShipper = [](const Context& ctx, const wal::Shipper& s) { return s.Drop(ctx); };
  dropBinlogShipperFunc dropBinlogShipper = [](const Context& ctx, const binlog::BinlogShipper& s) {
    return s.Drop(ctx);
  };
  snapshotPhysicalFunc snapshotPhysical = wal::SnapshotPhysical;
  snapshotContinuousFunc snapshotContinuous = ops::snapshotContinuous;
  // The standbys of the stream stores and their point-in-time checks.
  using hydrateStandbyFunc = std::function<wal::HydrateOutcome(const Context&, const std::string& baseID,
                                                               const std::string& target, const wal::WarmStandby&)>;
  using promoteStandbyFunc =
      std::function<wal::PromoteOutcome(const Context&, const std::string& target, const wal::WarmStandby&)>;
  using endRecoveryFunc = std::function<Result<bool>(const Context&, const wal::WarmStandby&)>;
  using hydrateBinlogStandbyFunc = std::function<Result<binlog::BinlogHydrated>(
      const Context&, const std::string& baseID, const binlog::BinlogStandby&)>;
  using promoteBinlogStandbyFunc = std::function<Result<binlog::BinlogPromoted>(
      const Context&, const std::string& target, const binlog::BinlogStandby&)>;
  using verifyPITRFunc = std::function<Result<backup::PITRResult>(const Context&, const wal::PITR&)>;
  using verifyBinlogPITRFunc = std::function<Result<backup::PITRResult>(const Context&, const binlog::BinlogPITR&)>;
  hydrateStandbyFunc hydrateStandby = wal::HydrateStandby;
  promoteStandbyFunc promoteStandby = wal::PromoteStandby;
  endRecoveryFunc endRecovery = wal::EndRecovery;
  hydrateBinlogStandbyFunc hydrateBinlogStandby = binlog::HydrateBinlogStandby;
  promoteBinlogStandbyFunc promoteBinlogStandby = binlog::PromoteBinlogStandby;
  verifyPITRFunc verifyPITR = wal::VerifyPITR;
  verifyBinlogPITRFunc verifyBinlogPITR = binlog::VerifyBinlogPITR;
  // The docker client of the agent's own look-ups (the binds of a compose
  // project, a network's gateway, a store's database container) and of the
  // tool containers that reach and probe databases; unset: the docker command
  // line.
  dockercli::Func docker{};
  // The clock a drill times its restore with.
  NowFunc now = SystemNow;
};

}  // namespace tavrin::ops
