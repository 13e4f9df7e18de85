// The route refresh of cluster installations.
#include <gtest/gtest.h>

#include "testing/loopkit/loop_fixture.h"

namespace tavrin::agentloop {
namespace {

using routes = std::vector<transport::RouteStatus>;
using transport::InstallationState;

// Drives refreshRoutes on one Kubernetes installation, inst-1 at rev-1; the engine's route query
// returns routeErr as a failure when set, otherwise answer, where nullopt stands for a cluster
// that has not decided.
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
  // Set refreshing to another engine before calling to test one without a route query.
  void refresh(std::set<std::string> excluded = {}) {
    routesStep(refreshing)->refreshRoutes(Context::Background(), current, excluded);
  }
  // Counts status posts for inst-1 since the last ClearRequests, refused ones included.
  size_t posted() const { return statusesOf("inst-1").size(); }

  std::optional<routes> answer;
  std::optional<Error> routeErr;
  RevisionTable current;
  std::shared_ptr<engine::Engine> refreshing;
};

TEST_F(RouteRefreshTest, SendsChangedRoutesOnce) {
  const routes first = {{"a.example", false, "dns pending", false}};
  const routes second = {{"a.example", false, "certificate pending", false}};

  // Nothing accepted yet: nothing to refresh.
  answer = first;
  refresh();
  // No status has been recorded for inst-1, so the ledger lookup finds nothing and the refresh is
  // skipped.
  EXPECT_EQ(posted(), 0u);

  // A successful post records state, services and routes in the status ledger; later refreshes
  // compare their answer against that list.
  status->reportStatus(Context::Background(), logs.logger(), "inst-1", InstallationState::Ready, "rev-1", "",
                       {{"web", "healthy"}}, first);
  platform.ClearRequests();

  // The cluster has not decided yet; then the same routes.
  answer = std::nullopt;
  // A nullopt answer is skipped; the same list as the recorded one is skipped as unchanged.
  refresh();
  answer = first;
  refresh();
  EXPECT_EQ(posted(), 0u);

  // Same host, another reason: the whole last status again.
  answer = second;
  refresh();
  // The resend keeps the recorded state, revision and services and swaps in the new routes.
  auto sent = statusesOf("inst-1");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], json::parse(R"({"state":"READY","revision":"rev-1",
      "services":[{"name":"web","health":"healthy"}],
      "routes":[{"host":"a.example","routed":false,"reason":"certificate pending"}]})"));
  // The accepted resend was recorded, so the same answer again posts nothing.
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
  // Each case trips one skip in refreshRoutes: the exclusion set, a REMOVE action, a compose kind,
  // a ledger revision that differs, or a failed route query, which is skipped without a log line,
  // as the empty log below checks.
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
  // The status went without routes, so the ledger holds none; the empty answer compares equal to
  // that and nothing is sent.
  answer = routes{};
  refresh();
  EXPECT_EQ(posted(), 0u);
}

TEST_F(RouteRefreshTest, RefusedRefreshIsSentAgainNextPoll) {
  status->reportStatus(Context::Background(), logs.logger(), "inst-1", InstallationState::Ready, "rev-1", "", {},
                       routes{});
  answer = routes{{"a.example", true, "", false}};
  // The first refresh is refused with 502, so the ledger keeps the empty list; the second still
  // sees a change and posts, the third finds it recorded, giving two posts: the refused one and
  // the accepted one.
  platform.Script("POST", "/agent/v1/installations/inst-1/status", {testkit::Answer::Refuse(502, "bad gateway")});
  platform.ClearRequests();
  refresh();
  platform.ClearScripts();
  refresh();
  refresh();
  EXPECT_EQ(posted(), 2u);
}

TEST_F(RouteRefreshTest, EngineWithoutRouteQueryRefreshesNothing) {
  // This engine offers no route reporter, so refreshRoutes returns before looking at any
  // installation.
  refreshing = std::make_shared<recordingEngine>(dir);
  status->reportStatus(Context::Background(), logs.logger(), "inst-1", InstallationState::Ready, "rev-1", "", {},
                       routes{});
  platform.ClearRequests();
  refresh();
  EXPECT_EQ(posted(), 0u);
}

}  // namespace
}  // namespace tavrin::agentloop
