/*
 * Decodes the API server's JSON answers into the record types of records.h, and derives summaries
 * from them. Each record type has a constexpr table pairing JSON keys with members, and its
 * from_json hands that table to jsonrec::ReadFields, so nested members reach their own types'
 * overloads. decode reads one object document, while decodeList streams a list document and keeps
 * only its items as records. Both run inside guarded, which turns decode errors, JSON library
 * errors and allocation failures into a failed Status led by what was being read. The PodStatus,
 * Pod, Event and Node methods then work on the decoded records alone.
 */
#include "internal/k8sapi/records.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <new>
#include <span>
#include <utility>

#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"

namespace tavrin::k8sapi {

namespace {

using Json = nlohmann::json;
// The one default jsonrec style that every read and type error in this file is given.
constexpr jsonrec::Style kStyle{};

// Reads one document, failing the call with `what` in front of the cause
// (the cause alone when `what` is empty). No failure escapes as an
// exception, running out of memory included.
template <class F>
Status guarded(std::string_view what, F&& fn) {
  // With `what` "pod", the cause is wrapped under "decode pod". DecodeWorkload passes an empty
  // `what`, so its cause stands alone.
  const auto fail = [&](std::string cause) -> Status {
    if (what.empty()) return Fail(std::move(cause));
    return FailWrap(Error(std::move(cause)), fmt::format("decode {}", what));
  };
  // Only these three kinds of exception are caught; any other kind still leaves the call as an
  // exception.
  try {
    std::forward<F>(fn)();
    return {};
  } catch (const jsonrec::DecodeError& e) {
    return fail(e.what());
  } catch (const nlohmann::json::exception& e) {
    // nlohmann's own parse and type errors are phrased through jsonrec::ErrorText rather than with
    // their what() text.
    return fail(jsonrec::ErrorText(e));
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
}

// A time the API server wrote. The server stamps nothing before 1970; a
// time before that is no time it wrote, and one far enough back would wrap
// the arithmetic of whoever reckons an age from it.
void checkTime(TimePoint t) {
  // TimePoint{} is the zero point that the message calls 1970. Any earlier time throws, naming the
  // time in RFC 3339 form.
  if (t < TimePoint{}) throw jsonrec::DecodeError(fmt::format("{} lies before 1970", FormatRFC3339Nano(t)));
}

// The reader passed as the third argument of Key for timestamp fields. It reads the value as
// jsonrec normally would, then rejects times before 1970. The optional overload checks only a time
// that is present, so a field left empty passes.
struct apiTime {
  template <class J>
  static void Read(const J& j, TimePoint& out, const jsonrec::Style& s) {
    jsonrec::Read(j, out, s);
    checkTime(out);
  }
  template <class J>
  static void Read(const J& j, std::optional<TimePoint>& out, const jsonrec::Style& s) {
    jsonrec::Read(j, out, s);
    if (out) checkTime(*out);
  }
};

using jsonrec::Key;

// clang-format off: one entry a line, as the tables read best
constexpr jsonrec::Fields kPodMetadata{
    Key("name", &PodMetadata::Name),
    Key("namespace", &PodMetadata::Namespace),
    Key("uid", &PodMetadata::UID),
    Key("labels", &PodMetadata::Labels),
    Key("annotations", &PodMetadata::Annotations),
    Key("creationTimestamp", &PodMetadata::CreationTimestamp, apiTime{}),
    Key("deletionTimestamp", &PodMetadata::DeletionTimestamp, apiTime{}),
};
// Each table pairs a JSON key with the member it fills; a record gets values only for the members
// listed in its table.
constexpr jsonrec::Fields kPersistentVolumeClaimSource{
    Key("claimName", &PersistentVolumeClaimSource::ClaimName),
};
constexpr jsonrec::Fields kVolume{
    Key("name", &Volume::Name),
    Key("persistentVolumeClaim", &Volume::PersistentVolumeClaim),
};
// A pod's spec is read only for its node and its volumes; the volumes feed Pod::Claims.
constexpr jsonrec::Fields kPodSpec{
    Key("nodeName", &PodSpec::NodeName),
    Key("volumes", &PodSpec::Volumes),
};
constexpr jsonrec::Fields kContainerStateRunning{
    Key("startedAt", &ContainerStateRunning::StartedAt, apiTime{}),
};
constexpr jsonrec::Fields kContainerStateWaiting{
    Key("reason", &ContainerStateWaiting::Reason),
    Key("message", &ContainerStateWaiting::Message),
};
constexpr jsonrec::Fields kContainerStateTerminated{
    Key("exitCode", &ContainerStateTerminated::ExitCode),
    Key("reason", &ContainerStateTerminated::Reason),
};
// The three states are optional members. The PodStatus methods below tell them apart by which one
// is present.
constexpr jsonrec::Fields kContainerState{
    Key("running", &ContainerState::Running),
    Key("waiting", &ContainerState::Waiting),
    Key("terminated", &ContainerState::Terminated),
};
// restartCount lets AnyContainerStarted count a container that has run before, whatever its
// present state.
constexpr jsonrec::Fields kContainerStatus{
    Key("name", &ContainerStatus::Name),
    Key("image", &ContainerStatus::Image),
    Key("ready", &ContainerStatus::Ready),
    Key("restartCount", &ContainerStatus::RestartCount),
    Key("state", &ContainerStatus::State),
};
// These four fields are all that Unschedulable compares and quotes.
constexpr jsonrec::Fields kPodCondition{
    Key("type", &PodCondition::Type),
    Key("status", &PodCondition::Status),
    Key("reason", &PodCondition::Reason),
    Key("message", &PodCondition::Message),
};
constexpr jsonrec::Fields kPodStatus{
    Key("phase", &PodStatus::Phase),
    Key("conditions", &PodStatus::Conditions),
    Key("initContainerStatuses", &PodStatus::InitContainerStatuses),
    Key("containerStatuses", &PodStatus::ContainerStatuses),
};
constexpr jsonrec::Fields kPod{
    Key("metadata", &Pod::Metadata),
    Key("spec", &Pod::Spec),
    Key("status", &Pod::Status),
};
constexpr jsonrec::Fields kNodeSystemInfo{
    Key("architecture", &NodeSystemInfo::Architecture),
};
constexpr jsonrec::Fields kNodeStatus{
    Key("nodeInfo", &NodeStatus::NodeInfo),
};
constexpr jsonrec::Fields kNodeMetadata{
    Key("name", &NodeMetadata::Name),
    Key("labels", &NodeMetadata::Labels),
};
constexpr jsonrec::Fields kNode{
    Key("metadata", &Node::Metadata),
    Key("status", &Node::Status),
};
// A Secret is read for its metadata alone, so a listed secret's data is never kept.
constexpr jsonrec::Fields kSecret{
    Key("metadata", &Secret::Metadata),
};
constexpr jsonrec::Fields kObjectReference{
    Key("kind", &ObjectReference::Kind),
    Key("namespace", &ObjectReference::Namespace),
    Key("name", &ObjectReference::Name),
    Key("uid", &ObjectReference::UID),
};
// Both count fields of an event are read, because Occurrences takes the larger of them.
constexpr jsonrec::Fields kEventSeries{
    Key("count", &EventSeries::Count),
};
constexpr jsonrec::Fields kEvent{
    Key("metadata", &Event::Metadata),
    Key("involvedObject", &Event::InvolvedObject),
    Key("type", &Event::Type),
    Key("reason", &Event::Reason),
    Key("message", &Event::Message),
    Key("count", &Event::Count),
    Key("series", &Event::Series),
};
// A claim is read only for its deletion time, which passes through apiTime like every other
// timestamp here.
constexpr jsonrec::Fields kClaimMetadata{
    Key("deletionTimestamp", &ClaimMetadata::DeletionTimestamp, apiTime{}),
};
constexpr jsonrec::Fields kPersistentVolumeClaim{
    Key("metadata", &PersistentVolumeClaim::Metadata),
};
constexpr jsonrec::Fields kLinkStatus{
    Key("phase", &LinkStatus::Phase),
    Key("failureReason", &LinkStatus::FailureReason),
};
constexpr jsonrec::Fields kLink{
    Key("status", &Link::Status),
};
// The generation and the observedGeneration fields below are read as the server wrote them; this
// file does not compare them.
constexpr jsonrec::Fields kInstallationMetadata{
    Key("generation", &InstallationMetadata::Generation),
};
constexpr jsonrec::Fields kInstallationStandby{
    Key("keepWorkloads", &InstallationStandby::KeepWorkloads),
};
constexpr jsonrec::Fields kInstallationSpec{
    Key("standby", &InstallationSpec::Standby),
};
constexpr jsonrec::Fields kInstallationCondition{
    Key("type", &InstallationCondition::Type),
    Key("status", &InstallationCondition::Status),
    Key("message", &InstallationCondition::Message),
    Key("observedGeneration", &InstallationCondition::ObservedGeneration),
};
constexpr jsonrec::Fields kInstallationWorkload{
    Key("name", &InstallationWorkload::Name),
    Key("ready", &InstallationWorkload::Ready),
    Key("message", &InstallationWorkload::Message),
};
constexpr jsonrec::Fields kInstallationStatus{
    Key("observedGeneration", &InstallationStatus::ObservedGeneration),
    Key("phase", &InstallationStatus::Phase),
    Key("failureReason", &InstallationStatus::FailureReason),
    Key("conditions", &InstallationStatus::Conditions),
    Key("workloads", &InstallationStatus::Workloads),
};
constexpr jsonrec::Fields kInstallation{
    Key("metadata", &Installation::Metadata),
    Key("spec", &Installation::Spec),
    Key("status", &Installation::Status),
};
// These tables cover a workload's pod template: its containers' names, images, env values and
// mounts, and the names of its claim templates.
constexpr jsonrec::Fields kEnvVar{
    Key("name", &EnvVar::Name),
    Key("value", &EnvVar::Value),
};
constexpr jsonrec::Fields kVolumeMount{
    Key("name", &VolumeMount::Name),
    Key("mountPath", &VolumeMount::MountPath),
    Key("subPath", &VolumeMount::SubPath),
};
constexpr jsonrec::Fields kContainer{
    Key("name", &Container::Name),
    Key("image", &Container::Image),
    Key("env", &Container::Env),
    Key("volumeMounts", &Container::VolumeMounts),
};
constexpr jsonrec::Fields kPodTemplateSpec{
    Key("containers", &PodTemplateSpec::Containers),
    Key("volumes", &PodTemplateSpec::Volumes),
};
constexpr jsonrec::Fields kPodTemplate{
    Key("spec", &PodTemplate::Spec),
};
constexpr jsonrec::Fields kTemplateMetadata{
    Key("name", &TemplateMetadata::Name),
};
constexpr jsonrec::Fields kPersistentVolumeClaimTemplate{
    Key("metadata", &PersistentVolumeClaimTemplate::Metadata),
};
constexpr jsonrec::Fields kWorkloadSpec{
    Key("template", &WorkloadSpec::Template),
    Key("volumeClaimTemplates", &WorkloadSpec::VolumeClaimTemplates),
};
constexpr jsonrec::Fields kWorkload{
    Key("spec", &Workload::Spec),
};
// clang-format on

void requireObject(const Json& j) {
  // Anything but an object fails with the wrong-type error naming "object", null included.
  if (!j.is_object()) jsonrec::WrongType(j, "object", kStyle);
}

// Parses the whole text into one tree and reads it into a value-initialized T. On any failure the
// partly filled T is dropped, and only the error is returned.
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
  // Holds the decoded records across the callbacks; the items grow here and never in the parsed
  // tree.
  std::vector<T> items;
  TAVRIN_TRY(guarded(what, [&] {
    // The nesting of the raw text is checked before any parsing starts.
    jsonrec::CheckDepth(text);
    std::string key;  // the top-level key being read
    bool inItems = false;
    using event = Json::parse_event_t;
    // nlohmann calls this for each parse event, with its depth. Returning false drops the value
    // just parsed from the tree being built. Depth 0 is the root's own start and end, depth 1 the
    // root's keys and values, and depth 2 each element of an "items" array. Everything under
    // another top-level key is dropped as soon as its value begins.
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
        // "items" may be null, which is dropped and leaves an empty list. An object or any other
        // value fails under "items" as not an array; for an object the error shows an empty
        // object, since nothing of it is parsed yet.
        if (ev == event::object_start || (ev == event::value && !parsed.is_null())) {
          jsonrec::Descend(jsonrec::DecodeError::Step::Field, "items", [&] {
            jsonrec::WrongType(ev == event::object_start ? Json::object() : parsed, "array", kStyle);
          });
        }
        return false;
      }
      // An element is done at its own close, or at once when it is a scalar. Events inside an
      // element are kept, so the element arrives here whole.
      const bool itemDone = depth == 2 && (ev == event::object_end || ev == event::array_end || ev == event::value);
      if (!inItems || !itemDone) return true;
      jsonrec::Descend(jsonrec::DecodeError::Step::Field, "items", [&] {
        jsonrec::Descend(jsonrec::DecodeError::Step::Index, std::to_string(items.size()), [&] {
          // The count is checked before reading, so the item at index kMaxListItems is the first
          // to fail, and no more than kMaxListItems are ever stored.
          if (items.size() == kMaxListItems) {
            throw jsonrec::DecodeError(fmt::format("more than {} items", kMaxListItems));
          }
          // A scalar or array element fails here at items[i], as not an object.
          requireObject(parsed);
          T item{};
          jsonrec::Read(parsed, item, kStyle);
          // An item whose metadata.name is empty or absent fails. The Under calls wrap outward, so
          // with the Descend calls the path reads items[i].metadata.name.
          if (item.Metadata.Name.empty()) {
            throw jsonrec::DecodeError("no name")
                .Under(jsonrec::DecodeError::Step::Field, "name")
                .Under(jsonrec::DecodeError::Step::Field, "metadata");
          }
          items.push_back(std::move(item));
        });
      });
      // Dropping the finished element keeps it out of the tree, so at most one item's JSON is held
      // at a time. A second top-level "items" key is read the same way: it appends to the same
      // vector, and the limit counts the items of both.
      return false;
    };
    const Json root = Json::parse(text, keep);
    // A root that is no object fails even when its elements were dropped. A bare array, for
    // example, has only keyless depth-1 values, so it ends as an empty array and is refused here.
    requireObject(root);
  }));
  return items;
}

}  // namespace

// Each overload reads one record type through its table. They sit in this namespace, so nlohmann
// finds them by the argument's type when a parent table reads a member of that type.
void from_json(const Json& j, PodMetadata& v) { jsonrec::ReadFields<kPodMetadata>(j, v, kStyle); }
void from_json(const Json& j, PersistentVolumeClaimSource& v) {
  jsonrec::ReadFields<kPersistentVolumeClaimSource>(j, v, kStyle);
}
void from_json(const Json& j, Volume& v) { jsonrec::ReadFields<kVolume>(j, v, kStyle); }
void from_json(const Json& j, PodSpec& v) { jsonrec::ReadFields<kPodSpec>(j, v, kStyle); }
void from_json(const Json& j, ContainerStateRunning& v) { jsonrec::ReadFields<kContainerStateRunning>(j, v, kStyle); }
void from_json(const Json& j, ContainerStateWaiting& v) { jsonrec::ReadFields<kContainerStateWaiting>(j, v, kStyle); }
void from_json(const Json& j, ContainerStateTerminated& v) {
  jsonrec::ReadFields<kContainerStateTerminated>(j, v, kStyle);
}
void from_json(const Json& j, ContainerState& v) { jsonrec::ReadFields<kContainerState>(j, v, kStyle); }
void from_json(const Json& j, ContainerStatus& v) { jsonrec::ReadFields<kContainerStatus>(j, v, kStyle); }
void from_json(const Json& j, PodCondition& v) { jsonrec::ReadFields<kPodCondition>(j, v, kStyle); }
void from_json(const Json& j, PodStatus& v) { jsonrec::ReadFields<kPodStatus>(j, v, kStyle); }
void from_json(const Json& j, Pod& v) { jsonrec::ReadFields<kPod>(j, v, kStyle); }
void from_json(const Json& j, NodeSystemInfo& v) { jsonrec::ReadFields<kNodeSystemInfo>(j, v, kStyle); }
void from_json(const Json& j, NodeStatus& v) { jsonrec::ReadFields<kNodeStatus>(j, v, kStyle); }
void from_json(const Json& j, NodeMetadata& v) { jsonrec::ReadFields<kNodeMetadata>(j, v, kStyle); }
void from_json(const Json& j, Node& v) { jsonrec::ReadFields<kNode>(j, v, kStyle); }
void from_json(const Json& j, Secret& v) { jsonrec::ReadFields<kSecret>(j, v, kStyle); }
void from_json(const Json& j, ObjectReference& v) { jsonrec::ReadFields<kObjectReference>(j, v, kStyle); }
void from_json(const Json& j, EventSeries& v) { jsonrec::ReadFields<kEventSeries>(j, v, kStyle); }
void from_json(const Json& j, Event& v) { jsonrec::ReadFields<kEvent>(j, v, kStyle); }
void from_json(const Json& j, ClaimMetadata& v) { jsonrec::ReadFields<kClaimMetadata>(j, v, kStyle); }
void from_json(const Json& j, PersistentVolumeClaim& v) { jsonrec::ReadFields<kPersistentVolumeClaim>(j, v, kStyle); }
void from_json(const Json& j, LinkStatus& v) { jsonrec::ReadFields<kLinkStatus>(j, v, kStyle); }
void from_json(const Json& j, Link& v) { jsonrec::ReadFields<kLink>(j, v, kStyle); }
void from_json(const Json& j, InstallationMetadata& v) { jsonrec::ReadFields<kInstallationMetadata>(j, v, kStyle); }
void from_json(const Json& j, InstallationStandby& v) { jsonrec::ReadFields<kInstallationStandby>(j, v, kStyle); }
void from_json(const Json& j, InstallationSpec& v) { jsonrec::ReadFields<kInstallationSpec>(j, v, kStyle); }
void from_json(const Json& j, InstallationCondition& v) { jsonrec::ReadFields<kInstallationCondition>(j, v, kStyle); }
void from_json(const Json& j, InstallationWorkload& v) { jsonrec::ReadFields<kInstallationWorkload>(j, v, kStyle); }
void from_json(const Json& j, InstallationStatus& v) { jsonrec::ReadFields<kInstallationStatus>(j, v, kStyle); }
void from_json(const Json& j, Installation& v) { jsonrec::ReadFields<kInstallation>(j, v, kStyle); }

void from_json(const Json& j, EnvVar& v) { jsonrec::ReadFields<kEnvVar>(j, v, kStyle); }
void from_json(const Json& j, VolumeMount& v) { jsonrec::ReadFields<kVolumeMount>(j, v, kStyle); }
void from_json(const Json& j, Container& v) { jsonrec::ReadFields<kContainer>(j, v, kStyle); }
void from_json(const Json& j, PodTemplateSpec& v) { jsonrec::ReadFields<kPodTemplateSpec>(j, v, kStyle); }
void from_json(const Json& j, PodTemplate& v) { jsonrec::ReadFields<kPodTemplate>(j, v, kStyle); }
void from_json(const Json& j, TemplateMetadata& v) { jsonrec::ReadFields<kTemplateMetadata>(j, v, kStyle); }
void from_json(const Json& j, PersistentVolumeClaimTemplate& v) {
  jsonrec::ReadFields<kPersistentVolumeClaimTemplate>(j, v, kStyle);
}
void from_json(const Json& j, WorkloadSpec& v) { jsonrec::ReadFields<kWorkloadSpec>(j, v, kStyle); }
void from_json(const Json& j, Workload& v) { jsonrec::ReadFields<kWorkload>(j, v, kStyle); }

namespace {

// "<head>: <reason>[: <message>]" of the first container, init containers
// first, that waits for one of `reasons`, `head` saying what became of the
// container; empty when none waits for one.
template <class Head>
std::string firstWaiting(const PodStatus& status, std::span<const std::string_view> reasons, Head head) {
  for (const auto* list : {&status.InitContainerStatuses, &status.ContainerStatuses}) {
    for (const ContainerStatus& c : *list) {
      if (!c.State.Waiting) continue;
      const ContainerStateWaiting& w = *c.State.Waiting;
      // Reasons match exactly. A container waiting for a reason not in the list is passed over,
      // and the search goes on with the next container.
      if (std::ranges::find(reasons, w.Reason) == reasons.end()) continue;
      // For PullFailure, container c with image app:1, a listed reason R and message m gives
      // "image <quoted app:1> of container c cannot be pulled: R: m".
      std::string out = head(c) + ": " + w.Reason;
      if (!w.Message.empty()) out += ": " + w.Message;
      return out;
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> Pod::Claims() const {
  std::vector<std::string> out;
  // Gives the claim names in volume order, one for each volume that refers to a claim; a claim
  // used by two volumes appears twice.
  for (const Volume& vol : Spec.Volumes) {
    if (vol.PersistentVolumeClaim) out.push_back(vol.PersistentVolumeClaim->ClaimName);
  }
  return out;
}

std::string PodStatus::FailedContainer() const {
  for (const auto* list : {&InitContainerStatuses, &ContainerStatuses}) {
    for (const ContainerStatus& c : *list) {
      // Only the present state counts: a container that exited 0, or is running or waiting now, is
      // passed over. Init containers are searched first.
      if (c.State.Terminated && c.State.Terminated->ExitCode != 0) return c.Name;
    }
  }
  return {};
}

// Searches in the same order as firstWaiting, but every reason counts except the empty one and the
// two start-up reasons. A container web waiting for reason R with no message gives "web: R".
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
  return firstWaiting(*this, kPullFailureReasons, [](const ContainerStatus& c) {
    return fmt::format("image {} of container {} cannot be pulled", Quote(c.Image), c.Name);
  });
}

std::string PodStatus::CreateFailure() const {
  return firstWaiting(*this, kCreateFailureReasons,
                      [](const ContainerStatus& c) { return fmt::format("container {} cannot be created", c.Name); });
}

std::string PodStatus::Unschedulable() const {
  for (const PodCondition& c : Conditions) {
    // Only a PodScheduled condition with status "False" and reason "Unschedulable" counts. Its
    // text is the reason, followed by ": " and the message when there is one.
    if (c.Type != "PodScheduled" || c.Status != "False" || c.Reason != "Unschedulable") continue;
    return c.Message.empty() ? c.Reason : c.Reason + ": " + c.Message;
  }
  return {};
}

bool PodStatus::AnyContainerStarted() const {
  for (const auto* list : {&InitContainerStatuses, &ContainerStatuses}) {
    for (const ContainerStatus& c : *list) {
      // A restart count above 0 counts as started, even for a container that is waiting now.
      if (c.State.Running || c.State.Terminated || c.RestartCount > 0) return true;
    }
  }
  return false;
}

// The largest of 1, count and series.count. An event with neither count set still reports 1; count
// 0 with a series count of 5 gives 5.
int64_t Event::Occurrences() const { return std::max({int64_t{1}, Count, Series ? Series->Count : 0}); }

std::string Node::Arch() const {
  // The architecture the node reports comes first, and the kubernetes.io/arch label is the
  // fallback. With neither, the result is empty.
  if (!Status.NodeInfo.Architecture.empty()) return Status.NodeInfo.Architecture;
  auto it = Metadata.Labels.find("kubernetes.io/arch");
  return it == Metadata.Labels.end() ? std::string() : it->second;
}

// The `what` given here leads the failure text, as in "decode pod" wrapped around the cause.
Result<Pod> DecodePod(std::string_view json) { return decode<Pod>(json, "pod"); }

Result<PersistentVolumeClaim> DecodePersistentVolumeClaim(std::string_view json) {
  return decode<PersistentVolumeClaim>(json, "persistent volume claim");
}

Result<Link> DecodeLink(std::string_view json, std::string_view name) {
  return decode<Link>(json, fmt::format("link {}", name));
}

Result<Installation> DecodeInstallation(std::string_view json, std::string_view name) {
  // An empty name gives just "installation", with no trailing space.
  return decode<Installation>(json, name.empty() ? std::string("installation") : fmt::format("installation {}", name));
}

// No label is given, so a workload's failure is the bare cause.
Result<Workload> DecodeWorkload(std::string_view json) { return decode<Workload>(json, ""); }

// Each list decoder keeps only items that name their object, and fails once the list passes
// kMaxListItems.
Result<std::vector<Pod>> DecodePodList(std::string_view json) { return decodeList<Pod>(json, "pod list"); }

Result<std::vector<Node>> DecodeNodeList(std::string_view json) { return decodeList<Node>(json, "node list"); }

Result<std::vector<Secret>> DecodeSecretList(std::string_view json) { return decodeList<Secret>(json, "secret list"); }

Result<std::vector<Event>> DecodeEventList(std::string_view json) { return decodeList<Event>(json, "event list"); }

}  // namespace tavrin::k8sapi
