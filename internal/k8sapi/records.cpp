#include "internal/k8sapi/records.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/jsonrec.h"

namespace tavrin::k8sapi {

namespace {

using Json = nlohmann::json;
constexpr jsonrec::Style kStyle{};

template <class T>
void read(const Json& j, const char* key, T& out) {
  jsonrec::Get(j, key, out, kStyle);
}

// The member `items` of a list document, each read as T.
template <class T>
struct listOf {
  std::vector<T> Items;
};

template <class T>
Result<T> decode(std::string_view text, std::string_view what) {
  auto parsed = jsonrec::TryParse(text);
  if (!parsed) return FailWrap(parsed.error(), fmt::format("decode {}", what));
  T out{};
  try {
    jsonrec::Read(*parsed, out, kStyle);
  } catch (const jsonrec::DecodeError& e) {
    return FailWrap(Error(e.what()), fmt::format("decode {}", what));
  } catch (const nlohmann::json::exception& e) {
    return FailWrap(Error(jsonrec::ErrorText(e)), fmt::format("decode {}", what));
  }
  return out;
}

}  // namespace

void from_json(const Json& j, PodMetadata& v) {
  read(j, "name", v.Name);
  read(j, "namespace", v.Namespace);
  read(j, "labels", v.Labels);
  read(j, "annotations", v.Annotations);
  read(j, "creationTimestamp", v.CreationTimestamp);
  read(j, "deletionTimestamp", v.DeletionTimestamp);
}

void from_json(const Json& j, PersistentVolumeClaimSource& v) { read(j, "claimName", v.ClaimName); }

void from_json(const Json& j, Volume& v) {
  read(j, "name", v.Name);
  read(j, "persistentVolumeClaim", v.PersistentVolumeClaim);
}

void from_json(const Json& j, PodSpec& v) {
  read(j, "nodeName", v.NodeName);
  read(j, "volumes", v.Volumes);
}

void from_json(const Json& j, ContainerStateRunning& v) { read(j, "startedAt", v.StartedAt); }

void from_json(const Json& j, ContainerStateWaiting& v) {
  read(j, "reason", v.Reason);
  read(j, "message", v.Message);
}

void from_json(const Json& j, ContainerStateTerminated& v) {
  read(j, "exitCode", v.ExitCode);
  read(j, "reason", v.Reason);
}

void from_json(const Json& j, ContainerState& v) {
  read(j, "running", v.Running);
  read(j, "waiting", v.Waiting);
  read(j, "terminated", v.Terminated);
}

void from_json(const Json& j, ContainerStatus& v) {
  read(j, "name", v.Name);
  read(j, "ready", v.Ready);
  read(j, "restartCount", v.RestartCount);
  read(j, "state", v.State);
}

void from_json(const Json& j, PodStatus& v) {
  read(j, "phase", v.Phase);
  read(j, "initContainerStatuses", v.InitContainerStatuses);
  read(j, "containerStatuses", v.ContainerStatuses);
}

void from_json(const Json& j, Pod& v) {
  read(j, "metadata", v.Metadata);
  read(j, "spec", v.Spec);
  read(j, "status", v.Status);
}

void from_json(const Json& j, NodeSystemInfo& v) { read(j, "architecture", v.Architecture); }
void from_json(const Json& j, NodeStatus& v) { read(j, "nodeInfo", v.NodeInfo); }
void from_json(const Json& j, NodeMetadata& v) {
  read(j, "name", v.Name);
  read(j, "labels", v.Labels);
}
void from_json(const Json& j, Node& v) {
  read(j, "metadata", v.Metadata);
  read(j, "status", v.Status);
}

template <class T>
void from_json(const Json& j, listOf<T>& v) {
  read(j, "items", v.Items);
}

std::vector<std::string> Pod::Claims() const {
  std::vector<std::string> out;
  for (const Volume& vol : Spec.Volumes) {
    if (vol.PersistentVolumeClaim) out.push_back(vol.PersistentVolumeClaim->ClaimName);
  }
  return out;
}

std::string PodStatus::FailedContainer() const {
  for (const auto* list : {&InitContainerStatuses, &ContainerStatuses}) {
    for (const ContainerStatus& c : *list) {
      if (c.State.Terminated && c.State.Terminated->ExitCode != 0) return c.Name;
    }
  }
  return {};
}

std::string PodStatus::Waiting() const {
  for (const auto* list : {&InitContainerStatuses, &ContainerStatuses}) {
    for (const ContainerStatus& c : *list) {
      if (!c.State.Waiting) continue;
      const ContainerStateWaiting& w = *c.State.Waiting;
      // The reasons of a container on its way up are no trouble.
      if (w.Reason.empty() || w.Reason == "PodInitializing" || w.Reason == "ContainerCreating") continue;
      std::string out = c.Name + ": " + w.Reason;
      if (!w.Message.empty()) out += ": " + w.Message;
      return out;
    }
  }
  return {};
}

std::string Node::Arch() const {
  if (!Status.NodeInfo.Architecture.empty()) return Status.NodeInfo.Architecture;
  auto it = Metadata.Labels.find("kubernetes.io/arch");
  return it == Metadata.Labels.end() ? std::string() : it->second;
}

Result<Pod> DecodePod(std::string_view json) { return decode<Pod>(json, "pod"); }

Result<std::vector<Pod>> DecodePodList(std::string_view json) {
  TAVRIN_ASSIGN(auto list, decode<listOf<Pod>>(json, "pod list"));
  return std::move(list.Items);
}

Result<std::vector<Node>> DecodeNodeList(std::string_view json) {
  TAVRIN_ASSIGN(auto list, decode<listOf<Node>>(json, "node list"));
  return std::move(list.Items);
}

}  // namespace tavrin::k8sapi
