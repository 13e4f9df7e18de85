// The Service a store host names, the hosts that name none, and whether the
// pods behind it mount a ReadWriteOncePod claim.
#include "internal/engine/k8s/store_pods.h"

#include <gtest/gtest.h>

#include "internal/engine/k8s/engine.h"
#include "internal/engine/k8s/fake_api_test.h"
#include "internal/engine/k8s/parts.h"

namespace tavrin::k8s::store_pods_test {
namespace {

TEST(StorePods, ServiceOfAHost) {
  struct Case {
    std::string host, service;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"db", "db", true},
      {"db.shop.svc.cluster.local", "db", true},
      {"pg-primary-0.pg", "pg-primary-0", true},
      {"db/proxy", "db/proxy", false},
      {"Db", "Db", false},
      {"0db", "0db", false},
      {"db-", "db-", false},
      {".db", "", false},
      {std::string(64, 'd'), std::string(64, 'd'), false},
      {std::string(63, 'd'), std::string(63, 'd'), true},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(serviceOf(k.host), k.service) << k.host;
    EXPECT_EQ(validServiceName(serviceOf(k.host)), k.valid) << k.host;
  }
}

// A host that names no Service never reaches the cluster.
TEST(StorePods, AHostNamingNoServiceIsRefused) {
  Options o;
  o.API = std::make_shared<const k8sapi::Client>("https://127.0.0.1:1", "t", "ns", "");
  detail::Parts parts(o);
  auto pods = parts.drWork.servicePods(Context::Background(), "ns", "db/proxy");
  ASSERT_FALSE(pods);
  EXPECT_EQ(pods.error().Text(), R"(store host "db/proxy" names no Service)");
}

// Only the pods behind the host's Service are judged: a host whose Service
// does not exist shows none, as a Service without a selector shows none, and
// keeps the answer no; a claim that cannot be read stays an error.
class StoreVolumes : public fakeapi::FakeClusterTest {};

TEST_F(StoreVolumes, ReadWriteOncePodClaims) {
  using fakeapi::json;
  const auto service = [&](const std::string& name, json selector) {
    json body = {{"metadata", {{"name", name}, {"namespace", kNs}}}, {"spec", json::object()}};
    if (!selector.is_null()) body["spec"]["selector"] = std::move(selector);
    api.Put(servicesPath(kNs) + "/" + name, std::move(body));
  };
  const auto podWith = [&](const std::string& name, const std::string& app, const std::string& claim) {
    api.Put(podPath(name),
            {{"metadata", {{"name", name}, {"namespace", kNs}, {"labels", {{"app", app}}}}},
             {"spec", {{"volumes", {{{"name", "data"}, {"persistentVolumeClaim", {{"claimName", claim}}}}}}}},
             {"status", {{"phase", "Running"}}}});
  };
  const auto claim = [&](const std::string& name, const std::string& mode) {
    api.Put(claimsPath(kNs) + "/" + name, {{"spec", {{"accessModes", {mode}}}}});
  };
  service("db", {{"app", "db"}});
  podWith("db-0", "db", "db-data");
  claim("db-data", "ReadWriteOncePod");
  service("cache", {{"app", "cache"}});
  podWith("cache-0", "cache", "cache-data");
  claim("cache-data", "ReadWriteOnce");
  service("plain", nullptr);
  service("lost", {{"app", "lost"}});
  podWith("lost-0", "lost", "lost-data");

  struct Case {
    std::string host;
    std::optional<bool> rwop;  // none: the claim's read fails, not found
  };
  const std::vector<Case> cases = {
      {"db.shop-1.svc.cluster.local", true}, {"cache", false},       {"plain", false},
      {"nosuch.shop-1.svc", false},          {"lost", std::nullopt},
  };
  detail::Parts parts(opts);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.host);
    auto rwop = parts.drWork.UsesReadWriteOncePod(bg, rev, k.host);
    if (!k.rwop) {
      ASSERT_FALSE(rwop);
      EXPECT_TRUE(Is(rwop.error(), k8sapi::ErrNotFound)) << rwop.error().Text();
      continue;
    }
    ASSERT_TRUE(rwop) << rwop.error().Text();
    EXPECT_EQ(*rwop, k.rwop);
  }
  // The store probe's architecture still needs the Service.
  auto arch = parts.drWork.NodeArch(bg, rev, "nosuch");
  ASSERT_FALSE(arch);
  EXPECT_TRUE(Is(arch.error(), k8sapi::ErrNotFound)) << arch.error().Text();
}

}  // namespace
}  // namespace tavrin::k8s::store_pods_test
