// The reconcile step without an install precheck, and the verified
// revisions of a poll.
#include <gtest/gtest.h>

#include "internal/agentloop/testutil_test.h"

namespace tavrin::agentloop {
namespace {

using MaintenanceTest = loopFixture;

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
