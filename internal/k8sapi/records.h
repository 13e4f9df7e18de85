// What the engine reads back from the API server: pods with their container
// states and conditions, nodes, Secrets and events. Keys not listed are
// ignored; absent keys leave the members empty. Every time read back lies
// from 1970 on: the API server stamps no object earlier, and a time centuries
// back would wrap the arithmetic of whoever reckons an age from it.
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
  std::string UID;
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
  std::string Image;  // the image the container runs or waits for
  bool Ready = false;
  int64_t RestartCount = 0;
  ContainerState State;
};

// One condition of a pod, such as "PodScheduled".
struct PodCondition {
  std::string Type;
  std::string Status;  // "True", "False", "Unknown"
  std::string Reason;
  std::string Message;
};

// The waiting reasons of a container whose image cannot be had: a pull that
// failed, the back-off after failed pulls, a name that is no image name, or
// an image that the pull policy "Never" leaves to a node without it.
inline constexpr std::string_view kPullFailureReasons[] = {"ErrImagePull", "ImagePullBackOff", "InvalidImageName",
                                                           "ErrImageNeverPull"};
// The waiting reasons of a container that the kubelet cannot create as the
// pod describes it, such as one whose environment names a Secret key that
// does not exist.
inline constexpr std::string_view kCreateFailureReasons[] = {"CreateContainerConfigError"};

struct PodStatus {
  std::string Phase;  // "Pending", "Running", "Succeeded", "Failed", ...
  std::vector<PodCondition> Conditions;
  std::vector<ContainerStatus> InitContainerStatuses;
  std::vector<ContainerStatus> ContainerStatuses;

  // The first container, init containers first, that ended with an exit code
  // other than 0; empty when none did.
  std::string FailedContainer() const;
  // "<container>: <reason>[: <message>]" of the first container, init
  // containers first, that waits for a reason other than the usual start-up
  // ones (PodInitializing, ContainerCreating); empty when none does.
  std::string Waiting() const;
  // `image "<image>" of container <name> cannot be pulled: <reason>: <message>`
  // for the first container, init containers first, that waits for one of
  // kPullFailureReasons (": <message>" only when there is one); empty when
  // none does.
  std::string PullFailure() const;
  // `container <name> cannot be created: <reason>: <message>` for the first
  // container, init containers first, that waits for one of
  // kCreateFailureReasons (": <message>" only when there is one); empty when
  // none does.
  std::string CreateFailure() const;
  // "<reason>: <message>" of a PodScheduled condition that is "False" for
  // the reason "Unschedulable" (the reason alone without a message); empty
  // otherwise.
  std::string Unschedulable() const;
  // Whether a container, init containers included, has run or runs.
  bool AnyContainerStarted() const;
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

// The object an event is about.
struct ObjectReference {
  std::string Kind;
  std::string Namespace;
  std::string Name;
  std::string UID;
};
struct EventSeries {
  int64_t Count = 0;
};
// An event of the core API: what happened to an object, and how often. The
// API server folds repeats of one event into one object, counting them in
// Count, or in Series for events reported as a series.
struct Event {
  PodMetadata Metadata;
  ObjectReference InvolvedObject;
  std::string Type;  // "Normal", "Warning"
  std::string Reason;
  std::string Message;
  int64_t Count = 0;
  std::optional<EventSeries> Series;

  // How often it happened, as far as the event says: at least once.
  int64_t Occurrences() const;
};

// A claim of which only its deletion is read: one being deleted cannot be
// kept.
struct ClaimMetadata {
  std::optional<TimePoint> DeletionTimestamp;
};
struct PersistentVolumeClaim {
  ClaimMetadata Metadata;
};

// A Link of the platform's own API as its operator reports it.
struct LinkStatus {
  std::string Phase;
  std::string FailureReason;
};
struct Link {
  LinkStatus Status;
};

// An Installation of the platform's own API: whether it is a standby, and
// what its operator reports of it.
struct InstallationMetadata {
  int64_t Generation = 0;
};
// The stanza that makes an Installation a standby: the database workloads it
// keeps running.
struct InstallationStandby {
  std::vector<std::string> KeepWorkloads;
};
struct InstallationSpec {
  std::optional<InstallationStandby> Standby;  // set on a standby only
};
struct InstallationCondition {
  std::string Type;
  std::string Status;
  std::string Message;
  int64_t ObservedGeneration = 0;
};
struct InstallationWorkload {
  std::string Name;
  bool Ready = false;
  std::string Message;
};
struct InstallationStatus {
  int64_t ObservedGeneration = 0;
  std::string Phase;
  std::string FailureReason;
  std::vector<InstallationCondition> Conditions;
  std::vector<InstallationWorkload> Workloads;
};
struct Installation {
  InstallationMetadata Metadata;
  InstallationSpec Spec;
  InstallationStatus Status;
};

// A workload (a Deployment or a StatefulSet) of which its pod template and
// its claim templates are read.
struct EnvVar {
  std::string Name;
  std::string Value;  // empty for a value taken from a reference
};
struct VolumeMount {
  std::string Name;
  std::string MountPath;
  std::string SubPath;
};
struct Container {
  std::string Name;
  std::string Image;
  std::vector<EnvVar> Env;
  std::vector<VolumeMount> VolumeMounts;
};
struct PodTemplateSpec {
  std::vector<Container> Containers;
  std::vector<Volume> Volumes;
};
struct PodTemplate {
  PodTemplateSpec Spec;
};
struct TemplateMetadata {
  std::string Name;
};
struct PersistentVolumeClaimTemplate {
  TemplateMetadata Metadata;
};
struct WorkloadSpec {
  PodTemplate Template;
  std::vector<PersistentVolumeClaimTemplate> VolumeClaimTemplates;
};
struct Workload {
  WorkloadSpec Spec;
};

// The most items a list answer may hold: far more than the pods of a
// namespace or the nodes of a cluster, and few enough that their records stay
// small beside the list's read cap.
inline constexpr size_t kMaxListItems = 20000;

// Errors: "decode pod: <cause>", "decode pod list: <cause>", "decode node
// list: <cause>", "decode secret list: <cause>", "decode event list:
// <cause>". A list cut at the client's read cap fails here, as does an
// answer that is no object (null included), an item without a name, a list
// of more than kMaxListItems items and a time before 1970; running out of
// memory is an error like any other ("decode pod list: out of memory").
Result<Pod> DecodePod(std::string_view json);
// Errors: "decode persistent volume claim: <cause>", "decode link <name>:
// <cause>", "decode installation <name>: <cause>" ("decode installation:
// <cause>" without a name), with the same refusals as DecodePod.
Result<PersistentVolumeClaim> DecodePersistentVolumeClaim(std::string_view json);
Result<Link> DecodeLink(std::string_view json, std::string_view name);
Result<Installation> DecodeInstallation(std::string_view json, std::string_view name);
// A workload's errors are the cause alone, with the same refusals: its
// caller names the workload and its kind.
Result<Workload> DecodeWorkload(std::string_view json);
Result<std::vector<Pod>> DecodePodList(std::string_view json);
Result<std::vector<Node>> DecodeNodeList(std::string_view json);
Result<std::vector<Secret>> DecodeSecretList(std::string_view json);
Result<std::vector<Event>> DecodeEventList(std::string_view json);

}  // namespace tavrin::k8sapi
