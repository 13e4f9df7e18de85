// DR step pods: a list of DR steps (backup::Step) runs as one short-lived pod.
// Every step but the last is an init container and the last is the pod's
// container, so the steps run one after another in list order and the first
// failure stops the rest. A Secret of the pod's name carries the steps'
// environment values and standard input; the pod names them only by key.
// Each step's log comes back under the step's name, and the pod and its
// Secret are deleted whatever way the run ends.
//
// This file also holds the vocabulary of the labels and annotations that DR
// pods carry, and the names of DR step pods and point-in-time pods.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/step.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/k8sapi/builders.h"
#include "internal/revision/revision.h"

namespace tavrin::k8s {

class Engine;

// ---- Labels and annotations of DR pods ----

// "true" on every DR pod, its Secret and its work claim.
inline const std::string kDrLabel = std::string(k8sapi::kPlatformGroup) + "/dr";
// InstallationName of the revision the pod works for.
inline const std::string kInstallationLabel = std::string(k8sapi::kPlatformGroup) + "/installation";
// What the pod is for: kDrRoleOp, kDrRolePitr or kDrRoleShipper.
inline const std::string kDrRoleLabel = std::string(k8sapi::kPlatformGroup) + "/dr-role";
// dnsName of the pairing id and of the store, on pods that work for one.
inline const std::string kDrPairingLabel = std::string(k8sapi::kPlatformGroup) + "/dr-pairing";
inline const std::string kDrStoreLabel = std::string(k8sapi::kPlatformGroup) + "/dr-store";
// A shipper pod's spec hash: a pod built from another spec is replaced.
inline const std::string kDrSpecAnnotation = std::string(k8sapi::kPlatformGroup) + "/dr-spec";
// The restart stamp promotion puts on the app-tier workloads.
inline const std::string kDrRestartedAtAnnotation = std::string(k8sapi::kPlatformGroup) + "/dr-restarted-at";

inline constexpr std::string_view kDrRoleOp = "op";
inline constexpr std::string_view kDrRolePitr = "pitr";
inline constexpr std::string_view kDrRoleShipper = "shipper";

using LabelMap = std::map<std::string, std::string>;

// The labels of a DR pod that works for a pairing (and, when `store` is not
// empty, for one store): managed-by, dr "true", the installation, the
// pairing and the role; the store label only with a store.
LabelMap DrLabels(const revision::Revision& rev, std::string_view pairingID, std::string_view store,
                  std::string_view role);

// ---- One run ----

inline constexpr int64_t kGiB = int64_t{1} << 30;
// How long a DR step pod may take, from its apply (the agent's wait) and from
// its start (the cluster's own deadline on the pod).
inline constexpr std::chrono::seconds kDrPodDeadline{7200};
// How long the deletion of a run's pod and Secret may take.
inline constexpr std::chrono::seconds kDrCleanupTimeout{30};
// What is read of one step's log.
inline constexpr int64_t kDrLogReadBytes = int64_t{8} << 20;
// The merged copy of the agent's own pull credentials in a namespace.
inline constexpr std::string_view kDrAgentPullSecret = "tavrin-dr-agent-pull";

// The options of one run; the zero value means none.
struct DrPodOptions {
  // Merged over the pod's and the Secret's own labels; a key given here wins.
  LabelMap Labels{};
  // The expected size of the work area: 1 GiB or more makes the work volume
  // a claim of that size (whole GiB, rounded up) instead of an emptyDir.
  int64_t WorkBytes = 0;
  // Makes the work volume a claim whatever WorkBytes says (at least 1 GiB).
  bool Ephemeral = false;
  // A fixed pod name; a pod left under it by an earlier run is deleted and
  // waited out first. Empty: a generated name.
  std::string Name{};
};

// "tavrin-dr-", up to 8 characters of dnsName of the operation id, "-" and 6
// random hexadecimal digits.
Result<std::string> drPodName(std::string_view opID);
// The fixed name of a point-in-time pod: dnsName of "tavrin-drpitr-", up to
// 8 characters of the operation id's dnsName, "-" and the store.
std::string drPitrName(std::string_view opID, std::string_view store);
inline std::string PitrPodName(std::string_view opID, std::string_view store) { return drPitrName(opID, store); }

// The Secret and the Pod of a run.
struct drPodBodies {
  nlohmann::json Secret;
  nlohmann::json Pod;
};
// The two bodies before the options: the Secret holds each step's
// environment values under "s<i>-<name>" (characters outside
// [-._a-zA-Z0-9] made "_") and its standard input under "s<i>-stdin"; the
// pod names them by key only. Empty limits are the defaults.
drPodBodies buildDrPod(std::string_view ns, std::string_view podName, const revision::Revision& rev,
                       const std::vector<backup::Step>& steps, std::string_view cpuLimit, std::string_view memoryLimit);
// The options' labels over both bodies, and the work volume as a claim when
// the options ask for one.
void applyDrPodOptions(drPodBodies& bodies, const DrPodOptions& opts);
// The larger of `bytes` and 1 GiB, in whole GiB rounded up.
int64_t gibCeil(int64_t bytes);
// The name of a claim's volume in a DR pod: dnsName of "pvc-" and the claim.
std::string claimVolume(std::string_view claim);

// The cluster's DR step runner: each list runs as one DR step pod of the
// engine, for one revision and operation, with the same options every time.
// A failed step's error carries a backup::StepFailure.
class DrPodRunner final : public backup::StepRunner {
 public:
  DrPodRunner(Engine& engine, revision::Revision rev, std::string opID, DrPodOptions opts);
  [[nodiscard]] Result<backup::StepLogs> RunSteps(const Context& ctx, const std::vector<backup::Step>& steps) override;

 private:
  Engine& engine_;
  revision::Revision rev_;
  std::string opID_;
  DrPodOptions opts_;
};

}  // namespace tavrin::k8s
