// The built agent with the Kubernetes runtime, as it runs in a pod of the
// real test cluster: a service-account directory, the service's host and
// port, and a role with only what this build asks of the cluster.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "bundle/bundle.h"
#include "cmd/agent/e2e_records_test.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/k8sapi/builders.h"
#include "testing/agentproc/agent_process.h"
#include "testing/bundlezip/bundlezip.h"
#include "testing/fakeplatform/fake_platform.h"
#include "testing/kubecluster/kubecluster.h"
#include "testing/signer/signer.h"
#include "testing/standinoperator/standin_operator.h"

namespace tavrin::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

// Builds one RBAC rule object from its three lists; the empty group name stands for the core API
// group. For example, rule({""}, {"pods/log"}, {"get"}) gives
// {"apiGroups":[""],"resources":["pods/log"],"verbs":["get"]}.
json rule(std::vector<std::string> groups, std::vector<std::string> resources, std::vector<std::string> verbs) {
  return {{"apiGroups", groups}, {"resources", resources}, {"verbs", verbs}};
}

// What the agent of this build reads and writes in the cluster: the facts its
// heartbeat reports and the engine's Installation reads, pod waits and the
// objects of an installation. Nothing else.
json agentRules() {
  // These rules are the role behind the agent's token, so the apiserver refuses any call this
  // build makes outside them. A new cluster call needs a rule added here, or the end-to-end tests
  // fail on a forbidden request.
  return json::array({
      rule({""}, {"nodes", "services"}, {"get", "list"}),
      rule({"storage.k8s.io"}, {"storageclasses"}, {"list"}),
      rule({"snapshot.storage.k8s.io"}, {"volumesnapshotclasses"}, {"list"}),
      rule({"networking.k8s.io"}, {"ingressclasses"}, {"list"}),
      rule({"gateway.networking.k8s.io"}, {"gatewayclasses"}, {"list"}),
      rule({"platform.tavrin.io"}, {"installations", "links"}, {"get", "list", "create", "patch"}),
      rule({""}, {"namespaces"}, {"get", "create", "patch"}),
      rule({""}, {"secrets"}, {"get", "list", "create", "patch", "delete"}),
      rule({""}, {"pods"}, {"get", "list", "create", "patch", "delete"}),
      rule({""}, {"pods/log"}, {"get"}),
  });
}

// Each test gets a fresh temporary directory that holds the state, bundles, service-account files
// and run directories. TearDown stops the fake platform and removes that directory. startAgent
// reads platform.BaseURL(), so the platform must be started before it.
class K8sAgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state directory sits under dir, so RemoveAll in TearDown clears the agent's state along
    // with everything else.
    dir = fs::MakeTempDir("tavrin-k8s-e2e-").value();
    state = fs::Join(dir, "state");
  }
  void TearDown() override {
    platform.Stop();
    (void)fs::RemoveAll(dir);
  }
  // The same flags serve every start, and only the service-account directory changes. This lets
  // the broken-account cases point at a directory they build by hand. The 1s heartbeat and 500ms
  // poll keep the request waits short.
  std::vector<std::string> args(const std::string& saDir) const {
    return {"--platform-url",        platform.BaseURL(),
            "--state-dir",           state,
            "--enroll-token",        "tok-1",
            "--heartbeat-interval",  "1s",
            "--poll-interval",       "500ms",
            "--service-account-dir", saDir,
            "--bundle-root",         fs::Join(dir, "bundles")};
  }
  // Starts the agent as a pod of `ns` runs it, its service account holding
  // agentRules(); the platform must be up.
  void startAgent(const testkit::KubeCluster& cluster, const std::string& ns) {
    // The binding is cluster-wide because nodes, storage classes and the other listed classes are
    // cluster-scoped resources that a namespaced role cannot grant.
    auto token = cluster.ServiceAccountToken(ns, "tavrin-agent", {.rules = agentRules(), .clusterWide = true});
    ASSERT_TRUE(token) << token.error().Text();
    // The token, the cluster's CA and the namespace go into the directory. The env entries it
    // returns are appended to the agent's environment below.
    auto sa = testkit::WriteServiceAccountDir(cluster, fs::Join(dir, "sa"), *token, ns);
    ASSERT_TRUE(sa) << sa.error().Text();
    // The agent sees only these variables plus the service account's. RUNTIME picks the Kubernetes
    // runtime, and BUNDLE_PVC names the bundle volume.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent-home", "RUNTIME=KUBERNETES",
                                    "BUNDLE_PVC=bundles"};
    env.insert(env.end(), sa->env.begin(), sa->env.end());
    const std::string runDir = fs::Join(dir, "agent");
    ASSERT_TRUE(fs::MkdirAll(runDir, 0700));
    // A failed ASSERT in this helper returns only from startAgent, so each caller checks agent &&
    // agent->started() again.
    agent = std::make_unique<testkit::AgentProcess>(testkit::AgentProcessOptions{.args = args(sa->path), .env = env},
                                                    runDir);
    ASSERT_TRUE(agent->started());
  }

  testkit::FakePlatform platform;
  std::string dir, state;
  std::unique_ptr<testkit::AgentProcess> agent;
};

TEST_F(K8sAgentE2E, StartsInTheClusterEnrolsAndHeartbeats) {
  TAVRIN_SHARED_KUBECLUSTER(cluster);
  // The platform CRDs must exist before the agent starts, since its rules cover installations and
  // links of platform.tavrin.io.
  ASSERT_TRUE(testkit::InstallPlatformCRDs(cluster));
  testkit::TestNamespace ns(cluster, "agent");
  ASSERT_TRUE(ns.ok()) << ns.error();
  std::string err;
  ASSERT_TRUE(platform.Start(&err)) << err;
  startAgent(cluster, ns.Name());
  ASSERT_TRUE(agent && agent->started());
  // Waiting for a second heartbeat, not just the first, shows the heartbeat loop keeps running.
  ASSERT_TRUE(platform.WaitForRequest("POST", "/agent/v1/heartbeat", 60s, 2)) << agent->Stderr();
  ASSERT_TRUE(platform.WaitForRequest("GET", "/agent/v1/desired-state", 30s, 2)) << agent->Stderr();
  // SIGTERM must end the agent within 20s with exit code 0, and it must log no ERROR line on the
  // way.
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(20s), 0) << agent->Stderr();
  EXPECT_TRUE(testkit::Logged(agent->Stderr(), "INFO", "agent ready")) << agent->Stderr();
  EXPECT_THAT(agent->Stderr(), ::testing::Not(HasSubstr("level=ERROR"))) << agent->Stderr();

  // The enrolment and every heartbeat report the cluster as the agent's
  // service account sees it.
  auto enrol = platform.RequestsTo("POST", "/agent/v1/enroll");
  ASSERT_EQ(enrol.size(), 1u);
  auto heartbeats = platform.RequestsTo("POST", "/agent/v1/heartbeat");
  ASSERT_GE(heartbeats.size(), 2u);
  // Only the enrolment and the latest heartbeat are checked. Together they show the facts hold
  // from the first report to the last.
  for (const std::string& body : {enrol[0].body, heartbeats.back().body}) {
    const json doc = json::parse(body);
    // The capabilities are read either from a "capabilities" member or from the body itself, so
    // both shapes pass.
    const json caps = doc.contains("capabilities") ? doc["capabilities"] : doc;
    EXPECT_EQ(caps["runtime"], "KUBERNETES") << body;
    EXPECT_EQ(caps["accessPath"], "cluster") << body;
    ASSERT_TRUE(caps.contains("k8s")) << body;
    EXPECT_THAT(caps["k8s"].value("serverVersion", ""), ::testing::StartsWith("v1.")) << body;
    // The test cluster has a single node, so the agent's node list must count exactly 1.
    EXPECT_EQ(caps["k8s"].value("nodes", 0), 1) << body;
  }
  // Every request except enrolment must pass the platform's verification, and verify_error says
  // why one did not.
  for (const auto& r : platform.Requests()) {
    if (r.api_path == "/agent/v1/enroll") continue;
    EXPECT_TRUE(r.verified) << r.method << " " << r.api_path << ": " << r.verify_error;
  }
}

// A broken service account ends the start with the client's own reason.
TEST_F(K8sAgentE2E, BrokenServiceAccountFailsTheStart) {
  std::string err;
  ASSERT_TRUE(platform.Start(&err)) << err;
  const std::string sa = fs::Join(dir, "sa");
  ASSERT_TRUE(fs::MkdirAll(sa, 0700));
  // No apiserver needs to listen at this address, because every case fails while reading local
  // files or the environment, before any connection is made.
  const std::vector<std::string> inCluster = {"KUBERNETES_SERVICE_HOST=127.0.0.1", "KUBERNETES_SERVICE_PORT=6443"};
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::function<void()> prepare;
    std::string want;
  };
  // The cases run in order against one shared directory, and their prepare steps accumulate. "no
  // CA" writes the token, and "CA without a certificate" keeps that token and adds a bad ca.crt.
  // Reordering the cases changes which error each one meets.
  const std::vector<Case> cases = {
      {"no service host",
       {},
       [] {},
       "kubernetes runtime selected: not running in a cluster: KUBERNETES_SERVICE_HOST/PORT unset"},
      {"no token", inCluster, [] {}, "kubernetes runtime selected: read service account token: open " + sa + "/token"},
      {"no CA", inCluster, [&] { ASSERT_TRUE(fs::WriteFile(fs::Join(sa, "token"), "t", 0600)); },
       "kubernetes runtime selected: read service account CA: open " + sa + "/ca.crt"},
      {"CA without a certificate", inCluster,
       [&] { ASSERT_TRUE(fs::WriteFile(fs::Join(sa, "ca.crt"), "not a certificate\n", 0600)); },
       "kubernetes runtime selected: service account CA is not a usable certificate"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.prepare();
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent-home", "RUNTIME=KUBERNETES"};
    env.insert(env.end(), k.env.begin(), k.env.end());
    // The index comes from pointer arithmetic, so the four cases run in run-0 through run-3.
    const std::string runDir = fs::Join(dir, "run-" + std::to_string(&k - cases.data()));
    ASSERT_TRUE(fs::MkdirAll(runDir, 0700));
    auto run = testkit::RunAgent({.args = args(sa), .env = env}, runDir, 30s);
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr(k.want)) << run.err;
    // In no case may a heartbeat reach the platform; the failure must end the start before the
    // agent's loop begins.
    EXPECT_TRUE(platform.RequestsTo("POST", "/agent/v1/heartbeat").empty());
  }
}

// The writes of the agent's service account, in order, as the apiserver's
// audit log holds them: "<resource>/<name>" with the request's object.
std::vector<std::pair<std::string, json>> agentWrites(const testkit::KubeCluster& cluster, const std::string& ns) {
  // This is the audit username Kubernetes records for the tavrin-agent service account in ns.
  const std::string user = "system:serviceaccount:" + ns + ":tavrin-agent";
  std::vector<std::pair<std::string, json>> out;
  // A missing audit log reads as empty, and the result is then no writes at all.
  for (const std::string& line : Split(fs::ReadFile(cluster.AuditLog()).value_or(""), "\n")) {
    // A cheap substring check skips most lines before any JSON parsing.
    if (line.find(user) == std::string::npos) continue;
    // Parsing without exceptions lets a malformed or partly written line be discarded instead of
    // failing the test.
    const json ev = json::parse(line, nullptr, false);
    // The audit log records several stages of one request. Keeping only ResponseComplete counts
    // each request once.
    if (ev.is_discarded() || ev.value("stage", "") != "ResponseComplete") continue;
    // Only patches count, so reads, creates and deletes never appear. For example, a patch of
    // installation shop-x gives the key "installations/shop-x".
    if (ev.value("/user/username"_json_pointer, std::string()) != user || ev.value("verb", "") != "patch") continue;
    out.emplace_back(ev.value("/objectRef/resource"_json_pointer, std::string()) + "/" +
                         ev.value("/objectRef/name"_json_pointer, std::string()),
                     ev.value("requestObject", json()));
  }
  return out;
}

// A revision applied, suspended, applied as a standby and removed through
// the agent: each writes its objects in its order, waits for the stand-in
// operator's phase, and reports the services it read back.
TEST_F(K8sAgentE2E, AppliesSuspendsStandsByAndRemoves) {
  TAVRIN_SHARED_KUBECLUSTER(cluster);
  ASSERT_TRUE(testkit::InstallPlatformCRDs(cluster));
  testkit::TestNamespace ns(cluster, "agent");
  ASSERT_TRUE(ns.ok()) << ns.error();

  // The bundle: the workloads the stand-in deploys, and a backup spec whose
  // stores make db and cache the data tier.
  testkit::Signer release = testkit::Signer::Generate();
  testkit::BundleBuilder b("shop", "1.0.0");
  b.AddFile(testkit::kStandInWorkloadsFile, R"([{"name":"web","kind":"Deployment"},
      {"name":"db","kind":"StatefulSet"},{"name":"cache","kind":"Deployment"}])")
      .AddFile("backup.json", R"({"version":1,"stores":[
      {"name":"main","engine":"postgres","service":"db","dataClass":"db","databases":["app"]},
      {"name":"sessions","engine":"redis","service":"cache","dataClass":"db"}]})");
  platform.SetReleasePublicKey(Base64Encode(release.PublicKey()));
  platform.AddBundle("shop", "1.0.0", b.Build(release.PrivateKey()).value());
  // Both ids end in the namespace name, so the operator's serves filter handles only this test's
  // objects in the shared cluster.
  const std::string id = "shop-" + ns.Name();
  const std::string linkID = "orders-" + ns.Name();
  // Revisions differ only in id, hash, action and the TAVRIN_STANDBY value, which is added only
  // for a standby.
  auto revisionOf = [&](std::string revID, std::string action, bool standby) {
    revision::Revision r;
    r.Hash = "hash-" + revID;
    r.RevisionID = std::move(revID);
    r.InstallationID = id;
    r.App = "shop";
    r.Version = "1.0.0";
    r.Namespace = ns.Name();
    r.Package.K8s = revision::K8sPackage{"", "", bundle::Digest(b.ManifestFiles())};
    r.Values = {{"SITE", {R"("Shop")"}}};
    if (standby) r.Values["TAVRIN_STANDBY"] = revision::RawJSON{R"("true")"};
    r.Domains = {{"shop.example", "gateway", "NONE", std::nullopt}};
    revision::Link l;
    l.LinkID = linkID;
    l.Role = "PROVIDER";
    l.CapabilityID = "cap-orders";
    l.ConsumesID = "orders-ro";
    // Each link status report must echo generation 2.
    l.Generation = 2;
    l.Peer.InstallationID = "reports-" + ns.Name();
    r.Links = {l};
    r.Action = std::move(action);
    return r;
  };

  testkit::StandInOperator op(cluster, {.bundleRoot = fs::Join(dir, "bundles"),
                                        .interval = 100ms,
                                        .serves = [&](const std::string& name) { return name.ends_with(ns.Name()); }});
  // The desired state is set before the platform starts, so the agent's first poll already sees
  // rev-1.
  platform.SetDesiredState(desiredStateOf(release, "h1", {revisionOf("rev-1", "APPLY", false)}));
  std::string err;
  ASSERT_TRUE(platform.Start(&err)) << err;
  startAgent(cluster, ns.Name());
  ASSERT_TRUE(agent && agent->started());

  const std::string statusPath = "/agent/v1/installations/" + id + "/status";
  // The status the agent reports for the revision once its wait is over.
  auto reported = [&](const std::string& revID, const std::string& state) -> json {
    json found;
    EXPECT_TRUE(platform.WaitUntil(
        [&](const std::vector<testkit::RecordedRequest>& reqs) {
          for (const auto& r : reqs) {
            if (r.method != "POST" || r.api_path != statusPath) continue;
            const json body = json::parse(r.body, nullptr, false);
            if (body.value("revision", "") == revID && body.value("state", "") == state) found = body;
          }
          return !found.is_null();
        },
        120s))
        << revID << " " << state << "\n"
        << agent->Stderr() << "\n"
        << op.LastError();
    return found;
  };
  // The audit log only grows, so each phase takes its starting index before changing the desired
  // state and compares only what came after.
  auto writesSince = [&](size_t from) {
    std::vector<std::string> keys;
    auto all = agentWrites(cluster, ns.Name());
    for (size_t i = from; i < all.size(); ++i) keys.push_back(all[i].first);
    return keys;
  };
  const std::string inst = "installations/" + id;
  // Apply, suspend and standby each patch these four objects in exactly this order.
  const std::vector<std::string> published = {"namespaces/" + ns.Name(), "secrets/shop-env", inst, "links/" + linkID};

  // APPLY: READY once the operator reports it, with its workloads and route.
  json st = reported("rev-1", "READY");
  EXPECT_EQ(st["services"], json::parse(R"([{"name":"web","health":"healthy"},{"name":"db","health":"healthy"},
                                            {"name":"cache","health":"healthy"}])"));
  EXPECT_EQ(st["routes"], json::parse(R"([{"host":"shop.example","routed":true}])"));
  EXPECT_EQ(writesSince(0), published);
  // The .tavrin-applied file records the id of the last revision the agent applied.
  EXPECT_EQ(fs::ReadFile(fs::Join(state, "installations/" + id + "/.tavrin-applied")).value_or(""), "rev-1");
  // Both sides of the provided link, as the operator reports its Link.
  ASSERT_TRUE(platform.WaitForRequest("POST", "/agent/v1/links/" + linkID + "/status", 30s, 2));
  std::set<std::string> sides;
  for (const auto& r : platform.RequestsTo("POST", "/agent/v1/links/" + linkID + "/status")) {
    const json body = json::parse(r.body);
    EXPECT_EQ(body["state"], "ESTABLISHED") << r.body;
    EXPECT_EQ(body["generation"], 2);
    sides.insert(body["role"]);
  }
  // Both the provider and the consumer side must report ESTABLISHED.
  EXPECT_EQ(sides, (std::set<std::string>{"PROVIDER", "CONSUMER"}));

  // SUSPEND.
  size_t from = agentWrites(cluster, ns.Name()).size();
  platform.SetDesiredState(desiredStateOf(release, "h2", {revisionOf("rev-2", "SUSPEND", false)}));
  st = reported("rev-2", "SUSPENDED");
  EXPECT_EQ(st["services"], json::parse(R"([{"name":"web","health":"unhealthy"},{"name":"db","health":"unhealthy"},
                                            {"name":"cache","health":"unhealthy"}])"));
  // A suspend rewrites the same four objects, and the operator then reports every workload
  // unhealthy.
  EXPECT_EQ(writesSince(from), published);

  // A standby: the data tier kept, no domains.
  from = agentWrites(cluster, ns.Name()).size();
  platform.SetDesiredState(desiredStateOf(release, "h3", {revisionOf("rev-3", "APPLY", true)}));
  st = reported("rev-3", "STANDBY_AGENT_DB");
  EXPECT_EQ(st["services"], json::parse(R"([{"name":"web","health":"unhealthy"},{"name":"db","health":"healthy"},
                                            {"name":"cache","health":"healthy"}])"));
  EXPECT_EQ(writesSince(from), published);
  auto all = agentWrites(cluster, ns.Name());
  // The installation is the third entry of published, so from + 2 is its patch within this phase.
  const json standbySpec = all[from + 2].second["spec"];
  // Only the backup stores' services, db and cache, are kept, which is why web alone reports
  // unhealthy.
  EXPECT_EQ(standbySpec["standby"], json::parse(R"({"keepWorkloads":["db","cache"]})"));
  EXPECT_FALSE(standbySpec.contains("domains"));

  // REMOVE: the Installation and the Link, no wait, recorded as removed.
  from = all.size();
  platform.SetDesiredState(desiredStateOf(release, "h4", {revisionOf("rev-4", "REMOVE", false)}));
  reported("rev-4", "REMOVED");
  // A remove patches only the Installation and the Link, leaving the namespace and secret
  // untouched.
  EXPECT_EQ(writesSince(from), (std::vector<std::string>{inst, "links/" + linkID}));
  // The first write of this phase is the Installation patch, and its spec carries the REMOVE
  // action.
  EXPECT_EQ(agentWrites(cluster, ns.Name())[from].second["spec"]["action"], "REMOVE");
  EXPECT_EQ(fs::ReadFile(fs::Join(state, "installations/" + id + "/.tavrin-applied")).value_or(""), "rev-4");
  // A removed/<id> entry in the state directory records the removal.
  EXPECT_TRUE(fs::Exists(fs::Join(state, "removed/" + id)));

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(20s), 0) << agent->Stderr();
  EXPECT_THAT(agent->Stderr(), ::testing::Not(HasSubstr("level=ERROR"))) << agent->Stderr();
  (void)cluster.Request("DELETE", std::string(k8sapi::kLinksPath) + "/" + linkID);
}

}  // namespace
}  // namespace tavrin::cmd
