/*
 * Tests how Manager assembles handler requests: which record a side's endpoint and credentials
 * come from, which admin channel it gets, how each failure reads, and how resolving an outside
 * service probes, times out and stops when canceled. reqProvider and reqConsumer build the two
 * sides of one link with different capability ids, generations, aliases and params, so a test can
 * tell which side a field came from; pairOf joins them with fixed installation ids. ScriptedDocker
 * and counting ToolboxRunner functions record every docker and toolbox run, so tests can check
 * that nothing ran.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "internal/link/manager.h"
#include "internal/link/testutil_test.h"

namespace tavrin::link {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testutil::ScriptedDocker;

// Admin ref with literal user postgres and two environment keys, plus a previous-credential ref;
// the credential cases fill both from the environment.
revision::Link reqProvider() {
  revision::Link l = testkit::ProviderLink("lnk-r");
  l.CapabilityID = "cap-p";
  l.Handler = "postgres-readonly-role";
  l.Generation = 2;
  l.Alias = "db-alias";
  l.Network = "tavrin-link-r";
  l.Endpoint.Port = 5432;
  l.Peer.Project = "tavrin-cons";
  l.Peer.Network = "tavrin-cons_default";
  l.Params = {{"database", testutil::raw("\"app\"")}};
  l.AdminRef = revision::LinkAdminRef{"postgres", "DB_ADMIN_USER", "DB_ADMIN_PASSWORD"};
  l.PreviousCredentialRef = revision::LinkCredentialRef{"PREV_USER", "PREV_PASSWORD"};
  return l;
}

// Differs from the provider in every field both set, and alone carries redirect URIs.
revision::Link reqConsumer() {
  revision::Link l = testkit::ConsumerLink("lnk-r");
  l.CapabilityID = "cap-c";
  l.Handler = "metabase-database";
  l.Generation = 5;
  l.Alias = "consumer-alias";
  l.Endpoint.Service = "metabase";
  l.Peer.Project = "tavrin-prov";
  l.Params = {{"database", testutil::raw("\"other\"")}};
  l.RedirectURIs = {"https://app/cb"};
  return l;
}

detail::pair pairOf(std::optional<revision::Link> p, std::optional<revision::Link> c) {
  detail::pair out;
  out.provider = std::move(p);
  out.consumer = std::move(c);
  out.providerInstall = "inst-p";
  out.consumerInstall = "inst-c";
  return out;
}

const Credential kLinkCred{"reader", "link-pass"};

// Edge port 18081 sits on the provider's peer record, so the consumer's API client points there.
// Endpoint, alias and params come from the provider; id, capability, generation, peer, redirect
// URIs and exports stay the consumer's.
TEST(RequestAssembly, ConsumerSeesTheProvidersEndpointWithItsOwnPeer) {
  Manager m;
  revision::Link prov = reqProvider();
  prov.Peer.EdgePort = 18081;
  auto req = m.request(Context::Background(), pairOf(prov, reqConsumer()), "CONSUMER", kLinkCred, {}, reqConsumer(),
                       {{"host", "db-alias"}});
  ASSERT_TRUE(req) << req.error().Text();
  EXPECT_EQ(req->Role, "CONSUMER");
  EXPECT_EQ(req->LinkID, "lnk-r");
  EXPECT_EQ(req->CapabilityID, "cap-c");
  EXPECT_EQ(req->Generation, 5);
  EXPECT_EQ(req->Endpoint.Service, "db");
  EXPECT_EQ(req->Alias, "db-alias");
  EXPECT_EQ(req->Params, reqProvider().Params);
  EXPECT_EQ(req->Peer.Project, "tavrin-prov");
  EXPECT_EQ(req->RedirectURIs, std::vector<std::string>{"https://app/cb"});
  EXPECT_EQ(req->Exports, (Table{{"host", "db-alias"}}));
  EXPECT_FALSE(req->Toolbox.has_value());  // consumers work through the API alone
  ASSERT_TRUE(req->API.has_value());
  EXPECT_EQ(req->API->BaseURL, "http://127.0.0.1:18081");
}

// Each case runs one provider request with its own environment. The literal admin user stays
// unless DB_ADMIN_USER is non-empty, and a previous credential appears only when PREV_USER has a
// value.
TEST(RequestAssembly, CredentialsFromTheEnvironment) {
  struct Case {
    std::string name;
    Table env;
    Credential wantAdmin;
    std::optional<Credential> wantPrevious;
  };
  const std::vector<Case> cases = {
      {"literal user when the value key is missing", {{"DB_ADMIN_PASSWORD", "adm"}}, {"postgres", "adm"}, std::nullopt},
      {"literal user when the value is empty", {{"DB_ADMIN_USER", ""}}, {"postgres", ""}, std::nullopt},
      {"value replaces the literal",
       {{"DB_ADMIN_USER", "root"}, {"DB_ADMIN_PASSWORD", "x"}},
       {"root", "x"},
       std::nullopt},
      {"previous needs its user", {{"PREV_PASSWORD", "old-pass"}}, {"postgres", ""}, std::nullopt},
      {"previous with user and password",
       {{"PREV_USER", "old"}, {"PREV_PASSWORD", "old-pass"}},
       {"postgres", ""},
       Credential{"old", "old-pass"}},
      {"previous without password", {{"PREV_USER", "old"}}, {"postgres", ""}, Credential{"old", ""}},
  };
  Manager m;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto req = m.request(Context::Background(), pairOf(reqProvider(), reqConsumer()), "PROVIDER", kLinkCred, tc.env,
                         reqProvider(), {});
    ASSERT_TRUE(req) << req.error().Text();
    EXPECT_EQ(req->Admin, tc.wantAdmin);
    EXPECT_EQ(req->PreviousCredential, tc.wantPrevious);
    EXPECT_EQ(req->Credential, kLinkCred);
  }
  // With no admin ref the environment is not read at all.
  EXPECT_EQ(detail::adminFromRef(std::nullopt, {{"DB_ADMIN_PASSWORD", "x"}}), Credential{});
}

// Each step changes one input: the default image, then no image with a consumer edge port, then no
// consumer record. No step may run a toolbox or docker command, since only external providers
// probe.
TEST(RequestAssembly, ProviderChannels) {
  ScriptedDocker docker;
  Manager m;
  m.Docker.Runner = docker.Func();
  std::atomic<int> toolRuns = 0;
  m.ToolboxRunner = [&](const Context&, const dockercli::Call&) -> dockercli::Outcome {
    toolRuns++;
    return {};
  };

  // A network provider with a client image gets a toolbox on the link network.
  auto withImage = m.request(Context::Background(), pairOf(reqProvider(), reqConsumer()), "PROVIDER", kLinkCred, {},
                             reqProvider(), {});
  ASSERT_TRUE(withImage) << withImage.error().Text();
  ASSERT_TRUE(withImage->Toolbox.has_value());
  EXPECT_EQ(withImage->Toolbox->Image, "postgres:16-alpine");
  EXPECT_EQ(withImage->Toolbox->Net, "compose");
  EXPECT_EQ(withImage->Toolbox->Network, "tavrin-link-r");
  EXPECT_TRUE(withImage->Toolbox->WorkDir.empty());
  EXPECT_TRUE(static_cast<bool>(withImage->Toolbox->Runner));
  EXPECT_FALSE(withImage->API.has_value());
  EXPECT_TRUE(withImage->ConnectHost.empty());

  // Without an image: the consumer's peer edge port, or nothing at all.
  m.ToolboxImage = [](const std::string&) { return std::string(); };
  revision::Link cons = reqConsumer();
  cons.Peer.EdgePort = 18080;
  auto viaAPI =
      m.request(Context::Background(), pairOf(reqProvider(), cons), "PROVIDER", kLinkCred, {}, reqProvider(), {});
  ASSERT_TRUE(viaAPI) << viaAPI.error().Text();
  EXPECT_FALSE(viaAPI->Toolbox.has_value());
  ASSERT_TRUE(viaAPI->API.has_value());
  EXPECT_EQ(viaAPI->API->BaseURL, "http://127.0.0.1:18080");

  // Without the other side, the own peer record's edge port.
  revision::Link own = reqProvider();
  own.Peer.EdgePort = 18082;
  auto alone = m.request(Context::Background(), pairOf(own, std::nullopt), "PROVIDER", kLinkCred, {}, own, {});
  ASSERT_TRUE(alone) << alone.error().Text();
  EXPECT_EQ(alone->API->BaseURL, "http://127.0.0.1:18082");
  EXPECT_EQ(toolRuns, 0);
  EXPECT_THAT(docker.Lines(), IsEmpty());
}

// Every case must fail before any toolbox or docker run. unknownKind keeps the external transport
// so it reaches the image check, and badNetwork fails the name check in toolboxOn.
TEST(RequestAssembly, Errors) {
  revision::Link external = reqProvider();
  external.Transport = "external";
  external.Endpoint.Host = "db.example.org";
  external.AdminSealed = "c2VhbGVk";
  revision::Link noSealed = external;
  noSealed.AdminSealed = "";
  revision::Link unknownKind = external;
  unknownKind.Kind = "database/oracle";
  revision::Link badNetwork = reqProvider();
  badNetwork.Network = "--privileged";
  struct Case {
    std::string name;
    revision::Link own;
    bool withUnseal = true;
    bool unsealFails = false;
    bool withImage = true;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no image, no edge port", reqProvider(), true, false, false,
       "link lnk-r: no admin channel for kind \"database/postgres\" (no client image, no edge port)"},
      {"external without sealed admin", noSealed, true, false, true,
       "link lnk-r: external provider carries no admin credential (the platform may not hold this agent's "
       "encryption key yet)"},
      {"external without unseal", external, false, false, true, "link lnk-r: agent cannot unseal credentials"},
      {"external whose credential does not open", external, true, true, true,
       "link lnk-r: unseal external admin credential: agent has no encryption key"},
      {"external kind without client image", unknownKind, true, false, true,
       "link lnk-r: no client image for kind \"database/oracle\""},
      {"network name that docker would take for an option", badNetwork, true, false, true,
       "invalid network name \"--privileged\": only letters, digits, \".\", \"_\" and \"-\" are allowed, and it "
       "must begin with a letter, a digit or \"_\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedDocker docker;
    int toolRuns = 0;
    Manager m;
    m.Docker.Runner = docker.Func();
    m.ToolboxRunner = [&](const Context&, const dockercli::Call&) -> dockercli::Outcome {
      toolRuns++;
      return {};
    };
    // withImage false swaps in a lookup that always gives an empty image; withUnseal false leaves
    // Unseal unset, which externalAdmin reports.
    if (!tc.withImage) m.ToolboxImage = [](const std::string&) { return std::string(); };
    if (tc.withUnseal) {
      m.Unseal = [&](const std::string&) -> Result<Table> {
        if (tc.unsealFails) return Fail("agent has no encryption key");
        return Table{{"username", "admin"}, {"password", "adm-pass"}};
      };
    }
    auto req = m.request(Context::Background(), pairOf(tc.own, reqConsumer()), "PROVIDER", kLinkCred, {}, tc.own, {});
    ASSERT_FALSE(req);
    EXPECT_EQ(req.error().Text(), tc.want);
    // Nothing was resolved on the way.
    EXPECT_EQ(toolRuns, 0);
    EXPECT_THAT(docker.Lines(), IsEmpty());
  }
}

TEST(RequestAssembly, ExternalProviderIsResolvedAndProbedWhereItAnswers) {
  revision::Link ext = reqProvider();
  ext.Transport = "external";
  ext.Endpoint.Host = "";
  ext.Endpoint.Port = 5433;
  ext.Peer.Network = "tavrin-cons_default";
  ext.AdminSealed = "c2VhbGVk";

  ScriptedDocker docker;
  // The scripted inspect prints the gateway, then the subnet.
  docker.On({{"network", "inspect"}, "172.18.0.1 172.18.0.0/16\n", 0});
  std::vector<std::string> probed;
  Manager m;
  m.Docker.Runner = docker.Func();
  m.Unseal = [](const std::string& sealed) -> Result<Table> {
    EXPECT_EQ(sealed, "c2VhbGVk");
    return Table{{"username", "admin"}, {"password", "adm-pass"}};
  };
  m.ToolboxRunner = [&](const Context&, const dockercli::Call& call) -> dockercli::Outcome {
    const std::vector<std::string>& args = call.Args;
    probed.push_back(Join(args, " "));
    // Only the gateway answers.
    if (args.back() != "5433" || std::find(args.begin(), args.end(), "172.18.0.1") == args.end()) {
      return {.Exit = Fail("exit status 2")};
    }
    return {};
  };
  auto req = m.request(Context::Background(), pairOf(ext, reqConsumer()), "PROVIDER", kLinkCred, {}, ext, {});
  ASSERT_TRUE(req) << req.error().Text();
  EXPECT_EQ(req->ConnectHost, "172.18.0.1");
  EXPECT_EQ(req->Admin, (Credential{"admin", "adm-pass"}));
  ASSERT_TRUE(req->Toolbox.has_value());
  EXPECT_EQ(req->Toolbox->Network, "tavrin-cons_default");
  EXPECT_THAT(
      probed,
      ElementsAre("run --rm --network tavrin-cons_default postgres:16-alpine pg_isready -h "
                  "host.docker.internal -p 5433",
                  "run --rm --network tavrin-cons_default postgres:16-alpine pg_isready -h 172.18.0.1 -p 5433"));
  EXPECT_THAT(docker.Lines(), ElementsAre("network inspect -f {{range .IPAM.Config}}{{.Gateway}} "
                                          "{{.Subnet}}{{end}} tavrin-cons_default"));

  // Nothing answers.
  m.ToolboxRunner = [](const Context&, const dockercli::Call&) {
    return dockercli::Outcome{.Exit = Fail("exit status 2")};
  };
  auto none = m.request(Context::Background(), pairOf(ext, reqConsumer()), "PROVIDER", kLinkCred, {}, ext, {});
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Text(),
              StartsWith("link lnk-r: could not reach the database on port 5433 from a container (tried "
                         "host.docker.internal, 172.18.0.1)"));
}

// An outside service that never answers holds the sweep only as long as the
// resolution's own limit.
TEST(RequestAssembly, ResolutionHasATimeLimit) {
  // The runner sleeps until its context ends, so only the 200ms limit can finish the request. The
  // error wraps the deadline text, not the probe's exit status, and the whole call must end well
  // before the 30s sleep.
  revision::Link ext = reqProvider();
  ext.Transport = "external";
  ext.Endpoint.Host = "10.255.255.1";
  ext.AdminSealed = "c2VhbGVk";
  Manager m;
  m.ResolveTimeout = 200ms;
  m.Unseal = [](const std::string&) -> Result<Table> { return Table{}; };
  m.ToolboxRunner = [](const Context& ctx, const dockercli::Call&) -> dockercli::Outcome {
    ctx.Sleep(30s);  // a probe that hangs until it is killed
    return {.Exit = Fail(ctx.Err().value_or(Error("exit status 2")))};
  };
  const auto start = std::chrono::steady_clock::now();
  auto req = m.request(Context::Background(), pairOf(ext, reqConsumer()), "PROVIDER", kLinkCred, {}, ext, {});
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().Text(), "link lnk-r: resolve the outside service's address: context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // The sweep's own end stops it too.
  m.ResolveTimeout = 30s;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto canceled = m.request(ctx, pairOf(ext, reqConsumer()), "PROVIDER", kLinkCred, {}, ext, {});
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(Is(canceled.error(), ErrCanceled));
}

// Remote requests keep the record's own role and exports. With no image, an external record needs
// its own edge port, and a network record gets a toolbox whatever its role.
TEST(RequestAssembly, RemoteRequests) {
  Manager m;
  m.ToolboxImage = [](const std::string&) { return std::string(); };
  revision::Link rec = reqProvider();
  rec.PeerRemote = true;
  rec.Exports = {{"url", "https://remote"}};

  // Without a handler the request comes back with no channel, yet the admin is still read from the
  // environment.
  revision::Link noHandler = rec;
  noHandler.Handler = "";
  auto bare = m.remoteRequest(noHandler, kLinkCred, {{"DB_ADMIN_PASSWORD", "adm"}});
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_FALSE(bare->Toolbox.has_value());
  EXPECT_FALSE(bare->API.has_value());
  EXPECT_EQ(bare->Exports, rec.Exports);
  EXPECT_EQ(bare->Admin, (Credential{"postgres", "adm"}));
  EXPECT_EQ(bare->Role, "PROVIDER");
  EXPECT_FALSE(bare->PreviousCredential.has_value());

  revision::Link external = rec;
  external.Transport = "external";
  auto refused = m.remoteRequest(external, kLinkCred, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "link lnk-r: no admin channel for kind \"database/postgres\"");

  external.Peer.EdgePort = 9000;
  auto viaAPI = m.remoteRequest(external, kLinkCred, {});
  ASSERT_TRUE(viaAPI);
  EXPECT_EQ(viaAPI->API->BaseURL, "http://127.0.0.1:9000");

  m.ToolboxImage = DefaultToolboxImage;
  revision::Link consumerSide = reqConsumer();
  consumerSide.Transport = "network";
  consumerSide.Network = "tavrin-link-r";
  auto tool = m.remoteRequest(consumerSide, kLinkCred, {});
  ASSERT_TRUE(tool);
  ASSERT_TRUE(tool->Toolbox.has_value());  // either role
  EXPECT_EQ(tool->Toolbox->Network, "tavrin-link-r");
}

// Image choice needs the exact kind string: a different case, an added suffix or a bare family
// gives the empty string.
TEST(RequestAssembly, DefaultToolboxImages) {
  EXPECT_EQ(DefaultToolboxImage("database/postgres"), "postgres:16-alpine");
  EXPECT_EQ(DefaultToolboxImage("database/mysql"), "mariadb:10.11.7");
  EXPECT_EQ(DefaultToolboxImage("database/mongodb"), "mongo:7");
  for (const char* k : {"stock/tavrin", "budget/tavrin", "broker/solace"}) {
    EXPECT_EQ(DefaultToolboxImage(k), "curlimages/curl:8.10.1");
  }
  EXPECT_THAT(DefaultToolboxImage("storage/s3"), StartsWith("minio/mc:RELEASE."));
  for (const char* k : {"", "database/postgres16", "Database/postgres", "database", "identity/oidc"}) {
    EXPECT_EQ(DefaultToolboxImage(k), "") << k;
  }
}

}  // namespace
}  // namespace tavrin::link
