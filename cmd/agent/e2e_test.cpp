// The built agent end to end: deploying a signed bundle on a compose host
// against the fake platform and the fake docker, and the local break-glass
// promotion with the platform down.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bundle/bundle.h"
#include "cmd/agent/shop_test.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/breakglass/breakglass.h"
#include "internal/identity/identity.h"
#include "testing/agentproc/agent_process.h"
#include "testing/bundlezip/bundlezip.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/fakeplatform/fake_platform.h"
#include "testing/signer/signer.h"

namespace tavrin::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kProject = "tavrin-3f2a9c1b";

// Both fixtures share this builder, so the signed zip served by the platform and the directory
// staged in BreakGlassE2E carry the same files. A change here alters both, and also the revision
// that shopRevision derives from it.
testkit::BundleBuilder shopBundle() {
  testkit::BundleBuilder b("shop", "1.0.0");
  b.AddFile("compose.yaml", "services:\n  web:\n    image: nginx\n  db:\n    image: postgres:16\n")
      .AddFile("deploy.json", R"({"healthWaitSeconds":60})")
      .Image("nginx:1.27");
  return b;
}

// Each test gets a fresh fake docker, a fake platform and a newly generated release key pair. It
// also gets a temporary directory whose "state" subdirectory is handed to the agent as its state
// directory, so no run sees files left by another test.
class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // If the fake docker could not be set up, the test stops here, before any agent process is
    // launched against it.
    ASSERT_TRUE(docker.ok());
    dir = fs::MakeTempDir("tavrin-e2e-").value();
    state = fs::Join(dir, "state");
  }
  void TearDown() override {
    // The platform is stopped even in tests that never start it, and the temporary directory is
    // removed with its result ignored, so cleanup cannot fail a test.
    platform.Stop();
    (void)fs::RemoveAll(dir);
  }
  // Builds the agent's environment in this order: the fake docker's variables, then a HOME that
  // does not exist so the run is kept away from the invoking user's home, then the caller's extras
  // last.
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e = docker.Environment();
    e.push_back("HOME=/nonexistent-home");
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  // Keeps the recorded docker calls, in their recorded order, whose arguments include `arg`.
  // callsWith("up") is how the tests count compose up invocations.
  std::vector<fakedocker::Call> callsWith(std::string_view arg) const {
    std::vector<fakedocker::Call> out;
    for (const auto& c : docker.Calls()) {
      if (c.HasArg(arg)) out.push_back(c);
    }
    return out;
  }

  fakedocker::FakeDocker docker;
  testkit::FakePlatform platform;
  testkit::Signer release = testkit::Signer::Generate();
  std::string dir, state;
};

TEST_F(AgentE2E, DeploysASignedBundleThroughCompose) {
  testkit::BundleBuilder b = shopBundle();
  // The platform publishes the release public key in base64 and serves the zip built and signed
  // with the matching private key. The agent can only accept the bundle if the two belong
  // together.
  platform.SetReleasePublicKey(Base64Encode(release.PublicKey()));
  platform.AddBundle("shop", "1.0.0", b.Build(release.PrivateKey()).value());
  const revision::Revision rev = shopRevision(b);
  const testkit::Envelope env_rev = release.SignRevision(rev);
  platform.SetDesiredState(
      json{{"revisionHash", "h1"},
           {"installations", json::array({{{"document", env_rev.Document}, {"signature", env_rev.Signature}}})}}
          .dump());
  std::string err;
  ASSERT_TRUE(platform.Start(&err)) << err;
  // The `$` anchor makes the ps rule match only when the command ends with those arguments. It
  // reports db and web as running so the health wait can pass, and the up rule answers "Started".
  docker.SetScenario({.rules = {
                          fakedocker::Regex(R"(ps -a --format json$)",
                                            fakedocker::Out(fakedocker::ComposePsRunning({{"db", ""}, {"web", ""}}))),
                          fakedocker::Regex(R"( up -d --remove-orphans)", fakedocker::Out("Started\n")),
                      }});

  const std::string run_dir = fs::Join(dir, "agent");
  ASSERT_TRUE(fs::MkdirAll(run_dir, 0700));
  // The enrolment token and the short intervals (1s heartbeat, 500ms poll) keep the whole
  // deployment well inside the 60s wait below.
  testkit::AgentProcess agent({.args = {"--platform-url", platform.BaseURL(), "--state-dir", state, "--enroll-token",
                                        "tok-1", "--heartbeat-interval", "1s", "--poll-interval", "500ms"},
                               .env = env()},
                              run_dir);
  ASSERT_TRUE(agent.started());
  const std::string status_path = std::string("/agent/v1/installations/") + kInstallation + "/status";
  // Waits for the second status POST, the READY report after DEPLOYING, and prints the agent's
  // stderr if it never arrives.
  ASSERT_TRUE(platform.WaitForRequest("POST", status_path, 60s, 2)) << agent.Stderr();
  agent.Signal(SIGTERM);
  // SIGTERM must end the agent with exit code 0, not a crash or a timeout.
  EXPECT_EQ(agent.Wait(20s), 0) << agent.Stderr();

  // Every request after the enrolment was signed and verified.
  for (const auto& r : platform.Requests()) {
    // The enrolment request is exempt from the signature check; every other request must carry a
    // valid signature.
    if (r.api_path == "/agent/v1/enroll") continue;
    EXPECT_TRUE(r.verified) << r.method << " " << r.api_path << ": " << r.verify_error;
  }
  // Exactly one bundle download is expected across all polls.
  ASSERT_EQ(platform.RequestsTo("GET", "/agent/v1/bundles/shop/1.0.0").size(), 1u);

  // DEPLOYING, then READY with the services.
  auto statuses = platform.RequestsTo("POST", status_path);
  ASSERT_GE(statuses.size(), 2u);
  // Comparing parsed JSON ignores key order and whitespace, and still demands these exact two
  // fields and no others.
  EXPECT_EQ(json::parse(statuses[0].body), json::parse(R"({"state":"DEPLOYING","revision":"rev-1"})"));
  const json ready = json::parse(statuses[1].body);
  EXPECT_EQ(ready["state"], "READY") << statuses[1].body;
  EXPECT_EQ(ready["revision"], "rev-1");
  EXPECT_EQ(ready["services"].size(), 2u) << statuses[1].body;

  // The bundle lies verified in the installation's directory, with the
  // environment file and the applied record.
  const std::string bundle_dir = fs::Join(state, std::string("installations/") + kInstallation + "/1.0.0");
  ASSERT_TRUE(bundle::VerifyDir(bundle_dir, release.PublicKey()));
  // With value_or(""), a missing .env makes the find fail the expectation instead of throwing.
  EXPECT_NE(fs::ReadFile(fs::Join(bundle_dir, ".env")).value_or("").find("SITE_NAME=Shop\n"), std::string::npos);
  // applied.json is compared byte for byte, so field order and spacing matter here.
  EXPECT_EQ(fs::ReadFile(fs::Join(state, std::string("installations/") + kInstallation + "/applied.json")).value_or(""),
            R"({"revision":"rev-1","hash":"hash-1"})");

  // compose -p PROJECT --env-file .env -f compose.yaml up -d --remove-orphans ...
  auto ups = callsWith("up");
  ASSERT_EQ(ups.size(), 1u);
  const std::vector<std::string> head = {
      "compose", "-p", kProject,          "--env-file", bundle_dir + "/.env", "-f", bundle_dir + "/compose.yaml",
      "up",      "-d", "--remove-orphans"};
  // Only the prefix is checked; arguments after --remove-orphans may vary. The size guard keeps
  // the slice below inside the vector.
  ASSERT_GE(ups[0].args.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(ups[0].args.begin(), ups[0].args.begin() + long(head.size())), head)
      << ups[0].Line();

  // The progress events name the phases of the deployment.
  std::vector<std::string> phases;
  for (const auto& r :
       platform.RequestsTo("POST", std::string("/agent/v1/installations/") + kInstallation + "/progress")) {
    const json batch = json::parse(r.body);
    for (const auto& ev : batch["events"]) phases.push_back(ev["phase"]);
  }
  // Each phase only has to appear somewhere among all progress batches, in any order and any
  // number of times.
  for (const char* want : {"PULL", "HEALTH_WAIT", "SOAK", "READY"}) {
    EXPECT_NE(std::find(phases.begin(), phases.end(), want), phases.end()) << want << " in " << Join(phases, ",");
  }
}

// A server prepared as the running agent leaves it: identity with the pinned
// release key, a cached token and standby revision, the standby's bundle
// staged with its environment file.
class BreakGlassE2E : public AgentE2E {
 protected:
  // Identity is saved with the platform's server id and the release key pinned, and the agent's
  // public key is registered so the platform could verify it. The standby bundle is staged and
  // signed with its .env, the signed revision is cached, and a token is armed. No up rule is
  // scripted.
  void SetUp() override {
    AgentE2E::SetUp();
    auto id = identity::Generate().value();
    id.ServerID = platform.ServerID();
    id.PlatformReleaseKey = release.PublicKey();
    ASSERT_TRUE(id.Save(state));
    platform.SetAgentPublicKey(crypto::Ed25519PublicKey(id.PrivateKey));

    testkit::BundleBuilder b = shopBundle();
    rev = shopRevision(b);
    // The standby revision is marked with TAVRIN_STANDBY set to true before it is signed and
    // cached.
    rev.Values["TAVRIN_STANDBY"] = revision::RawJSON{"\"true\""};
    bundle_dir = fs::Join(state, std::string("installations/") + kInstallation + "/1.0.0");
    ASSERT_TRUE(b.WriteDir(bundle_dir, release.PrivateKey()));
    ASSERT_TRUE(fs::WriteFile(fs::Join(bundle_dir, ".env"), "SITE_NAME=Shop\n", 0600));
    const testkit::Envelope rev_env = release.SignRevision(rev);
    ASSERT_TRUE(breakglass::SaveRevision(state, rev_env.Document, rev_env.Signature));
    arm(FormatRFC3339(SystemNow() + 1h));
    docker.SetScenario({.rules = {
                            fakedocker::Regex(R"(ps -a --format json$)",
                                              fakedocker::Out(fakedocker::ComposePsRunning({{"db", ""}, {"web", ""}}))),
                        }});
  }
  // Writes a break-glass token signed by the release key for pairing pair-7 and the standby
  // installation. The token expires at `expires_at` and holds the hash that binds the secret
  // open-sesame. Each call replaces the saved token.
  void arm(const std::string& expires_at) {
    testkit::BreakGlassToken t;
    t.PairingID = "pair-7";
    t.StandbyInstallationID = kInstallation;
    t.ExpiresAt = expires_at;
    t.ReleaseSecretHash = testkit::ReleaseSecretHash("c0ffee", "open-sesame");
    const testkit::Envelope tok = release.SignBreakGlassToken(t);
    ASSERT_TRUE(breakglass::SaveToken(state, tok.Document, tok.Signature));
  }
  // Runs "break-glass promote" as a one-shot process in a new directory per call (run-1, run-2,
  // and so on). STATE_DIR points at the prepared state. PLATFORM_URL points at a local address,
  // and the fake platform is never started in these tests.
  testkit::AgentRun promote(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    std::vector<std::string> a = {"break-glass", "promote"};
    a.insert(a.end(), args.begin(), args.end());
    const std::string run_dir = fs::Join(dir, "run-" + std::to_string(++runs));
    EXPECT_TRUE(fs::MkdirAll(run_dir, 0700));
    return testkit::RunAgent({.args = a,
                              .env = env({"PLATFORM_URL=http://127.0.0.1:9", "STATE_DIR=" + state}),
                              .stdin_text = std::move(input)},
                             run_dir);
  }
  std::string file(const char* name) const { return fs::Join(state, name); }

  revision::Revision rev;
  std::string bundle_dir;
  int runs = 0;
};

TEST_F(BreakGlassE2E, PromotesTheCachedStandbyWithoutThePlatform) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> input;
  } cases[] = {
      {"secret as argument", {"--secret", "open-sesame"}, std::nullopt},
      {"secret on standard input", {"--secret", "-"}, std::string("open-sesame\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A success leaves a marker and removes the token, so each case clears the marker and re-arms
    // to start from the same state.
    ASSERT_TRUE(breakglass::ClearMarker(state));
    arm(FormatRFC3339(SystemNow() + 1h));
    docker.ClearCalls();
    testkit::AgentRun r = promote(c.args, c.input);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "Break-glass promote complete: 2 services up. The platform will reconcile (DNS + epoch) on its next "
              "contact.\n");
    EXPECT_TRUE(testkit::Logged(r.err, "WARN", "BREAK-GLASS: promoting standby locally without the platform")) << r.err;
    // The secret must not show up in stderr, whether it came as an argument or on stdin.
    EXPECT_EQ(r.err.find("open-sesame"), std::string::npos) << "the secret must never reach the log";
    auto ups = callsWith("up");
    ASSERT_EQ(ups.size(), 1u);
    // The promote's up call ends at -d.
    EXPECT_EQ(ups[0].args.back(), "-d") << ups[0].Line();
    auto marker = breakglass::LoadMarker(state).value();
    ASSERT_TRUE(marker.has_value());
    EXPECT_EQ(marker->PairingID, "pair-7");
    EXPECT_TRUE(ParseRFC3339(marker->PromotedAt));
    // A successful promote deletes the token but keeps the cached revision.
    EXPECT_FALSE(fs::Exists(file("break-glass-token.json")));
    EXPECT_TRUE(fs::Exists(file("break-glass-revision.json")));
  }

  // The token is spent: a second run fails at once.
  testkit::AgentRun again = promote({"--secret", "open-sesame"});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("no cached break-glass token (was break-glass armed while the platform was up?): "),
            std::string::npos)
      << again.err;
}

// Both refusals are rejected before anything runs. The wrong secret differs only in the case of
// its last letter, and the expired token lapsed one second ago.
TEST_F(BreakGlassE2E, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::string expires_at;
    std::string secret;
    std::string want;
  } cases[] = {
      {"wrong secret", FormatRFC3339(SystemNow() + 1h), "open-sesamE", "incorrect release secret"},
      {"expired token", FormatRFC3339(SystemNow() - 1s), "open-sesame",
       "break-glass token has expired; re-arm it from the platform"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    arm(c.expires_at);
    docker.ClearCalls();
    // The contents before the run are captured so any rewrite of the token or revision file, not
    // just a deletion, is caught.
    const std::string token_before = fs::ReadFile(file("break-glass-token.json")).value();
    const std::string revision_before = fs::ReadFile(file("break-glass-revision.json")).value();
    testkit::AgentRun r = promote({"--secret", c.secret});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(testkit::Logged(r.err, "ERROR", "break-glass promote failed")) << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(docker.Calls().empty()) << "nothing may run before the token is accepted";
    EXPECT_EQ(fs::ReadFile(file("break-glass-token.json")).value(), token_before);
    EXPECT_EQ(fs::ReadFile(file("break-glass-revision.json")).value(), revision_before);
    EXPECT_FALSE(fs::Exists(file("break-glass-promoted.json")));
  }
}

TEST_F(BreakGlassE2E, NextHeartbeatReportsThePromotionAndClearsTheMarker) {
  // A marker is saved as if a promotion had already happened. Since no enrolment token is passed,
  // the agent runs on the identity saved in SetUp.
  ASSERT_TRUE(breakglass::SaveMarker(state, "pair-7", "2026-12-14T10:00:00Z"));
  // An empty desired state leaves the agent nothing to deploy, so only the report and heartbeats
  // are exercised.
  platform.SetDesiredState(R"({"revisionHash":"","installations":[]})");
  std::string err;
  ASSERT_TRUE(platform.Start(&err)) << err;
  const std::string run_dir = fs::Join(dir, "agent");
  ASSERT_TRUE(fs::MkdirAll(run_dir, 0700));
  testkit::AgentProcess agent({.args = {"--platform-url", platform.BaseURL(), "--state-dir", state,
                                        "--heartbeat-interval", "1s", "--poll-interval", "1s"},
                               .env = env()},
                              run_dir);
  ASSERT_TRUE(agent.started());
  auto report = platform.WaitForRequest("POST", "/agent/v1/dr/break-glass/promoted", 30s);
  ASSERT_TRUE(report) << agent.Stderr();
  EXPECT_TRUE(report->verified) << report->verify_error;
  EXPECT_EQ(json::parse(report->body), json::parse(R"({"pairingId":"pair-7","promotedAt":"2026-12-14T10:00:00Z"})"));
  // Waiting for a second heartbeat gives the agent time past the report before the marker's
  // removal and the single report are checked.
  ASSERT_TRUE(platform.WaitForRequest("POST", "/agent/v1/heartbeat", 30s, 2)) << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0) << agent.Stderr();
  EXPECT_FALSE(fs::Exists(file("break-glass-promoted.json")));
  EXPECT_EQ(platform.RequestsTo("POST", "/agent/v1/dr/break-glass/promoted").size(), 1u);
  EXPECT_TRUE(testkit::Logged(agent.Stderr(), "INFO", "reported break-glass promotion to platform; reconcile pending"));
}

}  // namespace
}  // namespace tavrin::cmd
