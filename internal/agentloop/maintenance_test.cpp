// The agent-update step with a scripted updater, the reconcile step without
// an install precheck, and the verified revisions of a poll.
#include <gtest/gtest.h>

#include "internal/agentloop/testutil_test.h"

namespace tavrin::agentloop {
namespace {

class scriptedUpdater final : public agentUpdater {
 public:
  Status Startup() override { return {}; }
  Status Apply(const Context&, const selfupdate::Command& cmd) override {
    applied.push_back(cmd);
    if (applyErr) return Fail(*applyErr);
    return {};
  }
  Status Clear() override {
    ++clears;
    marker.reset();
    return {};
  }
  Result<std::optional<selfupdate::Marker>> Marker() override {
    ++markerReads;
    if (markerErr) return Fail(*markerErr);
    return marker;
  }
  bool ProbationExpired() override { return expired; }
  Status Rollback(const std::string& reason) override {
    rollbacks.push_back(reason);
    if (rollbackErr) return Fail(*rollbackErr);
    return {};
  }

  std::optional<selfupdate::Marker> marker;
  std::optional<Error> markerErr, applyErr, rollbackErr;
  bool expired = false;
  std::vector<selfupdate::Command> applied;
  std::vector<std::string> rollbacks;
  int clears = 0, markerReads = 0;
};

class MaintenanceTest : public loopFixture {
 protected:
  void SetUp() override {
    loopFixture::SetUp();
    updater = std::make_shared<scriptedUpdater>();
    step = agentUpdateStep(updater, engine::Kind::Compose, "1.0.0");
  }
  void TearDown() override {
    step.reset();
    loopFixture::TearDown();
  }
  // A signed update command for this server.
  transport::AgentUpdateEnvelope command(const std::string& version, const testkit::Signer& by, std::string server = "",
                                         std::string expires = "2099-01-01T00:00:00Z") {
    json doc = {{"opId", "op-1"},
                {"serverId", server.empty() ? ident.ServerID : server},
                {"version", version},
                {"baseUrl", "https://releases.example/agent"},
                {"expiresAt", expires}};
    auto env = by.SignDocument(doc.dump());
    return {"op-1", env.Document, env.Signature};
  }
  struct post {
    std::string op;
    json body;
    bool operator==(const post&) const = default;
  };
  std::vector<post> posts() const {
    std::vector<post> out;
    for (auto& r : platform.Requests()) {
      const std::string prefix = "/agent/v1/agent-updates/";
      if (r.api_path.rfind(prefix, 0) != 0) continue;
      std::string op = r.api_path.substr(prefix.size());
      op = op.substr(0, op.find('/'));
      out.push_back({op, json::parse(r.body)});
    }
    return out;
  }
  static json result(std::string state, std::string version, std::string message = "") {
    json j = {{"state", state}, {"version", version}};
    if (!message.empty()) j["message"] = message;
    return j;
  }
  std::shared_ptr<scriptedUpdater> updater;
  std::unique_ptr<AgentUpdateStep> step;
};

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

TEST_F(MaintenanceTest, AgentUpdateCommands) {
  const testkit::Signer stranger = testkit::Signer::Generate();
  struct Case {
    std::string name;
    transport::AgentUpdateEnvelope cmd;
    engine::Kind kind = engine::Kind::Compose;
    size_t pendingOps = 0;
    std::optional<std::string> markerOp;
    std::optional<Error> applyErr;
    std::vector<post> want;
    size_t applies = 0;
    std::string logged;
  } cases[] = {
      {"foreign signature",
       command("2.0.0", stranger),
       engine::Kind::Compose,
       0,
       std::nullopt,
       std::nullopt,
       {{"op-1", result("FAILED", "", "update command signature verification failed")}},
       0,
       "rejecting agent update command"},
      {"other server",
       command("2.0.0", signer, "srv-other"),
       engine::Kind::Compose,
       0,
       std::nullopt,
       std::nullopt,
       {{"op-1", result("FAILED", "", "update command is for server srv-other, not this one")}},
       0,
       "rejecting agent update command"},
      {"expired",
       command("2.0.0", signer, "", "2020-01-01T00:00:00Z"),
       engine::Kind::Compose,
       0,
       std::nullopt,
       std::nullopt,
       {{"op-1", result("FAILED", "", "update command has expired")}},
       0,
       "rejecting agent update command"},
      {"already named by the marker", command("2.0.0", stranger), engine::Kind::Compose, 0, "op-1", std::nullopt, {}, 0, ""},
      {"running version, on a cluster, maintenance pending",
       command("1.0.0", signer),
       engine::Kind::K8s,
       2,
       std::nullopt,
       std::nullopt,
       {{"op-1", result("SUCCEEDED", "1.0.0")}},
       0,
       ""},
      {"cluster",
       command("2.0.0", signer),
       engine::Kind::K8s,
       0,
       std::nullopt,
       std::nullopt,
       {{"op-1", result("FAILED", "2.0.0", "agents on Kubernetes are updated with helm upgrade, not in place")}},
       0,
       ""},
      {"maintenance pending",
       command("2.0.0", signer),
       engine::Kind::Compose,
       1,
       std::nullopt,
       std::nullopt,
       {},
       0,
       "agent update waiting for pending maintenance to finish"},
      {"installed",
       command("2.0.0", signer),
       engine::Kind::Compose,
       0,
       "op-0",
       std::nullopt,
       {{"op-1", result("IN_PROGRESS", "2.0.0")}},
       1,
       "updating agent"},
      {"installed, restart needed",
       command("2.0.0", signer),
       engine::Kind::Compose,
       0,
       std::nullopt,
       Wrap(selfupdate::ErrRestartRequired, "exec"),
       {{"op-1", result("IN_PROGRESS", "2.0.0")},
        {"op-1", result("IN_PROGRESS", "2.0.0", "installed; restart the agent to finish the update")}},
       1,
       "agent update installed; restart the agent to finish"},
      {"install failed",
       command("2.0.0", signer),
       engine::Kind::Compose,
       0,
       std::nullopt,
       Error("version 2.0.0 is not newer than the running 3.0.0"),
       {{"op-1", result("IN_PROGRESS", "2.0.0")},
        {"op-1", result("FAILED", "2.0.0", "version 2.0.0 is not newer than the running 3.0.0")}},
       1,
       "agent update failed; still running the current version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.ClearRequests();
    logs.clear();
    updater->applied.clear();
    updater->applyErr = c.applyErr;
    updater->marker.reset();
    if (c.markerOp) updater->marker = selfupdate::Marker{*c.markerOp, "1.0.0", "2.0.0", "PENDING", 0, {}, ""};
    step = agentUpdateStep(updater, c.kind, "1.0.0");
    transport::DesiredState d;
    d.AgentUpdate = c.cmd;
    d.PendingMaintenance.resize(c.pendingOps);
    step->handleAgentUpdate(Context::Background(), d);
    EXPECT_EQ(posts(), c.want);
    EXPECT_EQ(updater->applied.size(), c.applies);
    if (!c.logged.empty()) {
      EXPECT_EQ(logs.count(c.logged), 1u);
    }
  }
}

TEST_F(MaintenanceTest, NothingToDoWithoutCommandOrUpdater) {
  step->handleAgentUpdate(Context::Background(), transport::DesiredState{});
  EXPECT_EQ(updater->markerReads, 0);
  auto without = agentUpdateStep(nullptr, engine::Kind::Compose, "1.0.0");
  transport::DesiredState d;
  d.AgentUpdate = command("2.0.0", signer);
  without->handleAgentUpdate(Context::Background(), d);
  without->confirmAgentUpdate(Context::Background());
  without->checkProbation();
  EXPECT_TRUE(posts().empty());
}

TEST_F(MaintenanceTest, ConfirmationFromTheMarker) {
  struct Case {
    std::string name;
    std::optional<selfupdate::Marker> marker;
    bool postFails = false;
    std::vector<post> want;
    int clears = 0;
  } cases[] = {
      {"no marker", std::nullopt, false, {}, 0},
      {"pending for the running version",
       selfupdate::Marker{"op-7", "0.9.0", "1.0.0", "PENDING", 1, {}, ""},
       false,
       {{"op-7", result("SUCCEEDED", "1.0.0")}},
       1},
      {"rolled back",
       selfupdate::Marker{"op-8", "1.0.0", "2.0.0", "ROLLED_BACK", 4, {}, "version 2.0.0 failed"},
       false,
       {{"op-8", result("ROLLED_BACK", "1.0.0", "version 2.0.0 failed")}},
       1},
      {"pending for another version", selfupdate::Marker{"op-9", "1.0.0", "2.0.0", "PENDING", 0, {}, ""}, false, {}, 0},
      {"post refused",
       selfupdate::Marker{"op-7", "0.9.0", "1.0.0", "PENDING", 1, {}, ""},
       true,
       {{"op-7", result("SUCCEEDED", "1.0.0")}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.ClearRequests();
    platform.ClearScripts();
    logs.clear();
    updater->clears = 0;
    updater->marker = c.marker;
    if (c.postFails)
      platform.Script("POST", "/agent/v1/agent-updates/op-7/result", {testkit::Answer::Refuse(500, "x")});
    step->confirmAgentUpdate(Context::Background());
    EXPECT_EQ(posts(), c.want);
    EXPECT_EQ(updater->clears, c.clears);
    EXPECT_EQ(logs.count("agent update reported"), size_t(c.clears));
    EXPECT_EQ(logs.count("could not report the agent update result; will retry"), c.postFails ? 1u : 0u);
    if (c.postFails) {
      EXPECT_TRUE(updater->marker.has_value());
    }
  }
  // An unreadable marker: nothing.
  platform.ClearRequests();
  updater->markerErr = Error("parse agent-update.json: bad");
  step->confirmAgentUpdate(Context::Background());
  EXPECT_TRUE(posts().empty());
}

TEST_F(MaintenanceTest, ProbationRollsBackOnceExpired) {
  step->checkProbation();
  EXPECT_TRUE(updater->rollbacks.empty());

  updater->expired = true;
  updater->rollbackErr = Error("rename: no such file");
  step->checkProbation();
  EXPECT_EQ(updater->rollbacks,
            std::vector<std::string>{"the new version could not reach the platform within its probation window"});
  EXPECT_TRUE(
      logs.has(log::Level::Error, "updated agent did not reach the platform in time; restoring the previous version"));
  auto failed = logs.with("rollback failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].attrs["error"], "rename: no such file");
}

}  // namespace
}  // namespace tavrin::agentloop
