// The maintenance step and the install precheck seam.
#include <gtest/gtest.h>

#include "internal/agentloop/testutil_test.h"

namespace tavrin::agentloop {
namespace {

using MaintenanceTest = loopFixture;

TEST_F(MaintenanceTest, EveryOperationIsSkippedWithAWarning) {
  transport::DesiredState d;
  d.PendingMaintenance = {{"op-1", "inst-1", "UPGRADE", "EXECUTE", {}, std::nullopt},
                          {"op-2", "inst-2", "SNAPSHOT", "PRECHECK", {}, std::nullopt}};
  MaintenanceStep maintenance(logs.logger());
  auto excluded = maintenance.handleMaintenance(Context::Background(), d);
  EXPECT_TRUE(excluded.empty());
  auto warn = logs.with("ignoring unsupported maintenance type");
  ASSERT_EQ(warn.size(), 2u);
  EXPECT_EQ(warn[1].level, log::Level::Warn);
  EXPECT_EQ(warn[1].attrs["opId"], "op-2");
  EXPECT_EQ(warn[1].attrs["installation"], "inst-2");
  EXPECT_EQ(warn[1].attrs["type"], "SNAPSHOT");
  EXPECT_EQ(warn[1].attrs["phase"], "PRECHECK");

  logs.clear();
  EXPECT_TRUE(maintenance.handleMaintenance(Context::Background(), transport::DesiredState{}).empty());
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(MaintenanceTest, InstallPrecheckLetsEveryApplyProceed) {
  auto [proceed, st] = reconcileStep(eng)->runInstallPrecheck(Context::Background(), composeRev("inst-1", "rev-1"));
  EXPECT_TRUE(proceed);
}

TEST_F(MaintenanceTest, CurrentRevisionsKeepsVerifiedAndLatest) {
  auto first = composeRev("inst-1", "rev-1");
  auto second = composeRev("inst-1", "rev-2");
  auto other = composeRev("inst-2", "rev-3");
  auto forged = testkit::Signer::Generate().SignRevision(composeRev("inst-3", "rev-4"));
  transport::DesiredState d;
  for (auto e : {signer.SignRevision(first), signer.SignRevision(other), forged, signer.SignRevision(second)}) {
    d.Installations.push_back({e.Document, e.Signature});
  }
  VerifiedState state = verifiedOf(d);
  auto& table = state.current;
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table["inst-1"].RevisionID, "rev-2");
  EXPECT_EQ(table["inst-2"].RevisionID, "rev-3");
  EXPECT_EQ(currentRevisions(state.entries), table);
  // Every entry is kept in order, the refused one with its reason.
  ASSERT_EQ(state.entries.size(), 4u);
  EXPECT_EQ(state.entries[0]->RevisionID, "rev-1");
  EXPECT_FALSE(state.entries[2]);
  EXPECT_EQ(state.entries[3]->RevisionID, "rev-2");

  VerifiedState unpinned = verifyDesiredState(d, "", verifyEnvelope);
  EXPECT_TRUE(unpinned.current.empty());
  EXPECT_EQ(unpinned.entries.size(), 4u);
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace tavrin::agentloop
