/*
 * Tests the compose edge wiring at two levels. The pure parts (label parsing and route resolution)
 * are fed compose texts directly. The EdgeWiring fixture drives apply, remove and states against a
 * fake docker binary found on PATH, and then checks the route file on disk, the docker command
 * lines the fake saw, the warnings logged and the route states. A few tests go through
 * Engine::Apply instead, to show that the engine's up short cut and its suspend reach the same
 * wiring.
 */
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/engine/docker/engine.h"
#include "internal/engine/docker/testutil_test.h"
#include "testing/bundlezip/bundlezip.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/signer/signer.h"

namespace tavrin::docker {
namespace {

using testutil::BaseRevision;
using testutil::RecordingHandler;
using testutil::TempDir;
using Wiring = std::map<std::string, detail::serviceWiring>;

TEST(ParseComposeWiring, FindsListLabelsOnly) {
  struct Case {
    std::string name;
    std::string text;
    Wiring want;
  };
  const std::vector<Case> cases = {
      {"list items, bare and quoted, at any depth",
       "services:\n"
       "  web:\n"
       "    image: nginx\n"
       "    labels:\n"
       "      - \"io.tavrin.edge.role=gateway\"\n"
       "      - 'io.tavrin.edge.port=8080'\n"
       "  admin:\n"
       "    deploy:\n"
       "      labels:\n"
       "        - io.tavrin.edge.role=admin\n"
       "  db:\n"
       "    image: postgres\n",
       {{"web", {"gateway", 8080}}, {"admin", {"admin", 0}}}},
      {"mapping form is not seen",
       "services:\n"
       "  web:\n"
       "    labels:\n"
       "      io.tavrin.edge.role: gateway\n"
       "      io.tavrin.edge.port: \"8080\"\n",
       {}},
      {"a service indented by four spaces is no service",
       "services:\n"
       "    web:\n"
       "      labels:\n"
       "        - io.tavrin.edge.role=gateway\n",
       {}},
      {"labels outside the services block are ignored",
       "x-common:\n"
       "  web:\n"
       "    labels:\n"
       "      - io.tavrin.edge.role=gateway\n"
       "services:\n"
       "  api:\n"
       "    labels:\n"
       "      - io.tavrin.edge.port=9000\n"
       "volumes:\n"
       "  data:\n"
       "    labels:\n"
       "      - io.tavrin.edge.role=files\n",
       {{"api", {"", 9000}}}},
      {"a port that is no number is ignored and the role kept; the order of labels does not matter",
       "services:\n"
       "  web:\n"
       "    labels:\n"
       "      - io.tavrin.edge.port=80a\n"
       "      - io.tavrin.edge.role=gateway\n"
       "  api:\n"
       "    labels:\n"
       "      - io.tavrin.edge.port=+9000\n"
       "      - io.tavrin.edge.role=api\n",
       {{"web", {"gateway", 0}}, {"api", {"api", 9000}}}},
      {"comments and blank lines are skipped",
       "# services of the shop\n"
       "services:\n"
       "\n"
       "  # web:\n"
       "  web:\n"
       "    labels:\n"
       "      # - io.tavrin.edge.role=old\n"
       "      - io.tavrin.edge.role=gateway\n"
       "   \n"
       "      - io.tavrin.edge.port=8080\n",
       {{"web", {"gateway", 8080}}}},
      {"a line that begins with a tab ends the block",
       "services:\n"
       "\tweb:\n"
       "  api:\n"
       "    labels:\n"
       "      - io.tavrin.edge.role=api\n",
       {}},
      {"CRLF line ends",
       "services:\r\n  web:\r\n    labels:\r\n      - io.tavrin.edge.role=gateway\r\n      - "
       "io.tavrin.edge.port=8080\r\n",
       {{"web", {"gateway", 8080}}}},
  };
  // Each case is compared as a whole map; the case name in the failure message tells which one
  // broke.
  for (const auto& c : cases) EXPECT_EQ(detail::parseComposeWiring(c.text), c.want) << c.name;
}

// web has a role and a port, admin has a role but no port, api has both, and no service carries
// the docs role; the tests below lean on these gaps.
const std::string kCompose =
    "services:\n"
    "  web:\n"
    "    image: nginx\n"
    "    labels:\n"
    "      - io.tavrin.edge.role=gateway\n"
    "      - io.tavrin.edge.port=8080\n"
    "  admin:\n"
    "    image: admin\n"
    "    labels:\n"
    "      - io.tavrin.edge.role=admin\n"
    "  api:\n"
    "    image: api\n"
    "    labels:\n"
    "      - io.tavrin.edge.role=api\n"
    "      - io.tavrin.edge.port=9000\n";

revision::Domain domain(std::string host, std::string role, std::string tls) {
  revision::Domain d;
  d.Host = std::move(host);
  d.Role = std::move(role);
  d.TLS = std::move(tls);
  return d;
}

// Routes and skips both follow domain order. The BYO route passes resolution unchanged, because
// certificates are attached only later in apply. admin lacks a port and docs lacks a service.
TEST(ResolveRouteSet, RoutesAndSkipsInDomainOrder) {
  auto rev = BaseRevision();
  rev.Domains = {domain("shop.example", "gateway", "NONE"), domain("admin.example", "admin", "NONE"),
                 domain("docs.example", "docs", "ACME"), domain("api.example", "api", "BYO")};
  auto set = detail::resolveRouteSet(rev, kCompose);
  ASSERT_EQ(set.Routes.size(), 2u);
  EXPECT_EQ(set.Routes[0].Host, "shop.example");
  EXPECT_EQ(set.Routes[0].ServiceContainer, "tavrin-3f2a9c1b-web-1");
  EXPECT_EQ(set.Routes[0].Port, 8080);
  EXPECT_EQ(set.Routes[0].TLS, "NONE");
  EXPECT_EQ(set.Routes[1].Host, "api.example");
  EXPECT_EQ(set.Routes[1].TLS, "BYO");
  EXPECT_EQ(set.Skipped, (std::vector<detail::skippedRoute>{
                             {"admin.example", "service \"admin\" has no io.tavrin.edge.port label"},
                             {"docs.example", "no service labeled io.tavrin.edge.role=docs"},
                         }));
}

// Comparison is exact, so "Gateway" does not match the gateway label.
TEST(ResolveRouteSet, ARoleIsMatchedByteForByte) {
  auto rev = BaseRevision();
  rev.Domains = {domain("shop.example", "Gateway", "NONE")};
  auto set = detail::resolveRouteSet(rev, kCompose);
  EXPECT_TRUE(set.Routes.empty());
  EXPECT_EQ(set.Skipped,
            (std::vector<detail::skippedRoute>{{"shop.example", "no service labeled io.tavrin.edge.role=Gateway"}}));
}

// The engine with an edge whose `docker` is the fake, and a bundle directory
// holding only a compose file (the wiring reads nothing else).
class EdgeWiring : public ::testing::Test {
 protected:
  // Until a test sets its own scenario, inspect fails, so the first wiring with a route sees
  // inspect, then run, then network connect. The edge starts without an ACME e-mail.
  void SetUp() override {
    ASSERT_TRUE(fake.ok());
    // No edge container yet: inspection fails, so it is run.
    fake.SetScenario({.rules = {fakedocker::Prefix({"inspect"}, fakedocker::Fail(1, "Error: No such object"))}});
    encKey = crypto::X25519GenerateKey().value();
    opts.StateDir = state.path();
    opts.EncKey = encKey;
    opts.Log = log::Logger(logs);
    UseEdge("");
    rev = BaseRevision();
    dir = E().BundleDir(rev);
    ASSERT_TRUE(fs::MkdirAll(dir, 0755));
    WriteCompose(kCompose);
  }

  // Swapping the edge also drops the engine, so the next E() builds one with the new edge.
  void UseEdge(std::string acmeEmail) {
    opts.Edge = testutil::TestEdge(state.path(), std::move(acmeEmail));
    Reopen();
  }

  // The engine built from the options, built anew after Reopen (the options
  // are fixed for an engine's life). The wiring under test reads the
  // options as they are.
  Engine& E() {
    if (!engine) engine = std::make_unique<Engine>(opts);
    return *engine;
  }
  void Reopen() { engine.reset(); }

  // The wiring as an apply does it, with the revision's secrets opened by
  // the key the options hold now.
  Status Wire(const revision::Revision& r) {
    // The secrets are opened with whatever key opts holds at call time, so changing opts.EncKey
    // after Seal makes them fail to open.
    return wiring.apply(Context::Background(), r, engine::Secrets::Open(r, opts.EncKey), dir);
  }

  // Each call builds a fresh Session from the fixture's revision.
  void Remove() {
    wiring.remove(Context::Background(), detail::Session(opts, rev, engine::Secrets::Open(rev, opts.EncKey)));
  }

  // A staged, signed bundle that is applied and running: the engine's up
  // takes its short cut straight to the wiring.
  void StageForTheShortCut() {
    // The bundle is signed with a fresh key whose public half goes into opts, and the revision is
    // marked applied; ps then reports web as running, so Apply takes the short cut instead of a
    // full up.
    auto signer = testkit::Signer::Generate();
    testkit::BundleBuilder builder{"shop", "1.0.0"};
    builder.AddFile("compose.yaml", kCompose);
    ASSERT_TRUE(builder.WriteDir(dir, signer.PrivateKey()));
    opts.ReleasePub = signer.PublicKey();
    Reopen();
    ASSERT_TRUE(detail::writeApplied(E().InstallDir(rev), rev));
    fake.On(
        fakedocker::Regex(R"(ps -a --format json$)", fakedocker::Out(testutil::PsLines({{"web", "running", "", 0}}))));
  }

  void WriteCompose(const std::string& text) { ASSERT_TRUE(fs::WriteFile(dir + "/compose.yaml", text, 0644)); }

  // Replaces the revision's secrets with a new set sealed to the public half of encKey; earlier
  // secrets are not merged.
  void Seal(const std::map<std::string, std::string>& secrets) {
    rev.SecretsRef =
        revision::SecretsRef{testkit::SealSecrets(secrets, crypto::X25519PublicKey(encKey).value()).value()};
  }

  // The route file path under the state directory, one file per installation id.
  std::string RouteFile() const { return state.path() + "/edge/dynamic/" + rev.InstallationID + ".yml"; }

  // The route states as the wiring under test reports them.
  std::vector<transport::RouteStatus> States() {
    // An empty list on failure keeps comparisons going while the EXPECT marks the test failed.
    auto r = wiring.states(rev);
    EXPECT_TRUE(r.has_value()) << "no route states";
    return r.value_or(std::vector<transport::RouteStatus>{});
  }

  // The route states as the engine reports them.
  std::vector<transport::RouteStatus> EngineStates() {
    auto r = E().RouteStates(Context::Background(), rev);
    EXPECT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->has_value()) << "no route states";
    return r && r->has_value() ? **r : std::vector<transport::RouteStatus>{};
  }

  std::vector<std::string> CallLines() const {
    std::vector<std::string> out;
    for (const auto& c : fake.Calls()) out.push_back(c.Line());
    return out;
  }

  // Matches a prefix of the joined command line that the fake recorded.
  bool Called(std::string_view prefix) const {
    for (const auto& l : CallLines()) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }

  // Returns every record with exactly this message, in log order.
  std::vector<RecordingHandler::Rec> Warnings(const std::string& message) const {
    std::vector<RecordingHandler::Rec> out;
    for (const auto& r : logs->Records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }

  fakedocker::FakeDocker fake;
  TempDir state;
  Bytes encKey;
  Options opts;
  std::unique_ptr<Engine> engine;
  // opts is declared above, so it is built before the wiring that is handed it.
  detail::EdgeWiring wiring{opts};
  std::shared_ptr<RecordingHandler> logs = std::make_shared<RecordingHandler>();
  revision::Revision rev;
  std::string dir;
};

// No states exist before the first wiring. Afterwards the route uses the plain web entry point
// with no TLS, exactly three docker calls are made, and nothing is logged.
TEST_F(EdgeWiring, PublishesARouteAndAttachesTheEdge) {
  rev.Domains = {domain("shop.example", "gateway", "NONE")};
  EXPECT_FALSE(wiring.states(rev).has_value()) << "not wired yet";

  ASSERT_TRUE(Wire(rev));

  auto file = fs::ReadFile(RouteFile()).value();
  EXPECT_NE(file.find("rule: \"Host(`shop.example`)\"\n      entryPoints: [\"web\"]"), std::string::npos) << file;
  EXPECT_NE(file.find("url: \"http://tavrin-3f2a9c1b-web-1:8080\""), std::string::npos) << file;
  EXPECT_EQ(file.find("tls"), std::string::npos) << file;

  auto lines = CallLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("inspect -f ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("run -d --name tavrin-edge ")) << lines[1];
  EXPECT_EQ(lines[2], "network connect tavrin-3f2a9c1b_default tavrin-edge");

  // The status fields read host, routed, reason, insecure, as the cases throughout show.
  EXPECT_EQ(States(), (std::vector<transport::RouteStatus>{{"shop.example", true, "", false}}));
  EXPECT_TRUE(logs->Records().empty());
}

TEST_F(EdgeWiring, ARunningEdgeWithTheSameSettingsIsLeftAlone) {
  // inspect answers with the edge's desired hash and a running flag, so the edge is neither rerun
  // nor removed, yet the network is still connected.
  fake.SetScenario({.rules = {fakedocker::Prefix({"inspect"}, fakedocker::Out(opts.Edge->DesiredHash() + " true\n"))}});
  rev.Domains = {domain("shop.example", "gateway", "NONE")};
  ASSERT_TRUE(Wire(rev));
  EXPECT_FALSE(Called("run "));
  EXPECT_FALSE(Called("rm "));
  EXPECT_TRUE(Called("network connect "));
}

TEST_F(EdgeWiring, SkippedDomainsAreReportedWithTheirReasons) {
  rev.Domains = {domain("shop.example", "gateway", "NONE"), domain("admin.example", "admin", "NONE"),
                 domain("docs.example", "docs", "NONE")};
  ASSERT_TRUE(Wire(rev));
  // States come in domain order; only the two skipped hosts are warned about.
  EXPECT_EQ(States(), (std::vector<transport::RouteStatus>{
                          {"shop.example", true, "", false},
                          {"admin.example", false, "service \"admin\" has no io.tavrin.edge.port label", false},
                          {"docs.example", false, "no service labeled io.tavrin.edge.role=docs", false},
                      }));
  auto warns = Warnings("edge route skipped");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0].attrs["host"], "admin.example");
  EXPECT_EQ(warns[0].attrs["reason"], "service \"admin\" has no io.tavrin.edge.port label");
  EXPECT_EQ(warns[0].attrs["installation"], rev.InstallationID);
}

TEST_F(EdgeWiring, NoRouteLeftEmptiesTheRouteFileWithoutStartingTheEdge) {
  rev.Domains = {domain("shop.example", "gateway", "NONE")};
  ASSERT_TRUE(Wire(rev));
  fake.ClearCalls();

  // The port label is gone.
  WriteCompose("services:\n  web:\n    labels:\n      - io.tavrin.edge.role=gateway\n");
  // The second wiring has no route left, so apply empties the route file without any docker call,
  // and the state carries the new reason.
  ASSERT_TRUE(Wire(rev));
  EXPECT_EQ(fs::ReadFile(RouteFile()).value(), "# routes removed\n");
  EXPECT_TRUE(fake.Calls().empty());
  EXPECT_EQ(States(), (std::vector<transport::RouteStatus>{
                          {"shop.example", false, "service \"web\" has no io.tavrin.edge.port label", false}}));
}

TEST_F(EdgeWiring, ARevisionWithoutDomainsEmptiesAnEarlierRouteFile) {
  rev.Domains = {domain("shop.example", "gateway", "NONE")};
  ASSERT_TRUE(Wire(rev));
  fake.ClearCalls();

  rev.Domains.clear();
  // With no domains, apply goes straight to emptying the route file; record is not called and
  // states returns nothing.
  ASSERT_TRUE(Wire(rev));
  EXPECT_EQ(fs::ReadFile(RouteFile()).value(), "# routes removed\n");
  EXPECT_TRUE(fake.Calls().empty());
  // Nothing to report for a revision without domains.
  EXPECT_FALSE(wiring.states(rev).has_value());

  // An installation that never had a route file gets none.
  auto other = BaseRevision();
  other.InstallationID = "7a7a7a7a-0000";
  // Emptying an installation that never had a route file creates none.
  ASSERT_TRUE(Wire(other));
  EXPECT_FALSE(fs::Exists(state.path() + "/edge/dynamic/7a7a7a7a-0000.yml"));
  EXPECT_TRUE(fake.Calls().empty());
}

TEST_F(EdgeWiring, RouteStatesComeOnlyFromThisProcess) {
  rev.Domains = {domain("shop.example", "gateway", "NONE")};
  // A route file from an earlier run says nothing about this one.
  ASSERT_TRUE(fs::MkdirAll(state.path() + "/edge/dynamic", 0755));
  ASSERT_TRUE(fs::WriteFile(RouteFile(), "http:\n  routers:\n", 0644));
  // Route states live only in memory, so a file left from an earlier run yields nothing.
  auto before = E().RouteStates(Context::Background(), rev);
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->has_value());
}

TEST_F(EdgeWiring, RefusedHostsAreNotRoutedWhileTheOthersPublish) {
  rev.Domains = {domain("shop.example", "gateway", "NONE"), domain("evil`) || Host(`x", "api", "NONE"),
                 domain("api.example", "api", "NONE")};
  // The host with backticks fails CheckRoute on its own; the other two are still written, and only
  // the refused one is warned about.
  ASSERT_TRUE(Wire(rev));
  auto file = fs::ReadFile(RouteFile()).value();
  EXPECT_NE(file.find("Host(`shop.example`)"), std::string::npos) << file;
  EXPECT_NE(file.find("Host(`api.example`)"), std::string::npos) << file;
  EXPECT_EQ(file.find("evil"), std::string::npos) << file;

  auto states = States();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_TRUE(states[0].Routed);
  EXPECT_FALSE(states[1].Routed);
  EXPECT_TRUE(states[1].Reason.starts_with("invalid host \"evil`) || Host(`x\"")) << states[1].Reason;
  EXPECT_TRUE(states[2].Routed);
  EXPECT_EQ(Warnings("edge route skipped").size(), 1u);
}

TEST_F(EdgeWiring, ServiceNamesThatCannotNameAContainerAreRefused) {
  WriteCompose(
      "services:\n"
      "  web:\n"
      "    labels:\n"
      "      - io.tavrin.edge.role=gateway\n"
      "      - io.tavrin.edge.port=8080\n"
      "  \"we b\":\n"
      "    labels:\n"
      "      - io.tavrin.edge.role=api\n"
      "      - io.tavrin.edge.port=9000\n");
  rev.Domains = {domain("shop.example", "gateway", "NONE"), domain("api.example", "api", "NONE")};
  // The quoted service name gives a container name with quotes and a space, which CheckRoute
  // refuses.
  ASSERT_TRUE(Wire(rev));
  auto states = States();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_TRUE(states[0].Routed);
  EXPECT_FALSE(states[1].Routed);
  EXPECT_TRUE(states[1].Reason.starts_with("invalid service container")) << states[1].Reason;
}

TEST_F(EdgeWiring, HostsWhoseRouterNamesClashAreNotRouted) {
  // "a.example" and "a-example" sanitize alike; the second in host order
  // is refused by the route file.
  rev.Domains = {domain("a.example", "gateway", "NONE"), domain("a-example", "api", "NONE")};
  ASSERT_TRUE(Wire(rev));
  auto states = States();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_TRUE(states[0].Routed != states[1].Routed);
  for (const auto& s : states) {
    if (!s.Routed) {
      EXPECT_NE(s.Reason.find("clashes"), std::string::npos) << s.Reason;
    }
  }

  // The same host twice is still routed.
  rev.Domains = {domain("shop.example", "gateway", "NONE"), domain("shop.example", "api", "NONE")};
  // Whatever the route file does with the second route, the count in apply keeps a host routed
  // while one of its routes survives.
  ASSERT_TRUE(Wire(rev));
  EXPECT_EQ(States(), (std::vector<transport::RouteStatus>{{"shop.example", true, "", false},
                                                           {"shop.example", true, "", false}}));
}

TEST_F(EdgeWiring, AnInstallationIdThatCannotNameARouteFileRoutesNothing) {
  rev.InstallationID = "abcdefgh x";
  rev.Domains = {domain("shop.example", "gateway", "NONE")};
  // The id with a space fails CheckInstallationId, so every domain is skipped with that reason, no
  // docker call is made and no route file is written.
  ASSERT_TRUE(Wire(rev));
  auto states = States();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_FALSE(states[0].Routed);
  EXPECT_EQ(states[0].Reason, "invalid installation id \"abcdefgh x\"");
  EXPECT_TRUE(fake.Calls().empty());
  EXPECT_TRUE(fs::ReadDir(state.path() + "/edge/dynamic").value_or(std::vector<std::string>{}).empty());
}

TEST_F(EdgeWiring, BringYourOwnCertificateWaitsForItsPairThenServesHTTPS) {
  rev.Domains = {domain("api.example", "api", "BYO")};
  Seal({{"DB_PASSWORD", "pg-secret-123"}});
  // Without a certificate pair the route is skipped as waiting, and with no route left the edge is
  // never run.
  ASSERT_TRUE(Wire(rev));
  EXPECT_EQ(States(), (std::vector<transport::RouteStatus>{{"api.example", false, "waiting for certificate", false}}));
  EXPECT_FALSE(Called("run ")) << "no route, no edge";

  Seal({{"TAVRIN_TLS_API_CRT", "-----BEGIN CERTIFICATE-----\nabc\n"}, {"TAVRIN_TLS_API_KEY", "-----BEGIN KEY-----\n"}});
  // Once the pair is sealed, both files are written with mode 0600 and the route uses the secure
  // entry point with its certFile.
  ASSERT_TRUE(Wire(rev));
  const std::string certs = state.path() + "/edge/certs/";
  const std::string base = "3F2A9C1B-77D0-4E0A-9C4B-0F1E2D3C4B5A-api";
  EXPECT_EQ(fs::ReadFile(certs + base + ".crt").value(), "-----BEGIN CERTIFICATE-----\nabc\n");
  EXPECT_EQ(fs::ReadFile(certs + base + ".key").value(), "-----BEGIN KEY-----\n");
  EXPECT_EQ(fs::Mode(certs + base + ".crt").value(), 0600u);
  EXPECT_EQ(fs::Mode(certs + base + ".key").value(), 0600u);
  auto file = fs::ReadFile(RouteFile()).value();
  EXPECT_NE(file.find("entryPoints: [\"websecure\"]"), std::string::npos) << file;
  EXPECT_NE(file.find("certFile: \"/certs/" + base + ".crt\""), std::string::npos) << file;
  EXPECT_EQ(States(), (std::vector<transport::RouteStatus>{{"api.example", true, "", false}}));

  // Gone from the secrets: the files of the earlier wiring go too.
  Seal({{"DB_PASSWORD", "pg-secret-123"}});
  // The wiring starts by removing the installation's certificates, so dropping the pair from the
  // secrets deletes the files.
  ASSERT_TRUE(Wire(rev));
  EXPECT_FALSE(fs::Exists(certs + base + ".crt"));
  EXPECT_FALSE(fs::Exists(certs + base + ".key"));
}

TEST_F(EdgeWiring, SecretsThatDoNotOpenFailTheWiring) {
  rev.Domains = {domain("api.example", "api", "BYO")};
  Seal({{"TAVRIN_TLS_API_CRT", "c"}, {"TAVRIN_TLS_API_KEY", "k"}});
  // A fresh key cannot open secrets sealed to the old one; the failure comes from
  // attachCertificates and fails the whole wiring.
  opts.EncKey = crypto::X25519GenerateKey().value();
  auto st = Wire(rev);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("unseal secrets: ")) << st.error().Text();
}

TEST_F(EdgeWiring, AcmeWithAndWithoutAnEmail) {
  rev.Domains = {domain("shop.example", "gateway", "ACME")};

  // No e-mail: plain HTTP, one warning, reported routed and insecure.
  ASSERT_TRUE(Wire(rev));
  auto file = fs::ReadFile(RouteFile()).value();
  EXPECT_EQ(file.find("certResolver"), std::string::npos) << file;
  auto warns = Warnings("ACME requested but no --acme-email configured; serving plain HTTP");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].attrs["host"], "shop.example");
  // Routed but insecure, because acmeDowngraded holds for an edge without an e-mail.
  EXPECT_EQ(States(), (std::vector<transport::RouteStatus>{{"shop.example", true, "", true}}));

  // With an e-mail: the resolver serves it over HTTPS.
  UseEdge("ops@shop.example");
  // The edge now has an e-mail: the route uses the resolver, the warning count stays at one, and
  // insecure turns false.
  ASSERT_TRUE(Wire(rev));
  file = fs::ReadFile(RouteFile()).value();
  EXPECT_NE(file.find("certResolver: le"), std::string::npos) << file;
  EXPECT_EQ(Warnings("ACME requested but no --acme-email configured; serving plain HTTP").size(), 1u);
  EXPECT_EQ(States(), (std::vector<transport::RouteStatus>{{"shop.example", true, "", false}}));
}

TEST_F(EdgeWiring, EdgeFailuresFailTheWiringButKeepTheRecordedSkips) {
  fake.SetScenario({.rules = {fakedocker::Prefix({"inspect"}, fakedocker::Fail(1, "Error: No such object")),
                              fakedocker::Prefix({"run"}, fakedocker::Fail(125, "port 80 already in use"))}});
  rev.Domains = {domain("shop.example", "gateway", "NONE"), domain("docs.example", "docs", "NONE")};
  // run fails, so EnsureEdge fails. The skips were recorded before that, so the states still show
  // both hosts.
  auto st = Wire(rev);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "ensure edge: start edge container: exit status 125: port 80 already in use");
  EXPECT_EQ(States(), (std::vector<transport::RouteStatus>{
                          {"shop.example", true, "", false},
                          {"docs.example", false, "no service labeled io.tavrin.edge.role=docs", false}}));

  // The new scenario no longer fails inspect or run, so the failure reaches network connect.
  fake.SetScenario({.rules = {fakedocker::Prefix({"network", "connect"}, fakedocker::Fail(1, "network gone"))}});
  st = Wire(rev);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "connect edge network: exit status 1: network gone");

  ASSERT_TRUE(fs::Remove(dir + "/compose.yaml"));
  // Without the compose file the read fails before anything is resolved.
  st = Wire(rev);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("read compose for edge wiring: ")) << st.error().Text();
}

TEST_F(EdgeWiring, WithoutAnEdgeNothingHappens) {
  opts.Edge.reset();
  rev.Domains = {domain("shop.example", "gateway", "NONE")};
  // With no edge, apply and remove return at once: no docker calls, no edge directory and no
  // states.
  ASSERT_TRUE(Wire(rev));
  Remove();
  EXPECT_TRUE(fake.Calls().empty());
  EXPECT_FALSE(fs::Exists(state.path() + "/edge"));
  EXPECT_FALSE(wiring.states(rev).has_value());
}

TEST_F(EdgeWiring, SuspendRemovesTheRoutesAndKeepsTheStates) {
  rev.Domains = {domain("api.example", "api", "BYO")};
  Seal({{"TAVRIN_TLS_API_CRT", "c"}, {"TAVRIN_TLS_API_KEY", "k"}});
  StageForTheShortCut();
  // The BYO pair lets the route publish through the engine's short cut.
  auto applied = E().Apply(Context::Background(), rev);
  ASSERT_FALSE(applied.Err) << applied.Err->Text();
  ASSERT_EQ(EngineStates(), (std::vector<transport::RouteStatus>{{"api.example", true, "", false}}));
  fake.ClearCalls();

  auto suspend = rev;
  suspend.Action = "SUSPEND";
  // Suspend goes through remove: the route file is emptied, the certificates are deleted and the
  // network is disconnected, while the recorded states are left as they were.
  auto r = E().Apply(Context::Background(), suspend);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(fs::ReadFile(RouteFile()).value(), "# routes removed\n");
  EXPECT_TRUE(fs::ReadDir(state.path() + "/edge/certs").value().empty());
  EXPECT_TRUE(Called("network disconnect tavrin-3f2a9c1b_default tavrin-edge"));
  // The states of the last wiring stay until the next one.
  EXPECT_EQ(EngineStates(), (std::vector<transport::RouteStatus>{{"api.example", true, "", false}}));
}

TEST_F(EdgeWiring, RemovalFailuresAreOnlyLoggedScrubbed) {
  Seal({{"DB_PASSWORD", "pg-secret-123"}});
  fake.SetScenario({.rules = {fakedocker::Prefix({"network", "disconnect"},
                                                 fakedocker::Fail(1, "daemon said pg-secret-123 is wrong"))}});
  // A route file that cannot be replaced: a directory in its place.
  ASSERT_TRUE(fs::MkdirAll(RouteFile(), 0755));
  ASSERT_TRUE(fs::WriteFile(RouteFile() + "/x", "", 0644));

  // Remove logs each failure and goes on; the secret value in the daemon's message is scrubbed to
  // *** before it is logged.
  Remove();
  auto config = Warnings("remove edge config");
  ASSERT_EQ(config.size(), 1u);
  EXPECT_EQ(config[0].attrs["installation"], rev.InstallationID);
  auto net = Warnings("disconnect edge network");
  ASSERT_EQ(net.size(), 1u);
  EXPECT_EQ(net[0].attrs["error"], "exit status 1: daemon said *** is wrong");
  EXPECT_EQ(net[0].attrs["installation"], rev.InstallationID);
}

TEST_F(EdgeWiring, TheShortCutOfUpWiresTheRoutes) {
  StageForTheShortCut();
  rev.Domains = {domain("shop.example", "gateway", "NONE")};

  // The short cut skips a full up but still wires the routes and connects the edge to the project
  // network.
  auto r = E().Apply(Context::Background(), rev);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_TRUE(Called("network connect tavrin-3f2a9c1b_default tavrin-edge"));
  EXPECT_EQ(EngineStates(), (std::vector<transport::RouteStatus>{{"shop.example", true, "", false}}));

  // An edge failure there is quoted without the revision's secrets.
  Seal({{"DB_PASSWORD", "pg-secret-123"}});
  fake.SetScenario({.rules = {
                        fakedocker::Regex(R"(ps -a --format json$)",
                                          fakedocker::Out(testutil::PsLines({{"web", "running", "", 0}}))),
                        fakedocker::Prefix({"network", "connect"}, fakedocker::Fail(1, "bad pg-secret-123")),
                    }});
  // The error from the short cut's wiring is returned with the sealed secret value scrubbed out.
  r = E().Apply(Context::Background(), rev);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "connect edge network: exit status 1: bad ***");
}

}  // namespace
}  // namespace tavrin::docker
