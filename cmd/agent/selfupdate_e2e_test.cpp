// The built agent updating itself end to end: an older agent that trusts the
// test release key gets a signed update command from the fake platform,
// installs this build from a release served over HTTP, and after a restart
// the new build confirms the update.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/base/version.h"
#include "internal/selfupdate/selfupdate.h"
#include "testing/agentproc/agent_process.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/fakeplatform/fake_platform.h"
#include "testing/releaseserver/release_server.h"
#include "testing/signer/signer.h"
#include "testing/testutil/paths.h"
#include "testing/testutil/process.h"

namespace tavrin::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::ToolOutput;

const std::string kTestReleaseKey =
    std::string(testkit::SourceDir()) + "/internal/selfupdate/testdata/test-release-key.pem";
constexpr const char* kUpdateOp = "op-update-1";

// The SHA-256 of a file; the tool is far quicker on a large executable than
// reading it into a sanitized test.
std::string fileDigest(const std::string& path) {
  if (!fs::Exists(path)) return "<" + path + " missing>";
  const std::vector<std::string> fields = Fields(ToolOutput({"sha256sum", path}));
  return fields.empty() ? "" : fields[0];
}

class SelfUpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(docker.ok());
    ASSERT_TRUE(testkit::ReleaseServer::Get().Up())
        << "release server did not start: " << testkit::ReleaseServer::Get().Log();
    dir = fs::MakeTempDir("tavrin-selfupdate-e2e-").value();
    state = fs::Join(dir, "state");
    bin = fs::Join({dir, "bin", "tavrin-agent"});
    ASSERT_TRUE(fs::MkdirAll(fs::Dir(bin), 0755));
    ToolOutput({"cp", TAVRIN_OLDER_AGENT_BIN, bin});
    platform.SetReleasePublicKey(Base64Encode(platformKey.PublicKey()));
    std::string err;
    ASSERT_TRUE(platform.Start(&err)) << err;
  }
  void TearDown() override {
    platform.Stop();
    (void)fs::RemoveAll(dir);
  }

  // Publishes this build as release `version`, as the release tooling does:
  // the checksum list made by sha256sum and signed with the test release key.
  void publishThisBuild() {
    const std::string& www = testkit::ReleaseServer::Get().Root();
    // Without its symbols: the sanitizer build of the agent is larger than
    // the largest release asset the updater takes.
    ToolOutput({"objcopy", "--strip-all", testkit::AgentBin(), fs::Join(www, "tavrin-agent-linux-amd64")});
    ASSERT_TRUE(fs::Chmod(fs::Join(www, "tavrin-agent-linux-amd64"), 0644));
    ASSERT_TRUE(
        fs::WriteFile(fs::Join(www, "SHA256SUMS"), ToolOutput({"sha256sum", "tavrin-agent-linux-amd64"}, www), 0644));
    const std::string sig = ToolOutput(
        {"openssl", "pkeyutl", "-sign", "-inkey", kTestReleaseKey, "-rawin", "-in", fs::Join(www, "SHA256SUMS")});
    ASSERT_TRUE(fs::WriteFile(fs::Join(www, "SHA256SUMS.sig"), Base64Encode(sig), 0644));
  }

  // The desired state with the platform's signed command to update to this
  // build, and `pendingMaintenance` operations when given. Like the platform,
  // the fake stops offering the command once it has accepted the update's
  // final result; were it offered on, every later poll of the updated agent
  // would report it SUCCEEDED again.
  void serveUpdate(json pendingMaintenance = json::array()) {
    const json cmd = {{"opId", kUpdateOp},
                      {"serverId", platform.ServerID()},
                      {"version", std::string(kAgentVersion)},
                      {"baseUrl", testkit::ReleaseServer::Get().URL()},
                      {"expiresAt", FormatRFC3339(SystemNow() + 1h)}};
    const testkit::Envelope env = platformKey.SignDocument(cmd.dump());
    json desired = {{"revisionHash", "h-1"}, {"installations", json::array()}};
    if (!pendingMaintenance.empty()) desired["pendingMaintenance"] = pendingMaintenance;
    platform.SetDesiredState(desired.dump());
    platform.SetAgentUpdate(
        json({{"opId", kUpdateOp}, {"document", env.Document}, {"signature", env.Signature}}).dump());
  }

  std::unique_ptr<testkit::AgentProcess> startAgent(const std::string& name) {
    const std::string run_dir = fs::Join(dir, name);
    EXPECT_TRUE(fs::MkdirAll(run_dir, 0700));
    std::vector<std::string> env = docker.Environment();
    env.push_back("HOME=/nonexistent-home");
    return std::make_unique<testkit::AgentProcess>(
        testkit::AgentProcessOptions{
            .args = {"--platform-url", platform.BaseURL(), "--state-dir", state, "--enroll-token", "tok-1",
                     "--heartbeat-interval", "1s", "--poll-interval", "300ms"},
            .env = env,
            .binary = bin},
        run_dir);
  }

  std::vector<json> updateResults() const {
    std::vector<json> out;
    for (const auto& r : platform.RequestsTo("POST", std::string("/agent/v1/agent-updates/") + kUpdateOp + "/result")) {
      out.push_back(json::parse(r.body));
    }
    return out;
  }
  // The limit is only a deadline: an install downloads, hashes and starts an
  // executable of some hundred megabytes under the sanitizers, which on a
  // machine busy with the rest of the suite can take more than a minute.
  bool waitForResults(size_t n, std::chrono::milliseconds limit) const {
    return platform.WaitForRequest("POST", std::string("/agent/v1/agent-updates/") + kUpdateOp + "/result", limit, n)
        .has_value();
  }
  // The versions that the heartbeats from the `from`th on carried, in their
  // own field and in the capabilities sent with them.
  std::set<std::string> heartbeatVersions(size_t from) const {
    std::set<std::string> out;
    auto beats = platform.RequestsTo("POST", "/agent/v1/heartbeat");
    for (size_t i = from; i < beats.size(); ++i) {
      const json body = json::parse(beats[i].body);
      out.insert(body.value("agentVersion", ""));
      if (body.contains("capabilities")) out.insert(body["capabilities"].value("agentVersion", ""));
    }
    return out;
  }
  size_t heartbeats() const { return platform.RequestsTo("POST", "/agent/v1/heartbeat").size(); }
  std::string markerPath() const { return fs::Join(state, "agent-update.json"); }

  fakedocker::FakeDocker docker;
  testkit::FakePlatform platform;
  testkit::Signer platformKey = testkit::Signer::Generate();
  std::string dir, state, bin;
};

TEST_F(SelfUpdateE2E, AnOlderAgentInstallsThisBuildWhichConfirmsAfterARestart) {
  ASSERT_TRUE(selfupdate::Newer(std::string(kAgentVersion), TAVRIN_OLDER_AGENT_VERSION));
  publishThisBuild();
  const std::string older = fileDigest(TAVRIN_OLDER_AGENT_BIN);
  const std::string newer = fileDigest(fs::Join(testkit::ReleaseServer::Get().Root(), "tavrin-agent-linux-amd64"));
  const std::string version(kAgentVersion);

  // A pending maintenance operation holds the update back.
  serveUpdate(json::array({{{"opId", "maint-1"},
                            {"installationId", "inst-1"},
                            {"type", "UPGRADE"},
                            {"phase", "PRECHECK"},
                            {"params", json::object()}}}));
  auto first = startAgent("run-1");
  ASSERT_TRUE(first->started());
  ASSERT_TRUE(platform.WaitForRequest("GET", "/agent/v1/desired-state", 30s, 2)) << first->Stderr();
  ASSERT_TRUE(PollUntil(Context::Background(), 20ms, 10s,
                        [&] {
                          return testkit::Logged(first->Stderr(), "INFO",
                                                 "agent update waiting for pending maintenance to finish");
                        })
                  .value_or(false))
      << first->Stderr();
  EXPECT_TRUE(updateResults().empty());
  EXPECT_EQ(heartbeatVersions(0), std::set<std::string>{TAVRIN_OLDER_AGENT_VERSION});

  // Once it is over, the older agent installs this build and asks for a
  // restart; it keeps running its own code until then.
  serveUpdate();
  ASSERT_TRUE(waitForResults(2, 180s)) << first->Stderr();
  std::vector<json> results = updateResults();
  EXPECT_EQ(results[0], json({{"state", "IN_PROGRESS"}, {"version", version}}));
  EXPECT_EQ(results[1], json({{"state", "IN_PROGRESS"},
                              {"version", version},
                              {"message", "installed; restart the agent to finish the update"}}));
  EXPECT_TRUE(testkit::Logged(first->Stderr(), "WARN", "agent update installed; restart the agent to finish"));
  EXPECT_EQ(fileDigest(bin), newer);
  EXPECT_EQ(fileDigest(bin + ".previous"), older);
  EXPECT_FALSE(fs::Exists(bin + ".new"));
  const json marker = json::parse(fs::ReadFile(markerPath()).value_or("null"));
  EXPECT_EQ(marker["opId"], kUpdateOp);
  EXPECT_EQ(marker["from"], TAVRIN_OLDER_AGENT_VERSION);
  EXPECT_EQ(marker["to"], version);
  EXPECT_EQ(marker["state"], "PENDING");
  EXPECT_EQ(marker["attempts"], 0);
  auto deadline = ParseRFC3339(marker.value("deadline", ""));
  ASSERT_TRUE(deadline);
  EXPECT_GT(*deadline, SystemNow() + 9min);
  EXPECT_LT(*deadline, SystemNow() + 11min);

  // Later polls of the older agent leave the installed command alone.
  const size_t polls = platform.RequestsTo("GET", "/agent/v1/desired-state").size();
  ASSERT_TRUE(platform.WaitForRequest("GET", "/agent/v1/desired-state", 30s, polls + 2));
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(20s), 0) << first->Stderr();
  EXPECT_EQ(updateResults().size(), 2u);

  // Restarted, this build runs and confirms the update; a confirmation the
  // platform does not take is posted again after the next good poll.
  platform.Script("POST", std::string("/agent/v1/agent-updates/") + kUpdateOp + "/result",
                  {testkit::Answer::Refuse(503, "try again"), testkit::Answer::NoContent()});
  const size_t beatsBefore = heartbeats();
  auto second = startAgent("run-2");
  ASSERT_TRUE(second->started());
  ASSERT_TRUE(waitForResults(4, 180s)) << second->Stderr();
  ASSERT_TRUE(PollUntil(Context::Background(), 20ms, 10s, [&] { return !fs::Exists(markerPath()); }).value_or(false))
      << second->Stderr();
  results = updateResults();
  const json succeeded = {{"state", "SUCCEEDED"}, {"version", version}};
  EXPECT_EQ(results[2], succeeded);
  EXPECT_EQ(results[3], succeeded);
  EXPECT_TRUE(testkit::Logged(second->Stderr(), "WARN", "could not report the agent update result; will retry"));
  EXPECT_TRUE(PollUntil(Context::Background(), 20ms, 10s,
                        [&] { return testkit::Logged(second->Stderr(), "INFO", "agent update reported"); })
                  .value_or(false))
      << second->Stderr();
  ASSERT_TRUE(platform.WaitForRequest("POST", "/agent/v1/heartbeat", 30s, beatsBefore + 1));
  EXPECT_EQ(heartbeatVersions(beatsBefore), std::set<std::string>{version});
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(20s), 0) << second->Stderr();
  EXPECT_EQ(updateResults().size(), 4u);
  EXPECT_EQ(fileDigest(bin), newer);
  EXPECT_EQ(fileDigest(bin + ".previous"), older);
}

}  // namespace
}  // namespace tavrin::cmd
