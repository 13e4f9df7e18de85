// The engine's cluster reads and waits against the real test cluster, with a
// service account that holds only what each case needs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/engine/k8s/engine.h"
#include "internal/engine/k8s/parts.h"
#include "internal/k8sapi/builders.h"
#include "testing/k8skit/cluster_kit.h"
#include "testing/kubecluster/kubecluster.h"
#include "testing/standinoperator/standin_operator.h"

namespace tavrin::k8s {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using clusterkit::clientFor;
using clusterkit::rule;
using ::testing::StartsWith;

const Context bg = Context::Background();

revision::Revision rev(std::string id, std::string ns) {
  revision::Revision r;
  r.InstallationID = std::move(id);
  r.App = "Shop";
  r.Namespace = std::move(ns);
  return r;
}

// An Installation resource, written as the admin.
void putInstallation(const testkit::KubeCluster& cluster, const std::string& name, const std::string& ns) {
  k8sapi::InstallationParams p;
  p.Name = name;
  p.Namespace = ns;
  auto made = cluster.Call(
      "PATCH", std::string(k8sapi::kInstallationsPath) + "/" + name + "?fieldManager=tavrin-testkit&force=true",
      k8sapi::BuildInstallation(p));
  ASSERT_TRUE(made) << made.error().Text();
}

void dropInstallation(const testkit::KubeCluster& cluster, const std::string& name) {
  (void)cluster.Request("DELETE", std::string(k8sapi::kInstallationsPath) + "/" + name);
}

TEST(EngineCluster, NamespaceFor) {
  TAVRIN_SHARED_KUBECLUSTER(cluster);
  ASSERT_TRUE(testkit::InstallPlatformCRDs(cluster));
  testkit::TestNamespace ns(cluster, "k8s-ns");
  ASSERT_TRUE(ns.ok()) << ns.error();
  Options o;
  o.API = clientFor(cluster, ns.Name(), "agent",
                    json::array({rule({std::string(k8sapi::kPlatformGroup)}, {"installations"}, {"get"})}), true);
  ASSERT_TRUE(o.API);
  detail::Parts parts(o);
  // Installation names are cluster-wide: these carry the test's namespace.
  const std::string prod = "prod-" + ns.Name();
  const std::string unnamed = "unnamed-" + ns.Name();
  putInstallation(cluster, prod, "prod");
  putInstallation(cluster, unnamed, "");

  struct Case {
    std::string name;
    revision::Revision r;
    std::string want;
  };
  const std::vector<Case> cases = {
      // While the resource exists its namespace wins: an installation never
      // moves.
      {"existing", rev(prod, "staging"), "prod"},
      {"existing without a namespace", rev(unnamed, "staging"), unnamed},
      {"none, the revision's", rev("none-" + ns.Name(), "staging"), "staging"},
      {"none, the default", rev("ABCDEFGH-" + ns.Name(), ""), "shop-abcdefgh"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto got = parts.core.namespaceFor(bg, k.r);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, k.want);
  }

  // A read refused by the role is no answer to take a default from.
  Options noGrant;
  noGrant.API = clientFor(cluster, ns.Name(), "stranger", json::array(), false);
  ASSERT_TRUE(noGrant.API);
  auto refused = detail::Parts(noGrant).core.namespaceFor(bg, rev(prod, "staging"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(),
              StartsWith("resolve namespace for " + prod + ": get " + prod + ": 403 Forbidden: {"));
  dropInstallation(cluster, prod);
  dropInstallation(cluster, unnamed);
}

json sleeperPod(const testkit::KubeCluster& cluster, const std::string& name) {
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"name", name}}},
          {"spec",
           {{"nodeName", cluster.NodeName()},
            {"terminationGracePeriodSeconds", 1},
            {"containers", json::array({{{"name", "main"},
                                         {"image", cluster.BusyboxImage()},
                                         {"imagePullPolicy", "Never"},
                                         {"command", {"sleep", "3600"}}}})}}}};
}

TEST(EngineCluster, DeleteAndWait) {
  TAVRIN_SHARED_KUBECLUSTER(cluster);
  testkit::TestNamespace ns(cluster, "k8s-gone");
  ASSERT_TRUE(ns.ok()) << ns.error();
  const std::string pods = podsPath(ns.Name());
  Options o;
  o.PollInterval = 100ms;
  o.API = clientFor(cluster, ns.Name(), "agent", json::array({rule({""}, {"pods"}, {"get", "delete"})}), false);
  ASSERT_TRUE(o.API);
  detail::Parts parts(o);

  // A running pod: deleted, and only gone once the kubelet has stopped it.
  ASSERT_TRUE(cluster.Call("POST", pods, sleeperPod(cluster, "sleeper")));
  ASSERT_TRUE(parts.core.deleteAndWait(bg, pods, "sleeper"));
  auto after = cluster.Request("GET", pods + "/sleeper");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 404);
  // Missing already: deleted and gone at once.
  ASSERT_TRUE(parts.core.deleteAndWait(bg, pods, "sleeper"));

  // A deletion the role refuses is returned as it stands.
  auto refused = parts.core.deleteAndWait(bg, claimsPath(ns.Name()), "data");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), StartsWith("delete data: 403 Forbidden: {"));
}

// An object that never goes: the wait ends at its time limit, told by the
// engine's clock, or at once when the caller cancels.
TEST(EngineCluster, WaitGoneEndsAtItsLimitOrOnCancel) {
  TAVRIN_SHARED_KUBECLUSTER(cluster);
  testkit::TestNamespace ns(cluster, "k8s-stays");
  ASSERT_TRUE(ns.ok()) << ns.error();
  const std::string pods = podsPath(ns.Name());
  ASSERT_TRUE(cluster.Call("POST", pods, sleeperPod(cluster, "stays")));
  auto api = clientFor(cluster, ns.Name(), "agent", json::array({rule({""}, {"pods"}, {"get"})}), false);
  ASSERT_TRUE(api);

  TimePoint clock = SystemNow();
  int reads = 0;
  Options o;
  o.API = api;
  o.Now = [&] { return clock; };
  o.Sleep = [&](const Context&, Duration d) {
    ++reads;
    clock += d;
    return true;
  };
  detail::Parts parts(o);
  auto st = parts.core.waitGone(bg, pods, "stays");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "stays is still there after 2m0s");
  // One read every poll interval (5 s by default) over two minutes.
  EXPECT_EQ(reads, 24);

  auto [ctx, cancel] = WithCancel(bg);
  Options c;
  c.API = api;
  c.Sleep = [&](const Context&, Duration) {
    cancel();
    return false;
  };
  auto cancelled = detail::Parts(c).core.waitGone(ctx, pods, "stays");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled));
}

}  // namespace
}  // namespace tavrin::k8s
