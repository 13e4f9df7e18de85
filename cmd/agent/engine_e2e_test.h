// The fixture of the end-to-end tests of the built agent on this machine's
// real Docker engine (testing/dockerkit): a scope of the engine that names,
// labels and removes whatever the test makes, the fake platform with an
// agent identity, the agent as a child process (started, stopped, killed and
// started again on one state directory), compose bundles whose services,
// volumes and networks carry the scope's label, and the platform's view of
// the installations.
#pragma once

#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bundle/bundle.h"
#include "cmd/agent/e2e_records_test.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/engine/docker/engine.h"
#include "internal/identity/identity.h"
#include "testing/agentproc/agent_process.h"
#include "testing/bundlezip/bundlezip.h"
#include "testing/dockerkit/dockerkit.h"
#include "testing/fakeplatform/fake_platform.h"
#include "testing/signer/signer.h"

namespace tavrin::cmd {

// Polls `pred` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& pred, Duration limit) {
  return PollUntil(Context::Background(), std::chrono::milliseconds(100), limit, pred).value_or(false);
}

// `docker inspect` of one object as JSON (null when it is not there).
inline nlohmann::json inspect(const std::string& what) {
  auto out = testkit::Docker({"inspect", what});
  if (!out) return nullptr;
  nlohmann::json all = nlohmann::json::parse(*out, nullptr, false);
  return all.is_array() && !all.empty() ? all[0] : nlohmann::json(nullptr);
}

class EngineE2E : public ::testing::Test {
 protected:
  void SetUp() override { SetUpScope(testkit::EngineLock::Mode::Shared); }
  // A scope named after the test, holding the engine lock in `mode`.
  void SetUpScope(testkit::EngineLock::Mode mode) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto made = testkit::DockerScope::Make(AsciiLower(info->name()), mode);
    ASSERT_TRUE(made) << made.error().Text();
    scope = std::move(*made);
    state = fs::Join(scope->Dir(), "state");
    ident = identity::Generate().value();
    ident.ServerID = platform.ServerID();
    ident.PlatformReleaseKey = release.PublicKey();
    ASSERT_TRUE(ident.Save(state));
    platform.SetAgentPublicKey(crypto::Ed25519PublicKey(ident.PrivateKey));
    platform.SetReleasePublicKey(Base64Encode(release.PublicKey()));
    platform.SetHeartbeatResponse("{}");
    platform.SetPendingMaintenance("[]");
    serve("h0", {});
    std::string err;
    ASSERT_TRUE(platform.Start(&err)) << err;
  }
  void TearDown() override {
    stopAgent();
    platform.Stop();
    scope.reset();
  }

  // Starts the agent on the state directory; each run logs to a directory
  // of its own.
  void startAgent() {
    const std::string runDir = fs::Join(scope->Dir(), fmt::format("agent{}", ++agentRuns));
    ASSERT_TRUE(fs::MkdirAll(runDir, 0700));
    std::vector<std::string> env = scope->Env();
    env.push_back("TZ=UTC");
    agent = std::make_unique<testkit::AgentProcess>(
        testkit::AgentProcessOptions{.args = {"--platform-url", platform.BaseURL(), "--state-dir", state,
                                              "--heartbeat-interval", "30s", "--poll-interval", "200ms"},
                                     .env = env},
        runDir);
    ASSERT_TRUE(agent->started());
  }
  // Stops the agent as a service manager does; it must end cleanly.
  void stopAgent() {
    if (!agent) return;
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(std::chrono::seconds(60)), 0) << agent->Stderr();
    agentLog += agent->Stderr();
    agent.reset();
  }
  // Kills the agent at once, as a crash or a power cut does.
  void killAgent() {
    if (!agent) return;
    agent->Signal(SIGKILL);
    agent->Wait(std::chrono::seconds(30));
    agentLog += agent->Stderr();
    agent.reset();
  }
  // What every run of the agent logged so far.
  std::string log() const { return agentLog + (agent ? agent->Stderr() : ""); }

  // `services` (the compose file's "services:" block) with "LABEL"
  // standing for the scope's label, followed by the named volumes and the
  // default network, all with that label.
  std::string composeOf(std::string services, const std::vector<std::string>& volumes = {}) const {
    std::string text = std::move(services);
    if (!volumes.empty()) text += "volumes:\n";
    for (const std::string& v : volumes) text += "  " + v + ":\n    labels:\n      - LABEL\n";
    text += "networks:\n  default:\n    labels:\n      - LABEL\n";
    for (size_t at; (at = text.find("LABEL")) != std::string::npos;) text.replace(at, 5, scope->Label());
    return text;
  }
  // A bundle of the compose file `composeOf` gives.
  testkit::BundleBuilder bundleOf(const std::string& app, const std::string& version, const std::string& services,
                                  const std::vector<std::string>& volumes = {}, int healthWaitSeconds = 90) const {
    testkit::BundleBuilder b(app, version);
    b.AddFile("compose.yaml", composeOf(services, volumes))
        .AddFile("deploy.json", fmt::format(R"({{"healthWaitSeconds":{}}})", healthWaitSeconds));
    return b;
  }
  // A revision applying bundle `b` to installation `id`; the bundle is served
  // by the platform and the project is the scope's to remove.
  revision::Revision revisionOf(const std::string& id, const std::string& revID, const testkit::BundleBuilder& b,
                                const std::string& app, const std::string& version) {
    platform.AddBundle(app, version, b.Build(release.PrivateKey()).value());
    EXPECT_TRUE(scope->TrackProject(docker::Project(id)));
    revision::Revision r;
    r.RevisionID = revID;
    r.Hash = revID + "-hash";
    r.InstallationID = id;
    r.InstallationName = app;
    r.App = app;
    r.Version = version;
    r.Action = "APPLY";
    r.Package.Compose = revision::ComposePackage{app + ".zip", "", bundle::Digest(b.ManifestFiles())};
    return r;
  }
  std::string sealed(const std::map<std::string, std::string>& secrets) const {
    return testkit::SealSecrets(secrets, ident.EncryptionPublic).value();
  }
  void serve(const std::string& hash, const std::vector<revision::Revision>& revs) {
    platform.SetDesiredState(desiredStateOf(release, hash, revs));
  }

  // The status reports of an installation, in order.
  std::vector<nlohmann::json> statuses(const std::string& id) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : platform.RequestsTo("POST", "/agent/v1/installations/" + id + "/status")) {
      out.push_back(nlohmann::json::parse(r.body));
    }
    return out;
  }
  // The first report of `revID` in `st` after the first `skip` reports,
  // waited for.
  std::optional<nlohmann::json> waitStatus(const std::string& id, const std::string& revID, const std::string& st,
                                           Duration limit = std::chrono::seconds(180), size_t skip = 0) const {
    std::optional<nlohmann::json> found;
    eventually(
        [&] {
          const std::vector<nlohmann::json> all = statuses(id);
          for (size_t i = skip; i < all.size(); ++i) {
            if (all[i].value("revision", "") == revID && all[i].value("state", "") == st) {
              found = all[i];
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  std::unique_ptr<testkit::DockerScope> scope;
  testkit::FakePlatform platform;
  testkit::Signer release = testkit::Signer::Generate();
  identity::Identity ident;
  std::string state;
  std::unique_ptr<testkit::AgentProcess> agent;
  std::string agentLog;
  int agentRuns = 0;
};

}  // namespace tavrin::cmd
