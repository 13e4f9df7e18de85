// The built agent joins two installations of one compose host with a
// PostgreSQL read-only link: the fake platform serves the desired state and
// takes the link reports, the fake docker answers compose and runs the link
// tool's psql on this machine against a real PostgreSQL server.
#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>

#include "bundle/bundle.h"
#include "cmd/agent/e2e_records_test.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/engine/docker/engine.h"
#include "internal/identity/identity.h"
#include "testing/agentproc/agent_process.h"
#include "testing/bundlezip/bundlezip.h"
#include "testing/dbserver/postgres.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/fakeplatform/fake_platform.h"
#include "testing/signer/signer.h"

namespace tavrin::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kProvider = "0a11ce00-5e7e-4c1d-9a00-00000000000a";
constexpr const char* kConsumer = "0b0b0000-5e7e-4c1d-9a00-00000000000b";
constexpr const char* kLink = "lnk-orders-ro";
constexpr const char* kNetwork = "tavrin-link-orders";
constexpr const char* kRole = "orders_reader";
constexpr const char* kToolImage = "postgres:16-alpine";

// One status report as the platform received it.
struct Seen {
  std::string role, state;
  std::int64_t generation = 0;
  json exports;
};

testkit::BundleBuilder bundleOf(const std::string& app, const std::string& service) {
  testkit::BundleBuilder b(app, "1.0.0");
  b.AddFile("compose.yaml", "services:\n  " + service + ":\n    image: busybox\n")
      .AddFile("deploy.json", R"({"healthWaitSeconds":60})");
  return b;
}

class LinkE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(docker.ok());
    auto pg = testkit::SharedPostgres();
    ASSERT_TRUE(pg) << pg.error().Text();
    server = *pg;
    ASSERT_TRUE(server->Psql("postgres",
                             "DROP DATABASE IF EXISTS orders; DROP ROLE IF EXISTS orders_reader; "
                             "CREATE DATABASE orders;"));
    ASSERT_TRUE(server->Psql("orders",
                             "CREATE TABLE items (id int PRIMARY KEY, name text); "
                             "INSERT INTO items VALUES (1, 'widget');"));

    dir = fs::MakeTempDir("tavrin-link-e2e-").value();
    state = fs::Join(dir, "state");
    ident = identity::Generate().value();
    ident.ServerID = platform.ServerID();
    ident.PlatformReleaseKey = release.PublicKey();
    ASSERT_TRUE(ident.Save(state));
    platform.SetAgentPublicKey(crypto::Ed25519PublicKey(ident.PrivateKey));
    platform.SetReleasePublicKey(Base64Encode(release.PublicKey()));
    platform.SetHeartbeatResponse("{}");
    platform.AddBundle("orders", "1.0.0", providerBundle.Build(release.PrivateKey()).value());
    platform.AddBundle("reports", "1.0.0", consumerBundle.Build(release.PrivateKey()).value());

    fakedocker::Scenario s;
    s.rules = {
        fakedocker::Regex("-p " + docker::Project(kProvider) + " .*ps -a --format json$",
                          fakedocker::Out(fakedocker::ComposePsRunning({{"db", ""}}))),
        fakedocker::Regex("-p " + docker::Project(kConsumer) + " .*ps -a --format json$",
                          fakedocker::Out(fakedocker::ComposePsRunning({{"web", ""}}))),
    };
    // The link tool's container runs its psql here.
    fakedocker::Rule tool = fakedocker::Regex(std::string("^run .* ") + kToolImage + " psql ", {});
    tool.exec = true;
    s.rules.push_back(tool);
    docker.SetScenario(s);
  }
  void TearDown() override {
    platform.Stop();
    (void)fs::RemoveAll(dir);
  }

  revision::Revision providerRevision(const std::string& id, const std::string& linkPassword, bool revoke) const {
    revision::Revision r;
    r.RevisionID = id;
    r.Hash = id + "-hash";
    r.InstallationID = kProvider;
    r.InstallationName = "orders";
    r.App = "orders";
    r.Version = "1.0.0";
    r.Action = "APPLY";
    r.Package.Compose =
        revision::ComposePackage{"orders-1.0.0.zip", "", bundle::Digest(providerBundle.ManifestFiles())};
    r.SecretsRef = revision::SecretsRef{sealed(
        {{"POSTGRES_PASSWORD", server->Password()}, {"ORDERS_RO_USER", kRole}, {"ORDERS_RO_PASSWORD", linkPassword}})};
    // The tool's psql runs on this machine, where the server listens on
    // loopback, not behind an alias on a docker network.
    r.Links = {ordersProviderLink({.linkID = kLink,
                                   .network = kNetwork,
                                   .provider = kProvider,
                                   .consumer = kConsumer,
                                   .alias = server->Host(),
                                   .port = server->Port(),
                                   .adminUser = server->Superuser()},
                                  revoke)};
    return r;
  }
  // `given` is what the platform passes on to the consumer: values and
  // secrets of its own.
  revision::Revision consumerRevision(const std::string& id, const std::map<std::string, std::string>& values = {},
                                      const std::map<std::string, std::string>& secrets = {}) const {
    revision::Revision r;
    r.RevisionID = id;
    r.Hash = id + "-hash";
    r.InstallationID = kConsumer;
    r.InstallationName = "reports";
    r.App = "reports";
    r.Version = "1.0.0";
    r.Action = "APPLY";
    r.Package.Compose =
        revision::ComposePackage{"reports-1.0.0.zip", "", bundle::Digest(consumerBundle.ManifestFiles())};
    for (const auto& [k, v] : values) r.Values[k] = revision::RawJSON{json(v).dump()};
    if (!secrets.empty()) r.SecretsRef = revision::SecretsRef{sealed(secrets)};
    r.Links = {
        ordersConsumerLink({.linkID = kLink, .network = kNetwork, .provider = kProvider, .consumer = kConsumer})};
    return r;
  }
  std::string sealed(const std::map<std::string, std::string>& secrets) const {
    return testkit::SealSecrets(secrets, ident.EncryptionPublic).value();
  }
  void serve(const std::string& hash, const std::vector<revision::Revision>& revs) {
    platform.SetDesiredState(desiredStateOf(release, hash, revs));
  }

  std::string linkPath() const { return std::string("/agent/v1/links/") + kLink + "/status"; }
  std::vector<Seen> reports() const {
    std::vector<Seen> out;
    for (const auto& r : platform.RequestsTo("POST", linkPath())) {
      const json j = json::parse(r.body);
      out.push_back({j.value("role", ""), j.value("state", ""), j.value("generation", std::int64_t{0}),
                     j.value("exports", json::object())});
    }
    return out;
  }
  // Docker calls whose arguments begin with `head` and hold `arg`.
  size_t calls(std::vector<std::string> head, std::string_view arg) const {
    size_t n = 0;
    for (const auto& c : docker.Calls()) {
      if (c.args.size() >= head.size() && std::equal(head.begin(), head.end(), c.args.begin()) && c.HasArg(arg)) ++n;
    }
    return n;
  }
  size_t toolRuns() const { return calls({"run"}, kToolImage); }

  // The fake docker starts a Python process for every call, about a tenth of
  // a second each. For a long run of sweeps a shell shim answers the link
  // network commands, which the fake answers with a quiet success too, and
  // writes them down; every other call still reaches the fake and its record.
  std::string shimLog() const { return fs::Join(docker.dir(), "network-calls.txt"); }
  void shimNetworkCommands(bool on) {
    const std::string path = fs::Join(docker.bin_dir(), "docker");
    if (fakeWrapper.empty()) fakeWrapper = fs::ReadFile(path).value();
    const std::string shim =
        "#!/bin/sh\n"
        "case \"$1 $2\" in\n"
        "  'network create'|'network connect') printf '%s\\n' \"$*\" >> '" +
        shimLog() +
        "'; exit 0 ;;\n"
        "esac\n" +
        fakeWrapper.substr(fakeWrapper.find('\n') + 1);
    // Replaced whole, so that a call starting meanwhile runs one or the other.
    ASSERT_TRUE(fs::WriteFileAtomic(path, on ? shim : fakeWrapper, 0755));
  }
  // Sweeps that ran under the shim: each ensures the link network once.
  size_t shimmedSweeps() const {
    size_t n = 0;
    for (const std::string& line : Split(fs::ReadFile(shimLog()).value_or(""), "\n")) {
      if (line.starts_with("network create ") && line.ends_with(std::string(" ") + kNetwork)) ++n;
    }
    return n;
  }
  bool statusIs(const char* installation, const std::string& revisionID, const std::string& state) const {
    for (const auto& r :
         platform.RequestsTo("POST", std::string("/agent/v1/installations/") + installation + "/status")) {
      const json j = json::parse(r.body);
      if (j.value("revision", "") == revisionID && j.value("state", "") == state) return true;
    }
    return false;
  }
  // Polls `pred` until it holds or `limit` passes.
  static bool eventually(const std::function<bool()>& pred, Duration limit) {
    return PollUntil(Context::Background(), 50ms, limit, pred).value_or(false);
  }
  std::optional<json> marker() const {
    auto text = fs::ReadFile(fs::Join({state, "links", std::string(kLink) + ".json"}));
    if (!text) return std::nullopt;
    return json::parse(*text);
  }
  // The env file of an installation's bundle as name -> value, read as
  // compose reads the agent's quoting: inside single quotes everything is
  // literal; inside double quotes a backslash escapes the next character and
  // "$$" stands for "$".
  std::map<std::string, std::string> envFile(const char* installation) const {
    std::map<std::string, std::string> out;
    auto text = fs::ReadFile(fs::Join({state, "installations", installation, "1.0.0", ".env"}));
    if (!text) return out;
    for (const std::string& line : Split(*text, "\n")) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string v = line.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
        v = v.substr(1, v.size() - 2);
      } else if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        std::string raw = v.substr(1, v.size() - 2);
        v.clear();
        for (size_t i = 0; i < raw.size(); ++i) {
          if ((raw[i] == '\\' || raw[i] == '$') && i + 1 < raw.size()) ++i;
          v += raw[i];
        }
      }
      out[line.substr(0, eq)] = v;
    }
    return out;
  }
  static ino_t inodeOf(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  Result<std::string> readAs(const std::string& password, const std::string& script) const {
    return server->PsqlAs(kRole, password, "orders", script);
  }

  fakedocker::FakeDocker docker;
  testkit::FakePlatform platform;
  testkit::Signer release = testkit::Signer::Generate();
  testkit::BundleBuilder providerBundle = bundleOf("orders", "db");
  testkit::BundleBuilder consumerBundle = bundleOf("reports", "web");
  testkit::Postgres* server = nullptr;
  identity::Identity ident;
  std::string dir, state;
  std::string fakeWrapper;
};

TEST_F(LinkE2E, PostgresLinkBetweenTwoInstallations) {
  const std::string firstPassword = "Ro'Secret\\1$$";
  serve("h1", {providerRevision("rev-p1", firstPassword, false), consumerRevision("rev-c1")});
  // The first ESTABLISHED report of the provider does not reach the platform.
  platform.Script("POST", linkPath(), {testkit::Answer::Refuse(503, "try again"), testkit::Answer::Ok()});
  std::string err;
  ASSERT_TRUE(platform.Start(&err)) << err;
  const std::string runDir = fs::Join(dir, "agent");
  ASSERT_TRUE(fs::MkdirAll(runDir, 0700));
  std::vector<std::string> env = docker.Environment();
  env.push_back("HOME=/nonexistent-home");
  testkit::AgentProcess agent({.args = {"--platform-url", platform.BaseURL(), "--state-dir", state,
                                        "--heartbeat-interval", "30s", "--poll-interval", "20ms"},
                               .env = env},
                              runDir);
  ASSERT_TRUE(agent.started());

  // ---- Established: the provider's report is refused once and sent again
  // by the next sweep, which applies nothing.
  ASSERT_TRUE(eventually([&] { return reports().size() >= 3; }, 120s)) << agent.Stderr();
  {
    const auto seen = reports();
    ASSERT_GE(seen.size(), 3u);
    const json exports = {{"database", "orders"},
                          {"host", server->Host()},
                          {"jdbcUrl", fmt::format("jdbc:postgresql://{}:{}/orders", server->Host(), server->Port())},
                          {"port", std::to_string(server->Port())},
                          {"sslmode", "disable"},
                          {"username", kRole}};
    EXPECT_EQ(seen[0].role + " " + seen[0].state, "PROVIDER ESTABLISHED");
    EXPECT_EQ(seen[0].generation, 1);
    EXPECT_EQ(seen[0].exports, exports);
    EXPECT_EQ(seen[1].role + " " + seen[1].state, "CONSUMER ESTABLISHED");
    EXPECT_EQ(seen[1].exports, json::object());
    EXPECT_EQ(seen[2].role + " " + seen[2].state, "PROVIDER ESTABLISHED");
    EXPECT_EQ(seen[2].exports, exports);
    EXPECT_EQ(toolRuns(), 1u);
  }
  ASSERT_TRUE(eventually([&] { return marker() && (*marker())["reported"] == true; }, 10s));
  {
    const json m = *marker();
    EXPECT_EQ(m["state"], "ESTABLISHED");
    EXPECT_EQ(m["generation"], 1);
    EXPECT_EQ(m["exports"]["username"], kRole);
    EXPECT_EQ(m["appliedHash"].get<std::string>().size(), 64u);
  }
  auto rows = readAs(firstPassword, "SELECT name FROM items;");
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(TrimSpace(*rows), "widget");
  EXPECT_FALSE(readAs(firstPassword, "INSERT INTO items VALUES (2, 'gadget');"));

  // ---- The platform passes the exports and the password on to the
  // consumer, whose environment receives them.
  const auto exported = reports()[0].exports;
  std::map<std::string, std::string> values;
  for (const auto& [k, v] : exported.items()) values["orders_" + k] = v.get<std::string>();
  serve("h2", {providerRevision("rev-p1", firstPassword, false),
               consumerRevision("rev-c2", values, {{"ORDERS_PASSWORD", firstPassword}})});
  ASSERT_TRUE(eventually([&] { return statusIs(kConsumer, "rev-c2", "READY"); }, 60s)) << agent.Stderr();
  {
    const auto cenv = envFile(kConsumer);
    for (const char* name : {"ORDERS_JDBC_URL", "ORDERS_USERNAME", "ORDERS_DATABASE", "ORDERS_PASSWORD"}) {
      ASSERT_EQ(cenv.count(name), 1u) << name;
    }
    EXPECT_EQ(cenv.at("ORDERS_JDBC_URL"), exported["jdbcUrl"].get<std::string>());
    EXPECT_EQ(cenv.at("ORDERS_USERNAME"), kRole);
    // What the consumer was given logs in and reads.
    auto viaEnv = server->PsqlAs(cenv.at("ORDERS_USERNAME"), cenv.at("ORDERS_PASSWORD"), cenv.at("ORDERS_DATABASE"),
                                 "SELECT count(*) FROM items;");
    ASSERT_TRUE(viaEnv) << viaEnv.error().Text();
    EXPECT_EQ(TrimSpace(*viaEnv), "1");
  }

  // ---- 100 sweeps over the unchanged link: no tool runs, no link report,
  // the marker is not rewritten. The platform sees the polls, heartbeats
  // and the progress of the consumer's deployment, flushed on its own
  // schedule, but nothing else.
  const size_t runsBefore = toolRuns();
  const size_t reportsBefore = reports().size();
  // The consumer's new revision applied nothing to the link either.
  EXPECT_EQ(runsBefore, 1u);
  EXPECT_EQ(reportsBefore, 3u);
  const size_t requestsBefore = platform.RequestCount();
  const std::string markerPath = fs::Join({state, "links", std::string(kLink) + ".json"});
  const std::string markerBefore = fs::ReadFile(markerPath).value();
  const ino_t markerInode = inodeOf(markerPath);
  ASSERT_NO_FATAL_FAILURE(shimNetworkCommands(true));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return shimmedSweeps() >= 100; }, 120s)) << agent.Stderr();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_NO_FATAL_FAILURE(shimNetworkCommands(false));
  RecordProperty("unchangedSweepsMs", std::to_string(took.count()));
  EXPECT_EQ(toolRuns(), runsBefore);
  EXPECT_EQ(reports().size(), reportsBefore);
  const auto all = platform.Requests();
  for (size_t i = requestsBefore; i < all.size(); ++i) {
    EXPECT_THAT(all[i].api_path, ::testing::AnyOf("/agent/v1/desired-state", "/agent/v1/heartbeat",
                                                  std::string("/agent/v1/installations/") + kConsumer + "/progress"))
        << all[i].method << " " << all[i].api_path;
  }
  EXPECT_EQ(fs::ReadFile(markerPath).value(), markerBefore);
  EXPECT_EQ(inodeOf(markerPath), markerInode);

  // ---- A new link password in the provider's environment applies the link
  // again.
  const std::string secondPassword = "Ro-Secret-2";
  const std::string hashBefore = (*marker())["appliedHash"];
  serve("h3", {providerRevision("rev-p2", secondPassword, false),
               consumerRevision("rev-c2", values, {{"ORDERS_PASSWORD", firstPassword}})});
  ASSERT_TRUE(eventually([&] { return reports().size() >= reportsBefore + 2; }, 60s)) << agent.Stderr();
  {
    const auto seen = reports();
    EXPECT_EQ(seen[reportsBefore].role + " " + seen[reportsBefore].state, "PROVIDER ESTABLISHED");
    EXPECT_EQ(seen[reportsBefore + 1].role + " " + seen[reportsBefore + 1].state, "CONSUMER ESTABLISHED");
    EXPECT_EQ(toolRuns(), runsBefore + 1);
  }
  ASSERT_TRUE(eventually([&] { return marker() && (*marker())["appliedHash"] != hashBefore; }, 10s));
  EXPECT_TRUE(readAs(secondPassword, "SELECT 1;"));
  EXPECT_FALSE(readAs(firstPassword, "SELECT 1;"));

  // ---- The provider's record revokes the link: the role is dropped, both
  // sides are reported REVOKED and the marker is gone.
  const size_t reportsAtRevoke = reports().size();
  serve("h4", {providerRevision("rev-p3", secondPassword, true),
               consumerRevision("rev-c2", values, {{"ORDERS_PASSWORD", firstPassword}})});
  ASSERT_TRUE(eventually([&] { return reports().size() >= reportsAtRevoke + 2; }, 60s)) << agent.Stderr();
  {
    const auto seen = reports();
    EXPECT_EQ(seen[reportsAtRevoke].role + " " + seen[reportsAtRevoke].state, "PROVIDER REVOKED");
    EXPECT_EQ(seen[reportsAtRevoke].generation, 2);
    EXPECT_EQ(seen[reportsAtRevoke + 1].role + " " + seen[reportsAtRevoke + 1].state, "CONSUMER REVOKED");
    EXPECT_EQ(seen[reportsAtRevoke + 1].generation, 1);
  }
  ASSERT_TRUE(eventually([&] { return !marker(); }, 10s));
  auto roles = server->Psql("postgres", "SELECT count(*) FROM pg_roles WHERE rolname = 'orders_reader';");
  ASSERT_TRUE(roles) << roles.error().Text();
  EXPECT_EQ(TrimSpace(*roles), "0");
  EXPECT_GE(calls({"network", "rm"}, kNetwork), 1u);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0) << agent.Stderr();

  // Passwords went to the tool through its environment and standard input,
  // never its arguments, and never into the agent's log.
  for (const std::string& secret : {firstPassword, secondPassword, server->Password()}) {
    for (const auto& c : docker.Calls()) EXPECT_THAT(c.Line(), Not(HasSubstr(secret)));
    EXPECT_THAT(agent.Stderr(), Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace tavrin::cmd
