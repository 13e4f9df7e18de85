// The registry of a cluster's DR operations: what each type answers on a
// cluster, in its precheck and its run.
#include "internal/agentloop/ops/cluster/registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/strings.h"
#include "testing/drkit/dr_fixture.h"

namespace tavrin::ops::cluster {
namespace {

class ClusterRegistryTest : public drFixture {
 protected:
  void SetUp() override {
    drFixture::SetUp();
    // The Kubernetes kind is what the refusals and prechecks below name as "the Kubernetes
    // runtime".
    eng->kind = engine::Kind::K8s;
    // Registry() returns one function-local static, so every call hands out the same shared
    // instance.
    deps.drRegistry = Registry();
  }
};

TEST_F(ClusterRegistryTest, EveryDrTypeHasAKind) {
  // Types() must equal the sorted DR types exactly: no type missing, none added, in sorted order.
  std::vector<std::string> types(transport::kDrOpTypes.begin(), transport::kDrOpTypes.end());
  std::ranges::sort(types);
  EXPECT_EQ(Registry()->Types(), types);
  // Pointer equality: the environment built from deps must carry the very registry installed in
  // SetUp.
  EXPECT_EQ(deps.drEnv().registry, Registry());
}

// A type that is no DR type of this agent is refused, with and without DR
// parameters, before anything changes.
TEST_F(ClusterRegistryTest, OtherTypesAreRefusedWithAndWithoutParameters) {
  // A compose revision is passed on purpose; the refusing run never looks at the current revision.
  const revision::Revision current = composeRev("0a1b2c3d-inst", "rev-1");
  transport::DrParams params = drParams();
  params.Files = {"uploads"};
  // "snapshot" shows that the table lookup is case-sensitive: only the upper-case name is a DR
  // type, so the lower-case one falls to the refusing kind like "RESTORE" and the empty type.
  for (const std::string type : {"RESTORE", "snapshot", ""}) {
    for (const bool withParams : {true, false}) {
      SCOPED_TRACE(type + (withParams ? " with" : " without") + " params");
      const auto p = drOp("op-1", type, "EXECUTE", withParams ? std::optional(params) : std::nullopt);
      const maintenanceMarker m = runDrOp(Context::Background(), deps.drEnv(), &current, p);
      EXPECT_EQ(m.OpId, "op-1");
      EXPECT_EQ(m.State + " " + m.Message,
                "FAILED DR op " + type + " on the Kubernetes runtime is not supported by this agent build");
      // A refused run carries no check results, only its state and message.
      EXPECT_EQ(m.Checks, std::nullopt);
    }
  }
  // Nothing was recorded, fenced or promoted for any of the six runs, so refusal happens before
  // any work.
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_TRUE(eng->fenced.empty());
  EXPECT_TRUE(eng->promoted.empty());
}

// An engine that offers no cluster DR port starts no work: every type that
// needs a pod says so, and only the failover route reaches the engine.
TEST_F(ClusterRegistryTest, WithoutThePortNothingRunsButTheFailoverRoute) {
  const revision::Revision current = k8sRev("0a1b2c3d-inst", "rev-1");
  for (std::string_view t : transport::kDrOpTypes) {
    const std::string type(t);
    SCOPED_TRACE(type);
    const maintenanceMarker m =
        runDrOp(Context::Background(), deps.drEnv(), &current, drOp("op-1", type, "EXECUTE", drParams()));
    // Only FENCE and PROMOTE complete without the port; every other DR type fails with its own
    // name lower-cased, e.g. SNAPSHOT gives "FAILED snapshot: no current revision to run the DR
    // pod for".
    if (type == "FENCE") {
      EXPECT_EQ(m.State + " " + m.Message, "COMPLETED fenced app tier");
    } else if (type == "PROMOTE") {
      EXPECT_EQ(m.State + " " + m.Message, "COMPLETED promoted; 2 services up");
    } else {
      EXPECT_EQ(m.State + " " + m.Message,
                "FAILED " + AsciiLower(type) + ": no current revision to run the DR pod for");
    }
  }
  EXPECT_TRUE(rec.calls.empty());
  // One fence and one promotion in all: one each from the FENCE and PROMOTE iterations.
  EXPECT_EQ(eng->fenced.size(), 1u);
  EXPECT_EQ(eng->promoted.size(), 1u);
}

TEST_F(ClusterRegistryTest, PrechecksOfTheOperationsStores) {
  transport::DrParams external = drParams();
  // Marking the first store's net "external" makes it a database you manage, which both HYDRATE
  // and SHIP_LOG refuse on this runtime.
  external.Stores[0].Net = "external";
  struct row {
    std::string name, type;
    std::optional<transport::DrParams> params;
    // Each entry is one check flattened as "id status message"; an empty list means the precheck
    // posted an empty checks array.
    std::vector<std::string> want;  // id status message
  };
  const std::vector<row> rows = {
      {"a database you manage",
       "HYDRATE",
       external,
       {"dr-host-db-runtime FAILED A database you manage is not supported on the Kubernetes runtime"}},
      {"a database you manage on the continuous tier",
       "SHIP_LOG",
       external,
       {"dr-host-db-runtime FAILED A database you manage is not supported on the Kubernetes runtime"}},
      {"the continuous tier without its port",
       "DR_PROBE",
       drParams(),
       {"dr-supported FAILED Continuous log shipping (WAL ships, physical bases, the replication probe) is not "
        "supported by this Kubernetes engine"}},
      {"stores inside the installation", "SNAPSHOT", drParams(), {}},
      {"no params", "VERIFY", std::nullopt, {}},
      {"a type not carried out yet",
       "RESTORE",
       drParams(),
       {"dr-supported FAILED DR op RESTORE not yet implemented in the agent"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Cleared per row so that exactly one precheck post for "op-1" is found.
    platform.ClearRequests();
    // No current revision is given, and the precheck phase answers false for every row.
    EXPECT_FALSE(handleDrOp(Context::Background(), deps, nullptr, drOp("op-1", r.type, "PRECHECK", r.params)));
    auto posted = prechecksOf("op-1");
    ASSERT_EQ(posted.size(), 1u);
    // The checks must be a JSON array even when empty, not null or missing.
    ASSERT_TRUE(posted[0]["checks"].is_array());
    std::vector<std::string> got;
    for (const json& c : posted[0]["checks"]) {
      got.push_back(c["id"].get<std::string>() + " " + c["status"].get<std::string>() + " " +
                    c["message"].get<std::string>());
    }
    EXPECT_EQ(got, r.want);
  }
  // No row's precheck reached the recorder.
  EXPECT_TRUE(rec.calls.empty());
}

}  // namespace
}  // namespace tavrin::ops::cluster
