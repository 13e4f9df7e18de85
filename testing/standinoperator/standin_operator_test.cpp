// The stand-in operator on the real test cluster: it answers each field of
// the operator's contract as the agent relies on it.
#include "testing/standinoperator/standin_operator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tavrin::testkit {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = fs::MakeTempDir("tavrin-bundles-").value(); }
  void TearDown() override { (void)fs::RemoveAll(root_); }

  // Writes the Installation as the agent would, and gives its generation.
  int64_t apply(const KubeCluster& c, const k8sapi::InstallationParams& p) {
    // A forced server-side apply under the agent's field manager, so the test owns the fields as
    // the agent would, and a changed spec bumps metadata.generation.
    auto got = c.Call("PATCH",
                      std::string(k8sapi::kInstallationsPath) + "/" + p.Name + "?fieldManager=tavrin-agent&force=true",
                      k8sapi::BuildInstallation(p));
    EXPECT_TRUE(got) << got.error().Text();
    // A failed apply is already recorded as a test failure; 0 is returned so the caller can go on.
    return got ? got->value("/metadata/generation"_json_pointer, int64_t{0}) : 0;
  }
  // Waits until the resource's status fits `want`; gives the last resource.
  json waitFor(const KubeCluster& c, const std::string& path, const std::function<bool(const json&)>& want,
               StandInOperator& op) {
    json last;
    // Polls every 100 ms for up to 60 s; a failed GET just counts as not yet, and last keeps the
    // latest resource for the failure message.
    auto done = PollUntil(Context::Background(), 100ms, 60s, [&] {
      auto got = c.Call("GET", path);
      if (!got) return false;
      last = *got;
      return want(last);
    });
    EXPECT_TRUE(done && *done) << last.dump() << " " << op.LastError();
    return last;
  }

  std::string root_;
};

TEST_F(StandInTest, HonoursTheContract) {
  TAVRIN_SHARED_KUBECLUSTER(cluster);
  ASSERT_TRUE(InstallPlatformCRDs(cluster));
  TestNamespace ns(cluster, "standin");
  ASSERT_TRUE(ns.ok()) << ns.error();
  ASSERT_TRUE(fs::MkdirAll(fs::Join(root_, "shop/1.0.0"), 0755));
  ASSERT_TRUE(fs::WriteFile(fs::Join(root_, "shop/1.0.0/workloads.json"),
                            R"([{"name":"web","kind":"Deployment"},{"name":"db","kind":"StatefulSet"}])", 0644));
  StandInOperator op(cluster, {.bundleRoot = root_, .interval = 100ms, .serves = [&](const std::string& name) {
                                 return name.ends_with(ns.Name());
                               }});

  k8sapi::InstallationParams p;
  p.Name = "standin-" + ns.Name();
  p.Namespace = ns.Name();
  p.App = "shop";
  p.Version = "1.0.0";
  p.BundlePVC = "bundles";
  p.BundlePath = "shop/1.0.0";
  // Both domains are expected routed until b.example is unrouted below.
  p.Domains = {k8sapi::Domain{"a.example", "gateway", "NONE", std::nullopt},
               k8sapi::Domain{"b.example", "web", "ACME", std::nullopt}};
  const std::string path = std::string(k8sapi::kInstallationsPath) + "/" + p.Name;
  const std::string deployments = "/apis/apps/v1/namespaces/" + ns.Name() + "/deployments/web";
  // The phase alone is not enough: the status must also report the generation just written, so a
  // stale phase from an earlier spec does not satisfy the wait.
  auto phaseAt = [](std::string phase, int64_t gen) {
    return [phase, gen](const json& r) {
      return r.value("/status/phase"_json_pointer, std::string()) == phase &&
             r.value("/status/observedGeneration"_json_pointer, int64_t{0}) == gen;
    };
  };

  // APPLY: every workload runs and is ready; every domain is routed.
  int64_t gen = apply(cluster, p);
  json r = waitFor(cluster, path, phaseAt("Ready", gen), op);
  // Workloads are reported in the order of workloads.json, web then db, with no message while
  // ready.
  EXPECT_EQ(r["status"]["workloads"], json::parse(R"([{"name":"web","ready":true},{"name":"db","ready":true}])"));
  EXPECT_EQ(r["status"]["conditions"][0]["type"], "Routed");
  EXPECT_EQ(r["status"]["conditions"][0]["status"], "True");

  op.Unroute(p.Name, "b.example", "no certificate yet");
  r = waitFor(
      cluster, path,
      [](const json& x) { return x.value("/status/conditions/0/status"_json_pointer, std::string()) == "False"; }, op);
  // The message joins the host and the reason given to Unroute.
  EXPECT_EQ(r["status"]["conditions"][0]["message"], "b.example: no certificate yet");

  // SUSPEND: nothing runs.
  p.Action = "SUSPEND";
  gen = apply(cluster, p);
  waitFor(cluster, path, phaseAt("Suspended", gen), op);
  // Suspending scales the Deployment to zero replicas rather than deleting it.
  EXPECT_EQ(cluster.Call("GET", deployments).value()["spec"]["replicas"], 0);

  // A standby keeps only the workloads it names; the others stop.
  p.Action = "APPLY";
  p.Domains.clear();
  p.Standby = true;
  p.KeepWorkloads = {"db"};
  gen = apply(cluster, p);
  r = waitFor(cluster, path, phaseAt("Standby", gen), op);
  EXPECT_EQ(r["status"]["workloads"],
            json::parse(R"([{"name":"web","ready":false,"message":"stopped"},{"name":"db","ready":true}])"));

  // A paused operator acts on nothing: the status stays behind the desired
  // state.
  op.Pause(true);
  // Settle waits for a whole round after Pause, so no round already under way can still act on the
  // spec written next.
  ASSERT_TRUE(op.Settle());
  p.Standby = false;
  const int64_t behind = apply(cluster, p);
  ASSERT_GT(behind, gen);
  // While paused, the status still reports the standby generation.
  EXPECT_EQ(cluster.Call("GET", path).value()["status"]["observedGeneration"], gen);
  op.Pause(false);
  // After unpausing, the next round catches up to the newer generation.
  waitFor(cluster, path, phaseAt("Ready", behind), op);

  op.FailInstallation(p.Name, "Degraded", "db: disk full");
  // A failure set by the test replaces the phase while the observed generation stays the same.
  r = waitFor(cluster, path, phaseAt("Degraded", behind), op);
  EXPECT_EQ(r["status"]["failureReason"], "db: disk full");

  // Links.
  for (const std::string action : {"APPLY", "REMOVE"}) {
    k8sapi::LinkParams l;
    l.Name = "link-" + AsciiLower(action) + "-" + ns.Name();
    l.ProviderInstallation = p.Name;
    l.ProviderCapability = "db";
    l.ConsumerInstallation = "other";
    l.ConsumerCapability = "postgres";
    l.Action = action;
    ASSERT_TRUE(cluster.Call("PATCH",
                             std::string(k8sapi::kLinksPath) + "/" + l.Name + "?fieldManager=tavrin-agent&force=true",
                             k8sapi::BuildLink(l)));
    const std::string linkPath = std::string(k8sapi::kLinksPath) + "/" + l.Name;
    // APPLY is reported Ready and REMOVE is reported Removing; only the applied link is then
    // failed.
    const std::string want = action == "APPLY" ? "Ready" : "Removing";
    waitFor(
        cluster, linkPath, [&](const json& x) { return x.value("/status/phase"_json_pointer, std::string()) == want; },
        op);
    if (action == "APPLY") {
      op.FailLink(l.Name, "password rejected");
      r = waitFor(
          cluster, linkPath,
          [](const json& x) { return x.value("/status/phase"_json_pointer, std::string()) == "Failed"; }, op);
      EXPECT_EQ(r["status"]["failureReason"], "password rejected");
    }
    (void)cluster.Request("DELETE", linkPath);
  }

  // REMOVE: the workloads go, and so does the resource.
  p.Action = "REMOVE";
  apply(cluster, p);
  // REMOVE is done once both the Installation and the web Deployment answer 404; a failed request
  // or any other status keeps polling.
  auto gone = PollUntil(Context::Background(), 100ms, 60s, [&] {
    auto a = cluster.Request("GET", path);
    auto b = cluster.Request("GET", deployments);
    return a && b && a->status == 404 && b->status == 404;
  });
  EXPECT_TRUE(gone && *gone) << op.LastError();
  // No round may have left an error behind, not even one that the waits above tolerated.
  EXPECT_EQ(op.LastError(), "");
}

}  // namespace
}  // namespace tavrin::testkit
