// The registry of DR operation kinds, the environment a kind runs with, and
// the door's answer to a phase it does not know.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/agentloop/ops/maintenance_fixture_test.h"

namespace tavrin::ops {
namespace {

// Answers with a fixed outcome and records the environment it ran with.
class recordingKind final : public DrKind {
 public:
  std::vector<checks::CheckResult> Precheck(const Context&, const DrEnv&, const revision::Revision*,
                                            const transport::PendingMaintenance&) const override {
    return {};
  }
  maintenanceMarker Run(const Context&, const DrEnv&, const revision::Revision*,
                        const transport::PendingMaintenance& op) const override {
    return {op.OpID, "COMPLETED", "ran " + op.Type, std::nullopt, false};
  }
};

// Runs no step.
class idleSteps final : public backup::StepRunner {
 public:
  Result<backup::StepLogs> RunSteps(const Context&, const std::vector<backup::Step>&) override {
    return backup::StepLogs{};
  }
};

class DrTest : public maintenanceFixture {};

TEST_F(DrTest, EveryDrTypeHasAKindAndEachSaysItIsNotSupported) {
  std::vector<std::string> types(transport::kDrOpTypes.begin(), transport::kDrOpTypes.end());
  std::ranges::sort(types);
  EXPECT_EQ(DefaultDrRegistry().Types(), types);

  const DrEnv env = deps.drEnv();
  // A type this build does not know is not supported either; the names are
  // compared exactly.
  types.insert(types.end(), {"snapshot", "FOO", ""});
  for (const auto& type : types) {
    SCOPED_TRACE(type);
    transport::PendingMaintenance p = op("op-1", "inst-1", type, "EXECUTE");
    const DrKind& kind = DefaultDrRegistry().For(type);
    const std::string message = "disaster-recovery operation " + type + " is not supported by this agent build";
    EXPECT_EQ(kind.Run(Context::Background(), env, nullptr, p),
              (maintenanceMarker{"op-1", "FAILED", message, std::nullopt, false}));
    EXPECT_EQ(runDrOp(Context::Background(), env, nullptr, p),
              (maintenanceMarker{"op-1", "FAILED", message, std::nullopt, false}));
    const std::vector<checks::CheckResult> pre = kind.Precheck(Context::Background(), env, nullptr, p);
    ASSERT_EQ(pre.size(), 1u);
    EXPECT_EQ(pre[0].ID, "dr-supported");
    EXPECT_EQ(pre[0].Status, "FAILED");
    EXPECT_EQ(pre[0].Message, message);
  }
}

TEST_F(DrTest, ARegisteredKindIsChosenByItsExactType) {
  const DrRegistry registry({{"SNAPSHOT", std::make_shared<const recordingKind>()}});
  EXPECT_EQ(registry.Types(), std::vector<std::string>{"SNAPSHOT"});
  const DrEnv env = deps.drEnv();
  const auto outcome = [&](const std::string& type) {
    return registry.For(type).Run(Context::Background(), env, nullptr, op("op-1", "inst-1", type, "EXECUTE")).Message;
  };
  EXPECT_EQ(outcome("SNAPSHOT"), "ran SNAPSHOT");
  EXPECT_EQ(outcome("Snapshot"), "disaster-recovery operation Snapshot is not supported by this agent build");
  EXPECT_EQ(outcome("VERIFY"), "disaster-recovery operation VERIFY is not supported by this agent build");
}

TEST_F(DrTest, ARunnerSeesTheEngineOnlyThroughItsNarrowEnvironment) {
  auto cluster = std::make_shared<clusterEngine>(dir);
  cluster->kind = engine::Kind::K8s;
  MaintenanceDeps d = maintenanceDepsFor(cluster);
  d.drSteps = std::make_shared<idleSteps>();
  d.log = logger.With({{"opId", "op-1"}});

  const DrEnv env = d.drEnv();
  EXPECT_EQ(env.client, client);
  EXPECT_EQ(env.engine.get(), static_cast<engine::DrControl*>(cluster.get()));
  EXPECT_EQ(env.kind, engine::Kind::K8s);
  EXPECT_EQ(env.ident, sharedIdent);
  EXPECT_EQ(env.meter, meter);
  EXPECT_EQ(env.steps, d.drSteps);
  env.log.Info("from the runner");
  auto lines = logs.with("from the runner");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].attrs["opId"], "op-1");
  // The compose engine's kind when the engine is one.
  EXPECT_EQ(deps.drEnv().kind, engine::Kind::Compose);
}

TEST_F(DrTest, AnUnknownPhaseIsIgnored) {
  EXPECT_FALSE(handleDrOp(Context::Background(), deps, nullptr, op("op-1", "inst-1", "SNAPSHOT", "later")));
  EXPECT_TRUE(logs.has(log::Level::Warn, "ignoring maintenance op with unknown phase"));
  EXPECT_EQ(platform.RequestCount(), 0u);
  EXPECT_EQ(loadMarker(dir, "op-1").value(), std::nullopt);
}

}  // namespace
}  // namespace tavrin::ops
