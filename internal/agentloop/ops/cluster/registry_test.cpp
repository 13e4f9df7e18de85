// The registry of a cluster's DR operations: what each type answers on a
// cluster, in its precheck and its run.
#include "internal/agentloop/ops/cluster/registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/agentloop/ops/dr_fixture_test.h"

namespace tavrin::ops::cluster {
namespace {

class ClusterRegistryTest : public drFixture {
 protected:
  void SetUp() override {
    drFixture::SetUp();
    eng->kind = engine::Kind::K8s;
    deps.drRegistry = Registry();
  }
};

TEST_F(ClusterRegistryTest, EveryDrTypeHasAKind) {
  std::vector<std::string> types(transport::kDrOpTypes.begin(), transport::kDrOpTypes.end());
  std::ranges::sort(types);
  EXPECT_EQ(Registry()->Types(), types);
  EXPECT_EQ(deps.drEnv().registry, Registry());
}

// Every type, with and without DR parameters, fails before anything changes.
TEST_F(ClusterRegistryTest, EveryTypeIsRefusedWithAndWithoutParameters) {
  const revision::Revision current = composeRev("0a1b2c3d-inst", "rev-1");
  transport::DrParams params = drParams();
  params.Files = {"uploads"};
  std::vector<std::string> types(transport::kDrOpTypes.begin(), transport::kDrOpTypes.end());
  types.emplace_back("RESTORE");
  for (const std::string& type : types) {
    for (const bool withParams : {true, false}) {
      SCOPED_TRACE(type + (withParams ? " with" : " without") + " params");
      const auto p = drOp("op-" + type, type, "EXECUTE", withParams ? std::optional(params) : std::nullopt);
      const maintenanceMarker m = runDrOp(Context::Background(), deps.drEnv(), &current, p);
      EXPECT_EQ(m.OpID, "op-" + type);
      EXPECT_EQ(m.State + " " + m.Message,
                "FAILED DR op " + type + " on the Kubernetes runtime is not supported by this agent build");
      EXPECT_EQ(m.Checks, std::nullopt);
    }
  }
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_TRUE(eng->fenced.empty());
  EXPECT_TRUE(eng->promoted.empty());
}

TEST_F(ClusterRegistryTest, PrechecksOfTheOperationsStores) {
  transport::DrParams external = drParams();
  external.Stores[0].Net = "external";
  struct row {
    std::string name, type;
    std::optional<transport::DrParams> params;
    std::vector<std::string> want;  // id status message
  };
  const std::vector<row> rows = {
      {"a database you manage",
       "HYDRATE",
       external,
       {"dr-host-db-runtime FAILED A database you manage is not supported on the Kubernetes runtime"}},
      {"stores inside the installation",
       "SNAPSHOT",
       drParams(),
       {"dr-supported FAILED DR op SNAPSHOT on the Kubernetes runtime is not supported by this agent build"}},
      {"no params",
       "VERIFY",
       std::nullopt,
       {"dr-supported FAILED DR op VERIFY on the Kubernetes runtime is not supported by this agent build"}},
      {"a type not carried out yet",
       "RESTORE",
       drParams(),
       {"dr-supported FAILED DR op RESTORE not yet implemented in the agent"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    platform.ClearRequests();
    EXPECT_FALSE(handleDrOp(Context::Background(), deps, nullptr, drOp("op-1", r.type, "PRECHECK", r.params)));
    auto posted = prechecksOf("op-1");
    ASSERT_EQ(posted.size(), 1u);
    ASSERT_TRUE(posted[0]["checks"].is_array());
    std::vector<std::string> got;
    for (const json& c : posted[0]["checks"]) {
      got.push_back(c["id"].get<std::string>() + " " + c["status"].get<std::string>() + " " +
                    c["message"].get<std::string>());
    }
    EXPECT_EQ(got, r.want);
  }
  EXPECT_TRUE(rec.calls.empty());
}

}  // namespace
}  // namespace tavrin::ops::cluster
