/*
 * Each decoder of records.h is fed JSON text shaped like an API server answer, and the tests check
 * the decoded members and the exact error text of each refusal. The decoding tests cover the keys
 * that are read, absent keys that leave members empty, type mismatches reported with a dotted JSON
 * path, times before the epoch, null answers, unnamed list items and the item cap. The PodStatus
 * accessors are tested on statuses built by hand through the helpers waiting, terminated, pulling
 * and podStatus rather than from JSON. That lets each case pin down which container an accessor
 * picks, in what order it searches and the text it returns. Error texts are compared whole where
 * this package writes them, and only by prefix where the cause comes from the JSON parser.
 */
#include "internal/k8sapi/records.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/k8sapi/k8sapi.h"

namespace tavrin::k8sapi {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A pod as the API server returns it, with keys this package does not read.
constexpr const char* kPod = R"({
  "kind": "Pod", "apiVersion": "v1",
  "metadata": {"name": "tavrin-dr-op1-a1b2c3", "namespace": "shop-1",
    "labels": {"app.kubernetes.io/managed-by": "tavrin-agent"},
    "annotations": {"note": "x"},
    "creationTimestamp": "2024-05-01T10:00:00Z",
    "deletionTimestamp": "2024-05-01T10:05:00.5Z",
    "uid": "u-1", "resourceVersion": "42"},
  "spec": {"nodeName": "node-a", "restartPolicy": "Never",
    "volumes": [{"name": "work", "emptyDir": {}},
                {"name": "data", "persistentVolumeClaim": {"claimName": "pg-data"}},
                {"name": "wal", "persistentVolumeClaim": {"claimName": "pg-wal", "readOnly": true}}]},
  "status": {"phase": "Failed",
    "conditions": [{"type": "PodScheduled", "status": "True", "lastTransitionTime": "2024-05-01T10:00:01Z"},
                   {"type": "Ready", "status": "False", "reason": "PodFailed"}],
    "initContainerStatuses": [
      {"name": "fetch", "image": "reg.example/restic:1", "ready": false, "restartCount": 0,
       "state": {"terminated": {"exitCode": 0, "reason": "Completed"}}}],
    "containerStatuses": [
      {"name": "restore", "ready": true, "restartCount": 3,
       "state": {"running": {"startedAt": "2024-05-01T10:01:00Z"}}},
      {"name": "verify", "ready": false, "restartCount": 0,
       "state": {"terminated": {"exitCode": 2, "reason": "Error"}}}]}
})";

// kPod also carries keys that are never read, such as kind, resourceVersion, restartPolicy,
// readOnly and lastTransitionTime, and decoding must pass over them instead of refusing the pod.
TEST(DecodePod, ReadsTheListedKeys) {
  auto pod = DecodePod(kPod);
  // The ASSERT ends the test here on failure and prints the decoder's text, so no later line reads
  // members of an empty result.
  ASSERT_TRUE(pod) << pod.error().Text();
  EXPECT_EQ(pod->Metadata.Name, "tavrin-dr-op1-a1b2c3");
  EXPECT_EQ(pod->Metadata.Namespace, "shop-1");
  EXPECT_EQ(pod->Metadata.UID, "u-1");
  EXPECT_EQ(pod->Metadata.Labels.at("app.kubernetes.io/managed-by"), "tavrin-agent");
  EXPECT_EQ(pod->Metadata.Annotations.at("note"), "x");
  // The creation time is compared in whole seconds, while the deletion time below uses the nano
  // form because its .5 fraction must survive decoding.
  EXPECT_EQ(FormatRFC3339(pod->Metadata.CreationTimestamp), "2024-05-01T10:00:00Z");
  ASSERT_TRUE(pod->Metadata.DeletionTimestamp);
  EXPECT_EQ(FormatRFC3339Nano(*pod->Metadata.DeletionTimestamp), "2024-05-01T10:05:00.5Z");
  EXPECT_EQ(pod->Spec.NodeName, "node-a");
  ASSERT_EQ(pod->Spec.Volumes.size(), 3u);
  // Volume 0 is an emptyDir, so its claim stays unset; Claims below must skip it and keep the
  // order of the other two.
  EXPECT_FALSE(pod->Spec.Volumes[0].PersistentVolumeClaim);
  EXPECT_EQ(pod->Status.Phase, "Failed");
  ASSERT_EQ(pod->Status.Conditions.size(), 2u);
  EXPECT_EQ(pod->Status.Conditions[1].Type, "Ready");
  EXPECT_EQ(pod->Status.Conditions[1].Status, "False");
  EXPECT_EQ(pod->Status.Conditions[1].Reason, "PodFailed");
  // at(0) makes a missing init status fail the test with an exception rather than read out of
  // range.
  EXPECT_EQ(pod->Status.InitContainerStatuses.at(0).Image, "reg.example/restic:1");
  ASSERT_EQ(pod->Status.ContainerStatuses.size(), 2u);
  const ContainerStatus& restore = pod->Status.ContainerStatuses[0];
  EXPECT_TRUE(restore.Ready);
  EXPECT_EQ(restore.RestartCount, 3);
  ASSERT_TRUE(restore.State.Running);
  EXPECT_EQ(FormatRFC3339(restore.State.Running->StartedAt), "2024-05-01T10:01:00Z");
  EXPECT_FALSE(restore.State.Waiting);
  EXPECT_FALSE(restore.State.Terminated);
  ASSERT_TRUE(pod->Status.ContainerStatuses[1].State.Terminated);
  EXPECT_EQ(pod->Status.ContainerStatuses[1].State.Terminated->Reason, "Error");

  // Claims in volume order; the emptyDir volume gives none.
  EXPECT_THAT(pod->Claims(), ElementsAre("pg-data", "pg-wal"));
  // The init container ended well; the second container did not.
  EXPECT_EQ(pod->Status.FailedContainer(), "verify");
}

// Only a name is given, so every other member must keep its default, and the accessors must answer
// empty on empty vectors rather than fail.
TEST(DecodePod, AbsentKeysLeaveEmptyValues) {
  auto pod = DecodePod(R"({"metadata": {"name": "p"}})");
  ASSERT_TRUE(pod) << pod.error().Text();
  EXPECT_EQ(pod->Metadata.Name, "p");
  EXPECT_FALSE(pod->Metadata.DeletionTimestamp);
  EXPECT_THAT(pod->Claims(), IsEmpty());
  EXPECT_EQ(pod->Status.FailedContainer(), "");
  EXPECT_EQ(pod->Status.Waiting(), "");
}

// Decoders return different result types, so each case wraps one in a lambda returning Status; the
// lambda ends in an empty Status, so any failure seen in st comes from the decoder.
TEST(Decoders, FailureTexts) {
  struct Case {
    std::string name;
    std::function<Status()> decode;
    std::string prefix;
  };
  // The text is captured by value because the returned lambda runs after pod() has returned.
  auto pod = [](std::string text) {
    return [text]() -> Status {
      TAVRIN_TRY(DecodePod(text));
      return {};
    };
  };
  auto podList = [](std::string text) {
    return [text]() -> Status {
      TAVRIN_TRY(DecodePodList(text));
      return {};
    };
  };
  auto nodeList = [](std::string text) {
    return [text]() -> Status {
      TAVRIN_TRY(DecodeNodeList(text));
      return {};
    };
  };
  // These cases compare prefixes only: the causes of bad JSON come from the parser, while the type
  // cases still fix the path, such as items[0].status.nodeInfo.
  const std::vector<Case> cases = {
      {"not JSON", pod("<html>"), "decode pod: "},
      {"not an object", pod("[1]"), "decode pod: "},
      {"wrong type", pod(R"({"status": {"phase": 3}})"), "decode pod: status.phase: expected string"},
      {"bad time", pod(R"({"metadata": {"creationTimestamp": "yesterday"}})"),
       "decode pod: metadata.creationTimestamp"},
      // A list cut at the client's read cap.
      {"cut list", podList(R"({"items": [{"metadata": {"name": "a"}}, {"meta)"), "decode pod list: "},
      {"items not a list", podList(R"({"items": {}})"), "decode pod list: items: expected array"},
      {"node list", nodeList(R"({"items": [{"status": {"nodeInfo": []}}]})"),
       "decode node list: items[0].status.nodeInfo: expected object"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto st = k.decode();
    // ASSERT_FALSE stops a case that decoded, since st.error() must not be read from a success.
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), StartsWith(k.prefix));
  }
}

// A claim reads only whether it is being deleted.
TEST(DecodePersistentVolumeClaim, ReadsItsDeletion) {
  // The labels and the spec are present but unread; a claim without a deletion time leaves the
  // optional unset.
  auto standing = DecodePersistentVolumeClaim(
      R"({"kind": "PersistentVolumeClaim", "metadata": {"name": "c", "labels": {"a": "b"}}, "spec": {}})");
  ASSERT_TRUE(standing) << standing.error().Text();
  EXPECT_FALSE(standing->Metadata.DeletionTimestamp);

  auto going = DecodePersistentVolumeClaim(R"({"metadata": {"deletionTimestamp": "2024-05-01T10:05:00Z"}})");
  ASSERT_TRUE(going) << going.error().Text();
  ASSERT_TRUE(going->Metadata.DeletionTimestamp);
  EXPECT_EQ(FormatRFC3339(*going->Metadata.DeletionTimestamp), "2024-05-01T10:05:00Z");

  // Four refusals share one prefix: a time that does not parse, a time one second before the
  // epoch, a null answer and text that is no JSON.
  for (const char* text : {R"({"metadata": {"deletionTimestamp": "soon"}})",
                           R"({"metadata": {"deletionTimestamp": "1969-12-31T23:59:59Z"}})", "null", "<html>"}) {
    SCOPED_TRACE(text);
    auto bad = DecodePersistentVolumeClaim(text);
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().Text(), StartsWith("decode persistent volume claim: "));
  }
}

// The name in the error prefix is the one the caller passes, not one read from the JSON, which
// here has no metadata at all.
TEST(DecodeLink, ReadsItsStatus) {
  auto link = DecodeLink(
      R"({"kind": "Link", "spec": {"x": 1}, "status": {"phase": "Failed", "failureReason": "no peer"}})", "l1");
  ASSERT_TRUE(link) << link.error().Text();
  EXPECT_EQ(link->Status.Phase, "Failed");
  EXPECT_EQ(link->Status.FailureReason, "no peer");

  // A null status reads like an absent one: the members stay empty and decoding succeeds.
  auto fresh = DecodeLink(R"({"status": null})", "l1");
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(fresh->Status.Phase, "");

  // The whole text is fixed: the prefix with the name l1, the dotted path, then what was expected
  // and what was got.
  auto bad = DecodeLink(R"({"status": {"phase": 3}})", "l1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "decode link l1: status.phase: expected string, got number");
  auto notObject = DecodeLink("[]", "l1");
  ASSERT_FALSE(notObject);
  // A top-level array is refused with no path, only the expected and the found kind.
  EXPECT_EQ(notObject.error().Text(), "decode link l1: expected object, got array");
}

// A standby stanza, even one that keeps nothing, tells a standby from a full
// installation.
TEST(DecodeInstallation, ReadsItsStandby) {
  // Without a standby key the optional stays unset, which marks a full installation.
  auto full = DecodeInstallation(R"({"spec": {"namespace": "shop"}})", "shop");
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_FALSE(full->Spec.Standby);

  // A null standby is also read as absent, so only an object makes an Installation a standby.
  auto none = DecodeInstallation(R"({"spec": {"standby": null}})", "shop");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->Spec.Standby);

  // An empty object sets the optional with no kept workloads; this is the case that separates a
  // standby keeping nothing from a full installation.
  auto empty = DecodeInstallation(R"({"spec": {"standby": {}}})", "shop");
  ASSERT_TRUE(empty) << empty.error().Text();
  ASSERT_TRUE(empty->Spec.Standby);
  EXPECT_THAT(empty->Spec.Standby->KeepWorkloads, IsEmpty());

  auto kept = DecodeInstallation(R"({"spec": {"standby": {"keepWorkloads": ["web", "worker"]}}})", "shop");
  ASSERT_TRUE(kept) << kept.error().Text();
  ASSERT_TRUE(kept->Spec.Standby);
  EXPECT_THAT(kept->Spec.Standby->KeepWorkloads, ElementsAre("web", "worker"));

  // Each failure carries the path down to the offending element, array index included.
  const std::pair<const char*, const char*> failures[] = {
      {R"({"spec": []})", "decode installation shop: spec: expected object, got array"},
      {R"({"spec": {"standby": "yes"}})", "decode installation shop: spec.standby: expected object, got string"},
      {R"({"spec": {"standby": {"keepWorkloads": [1]}}})",
       "decode installation shop: spec.standby.keepWorkloads[0]: expected string, got number"},
  };
  for (const auto& [text, want] : failures) {
    auto bad = DecodeInstallation(text, "shop");
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().Text(), want);
  }
}

TEST(DecodeInstallation, ReadsWhatItsOperatorReports) {
  // Generation 4 and observed generation 3 are both kept as given; comparing them is left to
  // whoever reads the record.
  auto in = DecodeInstallation(R"({"metadata": {"name": "shop", "generation": 4},
    "status": {"observedGeneration": 3, "phase": "Degraded", "failureReason": "web down",
      "conditions": [{"type": "Ready", "status": "False", "message": "web", "observedGeneration": 3}, null],
      "workloads": [{"name": "web", "ready": false, "message": "crash"}, {"name": "db", "ready": true}]}})",
                               "shop");
  ASSERT_TRUE(in) << in.error().Text();
  EXPECT_EQ(in->Metadata.Generation, 4);
  EXPECT_EQ(in->Status.ObservedGeneration, 3);
  EXPECT_EQ(in->Status.Phase, "Degraded");
  EXPECT_EQ(in->Status.FailureReason, "web down");
  // The null in conditions still counts as an element, so two conditions come out, the second
  // empty.
  ASSERT_EQ(in->Status.Conditions.size(), 2u);
  EXPECT_EQ(in->Status.Conditions[0].Type, "Ready");
  EXPECT_EQ(in->Status.Conditions[0].Status, "False");
  EXPECT_EQ(in->Status.Conditions[0].Message, "web");
  EXPECT_EQ(in->Status.Conditions[0].ObservedGeneration, 3);
  // A null condition reads as an empty one.
  EXPECT_EQ(in->Status.Conditions[1].Type, "");
  ASSERT_EQ(in->Status.Workloads.size(), 2u);
  EXPECT_EQ(in->Status.Workloads[0].Name, "web");
  EXPECT_FALSE(in->Status.Workloads[0].Ready);
  EXPECT_EQ(in->Status.Workloads[0].Message, "crash");
  EXPECT_TRUE(in->Status.Workloads[1].Ready);

  // An empty name drops it from the prefix, which reads "decode installation:" with no space
  // before the colon.
  auto unnamed = DecodeInstallation(R"({"status": {"conditions": "none"}})", "");
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().Text(), "decode installation: status.conditions: expected array, got string");
}

// The caller names the workload, so its failures are the cause alone.
TEST(DecodeWorkload, ReadsItsTemplates) {
  // The StatefulSet carries keys that are not read, such as replicas, ports, template labels and
  // the claim template spec; decoding must pass over them.
  auto w = DecodeWorkload(R"({"kind": "StatefulSet", "spec": {"replicas": 1,
    "template": {"metadata": {"labels": {"a": "b"}}, "spec": {
      "containers": [{"name": "pg", "image": "pg:15", "ports": [{"containerPort": 5432}],
        "env": [{"name": "PGDATA", "value": "/d"}, {"name": "X", "valueFrom": {"secretKeyRef": {"name": "s"}}}],
        "volumeMounts": [{"name": "data", "mountPath": "/d", "subPath": "sub"}]}],
      "volumes": [{"name": "data", "persistentVolumeClaim": {"claimName": "c"}}, {"name": "e", "emptyDir": {}}]}},
    "volumeClaimTemplates": [{"metadata": {"name": "t"}, "spec": {}}]}})");
  ASSERT_TRUE(w) << w.error().Text();
  const PodTemplateSpec& pod = w->Spec.Template.Spec;
  ASSERT_EQ(pod.Containers.size(), 1u);
  EXPECT_EQ(pod.Containers[0].Name, "pg");
  EXPECT_EQ(pod.Containers[0].Image, "pg:15");
  ASSERT_EQ(pod.Containers[0].Env.size(), 2u);
  EXPECT_EQ(pod.Containers[0].Env[0].Value, "/d");
  // The second variable takes its value from a secretKeyRef, so Value stays empty and nothing of
  // the reference is kept.
  EXPECT_EQ(pod.Containers[0].Env[1].Value, "");
  ASSERT_EQ(pod.Containers[0].VolumeMounts.size(), 1u);
  EXPECT_EQ(pod.Containers[0].VolumeMounts[0].MountPath, "/d");
  EXPECT_EQ(pod.Containers[0].VolumeMounts[0].SubPath, "sub");
  ASSERT_EQ(pod.Volumes.size(), 2u);
  // The optional is dereferenced directly because the JSON gives volume 0 a claim; the test would
  // crash rather than fail if decoding lost it.
  EXPECT_EQ(pod.Volumes[0].PersistentVolumeClaim->ClaimName, "c");
  EXPECT_FALSE(pod.Volumes[1].PersistentVolumeClaim);
  ASSERT_EQ(w->Spec.VolumeClaimTemplates.size(), 1u);
  EXPECT_EQ(w->Spec.VolumeClaimTemplates[0].Metadata.Name, "t");

  // These texts have no decode prefix at all: the caller adds the workload's name and kind around
  // the cause.
  const std::pair<const char*, const char*> failures[] = {
      {"[]", "expected object, got array"},
      {R"({"spec": {"template": {"spec": {"containers": {}}}}})",
       "spec.template.spec.containers: expected array, got object"},
      {R"({"spec": {"volumeClaimTemplates": [{"metadata": {"name": 1}}]}})",
       "spec.volumeClaimTemplates[0].metadata.name: expected string, got number"},
  };
  for (const auto& [text, want] : failures) {
    auto bad = DecodeWorkload(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().Text(), want);
  }
  // A lone brace is cut JSON; its text comes from the parser, so only the leading "parse error" is
  // checked.
  auto notJSON = DecodeWorkload("{");
  ASSERT_FALSE(notJSON);
  EXPECT_THAT(notJSON.error().Text(), StartsWith("parse error"));
}

// An answer is an object: null is no empty one. A list keeps only named items
// and no more than it can hold; whatever stands beside the items is not kept.
TEST(DecodeLists, AnswersThatAreNoList) {
  // Kind picks one of four decoders; each case's full error text is compared, so the prefix, path
  // and found type all count.
  enum Kind { kPod, kPods, kNodes, kSecrets };
  struct Case {
    std::string name;
    Kind kind;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"null pod", kPod, "null", "decode pod: expected object, got null"},
      {"null pod list", kPods, "null", "decode pod list: expected object, got null"},
      {"a list that is an array", kPods, "[{}]", "decode pod list: expected object, got array"},
      {"items an object", kPods, R"({"items": {"a": {}}})", "decode pod list: items: expected array, got object"},
      {"items a string", kPods, R"({"items": "a"})", "decode pod list: items: expected array, got string"},
      {"an item that is null", kPods, R"({"items": [{"metadata": {"name": "a"}}, null]})",
       "decode pod list: items[1]: expected object, got null"},
      {"an item that is an array", kPods, R"({"items": [[]]})",
       "decode pod list: items[0]: expected object, got array"},
      {"an item without a name", kPods, R"({"items": [{"metadata": {"name": "a"}}, {}]})",
       "decode pod list: items[1].metadata.name: no name"},
      {"a node without a name", kNodes, R"({"items": [{"metadata": {"name": ""}}]})",
       "decode node list: items[0].metadata.name: no name"},
      {"a secret without a name", kSecrets, R"({"items": [{"data": {"password": "cHc="}}]})",
       "decode secret list: items[0].metadata.name: no name"},
      {"a wrong type deep in an item", kPods, R"({"items": [{"metadata": {"name": "a", "labels": {"x": 1}}}]})",
       "decode pod list: items[0].metadata.labels.x: expected string, got number"},
      // Nothing the API server stamps lies before 1970.
      {"made a moment before 1970", kPods,
       R"({"items": [{"metadata": {"name": "a", "creationTimestamp": "1969-12-31T23:59:59.999999999Z"}}]})",
       "decode pod list: items[0].metadata.creationTimestamp: 1969-12-31T23:59:59.999999999Z lies before 1970"},
      {"a secret made in 1700", kSecrets,
       R"({"items": [{"metadata": {"name": "s", "creationTimestamp": "1700-01-01T00:00:00Z"}}]})",
       "decode secret list: items[0].metadata.creationTimestamp: 1700-01-01T00:00:00Z lies before 1970"},
      {"deleted before 1970", kPod, R"({"metadata": {"deletionTimestamp": "1969-07-20T20:17:40Z"}})",
       "decode pod: metadata.deletionTimestamp: 1969-07-20T20:17:40Z lies before 1970"},
      {"started before 1970", kPod,
       R"({"status": {"containerStatuses": [{"state": {"running": {"startedAt": "1900-01-01T00:00:00Z"}}}]}})",
       "decode pod: status.containerStatuses[0].state.running.startedAt: 1900-01-01T00:00:00Z lies before 1970"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // errorOf turns a success into the text "no error", so a case that wrongly decodes fails the
    // comparison readably instead of reading error() from a success.
    const auto errorOf = [](const auto& r) { return r ? std::string("no error") : r.error().Text(); };
    std::string got;
    if (c.kind == kPod) got = errorOf(DecodePod(c.text));
    if (c.kind == kPods) got = errorOf(DecodePodList(c.text));
    if (c.kind == kNodes) got = errorOf(DecodeNodeList(c.text));
    if (c.kind == kSecrets) got = errorOf(DecodeSecretList(c.text));
    EXPECT_EQ(got, c.error);
  }

  // 1970 itself is a time the server may write.
  auto epoch =
      DecodePodList(R"({"items": [{"metadata": {"name": "a", "creationTimestamp": "1970-01-01T00:00:00Z"}}]})");
  // The epoch itself is accepted: only times strictly before it are refused.
  ASSERT_TRUE(epoch) << epoch.error().Text();

  // As many items as a list holds, and one more.
  std::string items;
  // Builds kMaxListItems items named p0, p1 and so on, a comma before all but the first; the
  // doubled braces are fmt's escape for literal braces.
  for (size_t i = 0; i < kMaxListItems; ++i) {
    items += (i == 0 ? "" : ",") + fmt::format(R"({{"metadata":{{"name":"p{}"}}}})", i);
  }
  // Exactly kMaxListItems items decode: with a cap of 20000 the last is p19999, checked against
  // kMaxListItems - 1.
  auto full = DecodePodList(R"({"kind": "PodList", "items": [)" + items + "]}");
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(full->size(), kMaxListItems);
  EXPECT_EQ(full->back().Metadata.Name, fmt::format("p{}", kMaxListItems - 1));
  // One item more is refused at the index equal to the cap, so with 20000 the text reads
  // items[20000]: more than 20000 items, the {0} placeholder filling both.
  auto over = DecodePodList(R"({"kind": "PodList", "items": [)" + items + R"(,{"metadata":{"name":"one-more"}}]})");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), fmt::format("decode pod list: items[{0}]: more than {0} items", kMaxListItems));

  // A list answer at the client's read cap of empty items is refused at the
  // first; what stands beside the items is read without keeping it.
  const auto repeated = [](std::string head, std::string_view unit, size_t size) {
    // repeated appends 4096 copies of unit per step until size is reached, so the result may pass
    // size by less than one chunk; the reserve covers that overshoot so the appends do not
    // reallocate.
    std::string chunk;
    for (int i = 0; i < 4096; ++i) chunk += unit;
    head.reserve(size + chunk.size());
    while (head.size() < size) head += chunk;
    return head;
  };
  // Each ",{}" is 3 bytes, so a chunk is 12288; the loop stops below kListReadCap - 16384 + 12288,
  // that is below the cap less 4096, and the closing two bytes keep the text under the client's
  // read cap.
  const std::string empties = repeated(R"({"items": [{})", ",{}", kListReadCap - 4 * 4096) + "]}";
  // 1 << 18 is 262144 bytes of named items under a key other than items, left open so that the
  // text appended at the second decode can close it.
  const std::string junk = repeated(R"({"junk": [{})", R"(,{"metadata":{"name":"x"}})", size_t{1} << 18);
  auto refused = DecodePodList(empties);
  ASSERT_FALSE(refused);
  // The first empty item has no name, so the whole list is refused at items[0] without a record
  // being built for each of the others.
  EXPECT_EQ(refused.error().Text(), "decode pod list: items[0].metadata.name: no name");
  // The named items under junk are parsed but not kept: only the single item under items comes
  // out.
  auto none = DecodePodList(junk + R"(], "items": [{"metadata": {"name": "a"}}]})");
  ASSERT_TRUE(none) << none.error().Text();
  ASSERT_EQ(none->size(), 1u);
}

TEST(DecodeLists, ItemsInOrder) {
  // The kind and the list metadata beside the items are ignored, and the items keep the order of
  // the answer.
  auto pods = DecodePodList(R"({"kind": "PodList", "metadata": {"resourceVersion": "9"},
      "items": [{"metadata": {"name": "a"}}, {"metadata": {"name": "b"}}]})");
  ASSERT_TRUE(pods) << pods.error().Text();
  ASSERT_EQ(pods->size(), 2u);
  EXPECT_EQ((*pods)[1].Metadata.Name, "b");
  // A null items reads as an empty list, unlike a null answer, which is refused.
  auto none = DecodePodList(R"({"kind": "PodList", "items": null})");
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());

  auto nodes = DecodeNodeList(R"({"items": [
      {"metadata": {"name": "n1", "labels": {"kubernetes.io/arch": "arm64"}}, "status": {"nodeInfo": {}}},
      {"metadata": {"name": "n2", "labels": {"kubernetes.io/arch": "arm64"}},
       "status": {"nodeInfo": {"architecture": "amd64"}}},
      {"metadata": {"name": "n3"}}]})");
  // n1 reports no architecture and falls back to its label, n2 reports one that overrides its
  // label, and n3 has neither.
  ASSERT_TRUE(nodes) << nodes.error().Text();
  ASSERT_EQ(nodes->size(), 3u);
  // The kubelet's report wins over the label; the label stands in for it.
  EXPECT_EQ((*nodes)[0].Arch(), "arm64");
  EXPECT_EQ((*nodes)[1].Arch(), "amd64");
  // With neither a report nor a label the architecture is empty rather than an error.
  EXPECT_EQ((*nodes)[2].Arch(), "");

  // The answer holds the Secret's type and data, but only metadata is decoded, so the data cannot
  // be read back from the record.
  auto secrets = DecodeSecretList(R"({"kind": "SecretList", "items": [
      {"metadata": {"name": "s1", "namespace": "shop", "labels": {"platform.tavrin.io/dr": "true"},
                    "creationTimestamp": "2024-05-01T12:00:00Z"},
       "type": "Opaque", "data": {"password": "cHc="}}]})");
  ASSERT_TRUE(secrets) << secrets.error().Text();
  ASSERT_EQ(secrets->size(), 1u);
  EXPECT_EQ((*secrets)[0].Metadata.Name, "s1");
  EXPECT_EQ((*secrets)[0].Metadata.Namespace, "shop");
  EXPECT_EQ((*secrets)[0].Metadata.Labels.at("platform.tavrin.io/dr"), "true");
  // The expected time is parsed from the same text; value() is taken on the belief that this parse
  // succeeds.
  EXPECT_EQ((*secrets)[0].Metadata.CreationTimestamp, ParseRFC3339("2024-05-01T12:00:00Z").value());
}

// waiting builds a status whose only state is a wait, with no image and no restarts, as the
// accessors see a container not yet started.
ContainerStatus waiting(std::string name, std::string reason, std::string message = "") {
  ContainerStatus c;
  c.Name = std::move(name);
  c.State.Waiting = ContainerStateWaiting{std::move(reason), std::move(message)};
  return c;
}

// terminated sets an exit code with an empty reason; FailedContainer decides on the code alone.
ContainerStatus terminated(std::string name, int64_t code) {
  ContainerStatus c;
  c.Name = std::move(name);
  c.State.Terminated = ContainerStateTerminated{code, ""};
  return c;
}

// podStatus builds a status with no phase and no conditions, so only the container lists bear on
// the accessors.
PodStatus podStatus(std::vector<ContainerStatus> init, std::vector<ContainerStatus> containers) {
  PodStatus s;
  s.InitContainerStatuses = std::move(init);
  s.ContainerStatuses = std::move(containers);
  return s;
}

// The side container's empty reason is skipped like the start-up ones, and an init container's
// wait wins over a main container's because init containers are searched first.
TEST(PodStatus, WaitingSkipsStartUpReasons) {
  struct Case {
    std::string name;
    PodStatus status;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"start-up reasons only",
       podStatus({waiting("init", "PodInitializing")}, {waiting("main", "ContainerCreating"), waiting("side", "")}),
       ""},
      {"the next one after a start-up reason",
       podStatus({}, {waiting("main", "ContainerCreating"), waiting("side", "ErrImageNeverPull", "no image")}),
       "side: ErrImageNeverPull: no image"},
      {"without a message", podStatus({}, {waiting("main", "CrashLoopBackOff")}), "main: CrashLoopBackOff"},
      {"init containers first",
       podStatus({waiting("init", "CrashLoopBackOff", "back-off 10s")}, {waiting("main", "ImagePullBackOff")}),
       "init: CrashLoopBackOff: back-off 10s"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.status.Waiting(), k.want);
  }
}

// pulling adds an image to a waiting status, since the pull failure text quotes the image.
ContainerStatus pulling(std::string name, std::string image, std::string reason, std::string message = "") {
  ContainerStatus c = waiting(std::move(name), std::move(reason), std::move(message));
  c.Image = std::move(image);
  return c;
}

// The reasons of an image that cannot be had, and of a container that
// cannot be created; every other wait is neither.
TEST(PodStatus, PullAndCreateFailures) {
  // create defaults to empty so cases that expect only a pull failure may leave it out.
  struct Case {
    std::string name;
    PodStatus status;
    std::string pull;
    std::string create = "";
  };
  // The two accessors search independently: in "one of each" the create failure is found in an
  // init container while the pull failure is found in a main one, and CrashLoopBackOff or
  // CreateContainerError match neither list of reasons.
  const std::vector<Case> cases = {
      {"not pulled", podStatus({}, {pulling("main", "reg.example/x:1", "ErrImagePull", "rpc error: not found")}),
       R"(image "reg.example/x:1" of container main cannot be pulled: ErrImagePull: rpc error: not found)"},
      {"backing off", podStatus({}, {pulling("main", "x:1", "ImagePullBackOff", "Back-off pulling image \"x:1\"")}),
       R"(image "x:1" of container main cannot be pulled: ImagePullBackOff: Back-off pulling image "x:1")"},
      {"no image name, no message", podStatus({}, {pulling("main", "X Y", "InvalidImageName")}),
       R"(image "X Y" of container main cannot be pulled: InvalidImageName)"},
      {"never pulled",
       podStatus({}, {pulling("main", "x:1", "ErrImageNeverPull",
                              "Container image \"x:1\" is not present with pull policy of Never")}),
       R"(image "x:1" of container main cannot be pulled: ErrImageNeverPull: Container image "x:1" is not present )"
       "with pull policy of Never"},
      {"init containers first",
       podStatus({pulling("fetch", "a:1", "ErrImagePull")}, {pulling("main", "b:1", "ImagePullBackOff")}),
       R"(image "a:1" of container fetch cannot be pulled: ErrImagePull)"},
      {"past other waits",
       podStatus({}, {pulling("main", "a:1", "ContainerCreating"), pulling("side", "b:1", "ErrImagePull")}),
       R"(image "b:1" of container side cannot be pulled: ErrImagePull)"},
      {"a missing Secret key",
       podStatus({}, {pulling("main", "a:1", "CreateContainerConfigError",
                              "couldn't find key PGPASSWORD in Secret shop/tavrin-dr-x")}),
       "",
       "container main cannot be created: CreateContainerConfigError: couldn't find key PGPASSWORD in Secret "
       "shop/tavrin-dr-x"},
      {"not created, no message", podStatus({}, {pulling("main", "a:1", "CreateContainerConfigError")}), "",
       "container main cannot be created: CreateContainerConfigError"},
      {"not created, init containers first",
       podStatus({pulling("fetch", "a:1", "ContainerCreating"), pulling("pre", "a:1", "CreateContainerConfigError")},
                 {pulling("main", "a:1", "CreateContainerConfigError", "later")}),
       "", "container pre cannot be created: CreateContainerConfigError"},
      {"one of each",
       podStatus({pulling("fetch", "a:1", "CreateContainerConfigError")}, {pulling("main", "b:1", "ErrImagePull")}),
       R"(image "b:1" of container main cannot be pulled: ErrImagePull)",
       "container fetch cannot be created: CreateContainerConfigError"},
      {"a crash loop", podStatus({}, {pulling("main", "a:1", "CrashLoopBackOff")}), ""},
      {"an error of the runtime", podStatus({}, {pulling("main", "a:1", "CreateContainerError", "name in use")}), ""},
      {"starting", podStatus({pulling("init", "a:1", "PodInitializing")}, {pulling("main", "a:1", "")}), ""},
      {"none at all", podStatus({}, {}), ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.status.PullFailure(), k.pull);
    EXPECT_EQ(k.status.CreateFailure(), k.create);
  }
}

// Each tested condition comes second after an Initialized one, so Unschedulable must search past
// the first; type, status and reason must all match, as the gated and Ready cases show.
TEST(PodStatus, UnschedulableAndStarted) {
  struct Case {
    std::string name;
    PodCondition condition;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unschedulable",
       {"PodScheduled", "False", "Unschedulable", "0/1 nodes are available: 1 Insufficient memory."},
       "Unschedulable: 0/1 nodes are available: 1 Insufficient memory."},
      {"without a message", {"PodScheduled", "False", "Unschedulable", ""}, "Unschedulable"},
      {"scheduled", {"PodScheduled", "True", "", ""}, ""},
      {"gated", {"PodScheduled", "False", "SchedulingGated", "gated"}, ""},
      {"another condition", {"Ready", "False", "Unschedulable", "x"}, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PodStatus s;
    s.Conditions = {{"Initialized", "True", "", ""}, k.condition};
    EXPECT_EQ(s.Unschedulable(), k.want);
  }

  // Start-up waits with no restarts mean no container has started yet.
  EXPECT_FALSE(
      podStatus({waiting("init", "PodInitializing")}, {waiting("main", "ContainerCreating")}).AnyContainerStarted());
  // A terminated init container counts as started even though the main container only waits.
  EXPECT_TRUE(podStatus({terminated("init", 0)}, {waiting("main", "PodInitializing")}).AnyContainerStarted());
  ContainerStatus running;
  running.State.Running = ContainerStateRunning{};
  // A running state counts on its own, without a name or a start time.
  EXPECT_TRUE(podStatus({}, {running}).AnyContainerStarted());
  ContainerStatus restarted = waiting("main", "CrashLoopBackOff");
  restarted.RestartCount = 1;
  // A waiting container with one restart has run before, so it counts as started.
  EXPECT_TRUE(podStatus({}, {restarted}).AnyContainerStarted());
}

// Events as the API server lists them: legacy ones counted, series counted
// in their series.
TEST(DecodeEventList, ReasonsAndOccurrences) {
  // Three events: one counted in count, one with a series count of 7 beside a count of 1, and one
  // with neither; time keys are not read.
  auto events = DecodeEventList(R"({"kind": "EventList", "items": [
      {"metadata": {"name": "tavrin-dr-x.17a1", "namespace": "shop-1"},
       "involvedObject": {"kind": "Pod", "namespace": "shop-1", "name": "tavrin-dr-x", "uid": "u-1"},
       "type": "Warning", "reason": "FailedMount", "count": 3,
       "message": "MountVolume.SetUp failed for volume \"data\" : not found",
       "firstTimestamp": "2024-05-01T10:00:00Z", "lastTimestamp": "2024-05-01T10:04:00Z"},
      {"metadata": {"name": "tavrin-dr-x.17a2"}, "reason": "FailedAttachVolume",
       "series": {"count": 7, "lastObservedTime": "2024-05-01T10:04:00.000000Z"}, "count": 1},
      {"metadata": {"name": "tavrin-dr-x.17a3"}, "reason": "Scheduled"}]})");
  ASSERT_TRUE(events) << events.error().Text();
  ASSERT_EQ(events->size(), 3u);
  const Event& mount = (*events)[0];
  EXPECT_EQ(mount.InvolvedObject.Kind, "Pod");
  EXPECT_EQ(mount.InvolvedObject.Name, "tavrin-dr-x");
  EXPECT_EQ(mount.InvolvedObject.UID, "u-1");
  EXPECT_EQ(mount.Type, "Warning");
  EXPECT_EQ(mount.Reason, "FailedMount");
  EXPECT_EQ(mount.Message, "MountVolume.SetUp failed for volume \"data\" : not found");
  EXPECT_EQ(mount.Occurrences(), 3);
  // The series count of 7 is taken over the legacy count of 1.
  EXPECT_EQ((*events)[1].Occurrences(), 7);
  // With no count and no series, Occurrences still answers 1.
  EXPECT_EQ((*events)[2].Occurrences(), 1);
  // A count given as a string is refused with its path rather than read as a number.
  auto refused = DecodeEventList(R"({"items": [{"metadata": {"name": "e"}, "count": "3"}]})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "decode event list: items[0].count: expected integer, got string");
}

TEST(PodStatus, FailedContainerIsTheFirstNonZeroExit) {
  // b is chosen over c because it comes first, not by its exit code; a's exit of 0 does not count.
  EXPECT_EQ(podStatus({terminated("init", 0)}, {terminated("a", 0), terminated("b", 2), terminated("c", 1)})
                .FailedContainer(),
            "b");
  // The init container's 137 is found before the main container's 1, since init containers are
  // searched first.
  EXPECT_EQ(podStatus({terminated("init", 137)}, {terminated("a", 1)}).FailedContainer(), "init");
  // A waiting container has no exit code, so with a only exiting 0 the answer is empty.
  EXPECT_EQ(podStatus({}, {terminated("a", 0), waiting("b", "CrashLoopBackOff")}).FailedContainer(), "");
}

}  // namespace
}  // namespace tavrin::k8sapi
