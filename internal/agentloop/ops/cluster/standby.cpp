// The warm standbys of a cluster's standby installation: their list, the
// catalog pod, the seed under a workload hold and a seeding marker, the
// re-initialisation of unfinished seeds, the end of recovery and the refusal
// while a seed is unfinished. Every pod runs through the engine's standby
// operations, one at a time, in the order of the plan's stores.
#include "internal/agentloop/ops/cluster/standby.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "internal/agentloop/ops/cluster/continuous.h"
#include "internal/agentloop/ops/cluster/routes.h"
#include "internal/agentloop/ops/dr_plan.h"
#include "internal/base/strings.h"

namespace tavrin::ops::cluster {

namespace {

// Whether a seed pod's failure left PGDATA as it was: the pod was never
// made, or the step that failed is the restore, which writes only to the
// pod's own work volume. Any later step may have emptied PGDATA.
bool pgdataUntouched(const Error& err, const wal::ClusterStandby& s) {
  if (As<k8s::DrPodNotCreated>(err) != nullptr) return true;
  const auto* failure = As<backup::StepFailure>(err);
  return failure != nullptr && failure->Step == s.StepName("restore");
}

// The error of one store of a re-initialisation: "store <name>: <what>:
// <error>" and the note, if any.
Error reinitError(const wal::ClusterStandby& s, std::string_view what, const Error& err, std::string_view note) {
  return Error(fmt::format("store {}: {}: {}{}", Quote(s.name()), what, err.Text(), note), err);
}

}  // namespace

std::vector<std::string> standbyNames(const backup::Plan& plan) {
  std::vector<std::string> out;
  for (const backup::StorePlan& sp : streamed(plan, "postgres")) out.push_back(sp.Spec.Name);
  return out;
}

standbyList clusterStandbys(const Context& ctx, k8s::DrStandby& standby, const revision::Revision& rev,
                            const transport::PendingMaintenance& op, const backup::Plan& plan) {
  const transport::DrParams params = drParamsOf(op);
  standbyList out;
  std::vector<std::string> failures;
  for (const backup::StorePlan& sp : streamed(plan, "postgres")) {
    auto layout = standby.StandbyLayout(ctx, rev, sp.Target.Host);
    wal::ClusterStandby s{.PairingID = params.PairingID,
                          .Epoch = params.Epoch,
                          .Store = sp,
                          .Restic = plan.Restic,
                          .Layout = layout.value_or(backup::PGLayout{})};
    // The layout's paths end up in scripts that empty PGDATA: they are
    // checked here, whoever found them, before any step is made of them.
    Status checked = layout ? s.check() : Status(Fail(layout.error()));
    if (!checked) {
      failures.push_back(storeError(sp.Spec.Name, checked.error()).Text());
      continue;
    }
    out.standbys.push_back(std::move(s));
  }
  if (!failures.empty()) out.err = Fail(Join(failures, "\n"));
  return out;
}

standbyCatalog clusterCatalog(const Context& ctx, k8s::DrStandby& standby, const revision::Revision& rev,
                              const std::vector<wal::ClusterStandby>& standbys, bool probe,
                              const transport::PendingMaintenance& op, const backup::Plan& plan) {
  const transport::DrParams params = drParamsOf(op);
  std::vector<backup::Step> steps;
  if (probe) {
    for (const wal::ClusterStandby& s : standbys) steps.push_back(s.ProbeStep());
  }
  // From the plan, not the list: a store whose standby was not found still
  // has its WAL ships listed.
  const std::vector<std::string> names = standbyNames(plan);
  auto listing = wal::CatalogSteps(params.PairingID, names, plan.Restic);
  if (!listing) return {.err = Fail(listing.error())};
  steps.insert(steps.end(), listing->begin(), listing->end());

  auto logs = standby.RunDrStepsLogs(ctx, rev, op.OpId, steps, opPodOptions(rev, params, "", 0));
  if (!logs) {
    return {.logs = logsOfFailure(logs.error()),
            .err = FailWrap(logs.error(), "read the standby and the artifact store")};
  }
  auto catalog = wal::ParseCatalog(*logs, names);
  if (!catalog) return {.logs = std::move(*logs), .err = Fail(catalog.error())};
  return {.catalog = std::move(*catalog), .logs = std::move(*logs)};
}

Result<int> seedClusterStandby(const Context& ctx, k8s::DrStandby& standby, const revision::Revision& rev,
                               const wal::Catalog& catalog, const transport::PendingMaintenance& op,
                               const wal::ClusterStandby& s) {
  const transport::DrParams params = drParamsOf(op);
  const std::string& base = params.SnapshotID;
  const std::string& workload = s.Layout.Workload;
  const std::string& claim = s.Layout.Claim;
  TAVRIN_ASSIGN(const std::vector<backup::Step> steps, s.SeedSteps(catalog, base));

  // A marker that cannot be read is no absent marker: nothing is held yet,
  // and the seed does not start.
  auto unfinished = standby.UnfinishedSeed(rev, workload);
  if (!unfinished) return FailWrap(unfinished.error(), "read the seeding marker before the seed");
  const std::string prior = std::move(*unfinished);

  if (auto st = standby.HoldWorkload(ctx, rev, workload); !st) {
    return FailWrap(st.error(), "hold the database down to seed it");
  }
  if (!prior.empty()) {
    if (auto st = standby.StopClaimPods(ctx, rev, claim); !st) {
      return FailWrap(st.error(), fmt::format("stop the pods left by the unfinished seed from base {}", prior));
    }
  }
  // Until the marker is written nothing has changed on the volume: without
  // an earlier unfinished seed, the database may run again.
  auto letGo = [&] {
    if (prior.empty()) Discard(standby.ReleaseWorkload(ctx, rev, workload), "the seed's own error is the one told");
  };
  if (auto st = standby.WaitClaimReleased(ctx, rev, claim); !st) {
    letGo();
    return FailWrap(st.error(), "the database didn't stop for the seed");
  }
  if (auto st = standby.MarkSeeding(rev, workload, base); !st) {
    letGo();
    return FailWrap(st.error(), "record the seed in agent state");
  }

  const std::int64_t work = clusterWorkBytes(catalog.BaseBytes(base));
  auto ran = standby.RunDrStepsLogs(ctx, rev, op.OpId, steps, opPodOptions(rev, params, s.name(), work));
  if (!ran) {
    if (prior.empty() && pgdataUntouched(ran.error(), s)) {
      Discard(standby.ClearSeeding(rev, workload), "the seed's own error is the one told");
      letGo();
      return FailWrap(ran.error(), fmt::format("seed from base {}", base));
    }
    return Fail(Error(fmt::format("seed PGDATA from base {}: {}; the standby database stays held down until the next "
                                  "HYDRATE re-seeds it",
                                  base, ran.error().Text()),
                      ran.error()));
  }
  if (auto st = standby.ReleaseWorkload(ctx, rev, workload); !st) {
    return FailWrap(st.error(), "release the seeded database");
  }
  if (auto st = standby.ClearSeeding(rev, workload); !st) {
    return FailWrap(st.error(), "record the finished seed in agent state");
  }
  // restore, seed and finish besides one step per WAL ship.
  return static_cast<int>(steps.size()) - 3;
}

reinitOutcome reinitUnfinishedSeeds(const Context& ctx, k8s::DrStandby& standby, const revision::Revision& rev,
                                    const std::vector<wal::ClusterStandby>& standbys,
                                    const transport::PendingMaintenance& op) {
  const transport::DrParams params = drParamsOf(op);
  reinitOutcome out;
  for (const wal::ClusterStandby& s : standbys) {
    const std::string& workload = s.Layout.Workload;
    const std::string& claim = s.Layout.Claim;
    auto unfinished = standby.UnfinishedSeed(rev, workload);
    if (!unfinished) {
      out.err = Fail(reinitError(s, "read the seeding marker", unfinished.error(), ""));
      return out;
    }
    if (unfinished->empty()) continue;
    const std::string note =
        fmt::format("; the unfinished seed from base {} keeps the standby database held down until a HYDRATE finishes",
                    *unfinished);
    const k8s::DrPodOptions opts = opPodOptions(rev, params, s.name(), 0);

    if (auto st = standby.HoldWorkload(ctx, rev, workload); !st) {
      out.err = Fail(reinitError(s, "hold the database down", st.error(), note));
      return out;
    }
    if (auto st = standby.StopClaimPods(ctx, rev, claim); !st) {
      out.err = Fail(reinitError(s, "stop the pods left by the unfinished seed", st.error(), note));
      return out;
    }
    if (auto st = standby.WaitClaimReleased(ctx, rev, claim); !st) {
      out.err = Fail(reinitError(s, "the database's volume wasn't released", st.error(), note));
      return out;
    }
    if (auto wiped = standby.RunDrStepsLogs(ctx, rev, op.OpId, {s.WipeStep()}, opts); !wiped) {
      out.err = Fail(reinitError(s, "empty PGDATA", wiped.error(), note));
      return out;
    }
    if (auto st = standby.ClearSeeding(rev, workload); !st) {
      out.err = Fail(reinitError(s, "record the emptied PGDATA in agent state", st.error(), note));
      return out;
    }
    // The marker is gone: the hold no longer outlives a failure.
    if (auto st = standby.ReleaseWorkload(ctx, rev, workload); !st) {
      out.err = Fail(reinitError(s, "release the emptied database", st.error(), ""));
      return out;
    }
    if (auto ready = standby.RunDrStepsLogs(ctx, rev, op.OpId, {s.ReadyStep()}, opts); !ready) {
      out.err = Fail(reinitError(s, "wait for the reinitialised database", ready.error(), ""));
      return out;
    }
    out.stores.push_back(s.name());
  }
  return out;
}

Status endClusterRecovery(const Context& ctx, k8s::DrStandby& standby, const revision::Revision& rev,
                          const std::vector<wal::ClusterStandby>& standbys, const backup::StepLogs& catalogLogs,
                          const transport::PendingMaintenance& op, const std::vector<std::string>& reinitialised) {
  const transport::DrParams params = drParamsOf(op);
  for (const wal::ClusterStandby& s : standbys) {
    if (std::find(reinitialised.begin(), reinitialised.end(), s.name()) != reinitialised.end()) continue;
    if (auto st = standby.ReleaseWorkload(ctx, rev, s.Layout.Workload); !st) {
      return Fail(storeError(s.name(), Wrap(st.error(), "release the standby hold")));
    }
    if (!s.ParseProbe(catalogLogs).Standby) continue;
    auto ended =
        standby.RunDrStepsLogs(ctx, rev, op.OpId, s.EndRecoverySteps(), opPodOptions(rev, params, s.name(), 0));
    if (!ended) {
      return FailWrap(ended.error(), fmt::format("end the warm standby's recovery of store {}", Quote(s.name())));
    }
  }
  return {};
}

Result<std::vector<std::string>> leaveOutReadWriteOncePod(const Context& ctx, k8s::DrStandby& standby,
                                                          const revision::Revision& rev,
                                                          std::vector<wal::ClusterStandby>& standbys) {
  std::vector<std::string> out;
  for (const wal::ClusterStandby& s : standbys) {
    auto rwop = standby.UsesReadWriteOncePod(ctx, rev, s.Store.Target.Host);
    if (!rwop) return FailWrap(rwop.error(), fmt::format("store {}: read its volume", Quote(s.name())));
    if (*rwop) out.push_back(s.name());
  }
  std::erase_if(standbys, [&](const wal::ClusterStandby& s) { return std::ranges::find(out, s.name()) != out.end(); });
  return out;
}

Status unfinishedSeedError(const k8s::DrStandby& standby, const revision::Revision& rev,
                           const std::vector<wal::ClusterStandby>& standbys, const std::string& closing) {
  for (const wal::ClusterStandby& s : standbys) {
    auto base = standby.UnfinishedSeed(rev, s.Layout.Workload);
    if (!base) {
      return Fail(Error(fmt::format("store {}: the seeding marker can't be read, so the standby's PGDATA may be "
                                    "incomplete: {}; {}",
                                    Quote(s.name()), base.error().Text(), closing),
                        base.error()));
    }
    if (base->empty()) continue;
    return Fail(
        fmt::format("store {}: the seed from base {} didn't finish (the agent stopped mid-seed), so the "
                    "standby's PGDATA is incomplete and its database stays held down; {}",
                    Quote(s.name()), *base, closing));
  }
  return {};
}

}  // namespace tavrin::ops::cluster
