// The WAL shippers of a cluster's PostgreSQL stream stores: the primaries
// prepared in one DR step pod (slot, replication rule, size), the shipper
// pods, SHIP_LOG that ships each store's received WAL in a pod of its own
// beside the binlog side, and the DROP that takes both kinds away again.
// Every pg_hba.conf edit that a step reports is recorded by the engine and
// echoed at the end of the operation's message.
#include <fmt/format.h>

#include <limits>
#include <utility>

#include "internal/agentloop/ops/cluster/continuous.h"
#include "internal/agentloop/ops/dr_logs.h"
#include "internal/agentloop/ops/dr_plan.h"
#include "internal/backup/clustersteps.h"
#include "internal/backup/shipper.h"
#include "internal/base/strings.h"
#include "internal/engine/k8s/names.h"

namespace tavrin::ops::cluster {

namespace {

// One store's ship pod and its segment.
Result<backup::LogSegment> shipWal(const Context& ctx, k8s::DrContinuous& t2, const revision::Revision& rev,
                                   const transport::DrParams& params, const transport::PendingMaintenance& op,
                                   const backup::Plan& plan, const wal::ClusterShipper& s) {
  TAVRIN_ASSIGN(const std::vector<backup::Step> steps, s.ShipSteps(plan));
  auto logs = t2.RunDrStepsLogs(ctx, rev, op.OpId, steps, opPodOptions(rev, params, s.name(), 0));
  auto seg = logs ? s.ShipResult(*logs, {}) : s.ShipResult(logsOfFailure(logs.error()), Status(Fail(logs.error())));
  if (!seg) return Fail(storeError(s.name(), seg.error()));
  return seg;
}

}  // namespace

backup::StepLogs logsOfFailure(const Error& err) {
  const auto* failure = As<backup::StepFailure>(err);
  return failure != nullptr ? failure->Logs : backup::StepLogs{};
}

Error storeError(const std::string& store, const Error& err) { return Wrap(err, "store " + Quote(store)); }

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (b > 0 && a > kMax - b) return kMax;
  if (b < 0 && a < kMin - b) return kMin;
  return a + b;
}

Result<std::int64_t> shipperKeepMB(const transport::DrParams& params) {
  return backup::LocalKeepMB(params.WalKeepSizeGb);
}

std::vector<wal::ClusterShipper> clusterShippers(const transport::DrParams& params, const backup::Plan& plan) {
  std::vector<wal::ClusterShipper> out;
  for (const backup::StorePlan& sp : streamed(plan, "postgres")) {
    out.push_back(wal::ClusterShipper{.PairingID = params.PairingID,
                                      .Store = sp,
                                      .Claim = k8s::ShipperName(sp.Spec.Name),
                                      .KeepSizeMB = shipperKeepMB(params).value_or(0)});
  }
  return out;
}

k8s::ShipperSpec shipperSpec(const transport::DrParams& params, const wal::ClusterShipper& shipper) {
  return k8s::ShipperSpec{.PairingID = params.PairingID,
                          .Store = shipper.name(),
                          .Image = shipper.Store.Image,
                          .Host = shipper.Store.Target.Host,
                          .Port = shipper.Store.Target.Port,
                          .User = shipper.Store.Target.User,
                          .Slot = wal::SlotName(params.PairingID),
                          .PassLine = shipper.PassLine(),
                          .KeepSizeGb = params.WalKeepSizeGb};
}

Status checkShipperNames(const std::vector<wal::ClusterShipper>& walShippers,
                         const std::vector<binlog::ClusterBinlogShipper>& binlogShippers) {
  struct named {
    std::string store;
    bool wal = false;
  };
  std::vector<named> all;
  all.reserve(walShippers.size() + binlogShippers.size());
  for (const wal::ClusterShipper& s : walShippers) all.push_back({.store = s.name(), .wal = true});
  for (const binlog::ClusterBinlogShipper& s : binlogShippers) all.push_back({.store = s.Store.Spec.Name});
  for (size_t i = 0; i < all.size(); ++i) {
    for (size_t j = i + 1; j < all.size(); ++j) {
      const named& a = all[i];
      const named& b = all[j];
      // Two stores on one shipper would share its pod, claim and received
      // logs: each ship would take the other's files for its own.
      if (const std::string obj = k8s::ShipperName(a.store); obj == k8s::ShipperName(b.store)) {
        return Fail(fmt::format("stores {} and {} would share the shipper pod and claim {}; rename one of them",
                                Quote(a.store), Quote(b.store), obj));
      }
      // Only WAL stores edit pg_hba.conf; the engine keeps one record of
      // the edit per store object name, which one store would overwrite.
      if (a.wal && b.wal && k8s::dnsName(a.store) == k8s::dnsName(b.store)) {
        return Fail(fmt::format("stores {} and {} would share the pg_hba.conf edit record of {}; rename one of them",
                                Quote(a.store), Quote(b.store), k8s::dnsName(a.store)));
      }
    }
  }
  return {};
}

ensuredShippers ensureClusterShippers(const Context& ctx, k8s::DrContinuous& t2, const revision::Revision& rev,
                                      const std::vector<wal::ClusterShipper>& shippers, bool withSize,
                                      const transport::PendingMaintenance& op) {
  const transport::DrParams params = drParamsOf(op);
  ensuredShippers out;
  std::vector<backup::Step> steps;
  for (const wal::ClusterShipper& s : shippers) {
    auto rwop = t2.UsesReadWriteOncePod(ctx, rev, s.Store.Target.Host);
    if (!rwop) {
      out.err = FailWrap(rwop.error(), fmt::format("store {}: read its volume", Quote(s.name())));
      return out;
    }
    if (*rwop) {
      out.err =
          Fail(fmt::format("store {}: its database volume is ReadWriteOncePod, which forbids the second mount "
                           "Continuous needs; it stays on interval backups",
                           Quote(s.name())));
      return out;
    }
    auto built = s.EnsureSteps(withSize);
    if (!built) {
      out.err = Fail(storeError(s.name(), built.error()));
      return out;
    }
    steps.insert(steps.end(), built->begin(), built->end());
  }
  if (steps.empty()) return out;

  auto logs = t2.RunDrStepsLogs(ctx, rev, op.OpId, steps, opPodOptions(rev, params, "", 0));
  if (!logs) {
    // A step that failed after an earlier one edited a primary's file: the
    // edit stays on the primary, so it is recorded and echoed all the same.
    out.edits = hbaEdits(t2, rev, params, shippers, logsOfFailure(logs.error()), false);
    out.err = FailWrap(logs.error(), "prepare the primary");
    return out;
  }
  out.edits = hbaEdits(t2, rev, params, shippers, *logs, false);

  std::int64_t size = 0;
  for (const wal::ClusterShipper& s : shippers) {
    if (Status st = t2.EnsureShipper(ctx, rev, shipperSpec(params, s)); !st) {
      out.err = Fail(storeError(s.name(), st.error()));
      return out;
    }
    size = saturatingAdd(size, s.ParseSize(*logs));
  }
  out.size = size;
  return out;
}

std::vector<backup::HbaEdit> hbaEdits(k8s::DrContinuous& t2, const revision::Revision& rev,
                                      const transport::DrParams& params,
                                      const std::vector<wal::ClusterShipper>& shippers, const backup::StepLogs& logs,
                                      bool removed, std::vector<std::string>* unrecorded) {
  std::vector<backup::HbaEdit> out;
  for (const wal::ClusterShipper& s : shippers) {
    std::optional<backup::HbaEdit> edit = s.HbaEdit(logs, removed);
    if (!edit) continue;
    // The operation's message carries the edit whatever becomes of the
    // record.
    if (Status st = t2.RecordHbaEdit(rev, params.PairingID, *edit); !st && unrecorded != nullptr) {
      unrecorded->push_back(
          fmt::format("store {}: record the pg_hba.conf edit: {}", Quote(s.name()), st.error().Text()));
    }
    out.push_back(std::move(*edit));
  }
  return out;
}

maintenanceMarker withHbaEdits(maintenanceMarker m, const std::vector<backup::HbaEdit>& edits) {
  if (edits.empty()) return m;
  std::vector<std::string> entries;
  entries.reserve(edits.size());
  for (const backup::HbaEdit& e : edits) {
    entries.push_back(fmt::format("{}:{}:{}:{}:{}", e.Store, e.Action, e.MD5, e.Size, e.AfterMD5));
  }
  m.Message += "; hbaEdit=" + Join(entries, ",");
  return m;
}

maintenanceMarker runClusterShipLog(const Context& ctx, const DrEnv& /*env*/, k8s::DrContinuous& t2,
                                    const revision::Revision& rev, const transport::PendingMaintenance& op,
                                    const backup::Plan& plan) {
  const transport::DrParams params = drParamsOf(op);
  const std::vector<wal::ClusterShipper> walShippers = clusterShippers(params, plan);
  const std::vector<binlog::ClusterBinlogShipper> binlogShippers =
      clusterBinlogShippers(params, t2.HelperImage(), plan);

  // A drop needs neither a store nor a repository: it takes away whatever
  // an earlier ship set up.
  const std::string& action = params.ShipperAction;
  if (action == "DROP") return runClusterDrop(ctx, t2, rev, walShippers, op, binlogShippers);
  if (!action.empty() && action != "SHIP") return drFailed(op, "ship-log: unknown shipperAction " + action);
  if (walShippers.empty() && binlogShippers.empty()) {
    return drFailed(op, "ship-log: no postgres or mysql store to ship a log from");
  }
  if (plan.Restic.RepoURL.empty()) return drFailed(op, "ship-log: " + backup::ErrNoArtifactStore.Text());
  if (auto keep = shipperKeepMB(params); !keep) return drFailed(op, "ship-log: " + keep.error().Text());
  if (Status st = checkShipperNames(walShippers, binlogShippers); !st) {
    return drFailed(op, "ship-log: " + st.error().Text());
  }

  std::vector<backup::HbaEdit> edits;
  if (!walShippers.empty()) {
    ensuredShippers ready = ensureClusterShippers(ctx, t2, rev, walShippers, false, op);
    edits = std::move(ready.edits);
    if (!ready.err) return withHbaEdits(drFailed(op, "ship-log: " + ready.err.error().Text()), edits);
  }

  // A PostgreSQL outage must not leave the other stores unprotected: every
  // store is shipped whatever the stores before it gave, and each failure
  // is named.
  std::vector<backup::LogSegment> segments;
  std::vector<std::string> failures;
  for (const wal::ClusterShipper& s : walShippers) {
    auto seg = shipWal(ctx, t2, rev, params, op, plan, s);
    if (!seg) {
      failures.push_back(seg.error().Text());
      continue;
    }
    segments.push_back(std::move(*seg));
  }
  if (!binlogShippers.empty()) {
    backup::ShipOutcome shipped = shipClusterBinlog(ctx, t2, rev, binlogShippers, op, plan);
    segments.insert(segments.end(), shipped.Segments.begin(), shipped.Segments.end());
    if (!shipped.Err) failures.push_back(shipped.Err.error().Text());
  }
  Status err;
  if (!failures.empty()) err = Fail(Join(failures, "; "));
  return withHbaEdits(shipLogOutcome(segments, err, op), edits);
}

maintenanceMarker runClusterDrop(const Context& ctx, k8s::DrContinuous& t2, const revision::Revision& rev,
                                 const std::vector<wal::ClusterShipper>& walShippers,
                                 const transport::PendingMaintenance& op,
                                 const std::vector<binlog::ClusterBinlogShipper>& binlogShippers) {
  const transport::DrParams params = drParamsOf(op);
  std::vector<std::string> failed;
  std::vector<backup::Step> steps;
  for (const wal::ClusterShipper& s : walShippers) {
    // The slot and the rule go even when the pod stays: a running receiver
    // loses its slot and ends.
    if (Status st = t2.StopShipper(ctx, rev, s.name()); !st) {
      failed.push_back(fmt::format("store {}: stop the shipper: {}", Quote(s.name()), st.error().Text()));
    }
    auto built = s.DropSteps();
    if (!built) {
      failed.push_back(storeError(s.name(), built.error()).Text());
      continue;
    }
    steps.insert(steps.end(), built->begin(), built->end());
  }

  // A removal that the engine's record cannot take (a corrupt record set
  // aside) fails the drop naming it: the record would no longer say what
  // the file was before the shipper's line.
  std::vector<backup::HbaEdit> removals;
  if (!steps.empty()) {
    auto logs = t2.RunDrStepsLogs(ctx, rev, op.OpId, steps, opPodOptions(rev, params, "", 0));
    if (!logs) {
      failed.push_back("drop the slot and the pg_hba line: " + logs.error().Text());
      // The stores whose rule came out before the failing step have a file
      // changed all the same.
      removals = hbaEdits(t2, rev, params, walShippers, logsOfFailure(logs.error()), true, &failed);
    } else {
      removals = hbaEdits(t2, rev, params, walShippers, *logs, true, &failed);
    }
  }

  for (const binlog::ClusterBinlogShipper& s : binlogShippers) {
    if (Status st = t2.StopShipper(ctx, rev, s.Store.Spec.Name); !st) {
      failed.push_back(fmt::format("store {}: stop the shipper: {}", Quote(s.Store.Spec.Name), st.error().Text()));
    }
  }

  std::vector<std::string> stores;
  stores.reserve(walShippers.size() + binlogShippers.size());
  for (const wal::ClusterShipper& s : walShippers) stores.push_back(s.name());
  for (const binlog::ClusterBinlogShipper& s : binlogShippers) stores.push_back(s.Store.Spec.Name);
  for (const std::string& store : stores) {
    if (Status st = t2.RemoveShipperStorage(ctx, rev, store); !st) {
      failed.push_back(fmt::format("store {}: remove the shipper's volume: {}", Quote(store), st.error().Text()));
    }
  }

  if (!failed.empty()) return withHbaEdits(drFailed(op, "ship-log drop: " + Join(failed, "\n")), removals);
  return withHbaEdits(drCompleted(op, fmt::format("dropped the log shipper of {} store(s)", stores.size())), removals);
}

}  // namespace tavrin::ops::cluster
