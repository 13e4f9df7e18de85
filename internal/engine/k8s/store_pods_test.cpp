// The Service a store host names, and the hosts that name none.
#include "internal/engine/k8s/store_pods.h"

#include <gtest/gtest.h>

#include "internal/engine/k8s/engine.h"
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

}  // namespace
}  // namespace tavrin::k8s::store_pods_test
