// Maintenance operations end to end: the built agent against the fake
// platform, which lists pending operations with signed target revisions, and
// the fake docker.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>

#include "bundle/bundle.h"
#include "internal/agentloop/ops/e2e_agent_test.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/revision/revision.h"
#include "testing/agentproc/agent_process.h"
#include "testing/bundlezip/bundlezip.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/fakeplatform/fake_platform.h"
#include "testing/signer/signer.h"

namespace tavrin::ops {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kInstA = "0a1b2c3d-0000-4000-8000-00000000000a";
constexpr const char* kInstB = "0b1b2c3d-0000-4000-8000-00000000000b";
// Compose project of kInstA as the tests count it in docker calls: tavrin- followed by the id's
// first eight characters, like the kInstB project in the last test.
constexpr const char* kProjectA = "tavrin-0a1b2c3d";

// A two-service shop bundle, web on nginx and db on postgres, with a 30 second health wait;
// prechecks.json is added only for a non-empty declaration, so an empty string gives a bundle
// declaring no checks.
testkit::BundleBuilder shopBundle(const std::string& version, const std::string& prechecks) {
  testkit::BundleBuilder b("shop", version);
  b.AddFile("compose.yaml", "services:\n  web:\n    image: nginx\n  db:\n    image: postgres:16\n")
      .AddFile("deploy.json", R"({"healthWaitSeconds":30})")
      .Image("nginx:1.27");
  if (!prechecks.empty()) b.AddFile("prechecks.json", prechecks);
  return b;
}

class MaintenanceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake docker must be ready before any test runs the agent against it.
    ASSERT_TRUE(docker.ok());
    dir = fs::MakeTempDir("tavrin-maint-e2e-").value();
    state = fs::Join(dir, "state");
    // The agent gets the release key from the platform, base64 encoded, and the revisions signed
    // by release verify against it.
    platform.SetReleasePublicKey(Base64Encode(release.PublicKey()));
    // By default no installation is desired, so the normal reconcile applies nothing and only
    // maintenance operations change state.
    platform.SetDesiredState(R"({"revisionHash":"h1","installations":[]})");
    // Default docker: compose ps shows web running without a health check and db healthy, and
    // compose up succeeds; the execute test's post checks pass on this.
    docker.SetScenario({.rules = {
                            fakedocker::Regex(R"(ps -a --format json$)", fakedocker::Out(fakedocker::ComposePsRunning(
                                                                             {{"web", ""}, {"db", "healthy"}}))),
                            fakedocker::Regex(R"( up -d --remove-orphans)", fakedocker::Out("Started\n")),
                        }});
  }
  void TearDown() override {
    // The agent process is released before the platform it polls is stopped.
    agent.reset();
    platform.Stop();
    (void)fs::RemoveAll(dir);
  }

  // Serves the bundle and gives the revision of it for the installation.
  revision::Revision serve(const std::string& installation, const std::string& revId, const std::string& version,
                           const std::string& prechecks = "") {
    return publishShop(platform, release, shopBundle(version, prechecks), installation, version, revId);
  }
  json pending(const std::string& opId, const std::string& installation, const std::string& type,
               const std::string& phase, const std::optional<revision::Revision>& target) const {
    // Every operation carries fromVersion 1.0.0, which the declared min-from-version check with
    // minFrom 1.0.0 accepts.
    json op = {{"opId", opId},
               {"installationId", installation},
               {"type", type},
               {"phase", phase},
               {"params", {{"fromVersion", "1.0.0"}}}};
    // Without a target no toRevision is sent; an execute then fails with no target revision
    // provided for execute.
    if (target) {
      auto e = release.SignRevision(*target);
      op["toRevision"] = {{"document", e.Document}, {"signature", e.Signature}};
    }
    return op;
  }

  void start() {
    std::string err;
    // The platform must be listening before the agent starts polling it.
    ASSERT_TRUE(platform.Start(&err)) << err;
    launch("agent");
  }
  // Starts the agent alone, its output in the directory `name` under the
  // test's own.
  void launch(const std::string& name) {
    // Every launch shares the test's state directory, so a second launch sees the markers the
    // first one wrote.
    agent = startE2EAgent(platform, docker, state, fs::Join(dir, name));
    ASSERT_TRUE(agent->started());
  }
  void stop() {
    // SIGTERM asks for an orderly shutdown, which must end with exit code 0; stderr is printed
    // when it does not.
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(20s), 0) << agent->Stderr();
  }
  // Waits for `n` more polls after the ones seen so far.
  bool morePolls(size_t n) const {
    // Counts the polls so far and waits until the total reaches that count plus n, e.g. 3 seen and
    // n 2 waits for the fifth poll.
    const size_t seen = platform.RequestsTo("GET", "/agent/v1/desired-state").size();
    return platform.WaitForRequest("GET", "/agent/v1/desired-state", 20s, seen + n).has_value();
  }
  std::vector<json> bodies(const std::vector<std::string>& texts) const {
    std::vector<json> out;
    for (auto& t : texts) out.push_back(json::parse(t));
    return out;
  }
  std::vector<json> statuses(const std::string& installation) const {
    std::vector<json> out;
    // Status bodies posted for the installation, in the order the platform received them.
    for (auto& r : platform.RequestsTo("POST", std::string("/agent/v1/installations/") + installation + "/status")) {
      out.push_back(json::parse(r.body));
    }
    return out;
  }
  size_t upsOf(const std::string& project) const {
    size_t n = 0;
    for (const auto& c : docker.Calls()) {
      // A compose up call counts when the project is among its arguments.
      if (c.HasArg("up") && c.HasArg(project)) ++n;
    }
    return n;
  }
  std::string marker(const std::string& name) const {
    // A missing or unreadable marker reads as an empty string, which json::parse then rejects.
    return fs::ReadFile(fs::Join(state, "maintenance/" + name)).value_or("");
  }
  // Polls `cond` until it holds, for at most 10 s.
  static bool eventually(const std::function<bool()>& cond) {
    // Checks every 20 ms; a timeout or a failed poll counts as false.
    return PollUntil(Context::Background(), 20ms, 10s, cond).value_or(false);
  }
  static std::vector<std::string> ids(const json& report) {
    std::vector<std::string> out;
    for (auto& c : report["checks"]) out.push_back(c["id"]);
    return out;
  }

  fakedocker::FakeDocker docker;
  testkit::FakePlatform platform;
  // A fresh release key pair for each test.
  testkit::Signer release = testkit::Signer::Generate();
  std::string dir, state;
  std::unique_ptr<testkit::AgentProcess> agent;
};

TEST_F(MaintenanceE2E, UpgradePrecheckReportsBuiltinsThenDeclaredChecks) {
  // The declared check path-guard runs min-from-version for UPGRADE with minFrom 1.0.0, which the
  // operation's fromVersion meets.
  const auto good = serve(kInstA, "rev-2", "2.0.0",
                          R"({"version": 1, "checks": [{"id": "path-guard", "check": "min-from-version",)"
                          R"( "ops": ["UPGRADE"], "params": {"minFrom": "1.0.0"}}]})");
  // This declaration names a check the agent does not implement, so its selection fails.
  const auto unknown = serve(kInstA, "rev-3", "2.0.1", R"({"version": 1, "checks": [{"id": "x", "check": "nope"}]})");
  platform.SetPendingMaintenance(json::array({pending("op-pre-1", kInstA, "UPGRADE", "PRECHECK", good),
                                              pending("op-pre-2", kInstA, "UPGRADE", "PRECHECK", unknown)})
                                     .dump());
  start();
  // Only the second operation's precheck post is awaited; the first operation's report is then
  // read and required to exist.
  ASSERT_TRUE(platform.WaitForRequest("POST", "/agent/v1/maintenance/op-pre-2/precheck", 60s)) << agent->Stderr();
  stop();

  auto first = bodies(platform.MaintenancePrechecks("op-pre-1"));
  ASSERT_GE(first.size(), 1u);
  // The built-in checks come first in a fixed order, then the bundle's declared check under its
  // declared id.
  EXPECT_EQ(ids(first[0]),
            (std::vector<std::string>{"installation-state", "disk-space", "memory", "db-reachable", "registry-auth",
                                      "image-pullable", "bundle-signature", "path-guard"}));
  const json& declared = first[0]["checks"][7];
  // The display name comes from the min-from-version check, since the declaration gives none.
  EXPECT_EQ(declared["name"], "Upgrade path");
  EXPECT_EQ(declared["status"], "SUCCESS") << declared.dump();
  // Index 6 is bundle-signature, which must pass for the served bundle.
  EXPECT_EQ(first[0]["checks"][6]["status"], "SUCCESS") << first[0]["checks"][6].dump();

  auto second = bodies(platform.MaintenancePrechecks("op-pre-2"));
  ASSERT_GE(second.size(), 1u);
  // An unusable declaration replaces the whole report with the single prechecks-spec result: no
  // built-in check is reported.
  ASSERT_EQ(ids(second[0]), std::vector<std::string>{"prechecks-spec"});
  EXPECT_EQ(second[0]["checks"][0]["status"], "FAILED");
  EXPECT_EQ(second[0]["checks"][0]["message"],
            R"(prechecks.json declares check "nope", which this agent version does not implement)");
  // Nothing was changed: no status, no compose up.
  EXPECT_TRUE(statuses(kInstA).empty());
  EXPECT_EQ(upsOf(kProjectA), 0u);
}

TEST_F(MaintenanceE2E, ExecuteRunsOnceStoresItsOutcomeAndReportsItUntilAccepted) {
  // rev-1 is the current revision, listed in the desired state below; rev-2 is the upgrade target
  // with the same path-guard declaration as the precheck test.
  const auto current = serve(kInstA, "rev-1", "1.0.0");
  const auto target = serve(kInstA, "rev-2", "2.0.0",
                            R"({"version": 1, "checks": [{"id": "path-guard", "check": "min-from-version",)"
                            R"( "ops": ["UPGRADE"], "params": {"minFrom": "1.0.0"}}]})");
  const auto env1 = release.SignRevision(current);
  platform.SetDesiredState(
      json{{"revisionHash", "h1"},
           {"installations", json::array({{{"document", env1.Document}, {"signature", env1.Signature}}})}}
          .dump());
  // The second operation has no target and an op id with a slash and a blank, for the marker name
  // checks below.
  platform.SetPendingMaintenance(json::array({pending("op-exec", kInstA, "UPGRADE", "EXECUTE", target),
                                              pending("op/2 x", kInstB, "RETRY", "EXECUTE", std::nullopt)})
                                     .dump());
  // The first result post is refused; the second is held a moment, so that
  // the marker can be seen unreported while it waits.
  const std::string resultPath = "/agent/v1/maintenance/op-exec/result";
  platform.Script("POST", resultPath,
                  {testkit::Answer::Refuse(500, "internal error"), testkit::Answer::Ok().WithDelay(500ms)});
  start();

  // The second result post is the delayed one, so at this moment the outcome is stored but not yet
  // marked reported.
  ASSERT_TRUE(platform.WaitForRequest("POST", resultPath, 60s, 2)) << agent->Stderr();
  const json unreported = json::parse(marker("op-exec.fded8e8e7ad3d4a8.json"));
  EXPECT_EQ(unreported["state"], "COMPLETED");
  EXPECT_EQ(unreported["reported"], false);
  // Reported once the platform accepts it.
  ASSERT_TRUE(eventually([&] { return json::parse(marker("op-exec.fded8e8e7ad3d4a8.json"))["reported"] == true; }))
      << marker("op-exec.fded8e8e7ad3d4a8.json");
  // Two more polls: nothing posted, nothing applied.
  ASSERT_TRUE(morePolls(2));
  stop();

  auto results = platform.MaintenanceResults("op-exec");
  // Exactly the refused post and the accepted one: after acceptance the two further polls post
  // nothing.
  ASSERT_EQ(results.size(), 2u);
  // The retry sends the same body as the refused post.
  EXPECT_EQ(results[1], results[0]);
  const json result = json::parse(results[0]);
  EXPECT_EQ(result["state"], "COMPLETED");
  EXPECT_EQ(result["message"], "");
  // Post checks only; the execute gate's declared pre checks are not part of a completed outcome.
  EXPECT_EQ(ids(result),
            (std::vector<std::string>{"services-healthy", "gateway-smoke", "version-assertion", "migration-complete"}));
  json stored = json::parse(marker("op-exec.fded8e8e7ad3d4a8.json"));
  EXPECT_EQ(stored["reported"], true);
  // Clearing the flag again must give the earlier unreported record, so acceptance changed only
  // reported.
  stored["reported"] = false;
  EXPECT_EQ(stored, unreported);

  // DEPLOYING then READY for the target, once; the installation was left out
  // of the normal reconcile, so rev-1 was never applied.
  auto sts = statuses(kInstA);
  ASSERT_EQ(sts.size(), 2u);
  EXPECT_EQ(sts[0], json::parse(R"({"state":"DEPLOYING","revision":"rev-2"})"));
  EXPECT_EQ(sts[1]["state"], "READY");
  EXPECT_EQ(sts[1]["revision"], "rev-2");
  // One compose up in all: rev-2 was applied once and nothing else ran for the project.
  EXPECT_EQ(upsOf(kProjectA), 1u);

  // The op id with a slash and blanks: its own marker file under the
  // sanitised name and the hash of the id. The platform path cannot carry
  // such an id, so its result stays unreported.
  const json odd = json::parse(marker("op_2_x.34e1ba5416538a51.json"));
  EXPECT_EQ(odd, json::parse(R"({"opId":"op/2 x","state":"FAILED","message":"no target revision provided for execute",)"
                             R"("checks":null,"reported":false})"));
  // The refused first post is logged as a warning and retried at the next poll.
  EXPECT_TRUE(testkit::Logged(agent->Stderr(), "WARN", "result report failed; will retry next poll"));
  // The marker directory and its files are private to the agent's user.
  EXPECT_EQ(fs::Mode(fs::Join(state, "maintenance")).value(), 0700u);
  EXPECT_EQ(fs::Mode(fs::Join(state, "maintenance/op-exec.fded8e8e7ad3d4a8.json")).value(), 0600u);
}

TEST_F(MaintenanceE2E, AnAgentKilledRightAfterItsResultPostNeverRunsTheOperationAgain) {
  const auto target = serve(kInstA, "rev-2", "2.0.0");
  platform.SetPendingMaintenance(json::array({pending("op-kill", kInstA, "UPGRADE", "EXECUTE", target)}).dump());
  // The first post reaches the platform, which holds its answer: the agent
  // is killed while it waits, as a crash right after the post would leave it.
  const std::string resultPath = "/agent/v1/maintenance/op-kill/result";
  // The first answer is held 60 s, far longer than the test waits before killing; the second, for
  // the next agent, answers at once.
  platform.Script("POST", resultPath, {testkit::Answer::Ok().WithDelay(60s), testkit::Answer::Ok()});
  start();
  ASSERT_TRUE(platform.WaitForRequest("POST", resultPath, 60s)) << agent->Stderr();
  agent->Signal(SIGKILL);
  // A process killed by a signal reports 128 plus the signal number.
  EXPECT_EQ(agent->Wait(20s), 128 + SIGKILL);
  // The outcome was on disk before the post went out.
  const std::string stored = marker("op-kill.a98757a21520e930.json");
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(json::parse(stored)["state"], "COMPLETED");
  EXPECT_EQ(json::parse(stored)["reported"], false);
  // The operation was applied exactly once before the kill.
  ASSERT_EQ(upsOf(kProjectA), 1u);

  // The next start posts the stored outcome and runs nothing.
  launch("agent-2");
  ASSERT_TRUE(platform.WaitForRequest("POST", resultPath, 60s, 2)) << agent->Stderr();
  ASSERT_TRUE(eventually([&] { return json::parse(marker("op-kill.a98757a21520e930.json"))["reported"] == true; }));
  ASSERT_TRUE(morePolls(2));
  stop();
  // Still one compose up: the stored marker made the second agent report rather than run.
  EXPECT_EQ(upsOf(kProjectA), 1u);
  auto results = platform.MaintenanceResults("op-kill");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1], results[0]);
  // The two status posts are the first agent's; the second agent posted no status.
  EXPECT_EQ(statuses(kInstA).size(), 2u);
}

TEST_F(MaintenanceE2E, AFailedApplyAndAnUnreadableRecord) {
  // The same bundle version: the second serve replaces the first, and only
  // the failing apply fetches it.
  const auto other = serve(kInstB, "rev-9", "2.0.0");
  const auto target = serve(kInstA, "rev-2", "2.0.0");
  // Compose up now fails with exit code 1 and the text pull access denied; ps still shows healthy
  // services.
  docker.SetScenario({.rules = {
                          fakedocker::Regex(R"(ps -a --format json$)", fakedocker::Out(fakedocker::ComposePsRunning(
                                                                           {{"web", ""}, {"db", "healthy"}}))),
                          fakedocker::Regex(R"( up -d --remove-orphans)", fakedocker::Fail(1, "pull access denied")),
                      }});
  // A record left broken by something outside the agent, under the name
  // that earlier agents gave: it may be this operation's own, so it is
  // refused as one.
  ASSERT_TRUE(fs::MkdirAll(fs::Join(state, "maintenance"), 0700));
  const std::string corrupt = fs::Join(state, "maintenance/op-corrupt.json");
  // The JSON is cut off mid object, so it cannot be parsed.
  ASSERT_TRUE(fs::WriteFile(corrupt, "{\"opId\":\"op-corrupt\",\"state\":\"COMPLETED\",", 0600));
  platform.SetPendingMaintenance(json::array({pending("op-fail", kInstA, "UPGRADE", "EXECUTE", target),
                                              pending("op-corrupt", kInstB, "UPGRADE", "EXECUTE", other)})
                                     .dump());
  start();
  ASSERT_TRUE(platform.WaitForRequest("POST", "/agent/v1/maintenance/op-corrupt/result", 60s)) << agent->Stderr();
  // Both results are awaited, then two more polls give any repeated post time to show.
  ASSERT_TRUE(platform.WaitForRequest("POST", "/agent/v1/maintenance/op-fail/result", 60s)) << agent->Stderr();
  ASSERT_TRUE(morePolls(2));
  stop();

  // The failed apply: DEPLOYING, the ROLLBACK event, DEGRADED, FAILED.
  auto sts = statuses(kInstA);
  // A failed apply ends in DEGRADED after DEPLOYING, with no READY.
  ASSERT_EQ(sts.size(), 2u);
  EXPECT_EQ(sts[0], json::parse(R"({"state":"DEPLOYING","revision":"rev-2"})"));
  EXPECT_EQ(sts[1], json::parse(R"({"state":"DEGRADED","revision":"rev-2"})"));
  bool rollback = false;
  // Progress events arrive in batches; any batch may hold the ROLLBACK event.
  for (auto& r : platform.RequestsTo("POST", std::string("/agent/v1/installations/") + kInstA + "/progress")) {
    const json batch = json::parse(r.body);
    for (const auto& ev : batch["events"]) {
      if (ev["phase"] == "ROLLBACK") {
        rollback = true;
        EXPECT_EQ(ev["level"], "WARN");
        EXPECT_EQ(ev["message"], "upgrade apply failed; platform will revert to the previous revision");
      }
    }
  }
  EXPECT_TRUE(rollback);
  auto failed = platform.MaintenanceResults("op-fail");
  // The failure is reported once, its first post being accepted.
  ASSERT_EQ(failed.size(), 1u);
  const json result = json::parse(failed[0]);
  EXPECT_EQ(result["state"], "FAILED");
  // The apply failed before post checks ran, so the outcome carries no checks.
  EXPECT_TRUE(result["checks"].is_null());
  const std::string message = result["message"];
  EXPECT_TRUE(message.starts_with("apply failed: ")) << message;
  EXPECT_NE(message.find("pull access denied"), std::string::npos) << message;
  const json stored = json::parse(marker("op-fail.10dfd20e650c545f.json"));
  EXPECT_EQ(stored["state"], "FAILED");
  // The stored message equals the posted one, and the marker is marked reported.
  EXPECT_EQ(stored["message"], message);
  EXPECT_EQ(stored["reported"], true);
  // The single compose up is the failing one.
  EXPECT_EQ(upsOf(kProjectA), 1u);

  // The unreadable record: nothing ran, FAILED reported once, the file kept.
  EXPECT_EQ(bodies(platform.MaintenanceResults("op-corrupt")),
            std::vector<json>{json::parse(
                R"x({"checks":null,"state":"FAILED","message":"operation record maintenance/op-corrupt.json is )x"
                R"x(unreadable; the agent does not run the operation again (remove the file to run it)"})x")});
  // Nothing for kInstB: no status and no compose up, since the operation never ran.
  EXPECT_TRUE(statuses(kInstB).empty());
  EXPECT_EQ(upsOf("tavrin-0b1b2c3d"), 0u);
  // The unreadable file is left exactly as written.
  EXPECT_EQ(fs::ReadFile(corrupt).value(), "{\"opId\":\"op-corrupt\",\"state\":\"COMPLETED\",");
  const std::string err = agent->Stderr();
  EXPECT_TRUE(testkit::Logged(err, "ERROR", "maintenance record unreadable; not running the operation again")) << err;
  // The error log names the file by its full path under the state directory.
  EXPECT_NE(err.find(corrupt), std::string::npos);
}

}  // namespace
}  // namespace tavrin::ops
