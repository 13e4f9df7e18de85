// The built agent on this machine's real Docker engine, with the compose v2
// plugin and the images of testing/dockerkit, against the fake platform:
// compose installations brought up, changed, suspended and removed; the
// edge wired to a stand-in proxy image; a PostgreSQL link between two
// installations; a registry login and pull; health and failure paths; and
// the engine's own answers met by the agent's parsers and tolerant paths.
#include <signal.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "bundle/bundle.h"
#include "cmd/agent/e2e_records_test.h"
#include "cmd/agent/engine_e2e_test.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/edge/edge.h"
#include "internal/engine/docker/engine.h"
#include "internal/engine/docker/ps.h"
#include "internal/identity/identity.h"
#include "internal/link/docker.h"
#include "testing/agentproc/agent_process.h"
#include "testing/bundlezip/bundlezip.h"
#include "testing/dockerkit/dockerkit.h"
#include "testing/fakeplatform/fake_platform.h"
#include "testing/signer/signer.h"
#include "testing/tlscert/tlscert.h"

namespace tavrin::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

std::string inspectText(const std::string& what) { return testkit::Docker({"inspect", what}).value_or(""); }

// A container's environment, name -> value.
std::map<std::string, std::string> envOf(const std::string& container) {
  std::map<std::string, std::string> out;
  const json c = inspect(container);
  if (c.is_null()) return out;
  for (const json& e : c["Config"]["Env"]) {
    const std::string line = e.get<std::string>();
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

class RealDocker : public EngineE2E {
 protected:
  // Every progress event of an installation.
  std::vector<json> events(const std::string& id) const {
    std::vector<json> out;
    for (const auto& r : platform.RequestsTo("POST", "/agent/v1/installations/" + id + "/progress")) {
      const json batch = json::parse(r.body);
      for (const json& ev : batch["events"]) out.push_back(ev);
    }
    return out;
  }
  bool hasEvent(const std::string& id, const std::string& phase, const std::string& message) const {
    for (const json& ev : events(id)) {
      if (ev.value("phase", "") == phase && ev.value("message", "") == message) return true;
    }
    return false;
  }
  // Service name -> health in a status report.
  static std::map<std::string, std::string> healthOf(const json& status) {
    std::map<std::string, std::string> out;
    for (const json& s : status.value("services", json::array())) out[s["name"]] = s["health"];
    return out;
  }
  // The containers of a compose project as service -> state.
  static std::map<std::string, std::string> containerStates(const std::string& project) {
    std::map<std::string, std::string> out;
    auto text = testkit::Docker({"ps", "-a", "--filter", "label=com.docker.compose.project=" + project, "--format",
                                 "{{.Label \"com.docker.compose.service\"}} {{.State}}"});
    for (const std::string& line : Split(text.value_or(""), "\n")) {
      auto words = Fields(line);
      if (words.size() == 2) out[words[0]] = words[1];
    }
    return out;
  }
  // Every request body the platform received, for secrets that must not be
  // in any.
  std::string allBodies() const {
    std::string out;
    for (const auto& r : platform.Requests()) out += r.body + "\n";
    return out;
  }
};

// ---- A compose installation from up to removal ----

// The compose service "db": PostgreSQL from the Debian image, its data in
// the volume pgdata, healthy once it takes connections; its administrator
// password from the environment entry `passwordEntry`. Its health check,
// a process started in the container, runs every three seconds rather than
// every second: the suite runs many such containers at once.
std::string postgresService(const std::string& passwordEntry, const std::string& moreEnv = "") {
  return fmt::format(R"(  db:
    image: tavrin-test/debian:latest
    command: ["postgres"]
    init: true
    stop_signal: SIGINT
    environment:
      POSTGRES_PASSWORD: ${{{}}}
{}    volumes:
      - pgdata:/var/lib/postgresql/data
    healthcheck:
      test: ["CMD", "pg_isready", "-h", "127.0.0.1", "-U", "postgres"]
      interval: 3s
      timeout: 5s
      retries: 60
    labels:
      - LABEL
)",
                     passwordEntry, moreEnv);
}

// The shop: its database, and a web service that shows a value.
std::string shopServices() {
  return "services:\n" + postgresService("DB_PASSWORD") + R"(  web:
    image: tavrin-test/busybox:latest
    init: true
    command: ["sh", "-c", "mkdir -p /www && echo \"$$SITE_NAME\" > /www/index.html && exec httpd -f -p 8080 -h /www"]
    environment:
      SITE_NAME: ${SITE_NAME}
    labels:
      - LABEL
      - io.tavrin.edge.role=gateway
      - io.tavrin.edge.port=8080
)";
}

TEST_F(RealDocker, ComposeInstallationUpChangeSuspendRemove) {
  const std::string id = scope->NewInstallationID();
  const std::string project = docker::Project(id);
  const testkit::BundleBuilder b = bundleOf("shop", "1.0.0", shopServices(), {"pgdata"});
  // Values that compose would change if the environment file held them
  // unquoted: "$" expanded, " #" a comment, a leading quote, blanks at the
  // ends.
  const std::string dbPassword = "db'" + scope->ID() + "$HOME #1\\\"";
  const std::string firstName = "\"Best\" shop #1 $HOME ";
  revision::Revision r1 = revisionOf(id, "rev-1", b, "shop", "1.0.0");
  r1.Values["siteName"] = revision::RawJSON{json(firstName).dump()};
  r1.SecretsRef = revision::SecretsRef{sealed({{"DB_PASSWORD", dbPassword}})};
  serve("h1", {r1});
  startAgent();

  // ---- Up: both containers run, the database's health check passes, and
  // the platform hears DEPLOYING, then READY with the services.
  auto ready = waitStatus(id, "rev-1", "READY");
  ASSERT_TRUE(ready) << log();
  EXPECT_EQ(healthOf(*ready), (std::map<std::string, std::string>{{"db", "healthy"}, {"web", "running"}}));
  EXPECT_EQ(statuses(id).front(), json::parse(R"({"state":"DEPLOYING","revision":"rev-1"})"));
  EXPECT_EQ(containerStates(project), (std::map<std::string, std::string>{{"db", "running"}, {"web", "running"}}));
  EXPECT_EQ(inspect(project + "-db-1")["State"]["Health"]["Status"], "healthy");
  for (const char* phase : {"PULL", "START", "HEALTH_WAIT", "SOAK", "READY"}) {
    bool seen = false;
    for (const json& ev : events(id)) seen = seen || ev.value("phase", "") == phase;
    EXPECT_TRUE(seen) << phase;
  }
  EXPECT_TRUE(hasEvent(id, "READY", "all services healthy"));

  // The secret reached the service that uses it, and no other: the web
  // container's record shows neither the password nor the names of the
  // environment file's other entries.
  EXPECT_EQ(envOf(project + "-db-1")["POSTGRES_PASSWORD"], dbPassword);
  EXPECT_EQ(envOf(project + "-web-1")["SITE_NAME"], firstName);
  const std::string web1 = inspectText(project + "-web-1");
  EXPECT_THAT(web1, Not(HasSubstr(scope->ID() + "$HOME")));
  EXPECT_THAT(web1, Not(HasSubstr("DB_PASSWORD")));
  // The password works: the database was made with it.
  const testkit::DockerOutcome login = testkit::DockerTry(
      {"exec", "-e", "PGPASSWORD", project + "-db-1", "psql", "-h", "127.0.0.1", "-U", "postgres", "-tAc", "SELECT 1"},
      {"PGPASSWORD=" + dbPassword});
  EXPECT_EQ(TrimSpaceCopy(login.out), "1") << login.Text();
  const std::string dbID = inspect(project + "-db-1")["Id"];

  // ---- A changed revision: the web service is recreated with the new
  // value; the database, whose settings did not change, keeps its container
  // (the kept bundle verifies, so no forced recreation).
  revision::Revision r2 = r1;
  r2.RevisionID = "rev-2";
  r2.Hash = "rev-2-hash";
  const std::string secondName = "it's 'Second' \\ $$";
  r2.Values["siteName"] = revision::RawJSON{json(secondName).dump()};
  serve("h2", {r2});
  ASSERT_TRUE(waitStatus(id, "rev-2", "READY")) << log();
  EXPECT_EQ(envOf(project + "-web-1")["SITE_NAME"], secondName);
  EXPECT_EQ(inspect(project + "-db-1")["Id"], dbID);
  EXPECT_EQ(fs::ReadFile(fs::Join({state, "installations", id, "applied.json"})).value_or(""),
            R"({"revision":"rev-2","hash":"rev-2-hash"})");

  // ---- Suspend stops the containers and keeps them.
  revision::Revision r3 = r2;
  r3.RevisionID = "rev-3";
  r3.Hash = "rev-3-hash";
  r3.Action = "SUSPEND";
  serve("h3", {r3});
  auto suspended = waitStatus(id, "rev-3", "SUSPENDED");
  ASSERT_TRUE(suspended) << log();
  EXPECT_EQ(containerStates(project), (std::map<std::string, std::string>{{"db", "exited"}, {"web", "exited"}}));
  EXPECT_EQ(healthOf(*suspended), (std::map<std::string, std::string>{{"db", "exited"}, {"web", "exited"}}));

  // ---- Remove with its data: containers, the volume and the project's
  // network are gone, and so is the installation's directory.
  const std::string volume = project + "_pgdata";
  EXPECT_FALSE(inspect(volume).is_null());
  revision::Revision r4 = r3;
  r4.RevisionID = "rev-4";
  r4.Hash = "rev-4-hash";
  r4.Action = "REMOVE";
  r4.RemoveData = true;
  serve("h4", {r4});
  ASSERT_TRUE(waitStatus(id, "rev-4", "REMOVED")) << log();
  EXPECT_TRUE(containerStates(project).empty());
  EXPECT_TRUE(inspect(volume).is_null());
  EXPECT_TRUE(inspect(project + "_default").is_null());
  EXPECT_FALSE(fs::Exists(fs::Join({state, "installations", id})));

  stopAgent();
  EXPECT_THAT(log(), Not(HasSubstr(dbPassword)));
  EXPECT_THAT(allBodies(), Not(HasSubstr(dbPassword)));
}

// ---- Health and failure paths ----

TEST_F(RealDocker, HealthCheckThatNeverPassesTimesOutAndAnExitedContainerKeepsItsCode) {
  const std::string id = scope->NewInstallationID();
  const std::string project = docker::Project(id);
  const testkit::BundleBuilder b = bundleOf("stuck", "1.0.0", R"(services:
  web:
    image: tavrin-test/busybox:latest
    init: true
    command: ["sleep", "3600"]
    healthcheck:
      test: ["CMD", "false"]
      interval: 1s
      retries: 1
    labels:
      - LABEL
  migrate:
    image: tavrin-test/busybox:latest
    command: ["sh", "-c", "exit 3"]
    restart: "no"
    labels:
      - LABEL
)",
                                            {}, 8);
  const revision::Revision r = revisionOf(id, "rev-1", b, "stuck", "1.0.0");
  serve("h1", {r});
  startAgent();

  // The engine failed with services to show: DEGRADED.
  auto failed = waitStatus(id, "rev-1", "DEGRADED");
  ASSERT_TRUE(failed) << log();
  EXPECT_EQ(failed->value("message", ""), "timed out waiting for services to become healthy");
  EXPECT_EQ(healthOf(*failed), (std::map<std::string, std::string>{{"migrate", "exited"}, {"web", "unhealthy"}}));
  EXPECT_TRUE(
      hasEvent(id, "ERROR", "services did not become healthy: timed out waiting for services to become healthy"));
  stopAgent();

  // What the engine gives the maintenance checks keeps the exit code.
  docker::Options o;
  o.StateDir = state;
  o.ReleasePub = release.PublicKey();
  docker::Engine engine(o);
  auto infos = engine.ServiceStates(Context::Background(), r, engine.BundleDir(r));
  ASSERT_TRUE(infos) << infos.error().Text();
  std::map<std::string, engine::ServiceInfo> byName;
  for (const auto& i : *infos) byName[i.Name] = i;
  ASSERT_EQ(byName.count("migrate"), 1u);
  EXPECT_EQ(byName["migrate"].State, "exited");
  EXPECT_EQ(byName["migrate"].ExitCode, 3);
  EXPECT_EQ(byName["web"].Health, "unhealthy");
  EXPECT_EQ(byName["web"].State, "running");
}

// ---- compose ps as the plugin in use prints it ----

TEST_F(RealDocker, ComposePsJsonOfRealPluginsParses) {
  const std::string project = scope->Name("ps");
  ASSERT_TRUE(scope->TrackProject(project));
  const std::string dir = fs::Join(scope->Dir(), "ps");
  ASSERT_TRUE(fs::MkdirAll(dir, 0700));
  const std::string compose = composeOf(R"(services:
  web:
    image: tavrin-test/busybox:latest
    init: true
    command: ["sleep", "3600"]
    labels: ["LABEL"]
  done:
    image: tavrin-test/busybox:latest
    command: ["true"]
    labels: ["LABEL"]
  broken:
    image: tavrin-test/busybox:latest
    command: ["sh", "-c", "exit 7"]
    labels: ["LABEL"]
)");
  ASSERT_TRUE(fs::WriteFile(fs::Join(dir, "compose.yaml"), compose, 0600));
  const std::string file = fs::Join(dir, "compose.yaml");
  ASSERT_TRUE(testkit::Docker({"compose", "-p", project, "-f", file, "up", "-d"}, scope->Env()));
  // The one-shot services have ended.
  ASSERT_TRUE(eventually(
      [&] {
        auto st = containerStates(project);
        return st["done"] == "exited" && st["broken"] == "exited";
      },
      60s));
  const std::map<std::string, docker::PsEntry> want = {
      {"broken", {"broken", "exited", "", 7}},
      {"done", {"done", "exited", "", 0}},
      {"web", {"web", "running", "", 0}},
  };

  struct Case {
    std::string name;
    std::vector<std::string> argv;
    char first;  // the shape: '[' one array, '{' one object a line
  };
  const std::vector<Case> cases = {
      {std::string("plugin ") + testkit::kComposeVersion, {"docker", "compose"}, '{'},
      {std::string("standalone ") + testkit::kLegacyComposeVersion, {testkit::LegacyComposeBinary()}, '['},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proc::Spec spec;
    spec.argv = c.argv;
    for (const char* a : {"-p", "", "-f", "", "ps", "-a", "--format", "json"}) spec.argv.push_back(a);
    spec.argv[c.argv.size() + 1] = project;
    spec.argv[c.argv.size() + 3] = file;
    spec.env = proc::EnvironWith(scope->Env());
    auto out = proc::Run(Context::Background(), spec);
    ASSERT_TRUE(out) << out.error().Text();
    const std::string text = TrimSpaceCopy(out->out);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.front(), c.first) << text;
    if (c.first == '{') {
      EXPECT_EQ(Split(text, "\n").size(), 3u) << text;
    }
    auto entries = docker::ParsePs(text);
    ASSERT_TRUE(entries) << entries.error().Text();
    std::map<std::string, docker::PsEntry> got;
    for (const auto& e : *entries) got[e.Service] = e;
    EXPECT_EQ(got, want);
    EXPECT_EQ(got["done"].health(), "complete");
    EXPECT_EQ(got["broken"].health(), "exited");
  }
}

// ---- The edge proxy ----

TEST_F(RealDocker, EdgeRunsWithItsRoutesAndCertificatesAndReachesTheService) {
  // One edge per engine, by name and host ports.
  auto edgeLock = testkit::EngineLock::Take("edge", testkit::EngineLock::Mode::Exclusive);
  ASSERT_TRUE(edgeLock) << edgeLock.error().Text();
  ASSERT_TRUE(inspect("tavrin-edge").is_null()) << "a container named tavrin-edge runs on this engine already";
  ASSERT_TRUE(scope->TrackContainer("tavrin-edge"));
  // The platform's proxy image is not here: a stand-in that serves its own
  // files takes its name.
  ASSERT_TRUE(testkit::AliasImage(testkit::kEdgeStandinImage, "traefik:v3.1"));

  const std::string id = scope->NewInstallationID();
  const std::string project = docker::Project(id);
  const testkit::BundleBuilder b = bundleOf("shop", "1.0.0", R"(services:
  web:
    image: tavrin-test/busybox:latest
    init: true
    command: ["sh", "-c", "mkdir -p /www && echo shop-home > /www/index.html && exec httpd -f -p 8080 -h /www"]
    labels:
      - LABEL
      - io.tavrin.edge.role=gateway
      - io.tavrin.edge.port=8080
  api:
    image: tavrin-test/busybox:latest
    init: true
    command: ["sh", "-c", "mkdir -p /www && echo api-home > /www/index.html && exec httpd -f -p 8081 -h /www"]
    labels:
      - "LABEL"
      - "io.tavrin.edge.role=api"
      - "io.tavrin.edge.port=8081"
)");
  testkit::Pki pki("edge-test");
  ASSERT_TRUE(pki.ok()) << pki.error();
  revision::Revision r = revisionOf(id, "rev-1", b, "shop", "1.0.0");
  r.Domains = {{"shop.test", "gateway", "NONE", std::nullopt}, {"api.test", "api", "BYO", std::nullopt}};
  r.SecretsRef = revision::SecretsRef{
      sealed({{"TAVRIN_TLS_API_CRT", pki.Read("srv.pem")}, {"TAVRIN_TLS_API_KEY", pki.Read("srv.key")}})};
  serve("h1", {r});
  startAgent();
  auto ready = waitStatus(id, "rev-1", "READY");
  ASSERT_TRUE(ready) << log();
  EXPECT_EQ(ready->value("routes", json::array()),
            json::parse(R"([{"host":"shop.test","routed":true},{"host":"api.test","routed":true}])"));

  // The edge container as the agent ran it: its files mounted, the proxy's
  // arguments, the host ports, the restart
  // policy and the settings label; attached to the project's network.
  const json c = inspect("tavrin-edge");
  ASSERT_FALSE(c.is_null());
  const std::string edgeDir = fs::Join(state, "edge");
  // No engine socket: the proxy reads its routes from files. (The engine
  // lists the binds in no fixed order.)
  std::set<std::string> binds;
  for (const json& bind : c["HostConfig"]["Binds"]) binds.insert(bind.get<std::string>());
  EXPECT_EQ(binds,
            (std::set<std::string>{fs::Join(edgeDir, "dynamic") + ":/dynamic", fs::Join(edgeDir, "acme") + ":/acme",
                                   fs::Join(edgeDir, "certs") + ":/certs:ro"}));
  EXPECT_EQ(c["Config"]["Cmd"], json::parse(R"(["--providers.file.directory=/dynamic", "--providers.file.watch=true",
      "--entrypoints.web.address=:80", "--entrypoints.websecure.address=:443"])"));
  EXPECT_EQ(c["HostConfig"]["PortBindings"]["80/tcp"][0]["HostPort"], "80");
  EXPECT_EQ(c["HostConfig"]["PortBindings"]["443/tcp"][0]["HostPort"], "443");
  EXPECT_EQ(c["HostConfig"]["RestartPolicy"]["Name"], "unless-stopped");
  EXPECT_EQ(c["Config"]["Labels"].value(std::string(edge::kConfigHashLabel), "").size(), 64u);
  EXPECT_TRUE(c["NetworkSettings"]["Networks"].contains(project + "_default"));

  // Through the published port, the proxy sees the route file the agent
  // wrote and the certificate pair of the BYO domain.
  const std::string routes = fs::ReadFile(fs::Join({edgeDir, "dynamic", id + ".yml"})).value_or("");
  EXPECT_THAT(routes, HasSubstr("url: \"http://" + project + "-web-1:8080\""));
  EXPECT_THAT(routes, HasSubstr("url: \"http://" + project + "-api-1:8081\""));
  EXPECT_THAT(routes, HasSubstr("certFile: \"/certs/"));
  auto curl = [](const std::string& path) {
    proc::Spec spec;
    spec.argv = {"curl", "-sf", "--max-time", "10", "http://127.0.0.1:80" + path};
    auto out = proc::Run(Context::Background(), spec);
    return out ? out->out : std::string("(failed: ") + out.error().Text() + ")";
  };
  std::string served;
  eventually([&] { return (served = curl("/dynamic/" + id + ".yml")) == routes; }, 30s);
  EXPECT_EQ(served, routes);
  std::string certName = id;
  for (char& ch : certName) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
  }
  EXPECT_EQ(curl("/certs/" + certName + "-api.crt"), pki.Read("srv.pem"));
  // And it reaches the services by the container names of its routes.
  auto home = testkit::Docker({"exec", "tavrin-edge", "wget", "-qO-", "http://" + project + "-web-1:8080/"});
  EXPECT_EQ(home.value_or(home.error().Text()), "shop-home");

  // Suspending the installation takes its routes and certificates back and
  // detaches the edge; the edge itself stays.
  revision::Revision r2 = r;
  r2.RevisionID = "rev-2";
  r2.Hash = "rev-2-hash";
  r2.Action = "SUSPEND";
  serve("h2", {r2});
  ASSERT_TRUE(waitStatus(id, "rev-2", "SUSPENDED")) << log();
  EXPECT_EQ(fs::ReadFile(fs::Join({edgeDir, "dynamic", id + ".yml"})).value_or(""), "# routes removed\n");
  EXPECT_FALSE(fs::Exists(fs::Join({edgeDir, "certs", certName + "-api.crt"})));
  const json after = inspect("tavrin-edge");
  EXPECT_EQ(after["State"]["Running"], true);
  EXPECT_FALSE(after["NetworkSettings"]["Networks"].contains(project + "_default"));
}

// ---- A link between two installations ----

constexpr const char* kLinkID = "lnk-orders-ro";
constexpr const char* kReader = "orders_reader";

TEST_F(RealDocker, PostgresReadOnlyLinkBetweenTwoInstallations) {
  // The link tool's image: the Debian image has psql.
  ASSERT_TRUE(testkit::AliasImage(testkit::kDebianImage, "postgres:16-alpine"));
  const std::string provider = scope->NewInstallationID();
  const std::string consumer = scope->NewInstallationID();
  const std::string net = scope->Name("orders-link");
  ASSERT_TRUE(scope->TrackNetwork(net));
  const std::string adminPassword = "adm-" + scope->ID();
  const std::string linkPassword = "ro-" + scope->ID() + "-Secret";

  const testkit::BundleBuilder pb =
      bundleOf("orders", "1.0.0", "services:\n" + postgresService("POSTGRES_PASSWORD", "      POSTGRES_DB: orders\n"),
               {"pgdata"});
  const testkit::BundleBuilder cb = bundleOf("reports", "1.0.0", R"(services:
  web:
    image: tavrin-test/busybox:latest
    init: true
    command: ["sleep", "3600"]
    labels:
      - LABEL
)");
  const OrdersLink orders{
      .linkID = kLinkID, .network = net, .provider = provider, .consumer = consumer, .alias = "orders-db"};
  auto providerRev = [&](const std::string& revID, bool revoke) {
    revision::Revision r = revisionOf(provider, revID, pb, "orders", "1.0.0");
    r.SecretsRef = revision::SecretsRef{sealed(
        {{"POSTGRES_PASSWORD", adminPassword}, {"ORDERS_RO_USER", kReader}, {"ORDERS_RO_PASSWORD", linkPassword}})};
    r.Links = {ordersProviderLink(orders, revoke)};
    return r;
  };
  revision::Revision consumerRev = revisionOf(consumer, "rev-c1", cb, "reports", "1.0.0");
  consumerRev.Links = {ordersConsumerLink(orders)};
  const std::string linkPath = std::string("/agent/v1/links/") + kLinkID + "/status";
  auto reported = [&](const std::string& role, const std::string& st) {
    for (const auto& req : platform.RequestsTo("POST", linkPath)) {
      const json j = json::parse(req.body);
      if (j.value("role", "") == role && j.value("state", "") == st) return true;
    }
    return false;
  };
  serve("h1", {providerRev("rev-p1", false), consumerRev});
  startAgent();
  ASSERT_TRUE(waitStatus(provider, "rev-p1", "READY")) << log();
  ASSERT_TRUE(waitStatus(consumer, "rev-c1", "READY")) << log();
  ASSERT_TRUE(
      eventually([&] { return reported("PROVIDER", "ESTABLISHED") && reported("CONSUMER", "ESTABLISHED"); }, 120s))
      << log();

  // The link network joins the provider's database, under its alias, and
  // the consumer's service.
  const std::string db = docker::Project(provider) + "-db-1";
  EXPECT_THAT(inspect(db)["NetworkSettings"]["Networks"][net]["Aliases"].dump(), HasSubstr("\"orders-db\""));
  EXPECT_TRUE(inspect(docker::Project(consumer) + "-web-1")["NetworkSettings"]["Networks"].contains(net));

  // A table made after the grant is readable through the default
  // privileges; a client on the link network reads it as the new role and
  // cannot write.
  ASSERT_TRUE(testkit::Docker({"exec", db, "psql", "-v", "ON_ERROR_STOP=1", "-U", "postgres", "-d", "orders", "-c",
                               "CREATE TABLE items (id int PRIMARY KEY, name text); "
                               "INSERT INTO items VALUES (1, 'widget');"}));
  auto asReaderOn = [&](const std::string& network, const std::string& host, const std::string& sql) {
    return testkit::DockerTry({"run",   "--rm",       "--network",
                               network, "--label",    scope->Label(),
                               "-e",    "PGPASSWORD", testkit::kDebianImage,
                               "psql",  "-v",         "ON_ERROR_STOP=1",
                               "-h",    host,         "-U",
                               kReader, "-d",         "orders",
                               "-tAc",  sql},
                              {"PGPASSWORD=" + linkPassword});
  };
  auto asReader = [&](const std::string& sql) { return asReaderOn(net, "orders-db", sql); };
  const testkit::DockerOutcome read = asReader("SELECT name FROM items;");
  EXPECT_TRUE(read.ok()) << read.Text();
  EXPECT_EQ(TrimSpaceCopy(read.out), "widget");
  const testkit::DockerOutcome write = asReader("INSERT INTO items VALUES (2, 'gadget');");
  EXPECT_FALSE(write.ok());
  EXPECT_THAT(write.Text(), HasSubstr("permission denied for table items"));

  // Revoked: the role is gone and the client is turned away.
  serve("h2", {providerRev("rev-p2", true), consumerRev});
  // The sweep that revokes runs after both installations were applied again,
  // which on a loaded machine alone takes minutes.
  ASSERT_TRUE(eventually([&] { return reported("PROVIDER", "REVOKED"); }, 300s)) << log();
  auto roles = testkit::Docker({"exec", db, "psql", "-U", "postgres", "-d", "orders", "-tAc",
                                std::string("SELECT count(*) FROM pg_roles WHERE rolname = '") + kReader + "';"});
  EXPECT_EQ(roles.value_or(roles.error().Text()), "0");
  // Every sweep that still finds the provider revoked wires the link network
  // again for its handlers and removes it after them, so whether the network
  // exists at this moment is chance: the client asks from the provider's
  // own project network, where only the role decides.
  std::string projectNet;
  json dbNow = inspect(db);
  for (const auto& [name, _] : dbNow["NetworkSettings"]["Networks"].items()) {
    if (name != net) projectNet = name;
  }
  ASSERT_FALSE(projectNet.empty()) << dbNow.dump();
  const testkit::DockerOutcome refused = asReaderOn(projectNet, "db", "SELECT 1;");
  EXPECT_FALSE(refused.ok());
  EXPECT_THAT(refused.Text(), HasSubstr("password authentication failed for user \"orders_reader\""));

  stopAgent();
  for (const std::string& secret : {adminPassword, linkPassword}) {
    EXPECT_THAT(log(), Not(HasSubstr(secret)));
    EXPECT_THAT(allBodies(), Not(HasSubstr(secret)));
    EXPECT_THAT(inspectText(docker::Project(consumer) + "-web-1"), Not(HasSubstr(secret)));
  }
}

// ---- A private registry ----

TEST_F(RealDocker, RegistryLoginAndPullAndAWrongPassword) {
  auto reg = testkit::SharedRegistry();
  ASSERT_TRUE(reg) << reg.error().Text();
  const testkit::Registry& registry = **reg;
  auto image = registry.Push(testkit::kBusyboxImage, "tavrin-test/" + scope->ID() + "/app:1");
  ASSERT_TRUE(image) << image.error().Text();
  ASSERT_TRUE(scope->TrackImage(*image));
  ASSERT_TRUE(inspect(*image).is_null()) << "the pushed name must be pulled again";

  std::string compose = R"(services:
  app:
    image: IMAGE
    init: true
    command: ["sleep", "3600"]
    labels:
      - LABEL
)";
  compose.replace(compose.find("IMAGE"), 5, *image);
  const testkit::BundleBuilder b = bundleOf("private", "1.0.0", compose);
  const std::string wrongPassword = "wrong-" + scope->ID();
  auto withPassword = [&](const std::string& id, const std::string& password) {
    revision::Revision r = revisionOf(id, "rev-1", b, "private", "1.0.0");
    r.RegistryAuth = revision::RegistryAuth{registry.Host(), registry.User()};
    r.SecretsRef = revision::SecretsRef{sealed({{"TAVRIN_REGISTRY_PASSWORD", password}})};
    return r;
  };
  const std::string good = scope->NewInstallationID();
  serve("h1", {withPassword(good, registry.Password())});
  startAgent();

  // Logged in (in the scope's client configuration, not the machine's) and
  // pulled.
  ASSERT_TRUE(waitStatus(good, "rev-1", "READY")) << log();
  EXPECT_TRUE(hasEvent(good, "PULL", "authenticating to " + registry.Host() + " as " + registry.User()));
  EXPECT_FALSE(inspect(*image).is_null());
  const json config = json::parse(fs::ReadFile(fs::Join(scope->DockerConfig(), "config.json")).value_or("{}"));
  EXPECT_TRUE(config.value("auths", json::object()).contains(registry.Host())) << config.dump();

  // The image check of the maintenance checks reads the manifest through
  // TLS with those credentials.
  {
    ASSERT_EQ(::setenv("DOCKER_CONFIG", scope->DockerConfig().c_str(), 1), 0);
    docker::Options o;
    o.StateDir = state;
    docker::Engine engine(o);
    Status found = engine.PullImage(Context::Background(), *image);
    EXPECT_TRUE(found) << found.error().Text();
    EXPECT_FALSE(engine.PullImage(Context::Background(), registry.Host() + "/tavrin-test/none:1"));
    ::unsetenv("DOCKER_CONFIG");
  }

  // A wrong password fails the login with the registry's name; the
  // password is nowhere.
  const std::string bad = scope->NewInstallationID();
  serve("h2", {withPassword(good, registry.Password()), withPassword(bad, wrongPassword)});
  auto failed = waitStatus(bad, "rev-1", "FAILED");
  ASSERT_TRUE(failed) << log();
  // The install precheck tries the credentials before the engine does.
  EXPECT_THAT(failed->value("message", ""), ::testing::StartsWith("pre-check failed: "));
  EXPECT_THAT(failed->value("message", ""), HasSubstr("registry login failed for " + registry.Host() + ": "));
  EXPECT_THAT(failed->value("message", ""), HasSubstr("401 Unauthorized"));
  EXPECT_TRUE(hasEvent(bad, "ERROR", "registry login failed for " + registry.Host()));
  stopAgent();
  for (const std::string& secret : {registry.Password(), wrongPassword}) {
    EXPECT_THAT(log(), Not(HasSubstr(secret)));
    EXPECT_THAT(allBodies(), Not(HasSubstr(secret)));
  }
}

// ---- The engine's own answers on the tolerant paths ----

// A container of the scope that sleeps, on no network of its own.
std::string sleeper(const testkit::DockerScope& scope, const std::string& what) {
  const std::string name = scope.Name(what);
  EXPECT_TRUE(scope.TrackContainer(name));
  auto made = testkit::Docker(
      {"run", "-d", "--init", "--name", name, "--label", scope.Label(), testkit::kBusyboxImage, "sleep", "3600"});
  EXPECT_TRUE(made) << made.error().Text();
  return name;
}

TEST_F(RealDocker, RepeatedNetworkOperationsMeetTheEnginesOwnAnswers) {
  const Context ctx = Context::Background();
  const link::Docker d;
  const std::string net = scope->Name("net");
  const std::string box = sleeper(*scope, "box");
  ASSERT_TRUE(scope->TrackNetwork(net));

  // What the engine answers to each repeated operation, and the link
  // client's operation that must take that answer as done.
  struct Case {
    std::string what;
    std::vector<std::string> raw;  // the docker command, run twice
    std::string says;              // the engine's answer the second time
    std::function<Status()> tolerant;
  };
  const std::vector<Case> cases = {
      {"create", {"network", "create", net}, "already exists", [&] { return d.EnsureNetwork(ctx, net); }},
      {"connect",
       {"network", "connect", "--alias", "box-alias", net, box},
       "already exists in network",
       [&] { return d.Attach(ctx, net, box, "box-alias"); }},
      {"disconnect", {"network", "disconnect", net, box}, "is not connected", [&] { return d.Detach(ctx, net, box); }},
      {"remove", {"network", "rm", net}, "not found", [&] { return d.RemoveNetwork(ctx, net); }},
      {"disconnect from a removed network",
       {"network", "disconnect", net, box},
       "not found",
       [&] { return d.Detach(ctx, net, box); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)testkit::DockerTry(c.raw);
    const testkit::DockerOutcome again = testkit::DockerTry(c.raw);
    EXPECT_FALSE(again.ok());
    EXPECT_THAT(AsciiLower(again.Text()), HasSubstr(c.says));
    Status st = c.tolerant();
    EXPECT_TRUE(st) << st.error().Text();
  }

  // The link network's alias reaches the container: another container on
  // the network finds it by that name.
  ASSERT_TRUE(d.EnsureNetwork(ctx, net));
  ASSERT_TRUE(d.Attach(ctx, net, box, "box-alias"));
  EXPECT_THAT(inspect(box)["NetworkSettings"]["Networks"][net]["Aliases"].dump(), HasSubstr("\"box-alias\""));
  auto ping = testkit::Docker({"run", "--rm", "--network", net, "--label", scope->Label(), testkit::kBusyboxImage,
                               "ping", "-c", "1", "-W", "5", "box-alias"});
  EXPECT_TRUE(ping) << ping.error().Text();
  auto gw = d.GatewayOf(ctx, net);
  ASSERT_TRUE(gw) << gw.error().Text();
  EXPECT_FALSE(gw->address.empty());

  // The edge's attachment to a project network, twice, and its detachment,
  // twice and from a network that is gone.
  const std::string project = scope->Name("proj");
  ASSERT_TRUE(scope->TrackNetwork(project + "_default"));
  ASSERT_TRUE(testkit::Docker({"network", "create", "--label", scope->Label(), project + "_default"}));
  edge::Options eo;
  eo.StateDir = scope->Dir();
  eo.Name = box;
  eo.DockerBin = "docker";
  const edge::Edge e(eo);
  for (int i = 0; i < 2; ++i) {
    Status st = e.ConnectNetwork(ctx, project);
    EXPECT_TRUE(st) << st.error().Text();
  }
  EXPECT_TRUE(inspect(box)["NetworkSettings"]["Networks"].contains(project + "_default"));
  for (int i = 0; i < 2; ++i) {
    Status st = e.DisconnectNetwork(ctx, project);
    EXPECT_TRUE(st) << st.error().Text();
  }
  ASSERT_TRUE(testkit::Docker({"network", "rm", project + "_default"}));
  Status gone = e.DisconnectNetwork(ctx, project);
  EXPECT_TRUE(gone) << gone.error().Text();
}

}  // namespace
}  // namespace tavrin::cmd
