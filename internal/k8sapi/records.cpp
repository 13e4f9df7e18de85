#include "internal/k8sapi/records.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <new>
#include <utility>

#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"

namespace tavrin::k8sapi {

namespace {

using Json = nlohmann::json;
constexpr jsonrec::Style kStyle{};

template <class T>
void read(const Json& j, const char* key, T& out) {
  jsonrec::Get(j, key, out, kStyle);
}

// Reads one document, failing the call with `what` in front of the cause. No
// failure escapes as an exception, running out of memory included.
template <class F>
Status guarded(std::string_view what, F&& fn) {
  try {
    std::forward<F>(fn)();
    return {};
  } catch (const jsonrec::DecodeError& e) {
    return FailWrap(Error(e.what()), fmt::format("decode {}", what));
  } catch (const nlohmann::json::exception& e) {
    return FailWrap(Error(jsonrec::ErrorText(e)), fmt::format("decode {}", what));
  } catch (const std::bad_alloc&) {
    return Fail(fmt::format("decode {}: out of memory", what));
  }
}

// A time read back from the API server. The server stamps nothing before
// 1970; a time before that is no time it wrote, and one far enough back would
// wrap the arithmetic of whoever reckons an age from it.
void checkTime(TimePoint t, const char* key) {
  if (t >= TimePoint{}) return;
  throw jsonrec::DecodeError(fmt::format("{} lies before 1970", FormatRFC3339Nano(t)))
      .Under(jsonrec::DecodeError::Step::Field, key);
}

void readTime(const Json& j, const char* key, TimePoint& out) {
  read(j, key, out);
  checkTime(out, key);
}

void readTime(const Json& j, const char* key, std::optional<TimePoint>& out) {
  read(j, key, out);
  if (out) checkTime(*out, key);
}

void requireObject(const Json& j) {
  if (!j.is_object()) jsonrec::WrongType(j, "object", kStyle);
}

template <class T>
Result<T> decode(std::string_view text, std::string_view what) {
  T out{};
  TAVRIN_TRY(guarded(what, [&] {
    const Json j = jsonrec::Parse(text);
    // An answer of null is no object, not an empty one.
    requireObject(j);
    jsonrec::Read(j, out, kStyle);
  }));
  return out;
}

// A list document read item by item as the parser meets them: only the items
// as records are kept, never the document, and nothing outside the top-level
// "items" is stored. So memory follows what is kept, and what is kept is
// bounded: every item names its object (an item without a name is no object
// the agent could act on), and at most kMaxListItems are read.
template <class T>
Result<std::vector<T>> decodeList(std::string_view text, std::string_view what) {
  std::vector<T> items;
  TAVRIN_TRY(guarded(what, [&] {
    jsonrec::CheckDepth(text);
    std::string key;  // the top-level key being read
    bool inItems = false;
    using event = Json::parse_event_t;
    const auto keep = [&](int depth, event ev, Json& parsed) -> bool {
      if (depth == 0) return true;
      if (depth == 1) {
        if (ev == event::key) {
          key = parsed.get<std::string>();
          return true;
        }
        if (key != "items") return false;
        if (ev == event::array_start) {
          inItems = true;
          return true;
        }
        if (ev == event::array_end) {
          inItems = false;
          return false;
        }
        if (ev == event::object_start || (ev == event::value && !parsed.is_null())) {
          jsonrec::Descend(jsonrec::DecodeError::Step::Field, "items", [&] {
            jsonrec::WrongType(ev == event::object_start ? Json::object() : parsed, "array", kStyle);
          });
        }
        return false;
      }
      const bool itemDone = depth == 2 && (ev == event::object_end || ev == event::array_end || ev == event::value);
      if (!inItems || !itemDone) return true;
      jsonrec::Descend(jsonrec::DecodeError::Step::Field, "items", [&] {
        jsonrec::Descend(jsonrec::DecodeError::Step::Index, std::to_string(items.size()), [&] {
          if (items.size() == kMaxListItems) {
            throw jsonrec::DecodeError(fmt::format("more than {} items", kMaxListItems));
          }
          requireObject(parsed);
          T item{};
          jsonrec::Read(parsed, item, kStyle);
          if (item.Metadata.Name.empty()) {
            throw jsonrec::DecodeError("no name")
                .Under(jsonrec::DecodeError::Step::Field, "name")
                .Under(jsonrec::DecodeError::Step::Field, "metadata");
          }
          items.push_back(std::move(item));
        });
      });
      return false;
    };
    const Json root = Json::parse(text, keep);
    requireObject(root);
  }));
  return items;
}

}  // namespace

void from_json(const Json& j, PodMetadata& v) {
  read(j, "name", v.Name);
  read(j, "namespace", v.Namespace);
  read(j, "uid", v.UID);
  read(j, "labels", v.Labels);
  read(j, "annotations", v.Annotations);
  readTime(j, "creationTimestamp", v.CreationTimestamp);
  readTime(j, "deletionTimestamp", v.DeletionTimestamp);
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

void from_json(const Json& j, ContainerStateRunning& v) { readTime(j, "startedAt", v.StartedAt); }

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
  read(j, "image", v.Image);
  read(j, "ready", v.Ready);
  read(j, "restartCount", v.RestartCount);
  read(j, "state", v.State);
}

void from_json(const Json& j, PodCondition& v) {
  read(j, "type", v.Type);
  read(j, "status", v.Status);
  read(j, "reason", v.Reason);
  read(j, "message", v.Message);
}

void from_json(const Json& j, PodStatus& v) {
  read(j, "phase", v.Phase);
  read(j, "conditions", v.Conditions);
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

void from_json(const Json& j, Secret& v) { read(j, "metadata", v.Metadata); }

void from_json(const Json& j, ObjectReference& v) {
  read(j, "kind", v.Kind);
  read(j, "namespace", v.Namespace);
  read(j, "name", v.Name);
  read(j, "uid", v.UID);
}

void from_json(const Json& j, EventSeries& v) { read(j, "count", v.Count); }

void from_json(const Json& j, Event& v) {
  read(j, "metadata", v.Metadata);
  read(j, "involvedObject", v.InvolvedObject);
  read(j, "type", v.Type);
  read(j, "reason", v.Reason);
  read(j, "message", v.Message);
  read(j, "count", v.Count);
  read(j, "series", v.Series);
}

void from_json(const Json& j, ClaimMetadata& v) { readTime(j, "deletionTimestamp", v.DeletionTimestamp); }
void from_json(const Json& j, PersistentVolumeClaim& v) { read(j, "metadata", v.Metadata); }

void from_json(const Json& j, LinkStatus& v) {
  read(j, "phase", v.Phase);
  read(j, "failureReason", v.FailureReason);
}
void from_json(const Json& j, Link& v) { read(j, "status", v.Status); }

void from_json(const Json& j, InstallationStandby& v) { read(j, "keepWorkloads", v.KeepWorkloads); }
void from_json(const Json& j, InstallationSpec& v) { read(j, "standby", v.Standby); }
void from_json(const Json& j, Installation& v) { read(j, "spec", v.Spec); }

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

std::string PodStatus::PullFailure() const {
  for (const auto* list : {&InitContainerStatuses, &ContainerStatuses}) {
    for (const ContainerStatus& c : *list) {
      if (!c.State.Waiting) continue;
      const ContainerStateWaiting& w = *c.State.Waiting;
      if (std::find(std::begin(kPullFailureReasons), std::end(kPullFailureReasons), w.Reason) ==
          std::end(kPullFailureReasons)) {
        continue;
      }
      std::string out = fmt::format("image {} of container {} cannot be pulled: {}", Quote(c.Image), c.Name, w.Reason);
      if (!w.Message.empty()) out += ": " + w.Message;
      return out;
    }
  }
  return {};
}

std::string PodStatus::Unschedulable() const {
  for (const PodCondition& c : Conditions) {
    if (c.Type != "PodScheduled" || c.Status != "False" || c.Reason != "Unschedulable") continue;
    return c.Message.empty() ? c.Reason : c.Reason + ": " + c.Message;
  }
  return {};
}

bool PodStatus::AnyContainerStarted() const {
  for (const auto* list : {&InitContainerStatuses, &ContainerStatuses}) {
    for (const ContainerStatus& c : *list) {
      if (c.State.Running || c.State.Terminated || c.RestartCount > 0) return true;
    }
  }
  return false;
}

int64_t Event::Occurrences() const { return std::max({int64_t{1}, Count, Series ? Series->Count : 0}); }

std::string Node::Arch() const {
  if (!Status.NodeInfo.Architecture.empty()) return Status.NodeInfo.Architecture;
  auto it = Metadata.Labels.find("kubernetes.io/arch");
  return it == Metadata.Labels.end() ? std::string() : it->second;
}

Result<Pod> DecodePod(std::string_view json) { return decode<Pod>(json, "pod"); }

Result<PersistentVolumeClaim> DecodePersistentVolumeClaim(std::string_view json) {
  return decode<PersistentVolumeClaim>(json, "persistent volume claim");
}

Result<Link> DecodeLink(std::string_view json, std::string_view name) {
  return decode<Link>(json, fmt::format("link {}", name));
}

Result<Installation> DecodeInstallation(std::string_view json, std::string_view name) {
  return decode<Installation>(json, fmt::format("installation {}", name));
}

Result<std::vector<Pod>> DecodePodList(std::string_view json) { return decodeList<Pod>(json, "pod list"); }

Result<std::vector<Node>> DecodeNodeList(std::string_view json) { return decodeList<Node>(json, "node list"); }

Result<std::vector<Secret>> DecodeSecretList(std::string_view json) { return decodeList<Secret>(json, "secret list"); }

Result<std::vector<Event>> DecodeEventList(std::string_view json) { return decodeList<Event>(json, "event list"); }

}  // namespace tavrin::k8sapi
