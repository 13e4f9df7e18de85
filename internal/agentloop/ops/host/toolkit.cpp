// The implementations of a compose host's concerns every agent starts with:
// each calls the backup toolkit's routine of its concern.
#include "internal/agentloop/ops/host/toolkit.h"

namespace tavrin::ops::host {

namespace {

// Each method passes its arguments unchanged to the backup:: function of the same name and returns
// that result as it is, so errors and verdicts come straight from the toolkit.
class toolkitDumps final : public DumpBackups {
 public:
  Result<backup::DumpSnapshot> Snapshot(const Context& ctx, const std::string& dir,
                                        const backup::Plan& plan) const override {
    return backup::Snapshot(ctx, dir, plan);
  }
  Result<backup::DumpSnapshot> SnapshotFs(const Context& ctx, const std::string& dir,
                                          const backup::Plan& plan) const override {
    return backup::SnapshotFs(ctx, dir, plan);
  }
  Result<backup::Verdict> HydrateSwap(const Context& ctx, const std::string& id, const std::string& dir,
                                      const std::string& prefix, const backup::Plan& plan) const override {
    return backup::HydrateSwap(ctx, id, dir, prefix, plan);
  }
  Result<backup::Verdict> Verify(const Context& ctx, const std::string& id, const std::string& dir,
                                 const std::string& prefix, const backup::Plan& plan) const override {
    return backup::Verify(ctx, id, dir, prefix, plan);
  }
  // Takes only the Restic settings rather than a whole Plan, matching what backup::IsBaseSnapshot
  // accepts.
  Result<bool> IsBaseSnapshot(const Context& ctx, const std::string& id, const backup::Restic& r) const override {
    return backup::IsBaseSnapshot(ctx, id, r);
  }
};

// Physical bases come from the wal package. The combined base is built by this namespace's own
// snapshotContinuous rather than by a single toolkit call.
class toolkitBases final : public BaseSnapshots {
 public:
  Result<backup::BaseSnapshot> Physical(const Context& ctx, const std::vector<wal::Shipper>& walShippers,
                                        const std::string& dir, const backup::Plan& plan) const override {
    return wal::SnapshotPhysical(ctx, walShippers, dir, plan);
  }
  Result<backup::BaseSnapshot> Continuous(const Context& ctx, const std::vector<wal::Shipper>& walShippers,
                                          const std::vector<binlog::BinlogShipper>& binlogShippers,
                                          const backup::Plan& plan, const std::string& dir) const override {
    // Plan comes before dir here, the reverse of Physical's order. The two differ in type, so a
    // mix-up fails to compile rather than running.
    return snapshotContinuous(ctx, walShippers, binlogShippers, plan, dir);
  }
};

// Ship hands the whole shipper list to wal::ShipLog in one call, while Drop acts on one shipper
// through that shipper's own Drop.
class toolkitWalShipping final : public LogShipping<wal::Shipper> {
 public:
  backup::ShipOutcome Ship(const Context& ctx, const std::vector<wal::Shipper>& shippers,
                           const backup::Plan& plan) const override {
    return wal::ShipLog(ctx, shippers, plan);
  }
  Status Drop(const Context& ctx, const wal::Shipper& shipper) const override { return shipper.Drop(ctx); }
};

// Works like the WAL shipping above, with binlog::ShipBinlog shipping the list and each shipper
// dropping itself.
class toolkitBinlogShipping final : public LogShipping<binlog::BinlogShipper> {
 public:
  backup::ShipOutcome Ship(const Context& ctx, const std::vector<binlog::BinlogShipper>& shippers,
                           const backup::Plan& plan) const override {
    return binlog::ShipBinlog(ctx, shippers, plan);
  }
  Status Drop(const Context& ctx, const binlog::BinlogShipper& shipper) const override { return shipper.Drop(ctx); }
};

// Forwards each step to the wal package. EndRecovery is the extra step that WarmStandbys adds over
// StandbyReplay.
class toolkitWalStandbys final : public WarmStandbys {
 public:
  wal::HydrateOutcome Hydrate(const Context& ctx, const std::string& baseID, const std::string& target,
                              const wal::WarmStandby& s) const override {
    return wal::HydrateStandby(ctx, baseID, target, s);
  }
  wal::PromoteOutcome Promote(const Context& ctx, const std::string& target, const wal::WarmStandby& s) const override {
    return wal::PromoteStandby(ctx, target, s);
  }
  Result<bool> EndRecovery(const Context& ctx, const wal::WarmStandby& s) const override {
    return wal::EndRecovery(ctx, s);
  }
};

class toolkitBinlogStandbys final : public BinlogStandbys {
 public:
  // The target parameter is unnamed and unused, because binlog::HydrateBinlogStandby takes only
  // the base ID and the standby. A caller's target has no effect on the hydrate.
  Result<binlog::BinlogHydrated> Hydrate(const Context& ctx, const std::string& baseID, const std::string&,
                                         const binlog::BinlogStandby& s) const override {
    return binlog::HydrateBinlogStandby(ctx, baseID, s);
  }
  Result<binlog::BinlogPromoted> Promote(const Context& ctx, const std::string& target,
                                         const binlog::BinlogStandby& s) const override {
    return binlog::PromoteBinlogStandby(ctx, target, s);
  }
};

// Both PITR classes forward one check to their package's verifier and return its PITRResult
// unchanged.
class toolkitWalPitr final : public PitrChecks<wal::PITR> {
 public:
  Result<backup::PITRResult> Verify(const Context& ctx, const wal::PITR& check) const override {
    return wal::VerifyPITR(ctx, check);
  }
};

class toolkitBinlogPitr final : public PitrChecks<binlog::BinlogPITR> {
 public:
  Result<backup::PITRResult> Verify(const Context& ctx, const binlog::BinlogPITR& check) const override {
    return binlog::VerifyBinlogPITR(ctx, check);
  }
};

}  // namespace

// Returns the same Toolkit on every call. All eight concerns are filled with the forwarding
// classes above, which have no fields, so every caller can share one instance.
std::shared_ptr<const Toolkit> DefaultToolkit() {
  // A function-local static is built once, on the first call, and its initialization is
  // thread-safe under C++11 and later. Concurrent first callers still get one instance.
  static const std::shared_ptr<const Toolkit> toolkit = std::make_shared<const Toolkit>(Toolkit{
      .dumps = std::make_shared<const toolkitDumps>(),
      .bases = std::make_shared<const toolkitBases>(),
      .walShipping = std::make_shared<const toolkitWalShipping>(),
      .binlogShipping = std::make_shared<const toolkitBinlogShipping>(),
      .walStandbys = std::make_shared<const toolkitWalStandbys>(),
      .binlogStandbys = std::make_shared<const toolkitBinlogStandbys>(),
      .walPitr = std::make_shared<const toolkitWalPitr>(),
      .binlogPitr = std::make_shared<const toolkitBinlogPitr>(),
  });
  return toolkit;
}

}  // namespace tavrin::ops::host
