// The standby routing of a cluster: HYDRATE of a standby installation, and
// VERIFY and DRILL of a plan with stream stores, which go on to the
// point-in-time verification. Every standby is worked on in plan order, one
// DR step pod at a time; the first store that fails ends the operation and
// leaves the stores before it hydrated.
#include "internal/agentloop/ops/cluster/standby_route.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/agentloop/ops/cluster/binlog_standby.h"
#include "internal/agentloop/ops/cluster/continuous.h"
#include "internal/agentloop/ops/cluster/standby.h"
#include "internal/agentloop/ops/dr_plan.h"
#include "internal/backup/clustersteps.h"
#include "internal/base/strings.h"

namespace tavrin::ops::cluster {

namespace {

constexpr std::string_view kHydrate = "hydrate: ";

maintenanceMarker hydrateFailed(const transport::PendingMaintenance& op, const Error& err) {
  return drFailed(op, std::string(kHydrate) + err.Text());
}

// What one PostgreSQL standby gave: the WAL ships it pulled, whether it was
// seeded, and the position its database replayed to.
struct standbyHydrated {
  int ships = 0;
  bool seeded = false;
  std::string replayed{};
};

// Brings one warm standby up to the shipped WAL: a pull of the ships after
// its seed record, or a seed from the operation's base when its volume
// cannot go on (no standby, another pairing or epoch, an unfinished seed, a
// chain the shipped WAL does not continue). Either way its database is then
// waited for, and the position it replayed to is read.
Result<standbyHydrated> hydrateStandby(const Context& ctx, k8s::DrStandby& standby, const revision::Revision& rev,
                                       const backup::StepLogs& catalogLogs, const transport::PendingMaintenance& op,
                                       const wal::ClusterStandby& s, const wal::Catalog& catalog) {
  const transport::DrParams params = drParamsOf(op);
  const wal::standbyProbe probe = s.ParseProbe(catalogLogs);
  const std::string target = positionFor(params.LogPosition, s.name(), "postgres");
  TAVRIN_ASSIGN(const backup::Step wait, s.WaitStep("hydrate", target));
  const k8s::DrPodOptions opts = podOptions(rev, params, s.name(), k8s::kDrRoleOp, 0);

  // A marker that cannot be read is no absent marker: the volume may hold
  // half a seed, which a pull would build on.
  auto unfinished = standby.UnfinishedSeed(rev, s.Layout.Workload);
  if (!unfinished) return FailWrap(unfinished.error(), "read the seeding marker");
  bool seed =
      !unfinished->empty() || !probe.Record || s.NeedsSeed(probe.Standby, probe.Record, catalog, params.SnapshotID);

  standbyHydrated out;
  backup::StepLogs logs;
  if (!seed) {
    TAVRIN_ASSIGN(wal::ClusterStandby::pulled pull, s.PullSteps(*probe.Record, catalog, false, false));
    pull.Steps.push_back(wait);
    auto ran = standby.RunDrStepsLogs(ctx, rev, op.OpId, pull.Steps, opts);
    if (ran) {
      out.ships = pull.Ships;
      logs = std::move(*ran);
    } else if (wal::IsWalGap(Status(Fail(ran.error())))) {
      // The ships no longer continue what the standby holds: only a new
      // base can bring it up.
      seed = true;
    } else {
      return Fail(ran.error());
    }
  }
  if (seed) {
    TAVRIN_ASSIGN(const int ships, seedClusterStandby(ctx, standby, rev, catalog, op, s));
    out.seeded = true;
    TAVRIN_ASSIGN(logs, standby.RunDrStepsLogs(ctx, rev, op.OpId, {wait}, opts));
    out.ships = ships;
  }
  out.replayed = s.ParseWait(logs);
  return out;
}

}  // namespace

bool standbyRouteTakes(const transport::PendingMaintenance& op, const backup::Plan& plan) {
  if (op.Type != "HYDRATE" && op.Type != "VERIFY" && op.Type != "DRILL") return false;
  return op.Params.Dr && !op.Params.Dr->SnapshotID.empty() && hasStreams(plan);
}

std::optional<maintenanceMarker> runClusterStandby(const Context& ctx, const DrEnv& env, k8s::DrStandby& standby,
                                                   backup::StepRunner& steps, const revision::Revision& rev,
                                                   const transport::PendingMaintenance& op, const backup::Plan& plan) {
  if (!standbyRouteTakes(op, plan)) return std::nullopt;
  if (op.Type == "HYDRATE") return runClusterStandbyHydrate(ctx, env, standby, steps, rev, op, plan);
  return runClusterStandbyPITR(ctx, env, standby, steps, rev, op, plan);
}

std::optional<maintenanceMarker> runClusterStandbyHydrate(const Context& ctx, const DrEnv& env, k8s::DrStandby& standby,
                                                          backup::StepRunner& steps, const revision::Revision& rev,
                                                          const transport::PendingMaintenance& op,
                                                          const backup::Plan& plan) {
  const transport::DrParams params = drParamsOf(op);
  standbyList list = clusterStandbys(ctx, standby, rev, op, plan);
  auto singleMount = leaveOutReadWriteOncePod(ctx, standby, rev, list.standbys);
  if (!singleMount) return hydrateFailed(op, singleMount.error());
  standbyCatalog read = clusterCatalog(ctx, standby, rev, list.standbys, true, op, plan);
  if (!read.err) return hydrateFailed(op, read.err.error());

  if (params.BaseMode == "PHYSICAL" || read.catalog.IsBase(params.SnapshotID)) {
    // A standby left out would silently stay behind the base: every stream
    // store must have its own, before any of them is touched.
    if (!singleMount->empty()) {
      std::vector<std::string> refused;
      for (const std::string& store : *singleMount) {
        refused.push_back(fmt::format(
            "store {}: its database volume is ReadWriteOncePod, which only the database's own pod may mount; it "
            "stays on dump restores",
            Quote(store)));
      }
      return hydrateFailed(op, Error(Join(refused, "\n")));
    }
    if (!list.err) return hydrateFailed(op, list.err.error());
    return runClusterHydrateT2(ctx, env, standby, steps, rev, read.logs, op, plan, list.standbys, read.catalog);
  }

  // A dump snapshot: the standbys found become ordinary databases again,
  // those whose seed never finished emptied first; a store without its
  // standby (a ReadWriteOncePod one among them) has nothing to end.
  reinitOutcome reinit = reinitUnfinishedSeeds(ctx, standby, rev, list.standbys, op);
  if (!reinit.err) return hydrateFailed(op, reinit.err.error());
  if (Status st = endClusterRecovery(ctx, standby, rev, list.standbys, read.logs, op, reinit.stores); !st) {
    return hydrateFailed(op, st.error());
  }
  if (reinit.stores.empty()) return std::nullopt;
  maintenanceMarker m = runClusterHydrate(ctx, env, steps, op, plan);
  if (m.State == kOutcomeCompleted) m.Message += "; reinitialised=" + Join(reinit.stores, ",");
  return m;
}

maintenanceMarker runClusterHydrateT2(const Context& ctx, const DrEnv& env, k8s::DrStandby& standby,
                                      backup::StepRunner& steps, const revision::Revision& rev,
                                      const backup::StepLogs& catalogLogs, const transport::PendingMaintenance& op,
                                      const backup::Plan& plan, const std::vector<wal::ClusterStandby>& standbys,
                                      const wal::Catalog& catalog) {
  const transport::DrParams params = drParamsOf(op);
  std::vector<std::string> seeded;
  std::vector<std::string> replayed;
  std::int64_t ships = 0;
  for (const wal::ClusterStandby& s : standbys) {
    auto done = hydrateStandby(ctx, standby, rev, catalogLogs, op, s, catalog);
    if (!done) return hydrateFailed(op, storeError(s.name(), done.error()));
    if (done->seeded) seeded.push_back(s.name());
    ships += done->ships;
    replayed.push_back(s.name() + "=" + done->replayed);
  }

  binlogHydrate binlogs = hydrateClusterBinlog(ctx, standby, rev, op, plan);
  if (!binlogs.err) return hydrateFailed(op, binlogs.err.error());
  seeded.insert(seeded.end(), binlogs.seeded.begin(), binlogs.seeded.end());

  if (const backup::Plan rest = restPlan(plan); !rest.Stores.empty()) {
    if (auto m = clusterRestoreRest(ctx, env, steps, op, rest)) return *m;
  }
  if (auto m = clusterRestoreFiles(ctx, steps, op, plan)) return *m;

  std::string msg = fmt::format("hydrated {}; seeded={}", params.SnapshotID, orNone(seeded));
  if (!standbys.empty()) msg += fmt::format("; walSnapshots={}; replayLsn={}", ships, positions(replayed));
  msg += binlogSummary(binlogs);
  return drCompleted(op, std::move(msg));
}

std::optional<maintenanceMarker> clusterRestoreRest(const Context& ctx, const DrEnv& env, backup::StepRunner& steps,
                                                    const transport::PendingMaintenance& op, const backup::Plan& rest) {
  const transport::DrParams params = drParamsOf(op);
  const std::string prefix = stagingPrefix("h", params, op.OpId);
  auto list = backup::HydrateSwapSteps(restSnapshot(params), prefix, rest);
  if (!list) return hydrateFailed(op, list.error());
  if (auto ran = steps.RunSteps(ctx, *list); !ran) {
    tearDownStaging(env, steps, prefix, rest);
    return drFailed(op, "hydrate rejected: " + ran.error().Text());
  }
  return std::nullopt;
}

std::optional<maintenanceMarker> clusterRestoreFiles(const Context& ctx, backup::StepRunner& steps,
                                                     const transport::PendingMaintenance& op,
                                                     const backup::Plan& plan) {
  const transport::DrParams params = drParamsOf(op);
  if (params.Files.empty() || params.FilesSnapshotID.empty()) return std::nullopt;
  // A name that makes no claim name is refused before a pod mounts it.
  auto volumes = checkedClusterVolumes(params.Files);
  if (!volumes) return drFailed(op, "hydrate files: " + volumes.error().Text());
  auto list = backup::FilesRestoreSteps(params.FilesSnapshotID, *volumes, plan);
  if (!list) return drFailed(op, "hydrate files: " + list.error().Text());
  if (auto ran = steps.RunSteps(ctx, *list); !ran) return drFailed(op, "hydrate files: " + ran.error().Text());
  return std::nullopt;
}

}  // namespace tavrin::ops::cluster
