// What every pod the engine starts for its own work shares (DR step pods,
// shipper pods, toolbox pods): values taken from the pod's Secret rather than
// written into the pod, standard input fed from a file of a mounted Secret,
// the resources, the pull secrets, the quoted tail of a failed pod's log, the
// wait for a pod's end (Engine::waitPodEnd), which gives up on a pod that
// cannot start, and the clean-up of a pod and its Secret whatever way the
// work ends.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/k8sapi/k8sapi.h"
#include "internal/k8sapi/records.h"

namespace tavrin::k8s {

// How much of a failed pod's trimmed log its error quotes: "…" and the last
// this many bytes.
inline constexpr size_t kLogTailBytes = 600;

// What a work pod's container asks for, and its limits when the agent's
// settings name none.
inline constexpr std::string_view kPodRequestCPU = "50m";
inline constexpr std::string_view kPodRequestMemory = "64Mi";
inline constexpr std::string_view kDefaultLimitCPU = "1";
inline constexpr std::string_view kDefaultLimitMemory = "2Gi";

// The log trimmed of white space at both ends; when longer than
// kLogTailBytes, "…" followed by its last kLogTailBytes bytes.
std::string tail(std::string_view log);

// A container environment entry whose value the kubelet reads from a key of
// a Secret, so that the value never stands in the pod.
nlohmann::json secretEnv(std::string_view name, std::string_view secret, std::string_view key);

// The command that runs `argv` with its standard input read from `file` (a
// file of a mounted Secret): "sh", "-c", `exec "$@" < <file>`, "sh", argv...
// The shell only opens the file; the program and its arguments reach exec
// untouched.
std::vector<std::string> stdinCommand(std::string_view file, const std::vector<std::string>& argv);

// requests {cpu 50m, memory 64Mi}, limits {cpu, memory}; an empty limit is
// the default ("1", "2Gi").
nlohmann::json podResources(std::string_view cpuLimit, std::string_view memoryLimit);

// Sets the pod's imagePullSecrets, one {name} per Secret in order; leaves
// the pod alone when there is none.
void withPullSecrets(nlohmann::json& pod, const std::vector<std::string>& names);

// The failures of deletions that belong together, all of them tried: none
// is success, one is returned as it is, several are joined one per line
// (the first stays reachable for Is and As).
[[nodiscard]] Status joinErrors(const std::vector<Error>& failures);

// How long a pod may stay unscheduled, or fail to mount its volumes, before
// the wait for it gives up: long enough for a volume to be provisioned or
// attached, or a node to be added, short beside any wait's limit.
inline constexpr std::chrono::seconds kPodStartGrace{180};

// How a wait for a pod's end came out: the pod, once its phase is
// "Succeeded" or "Failed"; none when the time ran out, with the last phase
// read ("" when no read answered), or when the pod cannot start, with the
// reason in `stuck`, cut to its first kLogTailBytes bytes and "…".
struct podEnd {
  std::optional<k8sapi::Pod> pod{};
  std::string lastPhase{};
  std::string stuck{};
};

// Deletes a pod, then the Secret of the same name, when it goes: whatever way
// the work ends (an error, a time-out, the caller's cancellation), on a
// context of its own that the caller's cancellation does not reach. Each
// object is deleted only once armed, so that nothing the work did not make
// is touched. Failed deletions are let go, as the work's outcome is its
// pod's; the DR pod sweep takes what a DR pod leaves.
class podCleanup {
 public:
  // `limit` bounds the two deletions together; zero means no limit of its
  // own beyond the client's per-request one.
  podCleanup(const k8sapi::Client* api, std::string ns, std::string name, Duration limit);
  ~podCleanup();
  podCleanup(const podCleanup&) = delete;
  podCleanup& operator=(const podCleanup&) = delete;

  void armPod() { pod_ = true; }
  void armSecret() { secret_ = true; }

 private:
  const k8sapi::Client* api_;
  std::string ns_;
  std::string name_;
  Duration limit_;
  bool pod_ = false;
  bool secret_ = false;
};

}  // namespace tavrin::k8s
