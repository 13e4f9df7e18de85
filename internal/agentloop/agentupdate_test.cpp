// The agent-update step: update commands, the confirmation of an installed
// update, the probation watcher and the marker lock, with a scripted updater
// and with the real one over files.
#include <gtest/gtest.h>

#include <thread>

#include "testing/loopkit/loop_fixture.h"

namespace tavrin::agentloop {
namespace {

// Scripted AgentUpdater. Each call returns the value or error the test set. It records what it was
// asked: the commands, the rollback reasons and how many clears and marker reads happened. It also
// notes whether the marker lock was already held at the moment of the call.
class scriptedUpdater final : public AgentUpdater {
 public:
  Status Startup() override { return {}; }
  // Every command is recorded even when the scripted error makes it fail, so tests count install
  // attempts apart from their outcome.
  Status Apply(const Context&, const selfupdate::Command& cmd) override {
    applied.push_back(cmd);
    if (applyErr) return Fail(*applyErr);
    return {};
  }
  // Clearing drops the scripted marker, so a later Marker() call returns none, as after a real
  // confirmation.
  Status Clear() override {
    ++clears;
    marker.reset();
    return {};
  }
  // The lock probe runs before the scripted error is returned, so heldOnMarker is set even on a
  // failed read. markerReads lets a test prove the marker was never consulted.
  Result<std::optional<selfupdate::Marker>> Marker() override {
    ++markerReads;
    heldOnMarker = lockedElsewhere();
    if (markerErr) return Fail(*markerErr);
    return marker;
  }
  bool ProbationExpired() override {
    heldOnProbation = lockedElsewhere();
    return expired;
  }
  Status Rollback(const std::string& reason) override {
    rollbacks.push_back(reason);
    heldOnRollback = lockedElsewhere();
    if (rollbackErr) return Fail(*rollbackErr);
    return {};
  }
  // Only a record whose OpId matches the asked operation is returned. Any other operation sees no
  // rollback, as in the "another operation rolled back before" case.
  Result<std::optional<selfupdate::RolledBackUpdate>> RolledBack(const std::string& op_id) override {
    if (rolledBackErr) return Fail(*rolledBackErr);
    if (rolledBack && rolledBack->OpId == op_id) return rolledBack;
    return std::optional<selfupdate::RolledBackUpdate>();
  }

  // Whether another thread would have to wait for the marker lock now.
  bool lockedElsewhere() {
    // The probe runs on a separate thread, so a hold taken by the calling thread also shows as
    // locked. A successful try_lock is released at once, leaving the lock as it was.
    bool free = false;
    std::thread([&] {
      if (mu_.try_lock()) {
        free = true;
        mu_.unlock();
      }
    }).join();
    return !free;
  }

  std::optional<selfupdate::Marker> marker;
  std::optional<selfupdate::RolledBackUpdate> rolledBack;
  std::optional<Error> markerErr, applyErr, rollbackErr, rolledBackErr;
  bool expired = false;
  std::vector<selfupdate::Command> applied;
  std::vector<std::string> rollbacks;
  // Atomic because ConfirmationHoldsTheMarkerUntilItIsCleared reads it from a watcher thread while
  // the step is running.
  std::atomic<int> clears = 0;
  int markerReads = 0;
  bool heldOnMarker = false, heldOnProbation = false, heldOnRollback = false;
};

class AgentUpdateTest : public loopFixture {
 protected:
  void SetUp() override {
    loopFixture::SetUp();
    updater = std::make_shared<scriptedUpdater>();
    // A Compose engine and running version 1.0.0 are the baseline that command versions and
    // markers are compared against.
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
  // One reported result, keyed by its operation ID. PrintTo makes mismatches readable in gtest
  // output.
  struct post {
    std::string op;
    json body;
    bool operator==(const post&) const = default;
    friend void PrintTo(const post& p, std::ostream* os) { *os << p.op << " " << p.body.dump(); }
  };
  // Collects the bodies posted under the agent-updates prefix, in arrival order. The op ID is the
  // path segment before the next slash, so "/agent/v1/agent-updates/op-1/result" gives "op-1".
  std::vector<post> posts() const {
    std::vector<post> out;
    for (auto& r : platform.Requests()) {
      const std::string prefix = "/agent/v1/agent-updates/";
      // rfind from position 0 can only match at the start, which makes this a prefix test.
      if (r.api_path.rfind(prefix, 0) != 0) continue;
      std::string op = r.api_path.substr(prefix.size());
      op = op.substr(0, op.find('/'));
      out.push_back({op, json::parse(r.body)});
    }
    return out;
  }
  // The message key is left out when empty, so an expected body matches a report that carries no
  // message at all.
  static json result(std::string state, std::string version, std::string message = "") {
    json j = {{"state", state}, {"version", version}};
    if (!message.empty()) j["message"] = message;
    return j;
  }
  static selfupdate::Marker marker(std::string op, std::string from, std::string to, std::string state) {
    // Attempts are zero, the deadline is default and there is no message; the cases differ only in
    // op, versions and state.
    return selfupdate::Marker{std::move(op), std::move(from), std::move(to), std::move(state), 0, {}, ""};
  }
  std::shared_ptr<scriptedUpdater> updater;
  std::unique_ptr<AgentUpdateStep> step;
};

TEST_F(AgentUpdateTest, Commands) {
  const testkit::Signer stranger = testkit::Signer::Generate();
  const std::string kWaitPrevious = "agent update waiting for the previous update to finish";
  // Each case scripts the updater and the desired state. It then names the results that must be
  // posted in order, how many installs must be attempted, and a log line that must appear exactly
  // once.
  struct Case {
    std::string name;
    transport::AgentUpdateEnvelope cmd;
    engine::Kind kind = engine::Kind::Compose;
    size_t pendingOps = 0;
    std::optional<selfupdate::Marker> marker{};
    std::optional<Error> markerErr{};
    std::optional<selfupdate::RolledBackUpdate> rolledBack{};
    std::optional<Error> rolledBackErr{};
    std::optional<Error> applyErr{};
    std::vector<post> want{};
    size_t applies = 0;
    std::string logged{};
  } cases[] = {
      {.name = "foreign signature",
       .cmd = command("2.0.0", stranger),
       .want = {{"op-1", result("FAILED", "", "update command signature verification failed")}},
       .logged = "rejecting agent update command"},
      {.name = "other server",
       .cmd = command("2.0.0", signer, "srv-other"),
       .want = {{"op-1", result("FAILED", "", "update command is for server srv-other, not this one")}},
       .logged = "rejecting agent update command"},
      {.name = "expired",
       .cmd = command("2.0.0", signer, "", "2020-01-01T00:00:00Z"),
       .want = {{"op-1", result("FAILED", "", "update command has expired")}},
       .logged = "rejecting agent update command"},
      {.name = "already named by the marker",
       .cmd = command("2.0.0", stranger),
       .marker = marker("op-1", "1.0.0", "2.0.0", "PENDING")},
      {.name = "running version, on a cluster, maintenance pending",
       .cmd = command("1.0.0", signer),
       .kind = engine::Kind::K8s,
       .pendingOps = 2,
       .want = {{"op-1", result("SUCCEEDED", "1.0.0")}}},
      {.name = "cluster",
       .cmd = command("2.0.0", signer),
       .kind = engine::Kind::K8s,
       .want = {{"op-1",
                 result("FAILED", "2.0.0", "agents on Kubernetes are updated with helm upgrade, not in place")}}},
      {.name = "maintenance pending",
       .cmd = command("2.0.0", signer),
       .pendingOps = 1,
       .logged = "agent update waiting for pending maintenance to finish"},
      {.name = "installed",
       .cmd = command("2.0.0", signer),
       .want = {{"op-1", result("IN_PROGRESS", "2.0.0")}},
       .applies = 1,
       .logged = "updating agent"},
      // An earlier update that has not ended holds the command back before
      // it is even verified; nothing is reported until it has.
      {.name = "an earlier install waits for the restart",
       .cmd = command("3.0.0", stranger),
       .marker = marker("op-0", "1.0.0", "2.0.0", "PENDING"),
       .logged = kWaitPrevious},
      {.name = "an earlier install waits for its confirmation",
       .cmd = command("3.0.0", signer),
       .marker = marker("op-0", "0.9.0", "1.0.0", "PENDING"),
       .logged = kWaitPrevious},
      {.name = "an earlier rollback is not reported yet",
       .cmd = command("3.0.0", signer),
       .marker = marker("op-0", "1.0.0", "2.0.0", "ROLLED_BACK"),
       .logged = kWaitPrevious},
      {.name = "a pending update of other versions holds nothing back",
       .cmd = command("3.0.0", signer),
       .marker = marker("op-0", "0.8.0", "0.9.0", "PENDING"),
       .want = {{"op-1", result("IN_PROGRESS", "3.0.0")}},
       .applies = 1},
      {.name = "an unreadable marker counts as none",
       .cmd = command("2.0.0", signer),
       .marker = marker("op-1", "1.0.0", "2.0.0", "PENDING"),
       .markerErr = Error("parse agent-update.json: bad"),
       .want = {{"op-1", result("IN_PROGRESS", "2.0.0")}},
       .applies = 1},
      {.name = "rolled back before",
       .cmd = command("2.0.0", signer),
       .rolledBack = selfupdate::RolledBackUpdate{"op-1", "2.0.0", "version 2.0.0 failed to start 3 times"},
       .want = {{"op-1", result("ROLLED_BACK", "1.0.0", "version 2.0.0 failed to start 3 times")}}},
      // A process that rolled itself back at the end of its probation still
      // runs the version it restored away from.
      {.name = "rolled back before, the rolled-back version still running",
       .cmd = command("1.0.0", signer),
       .rolledBack = selfupdate::RolledBackUpdate{"op-1", "1.0.0", "probation over"},
       .want = {{"op-1", result("ROLLED_BACK", "1.0.0", "probation over")}}},
      {.name = "another operation rolled back before",
       .cmd = command("2.0.0", signer),
       .rolledBack = selfupdate::RolledBackUpdate{"op-0", "2.0.0", "failed"},
       .want = {{"op-1", result("IN_PROGRESS", "2.0.0")}},
       .applies = 1},
      {.name = "the rolled-back record cannot be read",
       .cmd = command("2.0.0", signer),
       .rolledBackErr = Error("parse agent-update-rolled-back.json: bad"),
       .want = {{"op-1", result("IN_PROGRESS", "2.0.0")}},
       .applies = 1},
      {.name = "installed, restart needed",
       .cmd = command("2.0.0", signer),
       .applyErr = Wrap(selfupdate::ErrRestartRequired, "exec"),
       .want = {{"op-1", result("IN_PROGRESS", "2.0.0")},
                {"op-1", result("IN_PROGRESS", "2.0.0", "installed; restart the agent to finish the update")}},
       .applies = 1,
       .logged = "agent update installed; restart the agent to finish"},
      {.name = "install failed",
       .cmd = command("2.0.0", signer),
       .applyErr = Error("version 2.0.0 is not newer than the running 3.0.0"),
       .want = {{"op-1", result("IN_PROGRESS", "2.0.0")},
                {"op-1", result("FAILED", "2.0.0", "version 2.0.0 is not newer than the running 3.0.0")}},
       .applies = 1,
       .logged = "agent update failed; still running the current version"},
      {.name = "the install finds an earlier update in flight",
       .cmd = command("2.0.0", signer),
       .applyErr = selfupdate::ErrUpdateInFlight,
       .want = {{"op-1", result("IN_PROGRESS", "2.0.0")}},
       .applies = 1,
       .logged = kWaitPrevious},
      {.name = "the install finds the operation rolled back",
       .cmd = command("2.0.0", signer),
       .applyErr = selfupdate::ErrRolledBack,
       .want = {{"op-1", result("IN_PROGRESS", "2.0.0")}, {"op-1", result("ROLLED_BACK", "1.0.0")}},
       .applies = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests, logs and the updater's scripted values are reset for each case, so one case's
    // posts, logs or errors cannot leak into the next.
    platform.ClearRequests();
    logs.clear();
    updater->applied.clear();
    updater->applyErr = c.applyErr;
    updater->marker = c.marker;
    updater->markerErr = c.markerErr;
    updater->rolledBack = c.rolledBack;
    updater->rolledBackErr = c.rolledBackErr;
    // A new step for each case picks up the case's engine kind. The shared updater is kept and
    // rescripted above.
    step = agentUpdateStep(updater, c.kind, "1.0.0");
    transport::DesiredState d;
    d.AgentUpdate = c.cmd;
    // Only the number of pending maintenance operations matters here; resize fills the list with
    // default entries.
    d.PendingMaintenance.resize(c.pendingOps);
    step->handleAgentUpdate(Context::Background(), d);
    EXPECT_EQ(posts(), c.want);
    EXPECT_EQ(updater->applied.size(), c.applies);
    // Cases without a log line check only posts and installs.
    if (!c.logged.empty()) {
      EXPECT_EQ(logs.count(c.logged), 1u);
    }
    // When a wait is logged and the case has a marker, the log's pending attribute must name the
    // marker's operation, which is op-0 in each such case. A wait caused by ErrUpdateInFlight has
    // no marker and skips this check.
    if (auto waiting = logs.with(kWaitPrevious); !waiting.empty() && c.marker) {
      EXPECT_EQ(waiting[0].attrs["pending"], "op-0");
    }
  }
}

// Without a command the marker is never read. Without an updater, a valid command, a confirmation
// and a probation check post nothing.
TEST_F(AgentUpdateTest, NothingToDoWithoutCommandOrUpdater) {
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

TEST_F(AgentUpdateTest, ConfirmationFromTheMarker) {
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
    // Scripts are cleared each time, so the refusal set for "post refused" cannot reach later
    // cases.
    platform.ClearScripts();
    logs.clear();
    updater->clears = 0;
    updater->marker = c.marker;
    if (c.postFails)
      platform.Script("POST", "/agent/v1/agent-updates/op-7/result", {testkit::Answer::Refuse(500, "x")});
    // A pending marker whose target is the running 1.0.0 reports SUCCEEDED. A rolled-back one
    // reports ROLLED_BACK with its from version and message. A pending marker for another version
    // is left alone. The marker is cleared only after the post is accepted.
    step->confirmAgentUpdate(Context::Background());
    EXPECT_EQ(posts(), c.want);
    EXPECT_EQ(updater->clears.load(), c.clears);
    EXPECT_EQ(logs.count("agent update reported"), size_t(c.clears));
    EXPECT_EQ(logs.count("could not report the agent update result; will retry"), c.postFails ? 1u : 0u);
    if (c.postFails) {
      // After a refused post the marker stays, so a later confirmation can send the report again.
      EXPECT_TRUE(updater->marker.has_value());
    }
  }
  // An unreadable marker: nothing.
  platform.ClearRequests();
  // An error on reading the marker makes the confirmation report nothing.
  updater->markerErr = Error("parse agent-update.json: bad");
  step->confirmAgentUpdate(Context::Background());
  EXPECT_TRUE(posts().empty());
}

// The watcher cannot look at the marker between the confirmation's read of it
// and its removal, the post to the platform included.
TEST_F(AgentUpdateTest, ConfirmationHoldsTheMarkerUntilItIsCleared) {
  updater->marker = selfupdate::Marker{"op-7", "0.9.0", "1.0.0", "PENDING", 1, {}, ""};
  // The 300ms delay on the answer widens the window in which the watcher tries for the lock while
  // the post is still in flight.
  platform.Script("POST", "/agent/v1/agent-updates/op-7/result", {testkit::Answer::NoContent().WithDelay(300ms)});
  int clearsSeen = -1;
  // The watcher starts once the post has reached the platform, then takes the lock through Hold.
  // It can only get the lock after the confirmation releases it, by which time the marker must
  // already have been cleared once.
  std::thread watcher([&] {
    ASSERT_TRUE(platform.WaitForRequest("POST", "/agent/v1/agent-updates/op-7/result", 10s));
    auto hold = updater->Hold();
    clearsSeen = updater->clears.load();
  });
  step->confirmAgentUpdate(Context::Background());
  watcher.join();
  // heldOnMarker shows the lock was held from the marker read on. Together with clearsSeen == 1,
  // the read, the post and the clear all ran under one hold.
  EXPECT_TRUE(updater->heldOnMarker);
  EXPECT_EQ(clearsSeen, 1);
}

TEST_F(AgentUpdateTest, ProbationRollsBackOnceExpired) {
  // While probation has not expired nothing is rolled back, yet the expiry check itself runs under
  // the lock.
  step->checkProbation();
  EXPECT_TRUE(updater->rollbacks.empty());
  EXPECT_TRUE(updater->heldOnProbation);

  const std::string kRestored = "previous version restored; restart to run it";
  struct Case {
    std::string name;
    Error rollbackErr;
    std::string logged;
    log::Level level;
  } cases[] = {
      // A rollback that put the previous binary back ends by asking for a restart.
      {"restored", Wrap(selfupdate::ErrRestartRequired, "exec"), kRestored, log::Level::Warn},
      {"failed", Error("rename: no such file"), "rollback failed", log::Level::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    updater->rollbacks.clear();
    updater->heldOnRollback = false;
    updater->expired = true;
    updater->rollbackErr = c.rollbackErr;
    // Each expired check must roll back exactly once, with the fixed reason and under the lock,
    // and must log the error line before the outcome.
    step->checkProbation();
    EXPECT_EQ(updater->rollbacks,
              std::vector<std::string>{"the new version could not reach the platform within its probation window"});
    EXPECT_TRUE(updater->heldOnRollback);
    EXPECT_TRUE(logs.has(log::Level::Error,
                         "updated agent did not reach the platform in time; restoring the previous version"));
    auto logged = logs.with(c.logged);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, c.level);
    // Exactly one outcome line per case: the restart request when the binary was restored, or the
    // failure otherwise.
    EXPECT_EQ(logs.count("rollback failed") + logs.count(kRestored), 1u);
  }
  // The logs now hold only the last case, "failed", whose error attribute must carry the rollback
  // error's text.
  auto failed = logs.with("rollback failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].attrs["error"], "rename: no such file");
}

// The real updater over files: what the platform hears about a rolled-back
// update, and an agent built without a release key.
class AgentUpdateFilesTest : public AgentUpdateTest {
 protected:
  void SetUp() override {
    AgentUpdateTest::SetUp();
    state = fs::Join(dir, "state");
    bin = fs::Join(dir, "tavrin-agent");
    ASSERT_TRUE(fs::MkdirAll(state, 0700));
    ASSERT_TRUE(fs::WriteFile(bin, "#!/bin/sh\necho 1.0.0\n", 0755));
    selfupdate::Settings s;
    s.StateDir = state;
    s.Binary = bin;
    s.Current = "1.0.0";
    s.OS = "linux";
    s.Arch = "amd64";
    // The updater's clock comes from the fixture's env.now.
    s.Now = env.now;
    files = std::make_shared<selfupdate::BinaryUpdater>(std::move(s));
    // The step now drives the real file-based updater. These settings give it no release key,
    // which WithoutAReleaseKeyEveryUpdateIsRefused relies on.
    step = agentUpdateStep(files, engine::Kind::Compose, "1.0.0");
  }
  std::string markerPath() const { return fs::Join(state, "agent-update.json"); }

  std::shared_ptr<selfupdate::BinaryUpdater> files;
  std::string state, bin;
};

TEST_F(AgentUpdateFilesTest, ARolledBackUpdateIsAnsweredAndNeverInstalledAgain) {
  const std::string rolled =
      R"({"opId":"op-1","from":"1.0.0","to":"2.0.0","state":"ROLLED_BACK","attempts":3,)"
      R"("deadline":"2026-01-02T03:14:05.000000000Z","message":"version 2.0.0 failed to start 3 times"})";
  // The marker records op-1, from 1.0.0 to 2.0.0, as rolled back but not yet reported.
  ASSERT_TRUE(fs::WriteFile(markerPath(), rolled, 0600));
  transport::DesiredState d;
  d.AgentUpdate = command("2.0.0", signer);

  // While the rollback is not reported, the command is skipped; the poll's
  // confirmation then reports it and forgets the marker.
  step->handleAgentUpdate(Context::Background(), d);
  // While the rollback is unreported, the command is skipped and nothing is posted.
  EXPECT_TRUE(posts().empty());
  step->confirmAgentUpdate(Context::Background());
  EXPECT_FALSE(fs::Exists(markerPath()));

  // Every later poll that still carries the command answers it again.
  for (int poll = 0; poll < 2; ++poll) {
    step->handleAgentUpdate(Context::Background(), d);
    step->confirmAgentUpdate(Context::Background());
  }
  // Three identical reports, each naming 1.0.0 as the version running. One comes from the first
  // confirmation and one from each of the two later handleAgentUpdate calls. The later
  // confirmations add none, since the marker is gone.
  const std::vector<post> want(3, {"op-1", result("ROLLED_BACK", "1.0.0", "version 2.0.0 failed to start 3 times")});
  EXPECT_EQ(posts(), want);
  // The binary is unchanged, no marker is left and no staged ".new" file exists, so the
  // rolled-back version was never fetched again.
  EXPECT_EQ(fs::ReadFile(bin).value_or(""), "#!/bin/sh\necho 1.0.0\n");
  EXPECT_FALSE(fs::Exists(markerPath()));
  EXPECT_FALSE(fs::Exists(bin + ".new"));
}

TEST_F(AgentUpdateFilesTest, WithoutAReleaseKeyEveryUpdateIsRefused) {
  transport::DesiredState d;
  d.AgentUpdate = command("2.0.0", signer);
  // The install is reported as started, then fails because the updater has no key to verify a
  // download. The binary is untouched and no marker is written.
  step->handleAgentUpdate(Context::Background(), d);
  const std::vector<post> want = {
      {"op-1", result("IN_PROGRESS", "2.0.0")},
      {"op-1", result("FAILED", "2.0.0", "this agent has no release key to verify a new binary")}};
  EXPECT_EQ(posts(), want);
  EXPECT_EQ(fs::ReadFile(bin).value_or(""), "#!/bin/sh\necho 1.0.0\n");
  EXPECT_FALSE(fs::Exists(markerPath()));
}

}  // namespace
}  // namespace tavrin::agentloop
