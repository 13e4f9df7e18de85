// The link manager as the wiring builds it: the per-poll manager of the links
// step, the default sweeper of the poll steps, and the manager behind the
// compose engine's link teardown.
#include "cmd/agent/links_wiring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/agent/wiring.h"
#include "internal/base/strings.h"
#include "internal/engine/docker/engine.h"
#include "internal/link/provision.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/loopkit/loop_fixture.h"
#include "testing/testutil/links.h"

namespace tavrin::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Uses the loop fixture's platform, base parts and state directory, and adds a fake docker whose
// recorded calls the tests inspect.
class LinksWiringTest : public agentloop::loopFixture {
 protected:
  void SetUp() override {
    loopFixture::SetUp();
    // A fake docker that failed to start would make every docker-call assertion meaningless, so
    // setup stops here.
    ASSERT_TRUE(docker.ok());
  }
  // Collects, in order, the bodies of the status POSTs for one link id, and fails the test if any
  // request's signature did not verify.
  std::vector<std::string> linkBodies(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& r : platform.RequestsTo("POST", "/agent/v1/links/" + id + "/status")) {
      EXPECT_TRUE(r.verified) << r.verify_error;
      out.push_back(r.body);
    }
    return out;
  }

  fakedocker::FakeDocker docker;
};

TEST_F(LinksWiringTest, PollManagerIsBuiltFromTheLoopsParts) {
  agentloop::LinkSweepSetup s;
  s.StateDir = dir;
  s.Reporter = base.client.get();
  s.Log = base.log;
  s.Meter = base.meter.get();
  s.EnvFor = [](const std::string& id) -> Result<agentloop::EnvTable> { return agentloop::EnvTable{{"ID", id}}; };
  // An unseal that always fails, so its error text identifies this exact function on the built
  // manager.
  s.Unseal = [](const std::string& sealed) -> Result<agentloop::EnvTable> { return Fail("cannot open " + sealed); };

  link::Manager m = newLinkManager(s);
  EXPECT_EQ(m.StateDir, dir);
  EXPECT_EQ(m.Log.handler(), base.log.handler());
  EXPECT_EQ(m.Meter, base.meter.get());
  ASSERT_TRUE(m.ToolboxImage);
  // A known kind maps to its image, and a near-miss kind maps to the empty string.
  EXPECT_EQ(m.ToolboxImage("database/postgres"), "postgres:16-alpine");
  EXPECT_EQ(m.ToolboxImage("database/postgresql"), "");
  ASSERT_TRUE(m.EnvFor);
  EXPECT_EQ(m.EnvFor("inst-1").value(), (agentloop::EnvTable{{"ID", "inst-1"}}));
  ASSERT_TRUE(m.Unseal);
  EXPECT_EQ(m.Unseal("box").error().Text(), "cannot open box");
  // The docker command line, the default probe interval, the system clock
  // and this agent's handlers.
  EXPECT_FALSE(m.Docker.Runner);
  EXPECT_FALSE(m.ToolboxRunner);
  EXPECT_EQ(m.ProbeInterval, Duration(0));
  EXPECT_FALSE(m.Now);
  EXPECT_EQ(m.Handlers, nullptr);

  // Reports go out as signed POSTs of their JSON form; a refusal comes back
  // as an error, so that the manager knows it was not delivered.
  ASSERT_NE(m.Reporter, nullptr);
  link::StatusReport r;
  r.Role = "PROVIDER";
  r.State = "ESTABLISHED";
  r.Generation = 3;
  r.Exports = {{"host", "db"}};
  ASSERT_TRUE(m.Reporter->PostLinkStatus(Context::Background(), "lnk-1", r));
  // After one successful post, the platform is scripted to refuse the next with a 500, so the
  // reporter must return false.
  platform.Script("POST", "/agent/v1/links/lnk-1/status", {testkit::Answer::Refuse(500, "down")});
  EXPECT_FALSE(m.Reporter->PostLinkStatus(Context::Background(), "lnk-1", r));
  // Both the delivered post and the refused post reach the platform, each with the same marshalled
  // body.
  EXPECT_THAT(linkBodies("lnk-1"), ElementsAre(link::MarshalStatusReport(r), link::MarshalStatusReport(r)));

  // Without a client the manager gets no reporter at all.
  s.Reporter = nullptr;
  EXPECT_EQ(newLinkManager(s).Reporter, nullptr);
}

// Unless told otherwise, the links step sweeps with this agent's manager.
TEST_F(LinksWiringTest, PollStepsSweepWithTheLinkManager) {
  revision::Revision rev = agentloop::composeRev("inst-1", "rev-1");
  revision::Link consumer;
  consumer.LinkID = "lnk-7";
  consumer.Role = "CONSUMER";
  consumer.Kind = "database/postgres";
  consumer.Generation = 5;
  // A consumer link with generation 5 and no provider for it.
  rev.Links = {consumer};

  config::Config cfg;
  cfg.StateDir = dir;
  auto steps = newPollSteps(Context::Background(), base, wiredEngine(eng), cfg, env, runOptions{}, nullptr);
  agentloop::LinksStep* links = nullptr;
  for (const auto& step : steps) {
    // Keeps the last LinksStep found among the steps.
    if (auto* l = dynamic_cast<agentloop::LinksStep*>(step.get())) links = l;
  }
  ASSERT_NE(links, nullptr);
  // Reconciles one installation directly instead of running a full poll.
  links->reconcileLinks(Context::Background(), {{"inst-1", rev}});
  // With no peer, the consumer reports ESTABLISHING with its own generation, so the step's sweeper
  // posted through this agent's client.
  EXPECT_THAT(linkBodies("lnk-7"),
              ElementsAre(R"({"role":"CONSUMER","state":"ESTABLISHING","generation":5,"message":"waiting for peer"})"));
}

// A provider link as the teardown test removes it: a handler, a network, an endpoint port, a
// database parameter and an admin reference whose last field matches the ADMIN_PASSWORD key in
// that test's environment table.
revision::Link removedProvider() {
  revision::Link l = testkit::ProviderLink("lnk-9");
  l.Handler = "postgres-readonly-role";
  l.Generation = 4;
  l.Alias = "db-alias";
  l.Network = "tavrin-link-9";
  l.Endpoint.Port = 5432;
  l.Params = {{"database", revision::RawJSON{"\"shop\""}}};
  l.AdminRef = revision::LinkAdminRef{"postgres", "", "ADMIN_PASSWORD"};
  return l;
}

// The compose engine's link teardown revokes and forgets the links of a
// removed installation through the link manager.
TEST_F(LinksWiringTest, ComposeEngineTearsDownTheLinksOfARemovedInstallation) {
  config::Config cfg;
  cfg.StateDir = dir;
  auto built = newDockerEngine(Context::Background(), base, cfg, env);
  ASSERT_TRUE(built) << built.error().Text();
  auto* compose = dynamic_cast<docker::Engine*>(built->get());
  ASSERT_NE(compose, nullptr);
  // The engine must come with a link teardown installed; a null here means newDockerEngine wired
  // none.
  const std::shared_ptr<docker::LinkTeardown>& links = compose->options().Links;
  ASSERT_NE(links, nullptr);

  link::detail::marker m;
  m.LinkID = "lnk-9";
  m.State = "ESTABLISHED";
  m.Reported = true;
  // A reported ESTABLISHED marker under the links directory gives the teardown a stored link to
  // forget.
  ASSERT_TRUE(link::detail::writeMarker(fs::Join(dir, "links"), m));

  revision::Revision rev = agentloop::composeRev("inst-9", "rev-9", "REMOVE");
  rev.Links = {removedProvider()};
  const docker::EnvTable EnvTable = {
      {"LINK_USER", "shop_reader"}, {"LINK_PASSWORD", "Link-Pw-1"}, {"ADMIN_PASSWORD", "Admin-Pw-2"}};
  // The link and admin passwords arrive only in the environment table and must reach tools as
  // input, never on a docker command line.
  links->TeardownFor(Context::Background(), rev, EnvTable);

  std::vector<std::string> lines;
  std::vector<std::string> scripts;
  for (const auto& c : docker.Calls()) {
    lines.push_back(c.Line());
    if (c.stdin_data) scripts.push_back(*c.stdin_data);
    for (const char* secret : {"Link-Pw-1", "Admin-Pw-2"}) EXPECT_THAT(c.Line(), Not(HasSubstr(secret)));
  }
  // Exactly three docker calls are expected: two psql tool runs on the link's network, then
  // removal of that network; the joined lines are printed on failure.
  ASSERT_EQ(lines.size(), 3u) << Join(lines, "\n");
  EXPECT_THAT(lines[0], HasSubstr("run --rm -i --network tavrin-link-9 "));
  EXPECT_THAT(lines[0], HasSubstr(" postgres:16-alpine psql "));
  EXPECT_THAT(lines[1], HasSubstr(" postgres:16-alpine psql "));
  EXPECT_EQ(lines[2], "network rm tavrin-link-9");
  ASSERT_EQ(scripts.size(), 2u);
  // The second script drops the link's role, named by LINK_USER.
  EXPECT_THAT(scripts[1], HasSubstr("DROP ROLE IF EXISTS \"shop_reader\";"));
  // Revocation is reported once, with the removed link's generation 4 and no message.
  EXPECT_THAT(linkBodies("lnk-9"), ElementsAre(R"({"role":"PROVIDER","state":"REVOKED","generation":4})"));
  // The marker file is gone, so the link is forgotten locally.
  EXPECT_FALSE(fs::Exists(fs::Join({dir, "links", "lnk-9.json"})));

  // Outside infrastructure goes to the provisioner over the same manager: a
  // database whose provider sealed no administrator credential is refused
  // before any tool runs, and nothing is reported.
  docker.ClearCalls();
  // Both logs are cleared so the next checks see only the provisioning attempt.
  platform.ClearRequests();
  revision::ExternalInfra infra;
  infra.Key = "db";
  infra.Kind = "database/postgres";
  infra.Host = "db.example";
  // This infrastructure has no AdminSealed value, which the provisioner refuses.
  auto adds = links->ProvisionExternal(Context::Background(), "tavrin-inst9", {infra}, EnvTable);
  ASSERT_FALSE(adds);
  EXPECT_THAT(adds.error().Text(), HasSubstr("no admin credential sealed for this provider"));
  EXPECT_TRUE(docker.Calls().empty());
  EXPECT_EQ(platform.RequestCount(), 0u);
}

TEST_F(LinksWiringTest, EngineManagerHasOnlyWhatRemovalsNeed) {
  // Built directly from a setup record whose unseal always fails.
  composeLinkTeardown ops(linkTeardownSetup{
      .StateDir = dir, .Client = base.client, .Log = base.log, .Unseal = [](const std::string&) -> Result<link::Table> {
        return Fail("agent has no encryption key");
      }});
  const link::Manager& m = ops.manager();
  EXPECT_EQ(m.StateDir, dir);
  EXPECT_NE(m.Reporter, nullptr);
  EXPECT_EQ(m.Log.handler(), base.log.handler());
  ASSERT_TRUE(m.ToolboxImage);
  // A second kind checks that the same default image table is installed.
  EXPECT_EQ(m.ToolboxImage("database/mysql"), "mariadb:10.11.7");
  ASSERT_TRUE(m.Unseal);
  EXPECT_EQ(m.Unseal("x").error().Text(), "agent has no encryption key");
  // Unlike the per-poll manager, the engine's manager gets neither an environment lookup nor a
  // meter.
  EXPECT_FALSE(m.EnvFor);
  EXPECT_EQ(m.Meter, nullptr);

  // A setup with only a state directory yields a manager with no reporter.
  EXPECT_EQ(composeLinkTeardown(linkTeardownSetup{.StateDir = dir}).manager().Reporter, nullptr);
}

// The compose engine's link teardown adds nothing of its own: outside
// provisioning gives the provisioner's additions and errors unchanged, and the
// drop flag and the lenders reach the tool containers and networks.
TEST_F(LinksWiringTest, ComposeLinkTeardownHandsEveryCallOnUnchanged) {
  // Only "sealed-admin" unseals, to an admin table; any other input fails with a text naming that
  // input.
  link::UnsealFunc unseal = [](const std::string& sealed) -> Result<link::Table> {
    if (sealed == "sealed-admin") return link::Table{{"username", "postgres"}, {"password", "Admin-Pw-2"}};
    return Fail("cannot open " + sealed);
  };
  composeLinkTeardown t(
      linkTeardownSetup{.StateDir = dir, .Client = base.client, .Log = base.log, .Unseal = std::move(unseal)});
  // A provisioner over the same manager gives the expected result of each call, for comparison.
  const link::Provisioner direct(t.manager());
  const Context ctx = Context::Background();

  revision::ExternalInfra smtp;
  smtp.Key = "mail";
  smtp.Kind = "mail/smtp";
  smtp.Host = "smtp.example.com";
  smtp.AdminSealed = "sealed-admin";
  smtp.Env = {{"host", {"SMTP_HOST"}}, {"username", {"SMTP_USER"}}};
  // The smtp mapping fills the named variables: SMTP_HOST gets the infra host, and SMTP_USER gets
  // "postgres", the username from the unsealed admin table.
  auto adds = t.ProvisionExternal(ctx, "tavrin-p", {smtp}, {});
  ASSERT_TRUE(adds) << adds.error().Text();
  EXPECT_EQ(*adds, (docker::EnvTable{{"SMTP_HOST", "smtp.example.com"}, {"SMTP_USER", "postgres"}}));
  EXPECT_EQ(*adds, direct.ProvisionExternal(ctx, "tavrin-p", {smtp}, {}).value());

  smtp.AdminSealed = "garbage";
  auto failed = t.ProvisionExternal(ctx, "tavrin-p", {smtp}, {});
  ASSERT_FALSE(failed);
  // The provisioner's error wraps the unseal failure with the infra key and step, and the teardown
  // passes it on word for word.
  EXPECT_EQ(failed.error().Text(), "external mail: unseal registered credential: cannot open garbage");
  EXPECT_EQ(failed.error().Text(), direct.ProvisionExternal(ctx, "tavrin-p", {smtp}, {}).error().Text());
  // Neither smtp case ran a tool container.
  EXPECT_TRUE(docker.Calls().empty());

  revision::ExternalInfra db;
  db.Key = "db";
  db.Kind = "database/postgres";
  db.Host = "10.0.0.5";
  db.Port = 5432;
  db.Databases = {"app"};
  db.OwnerUsernameKey = "OWNER_USER";
  db.OwnerPasswordKey = "OWNER_PASS";
  db.AdminSealed = "sealed-admin";
  db.Peer.emplace();
  db.Peer->Network = "tavrin-share-1";
  db.Peer->Project = "tavrin-lend";
  db.Peer->Service = "db";
  const docker::EnvTable owner = {{"OWNER_USER", "app_owner"}, {"OWNER_PASS", "Owner-Pw-3"}};
  // Checks that each tool call ran on the lender's network with no secret on its command line,
  // returns their stdin joined, and clears the calls so the next step starts empty.
  auto toolScripts = [&] {
    std::string all;
    for (const auto& c : docker.Calls()) {
      EXPECT_THAT(c.Line(), HasSubstr("--network tavrin-share-1 "));
      for (const char* secret : {"Admin-Pw-2", "Owner-Pw-3"}) EXPECT_THAT(c.Line(), Not(HasSubstr(secret)));
      if (c.stdin_data) all += *c.stdin_data;
    }
    docker.ClearCalls();
    return all;
  };
  // With drop set, the owner role is removed.
  t.DeprovisionExternal(ctx, "tavrin-p", {db}, owner, true);
  EXPECT_THAT(toolScripts(), HasSubstr("DROP ROLE IF EXISTS \"app_owner\";"));
  // Without drop, the owner role only loses its login and is kept.
  t.DeprovisionExternal(ctx, "tavrin-p", {db}, owner, false);
  const std::string kept = toolScripts();
  EXPECT_THAT(kept, HasSubstr("ALTER ROLE \"app_owner\" NOLOGIN;"));
  EXPECT_THAT(kept, Not(HasSubstr("DROP ROLE")));

  // Releasing peers detaches the lender's container, named from project and service, and then
  // removes the shared network.
  t.ReleasePeers(ctx, {db});
  std::vector<std::string> lines;
  for (const auto& c : docker.Calls()) lines.push_back(c.Line());
  EXPECT_THAT(lines, ElementsAre("network disconnect tavrin-share-1 tavrin-lend-db-1", "network rm tavrin-share-1"));
  // No step of this test reported anything to the platform.
  EXPECT_EQ(platform.RequestCount(), 0u);
}

}  // namespace
}  // namespace tavrin::cmd
