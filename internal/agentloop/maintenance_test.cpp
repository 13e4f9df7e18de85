// The steps' side of maintenance: the reconcile step with and without an
// install precheck, the verified revisions of a poll, and the maintenance
// step's hand-over of busy installations.
#include <gtest/gtest.h>

#include "testing/loopkit/loop_fixture.h"
#include "testing/loopkit/maintenance_fixture.h"

namespace tavrin::agentloop {
namespace {

using MaintenanceTest = loopFixture;

using ops::kLoginFailure;

// Registry credentials are set on the revision, yet the precheck lets the apply proceed and sends
// the platform no request.
TEST_F(MaintenanceTest, WithoutAnInstallPrecheckEveryApplyProceeds) {
  auto rev = composeRev("inst-1", "rev-1");
  rev.RegistryAuth = revision::RegistryAuth{"reg.example", "bob"};
  auto [proceed, st] = reconcileStep(eng)->runInstallPrecheck(Context::Background(), rev);
  EXPECT_TRUE(proceed);
  EXPECT_EQ(platform.RequestCount(), 0u);
}

TEST_F(MaintenanceTest, CurrentRevisionsKeepsVerifiedAndLatest) {
  auto first = composeRev("inst-1", "rev-1");
  auto second = composeRev("inst-1", "rev-2");
  auto other = composeRev("inst-2", "rev-3");
  // Signed with a freshly generated key, so it does not verify against the fixture's signer.
  auto forged = testkit::Signer::Generate().SignRevision(composeRev("inst-3", "rev-4"));
  transport::DesiredState d;
  // The envelopes come in this order: rev-1, inst-2, the forged one, then rev-2. inst-1's later
  // revision should therefore win.
  for (auto e : {signer.SignRevision(first), signer.SignRevision(other), forged, signer.SignRevision(second)}) {
    d.Installations.push_back({e.Document, e.Signature});
  }
  VerifiedState state = verifiedOf(d);
  auto& table = state.current;
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table["inst-1"].RevisionID, "rev-2");
  EXPECT_EQ(table["inst-2"].RevisionID, "rev-3");
  // The table must equal what currentRevisions builds from the same entries.
  EXPECT_EQ(currentRevisions(state.entries), table);
  // Every entry is kept in order, the refused one with its reason.
  ASSERT_EQ(state.entries.size(), 4u);
  EXPECT_EQ(state.entries[0]->RevisionID, "rev-1");
  // The forged envelope keeps its slot as an empty entry.
  EXPECT_FALSE(state.entries[2]);
  EXPECT_EQ(state.entries[3]->RevisionID, "rev-2");

  // Here the current table comes out empty while all four entries stay, and no log line is
  // written.
  VerifiedState unpinned = verifyDesiredState(d, "", ops::verifyEnvelope);
  EXPECT_TRUE(unpinned.current.empty());
  EXPECT_EQ(unpinned.entries.size(), 4u);
  EXPECT_TRUE(logs.lines().empty());
}

// The scripted engine refuses every registry login, so the precheck wired in below fails and the
// apply must stop before the engine applies anything.
TEST_F(MaintenanceTest, TheReconcileRefusesTheApplyWithTheStatus) {
  auto engine = std::make_shared<ops::scriptedEngine>(dir);
  engine->refuseLogins();
  auto rev = composeRev("inst-1", "rev-1");
  rev.RegistryAuth = revision::RegistryAuth{"reg.example", "bob"};
  const ops::InstallPrecheckDeps precheck{.bundles = engine,
                                          .store = engine,
                                          .runtime = engine,
                                          .client = base.client,
                                          .ident = base.ident,
                                          .detect = [](const std::string&) { return checks::Capabilities{}; },
                                          .now = clock.func()};
  auto step = std::make_unique<ReconcileStep>(
      ReconcileStep::Deps{.engine = engine,
                          .store = engine,
                          .routes = nullptr,
                          .status = status,
                          .removed = nullptr,
                          .precheck = std::make_shared<const ops::InstallPrecheckDeps>(precheck),
                          .meter = base.meter,
                          .log = base.log,
                          .now = env.now,
                          .jitter = env.jitter});
  // Expected: a single FAILED status carrying the login failure message, and one error-level log
  // line with the same message.
  EXPECT_FALSE(step->applyInstallation(Context::Background(), nullptr, rev));
  EXPECT_TRUE(engine->applied().empty());
  auto sts = statusesOf("inst-1");
  ASSERT_EQ(sts.size(), 1u);
  EXPECT_EQ(sts[0], (json{{"state", "FAILED"}, {"revision", "rev-1"}, {"message", kLoginFailure}}));
  auto err = logs.with("install pre-check failed; aborting apply");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].level, log::Level::Error);
  EXPECT_EQ(err[0].attrs["message"], kLoginFailure);

  // Once the registry lets it in, the apply goes on.
  clock.advance(std::chrono::minutes(15));
  engine->onLogin = nullptr;
  EXPECT_TRUE(step->applyInstallation(Context::Background(), nullptr, rev));
  EXPECT_EQ(engine->applied().size(), 1u);
  EXPECT_EQ(statesOf("inst-1"), (std::vector<std::string>{"FAILED", "DEPLOYING", "READY"}));
}

TEST_F(MaintenanceTest, TheStepHandsTheBusyInstallationsToTheRound) {
  // A marker for op-u already saved as COMPLETED leaves the execute phase nothing to do.
  MaintenanceStep s(maintenanceDepsFor(eng));
  // Reported earlier: the execute phase does nothing, but the installation
  // stays held while the platform lists the operation.
  ASSERT_TRUE(ops::saveMarker(dir, {"op-u", "COMPLETED", "", std::vector<checks::CheckResult>{}, true}));
  transport::PendingMaintenance upgrade;
  upgrade.OpId = "op-u";
  upgrade.InstallationID = "inst-1";
  upgrade.Type = "UPGRADE";
  upgrade.Phase = "EXECUTE";
  VerifiedState state = verified("h1", {});
  state.desired.PendingMaintenance = {upgrade};
  // The round begins with a "stale" entry; after Run the excluded set must be exactly inst-1.
  PollRound round{state, {"stale"}};
  s.Run(Context::Background(), round);
  EXPECT_EQ(round.excluded, (std::set<std::string>{"inst-1"}));
}

}  // namespace
}  // namespace tavrin::agentloop
