// Status reports and their ledger, the route refresh of cluster
// installations, and the removed ledger.
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/agentloop/testutil_test.h"

namespace tavrin::agentloop {
namespace {

using routes = std::vector<transport::RouteStatus>;
using transport::InstallationState;

class StatusTest : public loopFixture {
 protected:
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
  report(InstallationState::Degraded, "rev-2");
  e = statuses->lookup("inst-1");
  EXPECT_EQ(e.status.State, InstallationState::Ready);
  auto warn = logs.with("status report failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].attrs["state"], "DEGRADED");

  // Cancelled: nothing logged.
  logs.clear();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  status->reportStatus(ctx, logs.logger(), "inst-1", InstallationState::Ready, "rev-2", "", {}, std::nullopt);
  EXPECT_EQ(logs.count("status report failed"), 0u);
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
  status = std::make_shared<statusReporter>(base.client, nullptr);
  EXPECT_EQ(status->ledger(), nullptr);
  report(InstallationState::Ready, "rev-1");
  EXPECT_EQ(statesOf("inst-1"), std::vector<std::string>{"READY"});
}

class RouteRefreshTest : public loopFixture {
 protected:
  void SetUp() override {
    loopFixture::SetUp();
    eng->onRoutes = [this](const revision::Revision&) -> Result<std::optional<routes>> {
      if (routeErr) return Fail(*routeErr);
      return answer;
    };
    current = {{"inst-1", k8sRev("inst-1", "rev-1")}};
    refreshing = eng;
  }
  void refresh(std::set<std::string> excluded = {}) {
    routesStep(refreshing)->refreshRoutes(Context::Background(), current, excluded);
  }
  size_t posted() const { return statusesOf("inst-1").size(); }

  std::optional<routes> answer;
  std::optional<Error> routeErr;
  revisionTable current;
  std::shared_ptr<engine::Engine> refreshing;
};

TEST_F(RouteRefreshTest, SendsChangedRoutesOnce) {
  const routes first = {{"a.example", false, "dns pending", false}};
  const routes second = {{"a.example", false, "certificate pending", false}};

  // Nothing accepted yet: nothing to refresh.
  answer = first;
  refresh();
  EXPECT_EQ(posted(), 0u);

  status->reportStatus(Context::Background(), logs.logger(), "inst-1", InstallationState::Ready, "rev-1", "",
                       {{"web", "healthy"}}, first);
  platform.ClearRequests();

  // The cluster has not decided yet; then the same routes.
  answer = std::nullopt;
  refresh();
  answer = first;
  refresh();
  EXPECT_EQ(posted(), 0u);

  // Same host, another reason: the whole last status again.
  answer = second;
  refresh();
  auto sent = statusesOf("inst-1");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], json::parse(R"({"state":"READY","revision":"rev-1",
      "services":[{"name":"web","health":"healthy"}],
      "routes":[{"host":"a.example","routed":false,"reason":"certificate pending"}]})"));
  refresh();
  EXPECT_EQ(posted(), 1u);
}

TEST_F(RouteRefreshTest, SkipsWhatItMustNotRefresh) {
  status->reportStatus(Context::Background(), logs.logger(), "inst-1", InstallationState::Ready, "rev-1", "", {},
                       routes{});
  platform.ClearRequests();
  answer = routes{{"b.example", true, "", false}};

  struct Case {
    std::string name;
    revision::Revision rev;
    std::set<std::string> excluded;
    std::optional<Error> err;
  } cases[] = {
      {"excluded", k8sRev("inst-1", "rev-1"), {"inst-1"}, std::nullopt},
      {"remove", k8sRev("inst-1", "rev-1", "REMOVE"), {}, std::nullopt},
      {"compose", composeRev("inst-1", "rev-1"), {}, std::nullopt},
      {"other revision", k8sRev("inst-1", "rev-2"), {}, std::nullopt},
      {"query failed", k8sRev("inst-1", "rev-1"), {}, Error("api down")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = {{"inst-1", c.rev}};
    routeErr = c.err;
    refresh(c.excluded);
    EXPECT_EQ(posted(), 0u);
  }
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(RouteRefreshTest, NoRememberedRoutesEqualAnEmptyList) {
  status->reportStatus(Context::Background(), logs.logger(), "inst-1", InstallationState::Ready, "rev-1", "", {},
                       std::nullopt);
  platform.ClearRequests();
  answer = routes{};
  refresh();
  EXPECT_EQ(posted(), 0u);
}

TEST_F(RouteRefreshTest, RefusedRefreshIsSentAgainNextPoll) {
  status->reportStatus(Context::Background(), logs.logger(), "inst-1", InstallationState::Ready, "rev-1", "", {},
                       routes{});
  answer = routes{{"a.example", true, "", false}};
  platform.Script("POST", "/agent/v1/installations/inst-1/status", {testkit::Answer::Refuse(502, "bad gateway")});
  platform.ClearRequests();
  refresh();
  platform.ClearScripts();
  refresh();
  refresh();
  EXPECT_EQ(posted(), 2u);
}

TEST_F(RouteRefreshTest, EngineWithoutRouteQueryRefreshesNothing) {
  refreshing = std::make_shared<recordingEngine>(dir);
  status->reportStatus(Context::Background(), logs.logger(), "inst-1", InstallationState::Ready, "rev-1", "", {},
                       routes{});
  platform.ClearRequests();
  refresh();
  EXPECT_EQ(posted(), 0u);
}

TEST(RemovedLedger, RefusesIdsThatAreNotOnePathElement) {
  auto dir = fs::MakeTempDir("tavrin-removed-").value();
  removedLedger ledger(fs::Join(dir, "removed"));
  for (std::string id : {"a/b", "..", ".", "", "/abs"}) {
    SCOPED_TRACE(id);
    auto st = ledger.mark(id);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "refusing to record installation id \"" + id + "\"");
    EXPECT_FALSE(ledger.has(id));
  }
  EXPECT_FALSE(fs::Exists(fs::Join(dir, "removed")));
  (void)fs::RemoveAll(dir);
}

TEST(RemovedLedger, EntriesSurviveARestart) {
  auto dir = fs::MakeTempDir("tavrin-removed-").value();
  const std::string root = fs::Join({dir, "state", "removed"});
  {
    removedLedger ledger(root);
    EXPECT_FALSE(ledger.has("inst-1"));
    ASSERT_TRUE(ledger.mark("inst-1"));
    ASSERT_TRUE(ledger.mark("inst-1"));  // twice is fine
  }
  removedLedger again(root);
  EXPECT_TRUE(again.has("inst-1"));
  EXPECT_FALSE(again.has("inst-2"));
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
  ASSERT_EQ(::symlink(target.c_str(), fs::Join(root, "inst-1").c_str()), 0);
  ASSERT_TRUE(removedLedger(root).mark("inst-1"));
  EXPECT_EQ(fs::ReadFile(target).value(), "untouched");
  EXPECT_TRUE(fs::IsRegular(fs::Join(root, "inst-1")));
  EXPECT_EQ(fs::ReadFile(fs::Join(root, "inst-1")).value(), "");
  (void)fs::RemoveAll(dir);
}

}  // namespace
}  // namespace tavrin::agentloop
