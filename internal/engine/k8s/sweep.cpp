#include "internal/engine/k8s/sweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "internal/base/strings.h"
#include "internal/engine/k8s/drpods.h"
#include "internal/engine/k8s/options.h"
#include "internal/engine/k8s/parts.h"
#include "internal/engine/k8s/pods.h"
#include "internal/k8sapi/k8sapi.h"

namespace tavrin::k8s {

namespace {

bool ofInstallation(const k8sapi::PodMetadata& meta, std::string_view installation) {
  auto inst = meta.Labels.find(kInstallationLabel);
  return inst != meta.Labels.end() && inst->second == installation;
}

bool ended(const k8sapi::Pod& pod) { return pod.Status.Phase == "Succeeded" || pod.Status.Phase == "Failed"; }

std::string runningKey(std::string_view ns, std::string_view name) { return fmt::format("{}/{}", ns, name); }

// A name from a list answer goes into a path only once it is an object name:
// "../../secrets/x" would take the request to another object.
Status checkListed(std::string_view kind, std::string_view ns, std::string_view name) {
  if (isNamespaceName(ns) && isObjectName(name)) return {};
  return Fail(fmt::format("the cluster listed a {} {} in namespace {}: no object name, not deleted", kind, Quote(name),
                          Quote(ns)));
}

// One entry of a removal: "<name>: <reason>" on one line, a name that is no
// object name quoted.
std::string failedEntry(std::string_view name, const Error& err) {
  std::vector<std::string> lines;
  for (const std::string& line : Split(TrimSpace(err.Text()), "\n")) {
    if (!TrimSpace(line).empty()) lines.emplace_back(TrimSpace(line));
  }
  return fmt::format("{}: {}", isObjectName(name) ? std::string(name) : Quote(name), Join(lines, "; "));
}

// What deleting a DR pod came to, the pod's part and its Secret's apart: only
// the pod's may leave the pod where it was.
struct drPodDeletion {
  Status pod{};
  Status secret{};

  // Both failures joined, the pod's first.
  Status joined() const {
    std::vector<Error> failures;
    if (!pod) failures.push_back(pod.error());
    if (!secret) failures.push_back(secret.error());
    return joinErrors(failures);
  }
};

drPodDeletion deletePodAndSecret(const Context& ctx, const k8sapi::Client& api, const k8sapi::Pod& pod) {
  const std::string& ns = pod.Metadata.Namespace;
  const std::string& name = pod.Metadata.Name;
  if (Status st = checkListed("pod", ns, name); !st) return {.pod = std::move(st)};
  drPodDeletion out{.pod = api.Delete(ctx, podsPath(ns), name)};
  // A shipper's Secret belongs to its storage, which outlives the pod.
  auto role = pod.Metadata.Labels.find(kDrRoleLabel);
  if (role == pod.Metadata.Labels.end() || role->second != kDrRoleShipper) {
    out.secret = api.Delete(ctx, k8sapi::EnvSecretPath(ns), name);
  }
  return out;
}

template <class T>
void sortByName(std::vector<T>& items) {
  std::sort(items.begin(), items.end(), [](const T& a, const T& b) { return a.Metadata.Name < b.Metadata.Name; });
}

}  // namespace

std::string drSweepSelector() { return fmt::format("{}=true,{}!={}", kDrLabel, kDrRoleLabel, kDrRoleShipper); }

std::string drOperationSelector(std::string_view installation, std::string_view opId) {
  return fmt::format("{}=true,{}={},{}={},{}!={}", kDrLabel, kInstallationLabel, installation, kDrOpLabel,
                     drOpLabelValue(opId), kDrRoleLabel, kDrRoleShipper);
}

Duration ageAt(TimePoint now, TimePoint created) {
  int64_t age = 0;
  if (__builtin_sub_overflow(now.time_since_epoch().count(), created.time_since_epoch().count(), &age)) {
    return created < now ? Duration::max() : Duration::min();
  }
  return Duration(age);
}

bool sweepable(const k8sapi::Pod& pod, TimePoint now, std::string_view installation) {
  const TimePoint created = pod.Metadata.CreationTimestamp;
  if (created != TimePoint{} && ageAt(now, created) > kDrSweepAge) return true;
  return ofInstallation(pod.Metadata, installation);
}

bool orphanSweepable(const k8sapi::Secret& secret, TimePoint now, std::string_view installation) {
  const TimePoint created = secret.Metadata.CreationTimestamp;
  if (created != TimePoint{} && ageAt(now, created) > kDrSweepAge) return true;
  return ofInstallation(secret.Metadata, installation);
}

void detail::DrPodWork::holdRunning(std::string_view ns, std::string_view name) {
  std::lock_guard lk(runningMu_);
  running_.insert(runningKey(ns, name));
}

void detail::DrPodWork::releaseRunning(std::string_view ns, std::string_view name) {
  std::lock_guard lk(runningMu_);
  if (auto it = running_.find(runningKey(ns, name)); it != running_.end()) running_.erase(it);
}

bool detail::DrPodWork::runsHere(std::string_view ns, std::string_view name) const {
  std::lock_guard lk(runningMu_);
  return running_.contains(runningKey(ns, name));
}

Result<std::vector<k8sapi::Pod>> detail::DrPodWork::drPods(const Context& ctx, std::string_view collection,
                                                           std::string_view selector) const {
  TAVRIN_ASSIGN(const k8sapi::Client* api, api("list dr pods"));
  TAVRIN_ASSIGN(const std::string body, api->List(ctx, collection, selector));
  return k8sapi::DecodePodList(body);
}

Status detail::DrPodWork::deleteDrPod(const Context& ctx, const k8sapi::Pod& pod) const {
  TAVRIN_ASSIGN(const k8sapi::Client* api, api("delete dr pod"));
  return deletePodAndSecret(ctx, *api, pod).joined();
}

Status detail::DrPodWork::SweepDrPods(const Context& ctx, const revision::Revision& rev) {
  if (!opts_.API) return {};
  // Its failures are only the next operation's business where they may
  // leave a pod of this installation on its claims; an old pod of another
  // installation, or a Secret, which shares no claim, is tried again by the
  // next sweep.
  const k8sapi::Client& client = *opts_.API;
  const auto ownLeft = [](const Error& err) { return Error(err.Text(), ErrEarlierDrPodsLeft); };
  auto listed = drPods(ctx, kAllPodsPath, drSweepSelector());
  if (!listed) return Fail(ownLeft(listed.error()));
  std::vector<k8sapi::Pod>& pods = *listed;
  const TimePoint at = now()();
  const std::string installation = InstallationName(rev);
  sortByName(pods);
  std::vector<Error> own;
  std::vector<Error> others;
  std::vector<const k8sapi::Pod*> stopping;
  for (const k8sapi::Pod& p : pods) {
    if (runsHere(p.Metadata.Namespace, p.Metadata.Name) || !sweepable(p, at, installation)) continue;
    const bool ours = ofInstallation(p.Metadata, installation);
    const drPodDeletion deleted = deletePodAndSecret(ctx, client, p);
    if (!deleted.pod) {
      (ours ? own : others).push_back(deleted.joined().error());
      continue;
    }
    if (!deleted.secret) others.push_back(deleted.secret.error());
    if (ours && !ended(p)) stopping.push_back(&p);
  }
  // A pod left running may still write to the claims the next operation's
  // pods mount: they start once it is gone.
  for (const k8sapi::Pod* p : stopping) {
    if (Status st = waitGone(ctx, podsPath(p->Metadata.Namespace), p->Metadata.Name); !st) own.push_back(st.error());
  }
  if (Status st = sweepOrphanSecrets(ctx, rev, pods, at); !st) others.push_back(st.error());
  if (own.empty()) return joinErrors(others);
  own.insert(own.end(), others.begin(), others.end());
  Status all = joinErrors(own);
  return Fail(ownLeft(all.error()));
}

Result<DrPodRemoval> detail::DrPodWork::RemoveOperationPods(const Context& ctx, const revision::Revision& rev,
                                                            const std::string& opId) {
  TAVRIN_ASSIGN(const k8sapi::Client* api, api("remove operation pods"));
  TAVRIN_ASSIGN(const std::string ns, namespaceFor(ctx, rev));
  const std::string selector = drOperationSelector(InstallationName(rev), opId);
  TAVRIN_ASSIGN(std::vector<k8sapi::Pod> pods, drPods(ctx, podsPath(ns), selector));
  TAVRIN_ASSIGN(const std::string body, api->List(ctx, k8sapi::EnvSecretPath(ns), selector));
  TAVRIN_ASSIGN(std::vector<k8sapi::Secret> secrets, k8sapi::DecodeSecretList(body));
  sortByName(pods);
  sortByName(secrets);

  DrPodRemoval out;
  std::vector<const k8sapi::Pod*> deleted;
  for (const k8sapi::Pod& p : pods) {
    if (Status st = deleteDrPod(ctx, p); !st) {
      out.Failed.push_back(failedEntry(p.Metadata.Name, st.error()));
    } else {
      deleted.push_back(&p);
    }
  }
  // Removed means gone: the pods are waited out, each while the others go
  // too.
  for (const k8sapi::Pod* p : deleted) {
    if (Status st = waitGone(ctx, podsPath(p->Metadata.Namespace), p->Metadata.Name); !st) {
      out.Failed.push_back(failedEntry(p->Metadata.Name, st.error()));
    } else {
      out.Removed.push_back(p->Metadata.Name);
    }
  }
  for (const k8sapi::Secret& s : secrets) {
    const bool podListed =
        std::any_of(pods.begin(), pods.end(), [&](const k8sapi::Pod& p) { return p.Metadata.Name == s.Metadata.Name; });
    if (podListed) continue;
    Status st = checkListed("secret", ns, s.Metadata.Name);
    if (st) st = api->Delete(ctx, k8sapi::EnvSecretPath(ns), s.Metadata.Name);
    if (!st) {
      out.Failed.push_back(failedEntry(s.Metadata.Name, st.error()));
    } else {
      out.Removed.push_back(s.Metadata.Name);
    }
  }
  return out;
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
    // A run applies its Secret before its pod.
    if (podLeft || runsHere(ns, s.Metadata.Name) || !orphanSweepable(s, at, InstallationName(rev))) continue;
    Status st = checkListed("secret", ns, s.Metadata.Name);
    if (st) st = api->Delete(ctx, k8sapi::EnvSecretPath(ns), s.Metadata.Name);
    if (!st) failures.push_back(st.error());
  }
  return joinErrors(failures);
}

}  // namespace tavrin::k8s
