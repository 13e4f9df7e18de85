#include "internal/engine/k8s/sweep.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/engine/k8s/drpods.h"
#include "internal/engine/k8s/engine.h"
#include "internal/engine/k8s/parts.h"
#include "internal/engine/k8s/pods.h"
#include "internal/k8sapi/k8sapi.h"

namespace tavrin::k8s {

std::string drSweepSelector() { return fmt::format("{}=true,{}!={}", kDrLabel, kDrRoleLabel, kDrRoleShipper); }

bool sweepable(const k8sapi::Pod& pod, TimePoint now, std::string_view installation) {
  const TimePoint created = pod.Metadata.CreationTimestamp;
  if (created != TimePoint{} && now - created > kDrSweepAge) return true;
  auto inst = pod.Metadata.Labels.find(kInstallationLabel);
  const bool ours = inst != pod.Metadata.Labels.end() && inst->second == installation;
  return ours && (pod.Status.Phase == "Succeeded" || pod.Status.Phase == "Failed");
}

bool orphanSweepable(const k8sapi::Secret& secret, TimePoint now, std::string_view installation) {
  const TimePoint created = secret.Metadata.CreationTimestamp;
  if (created != TimePoint{} && now - created > kDrSweepAge) return true;
  auto inst = secret.Metadata.Labels.find(kInstallationLabel);
  return inst != secret.Metadata.Labels.end() && inst->second == installation;
}

Result<std::vector<k8sapi::Pod>> detail::DrPodWork::drPods(const Context& ctx, std::string_view collection,
                                                           std::string_view selector) const {
  TAVRIN_ASSIGN(const k8sapi::Client* api, api("list dr pods"));
  TAVRIN_ASSIGN(const std::string body, api->List(ctx, collection, selector));
  return k8sapi::DecodePodList(body);
}

Status detail::DrPodWork::deleteDrPod(const Context& ctx, const k8sapi::Pod& pod) const {
  TAVRIN_ASSIGN(const k8sapi::Client* api, api("delete dr pod"));
  const std::string& ns = pod.Metadata.Namespace;
  const std::string& name = pod.Metadata.Name;
  std::vector<Error> failures;
  if (Status st = api->Delete(ctx, podsPath(ns), name); !st) failures.push_back(st.error());
  // A shipper's Secret belongs to its storage, which outlives the pod.
  auto role = pod.Metadata.Labels.find(kDrRoleLabel);
  if (role == pod.Metadata.Labels.end() || role->second != kDrRoleShipper) {
    if (Status st = api->Delete(ctx, k8sapi::EnvSecretPath(ns), name); !st) failures.push_back(st.error());
  }
  return joinErrors(failures);
}

Status detail::DrPodWork::SweepDrPods(const Context& ctx, const revision::Revision& rev) {
  if (!opts_.API) return {};
  TAVRIN_ASSIGN(std::vector<k8sapi::Pod> pods, drPods(ctx, kAllPodsPath, drSweepSelector()));
  const TimePoint at = now()();
  const std::string installation = InstallationName(rev);
  std::sort(pods.begin(), pods.end(),
            [](const k8sapi::Pod& a, const k8sapi::Pod& b) { return a.Metadata.Name < b.Metadata.Name; });
  std::vector<Error> failures;
  for (const k8sapi::Pod& p : pods) {
    if (!sweepable(p, at, installation)) continue;
    if (Status st = deleteDrPod(ctx, p); !st) failures.push_back(st.error());
  }
  if (Status st = sweepOrphanSecrets(ctx, rev, pods, at); !st) failures.push_back(st.error());
  return joinErrors(failures);
}

Result<DrPodRemoval> detail::DrPodWork::RemoveOperationPods(const Context&, const revision::Revision&,
                                                            const std::string&) {
  return Fail("remove operation pods: not built yet");
}

// A run's Secret holds its credentials, and its pod takes it along when it
// goes through the agent. A pod deleted some other way (by hand, or evicted
// while the agent was down) leaves it behind with nothing to take it.
Status detail::DrPodWork::sweepOrphanSecrets(const Context& ctx, const revision::Revision& rev,
                                             const std::vector<k8sapi::Pod>& pods, TimePoint at) const {
  TAVRIN_ASSIGN(const k8sapi::Client* api, api("sweep dr secrets"));
  TAVRIN_ASSIGN(const std::string ns, namespaceFor(ctx, rev));
  TAVRIN_ASSIGN(const std::string body, api->List(ctx, k8sapi::EnvSecretPath(ns), drSweepSelector()));
  TAVRIN_ASSIGN(const std::vector<k8sapi::Secret> secrets, k8sapi::DecodeSecretList(body));
  std::vector<Error> failures;
  for (const k8sapi::Secret& s : secrets) {
    const bool podLeft = std::any_of(pods.begin(), pods.end(), [&](const k8sapi::Pod& p) {
      return p.Metadata.Namespace == ns && p.Metadata.Name == s.Metadata.Name;
    });
    if (podLeft || !orphanSweepable(s, at, InstallationName(rev))) continue;
    if (Status st = api->Delete(ctx, k8sapi::EnvSecretPath(ns), s.Metadata.Name); !st) failures.push_back(st.error());
  }
  return joinErrors(failures);
}

}  // namespace tavrin::k8s
