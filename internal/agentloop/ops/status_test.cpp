// Status reports and their ledger, and the removed ledger.
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/loopkit/ops_fixture.h"

namespace tavrin::ops {
namespace {

using routes = std::vector<transport::RouteStatus>;
using transport::InstallationState;

class StatusTest : public platformFixture {
 protected:
  // Reports for "inst-1" with one healthy "web" service; routes stay absent unless given, which
  // keeps the ledger's earlier routes.
  void report(InstallationState state, const std::string& rev, std::optional<routes> r = std::nullopt) {
    status->reportStatus(Context::Background(), logs.logger(), "inst-1", state, rev, "", {{"web", "healthy"}}, r);
  }
};

TEST_F(StatusTest, LedgerKeepsOnlyAcceptedStatuses) {
  report(InstallationState::Ready, "rev-1", routes{{"a.example", true, "", false}});
  auto e = statuses->lookup("inst-1");
  ASSERT_TRUE(e.found);
  EXPECT_EQ(e.status.State, InstallationState::Ready);
  EXPECT_EQ(e.status.Services, (std::vector<transport::ServiceStatus>{{"web", "healthy"}}));
  ASSERT_TRUE(e.routes);
  EXPECT_EQ(e.routes->size(), 1u);

  // A refused report leaves the ledger alone and is logged.
  platform.Script("POST", "/agent/v1/installations/inst-1/status", {testkit::Answer::Refuse(500, "nope")});
  // The scripted 500 refusal makes this post fail, so the ledger still shows READY from rev-1.
  report(InstallationState::Degraded, "rev-2");
  e = statuses->lookup("inst-1");
  EXPECT_EQ(e.status.State, InstallationState::Ready);
  auto warn = logs.with("status report failed");
  ASSERT_EQ(warn.size(), 1u);
  // The warning names the state being reported, not the one the ledger holds.
  EXPECT_EQ(warn[0].attrs["state"], "DEGRADED");

  // Cancelled: nothing logged.
  logs.clear();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The refusal script is still active, so this post fails too; because the context is cancelled,
  // the failure is not logged.
  cancel();
  status->reportStatus(ctx, logs.logger(), "inst-1", InstallationState::Ready, "rev-2", "", {}, std::nullopt);
  EXPECT_EQ(logs.count("status report failed"), 0u);
  // Later posts succeed again.
  platform.ClearScripts();

  // DEPLOYING replaces the status but keeps the remembered routes.
  report(InstallationState::Deploying, "rev-3");
  e = statuses->lookup("inst-1");
  EXPECT_EQ(e.status.State, InstallationState::Deploying);
  ASSERT_TRUE(e.routes);
  EXPECT_EQ((*e.routes)[0].Host, "a.example");

  // A present empty list replaces the routes.
  report(InstallationState::Ready, "rev-3", routes{});
  e = statuses->lookup("inst-1");
  ASSERT_TRUE(e.routes);
  EXPECT_TRUE(e.routes->empty());
}

TEST_F(StatusTest, MissingLedgerIgnoresRecords) {
  // A reporter without a ledger still posts; only the recording is skipped.
  status = std::make_shared<StatusReporter>(client, nullptr);
  EXPECT_EQ(status->ledger(), nullptr);
  report(InstallationState::Ready, "rev-1");
  // The platform side still shows the READY report.
  EXPECT_EQ(statesOf("inst-1"), std::vector<std::string>{"READY"});
}

TEST(RemovedLedger, RefusesIdsThatAreNotOnePathElement) {
  auto dir = fs::MakeTempDir("tavrin-removed-").value();
  RemovedLedger ledger(fs::Join(dir, "removed"));
  // These identifiers contain a slash, are a dot entry, are empty or are absolute; none may become
  // a file name inside the ledger directory.
  for (std::string id : {"a/b", "..", ".", "", "/abs"}) {
    SCOPED_TRACE(id);
    auto st = ledger.mark(id);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "refusing to record installation id \"" + id + "\"");
    EXPECT_FALSE(ledger.has(id));
  }
  // The ledger directory is never created, since the check comes before MkdirAll.
  EXPECT_FALSE(fs::Exists(fs::Join(dir, "removed")));
  (void)fs::RemoveAll(dir);
}

TEST(RemovedLedger, EntriesSurviveARestart) {
  auto dir = fs::MakeTempDir("tavrin-removed-").value();
  const std::string root = fs::Join({dir, "state", "removed"});
  {
    RemovedLedger ledger(root);
    EXPECT_FALSE(ledger.has("inst-1"));
    ASSERT_TRUE(ledger.mark("inst-1"));
    // Marking again rewrites the same empty file and succeeds.
    ASSERT_TRUE(ledger.mark("inst-1"));  // twice is fine
  }
  // A new ledger on the same directory sees the marker, since the state lives only on disk.
  RemovedLedger again(root);
  EXPECT_TRUE(again.has("inst-1"));
  EXPECT_FALSE(again.has("inst-2"));
  // The modes come from mark: 0700 for the directory and 0600 for each marker.
  EXPECT_EQ(fs::Mode(root).value(), 0700u);
  EXPECT_EQ(fs::Mode(fs::Join(root, "inst-1")).value(), 0600u);
  EXPECT_EQ(fs::ReadFile(fs::Join(root, "inst-1")).value(), "");
  (void)fs::RemoveAll(dir);
}

TEST(RemovedLedger, ALinkPlantedAtAnEntryIsReplacedNotFollowed) {
  auto dir = fs::MakeTempDir("tavrin-removed-").value();
  const std::string root = fs::Join(dir, "removed");
  ASSERT_TRUE(fs::MkdirAll(root, 0700));
  const std::string target = fs::Join(dir, "target");
  ASSERT_TRUE(fs::WriteFile(target, "untouched", 0644));
  // A symlink is planted where the marker for inst-1 goes, pointing at a file outside the ledger.
  ASSERT_EQ(::symlink(target.c_str(), fs::Join(root, "inst-1").c_str()), 0);
  ASSERT_TRUE(RemovedLedger(root).mark("inst-1"));
  // The target keeps its content and the entry is now a regular empty file, because the atomic
  // write replaced the link.
  EXPECT_EQ(fs::ReadFile(target).value(), "untouched");
  EXPECT_TRUE(fs::IsRegular(fs::Join(root, "inst-1")));
  EXPECT_EQ(fs::ReadFile(fs::Join(root, "inst-1")).value(), "");
  (void)fs::RemoveAll(dir);
}

}  // namespace
}  // namespace tavrin::ops
