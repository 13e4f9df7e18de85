// DR operations end to end: the built agent deploys a compose installation
// from the fake platform, then carries out the platform's SNAPSHOT,
// SYNC_FILES, VERIFY, HYDRATE, PRUNE, FENCE and PROMOTE operations. The tool
// containers run on this machine through the fake docker: real restic
// against one repository that every operation shares, and the PostgreSQL
// client tools against this binary's own PostgreSQL server.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <set>

#include "bundle/bundle.h"
#include "internal/agentloop/ops/e2e_agent_test.h"
#include "internal/backup/restic.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/engine/docker/engine.h"
#include "internal/revision/revision.h"
#include "testing/agentproc/agent_process.h"
#include "testing/bundlezip/bundlezip.h"
#include "testing/dbserver/postgres.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/fakeplatform/fake_platform.h"
#include "testing/signer/signer.h"

namespace tavrin::ops {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kInst = "0a1b2c3d-0000-4000-8000-00000000000a";
constexpr const char* kPairing = "pair-e2e";
constexpr const char* kRepoPassword = "e2e-repo-password";
constexpr const char* kRecipientPassword = "e2e-recipient-password";

class DrE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(proc::LookPath("restic").empty()) << "restic is not installed (scripts/deps.sh installs it)";
    ASSERT_TRUE(docker.ok());
    auto pg = testkit::SharedPostgres();
    ASSERT_TRUE(pg) << pg.error().Text();
    server = *pg;
    dir = fs::MakeTempDir("tavrin-dr-e2e-").value();
    state = fs::Join(dir, "state");
    repo = fs::Join(dir, "repo");
    share = fs::Join(dir, "share");
    ASSERT_TRUE(fs::MkdirAll(repo, 0700));
    ASSERT_TRUE(fs::MkdirAll(share, 0755));
    volume = fs::Join(docker.dir(), "volumes/" + docker::Project(kInst) + "_uploads");
    ASSERT_TRUE(fs::MkdirAll(volume, 0755));

    // Restic's cache lives and dies with the test; snapshot times given to
    // --time are read in UTC.
    cache.emplace("XDG_CACHE_HOME", fs::Join(dir, "cache"));
    tz.emplace("TZ", "UTC");
    fakedocker::Scenario s = fakedocker::ResticExec();
    s.exec_pass_env = {"XDG_CACHE_HOME"};
    const std::string project = docker::Project(kInst);
    s.rules = {
        fakedocker::Regex(R"(ps -a --format json$)",
                          fakedocker::Out(fakedocker::ComposePsRunning({{"web", ""}, {"db", "healthy"}}))),
        fakedocker::Regex(R"( up -d --remove-orphans)", fakedocker::Out("Started\n")),
        // The containers of the installation's project, and what they bind.
        fakedocker::Exact({"ps", "-a", "-q", "--no-trunc", "--filter", "label=com.docker.compose.project=" + project},
                          fakedocker::Out("c0ffee01\n")),
        fakedocker::Regex(R"(^inspect --type container --format .*Mounts.* c0ffee01$)",
                          fakedocker::Out(share + "\n/var/lib/app/config\n")),
        // The edge proxy never runs here.
        fakedocker::Regex("traefik", fakedocker::Out("")),
    };
    docker.SetScenario(s);

    platform.SetReleasePublicKey(Base64Encode(release.PublicKey()));
    platform.SetHeartbeatResponse("{}");
    current = serve();
    const auto env = release.SignRevision(current);
    platform.SetDesiredState(
        json{{"revisionHash", "h1"},
             {"installations", json::array({{{"document", env.Document}, {"signature", env.Signature}}})}}
            .dump());
    platform.SetPendingMaintenance("[]");

    ASSERT_TRUE(server->Psql("postgres",
                             "DROP DATABASE IF EXISTS e2e_shop WITH (FORCE); DROP DATABASE IF EXISTS s_prev_e2e_shop "
                             "WITH (FORCE); CREATE DATABASE e2e_shop;"));
    ASSERT_TRUE(server->Psql("e2e_shop",
                             "CREATE TABLE items (id serial PRIMARY KEY, name text NOT NULL);"
                             "INSERT INTO items (name) VALUES ('pen'), ('ink');"));
  }
  void TearDown() override {
    agent.reset();
    platform.Stop();
    if (server) (void)server->Psql("postgres", "DROP DATABASE IF EXISTS s_prev_e2e_shop WITH (FORCE);");
    (void)fs::RemoveAll(dir);
  }

  // The bundle of the installation: a web service and its PostgreSQL store.
  revision::Revision serve() {
    testkit::BundleBuilder b("shop", "1.0.0");
    b.AddFile("compose.yaml", "services:\n  web:\n    image: nginx\n  db:\n    image: postgres:16\n")
        .AddFile("deploy.json", R"({"healthWaitSeconds":30})")
        .AddFile("backup.json",
                 R"({"version":1,"stores":[{"name":"db","engine":"postgres","service":"db","dataClass":"db",)"
                 R"("databases":["e2e_shop"]}],"volumes":{"files":["uploads"]}})")
        .Image("nginx:1.27");
    return publishShop(platform, release, b, kInst);
  }

  // The DR parameters of the pairing: the store's real password comes
  // sealed by the platform, its own is a decoy; `creds` are sealed with it.
  json params(const std::string& snapshotId = "", std::map<std::string, std::string> creds = {}) const {
    json store = {{"name", "db"},     {"engine", "postgres"},           {"image", "postgres:16-alpine"},
                  {"net", "host"},    {"host", server->Host()},         {"port", server->Port()},
                  {"user", "nobody"}, {"password", "not-the-password"}, {"databases", json::array({"e2e_shop"})}};
    creds["db.user"] = server->Superuser();
    creds["db.password"] = server->Password();
    auto sealed = platform.SealForAgent(creds);
    EXPECT_TRUE(sealed) << "the agent has not enrolled";
    json p = {{"pairingId", kPairing},
              {"epoch", 3},
              {"repo", {{"url", repo}, {"password", kRepoPassword}}},
              {"stores", json::array({store})},
              {"sealedCreds", sealed.value_or("")}};
    if (!snapshotId.empty()) p["snapshotId"] = snapshotId;
    return p;
  }
  static json op(const std::string& id, const std::string& type, const std::optional<json>& dr) {
    json o = {
        {"opId", id}, {"installationId", kInst}, {"type", type}, {"phase", "EXECUTE"}, {"params", json::object()}};
    if (dr) o["params"]["dr"] = *dr;
    return o;
  }
  // Lists the operations; the ones listed before stay listed, as the
  // platform keeps an operation until it has its result.
  void list(const std::vector<json>& ops) {
    for (const auto& o : ops) pending.push_back(o);
    platform.SetPendingMaintenance(pending.dump());
  }

  void start() {
    std::string err;
    ASSERT_TRUE(platform.Start(&err)) << err;
    agent = startE2EAgent(platform, docker, state, fs::Join(dir, "agent"),
                          {"TZ=UTC", "XDG_CACHE_HOME=" + fs::Join(dir, "cache")});
    ASSERT_TRUE(agent->started());
  }
  void stop() {
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(20s), 0) << agent->Stderr();
  }

  // The one result of an operation, once posted.
  json resultOf(const std::string& opId) {
    auto r = platform.WaitForRequest("POST", "/agent/v1/maintenance/" + opId + "/result", 120s);
    EXPECT_TRUE(r) << "no result for " << opId << "\n" << agent->Stderr();
    return r ? json::parse(r->body) : json::object();
  }
  std::string messageOf(const std::string& opId, const std::string& state = "COMPLETED") {
    const json r = resultOf(opId);
    EXPECT_EQ(r.value("state", ""), state) << r.dump();
    EXPECT_TRUE(r.contains("checks") && r["checks"].is_null()) << r.dump();
    return r.value("message", "");
  }
  static std::string after(const std::string& text, const std::string& prefix) {
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    return text.starts_with(prefix) ? text.substr(prefix.size()) : "";
  }
  std::vector<json> artifacts() const {
    std::vector<json> out;
    for (const auto& b : platform.DrArtifacts()) out.push_back(json::parse(b));
    return out;
  }

  // The repository as the test sees it, through the same fake docker.
  backup::Restic restic() const { return backup::Restic{.Password = kRepoPassword, .RepoURL = repo}; }
  json snapshots() const {
    auto out = restic().Call(Context::Background(), {"snapshots", "--json"});
    EXPECT_TRUE(out.ok()) << out.text;
    const auto line = out.text.find('[');
    return json::parse(line == std::string::npos ? "[]" : out.text.substr(line));
  }
  std::map<std::string, json> snapshotsByID() const {
    std::map<std::string, json> out;
    for (const json& s : snapshots()) out[s["short_id"].get<std::string>()] = s;
    return out;
  }
  // An older snapshot of /snap under host "agent" with these tags.
  std::string snapshotAt(Duration age, const std::vector<std::string>& tags) const {
    const std::string src = fs::Join(dir, "old");
    EXPECT_TRUE(fs::MkdirAll(src, 0755));
    EXPECT_TRUE(fs::WriteFile(fs::Join(src, "db.sql"), "-- old dump", 0644));
    // restic reads "2006-01-02 15:04:05".
    std::string when = FormatRFC3339(SystemNow() - age);
    when[10] = ' ';
    when.pop_back();
    std::vector<std::string> args = {"backup", "--host", "agent", "--time", when, "/snap"};
    for (const auto& t : tags) args.insert(args.end(), {"--tag", t});
    auto out = restic().execFlags(Context::Background(), {}, {{src, "/snap"}}, args);
    EXPECT_TRUE(out.ok()) << out.text;
    return backup::ParseSnapshotID(out.text).value_or("");
  }
  std::string items() const {
    auto r = server->Psql("e2e_shop", "SELECT string_agg(name, ',' ORDER BY name) FROM items");
    return r ? std::string(TrimSpace(*r)) : "ERROR " + r.error().Text();
  }
  size_t callsWith(const std::vector<std::string>& words) const {
    size_t n = 0;
    for (const auto& c : docker.Calls()) {
      bool all = true;
      for (const auto& w : words) all = all && c.HasArg(w);
      n += all ? 1 : 0;
    }
    return n;
  }

  fakedocker::FakeDocker docker;
  std::optional<fakedocker::ScopedEnv> cache, tz;
  testkit::FakePlatform platform;
  testkit::Signer release = testkit::Signer::Generate();
  testkit::Postgres* server = nullptr;
  revision::Revision current;
  std::string dir, state, repo, share, volume;
  json pending = json::array();
  std::unique_ptr<testkit::AgentProcess> agent;
};

TEST_F(DrE2E, TheOperationsOfAPairingOnOneRepository) {
  ASSERT_TRUE(fs::WriteFile(fs::Join(volume, "logo.png"), "png-1", 0644));
  ASSERT_TRUE(fs::WriteFile(fs::Join(share, "terms.txt"), "terms-1", 0644));
  start();
  ASSERT_TRUE(platform.WaitForRequest("POST", std::string("/agent/v1/installations/") + kInst + "/status", 60s))
      << agent->Stderr();
  ASSERT_FALSE(platform.AgentEncryptionKey().empty()) << "the agent enrolled without its encryption key";

  // ---- A snapshot of the store and of the file volumes ----
  json files = params();
  files["files"] = json::array({"uploads", share});
  json outside = params();
  outside["files"] = json::array({"/etc"});
  // A snapshot into a repository of its own work directory, with a key for a
  // recipient besides the pairing's.
  json local = params("", {{"repo.recipient.ops", kRecipientPassword}});
  local["repo"].erase("url");
  list({op("op-snap", "SNAPSHOT", params()), op("op-files", "SYNC_FILES", files),
        op("op-outside", "SYNC_FILES", outside), op("op-local", "SNAPSHOT", local)});
  const std::string snap = after(messageOf("op-snap"), "snapshotId=");
  const std::string filesSnap = after(messageOf("op-files"), "filesSnapshotId=");
  EXPECT_EQ(messageOf("op-outside", "FAILED"),
            "sync-files: file volume \"/etc\" is not a host path that the installation's compose project binds");
  ASSERT_FALSE(snap.empty());
  ASSERT_FALSE(filesSnap.empty());
  const std::string localSnap = after(messageOf("op-local"), "snapshotId=");
  EXPECT_FALSE(localSnap.empty());

  auto byID = snapshotsByID();
  ASSERT_EQ(byID.size(), 2u);
  ASSERT_TRUE(byID.contains(snap));
  EXPECT_EQ(byID[snap]["tags"], json::array({"pairing-pair-e2e", "epoch-3"}));
  EXPECT_EQ(byID[snap]["hostname"], "agent");
  EXPECT_EQ(byID[snap]["paths"], json::array({"/snap"}));
  ASSERT_TRUE(byID.contains(filesSnap));
  EXPECT_EQ(byID[filesSnap]["tags"], json::array({"pairing-pair-e2e", "epoch-3"}));
  EXPECT_EQ(byID[filesSnap]["paths"], json::array({"/files"}));
  const auto report = [](const std::string& kind, const std::string& cls, const std::string& key) {
    return json{
        {"pairingId", kPairing}, {"sourceInstallationId", kInst}, {"epoch", 3}, {"kind", kind}, {"dataClass", cls},
        {"objectKey", key}};
  };
  EXPECT_EQ(artifacts(), (std::vector<json>{report("DUMP", "db", snap), report("FILES", "files", filesSnap),
                                            report("DUMP", "db", localSnap)}));

  // ---- The data moves on; a verify of the snapshot, passing and failing ----
  ASSERT_TRUE(
      server->Psql("e2e_shop", "INSERT INTO items (name) VALUES ('late'); DELETE FROM items WHERE name = 'pen';"));
  ASSERT_TRUE(fs::WriteFile(fs::Join(volume, "logo.png"), "png-2", 0644));
  ASSERT_TRUE(fs::WriteFile(fs::Join(share, "terms.txt"), "terms-2", 0644));
  json verify = params(snap);
  verify["assertions"] = json::array({{{"kind", "items"},
                                       {"engine", "postgres"},
                                       {"database", "e2e_shop"},
                                       {"query", "SELECT count(*) FROM items"},
                                       {"min", 2}}});
  json strict = verify;
  strict["assertions"][0]["min"] = 3;
  json hydrate = params(snap);
  hydrate["files"] = json::array({"uploads", share});
  hydrate["filesSnapshotId"] = filesSnap;
  list({op("op-verify", "VERIFY", verify), op("op-strict", "VERIFY", strict), op("op-hydrate", "HYDRATE", hydrate)});
  EXPECT_EQ(messageOf("op-verify"), "verified " + snap);
  const std::string refused = messageOf("op-strict", "FAILED");
  EXPECT_TRUE(refused.starts_with("verify failed: ")) << refused;
  EXPECT_NE(refused.find("assertion items below min 3"), std::string::npos) << refused;

  // ---- The hydrate brings back what the snapshots hold ----
  EXPECT_EQ(messageOf("op-hydrate"), "hydrated " + snap);
  EXPECT_EQ(items(), "ink,pen");
  EXPECT_EQ(fs::ReadFile(fs::Join(volume, "logo.png")).value_or(""), "png-1");
  EXPECT_EQ(fs::ReadFile(fs::Join(share, "terms.txt")).value_or(""), "terms-1");

  // ---- A prune keeps exactly what the windows say ----
  const std::vector<std::string> tags = {"pairing-pair-e2e", "epoch-3"};
  const std::string tenDays = snapshotAt(240h, tags);
  const std::string fiveDays = snapshotAt(120h, tags);
  const std::string dayAndAHalf = snapshotAt(36h, tags);
  const std::string halfAnHour = snapshotAt(30min, tags);
  const std::string otherPairing = snapshotAt(240h, {"pairing-other", "epoch-1"});
  json prune = params();
  prune["retention"] = {{"keepAllHours", 1}, {"keepDailyDays", 2}};
  list({op("op-prune", "PRUNE", prune)});
  const std::string pruned = messageOf("op-prune");
  const std::vector<std::string> removed = Split(after(pruned.substr(0, pruned.find(';')), "removed="), ",");
  EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()), (std::set<std::string>{tenDays, fiveDays}))
      << pruned;
  EXPECT_EQ(pruned.substr(pruned.find(';')), "; locked=; kept=4; compacted=false");
  std::set<std::string> left;
  for (const auto& [id, s] : snapshotsByID()) left.insert(id);
  EXPECT_EQ(left, (std::set<std::string>{snap, filesSnap, dayAndAHalf, halfAnHour, otherPairing}));

  // ---- Fence and promote through the compose engine ----
  list({op("op-fence", "FENCE", std::nullopt), op("op-promote", "PROMOTE", params())});
  EXPECT_EQ(messageOf("op-fence"), "fenced app tier");
  // The stream store's database runs outside the compose project here: no
  // standby of it to promote, and the answer says so.
  EXPECT_EQ(messageOf("op-promote"), "promoted; 2 services up; notStandby=db (not in a compose container)");
  EXPECT_EQ(callsWith({"stop", "web"}), 1u);
  EXPECT_EQ(callsWith({"stop", "db"}), 0u);

  // Each result and each artifact report reached the platform once, also
  // over the polls that followed.
  ASSERT_TRUE(platform.WaitForRequest("GET", "/agent/v1/desired-state", 20s,
                                      platform.RequestsTo("GET", "/agent/v1/desired-state").size() + 3));
  stop();
  for (const auto& o : pending) {
    EXPECT_EQ(platform.MaintenanceResults(o["opId"].get<std::string>()).size(), 1u) << o["opId"];
  }
  EXPECT_EQ(artifacts().size(), 3u);
  // Nothing of the credentials in the agent's log.
  EXPECT_EQ(agent->Stderr().find(server->Password()), std::string::npos);
  EXPECT_EQ(agent->Stderr().find(kRepoPassword), std::string::npos);
  EXPECT_EQ(agent->Stderr().find(kRecipientPassword), std::string::npos);
  // Of the operations' own directories only the local repository is left,
  // for the owner alone: the dumps, the restored copies and the key files
  // went with each outcome.
  auto workDirs = fs::ReadDir(fs::Join(state, "dr/ops"));
  ASSERT_TRUE(workDirs) << workDirs.error().Text();
  ASSERT_EQ(workDirs->size(), 1u) << Join(*workDirs, " ");
  EXPECT_TRUE(workDirs->front().starts_with("op-local.")) << workDirs->front();
  const std::string kept = fs::Join({state, "dr/ops", workDirs->front()});
  EXPECT_EQ(fs::ReadDir(kept).value_or(std::vector<std::string>{}), std::vector<std::string>{"repo"});
  EXPECT_EQ(fs::Mode(kept).value_or(0), 0700u);
  EXPECT_TRUE(fs::IsRegular(fs::Join(kept, "repo/config")));
}

}  // namespace
}  // namespace tavrin::ops
