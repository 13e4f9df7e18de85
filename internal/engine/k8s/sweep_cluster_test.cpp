// The DR pod sweep and a store's own pods on the real test cluster.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "internal/engine/k8s/engine.h"
#include "internal/engine/k8s/store_pods.h"
#include "internal/engine/k8s/sweep.h"
#include "testing/k8skit/dr_cluster.h"

namespace tavrin::k8s::drtest::sweep_test {
namespace {

class SweepTest : public ClusterTest {
 protected:
  // A pod that runs `script` to its end or keeps running, and its Secret.
  void drPod(const std::string& nsName, const std::string& name, const std::map<std::string, std::string>& labels,
             const std::string& script, const std::string& phase) {
    ASSERT_TRUE(startPod(*cluster, nsName, busyboxPod(*cluster, name, script, labels), phase)) << name;
    ASSERT_TRUE(cluster->Call("POST", k8sapi::EnvSecretPath(nsName),
                              {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", name}}}}));
  }
  bool there(const std::string& nsName, const std::string& name) {
    auto pod = readObject(*cluster, podsPath(nsName) + "/" + name);
    return pod && !pod->contains(json::json_pointer("/metadata/deletionTimestamp"));
  }
  // A DR Secret whose pod is gone.
  void loneSecret(const std::string& nsName, const std::string& name,
                  const std::map<std::string, std::string>& labels) {
    ASSERT_TRUE(cluster->Call("POST", k8sapi::EnvSecretPath(nsName),
                              {{"apiVersion", "v1"},
                               {"kind", "Secret"},
                               {"metadata", {{"name", name}, {"labels", labels}}},
                               {"stringData", {{"password", "pw"}}}}));
  }
  bool secretThere(const std::string& nsName, const std::string& name) {
    return readObject(*cluster, k8sapi::EnvSecretPath(nsName) + "/" + name).has_value();
  }
};

// DR pods of this installation that no run of the sweeping engine uses go at
// once, running or ended, and the sweep returns once the running one is gone;
// any DR pod older than two and a half hours goes, in any namespace; shipper
// pods and pods that are not DR pods never do. A pod's Secret goes with it; a
// DR Secret of the installation's namespace whose pod went some other way
// goes by itself when it is the installation's or old.
TEST_F(SweepTest, EndedAndOldDrPodsGoWithTheirSecrets) {
  testkit::TestNamespace other(*cluster, "dr-other");
  ASSERT_TRUE(other.ok()) << other.error();
  // The sweeper lists everywhere but may delete only in the test's two
  // namespaces: the old pods of other tests on this cluster stay safe.
  // It reads the installation's namespace from the Installation, as the
  // agent may, and a pod it waits for.
  ASSERT_TRUE(clientFor(*cluster, ns->Name(), "sweeper",
                        json::array({rule({""}, {"pods"}, {"get", "list"}), rule({""}, {"secrets"}, {"list"}),
                                     rule({"platform.tavrin.io"}, {"installations"}, {"get"})}),
                        true));
  const json deleting = json::array({rule({""}, {"pods", "secrets"}, {"delete"})});
  auto sweeper = clientFor(*cluster, ns->Name(), "sweeper", deleting, false);
  ASSERT_TRUE(sweeper);
  const std::string rbac = "/apis/rbac.authorization.k8s.io/v1/namespaces/" + other.Name();
  ASSERT_TRUE(cluster->Call("POST", rbac + "/roles",
                            {{"apiVersion", "rbac.authorization.k8s.io/v1"},
                             {"kind", "Role"},
                             {"metadata", {{"name", "sweeper"}}},
                             {"rules", deleting}}));
  ASSERT_TRUE(cluster->Call(
      "POST", rbac + "/rolebindings",
      {{"apiVersion", "rbac.authorization.k8s.io/v1"},
       {"kind", "RoleBinding"},
       {"metadata", {{"name", "sweeper"}}},
       {"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "Role"}, {"name", "sweeper"}}},
       {"subjects", json::array({{{"kind", "ServiceAccount"}, {"name", "sweeper"}, {"namespace", ns->Name()}}})}}));

  revision::Revision elsewhere = revIn(other.Name());
  const std::string mine = ns->Name();
  drPod(mine, "a-ours-done", DrLabels(rev, "p", "", kDrRoleOp), "true", "Succeeded");
  drPod(mine, "b-ours-failed", DrLabels(rev, "p", "main", kDrRolePitr), "exit 1", "Failed");
  drPod(mine, "c-ours-running", DrLabels(rev, "p", "", kDrRoleOp), "sleep 3600 & wait", "Running");
  drPod(mine, "e-ours-shipper", DrLabels(rev, "p", "main", kDrRoleShipper), "exit 1", "Failed");
  drPod(mine, "f-not-dr", {{"app", "web"}}, "true", "Succeeded");
  drPod(other.Name(), "d-other-done", DrLabels(elsewhere, "p", "", kDrRoleOp), "true", "Succeeded");
  loneSecret(mine, "g-ours-lone", DrLabels(rev, "p", "main", kDrRoleOp));
  loneSecret(mine, "h-other-lone", DrLabels(elsewhere, "p", "", kDrRoleOp));
  loneSecret(mine, "i-ours-shipper-lone", DrLabels(rev, "p", "main", kDrRoleShipper));
  loneSecret(other.Name(), "j-other-ns-lone", DrLabels(elsewhere, "p", "", kDrRoleOp));

  TimePoint clock = SystemNow();
  Options o = drOptions(sweeper, state);
  o.Now = [&] { return clock; };
  Engine e(o);
  Status first = e.DrPort()->SweepDrPods(bg, rev);
  ASSERT_TRUE(first) << first.error().Text();
  // What ran is gone by the time the sweep returns.
  EXPECT_FALSE(readObject(*cluster, podsPath(mine) + "/c-ours-running"));
  for (const char* gone : {"a-ours-done", "b-ours-failed", "c-ours-running"}) {
    EXPECT_TRUE(waitObjectGone(*cluster, podsPath(mine) + "/" + gone)) << gone;
    EXPECT_FALSE(secretThere(mine, gone)) << gone;
  }
  for (const char* stays : {"e-ours-shipper", "f-not-dr"}) {
    EXPECT_TRUE(there(mine, stays)) << stays;
    EXPECT_TRUE(secretThere(mine, stays)) << stays;
  }
  EXPECT_TRUE(there(other.Name(), "d-other-done"));
  EXPECT_FALSE(secretThere(mine, "g-ours-lone"));
  for (const char* stays : {"h-other-lone", "i-ours-shipper-lone"}) EXPECT_TRUE(secretThere(mine, stays)) << stays;
  EXPECT_TRUE(secretThere(other.Name(), "j-other-ns-lone"));

  // Two and a half hours and a second later, every DR pod but the shipper
  // is old, in other namespaces too.
  clock += kDrSweepAge + 1s;
  auto swept = e.DrPort()->SweepDrPods(bg, rev);
  // Old DR pods of other tests, elsewhere, are refused to the sweeper.
  if (!swept) {
    for (const std::string& line : Split(swept.error().Text(), "\n")) {
      // The apiserver's answers end their bodies with a line end.
      if (!line.empty()) {
        EXPECT_THAT(line, HasSubstr("403 Forbidden"));
      }
    }
  }
  EXPECT_TRUE(waitObjectGone(*cluster, podsPath(other.Name()) + "/d-other-done"));
  EXPECT_FALSE(secretThere(other.Name(), "d-other-done"));
  EXPECT_TRUE(there(mine, "e-ours-shipper"));
  EXPECT_TRUE(secretThere(mine, "e-ours-shipper"));
  EXPECT_TRUE(there(mine, "f-not-dr"));
  // Old lone Secrets go from the installation's own namespace only.
  EXPECT_FALSE(secretThere(mine, "h-other-lone"));
  EXPECT_TRUE(secretThere(mine, "i-ours-shipper-lone"));
  EXPECT_TRUE(secretThere(other.Name(), "j-other-ns-lone"));

  // Without a cluster client there is nothing to sweep.
  EXPECT_TRUE(Engine(Options{}).DrPort()->SweepDrPods(bg, rev));
}

// A node of the API only, with no kubelet behind it; removed with the
// object.
class FakeNode {
 public:
  FakeNode(const testkit::KubeCluster& cluster, std::string name, const std::map<std::string, std::string>& labels)
      : cluster_(cluster), name_(std::move(name)) {
    made_ = cluster
                .Call("POST", "/api/v1/nodes",
                      {{"apiVersion", "v1"}, {"kind", "Node"}, {"metadata", {{"name", name_}, {"labels", labels}}}})
                .has_value();
  }
  ~FakeNode() { (void)cluster_.Request("DELETE", "/api/v1/nodes/" + name_); }
  bool ok() const { return made_; }

 private:
  const testkit::KubeCluster& cluster_;
  std::string name_;
  bool made_ = false;
};

// The pods behind a store's Service: whether one of them mounts a
// ReadWriteOncePod claim, and the architecture of the node that runs it.
TEST_F(SweepTest, StorePodsReadWriteOncePodAndNodeArchitecture) {
  const std::string mine = ns->Name();
  auto service = [&](const std::string& name, const json& selector) {
    json spec = {{"ports", json::array({{{"port", 5432}}})}};
    if (!selector.is_null()) spec["selector"] = selector;
    return cluster->Call("POST", servicesPath(mine),
                         {{"apiVersion", "v1"}, {"kind", "Service"}, {"metadata", {{"name", name}}}, {"spec", spec}});
  };
  ASSERT_TRUE(service("db", {{"role", "primary"}, {"app", "db"}}));
  ASSERT_TRUE(service("zero", {{"member", "zero"}}));
  ASSERT_TRUE(service("plain", nullptr));

  HostVolume rwo(*cluster, mine, "data-rwo", "1Gi");
  ASSERT_TRUE(rwo.ok()) << rwo.error();
  ASSERT_TRUE(cluster->Call(
      "POST", claimsPath(mine),
      {{"apiVersion", "v1"},
       {"kind", "PersistentVolumeClaim"},
       {"metadata", {{"name", "data-rwop"}}},
       {"spec", {{"accessModes", {"ReadWriteOncePod"}}, {"resources", {{"requests", {{"storage", "1Gi"}}}}}}}}));
  ASSERT_TRUE(startPod(*cluster, mine,
                       busyboxPod(*cluster, "db-0", "sleep 3600 & wait",
                                  {{"app", "db"}, {"role", "primary"}, {"member", "zero"}}, {{"data-rwo", "/data"}}),
                       "Running"));
  // The second pod sits on a node with no kubelet, which reports no
  // architecture but its label; the test says it runs.
  const std::string fakeNode = "fake-" + mine;
  FakeNode node(*cluster, fakeNode, {{"kubernetes.io/arch", "arm64"}});
  ASSERT_TRUE(node.ok());
  json second =
      busyboxPod(*cluster, "db-1", "sleep 3600", {{"app", "db"}, {"role", "primary"}}, {{"data-rwop", "/data"}});
  second["spec"]["nodeName"] = fakeNode;
  ASSERT_TRUE(cluster->Call("POST", podsPath(mine), second));
  ASSERT_TRUE(cluster->Request("PATCH", podsPath(mine) + "/db-1/status", R"({"status":{"phase":"Running"}})",
                               "application/merge-patch+json"));

  auto realNode = cluster->Call("GET", "/api/v1/nodes/" + cluster->NodeName());
  ASSERT_TRUE(realNode);
  const std::string realArch = (*realNode)["status"]["nodeInfo"]["architecture"];
  ASSERT_FALSE(realArch.empty());

  Engine e(drOptions(api, state));
  const auto from = auditEnd(*cluster);
  struct Case {
    std::string host;
    bool rwop;
    std::string arch;
  };
  const std::vector<Case> cases = {
      // Both run: the later one in the list answers.
      {"db." + mine + ".svc.cluster.local", true, "arm64"},
      {"zero", false, realArch},
      // A Service without a selector has no pods of its own.
      {"plain", false, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.host);
    auto rwop = e.DrPort()->UsesReadWriteOncePod(bg, rev, k.host);
    ASSERT_TRUE(rwop) << rwop.error().Text();
    EXPECT_EQ(*rwop, k.rwop);
    auto arch = e.DrPort()->NodeArch(bg, rev, k.host);
    ASSERT_TRUE(arch) << arch.error().Text();
    EXPECT_EQ(*arch, k.arch);
  }
  // The selector's keys go out sorted.
  std::ifstream audit(cluster->AuditLog(), std::ios::binary);
  audit.seekg(from);
  const std::string sent((std::istreambuf_iterator<char>(audit)), std::istreambuf_iterator<char>());
  EXPECT_THAT(sent, HasSubstr("labelSelector=app%3Ddb%2Crole%3Dprimary"));

  auto missing = e.DrPort()->NodeArch(bg, rev, "nosuch");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), k8sapi::ErrNotFound)) << missing.error().Text();
  // No Service, no pods to judge the volume by.
  auto noService = e.DrPort()->UsesReadWriteOncePod(bg, rev, "nosuch");
  ASSERT_TRUE(noService) << noService.error().Text();
  EXPECT_FALSE(*noService);
  (void)cluster->Request("DELETE", podsPath(mine) + "/db-1?gracePeriodSeconds=0");
}

}  // namespace
}  // namespace tavrin::k8s::drtest::sweep_test
