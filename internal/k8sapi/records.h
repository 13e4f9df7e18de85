// What the engine reads back from the API server: pods with their container
// states, and nodes. Keys not listed are ignored; absent keys leave the
// members empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tavrin::k8sapi {

struct PodMetadata {
  std::string Name;
  std::string Namespace;
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> Annotations;
  TimePoint CreationTimestamp{};
  std::optional<TimePoint> DeletionTimestamp;  // set while the pod is being deleted
};

struct PersistentVolumeClaimSource {
  std::string ClaimName;
};

struct Volume {
  std::string Name;
  std::optional<PersistentVolumeClaimSource> PersistentVolumeClaim;  // claim-backed volumes only
};

struct PodSpec {
  std::string NodeName;
  std::vector<Volume> Volumes;
};

struct ContainerStateRunning {
  TimePoint StartedAt{};
};
struct ContainerStateWaiting {
  std::string Reason;
  std::string Message;
};
struct ContainerStateTerminated {
  int64_t ExitCode = 0;
  std::string Reason;
};
// At most one of the three is set.
struct ContainerState {
  std::optional<ContainerStateRunning> Running;
  std::optional<ContainerStateWaiting> Waiting;
  std::optional<ContainerStateTerminated> Terminated;
};

struct ContainerStatus {
  std::string Name;
  bool Ready = false;
  int64_t RestartCount = 0;
  ContainerState State;
};

struct PodStatus {
  std::string Phase;  // "Pending", "Running", "Succeeded", "Failed", ...
  std::vector<ContainerStatus> InitContainerStatuses;
  std::vector<ContainerStatus> ContainerStatuses;

  // The first container, init containers first, that ended with an exit code
  // other than 0; empty when none did.
  std::string FailedContainer() const;
  // "<container>: <reason>[: <message>]" of the first container, init
  // containers first, that waits for a reason other than the usual start-up
  // ones (PodInitializing, ContainerCreating); empty when none does.
  std::string Waiting() const;
};

struct Pod {
  PodMetadata Metadata;
  PodSpec Spec;
  PodStatus Status;

  // The claims of the pod's volumes, in volume order.
  std::vector<std::string> Claims() const;
};

struct NodeSystemInfo {
  std::string Architecture;
};
struct NodeStatus {
  NodeSystemInfo NodeInfo;
};
struct NodeMetadata {
  std::string Name;
  std::map<std::string, std::string> Labels;
};
struct Node {
  NodeMetadata Metadata;
  NodeStatus Status;

  // The node's processor architecture: the one the kubelet reports, else
  // its "kubernetes.io/arch" label.
  std::string Arch() const;
};

// An object of which only the metadata is read: a Secret's data is never
// kept.
struct Secret {
  PodMetadata Metadata;
};

// The most items a list answer may hold: far more than the pods of a
// namespace or the nodes of a cluster, and few enough that their records stay
// small beside the list's read cap.
inline constexpr size_t kMaxListItems = 20000;

// Errors: "decode pod: <cause>", "decode pod list: <cause>", "decode node
// list: <cause>", "decode secret list: <cause>". A list cut at the client's read cap fails here, as does an
// answer that is no object (null included), an item without a name and a
// list of more than kMaxListItems items; running out of memory is an error
// like any other ("decode pod list: out of memory").
Result<Pod> DecodePod(std::string_view json);
Result<std::vector<Pod>> DecodePodList(std::string_view json);
Result<std::vector<Node>> DecodeNodeList(std::string_view json);
Result<std::vector<Secret>> DecodeSecretList(std::string_view json);

}  // namespace tavrin::k8sapi
