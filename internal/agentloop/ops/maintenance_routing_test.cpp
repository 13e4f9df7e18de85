// The routing of pending maintenance operations, and the stand-in that
// reports disaster-recovery operations as not supported.
#include <gtest/gtest.h>

#include "internal/agentloop/maintenance_fixture_test.h"

namespace tavrin::agentloop {
namespace {

// Records what reaches it and answers from a table.
class recordingDrHandler final : public drHandler {
 public:
  struct call {
    std::string opId;
    std::string current;  // revision id of the current revision; "-" when none
    std::map<std::string, std::string> logAttrs;
    bool operator==(const call&) const = default;
  };
  bool handleDrOp(const Context&, const maintenanceDeps& d, const revision::Revision* current,
                  const transport::PendingMaintenance& op) override {
    call c{op.OpID, current ? current->RevisionID : "-", {}};
    d.log.Info("dr handler called");
    calls.push_back(c);
    return accepted.contains(op.OpID);
  }
  std::vector<call> calls;
  std::set<std::string> accepted;
};

class RoutingTest : public maintenanceFixture {
 protected:
  // A step whose DR operations go to `dr` (none: the stand-in).
  std::unique_ptr<MaintenanceStep> step(std::unique_ptr<drHandler> dr = nullptr) const {
    return std::make_unique<MaintenanceStep>(deps, std::move(dr));
  }
  VerifiedState stateWith(std::vector<transport::PendingMaintenance> ops,
                          const std::vector<testkit::Envelope>& installations = {}) const {
    VerifiedState s = verified("h1", installations);
    s.desired.PendingMaintenance = std::move(ops);
    return s;
  }
  // A reported outcome already on disk: the execute phase does nothing.
  void reported(const std::string& opId) const {
    ASSERT_TRUE(saveMarker(dir, {opId, "COMPLETED", "", std::vector<checks::CheckResult>{}, true}));
  }
};

TEST_F(RoutingTest, TypesAndPhasesGoToTheirHandlers) {
  const std::vector<std::string> lifecycle = {"RETRY", "SCALE", "UPGRADE", "RECONFIGURE"};
  const std::vector<std::string> dr = {"SNAPSHOT", "SYNC_FILES", "SHIP_LOG", "HYDRATE", "VERIFY",
                                       "PROMOTE",  "FENCE",      "DRILL",    "PRUNE",   "DR_PROBE"};
  for (const auto& t : lifecycle) {
    EXPECT_TRUE(isSupportedMaintenanceType(t)) << t;
    EXPECT_FALSE(isDrOp(t)) << t;
  }
  for (const auto& t : dr) {
    EXPECT_TRUE(isDrOp(t)) << t;
    EXPECT_FALSE(isSupportedMaintenanceType(t)) << t;
  }
  for (const std::string t : {"upgrade", "Snapshot", "FOO", ""}) {
    EXPECT_FALSE(isDrOp(t) || isSupportedMaintenanceType(t)) << t;
  }

  struct Case {
    std::string name;
    std::vector<transport::PendingMaintenance> ops;
    std::set<std::string> accepted;  // DR operations whose outcome the platform has accepted
    std::set<std::string> wantBusy;
    std::vector<std::string> wantDrCalls;
    std::vector<std::string> wantPrechecks;  // op ids with a precheck post
    std::string wantWarn;
  } cases[] = {
      {"no operations", {}, {}, {}, {}, {}, ""},
      {"executing upgrade, reported earlier", {op("op-u", "inst-1", "UPGRADE", "EXECUTE")}, {}, {"inst-1"}, {}, {}, ""},
      {"lifecycle precheck", {op("op-p", "inst-1", "SCALE", "PRECHECK")}, {}, {}, {}, {"op-p"}, ""},
      {"snapshot accepted", {op("op-s", "inst-2", "SNAPSHOT", "EXECUTE")}, {"op-s"}, {}, {"op-s"}, {}, ""},
      {"snapshot not yet accepted", {op("op-s", "inst-2", "SNAPSHOT", "EXECUTE")}, {}, {"inst-2"}, {"op-s"}, {}, ""},
      {"dr precheck", {op("op-v", "inst-2", "VERIFY", "PRECHECK")}, {}, {}, {"op-v"}, {}, ""},
      {"dr, any phase", {op("op-d", "inst-2", "DRILL", "later")}, {}, {}, {"op-d"}, {}, ""},
      {"lower-case phase",
       {op("op-l", "inst-1", "UPGRADE", "precheck")},
       {},
       {},
       {},
       {},
       "ignoring maintenance op with unknown phase"},
      {"unknown type",
       {op("op-f", "inst-1", "FOO", "EXECUTE")},
       {},
       {},
       {},
       {},
       "ignoring unsupported maintenance type"},
      {"two of one installation, in order",
       {op("op-b", "inst-3", "PRUNE", "EXECUTE"), op("op-a", "inst-3", "RETRY", "PRECHECK"),
        op("op-c", "inst-3", "SHIP_LOG", "EXECUTE")},
       {"op-b", "op-c"},
       {},
       {"op-b", "op-c"},
       {"op-a"},
       ""},
  };
  reported("op-u");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.ClearRequests();
    logs.clear();
    auto dr = std::make_unique<recordingDrHandler>();
    auto* seen = dr.get();
    dr->accepted = c.accepted;
    auto s = step(std::move(dr));
    // The installations' envelopes were verified with the poll; none of
    // these operations carries a target, so nothing is opened here.
    const VerifiedState state = stateWith(c.ops, {signer.SignRevision(composeRev("inst-1", "rev-1"))});
    EXPECT_EQ(s->handleMaintenance(Context::Background(), state), c.wantBusy);
    EXPECT_EQ(opened.load(), 0);
    std::vector<std::string> drCalls;
    for (auto& call : seen->calls) drCalls.push_back(call.opId);
    EXPECT_EQ(drCalls, c.wantDrCalls);
    std::vector<std::string> prechecks;
    const std::string prefix = "/agent/v1/maintenance/", suffix = "/precheck";
    for (auto& r : platform.Requests()) {
      if (!r.api_path.starts_with(prefix) || !r.api_path.ends_with(suffix)) continue;
      prechecks.push_back(r.api_path.substr(prefix.size(), r.api_path.size() - prefix.size() - suffix.size()));
    }
    EXPECT_EQ(prechecks, c.wantPrechecks);
    // Nothing but the prechecks reaches the platform: the reported upgrade
    // posts nothing again.
    EXPECT_EQ(platform.RequestCount(), c.wantPrechecks.size());
    if (!c.wantWarn.empty()) {
      auto warn = logs.with(c.wantWarn);
      ASSERT_EQ(warn.size(), 1u);
      EXPECT_EQ(warn[0].level, log::Level::Warn);
      EXPECT_EQ(warn[0].attrs["opId"], c.ops[0].OpID);
      EXPECT_EQ(warn[0].attrs["type"], c.ops[0].Type);
    }
  }
}

TEST_F(RoutingTest, EachOperationIsHandledWithItsOwnLoggerAndCurrentRevision) {
  auto dr = std::make_unique<recordingDrHandler>();
  auto* seen = dr.get();
  auto s = step(std::move(dr));
  const auto good = composeRev("inst-1", "rev-1");
  const auto forged = testkit::Signer::Generate().SignRevision(composeRev("inst-2", "rev-2"));
  VerifiedState state =
      stateWith({op("op-1", "inst-1", "SNAPSHOT", "EXECUTE"), op("op-2", "inst-2", "FENCE", "EXECUTE"),
                 op("op-3", "inst-9", "FOO", "EXECUTE"), op("op-4", "inst-1", "UPGRADE", "Execute")},
                {signer.SignRevision(good), forged});
  EXPECT_EQ(s->handleMaintenance(Context::Background(), state), (std::set<std::string>{"inst-1", "inst-2"}));

  // The verified revision, or none when the installation's envelope failed
  // or is missing; no envelope is opened again.
  ASSERT_EQ(seen->calls.size(), 2u);
  EXPECT_EQ(seen->calls[0].current, "rev-1");
  EXPECT_EQ(seen->calls[1].current, "-");
  EXPECT_EQ(opened.load(), 0);

  auto calls = logs.with("dr handler called");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].attrs,
            (std::map<std::string, std::string>{
                {"opId", "op-2"}, {"installation", "inst-2"}, {"type", "FENCE"}, {"phase", "EXECUTE"}}));
  // The unknown type on the loop's own logger: its type and op id only.
  auto foo = logs.with("ignoring unsupported maintenance type");
  ASSERT_EQ(foo.size(), 1u);
  EXPECT_EQ(foo[0].attrs, (std::map<std::string, std::string>{{"type", "FOO"}, {"opId", "op-3"}}));
  // The unknown phase on the operation's logger.
  auto phase = logs.with("ignoring maintenance op with unknown phase");
  ASSERT_EQ(phase.size(), 1u);
  EXPECT_EQ(phase[0].attrs["phase"], "Execute");
  EXPECT_EQ(phase[0].attrs["installation"], "inst-1");
}

TEST_F(RoutingTest, TheStepHandsTheBusyInstallationsToTheRound) {
  auto s = step(std::make_unique<recordingDrHandler>());
  reported("op-u");
  VerifiedState state = stateWith({op("op-u", "inst-1", "UPGRADE", "EXECUTE")});
  PollRound round{state, {"stale"}};
  s->Run(Context::Background(), round);
  EXPECT_EQ(round.excluded, (std::set<std::string>{"inst-1"}));
}

TEST_F(RoutingTest, DisasterRecoveryIsReportedAsNotSupported) {
  auto s = step();
  platform.Script("POST", "/agent/v1/maintenance/op-s/result",
                  {testkit::Answer::Refuse(500, "down"), testkit::Answer::Ok()});
  VerifiedState state =
      stateWith({op("op-s", "inst-2", "SNAPSHOT", "EXECUTE"), op("op-v", "inst-3", "VERIFY", "PRECHECK")});

  // The first result post is refused: the installation stays held and the
  // outcome waits in its marker file.
  EXPECT_EQ(s->handleMaintenance(Context::Background(), state), (std::set<std::string>{"inst-2"}));
  const json want = {{"checks", nullptr},
                     {"message", "disaster-recovery operation SNAPSHOT is not supported by this agent build"},
                     {"state", "FAILED"}};
  EXPECT_EQ(resultsOf("op-s"), std::vector<json>{want});
  EXPECT_EQ(marker("op-s"), (maintenanceMarker{"op-s", "FAILED", want["message"], std::nullopt, false}));
  auto pre = prechecksOf("op-v");
  ASSERT_EQ(pre.size(), 1u);
  ASSERT_EQ(pre[0]["checks"].size(), 1u);
  EXPECT_EQ(pre[0]["checks"][0]["id"], "dr-supported");
  EXPECT_EQ(pre[0]["checks"][0]["status"], "FAILED");
  EXPECT_EQ(pre[0]["checks"][0]["phase"], "PRE");
  EXPECT_EQ(pre[0]["checks"][0]["message"], "disaster-recovery operation VERIFY is not supported by this agent build");

  // Accepted on the next poll; then nothing more is posted for it.
  EXPECT_TRUE(s->handleMaintenance(Context::Background(), state).empty());
  EXPECT_EQ(resultsOf("op-s"), (std::vector<json>{want, want}));
  EXPECT_TRUE(marker("op-s")->Reported);
  EXPECT_TRUE(s->handleMaintenance(Context::Background(), state).empty());
  EXPECT_EQ(resultsOf("op-s").size(), 2u);
  // The precheck is told on every poll that lists it.
  EXPECT_EQ(prechecksOf("op-v").size(), 3u);
  EXPECT_EQ(engine_->appliedIDs(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavrin::agentloop
