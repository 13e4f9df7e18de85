// The routing of pending maintenance operations, and the door of
// disaster-recovery operations, whose kinds all report them as not supported.
#include <gtest/gtest.h>

#include "testing/loopkit/maintenance_fixture.h"

namespace tavrin::ops {
namespace {

// Records what reaches it and answers from a table.
class recordingDrDoor {
 public:
  struct call {
    std::string opId;
    std::string current;  // revision id of the current revision; "-" when none
    std::map<std::string, std::string> logAttrs;
    bool operator==(const call&) const = default;
  };
  bool handleDrOp(const Context&, const MaintenanceDeps& d, const revision::Revision* current,
                  const transport::PendingMaintenance& op) {
    call c{op.OpId, current ? current->RevisionID : "-", {}};
    d.log.Info("dr handler called");
    calls.push_back(c);
    return accepted.contains(op.OpId);
  }
  drDoor door() {
    return [this](const Context& ctx, const MaintenanceDeps& d, const revision::Revision* current,
                  const transport::PendingMaintenance& op) { return handleDrOp(ctx, d, current, op); };
  }
  std::vector<call> calls;
  std::set<std::string> accepted;
};

// The pending operations of one poll and the revisions it verified.
struct pollState {
  std::vector<transport::PendingMaintenance> pending;
  std::map<std::string, revision::Revision> current;
};

class RoutingTest : public maintenanceFixture {
 protected:
  // Routes the poll's operations; DR operations go to `dr` (none: the door).
  std::set<std::string> route(const pollState& state, const drDoor& dr = handleDrOp) const {
    return handleMaintenance(Context::Background(), deps, state.pending, state.current, dr);
  }
  static pollState stateWith(std::vector<transport::PendingMaintenance> ops,
                             const std::vector<revision::Revision>& installations = {}) {
    pollState s{std::move(ops), {}};
    for (const auto& rev : installations) s.current.emplace(rev.InstallationID, rev);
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
    recordingDrDoor seen;
    seen.accepted = c.accepted;
    // The installations' envelopes were verified with the poll; none of
    // these operations carries a target, so nothing is opened here.
    const pollState state = stateWith(c.ops, {composeRev("inst-1", "rev-1")});
    EXPECT_EQ(route(state, seen.door()), c.wantBusy);
    EXPECT_EQ(opened.load(), 0);
    std::vector<std::string> drCalls;
    for (auto& call : seen.calls) drCalls.push_back(call.opId);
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
      EXPECT_EQ(warn[0].attrs["opId"], c.ops[0].OpId);
      EXPECT_EQ(warn[0].attrs["type"], c.ops[0].Type);
    }
  }
}

TEST_F(RoutingTest, EachOperationIsHandledWithItsOwnLoggerAndCurrentRevision) {
  recordingDrDoor seen;
  // The poll verified the revision of inst-1 and none of inst-2.
  const pollState state =
      stateWith({op("op-1", "inst-1", "SNAPSHOT", "EXECUTE"), op("op-2", "inst-2", "FENCE", "EXECUTE"),
                 op("op-3", "inst-9", "FOO", "EXECUTE"), op("op-4", "inst-1", "UPGRADE", "Execute")},
                {composeRev("inst-1", "rev-1")});
  EXPECT_EQ(route(state, seen.door()), (std::set<std::string>{"inst-1", "inst-2"}));

  // The verified revision, or none when the poll verified none; no envelope
  // is opened again.
  ASSERT_EQ(seen.calls.size(), 2u);
  EXPECT_EQ(seen.calls[0].current, "rev-1");
  EXPECT_EQ(seen.calls[1].current, "-");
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

TEST_F(RoutingTest, DisasterRecoveryGoesThroughItsDoor) {
  platform.Script("POST", "/agent/v1/maintenance/op-s/result",
                  {testkit::Answer::Refuse(500, "down"), testkit::Answer::Ok()});
  const pollState state =
      stateWith({op("op-s", "inst-2", "SNAPSHOT", "EXECUTE"), op("op-v", "inst-3", "SHIP_LOG", "PRECHECK")});

  // The first result post is refused: the installation stays held and the
  // outcome waits in its marker file.
  EXPECT_EQ(route(state), (std::set<std::string>{"inst-2"}));
  const json want = {{"checks", nullptr}, {"message", "DR op missing dr params"}, {"state", "FAILED"}};
  EXPECT_EQ(resultsOf("op-s"), std::vector<json>{want});
  EXPECT_EQ(marker("op-s"), (maintenanceMarker{"op-s", "FAILED", want["message"], std::nullopt, false}));
  auto pre = prechecksOf("op-v");
  ASSERT_EQ(pre.size(), 1u);
  // Every DR type is carried out on a compose host: nothing stands in the
  // way of one whose stores are all inside the installation.
  EXPECT_TRUE(pre[0]["checks"].empty()) << pre[0].dump();

  // Accepted on the next poll; then nothing more is posted for it.
  EXPECT_TRUE(route(state).empty());
  EXPECT_EQ(resultsOf("op-s"), (std::vector<json>{want, want}));
  EXPECT_TRUE(marker("op-s")->Reported);
  EXPECT_TRUE(route(state).empty());
  EXPECT_EQ(resultsOf("op-s").size(), 2u);
  // The precheck is told on every poll that lists it.
  EXPECT_EQ(prechecksOf("op-v").size(), 3u);
  EXPECT_EQ(engine_->appliedIDs(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavrin::ops
