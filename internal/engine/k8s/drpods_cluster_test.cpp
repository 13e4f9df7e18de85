// DR step pods on the real test cluster: steps run in order with their
// secrets reaching them only through the pod's Secret, every log comes back,
// failures quote their step's log tail, and the pod and its Secret are gone
// whatever way the run ends. Then the dump snapshot of a PostgreSQL store,
// built by the backup toolkit, run against a real server in a pod.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/backup/clustersteps.h"
#include "internal/backup/restic.h"
#include "internal/base/encoding.h"
#include "internal/base/process.h"
#include "internal/engine/k8s/drpods.h"
#include "internal/engine/k8s/engine.h"
#include "internal/engine/k8s/parts.h"
#include "internal/engine/k8s/pods.h"
#include "testing/k8skit/dr_cluster.h"

namespace tavrin::k8s::drtest::drpods_test {
namespace {

// A cluster test whose pause between two polls first reads the run's pod and
// Secret back from the cluster, as the admin.
class DrPodTest : public ClusterTest {
 protected:
  Options watching() {
    Options o = drOptions(api, state);
    o.Sleep = [this](const Context& ctx, Duration d) {
      capture();
      return ctx.Sleep(d);
    };
    return o;
  }
  void capture() {
    if (seenPod) return;
    auto pods = cluster->Call("GET", podsPath(ns->Name()) + "?labelSelector=" + QueryEscape(kDrLabel + "=true"));
    if (!pods || pods->value("items", json::array()).empty()) return;
    seenPod = (*pods)["items"][0];
    seenSecret = readObject(
        *cluster, k8sapi::EnvSecretPath(ns->Name()) + "/" + (*seenPod)["metadata"]["name"].get<std::string>());
  }
  std::string seenName() const { return seenPod ? (*seenPod)["metadata"]["name"].get<std::string>() : ""; }
  // The pod body the engine applied since `from`, as the apiserver's audit
  // log recorded the request: what the engine wrote, before the scheduler
  // or the kubelet added to it.
  json appliedPod(std::streamoff from, const std::string& account = "agent") const {
    for (const json& rec : auditedRequests(*cluster, from, ns->Name(), account, "patch")) {
      if (rec.value("/objectRef/resource"_json_pointer, std::string()) == "pods" &&
          rec.value("/objectRef/name"_json_pointer, std::string()) == seenName()) {
        return rec.value("requestObject", json());
      }
    }
    return nullptr;
  }

  std::optional<json> seenPod, seenSecret;
};

backup::Step step(std::string name, std::string script, std::map<std::string, std::string> env = {},
                  std::string stdinText = "") {
  return {.Name = std::move(name),
          .Image = "tavrin.test/busybox:1",
          .Argv = {"sh", "-c", std::move(script)},
          .Env = std::move(env),
          .Stdin = std::move(stdinText)};
}

TEST_F(DrPodTest, StepsRunInOrderWithTheirSecretsAndEveryLogComesBack) {
  auto parts = std::make_shared<detail::Parts>(watching());
  Engine e(parts);
  const std::vector<backup::Step> steps = {
      step("first", R"(echo "first $GREETING"; echo one > /work/a)",
           {{"GREETING", "hello world"}, {"DB_PASSWORD", "s3cr3t-pw-xyz"}}),
      // The standard input reaches the program through the shell wrapper.
      step("stdin", R"sh(cat > /snap/b; echo "got $(cat /snap/b)")sh", {}, "piped-secret-text"),
      step("last", R"(cat /work/a /work/b; echo; echo "${#DB_PASSWORD}")", {{"DB_PASSWORD", "s3cr3t-pw-xyz"}}),
  };
  const auto from = auditEnd(*cluster);
  auto logs = e.DrPort()->RunDrStepsLogs(bg, rev, "Op-1", steps, {});
  ASSERT_TRUE(logs) << logs.error().Text();
  EXPECT_EQ(*logs, (backup::StepLogs{{"first", "first hello world\n"},
                                     {"stdin", "got piped-secret-text\n"},
                                     {"last", "one\npiped-secret-text\n13\n"}}));

  // The pod as the cluster held it: the values are only in the Secret.
  ASSERT_TRUE(seenPod && seenSecret);
  EXPECT_THAT(seenName(), ::testing::MatchesRegex("tavrin-dr-op-1-[0-9a-f]{6}"));
  const std::string podText = seenPod->dump();
  for (const char* secret : {"s3cr3t-pw-xyz", "hello world", "piped-secret-text"}) {
    EXPECT_THAT(podText, Not(HasSubstr(secret))) << secret;
  }
  const json& inits = (*seenPod)["spec"]["initContainers"];
  EXPECT_EQ(inits[0]["env"][0],
            json::parse(R"({"name":"DB_PASSWORD","valueFrom":{"secretKeyRef":{"key":"s0-DB_PASSWORD","name":")" +
                        seenName() + R"("}}})"));
  EXPECT_EQ(inits[1]["command"][2], "exec \"$@\" < /dr-stdin/s1-stdin");
  EXPECT_EQ((*seenPod)["metadata"]["labels"][kInstallationLabel], InstallationName(rev));
  // Both carry the operation, found again by an agent that did not start
  // them.
  EXPECT_EQ((*seenPod)["metadata"]["labels"][kDrOpLabel], drOpLabelValue("Op-1"));
  EXPECT_EQ((*seenSecret)["metadata"]["labels"][kDrOpLabel], drOpLabelValue("Op-1"));
  // Without a claim the pod is left to the scheduler.
  const json applied = appliedPod(from);
  ASSERT_TRUE(applied.is_object());
  EXPECT_FALSE(applied["spec"].contains("nodeName"));
  std::map<std::string, std::string> data;
  for (const auto& [k, v] : (*seenSecret)["data"].items()) data[k] = Base64Decode(v.get<std::string>()).value();
  EXPECT_EQ(data, (std::map<std::string, std::string>{{"s0-DB_PASSWORD", "s3cr3t-pw-xyz"},
                                                      {"s0-GREETING", "hello world"},
                                                      {"s1-stdin", "piped-secret-text"},
                                                      {"s2-DB_PASSWORD", "s3cr3t-pw-xyz"}}));
  expectGone(seenName());

  // The last step's log, also when it printed nothing.
  auto last = parts->drWork.RunDrSteps(bg, rev, "Op-2", {step("a", "echo hi"), step("quiet", "true")});
  ASSERT_TRUE(last) << last.error().Text();
  EXPECT_EQ(*last, "");
}

// A failing step ends the run: the later steps never start, the error quotes
// the failed step's trimmed log (its last 600 bytes after "…" when longer,
// its secrets masked) and carries every log that could be read.
TEST_F(DrPodTest, AFailedStepQuotesItsLogTail) {
  const std::string x600(600, 'x');
  struct Case {
    std::string name;
    std::string script;  // of the failing step
    bool last;           // the failing step is the pod's container
    std::string quote;
  };
  const std::vector<Case> cases = {
      {"600 bytes after trimming", "echo; printf %s " + x600 + "; echo; echo; exit 2", false, x600},
      {"601 bytes", "printf %s y" + x600 + "; exit 2", false, "…" + x600},
      {"secret echoed", R"(echo "password is $DB_PASSWORD"; exit 2)", false, "password is ***"},
      {"the last step", "echo 'last one broke' >&2; exit 3", true, "last one broke"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    seenPod.reset();
    Engine e(watching());
    std::vector<backup::Step> steps = {step("ok", "echo fine"),
                                       step("fail", k.script, {{"DB_PASSWORD", "hunter2-db-pw"}})};
    if (!k.last) steps.push_back(step("never", "echo never"));
    auto logs = e.DrPort()->RunDrStepsLogs(bg, rev, "op-f", steps, {});
    ASSERT_FALSE(logs);
    EXPECT_EQ(logs.error().Text(), "step fail failed: " + k.quote);
    const backup::StepFailure* failure = As<backup::StepFailure>(logs.error());
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(As<DrPodNotCreated>(logs.error()), nullptr);
    EXPECT_EQ(failure->Step, "fail");
    EXPECT_EQ(failure->Logs.at("ok"), "fine\n");
    EXPECT_TRUE(failure->Logs.contains("fail"));
    EXPECT_FALSE(failure->Logs.contains("never"));
    ASSERT_TRUE(seenPod);
    expectGone(seenName());
  }
  // Through the one-result call the logs are dropped.
  detail::Parts parts(watching());
  auto last = parts.drWork.RunDrSteps(bg, rev, "op-g", {step("boom", "exit 1")});
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Text(), "step boom failed: ");
}

// A run that does not end in time, one its caller cancels, and one whose
// image cannot be pulled: nothing is left behind either way.
TEST_F(DrPodTest, DeadlineAndCancellationCleanUp) {
  const std::vector<backup::Step> slow = {step("slow", "trap 'exit 0' TERM; sleep 3600 & wait")};
  {
    TimePoint clock = SystemNow();
    Options o = watching();
    o.Now = [&] { return clock; };
    o.Sleep = [&](const Context& ctx, Duration) {
      capture();
      clock += 40min;
      return ctx.Sleep(100ms);
    };
    Engine e(o);
    auto logs = e.DrPort()->RunDrStepsLogs(bg, rev, "op-slow", slow, {.Name = "tavrin-dr-slow"});
    ASSERT_FALSE(logs);
    EXPECT_EQ(logs.error().Text(), "dr pod tavrin-dr-slow did not finish within 2h0m0s");
    EXPECT_EQ(As<backup::StepFailure>(logs.error()), nullptr);
    // The pod ran: its steps may have changed what they mount.
    EXPECT_EQ(As<DrPodNotCreated>(logs.error()), nullptr);
    expectGone("tavrin-dr-slow");
  }
  {
    seenPod.reset();
    auto [ctx, cancel] = WithCancel(bg);
    Options o = watching();
    o.Sleep = [&, cancel = cancel](const Context&, Duration) {
      capture();
      cancel();
      return false;
    };
    Engine e(o);
    auto logs = e.DrPort()->RunDrStepsLogs(ctx, rev, "op-cancel", slow, {});
    ASSERT_FALSE(logs);
    EXPECT_TRUE(Is(logs.error(), ErrCanceled)) << logs.error().Text();
    ASSERT_TRUE(seenPod);
    expectGone(seenName());
  }
  {
    // Given up on as soon as the pod's status says so, long before the
    // grace of a pod that waits for a node or a volume.
    seenPod.reset();
    Engine e(watching());
    backup::Step missing = step("fetch", "echo never");
    missing.Image = "tavrin.test/no-such-image:404";
    const TimePoint start = SystemNow();
    auto logs = e.DrPort()->RunDrStepsLogs(bg, rev, "op-pull", {missing, step("after", "echo never")}, {});
    ASSERT_FALSE(logs);
    EXPECT_LT(SystemNow() - start, Duration(kPodStartGrace));
    EXPECT_THAT(logs.error().Text(),
                ::testing::MatchesRegex("dr pod tavrin-dr-op-pull-[0-9a-f]{6} cannot start: image "
                                        "\"tavrin.test/no-such-image:404\" of container fetch cannot be pulled: "
                                        "(ErrImagePull|ImagePullBackOff): .*no-such-image.*"));
    ASSERT_TRUE(seenPod);
    expectGone(seenName());
  }
}

// A pod left under a fixed name by an earlier run is deleted and waited out;
// one that does not go away stops the run before anything is made.
TEST_F(DrPodTest, FixedNameLeftFromAnEarlierRun) {
  const std::string pods = podsPath(ns->Name());
  const std::string left = PitrPodName("op1", "main");
  ASSERT_TRUE(startPod(*cluster, ns->Name(), busyboxPod(*cluster, left, "sleep 3600 & wait"), "Running"));
  Engine e(drOptions(api, state));
  auto logs = e.DrPort()->RunDrStepsLogs(
      bg, rev, "op1", {step("again", "echo second run")},
      {.Labels = DrLabels(rev, "p1", "main", kDrRolePitr), .Ephemeral = false, .Name = left});
  ASSERT_TRUE(logs) << logs.error().Text();
  EXPECT_EQ(logs->at("again"), "second run\n");
  expectGone(left);

  // A finalizer keeps this one.
  const std::string stuck = PitrPodName("op2", "main");
  json pod = busyboxPod(*cluster, stuck, "sleep 3600 & wait");
  pod["metadata"]["finalizers"] = {"tavrin.test/hold"};
  ASSERT_TRUE(startPod(*cluster, ns->Name(), pod, "Running"));
  TimePoint clock = SystemNow();
  Options o = drOptions(api, state);
  o.Now = [&] { return clock; };
  o.Sleep = [&](const Context& ctx, Duration) {
    clock += 30s;
    return ctx.Sleep(50ms);
  };
  auto refused = Engine(o).DrPort()->RunDrStepsLogs(bg, rev, "op2", {step("never", "echo never")}, {.Name = stuck});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "dr pod " + stuck + " is left from an earlier run: " + stuck + " is still there after 2m0s");
  EXPECT_FALSE(readObject(*cluster, k8sapi::EnvSecretPath(ns->Name()) + "/" + stuck));
  ASSERT_TRUE(cluster->Request("PATCH", pods + "/" + stuck, R"({"metadata":{"finalizers":null}})",
                               "application/merge-patch+json"));
}

// What an agent killed in the middle of an operation left: removing the
// operation's DR pods takes them, running or ended, with their Secrets and a
// Secret whose pod went already, and returns once they are gone; another
// operation's pod stays. The sweep takes that one, as no run of this engine
// uses it, and leaves the pod of the run under way alone.
TEST_F(DrPodTest, AnOperationsPodsAreRemovedAndTheSweepSparesTheRunUnderWay) {
  const std::string mine = ns->Name();
  auto left = [&](const std::string& name, const std::string& op, const std::string& script,
                  const std::string& phase) -> Status {
    LabelMap labels = DrLabels(rev, "p1", "", kDrRoleOp);
    labels[kDrOpLabel] = drOpLabelValue(op);
    if (!phase.empty()) TAVRIN_TRY(startPod(*cluster, mine, busyboxPod(*cluster, name, script, labels), phase));
    TAVRIN_TRY(
        cluster->Call("POST", k8sapi::EnvSecretPath(mine),
                      {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", name}, {"labels", labels}}}}));
    return {};
  };
  ASSERT_TRUE(left("cut-running", "op-cut", "sleep 3600 & wait", "Running"));
  ASSERT_TRUE(left("cut-ended", "op-cut", "true", "Succeeded"));
  ASSERT_TRUE(left("cut-lone", "op-cut", "", ""));
  ASSERT_TRUE(left("other-running", "op-other", "sleep 3600 & wait", "Running"));

  // The sweep comes once, at a pause of the run while its pod is there.
  Engine* running = nullptr;
  std::string runPod;
  std::optional<Status> swept;
  Options o = drOptions(api, state);
  o.Sleep = [&](const Context& ctx, Duration d) {
    const std::string selector = kDrOpLabel + "=" + drOpLabelValue("op-next");
    auto pods = cluster->Call("GET", podsPath(mine) + "?labelSelector=" + QueryEscape(selector));
    if (!swept && pods && !(*pods)["items"].empty()) {
      runPod = (*pods)["items"][0]["metadata"]["name"];
      swept = running->DrPort()->SweepDrPods(bg, rev);
    }
    return ctx.Sleep(d);
  };
  Engine e(o);
  running = &e;

  auto removal = e.DrPort()->RemoveOperationPods(bg, rev, "op-cut");
  ASSERT_TRUE(removal) << removal.error().Text();
  EXPECT_THAT(removal->Removed, ElementsAre("cut-ended", "cut-running", "cut-lone"));
  EXPECT_THAT(removal->Failed, ::testing::IsEmpty());
  for (const char* gone : {"cut-ended", "cut-running"}) {
    EXPECT_FALSE(readObject(*cluster, podsPath(mine) + "/" + gone)) << gone;
  }
  for (const char* gone : {"cut-ended", "cut-running", "cut-lone"}) {
    EXPECT_FALSE(readObject(*cluster, k8sapi::EnvSecretPath(mine) + "/" + gone)) << gone;
  }
  EXPECT_TRUE(readObject(*cluster, podsPath(mine) + "/other-running"));

  auto logs = e.DrPort()->RunDrStepsLogs(bg, rev, "op-next", {step("survive", "sleep 3; echo survived")}, {});
  ASSERT_TRUE(logs) << logs.error().Text();
  EXPECT_EQ(logs->at("survive"), "survived\n");
  ASSERT_TRUE(swept);
  EXPECT_TRUE(*swept) << swept->error().Text();
  expectGone("other-running");
  expectGone(runPod);
}

// Writes the cluster refuses: nothing of the run is left behind.
TEST_F(DrPodTest, RefusedWritesLeaveNothing) {
  const json resolve = rule({std::string(k8sapi::kPlatformGroup)}, {"installations"}, {"get"});
  struct Case {
    std::string account;
    json rules;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"nosecrets", json::array({resolve}), "dr pod secret: apply tavrin-dr-op-r-"},
      {"nopods", json::array({resolve, rule({""}, {"secrets"}, {"get", "create", "patch", "delete"})}),
       "dr pod: apply tavrin-dr-op-r-"},
  };
  const std::vector<backup::Step> steps = {step("a", "echo never", {{"DB_PASSWORD", "never-shown"}})};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.account);
    auto client = clientFor(*cluster, ns->Name(), k.account, k.rules, true);
    ASSERT_TRUE(client);
    auto logs = Engine(drOptions(client, state)).DrPort()->RunDrStepsLogs(bg, rev, "op-r", steps, {});
    ASSERT_FALSE(logs);
    EXPECT_THAT(logs.error().Text(), StartsWith(k.prefix));
    EXPECT_THAT(logs.error().Text(), HasSubstr(": 403 Forbidden: "));
    EXPECT_NE(As<DrPodNotCreated>(logs.error()), nullptr);
    const std::string selector = "?labelSelector=" + QueryEscape(kDrLabel + "=true");
    auto secrets = cluster->Call("GET", k8sapi::EnvSecretPath(ns->Name()) + selector);
    ASSERT_TRUE(secrets);
    EXPECT_EQ((*secrets)["items"].size(), 0u);
    auto pods = cluster->Call("GET", podsPath(ns->Name()) + selector);
    ASSERT_TRUE(pods);
    EXPECT_EQ((*pods)["items"].size(), 0u);
  }
}

// Records every log record.
class RecordingHandler final : public log::Handler {
 public:
  bool Enabled(const Context&, log::Level) const override { return true; }
  Status Handle(const Context&, const log::Record& rec) override {
    std::lock_guard lk(mu);
    records.push_back(rec);
    return {};
  }
  std::shared_ptr<log::Handler> WithAttrs(const std::vector<log::Attr>&) const override { return nullptr; }
  std::string attr(size_t i, const std::string& key) {
    std::lock_guard lk(mu);
    for (const log::Attr& a : records.at(i).attrs) {
      if (a.key == key) return a.value.Text();
    }
    return {};
  }
  std::mutex mu;
  std::vector<log::Record> records;
};

// The pull secrets of a DR pod, the node of the pod that already mounts the
// claim it needs, and that claim read-only below /files/.
TEST_F(DrPodTest, PullSecretsNodePinningAndReadOnlyFiles) {
  testkit::TestNamespace agentNs(*cluster, "drpod-agent");
  ASSERT_TRUE(agentNs.ok()) << agentNs.error();
  const std::string config = R"({"auths":{"reg.example":{"auth":"dTpw","username":"u","password":"p"}}})";
  ASSERT_TRUE(cluster->Call("POST", k8sapi::EnvSecretPath(agentNs.Name()),
                            {{"apiVersion", "v1"},
                             {"kind", "Secret"},
                             {"metadata", {{"name", "agent-pull"}}},
                             {"type", "kubernetes.io/dockerconfigjson"},
                             {"stringData", {{".dockerconfigjson", config}}}}));
  ASSERT_TRUE(cluster->Call("POST", k8sapi::EnvSecretPath(agentNs.Name()),
                            {{"apiVersion", "v1"},
                             {"kind", "Secret"},
                             {"metadata", {{"name", "opaque-one"}}},
                             {"type", "Opaque"},
                             {"stringData", {{"x", "y"}}}}));
  auto agentApi = clientFor(*cluster, ns->Name(), "puller", drRules(), true, agentNs.Name());
  ASSERT_TRUE(agentApi);

  HostVolume data(*cluster, ns->Name(), "data", "1Gi");
  ASSERT_TRUE(data.ok()) << data.error();
  ASSERT_TRUE(fs::WriteFile(data.Dir() + "/hello", "from the host\n", 0644));
  ASSERT_TRUE(startPod(*cluster, ns->Name(),
                       busyboxPod(*cluster, "holder", "sleep 3600 & wait", {}, {{"data", "/data"}}), "Running"));

  rev.RegistryAuth = revision::RegistryAuth{.Registry = "reg.example", .Username = "u"};
  backup::Step read = step("read",
                           "cat /files/data/hello; if touch /files/data/x 2>/dev/null; then echo writable; "
                           "else echo read-only; fi");
  read.Claims = {{"data", "/files/data"}};
  {
    api = agentApi;
    Options o = watching();
    o.DrPullSecrets = {"agent-pull", "missing-one"};
    const auto from = auditEnd(*cluster);
    auto logs = Engine(o).DrPort()->RunDrStepsLogs(bg, rev, "op-pull", {read}, {});
    ASSERT_TRUE(logs) << logs.error().Text();
    EXPECT_EQ(logs->at("read"), "from the host\nread-only\n");
    ASSERT_TRUE(seenPod);
    // Pinned by the engine to the node of the pod that mounts the claim.
    EXPECT_EQ(appliedPod(from, "puller")["spec"]["nodeName"], cluster->NodeName());
    EXPECT_EQ((*seenPod)["spec"]["imagePullSecrets"],
              json::parse(R"([{"name":"tavrin-registry-auth"},{"name":"tavrin-dr-agent-pull"}])"));
    auto merged = readObject(*cluster, k8sapi::EnvSecretPath(ns->Name()) + "/tavrin-dr-agent-pull");
    ASSERT_TRUE(merged);
    EXPECT_EQ((*merged)["type"], "kubernetes.io/dockerconfigjson");
    EXPECT_EQ(json::parse(Base64Decode((*merged)["data"][".dockerconfigjson"].get<std::string>()).value()),
              json::parse(config));
  }
  {
    seenPod.reset();
    auto rec = std::make_shared<RecordingHandler>();
    Options o = watching();
    o.DrPullSecrets = {"opaque-one"};
    o.Log = log::Logger(rec);
    auto logs = Engine(o).DrPort()->RunDrStepsLogs(bg, rev, "op-nopull", {read}, {});
    ASSERT_TRUE(logs) << logs.error().Text();
    ASSERT_TRUE(seenPod);
    EXPECT_EQ((*seenPod)["spec"]["imagePullSecrets"], json::parse(R"([{"name":"tavrin-registry-auth"}])"));
    ASSERT_EQ(rec->records.size(), 1u);
    EXPECT_EQ(rec->records[0].message, "dr pods: agent pull credentials not copied");
    EXPECT_EQ(rec->attr(0, "namespace"), ns->Name());
    EXPECT_EQ(rec->attr(0, "error"), "no registry credential in opaque-one");
  }
}

// The dump snapshot of a PostgreSQL store, as the backup toolkit builds it,
// run as one DR pod through the engine's step runner against a real server
// in a pod, into a restic repository on a claim.
TEST_F(DrPodTest, PostgresDumpSnapshotLands) {
  auto image = debianImage(*cluster);
  ASSERT_TRUE(image) << image.error().Text();
  auto ip = startPostgres(*cluster, ns->Name(), "pg-pw-4711");
  ASSERT_TRUE(ip) << ip.error().Text();
  auto parts = std::make_shared<detail::Parts>(watching());
  Engine e(parts);

  // Test data, fed to psql on its standard input.
  const backup::Step seed{.Name = "seed",
                          .Image = *image,
                          .Argv = {"psql", "-v", "ON_ERROR_STOP=1", "-h", *ip, "-U", "postgres", "-d", "shop"},
                          .Env = {{"PGPASSWORD", "pg-pw-4711"}},
                          .Stdin =
                              "CREATE TABLE orders (id int PRIMARY KEY, item text);\n"
                              "INSERT INTO orders VALUES (1, 'tea'), (2, 'cake');\n"};
  auto seeded = parts->drWork.RunDrSteps(bg, rev, "seed", {seed});
  ASSERT_TRUE(seeded) << seeded.error().Text();
  EXPECT_THAT(*seeded, HasSubstr("INSERT 0 2"));

  HostVolume repo(*cluster, ns->Name(), "repo", "3Gi");
  ASSERT_TRUE(repo.ok()) << repo.error();
  backup::Plan plan;
  backup::StorePlan pg;
  pg.Spec.Name = "main";
  pg.Spec.Engine = "postgres";
  pg.Image = *image;
  pg.Target = {.Host = *ip, .Port = 5432, .User = "postgres", .Password = "pg-pw-4711", .Databases = {"shop"}};
  plan.Stores = {pg};
  plan.Restic.Image = *image;
  plan.Restic.Password = "repo-pw-0815";
  plan.Restic.RepoURL = "/repo";
  plan.Tags = {"pairing-p1", "epoch-1"};
  auto steps = backup::SnapshotSteps(plan);
  ASSERT_TRUE(steps) << steps.error().Text();
  // The artifact store of this test is a claim every step mounts.
  for (backup::Step& s : *steps) s.Claims["repo"] = "/repo";

  seenPod.reset();
  std::unique_ptr<backup::StepRunner> runner =
      e.DrPort()->DrStepRunner(rev, "Snap-1", {.Labels = DrLabels(rev, "p1", "", kDrRoleOp)});
  auto logs = runner->RunSteps(bg, *steps);
  ASSERT_TRUE(logs) << logs.error().Text();
  auto id = backup::ParseSnapshotID(logs->at("backup"));
  ASSERT_TRUE(id) << id.error().Text();
  ASSERT_TRUE(seenPod);
  for (const char* secret : {"pg-pw-4711", "repo-pw-0815"}) EXPECT_THAT(seenPod->dump(), Not(HasSubstr(secret)));
  EXPECT_EQ((*seenPod)["metadata"]["labels"][kDrPairingLabel], "p1");
  expectGone(seenName());

  // The snapshot, read on this machine: the dump of the store under its
  // name, with the operation's tags.
  proc::Spec list{.argv = {"restic", "-r", repo.Dir(), "ls", "--json", *id},
                  .env = proc::EnvironWith({"RESTIC_PASSWORD=repo-pw-0815"})};
  auto listed = proc::Run(bg, list);
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_THAT(listed->out, HasSubstr(R"("path":"/snap/main/)"));
  EXPECT_THAT(listed->out, HasSubstr(R"("tags":["pairing-p1","epoch-1"])"));
}

}  // namespace
}  // namespace tavrin::k8s::drtest::drpods_test
