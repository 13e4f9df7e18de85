// Holds of a standby's workloads and the release of its data claim. Before a
// standby's database is seeded, the seed pod must have the data claim to
// itself: the workload is taken out of the Installation's keepWorkloads so
// that the operator stops it (the hold is remembered in the hold file, so
// that a later apply keeps it stopped), the agent's own DR pods on the claim
// are stopped, and the wait lasts until no other pod mounts it.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/engine/k8s/drpods.h"
#include "internal/engine/k8s/options.h"
#include "internal/engine/k8s/parts.h"
#include "internal/engine/k8s/pods.h"
#include "internal/k8sapi/builders.h"
#include "internal/k8sapi/records.h"

namespace tavrin::k8s {

namespace {

using json = nlohmann::json;

bool mountsClaim(const k8sapi::Pod& pod, const std::string& claim) {
  for (const std::string& c : pod.Claims()) {
    if (c == claim) return true;
  }
  return false;
}

bool isDrPod(const k8sapi::Pod& pod) {
  auto it = pod.Metadata.Labels.find(kDrLabel);
  return it != pod.Metadata.Labels.end() && it->second == "true";
}

}  // namespace

Status detail::HoldFile::HoldWorkload(const Context& ctx, const revision::Revision& rev, const std::string& workload) {
  return setHold(ctx, rev, workload, true);
}

Status detail::HoldFile::ReleaseWorkload(const Context& ctx, const revision::Revision& rev,
                                         const std::string& workload) {
  return setHold(ctx, rev, workload, false);
}

Status detail::HoldFile::setHold(const Context& ctx, const revision::Revision& rev, const std::string& workload,
                                 bool hold) {
  std::lock_guard lk(mu_);
  TAVRIN_ASSIGN(std::vector<std::string> held, heldWorkloads(rev));
  const bool listed = std::find(held.begin(), held.end(), workload) != held.end();
  if (!hold && !listed) return {};
  const std::string name = InstallationName(rev);
  TAVRIN_ASSIGN(const k8sapi::Client* client, api(fmt::format("read installation {}", name)));
  auto body = client->Get(ctx, k8sapi::kInstallationsPath, name);
  if (!body) return FailWrap(body.error(), fmt::format("read installation {}", name));
  TAVRIN_ASSIGN(const k8sapi::Installation installation, k8sapi::DecodeInstallation(*body, name));
  const std::optional<k8sapi::InstallationStandby>& standby = installation.Spec.Standby;
  if (!standby) return Fail(fmt::format("installation {} is not a standby; its database is never held down", name));

  held = withoutHeld(held, {workload});
  if (hold) held.push_back(workload);
  std::vector<std::string> kept = withoutHeld(standby->KeepWorkloads, {workload});
  if (!hold) kept.push_back(workload);

  // The file first: should the patch fail, the next apply of the standby
  // writes keepWorkloads from it.
  if (auto st = writeHolds(rev, held); !st) return FailWrap(st.error(), "record the standby hold");
  const json patch = {{"spec", {{"standby", {{"keepWorkloads", json(kept)}}}}}};
  if (auto st = client->MergePatch(ctx, k8sapi::kInstallationsPath, name, patch); !st) {
    return FailWrap(st.error(), fmt::format("update keepWorkloads on {}", name));
  }
  return {};
}

Status detail::DrPodWork::StopClaimPods(const Context& ctx, const revision::Revision& rev,
                                        const std::string& claim) const {
  TAVRIN_ASSIGN(const std::string ns, namespaceFor(ctx, rev));
  const std::string selector = fmt::format("{}=true,{}={}", kDrLabel, kInstallationLabel, InstallationName(rev));
  TAVRIN_ASSIGN(std::vector<k8sapi::Pod> pods, drPods(ctx, podsPath(ns), selector));
  std::vector<Error> failures;
  for (const k8sapi::Pod& pod : pods) {
    if (!mountsClaim(pod, claim)) continue;
    if (auto st = deleteDrPod(ctx, pod); !st) {
      failures.push_back(st.error());
      continue;
    }
    if (auto st = waitGone(ctx, podsPath(pod.Metadata.Namespace), pod.Metadata.Name); !st) {
      failures.push_back(st.error());
    }
  }
  return joinErrors(failures);
}

Status detail::DrPodWork::WaitClaimReleased(const Context& ctx, const revision::Revision& rev,
                                            const std::string& claim) const {
  TAVRIN_ASSIGN(const std::string ns, namespaceFor(ctx, rev));
  const NowFunc clock = now();
  const TimePoint deadline = clock() + kClaimReleaseTimeout;
  std::optional<Error> listErr;
  std::string holder;
  for (;;) {
    auto pods = drPods(ctx, podsPath(ns), "");
    if (!pods) {
      // A failed list is no answer: look again at the next interval.
      listErr = pods.error();
    } else {
      listErr.reset();
      holder.clear();
      for (const k8sapi::Pod& pod : *pods) {
        // The agent's own DR pods are what will use the claim; finished pods
        // hold nothing.
        if (isDrPod(pod) || pod.Status.Phase == "Succeeded" || pod.Status.Phase == "Failed") continue;
        if (mountsClaim(pod, claim)) holder = pod.Metadata.Name;
      }
      if (holder.empty()) return {};
    }
    if (clock() > deadline) break;
    if (!pause(ctx, pollInterval())) {
      if (auto err = ctx.Err()) return Fail(*err);
    }
  }
  if (listErr) return Fail(*listErr);
  return Fail(fmt::format("pod {} still mounts {} after {}", holder, claim, FormatDuration(kClaimReleaseTimeout)));
}

}  // namespace tavrin::k8s
