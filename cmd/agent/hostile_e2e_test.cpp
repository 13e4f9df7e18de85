// The built agent against hostile input: answers nested far deeper than any
// record, enrolment answers that cannot serve as an identity, state
// directories and identity files that other users could write, links planted
// at state file names, and the enrolment token in its children's environment.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <thread>

#include "cmd/agent/shop_test.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/identity/identity.h"
#include "testing/agentproc/agent_process.h"
#include "testing/bundlezip/bundlezip.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/fakeplatform/fake_platform.h"
#include "testing/signer/signer.h"
#include "testing/testutil/deepjson.h"

namespace tavrin::cmd::hostile {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::Answer;
using testkit::NestedArrays;
using testkit::NestedObjects;

// Text the agent's log must contain whenever a hostile answer is refused for its depth; the tests
// search stderr for it rather than for a whole record.
constexpr const char* kTooDeep = "JSON nested deeper than 256 levels";
// Nesting depth of every hostile answer in this suite, far past the 256 levels named in kTooDeep.
constexpr size_t kDeep = 100000;

// `message` and `data` are spliced in as raw JSON text, unquoted and unescaped, so callers pass
// JSON: envelope("\"hi\"", "null") gives {"success":true,"message":"hi","data":null}.
std::string envelope(const std::string& message, const std::string& data) {
  return R"({"success":true,"message":)" + message + R"(,"data":)" + data + "}";
}

// True when stderr holds a sanitizer report or the "runtime error:" prefix of undefined-behaviour
// checks, so an agent that ran on but tripped a check still fails the test.
bool sanitizerSpoke(const std::string& err) {
  return err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos;
}

// One fake platform and one release key for every test of the suite; each
// test gets its own state directory and agent.
class HostileInput : public ::testing::Test {
 protected:
  // Made once for the whole suite; every identity a test saves must carry this platform's server
  // id and this release key, which enrolled() does.
  static void SetUpTestSuite() {
    release_ = std::make_unique<testkit::Signer>(testkit::Signer::Generate());
    platform_ = std::make_unique<testkit::FakePlatform>();
    platform_->SetReleasePublicKey(Base64Encode(release_->PublicKey()));
    std::string err;
    ASSERT_TRUE(platform_->Start(&err)) << err;
  }
  static void TearDownTestSuite() {
    platform_.reset();
    release_.reset();
  }

  // The platform outlives each test, so its scripts and recorded requests are cleared here;
  // otherwise request counts such as RequestsTo(...).size() would include earlier tests. The empty
  // desired state and ONLINE heartbeat are the quiet baseline that cases then script over.
  void SetUp() override {
    ASSERT_TRUE(docker.ok());
    dir = fs::MakeTempDir("tavrin-hostile-").value();
    platform().ClearScripts();
    platform().ClearRequests();
    platform().SetDesiredState(R"({"revisionHash":"","installations":[]})");
    platform().SetHeartbeatResponse(R"({"serverStatus":"ONLINE"})");
  }
  // Removes every state and run directory the test made under `dir`; a failure to remove is
  // ignored.
  void TearDown() override { (void)fs::RemoveAll(dir); }

  static testkit::FakePlatform& platform() { return *platform_; }
  static const testkit::Signer& release() { return *release_; }

  // A fresh state directory of the given name under the test's directory.
  std::string stateDir(const std::string& name) const { return fs::Join(dir, name); }

  // An enrolled identity in `state`, known to the platform.
  void enrolled(const std::string& state) {
    // Binds a fresh key pair to the shared platform's server id and release key, saves it in
    // `state`, and gives the platform its public key so the agent's signed requests are accepted.
    auto id = identity::Generate().value();
    id.ServerID = platform().ServerID();
    id.PlatformReleaseKey = release().PublicKey();
    ASSERT_TRUE(id.Save(state));
    platform().SetAgentPublicKey(crypto::Ed25519PublicKey(id.PrivateKey));
  }

  // Extra arguments are appended after the defaults; the one-second heartbeat and 300 ms poll keep
  // each case's waits short.
  std::unique_ptr<testkit::AgentProcess> start(const std::string& state, std::vector<std::string> extraArgs = {},
                                               std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> args = {
        "--platform-url", platform().BaseURL(), "--state-dir", state, "--heartbeat-interval", "1s", "--poll-interval",
        "300ms"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // Starting from the fake docker's environment makes the agent's docker calls reach the fake;
    // HOME points at a directory that is not there.
    std::vector<std::string> env = docker.Environment();
    env.push_back("HOME=/nonexistent-home");
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // Each start numbers its own run directory by incrementing `runs`, so logs of successive
    // agents never mix.
    const std::string run = fs::Join(dir, "run-" + std::to_string(++runs));
    EXPECT_TRUE(fs::MkdirAll(run, 0700));
    return std::make_unique<testkit::AgentProcess>(testkit::AgentProcessOptions{.args = args, .env = env}, run);
  }

  // Waits until the agent has logged a record of that level and message, or
  // has ended.
  static bool waitLogged(testkit::AgentProcess& agent, const std::string& level, const std::string& msg,
                         std::chrono::milliseconds limit = 30s) {
    // Polls stderr every 20 ms until the deadline.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (testkit::Logged(agent.Stderr(), level, msg)) return true;
      // Wait(0ms) returns an exit code of zero or more once the agent has ended; its stderr can
      // then no longer grow, so it is checked once more and the wait ends early.
      if (agent.Wait(0ms) >= 0) return testkit::Logged(agent.Stderr(), level, msg);
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The agent is still running; it then stops cleanly when asked.
  static void expectRunningThenStops(testkit::AgentProcess& agent) {
    // -1 from Wait(0ms) means the agent has not exited; it must then exit 0 within 20 s of
    // SIGTERM, log "shutting down" and show no sanitizer report.
    EXPECT_EQ(agent.Wait(0ms), -1) << agent.Stderr();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(20s), 0) << agent.Stderr();
    EXPECT_TRUE(testkit::Logged(agent.Stderr(), "INFO", "shutting down")) << agent.Stderr();
    EXPECT_FALSE(sanitizerSpoke(agent.Stderr())) << agent.Stderr();
  }

  // The fake engine the agent's docker calls reach; a test scripts its answers and reads back each
  // call.
  fakedocker::FakeDocker docker;
  std::string dir;
  // Count of agents started; start() bumps it and tests name state directories after it.
  int runs = 0;

 private:
  // Owned by the suite hooks; platform() and release() dereference them, so they are valid only
  // between SetUpTestSuite and TearDownTestSuite.
  static inline std::unique_ptr<testkit::Signer> release_;
  static inline std::unique_ptr<testkit::FakePlatform> platform_;
};

// A revision envelope of the release key whose values hold `deep`.
testkit::Envelope revisionWithValues(const testkit::Signer& key, const std::string& deep) {
  // Builds a normal signed revision, then edits the decoded document text and re-signs it, so the
  // signature is valid and only the depth of the values can make the agent reject it.
  revision::Revision r;
  r.RevisionID = "rev-1";
  r.Hash = "hash-1";
  r.InstallationID = kInstallation;
  r.App = "shop";
  r.Version = "1.0.0";
  r.Action = "APPLY";
  // A non-empty values object is needed: the splice below adds a trailing comma, which is valid
  // JSON only when another member follows.
  r.Values["siteName"] = revision::RawJSON{"\"Shop\""};
  std::string doc = Base64Decode(key.SignRevision(r).Document).value();
  const std::string at = R"("values":{)";
  const size_t pos = doc.find(at);
  EXPECT_NE(pos, std::string::npos) << doc;
  // `"values":{"siteName":"Shop"}` becomes `"values":{"deep":<deep>,"siteName":"Shop"}`.
  doc.insert(pos + at.size(), R"("deep":)" + deep + ",");
  return key.SignDocument(doc);
}

TEST_F(HostileInput, DeeplyNestedAnswersAreLoggedAndTheAgentRunsOn) {
  // A desired state carrying the one signed entry whose values nest kDeep levels.
  const testkit::Envelope deepValues = revisionWithValues(release(), NestedObjects(kDeep));
  const std::string deepRevision =
      json{{"revisionHash", "h-deep"},
           {"installations", json::array({{{"document", deepValues.Document}, {"signature", deepValues.Signature}}})}}
          .dump();
  // Each case scripts one endpoint with a hostile answer, names the log record that must report
  // it, and says how many desired-state polls prove the loop carried on.
  struct Case {
    std::string name;
    std::string method, path;
    Answer answer;
    std::string level, msg;  // the record that names the failure
    size_t polls;            // desired-state requests that show the agent goes on
  } cases[] = {
      // A failed poll holds the loop for a few seconds: the clean stop shows
      // that it lives on.
      {"poll: message of arrays", "GET", "/agent/v1/desired-state",
       Answer::Raw(200, envelope(NestedArrays(kDeep), "null")), "WARN", "desired-state poll failed", 1},
      {"poll: message of objects", "GET", "/agent/v1/desired-state",
       Answer::Raw(200, envelope(NestedObjects(kDeep), "null")), "WARN", "desired-state poll failed", 1},
      {"poll: data", "GET", "/agent/v1/desired-state", Answer::Ok(NestedArrays(kDeep)), "WARN",
       "desired-state poll failed", 1},
      {"poll: an unknown key", "GET", "/agent/v1/desired-state",
       Answer::Ok(R"({"revisionHash":"h","unknown":)" + NestedObjects(kDeep) + "}"), "WARN",
       "desired-state poll failed", 1},
      // The poll itself succeeds, so the next one follows at once.
      {"poll: a signed revision's values", "GET", "/agent/v1/desired-state", Answer::Ok(deepRevision), "ERROR",
       "rejecting desired-state entry", 2},
      // The first poll follows the first heartbeat whatever its outcome.
      {"heartbeat: message", "POST", "/agent/v1/heartbeat", Answer::Raw(200, envelope(NestedArrays(kDeep), "null")),
       "WARN", "heartbeat failed", 1},
      {"heartbeat: data", "POST", "/agent/v1/heartbeat", Answer::Ok(NestedObjects(kDeep)), "WARN", "heartbeat failed",
       1},
      {"heartbeat: an unknown key", "POST", "/agent/v1/heartbeat",
       Answer::Ok(R"({"serverStatus":"ONLINE","unknown":)" + NestedArrays(kDeep) + "}"), "WARN", "heartbeat failed", 1},
  };
  // Scripts and requests are cleared per case so each agent meets only its own hostile answer and
  // the poll count starts at zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform().ClearScripts();
    platform().ClearRequests();
    platform().Script(c.method, c.path, {c.answer});
    // The name is taken before start() bumps `runs`, so the cases get state-0, state-1 and so on,
    // each a fresh directory.
    const std::string state = stateDir("state-" + std::to_string(runs));
    enrolled(state);
    auto agent = start(state);
    ASSERT_TRUE(agent->started());
    ASSERT_TRUE(waitLogged(*agent, c.level, c.msg)) << agent->Stderr();
    EXPECT_NE(agent->Stderr().find(kTooDeep), std::string::npos) << agent->Stderr();
    // Rejecting one signed entry leaves the poll itself a success, so that case waits for a second
    // poll; a failed poll is only awaited once.
    EXPECT_TRUE(platform().WaitForRequest("GET", "/agent/v1/desired-state", 10s, c.polls)) << agent->Stderr();
    expectRunningThenStops(*agent);

    // A restart meets the same signed revision and survives it again.
    if (c.polls > 1) {
      auto again = start(state);
      ASSERT_TRUE(waitLogged(*again, c.level, c.msg)) << again->Stderr();
      expectRunningThenStops(*again);
    }
  }
}

// Each case answers the enrolment request with something that cannot become an identity; the agent
// must exit with code 1, name the reason in its "agent stopped" record, save no identity and never
// send a heartbeat.
TEST_F(HostileInput, EnrolmentAnswersThatCannotBeAnIdentityEndTheStartCleanly) {
  struct Case {
    std::string name;
    Answer answer;
    std::string want;  // in the "agent stopped" record
  } cases[] = {
      {"message nested deep", Answer::Raw(200, envelope(NestedArrays(kDeep), "null")), kTooDeep},
      {"data nested deep", Answer::Ok(NestedObjects(kDeep)), kTooDeep},
      {"an unknown key nested deep", Answer::Ok(R"({"serverId":"srv-1","unknown":)" + NestedArrays(kDeep) + "}"),
       kTooDeep},
      {"no data", Answer::Ok("null"), "platform sent no server id"},
      {"empty server id", Answer::Ok(R"({"serverId":""})"), "platform sent no server id"},
      {"CR/LF in the server id", Answer::Ok(R"({"serverId":"srv-1\r\nX-Agent-Id: other"})"),
       "platform sent an invalid server id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform().Script("POST", "/agent/v1/enroll", {c.answer});
    const std::string state = stateDir("state-" + std::to_string(runs));
    auto agent = start(state, {"--enroll-token", "tok-1"});
    ASSERT_TRUE(agent->started());
    EXPECT_EQ(agent->Wait(30s), 1) << agent->Stderr();
    const std::string err = agent->Stderr();
    EXPECT_TRUE(testkit::Logged(err, "ERROR", "agent stopped")) << err;
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
    EXPECT_FALSE(sanitizerSpoke(err)) << err;
    EXPECT_FALSE(fs::Exists(fs::Join(state, "identity.json")));
    // Requests are not cleared between these cases, so one heartbeat from any case fails this
    // check in every later case as well.
    EXPECT_EQ(platform().RequestsTo("POST", "/agent/v1/heartbeat").size(), 0u);
  }
}

TEST_F(HostileInput, LoosePermissionsAreTightenedOrRefusedAtStart) {
  // Giving a file to another uid needs root, so the two ownership cases are added only when
  // running as root.
  const bool root = ::geteuid() == 0;
  // dirMode and fileMode are the modes expected after the run: tightened when the agent goes on,
  // and for the refused group-writable identity the file keeps its 0660.
  struct Case {
    std::string name;
    std::function<void(const std::string& state)> prepare;
    int code;                  // 0: the agent runs
    std::string level, msg;    // the record that says so
    std::string text;          // in the log
    mode_t dirMode, fileMode;  // afterwards
  } cases[] = {
      {"state directory 0777", [](const std::string& s) { ASSERT_TRUE(fs::Chmod(s, 0777)); }, 0, "WARN",
       "state directory was open to other users; made it private", "mode=0777", 0700, 0600},
      {"identity 0644", [](const std::string& s) { ASSERT_TRUE(fs::Chmod(fs::Join(s, "identity.json"), 0644)); }, 0,
       "WARN", "identity file was readable by other users; made it private", "mode=0644", 0700, 0600},
      {"identity writable by the group",
       [](const std::string& s) { ASSERT_TRUE(fs::Chmod(fs::Join(s, "identity.json"), 0660)); }, 1, "ERROR",
       "agent stopped", "is writable by group or others (mode 0660); refusing to start", 0700, 0660},
  };
  // Copied into a vector so the root-only cases can be appended.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  if (root) {
    all.push_back(
        {"identity owned by another user",
         [](const std::string& s) { ASSERT_EQ(::chown(fs::Join(s, "identity.json").c_str(), 65534, 65534), 0); }, 1,
         "ERROR", "agent stopped", "is owned by uid 65534", 0700, 0600});
    all.push_back({"state directory owned by another user",
                   [](const std::string& s) { ASSERT_EQ(::chown(s.c_str(), 65534, 65534), 0); }, 1, "ERROR",
                   "agent stopped", "is owned by uid 65534", 0700, 0600});
  }
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    const std::string state = stateDir("state-" + std::to_string(runs));
    enrolled(state);
    c.prepare(state);
    auto agent = start(state);
    ASSERT_TRUE(agent->started());
    // Code 0 means the agent tightens the mode, logs the WARN record and goes on to poll; any
    // other code must be its exit status, reached before any heartbeat.
    if (c.code == 0) {
      ASSERT_TRUE(waitLogged(*agent, c.level, c.msg)) << agent->Stderr();
      ASSERT_TRUE(platform().WaitForRequest("GET", "/agent/v1/desired-state", 30s)) << agent->Stderr();
      expectRunningThenStops(*agent);
    } else {
      EXPECT_EQ(agent->Wait(30s), c.code) << agent->Stderr();
      EXPECT_TRUE(testkit::Logged(agent->Stderr(), c.level, c.msg)) << agent->Stderr();
      EXPECT_EQ(platform().RequestsTo("POST", "/agent/v1/heartbeat").size(), 0u);
    }
    EXPECT_NE(agent->Stderr().find(c.text), std::string::npos) << agent->Stderr();
    EXPECT_EQ(fs::Mode(state).value(), c.dirMode);
    EXPECT_EQ(fs::Mode(fs::Join(state, "identity.json")).value(), c.fileMode);
    // Cleared so the next case's heartbeat count starts from zero.
    platform().ClearRequests();
  }
}

// A server whose kept bundle directory has links planted at ".env" and at
// the applied record: the deployment replaces them and the targets stay as
// they were. No docker child of the agent sees the enrolment token it was
// started with.
TEST_F(HostileInput, PlantedLinksAndTheEnrolmentTokenGoNowhere) {
  testkit::BundleBuilder b("shop", "1.0.0");
  b.AddFile("compose.yaml", "services:\n  web:\n    image: nginx\n")
      .AddFile("deploy.json", R"({"healthWaitSeconds":30})");
  // Served as the desired state under hash "h1": one signed APPLY of bundle `b`.
  const testkit::Envelope env = release().SignRevision(shopRevision(b));
  platform().SetDesiredState(
      json{{"revisionHash", "h1"},
           {"installations", json::array({{{"document", env.Document}, {"signature", env.Signature}}})}}
          .dump());

  const std::string state = stateDir("state");
  // The kept bundle sits in the installation's directory under its version name.
  const std::string installDir = fs::Join({state, "installations", kInstallation});
  const std::string bundleDir = fs::Join(installDir, "1.0.0");
  // Written with a valid signature, so the agent can verify the kept copy and need not fetch it;
  // the bundle request checked below shows whether it did.
  ASSERT_TRUE(b.WriteDir(bundleDir, release().PrivateKey()));
  // A file outside the state directory; the three links below all point at it, and it must still
  // read "untouched" afterwards.
  const std::string target = fs::Join(dir, "target");
  ASSERT_TRUE(fs::WriteFile(target, "untouched", 0644));
  // (Any other name in the bundle directory would make it unverified and
  // fetched afresh.)
  for (const std::string& link :
       {fs::Join(bundleDir, ".env"), fs::Join(installDir, "applied.json"), fs::Join(installDir, "applied.json.tmp")}) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
  }
  // The ps answer shows "web" running so the deployment can report READY; FAKE_DOCKER_LOG is
  // captured as a control, so a missing ENROLL_TOKEN in a call means the agent left it out and not
  // that capture failed.
  docker.SetScenario({.rules = {fakedocker::Regex(R"(ps -a --format json$)",
                                                  fakedocker::Out(fakedocker::ComposePsRunning({{"web", ""}})))},
                      .capture_env = {"ENROLL_TOKEN", "FAKE_DOCKER_LOG"}});

  // The token comes from the environment only.
  auto agent = start(state, {}, {"ENROLL_TOKEN=tok-from-env"});
  ASSERT_TRUE(agent->started());
  const std::string statusPath = std::string("/agent/v1/installations/") + kInstallation + "/status";
  // Two status reports are awaited; the last one must say READY.
  ASSERT_TRUE(platform().WaitForRequest("POST", statusPath, 60s, 2)) << agent->Stderr();
  expectRunningThenStops(*agent);

  auto enrol = platform().RequestsTo("POST", "/agent/v1/enroll");
  ASSERT_EQ(enrol.size(), 1u);
  EXPECT_EQ(json::parse(enrol[0].body)["enrollmentToken"], "tok-from-env");
  EXPECT_TRUE(platform().RequestsTo("GET", "/agent/v1/bundles/shop/1.0.0").empty()) << "the kept bundle was used";
  const auto statuses = platform().RequestsTo("POST", statusPath);
  EXPECT_EQ(json::parse(statuses.back().body)["state"], "READY") << statuses.back().body;

  EXPECT_EQ(fs::ReadFile(target).value(), "untouched");
  for (const std::string& file : {fs::Join(bundleDir, ".env"), fs::Join(installDir, "applied.json")}) {
    SCOPED_TRACE(file);
    struct stat st{};
    // lstat rather than stat, so a link left in place shows as a link instead of as its target.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  EXPECT_NE(fs::ReadFile(fs::Join(bundleDir, ".env")).value().find("SITE_NAME=Shop\n"), std::string::npos);
  // The applied record names revision and hash of what was deployed, written as a new file and not
  // through the planted link.
  EXPECT_EQ(fs::ReadFile(fs::Join(installDir, "applied.json")).value(), R"({"revision":"rev-1","hash":"hash-1"})");

  const auto calls = docker.Calls();
  ASSERT_FALSE(calls.empty());
  bool up = false;
  // Every docker call must carry the control variable and none the enrolment token; at least one
  // call must be compose "up".
  for (const auto& call : calls) {
    SCOPED_TRACE(call.Line());
    up = up || call.HasArg("up");
    EXPECT_EQ(call.captured.count("FAKE_DOCKER_LOG"), 1u) << "the capture itself works";
    EXPECT_EQ(call.captured.count("ENROLL_TOKEN"), 0u);
  }
  EXPECT_TRUE(up) << "compose up ran";
}

}  // namespace
}  // namespace tavrin::cmd::hostile
