// The built agent with the Kubernetes runtime, as it runs in a pod of the
// real test cluster: a service-account directory, the service's host and
// port, and a role with only what this build asks of the cluster.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "testing/agentproc/agent_process.h"
#include "testing/fakeplatform/fake_platform.h"
#include "testing/kubecluster/kubecluster.h"
#include "testing/standinoperator/standin_operator.h"

namespace tavrin::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

json rule(std::vector<std::string> groups, std::vector<std::string> resources, std::vector<std::string> verbs) {
  return {{"apiGroups", groups}, {"resources", resources}, {"verbs", verbs}};
}

// What the agent of this build reads and writes in the cluster: the facts its
// heartbeat reports and the engine's Installation reads, pod waits and the
// objects of an installation. Nothing else.
json agentRules() {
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

class K8sAgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::MakeTempDir("tavrin-k8s-e2e-").value();
    state = fs::Join(dir, "state");
  }
  void TearDown() override {
    platform.Stop();
    (void)fs::RemoveAll(dir);
  }
  std::vector<std::string> args(const std::string& saDir) const {
    return {"--platform-url",        platform.BaseURL(),
            "--state-dir",           state,
            "--enroll-token",        "tok-1",
            "--heartbeat-interval",  "1s",
            "--poll-interval",       "500ms",
            "--service-account-dir", saDir,
            "--bundle-root",         fs::Join(dir, "bundles")};
  }

  testkit::FakePlatform platform;
  std::string dir, state;
};

TEST_F(K8sAgentE2E, StartsInTheClusterEnrolsAndHeartbeats) {
  TAVRIN_SHARED_KUBECLUSTER(cluster);
  ASSERT_TRUE(testkit::InstallPlatformCRDs(cluster));
  testkit::TestNamespace ns(cluster, "agent");
  ASSERT_TRUE(ns.ok()) << ns.error();
  auto token = cluster.ServiceAccountToken(ns.Name(), "tavrin-agent", {.rules = agentRules(), .clusterWide = true});
  ASSERT_TRUE(token) << token.error().Text();
  auto sa = testkit::WriteServiceAccountDir(cluster, fs::Join(dir, "sa"), *token, ns.Name());
  ASSERT_TRUE(sa) << sa.error().Text();
  std::string err;
  ASSERT_TRUE(platform.Start(&err)) << err;

  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent-home", "RUNTIME=KUBERNETES"};
  env.insert(env.end(), sa->env.begin(), sa->env.end());
  const std::string runDir = fs::Join(dir, "agent");
  ASSERT_TRUE(fs::MkdirAll(runDir, 0700));
  testkit::AgentProcess agent({.args = args(sa->path), .env = env}, runDir);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(platform.WaitForRequest("POST", "/agent/v1/heartbeat", 60s, 2)) << agent.Stderr();
  ASSERT_TRUE(platform.WaitForRequest("GET", "/agent/v1/desired-state", 30s, 2)) << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0) << agent.Stderr();
  EXPECT_TRUE(testkit::Logged(agent.Stderr(), "INFO", "agent ready")) << agent.Stderr();
  EXPECT_THAT(agent.Stderr(), ::testing::Not(HasSubstr("level=ERROR"))) << agent.Stderr();

  // The enrolment and every heartbeat report the cluster as the agent's
  // service account sees it.
  auto enrol = platform.RequestsTo("POST", "/agent/v1/enroll");
  ASSERT_EQ(enrol.size(), 1u);
  auto heartbeats = platform.RequestsTo("POST", "/agent/v1/heartbeat");
  ASSERT_GE(heartbeats.size(), 2u);
  for (const std::string& body : {enrol[0].body, heartbeats.back().body}) {
    const json doc = json::parse(body);
    const json caps = doc.contains("capabilities") ? doc["capabilities"] : doc;
    EXPECT_EQ(caps["runtime"], "KUBERNETES") << body;
    EXPECT_EQ(caps["accessPath"], "cluster") << body;
    ASSERT_TRUE(caps.contains("k8s")) << body;
    EXPECT_THAT(caps["k8s"].value("serverVersion", ""), ::testing::StartsWith("v1.")) << body;
    EXPECT_EQ(caps["k8s"].value("nodes", 0), 1) << body;
  }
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
  const std::vector<std::string> inCluster = {"KUBERNETES_SERVICE_HOST=127.0.0.1", "KUBERNETES_SERVICE_PORT=6443"};
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::function<void()> prepare;
    std::string want;
  };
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
    const std::string runDir = fs::Join(dir, "run-" + std::to_string(&k - cases.data()));
    ASSERT_TRUE(fs::MkdirAll(runDir, 0700));
    auto run = testkit::RunAgent({.args = args(sa), .env = env}, runDir, 30s);
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr(k.want)) << run.err;
    EXPECT_TRUE(platform.RequestsTo("POST", "/agent/v1/heartbeat").empty());
  }
}

}  // namespace
}  // namespace tavrin::cmd
