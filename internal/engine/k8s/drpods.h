// DR step pods: a list of DR steps (backup::Step) runs as one short-lived pod.
// Every step but the last is an init container and the last is the pod's
// container, so the steps run one after another in list order and the first
// failure stops the rest. A Secret of the pod's name carries the steps'
// environment values and standard input; the pod names them only by key.
// Each step's log comes back under the step's name, and the pod and its
// Secret are deleted whatever way the run ends.
//
// This file also holds the names of DR step pods and point-in-time pods; the
// labels DR pods carry and the options of a run are part of the DR port.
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
#include "internal/engine/k8s/drport.h"
#include "internal/revision/revision.h"

namespace tavrin::k8s {

namespace detail {
class DrPodWork;
}  // namespace detail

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

// "tavrin-dr-", up to 8 characters of dnsName of the operation id, "-" and 6
// random hexadecimal digits.
Result<std::string> drPodName(std::string_view opId);
// The value of kDrOpLabel: 16 hexadecimal digits of the SHA-256 of the exact
// operation id. Any id gives a label value, and ids that dnsName folds alike
// ("a/b", "a_b") keep values of their own.
std::string drOpLabelValue(std::string_view opId);

// The Secret and the Pod of a run.
struct drPodBodies {
  nlohmann::json Secret;
  nlohmann::json Pod;
};
// The two bodies before the options: the Secret holds each step's
// environment values under "s<i>-<name>" (characters outside
// [-._a-zA-Z0-9] made "_") and its standard input under "s<i>-stdin"; the
// pod names them by key only. Both carry the DR labels of an operation pod
// of `opId`. Empty limits are the defaults.
drPodBodies buildDrPod(std::string_view ns, std::string_view podName, const revision::Revision& rev,
                       std::string_view opId, const std::vector<backup::Step>& steps, std::string_view cpuLimit,
                       std::string_view memoryLimit);
// The options' labels over both bodies, and the work volume as a claim when
// the options ask for one.
void applyDrPodOptions(drPodBodies& bodies, const DrPodOptions& opts);
// The larger of `bytes` and 1 GiB, in whole GiB rounded up.
int64_t gibCeil(int64_t bytes);
// The name of a claim's volume in a DR pod: dnsName of "pvc-" and the claim.
std::string claimVolume(std::string_view claim);

// The cluster's DR step runner: each list runs as one DR step pod, for one
// revision and operation, with the same options every time.
// A failed step's error carries a backup::StepFailure.
class DrPodRunner final : public backup::StepRunner {
 public:
  DrPodRunner(detail::DrPodWork& work, revision::Revision rev, std::string opId, DrPodOptions opts);
  [[nodiscard]] Result<backup::StepLogs> RunSteps(const Context& ctx, const std::vector<backup::Step>& steps) override;

 private:
  detail::DrPodWork& work_;
  revision::Revision rev_;
  std::string opId_;
  DrPodOptions opts_;
};

}  // namespace tavrin::k8s
