// The built agent against the fake platform: enrolment, signed heartbeats
// and polls, and a clean stop on SIGTERM.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/base/encoding.h"
#include "testing/agentproc/agent_process.h"
#include "testing/loopkit/loop_fixture.h"

namespace tavrin::agentloop {
namespace {

// How long the agent may take to end, by itself or after SIGTERM: the
// sanitized build on a machine that runs the whole suite at once can take
// ten seconds and more to start and stop.
constexpr std::chrono::seconds kExitLimit{60};

// Each test gets a running fake platform and a fresh temporary directory. Its "state" child is the
// agent's state directory, so no identity carries over from one test to the next.
class AgentBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    // Stopping here on failure keeps a test from launching an agent against a platform that is not
    // listening.
    ASSERT_TRUE(platform.Start(&err)) << err;
    dir = fs::MakeTempDir("tavrin-agent-e2e-").value();
    state = fs::Join(dir, "state");
  }
  void TearDown() override {
    // The platform is stopped before the directory is removed. A failed removal is ignored, so it
    // cannot hide the test's own result.
    platform.Stop();
    (void)fs::RemoveAll(dir);
  }
  // Builds the agent's command line. The 200ms heartbeat and poll intervals let several rounds of
  // each loop run within the tests' 20-second waits. An empty token leaves out --enroll-token
  // entirely, which is how the no-token case is set up.
  std::vector<std::string> args(const std::string& token) const {
    std::vector<std::string> a = {"--platform-url", platform.BaseURL(), "--state-dir", state, "--heartbeat-interval",
                                  "200ms",          "--poll-interval",  "200ms"};
    if (!token.empty()) {
      a.push_back("--enroll-token");
      a.push_back(token);
    }
    return a;
  }
  size_t count(const std::string& method, const std::string& path) const {
    return platform.RequestsTo(method, path).size();
  }
  // True once the recorded requests hold at least n heartbeats and at least n desired-state polls,
  // each counted on its own. For example, with n = 3, four heartbeats and two polls still keep it
  // waiting. It gives up after 20 seconds.
  bool waitForLoops(size_t n) const {
    return platform.WaitUntil(
        [n](const std::vector<testkit::RecordedRequest>& reqs) {
          size_t beats = 0, polls = 0;
          for (auto& r : reqs) {
            if (r.api_path == "/agent/v1/heartbeat") ++beats;
            if (r.api_path == "/agent/v1/desired-state") ++polls;
          }
          return beats >= n && polls >= n;
        },
        20s);
  }
  static bool logged(const std::string& text, const std::string& level, const std::string& msg) {
    return testkit::Logged(text, level, msg);
  }

  testkit::FakePlatform platform;
  testkit::Signer signer = testkit::Signer::Generate();
  std::string dir, state;
};

TEST_F(AgentBinaryTest, EnrolsOnceThenSendsSignedRequestsAndStopsOnSigterm) {
  platform.SetReleasePublicKey(Base64Encode(signer.PublicKey()));
  platform.ExpectEnrollToken("tok-1");
  testkit::AgentProcess agent({args("tok-1")}, dir);
  ASSERT_TRUE(agent.started());
  // Three rounds of each loop show that both loops keep running after enrolment, not just their
  // first pass.
  ASSERT_TRUE(waitForLoops(3)) << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitLimit), 0) << agent.Stderr();

  auto enrol = platform.RequestsTo("POST", "/agent/v1/enroll");
  ASSERT_EQ(enrol.size(), 1u);
  // Enrolment is the one request sent unsigned. Every other recorded request must pass the
  // platform's signature check, and the verify error is printed for any that does not.
  EXPECT_FALSE(enrol[0].signed_request);
  for (auto& r : platform.Requests()) {
    if (r.api_path == "/agent/v1/enroll") continue;
    EXPECT_TRUE(r.verified) << r.api_path << ": " << r.verify_error;
  }
  // The saved identity must hold the server ID and release key the platform handed out. Its file
  // must be readable and writable by its owner only (0600).
  auto id = identity::Load(state);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->ServerID, platform.ServerID());
  EXPECT_EQ(id->PlatformReleaseKey, signer.PublicKey());
  EXPECT_EQ(fs::Mode(fs::Join(state, "identity.json")).value(), 0600u);

  const std::string err = agent.Stderr();
  EXPECT_TRUE(logged(err, "INFO", "enrolled")) << err;
  EXPECT_TRUE(logged(err, "INFO", "agent ready")) << err;
  EXPECT_TRUE(logged(err, "INFO", "shutting down")) << err;
  // The first heartbeat came before the first poll.
  auto reqs = platform.Requests();
  // Index 0 is the enrol request, which is why the order is checked at positions 1 and 2.
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].api_path, "/agent/v1/heartbeat");
  EXPECT_EQ(reqs[2].api_path, "/agent/v1/desired-state");
}

TEST_F(AgentBinaryTest, InvalidReleaseKeyFailsEnrolment) {
  // A 31-byte key is one byte short of an Ed25519 public key, so the agent must refuse it while
  // enrolling.
  platform.SetReleasePublicKey(Base64Encode(std::string(31, 'k')));
  testkit::AgentProcess agent({args("tok-1")}, dir);
  ASSERT_TRUE(agent.started());
  // Exit code 1, together with the missing identity file and the absent heartbeats, shows the
  // agent stops before saving or sending anything.
  EXPECT_EQ(agent.Wait(kExitLimit), 1);
  EXPECT_NE(agent.Stderr().find("platform sent an invalid release public key"), std::string::npos) << agent.Stderr();
  EXPECT_FALSE(fs::Exists(fs::Join(state, "identity.json")));
  EXPECT_EQ(count("POST", "/agent/v1/heartbeat"), 0u);
}

TEST_F(AgentBinaryTest, ExistingIdentityIgnoresTheTokenAndRidesOutBlockedAnswers) {
  // A saved identity whose public key is registered with the platform lets the agent skip
  // enrolment and still have its signed requests verify.
  auto id = identity::Generate().value();
  id.ServerID = platform.ServerID();
  id.PlatformReleaseKey = signer.PublicKey();
  ASSERT_TRUE(id.Save(state));
  platform.SetAgentPublicKey(crypto::Ed25519PublicKey(id.PrivateKey));
  // The desired-state poll is answered with 403 "blocked". The agent must treat this as transient
  // and keep going rather than exit.
  platform.Script("GET", "/agent/v1/desired-state", {testkit::Answer::Refuse(403, "blocked")});

  testkit::AgentProcess agent({args("tok-1")}, dir);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(platform.WaitForRequest("GET", "/agent/v1/desired-state", 20s));
  // A second heartbeat arriving after the refused poll shows the agent kept running past the 403.
  ASSERT_TRUE(platform.WaitForRequest("POST", "/agent/v1/heartbeat", 20s, 2)) << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitLimit), 0) << agent.Stderr();

  EXPECT_EQ(count("POST", "/agent/v1/enroll"), 0u);
  const std::string err = agent.Stderr();
  EXPECT_TRUE(logged(err, "WARN",
                     "state dir is already enrolled; ignoring the provided enrollment token and reusing the existing "
                     "identity — to enroll a different server, start the agent with a fresh --state-dir"))
      << err;
  EXPECT_TRUE(logged(err, "WARN", "platform returned blocked (403); treating as transient and retrying")) << err;
  // The block must be reported only by its own warning, not also as a general poll failure.
  EXPECT_FALSE(logged(err, "WARN", "desired-state poll failed")) << err;
}

TEST_F(AgentBinaryTest, NoIdentityAndNoToken) {
  testkit::AgentProcess agent({args("")}, dir);
  ASSERT_TRUE(agent.started());
  EXPECT_EQ(agent.Wait(kExitLimit), 1);
  EXPECT_NE(agent.Stderr().find("not enrolled and no enrollment token provided (--enroll-token or ENROLL_TOKEN)"),
            std::string::npos)
      << agent.Stderr();
  // With neither a saved identity nor a token, the agent must exit before it makes any request at
  // all.
  EXPECT_EQ(platform.RequestCount(), 0u);
}

}  // namespace
}  // namespace tavrin::agentloop
