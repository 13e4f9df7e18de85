// The binlog side of the continuous tier on a cluster: a shipper pod per
// MariaDB stream store that receives the primary's binlogs onto its own
// claim, and the DR step pods that read the primary before the shipper is
// (re)made and that ship the claim into the artifact store.
#include <fmt/format.h>

#include <utility>

#include "internal/agentloop/ops/cluster/continuous.h"
#include "internal/agentloop/ops/dr_plan.h"
#include "internal/base/strings.h"

namespace tavrin::ops::cluster {

namespace {

Error storeError(const binlog::ClusterBinlogShipper& s, const Error& err) {
  return cluster::storeError(s.Store.Spec.Name, err);
}

}  // namespace

std::vector<binlog::ClusterBinlogShipper> clusterBinlogShippers(const transport::DrParams& params,
                                                                const std::string& agentImage,
                                                                const backup::Plan& plan) {
  std::vector<binlog::ClusterBinlogShipper> out;
  for (backup::StorePlan& sp : streamed(plan, "mysql")) {
    std::string claim = k8s::ShipperName(sp.Spec.Name);
    out.push_back(binlog::ClusterBinlogShipper{
        .PairingID = params.PairingID,
        .Store = std::move(sp),
        .Claim = std::move(claim),
        .LocalCapMB = shipperKeepMB(params).value_or(0),
        .AgentImage = agentImage,
    });
  }
  return out;
}

k8s::ShipperSpec binlogShipperSpec(const transport::DrParams& params, const binlog::ClusterBinlogShipper& shipper,
                                   const binlog::EnsuredBinlog& ensured) {
  auto [command, args] = shipper.ShipperCommand();
  const backup::Target& t = shipper.Store.Target;
  return k8s::ShipperSpec{
      .PairingID = params.PairingID,
      .Store = shipper.Store.Spec.Name,
      .Image = ensured.Image,
      .Host = t.Host,
      // 0 stays 0: the engine fills in the kind's port.
      .Port = t.Port,
      .User = t.User,
      .KeepSizeGb = params.WalKeepSizeGb,
      .Binlog =
          k8s::BinlogShipper{
              .Command = std::move(command),
              .Start = ensured.Start,
              .Args = std::move(args),
              .OptionFile = shipper.OptionFile(),
          },
  };
}

Result<ensuredBinlogs> ensureClusterBinlog(const Context& ctx, k8s::DrContinuous& t2, const revision::Revision& rev,
                                           const std::vector<binlog::ClusterBinlogShipper>& shippers, bool withSize,
                                           const transport::PendingMaintenance& op) {
  const transport::DrParams& params = drParamsOf(op);
  ensuredBinlogs out;
  for (const binlog::ClusterBinlogShipper& s : shippers) {
    const std::string& store = s.Store.Spec.Name;
    // The read pod mounts the claim, so it must exist first.
    if (Status st = t2.EnsureShipperStorage(ctx, rev, binlogShipperSpec(params, s, {})); !st) {
      return Fail(storeError(s, st.error()));
    }
    auto steps = s.EnsureSteps(withSize);
    if (!steps) return Fail(storeError(s, steps.error()));
    auto logs = t2.RunDrStepsLogs(ctx, rev, op.OpId, *steps, opPodOptions(rev, params, store, 0));
    if (!logs) return Fail(storeError(s, Wrap(logs.error(), "read the primary's binary logs")));
    auto ensured = s.ParseEnsure(*logs);
    if (!ensured) return Fail(storeError(s, ensured.error()));
    // A shipper resuming from a binlog the primary no longer has would ask
    // for it in a loop: whatever pod there is stays as it is, and the
    // store's ships say the stream is lost.
    if (ensured->Purged.empty()) {
      if (Status st = t2.EnsureShipper(ctx, rev, binlogShipperSpec(params, s, *ensured)); !st) {
        return Fail(storeError(s, st.error()));
      }
    }
    out.size = saturatingAdd(out.size, ensured->Size);
    out.results.push_back(std::move(*ensured));
  }
  return out;
}

backup::ShipOutcome shipClusterBinlog(const Context& ctx, k8s::DrContinuous& t2, const revision::Revision& rev,
                                      const std::vector<binlog::ClusterBinlogShipper>& shippers,
                                      const transport::PendingMaintenance& op, const backup::Plan& plan) {
  backup::ShipOutcome out;
  auto ensured = ensureClusterBinlog(ctx, t2, rev, shippers, false, op);
  if (!ensured) {
    out.Err = Fail(ensured.error());
    return out;
  }
  const transport::DrParams& params = drParamsOf(op);
  std::vector<Error> failed;
  for (size_t i = 0; i < shippers.size(); ++i) {
    const binlog::ClusterBinlogShipper& s = shippers[i];
    // A missing repository or agent image fails every store alike.
    auto steps = s.ShipSteps(plan);
    if (!steps) {
      failed.push_back(steps.error());
      break;
    }
    // One store's failure leaves the other stores' binlogs to be shipped:
    // their claims fill up all the same.
    Result<backup::StepLogs> logs =
        t2.RunDrStepsLogs(ctx, rev, op.OpId, *steps, opPodOptions(rev, params, s.Store.Spec.Name, 0));
    const Status runErr = logs ? Status{} : Status(Fail(logs.error()));
    const backup::StepLogs got = logs ? std::move(*logs) : logsOfFailure(logs.error());
    auto seg = s.ShipResult(got, runErr, ensured->results[i]);
    if (!seg) {
      failed.push_back(storeError(s, seg.error()));
      continue;
    }
    out.Segments.push_back(std::move(*seg));
  }
  if (failed.size() == 1) {
    out.Err = Fail(failed.front());
  } else if (!failed.empty()) {
    std::vector<std::string> texts;
    texts.reserve(failed.size());
    for (const Error& e : failed) texts.push_back(e.Text());
    out.Err = Fail(Join(texts, "; "));
  }
  return out;
}

}  // namespace tavrin::ops::cluster
