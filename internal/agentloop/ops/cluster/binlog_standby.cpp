// The binlog standbys of a cluster: the catalog pod that reads every
// standby's cursor and the artifact store, the hydrate that catches each store
// up or seeds it, and the promotion's final catch-up. One pod at a time, in
// the order of the plan's stores; the first store that fails ends the call and
// the stores before it keep what was applied to them.
#include "internal/agentloop/ops/cluster/binlog_standby.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "internal/agentloop/ops/cluster/continuous.h"
#include "internal/agentloop/ops/dr_plan.h"
#include "internal/base/strings.h"

namespace tavrin::ops::cluster {

const Error ErrNoHelperImage(
    "the agent doesn't know its own image (AGENT_IMAGE, set by the chart), which plans the "
    "binlog replay");

namespace {

// What one pod of a store gave: the logs of its steps (those that ran, when
// it failed) and its failure.
struct podOutcome {
  backup::StepLogs logs{};
  Status status{};
  bool ok() const { return status.has_value(); }
};

podOutcome runStorePod(const Context& ctx, k8s::DrContinuous& t2, const revision::Revision& rev,
                       const transport::PendingMaintenance& op, const std::string& store,
                       const std::vector<backup::Step>& steps, std::int64_t workBytes) {
  auto logs =
      t2.RunDrStepsLogs(ctx, rev, op.OpId, steps, podOptions(rev, drParamsOf(op), store, k8s::kDrRoleOp, workBytes));
  if (logs) return {.logs = std::move(*logs)};
  return {.logs = logsOfFailure(logs.error()), .status = Fail(logs.error())};
}

// Catches the store up from its cursor, then, when the ships do not continue
// the cursor, from its base: the logs of the pod that succeeded, or none when
// both tries found a gap and the store is to be seeded.
Result<std::optional<backup::StepLogs>> catchUp(const Context& ctx, k8s::DrContinuous& t2,
                                                const revision::Revision& rev, const transport::PendingMaintenance& op,
                                                const binlog::ClusterBinlogStandby& sb,
                                                const binlog::BinlogCatalog& catalog) {
  for (const bool fromBase : {false, true}) {
    auto steps = sb.CatchUpSteps(catalog, fromBase, false);
    if (!steps) return Fail(storeError(sb.name(), steps.error()));
    podOutcome pod = runStorePod(ctx, t2, rev, op, sb.name(), steps->Steps, 0);
    if (pod.ok()) return std::optional<backup::StepLogs>(std::move(pod.logs));
    if (!sb.PlanGap(pod.logs)) {
      return Fail(storeError(sb.name(), Wrap(pod.status.error(), "replay the binlogs from " + steps->From)));
    }
  }
  return std::optional<backup::StepLogs>();
}

// Loads the store from the operation's base and replays the ships after it.
// The pod's work volume holds the base's dump.
Result<backup::StepLogs> seed(const Context& ctx, k8s::DrContinuous& t2, const revision::Revision& rev,
                              const transport::PendingMaintenance& op, const binlog::ClusterBinlogStandby& sb,
                              const binlog::BinlogCatalog& catalog) {
  const std::string& baseID = drParamsOf(op).SnapshotID;
  auto steps = sb.SeedSteps(catalog, baseID);
  if (!steps) return Fail(storeError(sb.name(), steps.error()));
  podOutcome pod = runStorePod(ctx, t2, rev, op, sb.name(), steps->Steps, clusterWorkBytes(catalog.BaseBytes(baseID)));
  if (!pod.ok()) return Fail(storeError(sb.name(), Wrap(pod.status.error(), "seed from base " + baseID)));
  return std::move(pod.logs);
}

// The final catch-up of a promotion: tolerant, so that a ship that cannot be
// restored or a range that cannot be planned is reported in the logs rather
// than failing the pod. Only a successful pod that met a gap goes on to the
// base's whole chain.
Result<podOutcome> finalCatchUp(const Context& ctx, k8s::DrContinuous& t2, const revision::Revision& rev,
                                const transport::PendingMaintenance& op, const binlog::ClusterBinlogStandby& sb,
                                const binlog::BinlogCatalog& catalog) {
  podOutcome pod;
  for (const bool fromBase : {false, true}) {
    auto steps = sb.CatchUpSteps(catalog, fromBase, true);
    if (!steps) return Fail(storeError(sb.name(), steps.error()));
    pod = runStorePod(ctx, t2, rev, op, sb.name(), steps->Steps, 0);
    if (!pod.ok() || !sb.PlanGap(pod.logs)) break;
  }
  return pod;
}

}  // namespace

std::string helperImage(const k8s::DrContinuous& engine) { return engine.HelperImage(); }

std::vector<binlog::ClusterBinlogStandby> clusterBinlogStandbys(const transport::DrParams& params,
                                                                const std::string& agentImage,
                                                                const backup::Plan& plan) {
  std::vector<binlog::ClusterBinlogStandby> out;
  for (backup::StorePlan& sp : streamed(plan, "mysql")) {
    out.push_back(binlog::ClusterBinlogStandby{
        .PairingID = params.PairingID,
        .Epoch = params.Epoch,
        .Store = std::move(sp),
        .Restic = plan.Restic,
        .AgentImage = agentImage,
    });
  }
  return out;
}

Result<binlog::BinlogCatalog> clusterBinlogCatalog(const Context& ctx, k8s::DrContinuous& t2,
                                                   const revision::Revision& rev,
                                                   const std::vector<binlog::ClusterBinlogStandby>& standbys,
                                                   bool withCursor, const transport::PendingMaintenance& op,
                                                   const std::string& baseID) {
  TAVRIN_ASSIGN(const std::vector<backup::Step> steps, binlog::BinlogCatalogSteps(standbys, baseID, withCursor));
  auto logs = t2.RunDrStepsLogs(ctx, rev, op.OpId, steps, podOptions(rev, drParamsOf(op), "", k8s::kDrRoleOp, 0));
  if (!logs) return FailWrap(logs.error(), "read the standby's binlog cursor and the artifact store");
  return binlog::ParseBinlogCatalog(*logs, standbys);
}

binlogHydrate hydrateClusterBinlog(const Context& ctx, k8s::DrContinuous& t2, const revision::Revision& rev,
                                   const transport::PendingMaintenance& op, const backup::Plan& plan) {
  const transport::DrParams& params = drParamsOf(op);
  binlogHydrate out;
  const std::vector<binlog::ClusterBinlogStandby> standbys = clusterBinlogStandbys(params, helperImage(t2), plan);
  if (standbys.empty()) return out;
  // Every replay is planned by the dr-helper: without its image no pod could
  // do anything useful, the catalog's included.
  if (standbys.front().AgentImage.empty()) {
    out.err = Fail(ErrNoHelperImage);
    return out;
  }
  auto catalog = clusterBinlogCatalog(ctx, t2, rev, standbys, true, op, params.SnapshotID);
  if (!catalog) {
    out.err = Fail(catalog.error());
    return out;
  }
  for (const binlog::ClusterBinlogStandby& sb : standbys) {
    std::optional<backup::StepLogs> logs;
    // A clean cursor of this pairing and epoch is continued even when the
    // operation names another base: the ships of the epoch carry on from any
    // base of it.
    if (!sb.NeedsSeed(*catalog)) {
      auto caught = catchUp(ctx, t2, rev, op, sb, *catalog);
      if (!caught) {
        out.err = Fail(caught.error());
        return out;
      }
      logs = std::move(*caught);
    }
    if (!logs) {
      auto seeded = seed(ctx, t2, rev, op, sb, *catalog);
      if (!seeded) {
        out.err = Fail(seeded.error());
        return out;
      }
      logs = std::move(*seeded);
      out.seeded.push_back(sb.name());
    }
    const binlog::HelperPlan planned = sb.ReplayOutcome(*logs).Plan;
    out.files += planned.Files;
    out.applied.push_back(sb.name() + "=" + planned.Next);
  }
  return out;
}

Result<std::vector<std::string>> promoteClusterBinlog(const Context& ctx, k8s::DrContinuous& t2,
                                                      const revision::Revision& rev,
                                                      const transport::PendingMaintenance& op,
                                                      const backup::Plan& plan) {
  const transport::DrParams& params = drParamsOf(op);
  std::vector<std::string> out;
  const std::vector<binlog::ClusterBinlogStandby> standbys = clusterBinlogStandbys(params, helperImage(t2), plan);
  if (standbys.empty()) return out;
  TAVRIN_ASSIGN(const binlog::BinlogCatalog catalog, clusterBinlogCatalog(ctx, t2, rev, standbys, true, op, ""));
  for (const binlog::ClusterBinlogStandby& sb : standbys) {
    const std::string& store = sb.name();
    // A store that never was a binlog standby has nothing to finish and no
    // cursor database to remove.
    const binlog::BinlogCatalog::cursorState cursor = catalog.CursorState(store);
    if (!cursor.Found) continue;
    if (cursor.Dirty) {
      return Fail(fmt::format(
          "store {}: the standby's last binlog replay did not finish (cursor {}); hydrate it again before promoting",
          Quote(store), cursor.Position));
    }
    if (sb.AgentImage.empty()) return Fail(storeError(store, ErrNoHelperImage));

    TAVRIN_ASSIGN(const podOutcome pod, finalCatchUp(ctx, t2, rev, op, sb, catalog));
    const auto [planned, replayed] = sb.ReplayOutcome(pod.logs);
    // A failed pod may have stopped anywhere: only the cursor as it stood
    // before is known to hold.
    const std::string reached = pod.ok() && replayed && !planned.Next.empty() ? planned.Next : cursor.Position;
    const bool caughtUp = pod.ok() && planned.Pulled && planned.Error.empty();
    const std::string target = positionFor(params.LogPosition, store, "mysql");
    if (!target.empty()) {
      if (!binlog::BinlogReached(reached, planned.Vouched, target, caughtUp)) {
        std::string msg = fmt::format("store {}: replay reached {}, short of the last shipped position {}",
                                      Quote(store), reached, target);
        if (const std::string why = catchUpError(pod.status, planned); !why.empty()) msg += " (catch-up: " + why + ")";
        return Fail(msg);
      }
    } else if (!caughtUp) {
      return Fail(fmt::format("store {}: final catch-up: {}", Quote(store), catchUpError(pod.status, planned)));
    }
    // The promoted server keeps no trace of having been a standby; the drop
    // stays out of its binary log, which its own replicas would replay.
    const podOutcome dropped = runStorePod(ctx, t2, rev, op, store, {sb.DropCursorStep(catalog)}, 0);
    if (!dropped.ok()) return Fail(storeError(store, Wrap(dropped.status.error(), "drop the binlog cursor")));
    out.push_back(store + "=" + reached);
  }
  return out;
}

std::string catchUpError(const Status& pod, const binlog::HelperPlan& plan) {
  if (!pod) return pod.error().Text();
  if (!plan.Error.empty()) return plan.Error;
  if (plan.Pulled) return "";
  return "a binlog ship could not be restored";
}

std::string binlogSummary(const binlogHydrate& hydrate) {
  if (hydrate.applied.empty()) return "";
  return fmt::format("; binlogFiles={}; appliedTo={}", hydrate.files, positions(hydrate.applied));
}

}  // namespace tavrin::ops::cluster
