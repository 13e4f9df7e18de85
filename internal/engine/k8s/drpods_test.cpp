// The bodies of a DR step pod and its Secret, field by field, and the names,
// labels and cuts they are made with.
#include "internal/engine/k8s/drpods.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/engine/k8s/engine.h"
#include "internal/engine/k8s/fake_api_test.h"
#include "internal/engine/k8s/parts.h"
#include "internal/engine/k8s/pods.h"
#include "internal/engine/k8s/toolbox_pods.h"

namespace tavrin::k8s::drpods_test {
namespace {

using json = nlohmann::json;
using ::testing::MatchesRegex;

// A revision whose installation id has a capital and an underscore, so the expected labels and
// errors show it folded to "inst-1".
revision::Revision rev() {
  revision::Revision r;
  r.InstallationID = "Inst_1";
  return r;
}

// The labels buildDrPod puts on both bodies for operation "Op1" of rev(): managed-by, the DR
// marker, the operation label value, the "op" role and the folded installation name; no pairing or
// store label.
constexpr std::string_view kLabels = R"({
  "app.kubernetes.io/managed-by": "tavrin-agent",
  "platform.tavrin.io/dr": "true",
  "platform.tavrin.io/dr-op": "b3a244bc9d862670",
  "platform.tavrin.io/dr-role": "op",
  "platform.tavrin.io/installation": "inst-1"})";

// The metadata expected on both the pod and its Secret: both take the pod name given to
// buildDrPod, so the Secret's name is the one the pod's secretKeyRefs and secret volume point to.
json meta() { return {{"name", "tavrin-dr-op1-abcdef"}, {"namespace", "shop-1"}, {"labels", json::parse(kLabels)}}; }

// The resources every container gets when buildDrPod is given no cpu or memory limit: small fixed
// requests, and limits of one cpu and 2Gi.
json defaultResources() {
  return json::parse(R"({"requests":{"cpu":"50m","memory":"64Mi"},"limits":{"cpu":"1","memory":"2Gi"}})");
}

// With one step there are no init containers: the list is present but empty, and the step becomes
// the only container. It has no variables or standard input, yet the Secret is still made, with an
// empty stringData.
TEST(DrPodBodies, OneStepIsThePodsOnlyContainer) {
  const std::vector<backup::Step> steps = {{.Name = "only", .Image = "img:1", .Argv = {"restic", "version"}}};
  // The last two arguments are the cpu and memory limits; empty strings keep the defaults.
  const drPodBodies b = buildDrPod("shop-1", "tavrin-dr-op1-abcdef", rev(), "Op1", steps, "", "");

  json secret = {{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"metadata", meta()},
                 {"type", "Opaque"},
                 {"stringData", json::object()}};
  EXPECT_EQ(b.Secret, secret);
  // The work emptyDir is mounted twice, at /work and at /snap, so a step sees the same files under
  // both paths.
  json pod = json::parse(R"({
    "apiVersion": "v1", "kind": "Pod",
    "spec": {
      "restartPolicy": "Never", "activeDeadlineSeconds": 7200, "enableServiceLinks": false,
      "automountServiceAccountToken": false,
      "initContainers": [],
      "containers": [{
        "name": "only", "image": "img:1", "command": ["restic", "version"],
        "volumeMounts": [{"name": "work", "mountPath": "/work"}, {"name": "work", "mountPath": "/snap"}]}],
      "volumes": [{"name": "work", "emptyDir": {}}]}})");
  // Metadata and resources are added after parsing so that they come from the same helpers as the
  // other tests.
  pod["metadata"] = meta();
  pod["spec"]["containers"][0]["resources"] = defaultResources();
  EXPECT_EQ(b.Pod, pod);
}

// Several steps: init containers in order, the last the container; each
// variable by name from a Secret key, names sorted; standard input through
// the shell wrapper; claims mounted once, read-only below /files/.
TEST(DrPodBodies, SeveralStepsWithSecretsStdinAndClaims) {
  // Secret keys are prefixed with the step's position: the first step has no variables, dump-db-0
  // at index 1 gives the s1- keys and backup at index 2 the s2- key.
  const std::vector<backup::Step> steps = {
      {.Name = "prepare", .Image = "restic:1", .Argv = {"sh", "-c", "mkdir -p /work/db"}},
      {.Name = "dump-db-0",
       .Image = "pg:15",
       .Argv = {"psql", "-f", "-"},
       // "A/B" and "A:B" fold to one key, and "stdin" to the key of the
       // standard input: each keeps a key, and so its value, of its own.
       .Env = {{"PGPASSWORD", "pw-1"},
               {"PGHOST", "10.0.0.5"},
               {"A:B", "colon"},
               {"A/B", "slash"},
               {"stdin", "named stdin"}},
       .Stdin = "SELECT 1;",
       .Claims = {{"uploads", "/files/uploads"}, {"repo", "/repo"}}},
      {.Name = "backup",
       .Image = "restic:1",
       .Argv = {"restic", "backup", "/snap"},
       .Env = {{"RESTIC_PASSWORD", "repo-pw"}},
       .Claims = {{"repo", "/repo"}}},
  };
  const drPodBodies b = buildDrPod("shop-1", "tavrin-dr-op1-abcdef", rev(), "Op1", steps, "", "");

  // Variable names fold into key characters, so "A/B" and "A:B" both fold to "A_B": the expected
  // Secret gives "A/B" the plain key and "A:B" one with a hex suffix. The standard input holds
  // "s1-stdin", so the variable literally named stdin also gets a suffixed key.
  EXPECT_EQ(b.Secret["stringData"], json::parse(R"({
    "s1-A_B": "slash",
    "s1-A_B-5a33e15d": "colon",
    "s1-PGHOST": "10.0.0.5",
    "s1-PGPASSWORD": "pw-1",
    "s1-stdin-a9a330bd": "named stdin",
    "s1-stdin": "SELECT 1;",
    "s2-RESTIC_PASSWORD": "repo-pw"})"));

  // A step with standard input runs through sh -c, which redirects the mounted Secret file into
  // exec "$@"; the extra "sh" fills $0 so the step's argv arrives whole as "$@". Mounts come as
  // the work paths, then claims ordered by volume name, then the stdin volume; only the claim
  // below /files/ is read-only. The repo claim used by two steps is one volume, and env entries
  // are sorted by name.
  json spec = json::parse(R"({
    "restartPolicy": "Never", "activeDeadlineSeconds": 7200, "enableServiceLinks": false,
    "automountServiceAccountToken": false,
    "initContainers": [
      {"name": "prepare", "image": "restic:1", "command": ["sh", "-c", "mkdir -p /work/db"],
       "volumeMounts": [{"name": "work", "mountPath": "/work"}, {"name": "work", "mountPath": "/snap"}]},
      {"name": "dump-db-0", "image": "pg:15",
       "command": ["sh", "-c", "exec \"$@\" < /dr-stdin/s1-stdin", "sh", "psql", "-f", "-"],
       "volumeMounts": [{"name": "work", "mountPath": "/work"}, {"name": "work", "mountPath": "/snap"},
                        {"name": "pvc-repo", "mountPath": "/repo"},
                        {"name": "pvc-uploads", "mountPath": "/files/uploads", "readOnly": true},
                        {"name": "stdin", "mountPath": "/dr-stdin", "readOnly": true}],
       "env": [
         {"name": "A/B", "valueFrom": {"secretKeyRef": {"name": "tavrin-dr-op1-abcdef", "key": "s1-A_B"}}},
         {"name": "A:B", "valueFrom": {"secretKeyRef": {"name": "tavrin-dr-op1-abcdef", "key": "s1-A_B-5a33e15d"}}},
         {"name": "PGHOST", "valueFrom": {"secretKeyRef": {"name": "tavrin-dr-op1-abcdef", "key": "s1-PGHOST"}}},
         {"name": "PGPASSWORD", "valueFrom": {"secretKeyRef": {"name": "tavrin-dr-op1-abcdef", "key": "s1-PGPASSWORD"}}},
         {"name": "stdin", "valueFrom": {"secretKeyRef": {"name": "tavrin-dr-op1-abcdef", "key": "s1-stdin-a9a330bd"}}}]}],
    "containers": [
      {"name": "backup", "image": "restic:1", "command": ["restic", "backup", "/snap"],
       "volumeMounts": [{"name": "work", "mountPath": "/work"}, {"name": "work", "mountPath": "/snap"},
                        {"name": "pvc-repo", "mountPath": "/repo"}],
       "env": [{"name": "RESTIC_PASSWORD",
                "valueFrom": {"secretKeyRef": {"name": "tavrin-dr-op1-abcdef", "key": "s2-RESTIC_PASSWORD"}}}]}],
    "volumes": [
      {"name": "work", "emptyDir": {}},
      {"name": "pvc-repo", "persistentVolumeClaim": {"claimName": "repo"}},
      {"name": "pvc-uploads", "persistentVolumeClaim": {"claimName": "uploads"}},
      {"name": "stdin", "secret": {"secretName": "tavrin-dr-op1-abcdef"}}]})");
  // Every init container and container gets the default resources, since no limits were passed.
  for (auto* list : {&spec["initContainers"], &spec["containers"]}) {
    for (json& c : *list) c["resources"] = defaultResources();
  }
  EXPECT_EQ(b.Pod["spec"], spec);
  EXPECT_EQ(b.Pod["metadata"], meta());
  // No value of the Secret stands anywhere in the pod.
  const std::string pod = b.Pod.dump();
  for (const auto& [key, value] : b.Secret["stringData"].items()) {
    EXPECT_EQ(pod.find(value.get<std::string>()), std::string::npos) << key;
  }
}

// Two steps, so the limits are checked on an init container and on the container alike.
TEST(DrPodBodies, LimitsWithAndWithoutSettings) {
  const std::vector<backup::Step> steps = {{.Name = "a", .Image = "i", .Argv = {"true"}},
                                           {.Name = "b", .Image = "i", .Argv = {"true"}}};
  struct Case {
    std::string cpu, memory;
    json want;
  };
  // Requests never change. Both limits given replace both defaults; with only memory given, the
  // cpu limit stays at the default "1" while memory becomes 512Mi.
  const std::vector<Case> cases = {
      {"", "", defaultResources()},
      {"1500m", "4Gi",
       json::parse(R"({"requests":{"cpu":"50m","memory":"64Mi"},"limits":{"cpu":"1500m","memory":"4Gi"}})")},
      {"", "512Mi", json::parse(R"({"requests":{"cpu":"50m","memory":"64Mi"},"limits":{"cpu":"1","memory":"512Mi"}})")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cpu + "/" + k.memory);
    // The cpu and memory strings land in the limits as they are given, e.g. "1500m" and "4Gi".
    const drPodBodies b = buildDrPod("ns", "p", rev(), "Op1", steps, k.cpu, k.memory);
    EXPECT_EQ(b.Pod["spec"]["initContainers"][0]["resources"], k.want);
    EXPECT_EQ(b.Pod["spec"]["containers"][0]["resources"], k.want);
  }
}

// The work volume stays an emptyDir below 1 GiB and becomes a claim of whole
// GiB, rounded up, from 1 GiB on or when asked for.
TEST(DrPodBodies, WorkVolumeSizes) {
  struct Case {
    std::string name;
    int64_t bytes;
    bool ephemeral;
    std::string size;  // empty: an emptyDir
  };
  // Boundaries of the rounding: kGiB - 1 bytes stays an emptyDir, kGiB becomes 1Gi and kGiB + 1
  // rounds up to 2Gi. Ephemeral with no size still asks for 1Gi, the least gibCeil gives.
  const std::vector<Case> cases = {
      {"none", 0, false, ""},
      {"1 GiB less one byte", kGiB - 1, false, ""},
      {"exactly 1 GiB", kGiB, false, "1Gi"},
      {"1 GiB and one byte", kGiB + 1, false, "2Gi"},
      {"ephemeral, no size", 0, true, "1Gi"},
      {"ephemeral, 5 GiB", 5 * kGiB, true, "5Gi"},
  };
  const std::vector<backup::Step> steps = {{.Name = "a", .Image = "i", .Argv = {"true"}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    drPodBodies b = buildDrPod("ns", "p", rev(), "Op1", steps, "", "");
    // Options are applied to already built bodies and change them in place, so a case that asks
    // for nothing keeps buildDrPod's emptyDir.
    applyDrPodOptions(b, {.WorkBytes = k.bytes, .Ephemeral = k.ephemeral});
    // The work volume is expected first in the pod's volume list.
    const json& work = b.Pod["spec"]["volumes"][0];
    if (k.size.empty()) {
      EXPECT_EQ(work, json::parse(R"({"name":"work","emptyDir":{}})"));
      continue;
    }
    // An ephemeral claim template labelled with only the managed-by and DR markers, asking
    // ReadWriteOnce storage of the case's size.
    json want = json::parse(R"({"name": "work", "ephemeral": {"volumeClaimTemplate": {
      "metadata": {"labels": {"app.kubernetes.io/managed-by": "tavrin-agent", "platform.tavrin.io/dr": "true"}},
      "spec": {"accessModes": ["ReadWriteOnce"], "resources": {"requests": {"storage": ""}}}}}})");
    want["ephemeral"]["volumeClaimTemplate"]["spec"]["resources"]["requests"]["storage"] = k.size;
    EXPECT_EQ(work, want);
  }
}

// The options' labels go over both bodies, a given key winning.
TEST(DrPodBodies, OptionLabelsOverBothBodies) {
  const std::vector<backup::Step> steps = {{.Name = "a", .Image = "i", .Argv = {"true"}}};
  drPodBodies b = buildDrPod("ns", "p", rev(), "Op1", steps, "", "");
  // DrLabels sets managed-by, the DR marker, installation, pairing, role and, with a store, the
  // store label, each folded: "Pair_1" to "pair-1", "Main.DB" to "main-db". It sets no operation
  // label, so buildDrPod's dr-op value stays, while its role "op" is replaced by "pitr".
  applyDrPodOptions(b, {.Labels = DrLabels(rev(), "Pair_1", "Main.DB", kDrRolePitr)});
  const json want = json::parse(R"({
    "app.kubernetes.io/managed-by": "tavrin-agent",
    "platform.tavrin.io/dr": "true",
    "platform.tavrin.io/dr-op": "b3a244bc9d862670",
    "platform.tavrin.io/dr-pairing": "pair-1",
    "platform.tavrin.io/dr-role": "pitr",
    "platform.tavrin.io/dr-store": "main-db",
    "platform.tavrin.io/installation": "inst-1"})");
  EXPECT_EQ(b.Pod["metadata"]["labels"], want);
  EXPECT_EQ(b.Secret["metadata"]["labels"], want);
  // Without a store there is no store label at all.
  EXPECT_FALSE(DrLabels(rev(), "p", "", kDrRoleOp).contains(kDrStoreLabel));
}

TEST(DrPodNames, GeneratedAndFixed) {
  struct Case {
    std::string opId;
    std::string pattern;
  };
  // A generated name keeps the first eight characters of the operation id, folded: "op-123456789"
  // keeps "op-12345", "abcdefg-hij" cuts to "abcdefg-" and loses the trailing dash, and "!!!"
  // leaves nothing, giving a double dash. Six hex digits follow.
  const std::vector<Case> generated = {
      {"op-123456789", "tavrin-dr-op-12345-[0-9a-f]{6}"},
      {"abcdefg-hij", "tavrin-dr-abcdefg-[0-9a-f]{6}"},  // the cut's dash goes
      {"!!!", "tavrin-dr--[0-9a-f]{6}"},                 // nothing of the id is kept
  };
  for (const Case& k : generated) {
    auto name = drPodName(k.opId);
    // drPodName returns a result that can fail, so its error text is shown if it does.
    ASSERT_TRUE(name) << name.error().Text();
    EXPECT_THAT(*name, MatchesRegex(k.pattern)) << k.opId;
  }
  // The hex suffix is random, so two names for the same operation differ.
  EXPECT_NE(drPodName("op").value(), drPodName("op").value());

  // Unlike drPodName, PitrPodName has no random part: "Op_123456789" folds and cuts to "op-12345"
  // and "Main.DB" to "main-db", so one operation and store give one name.
  EXPECT_EQ(PitrPodName("Op_123456789", "Main.DB"), "tavrin-drpitr-op-12345-main-db");

  // The operation label: a label value whatever the id, ids that fold
  // alike apart.
  EXPECT_EQ(drOpLabelValue("op"), "037aeaeaf4bbf26d");
  EXPECT_EQ(drOpLabelValue("a/b"), "c14cddc033f64b9d");
  EXPECT_EQ(drOpLabelValue("a_b"), "648fa9b31bc7ff7e");
  // Even a long id of slashes, a newline and a control byte yields 16 hex digits.
  EXPECT_THAT(drOpLabelValue(std::string(300, '/') + "\n\x01"), MatchesRegex("[0-9a-f]{16}"));
  // Pitr names are cut to 63 characters: "tavrin-drpitr-op-" takes 17, so 46 of the 80 store
  // characters remain.
  EXPECT_EQ(PitrPodName("op", std::string(80, 's')), "tavrin-drpitr-op-" + std::string(63 - 17, 's'));
}

// tail trims whitespace at both ends, then keeps at most the last 600 bytes, marking a cut with a
// leading "…".
TEST(DrPodPieces, TailCutsAt600Bytes) {
  const std::string six(600, 'x');
  struct Case {
    std::string name, log, want;
  };
  // The 601 case shows which end goes: the leading "a" is dropped and the final 600 bytes kept; in
  // the exactly-600 case the newlines are trimmed first, so nothing is cut.
  const std::vector<Case> cases = {
      {"trimmed", "  \n ended badly \n", "ended badly"},
      {"empty", "", ""},
      {"exactly 600 after trimming", "\n" + six + "\n\n", six},
      {"601", "a" + six + "\n", "…" + six},
  };
  for (const Case& k : cases) EXPECT_EQ(tail(k.log), k.want) << k.name;
}

// joinErrors gives success for no errors and the very error for one; for several, their texts
// joined one per line with trailing newlines trimmed, and the joined error still matches the first
// by Is.
TEST(DrPodPieces, JoinedFailuresOnePerLine) {
  EXPECT_TRUE(joinErrors({}));
  // The text ends in a newline; the two-error text below shows such newlines trimmed before
  // joining.
  const Error only("delete a: 403 Forbidden: {}\n");
  auto one = joinErrors({only});
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().SameAs(only));
  auto two = joinErrors({only, Error("delete b: 409 Conflict: {}\n")});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Text(), "delete a: 403 Forbidden: {}\ndelete b: 409 Conflict: {}");
  EXPECT_TRUE(Is(two.error(), only));
}

TEST(DrPodPieces, GibCeil) {
  // gibCeil rounds bytes up to whole GiB with 1 as the least: 0 and kGiB give 1, kGiB + 1 gives 2,
  // 3 * kGiB - 1 gives 3.
  EXPECT_EQ(gibCeil(0), 1);
  EXPECT_EQ(gibCeil(kGiB), 1);
  EXPECT_EQ(gibCeil(kGiB + 1), 2);
  EXPECT_EQ(gibCeil(3 * kGiB - 1), 3);
  // claimVolume names a claim's pod volume as "pvc-" and the claim name folded, "Data_Files" to
  // "data-files".
  EXPECT_EQ(claimVolume("Data_Files"), "pvc-data-files");
}

// The runs that never reach the cluster.
TEST(DrPodRun, RefusedBeforeAnythingIsMade) {
  // An engine with no API client refuses at once.
  Engine none{Options{}};
  const std::vector<backup::Step> steps = {{.Name = "a", .Image = "i", .Argv = {"true"}}};
  // RunDrStepsLogs takes a context, the revision, the operation id, the steps and options.
  auto noClient = none.DrPort()->RunDrStepsLogs(Context::Background(), rev(), "op", steps, {});
  ASSERT_FALSE(noClient);
  EXPECT_EQ(noClient.error().Text(), "dr pod: no cluster client");
  // Each refusal in this test is typed DrPodNotCreated, matching the test's claim that nothing was
  // made.
  EXPECT_NE(As<DrPodNotCreated>(noClient.error()), nullptr);

  Options o;
  // A client aimed at port 1 on the loopback address, which these runs expect never to answer.
  o.API = std::make_shared<const k8sapi::Client>("https://127.0.0.1:1", "t", "ns", "");
  Engine e(o);
  // With no steps the run is refused as empty although the cluster cannot be reached, so the empty
  // check comes before any request.
  auto empty = e.DrPort()->RunDrStepsLogs(Context::Background(), rev(), "op", {}, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "dr pod: nothing to run");
  EXPECT_NE(As<DrPodNotCreated>(empty.error()), nullptr);

  // No namespace without the cluster: still nothing made.
  auto unresolved = e.DrPort()->RunDrStepsLogs(Context::Background(), rev(), "op", steps, {});
  ASSERT_FALSE(unresolved);
  // The namespace is resolved for the folded installation name, "inst-1", and the request's
  // failure follows the colon.
  EXPECT_THAT(unresolved.error().Text(), ::testing::StartsWith("resolve namespace for inst-1: "));
  EXPECT_NE(As<DrPodNotCreated>(unresolved.error()), nullptr);
}

// A DR step pod that cannot start: given up on, naming the reason from the
// pod's status, once it is clear it will not start (at once for an image
// that cannot be pulled, past the grace for the scheduler and the volumes),
// and its pod and Secret are deleted.
class PodStarts : public fakeapi::FakeClusterTest {
 protected:
  // Every case's timing follows from this 20 s pause between reads of the pod.
  PodStarts() { opts.PollInterval = std::chrono::seconds(20); }

  // The pod's status and events as time goes on: called before each read of
  // the pod with the time since the run began.
  using script = std::function<void(fakeapi::FakeAPI&, const std::string& podPath, const fakeapi::json& pod, Duration)>;

  // Patches the pod with the given status on every read from `from` on; reads before it leave the
  // pod as it is.
  static script status(fakeapi::json patch, Duration from = Duration::zero()) {
    return [patch = std::move(patch), from](fakeapi::FakeAPI& api, const std::string& path, const fakeapi::json&,
                                            Duration at) {
      if (at >= from) api.Patch(path, patch);
    };
  }
  // A status in which one container named "step", under the given list, waits with the given
  // reason and message.
  static fakeapi::json waitingIn(const std::string& list, const std::string& image, const std::string& reason,
                                 const std::string& message) {
    return {{"status",
             {{list,
               {{{"name", "step"},
                 {"image", image},
                 {"state", {{"waiting", {{"reason", reason}, {"message", message}}}}}}}}}}};
  }
  // The PodScheduled condition; when false it carries the Unschedulable reason and message that
  // the expected errors quote.
  static fakeapi::json scheduled(bool yes) {
    fakeapi::json c = {{"type", "PodScheduled"}, {"status", yes ? "True" : "False"}};
    if (!yes) {
      c["reason"] = "Unschedulable";
      c["message"] = "0/1 nodes are available: 1 Insufficient memory.";
    }
    return {{"status", {{"conditions", {c}}}}};
  }
  // A pod on a node whose container waits to be made, and a mount failure
  // event of `uid` (empty: the pod's own), counted `count(at)` times.
  static script mounting(std::function<int64_t(Duration)> count, std::string uid = "") {
    // Each read marks the pod as placed on a node, its container still being created, and rewrites
    // one event at a fixed path, so only its count changes between reads. The event's message ends
    // in a newline that the expected error lacks.
    return [count = std::move(count), uid](fakeapi::FakeAPI& api, const std::string& path, const fakeapi::json& pod,
                                           Duration at) {
      api.Patch(path, {{"spec", {{"nodeName", "node-a"}}},
                       {"status",
                        {{"containerStatuses",
                          {{{"name", "step"}, {"state", {{"waiting", {{"reason", "ContainerCreating"}}}}}}}}}}});
      const std::string name = pod["metadata"]["name"];
      api.Put(
          eventsPath(kNs) + "/" + name + ".mount",
          {{"metadata", {{"name", name + ".mount"}, {"namespace", kNs}}},
           {"involvedObject",
            {{"kind", "Pod"}, {"name", name}, {"uid", uid.empty() ? pod["metadata"]["uid"].get<std::string>() : uid}}},
           {"type", "Warning"},
           {"reason", "FailedMount"},
           {"message", "MountVolume.SetUp failed for volume \"data\" : claim \"data\" not found\n"},
           {"count", count(at)}});
    };
  }
  // Runs a then b on each read, so where both patch the same field b's patch lands last.
  static script both(script a, script b) {
    return [a = std::move(a), b = std::move(b)](fakeapi::FakeAPI& api, const std::string& path,
                                                const fakeapi::json& pod, Duration at) {
      a(api, path, pod, at);
      b(api, path, pod, at);
    };
  }
};

TEST_F(PodStarts, PodsThatCannotStartAreGivenUpOn) {
  using namespace std::chrono_literals;
  // A Succeeded phase ends a run without error.
  const fakeapi::json done = {{"status", {{"phase", "Succeeded"}}}};
  const std::string kPrefix = R"(image "i:1" of container step cannot be pulled: ErrImagePull: )";
  // kPrefix plus kLong is exactly 600 bytes, the length the reason is cut at; unlike tail, the
  // reason keeps its start and marks a cut with a trailing "…".
  const std::string kLong(600 - kPrefix.size(), 'x');
  const std::string kReason600 = kPrefix + kLong;
  struct Case {
    std::string name;
    script run;
    std::string error;  // after "dr pod <name> cannot start: "; empty: the run succeeds
    Duration at;        // when the run ends
  };
  // Image and create errors end the run at the first read, at 0s. Unschedulable: the read at 180s
  // still waits, 200s gives up. Mounts count as failing only while the event's count grows: with 1
  // + at/120s it grows at 120s and 240s, and only 240s is past the grace, while a count stuck at 1
  // waits until done at 400s.
  const std::vector<Case> cases = {
      {"an init container's image not pulled",
       status(waitingIn("initContainerStatuses", "reg.example/nosuch:1", "ErrImagePull", "failed to resolve")),
       R"(image "reg.example/nosuch:1" of container step cannot be pulled: ErrImagePull: failed to resolve)", 0s},
      {"backing off the container's image",
       status(waitingIn("containerStatuses", "reg.example/nosuch:1", "ImagePullBackOff", "Back-off pulling image")),
       R"(image "reg.example/nosuch:1" of container step cannot be pulled: ImagePullBackOff: Back-off pulling image)",
       0s},
      {"no image name", status(waitingIn("containerStatuses", "Bad Name", "InvalidImageName", "")),
       R"(image "Bad Name" of container step cannot be pulled: InvalidImageName)", 0s},
      {"an image never pulled",
       status(waitingIn("containerStatuses", "i:1", "ErrImageNeverPull",
                        R"(Container image "i:1" is not present with pull policy of Never)")),
       R"(image "i:1" of container step cannot be pulled: ErrImageNeverPull: Container image "i:1" is not present )"
       "with pull policy of Never",
       0s},
      {"a container that cannot be created",
       status(waitingIn("initContainerStatuses", "i:1", "CreateContainerConfigError",
                        "couldn't find key PGPASSWORD in Secret shop-1/tavrin-dr-op-s")),
       "container step cannot be created: CreateContainerConfigError: couldn't find key PGPASSWORD in Secret "
       "shop-1/tavrin-dr-op-s",
       0s},
      // The reason is cut at 600 bytes.
      {"a reason of 600 bytes", status(waitingIn("containerStatuses", "i:1", "ErrImagePull", kLong)), kReason600, 0s},
      {"a reason of 601 bytes", status(waitingIn("containerStatuses", "i:1", "ErrImagePull", kLong + "y")),
       kReason600 + "…", 0s},
      // Read every 20 s: still waiting at exactly 3m0s, given up on at 3m20s.
      {"unschedulable past the grace", status(scheduled(false)),
       "not scheduled for 3m0s: Unschedulable: 0/1 nodes are available: 1 Insufficient memory.", 200s},
      {"placed for a while in between",
       [](fakeapi::FakeAPI& api, const std::string& path, const fakeapi::json&, Duration at) {
         // Scheduled only on the reads at 100s, 120s and 140s; the grace restarts at 160s, when
         // the pod is unscheduled again, so 340s is exactly 3m0s and 360s gives up.
         api.Patch(path, scheduled(at >= 100s && at < 150s));
       },
       "not scheduled for 3m0s: Unschedulable: 0/1 nodes are available: 1 Insufficient memory.", 360s},
      // Reported again every two minutes: seen at 0, again at 2m0s and 4m0s.
      {"volumes failing past the grace", mounting([](Duration at) { return 1 + at / 120s; }),
       R"(volumes not mounted for 3m0s: FailedMount: MountVolume.SetUp failed for volume "data" : claim "data" not found)",
       240s},
      {"a mount failure that passed", both(mounting([](Duration) { return 1; }), status(done, 400s)), "", 400s},
      // A container has run: the volumes are mounted, whatever events say.
      {"mount failures once a step ran",
       both(both(mounting([](Duration at) { return 1 + at / 60s; }),
                 status({{"status",
                          {{"initContainerStatuses",
                            {{{"name", "first"}, {"state", {{"terminated", {{"exitCode", 0}}}}}}}}}}})),
            status(done, 400s)),
       "", 400s},
      {"an earlier pod's mount failures",
       both(mounting([](Duration at) { return 1 + at / 60s; }, "uid-earlier"), status(done, 400s)), "", 400s},
      {"unschedulable for a while", both(status(scheduled(false)), status(done, 160s)), "", 160s},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // elapsed() runs on across cases, so each case measures from its own start.
    const Duration begin = elapsed();
    // Each hook call sees a request before the fake answers it; returning nullopt lets the fake
    // answer as usual, so a script's patch is already in the pod the engine reads.
    api.Hook([&](const fakeapi::Request& r) -> std::optional<fakeapi::Answer> {
      const std::string prefix = podPath("tavrin-dr-op-s-");
      // Only GETs of the pod itself run the script: a further slash after the name would make it a
      // subresource path.
      if (r.method != "GET" || !r.path.starts_with(prefix) || r.path.find('/', prefix.size()) != std::string::npos) {
        return std::nullopt;
      }
      if (auto pod = api.Object(r.path)) k.run(api, r.path, *pod, elapsed() - begin);
      return std::nullopt;
    });
    // A single step named "step", so the pod's one container matches the name the status scripts
    // use.
    auto logs =
        Engine(opts).DrPort()->RunDrStepsLogs(bg, rev, "op-s", {{.Name = "step", .Image = "i", .Argv = {"true"}}}, {});
    EXPECT_EQ(elapsed() - begin, k.at);
    const std::vector<std::string> deleted = api.Lines("DELETE");
    if (k.error.empty()) {
      EXPECT_TRUE(logs) << logs.error().Text();
    } else {
      ASSERT_FALSE(logs);
      EXPECT_THAT(logs.error().Text(), MatchesRegex("dr pod tavrin-dr-op-s-[0-9a-f]{6} cannot start: .*"));
      // 15 is the length of " cannot start: ", so what follows is the case's reason alone.
      EXPECT_EQ(logs.error().Text().substr(logs.error().Text().find(" cannot start: ") + 15), k.error);
    }
    // Whatever way it ended, neither the pod nor its Secret is left.
    EXPECT_THAT(api.Paths(podPath("")), ::testing::IsEmpty());
    EXPECT_THAT(api.Paths(secretPath("")), ::testing::IsEmpty());
    // The hook captures this case by reference, so it is cleared before the next case's run.
    api.Hook(nullptr);
  }
}

// Toolbox pods share the wait: each attempt whose image cannot be pulled, or
// whose container cannot be created, ends at once, where it would have waited
// out the toolbox's five minutes.
TEST_F(PodStarts, AToolboxPodThatCannotStart) {
  using namespace std::chrono_literals;
  // A shorter pause between toolbox reads than the 20 s of the DR cases.
  opts.PollInterval = 5s;
  struct Case {
    std::string reason, message, error;
  };
  const std::vector<Case> cases = {
      {"ErrImagePull", "not found",
       R"(image "reg.example/psql:1" of container toolbox cannot be pulled: ErrImagePull: not found)"},
      {"CreateContainerConfigError", "secret \"x\" not found",
       R"(container toolbox cannot be created: CreateContainerConfigError: secret "x" not found)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reason);
    const Duration begin = elapsed();
    // PATCH lines of earlier cases are left out of this case's count.
    const size_t before = api.Lines("PATCH").size();
    api.Hook([&](const fakeapi::Request& r) -> std::optional<fakeapi::Answer> {
      const std::string prefix = podPath(kToolboxPodPrefix);
      // Every GET of a toolbox pod makes its container wait with the case's reason, so each
      // attempt sees the failure on its first read.
      if (r.method == "GET" && r.path.starts_with(prefix)) {
        api.Patch(r.path, {{"status",
                            {{"containerStatuses",
                              {{{"name", "toolbox"},
                                {"image", "reg.example/psql:1"},
                                {"state", {{"waiting", {{"reason", k.reason}, {"message", k.message}}}}}}}}}}});
      }
      return std::nullopt;
    });
    // The toolbox is reached through detail::Parts built from the same options, with one command
    // described as "create role".
    Status st = detail::Parts(opts).toolbox.runToolbox(bg, std::string(kNs), "reg.example/psql:1",
                                                       {{.Argv = {"psql"}, .Desc = "create role"}});
    ASSERT_FALSE(st);
    // The command's description leads the error, then the same wording as a DR pod's start
    // failure.
    EXPECT_EQ(st.error().Text(), "create role: cannot start: " + k.error);
    // Six attempts, each given up on at its first read; only the pauses
    // between them (5 s, 10 s, ... 30 s) took time.
    EXPECT_EQ(elapsed() - begin, 105s);
    size_t applied = 0;
    const std::vector<std::string> patches = api.Lines("PATCH");
    // Counts PATCH lines on toolbox pod paths: six are expected, one for each attempt.
    for (size_t i = before; i < patches.size(); ++i) {
      applied += patches[i].starts_with("PATCH " + podPath(kToolboxPodPrefix));
    }
    EXPECT_EQ(applied, 6u);
    EXPECT_THAT(api.Paths(podPath("")), ::testing::IsEmpty());
    EXPECT_THAT(api.Paths(secretPath("")), ::testing::IsEmpty());
    api.Hook(nullptr);
  }
}

// Events out of the agent's reach leave the wait as it was.
TEST_F(PodStarts, EventsThatCannotBeRead) {
  using namespace std::chrono_literals;
  // Listing events fails with 403 while the pod still shows mount failures growing every 60 s; the
  // run waits on as if no event were seen and ends when the pod succeeds at 400s.
  api.Hook([&](const fakeapi::Request& r) -> std::optional<fakeapi::Answer> {
    if (r.path == eventsPath(kNs)) return fakeapi::Answer{403, "events are not yours"};
    const std::string prefix = podPath("tavrin-dr-op-e-");
    if (r.method == "GET" && r.path.starts_with(prefix) && r.path.find('/', prefix.size()) == std::string::npos) {
      if (auto pod = api.Object(r.path)) {
        // The event is written straight into the fake, not through the API, so it exists although
        // the engine cannot list it; elapsed() is passed as is since this test expects its clock
        // to read 400s at the end.
        PodStarts::mounting([](Duration at) { return 1 + at / 60s; })(api, r.path, *pod, elapsed());
        if (elapsed() >= 400s) api.Patch(r.path, {{"status", {{"phase", "Succeeded"}}}});
      }
    }
    return std::nullopt;
  });
  auto logs =
      Engine(opts).DrPort()->RunDrStepsLogs(bg, rev, "op-e", {{.Name = "step", .Image = "i", .Argv = {"true"}}}, {});
  ASSERT_TRUE(logs) << logs.error().Text();
  EXPECT_EQ(elapsed(), 400s);
  // The engine did ask for the events; the 403 answer is what left the wait unchanged.
  EXPECT_THAT(api.Lines("GET"), ::testing::Contains("GET " + eventsPath(kNs)));
}
}  // namespace
}  // namespace tavrin::k8s::drpods_test
