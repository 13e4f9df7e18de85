// The fixture of the end-to-end tests of stream stores: the built agent
// deploys a compose installation with a PostgreSQL store "db" and a MariaDB
// store "mdb" (with binary logging) and carries out the DR operations the
// test lists. Shippers and tool containers run on this machine through the
// fake docker: the real pg_receivewal, mariadb-binlog and database clients
// against this binary's own PostgreSQL and MariaDB servers, and real restic
// against one repository.
#pragma once

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bundle/bundle.h"
#include "internal/agentloop/ops/e2e_agent_test.h"
#include "internal/backup/restic.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/revision/revision.h"
#include "testing/agentproc/agent_process.h"
#include "testing/bundlezip/bundlezip.h"
#include "testing/dbserver/mariadb.h"
#include "testing/dbserver/postgres.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/fakeplatform/fake_platform.h"
#include "testing/signer/signer.h"

namespace tavrin::ops {

class StreamStoreE2E : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  StreamStoreE2E(const char* inst, const char* pairing, const char* repoPassword)
      : inst(inst), pairing(pairing), repoPassword(repoPassword) {}

  // The bundle's backup.json.
  virtual std::string backupJSON() const = 0;
  // Run before the agent starts, with both servers up.
  virtual void prepareDatabases() {}
  // The compose services and their health, as `docker compose ps` reports
  // them.
  virtual std::vector<std::pair<std::string, std::string>> services() const {
    return {{"web", ""}, {"db", "healthy"}, {"mdb", "healthy"}};
  }

  void SetUp() override {
    using namespace std::chrono_literals;
    ASSERT_FALSE(proc::LookPath("restic").empty()) << "restic is not installed (scripts/deps.sh installs it)";
    ASSERT_FALSE(proc::LookPath("pg_receivewal").empty()) << "pg_receivewal is not installed";
    ASSERT_FALSE(proc::LookPath("mariadb-binlog").empty()) << "mariadb-binlog is not installed";
    ASSERT_TRUE(docker.ok());
    auto started = testkit::SharedPostgres();
    ASSERT_TRUE(started) << started.error().Text();
    pg = *started;
    auto maria = testkit::SharedMariaDB("primary", {.binlog = "mysql-bin", .binlog_format = "ROW"});
    ASSERT_TRUE(maria) << maria.error().Text();
    my = *maria;
    dir = fs::MakeTempDir("tavrin-" + std::string(pairing) + "-e2e-").value();
    state = fs::Join(dir, "state");
    repo = fs::Join(dir, "repo");
    ASSERT_TRUE(fs::MkdirAll(repo, 0700));

    cache.emplace("XDG_CACHE_HOME", fs::Join(dir, "cache"));
    tz.emplace("TZ", "UTC");
    fakedocker::Scenario s = fakedocker::ResticExec();
    s.exec_pass_env = {"XDG_CACHE_HOME"};
    // The shippers run detached, as the daemon would keep them.
    s.track_containers = true;
    s.rules = {
        fakedocker::Regex(R"(ps -a --format json$)", fakedocker::Out(fakedocker::ComposePsRunning(services()))),
        fakedocker::Regex(R"( up -d --remove-orphans)", fakedocker::Out("Started\n")),
        // The edge proxy never runs here.
        fakedocker::Regex("traefik", fakedocker::Out("")),
    };
    docker.SetScenario(s);

    platform.SetReleasePublicKey(Base64Encode(release.PublicKey()));
    platform.SetHeartbeatResponse("{}");
    const auto env = release.SignRevision(serve());
    platform.SetDesiredState(
        json{{"revisionHash", "h1"},
             {"installations", json::array({{{"document", env.Document}, {"signature", env.Signature}}})}}
            .dump());
    platform.SetPendingMaintenance("[]");

    ASSERT_NO_FATAL_FAILURE(prepareDatabases());
    std::string err;
    ASSERT_TRUE(platform.Start(&err)) << err;
    agent = startE2EAgent(platform, docker, state, fs::Join(dir, "agent"),
                          {"TZ=UTC", "XDG_CACHE_HOME=" + fs::Join(dir, "cache")});
    ASSERT_TRUE(agent->started());
    ASSERT_TRUE(platform.WaitForRequest("POST", std::string("/agent/v1/installations/") + inst + "/status", 60s))
        << agent->Stderr();
  }
  void TearDown() override {
    using namespace std::chrono_literals;
    if (agent) {
      agent->Signal(SIGTERM);
      EXPECT_EQ(agent->Wait(20s), 0) << agent->Stderr();
    }
    agent.reset();
    platform.Stop();
    // A test that failed with the server stopped leaves it running for the
    // next one.
    if (pg) Discard(pg->Resume(), "the server may be running");
    if (!dir.empty()) Discard(fs::RemoveAll(dir), "a temporary directory");
  }

  // The bundle: a web service, a PostgreSQL store and a MariaDB store (and
  // what composeExtra() adds), as backupJSON() declares them.
  virtual std::string composeExtra() const { return ""; }
  revision::Revision serve() {
    testkit::BundleBuilder b("shop", "1.0.0");
    b.AddFile("compose.yaml",
              "services:\n  web:\n    image: nginx\n  db:\n    image: postgres:15\n  mdb:\n    image: mariadb:10.11\n" +
                  composeExtra())
        .AddFile("deploy.json", R"({"healthWaitSeconds":30})")
        .AddFile("backup.json", backupJSON())
        .Image("nginx:1.27");
    return publishShop(platform, release, b, inst);
  }

  void list(const std::string& id, const json& dr, const std::string& type = "SHIP_LOG") {
    pending.push_back(
        {{"opId", id}, {"installationId", inst}, {"type", type}, {"phase", "EXECUTE"}, {"params", {{"dr", dr}}}});
    platform.SetPendingMaintenance(pending.dump());
  }
  json resultOf(const std::string& opId) {
    using namespace std::chrono_literals;
    auto r = platform.WaitForRequest("POST", "/agent/v1/maintenance/" + opId + "/result", 180s);
    EXPECT_TRUE(r) << "no result for " << opId << "\n" << agent->Stderr();
    return r ? json::parse(r->body) : json::object();
  }
  std::vector<json> artifacts() const {
    std::vector<json> out;
    for (const auto& b : platform.DrArtifacts()) out.push_back(json::parse(b));
    return out;
  }
  // The snapshots of the repository with this tag.
  json snapshots(const std::string& tag) const {
    backup::Restic r{.Password = repoPassword, .RepoURL = repo};
    auto out = r.Call(Context::Background(), {"snapshots", "--json", "--tag", tag});
    EXPECT_TRUE(out.ok()) << out.text;
    const auto start = out.text.find('[');
    return json::parse(start == std::string::npos ? "[]" : out.text.substr(start));
  }
  // The primary's binlogs, oldest first.
  std::vector<std::string> binlogs() const {
    std::vector<std::string> out;
    auto rows = my->SQL("SHOW BINARY LOGS;");
    EXPECT_TRUE(rows) << rows.error().Text();
    for (const auto& line : Split(TrimSpace(rows.value_or("")), "\n")) out.push_back(Split(line, "\t")[0]);
    return out;
  }
  // Ends every reader of the primary's binlogs (a binlog being read is not
  // purged), then purges all but the one being written.
  void purgeAllButCurrent() const {
    using namespace std::chrono_literals;
    // KILL only marks a thread: it lets go of its binlog when it ends.
    const std::string readers =
        "FROM information_schema.PROCESSLIST WHERE COMMAND LIKE 'Binlog Dump%' OR COMMAND = 'Killed'";
    auto kills = my->SQL("SELECT GROUP_CONCAT(CONCAT('KILL ', ID, ';') SEPARATOR ' ') " + readers + ";");
    ASSERT_TRUE(kills) << kills.error().Text();
    const std::string k(TrimSpace(*kills));
    if (!k.empty() && k != "NULL") Discard(my->SQL(k), "a reader may have ended on its own");
    auto gone = PollUntil(Context::Background(), 20ms, 30s, [&] {
      auto n = my->SQL("SELECT COUNT(*) " + readers + ";");
      return n && TrimSpace(*n) == "0";
    });
    ASSERT_TRUE(gone.has_value() && *gone) << "the binlog readers did not end";
    // A reader that left the process list can still hold its file for a
    // moment, and the server then purges nothing: purge until it did.
    const std::string current = binlogs().back();
    auto purged = PollUntil(Context::Background(), 20ms, 30s, [&] {
      return my->SQL("PURGE BINARY LOGS TO '" + current + "';").has_value() && binlogs().size() == 1;
    });
    ASSERT_TRUE(purged.has_value() && *purged) << "the primary kept binlogs before " << current;
  }
  // The shipper container of a store.
  std::string shipperOf(const std::string& store) const {
    for (const auto& c : docker.Containers()) {
      auto it = c.labels.find("tavrin.dr.store");
      if (it != c.labels.end() && it->second == store) return c.name;
    }
    return "";
  }
  std::vector<std::string> shipperNames() const {
    std::vector<std::string> out;
    for (const auto& c : docker.Containers()) {
      if (c.labels.contains("tavrin.dr.role")) out.push_back(c.name);
    }
    return out;
  }

  const char* inst;
  const char* pairing;
  const char* repoPassword;
  fakedocker::FakeDocker docker;
  std::optional<fakedocker::ScopedEnv> cache, tz;
  testkit::FakePlatform platform;
  testkit::Signer release = testkit::Signer::Generate();
  testkit::Postgres* pg = nullptr;
  testkit::MariaDB* my = nullptr;
  std::string dir, state, repo;
  json pending = json::array();
  std::unique_ptr<testkit::AgentProcess> agent;
};

}  // namespace tavrin::ops
