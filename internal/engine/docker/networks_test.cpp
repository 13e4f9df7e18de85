/*
 * Tests the network overlay: the table built from a revision's links and shares, its rendered
 * compose text, the name checks, and prepareNetworks run against a fake docker binary.
 * linkedRevision mixes a provider, a consumer with an empty attach entry, a revoked link, a
 * non-network transport and a share with no service list. One golden text can therefore show which
 * links count and which are skipped.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/engine/docker/engine.h"
#include "internal/engine/docker/testutil_test.h"
#include "testing/fakedocker/fakedocker.h"

namespace tavrin::docker {
namespace {

using testutil::BaseRevision;
using testutil::TempDir;

// A network-transport provider link that puts service on network under alias.
revision::Link providerLink(std::string network, std::string service, std::string alias) {
  revision::Link l;
  l.Role = "PROVIDER";
  l.Transport = "network";
  l.Network = std::move(network);
  l.Endpoint.Service = std::move(service);
  l.Alias = std::move(alias);
  return l;
}

// A network-transport consumer link that attaches each named service to network.
revision::Link consumerLink(std::string network, std::vector<std::string> attach) {
  revision::Link l;
  l.Role = "CONSUMER";
  l.Transport = "network";
  l.Network = std::move(network);
  l.Attach = std::move(attach);
  return l;
}

// The revoked and external links must leave nothing in the overlay, and the share with no services
// must reach every listed service.
revision::Revision linkedRevision() {
  auto rev = BaseRevision();
  auto revoked = consumerLink("net-old", {"web"});
  revoked.Revoke = true;
  auto external = providerLink("net-ext", "db", "x");
  external.Transport = "external";
  rev.Links = {providerLink("net-shop-db", "db", "database"), consumerLink("net-crm", {"worker", "", "web"}), revoked,
               external};
  // A share with an empty service list and no alias.
  rev.Shares = {{"shared-mail", {}, ""}};
  return rev;
}

TEST(NetworkOverlay, GoldenText) {
  const std::string want =
      "networks:\n"
      "  net-crm:\n"
      "    external: true\n"
      "    name: net-crm\n"
      "  net-shop-db:\n"
      "    external: true\n"
      "    name: net-shop-db\n"
      "  shared-mail:\n"
      "    external: true\n"
      "    name: shared-mail\n"
      "services:\n"
      "  db:\n"
      "    networks:\n"
      "      default: {}\n"
      "      net-shop-db:\n"
      "        aliases:\n"
      "          - database\n"
      "      shared-mail: {}\n"
      "  web:\n"
      "    networks:\n"
      "      default: {}\n"
      "      net-crm: {}\n"
      "      shared-mail: {}\n"
      "  worker:\n"
      "    networks:\n"
      "      default: {}\n"
      "      net-crm: {}\n"
      "      shared-mail: {}\n";
  // Services come out in sorted order, and each joins shared-mail with no alias. net-crm skips the
  // empty attach entry, and only db gets an alias.
  EXPECT_EQ(detail::networkOverlay(linkedRevision(), {"worker", "web", "db"}), want);
  EXPECT_EQ(detail::networkOverlay(BaseRevision(), {"web"}), "");
}

TEST(NetworkOverlay, AliasRules) {
  struct Case {
    std::string name;
    std::vector<revision::Link> links;
    std::vector<revision::Share> shares;
    detail::OverlayTable want;
  };
  auto noNetwork = consumerLink("", {"web"});
  auto noService = providerLink("n", "", "a");
  // A later non-empty alias wins, whether from a link or a share. An empty alias, from a consumer
  // or an alias-less share, never clears one already set, in either order.
  const std::vector<Case> cases = {
      {"share without alias keeps the link's alias",
       {providerLink("n", "db", "db")},
       {{"n", {"db"}, ""}},
       {{"db", {{"n", "db"}}}}},
      {"share alias replaces the link's alias",
       {providerLink("n", "db", "db")},
       {{"n", {"db"}, "store"}},
       {{"db", {{"n", "store"}}}}},
      {"the later link wins",
       {providerLink("n", "db", "one"), providerLink("n", "db", "two")},
       {},
       {{"db", {{"n", "two"}}}}},
      {"the later share wins", {}, {{"n", {"db"}, "one"}, {"n", {"db"}, "two"}}, {{"db", {{"n", "two"}}}}},
      {"consumer after provider keeps the alias",
       {providerLink("n", "db", "db"), consumerLink("n", {"db"})},
       {},
       {{"db", {{"n", "db"}}}}},
      {"consumer before provider keeps the alias",
       {consumerLink("n", {"db"}), providerLink("n", "db", "db")},
       {},
       {{"db", {{"n", "db"}}}}},
      {"link without network or service adds nothing", {noNetwork, noService}, {}, {}},
      {"share without network adds nothing", {}, {{"", {"db"}, "x"}}, {}},
  };
  for (const auto& c : cases) {
    auto rev = BaseRevision();
    rev.Links = c.links;
    rev.Shares = c.shares;
    EXPECT_EQ(detail::overlayTable(rev, {"web", "db"}), c.want) << c.name;
  }
}

TEST(NetworkOverlay, NamesThatCouldBreakTheFileAreRefused) {
  // A newline, a leading dash, the name default and a space in an alias are each refused. Dots,
  // dashes and underscores inside names pass.
  for (const auto& table : std::vector<detail::OverlayTable>{
           {{"web:\n  evil", {{"n", ""}}}},
           {{"web", {{"n\n", ""}}}},
           {{"web", {{"-n", ""}}}},
           {{"web", {{"default", ""}}}},
           {{"web", {{"n", "a b"}}}},
       }) {
    EXPECT_FALSE(detail::checkOverlayNames(table));
  }
  EXPECT_TRUE(detail::checkOverlayNames({{"web", {{"net-1.x_y", "alias-1"}}}}));
}

class PrepareNetworks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok());
    dir = tmp.path();
    // The path where each test expects prepareNetworks to write the overlay.
    overlay = fs::Join(dir, "tavrin-networks.yaml");
  }
  Status Prepare(const revision::Revision& rev) {
    return detail::prepareNetworks(Context::Background(), detail::Session(opts, rev, Redactor()), dir);
  }
  fakedocker::FakeDocker fake;
  TempDir tmp;
  std::string dir, overlay;
  Options opts;
};

// The stale file is removed even though nothing new is written, and docker is never run.
TEST_F(PrepareNetworks, WithoutLinksOrSharesAnOldOverlayGoes) {
  ASSERT_TRUE(fs::WriteFile(overlay, "stale", 0600));
  ASSERT_TRUE(Prepare(BaseRevision()));
  EXPECT_FALSE(fs::Exists(overlay));
  EXPECT_TRUE(fake.Calls().empty());
}

// db's padded name from config --services must be trimmed. net-shop-db already exists, so only the
// other two networks are created, each right after its own failed inspect.
TEST_F(PrepareNetworks, ListsServicesForAShareAndCreatesMissingNetworks) {
  ASSERT_TRUE(fs::WriteFile(overlay, "stale", 0600));
  fake.SetScenario(
      {.rules = {
           fakedocker::Regex(R"( config --services$)", fakedocker::Out("web\nworker\n  db\n")),
           fakedocker::Exact({"network", "inspect", "net-crm"}, fakedocker::Fail(1, "No such network")),
           fakedocker::Exact({"network", "inspect", "net-shop-db"}, fakedocker::Out("[{}]")),
           fakedocker::Exact({"network", "inspect", "shared-mail"}, fakedocker::Fail(1, "No such network")),
       }});
  ASSERT_TRUE(Prepare(linkedRevision()));

  std::vector<std::string> lines;
  for (const auto& c : fake.Calls()) lines.push_back(c.Line());
  // The prefix carries the base revision's project name, env file and compose file.
  const std::string composePrefix =
      "compose -p tavrin-3f2a9c1b --env-file " + dir + "/.env -f " + dir + "/compose.yaml ";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       composePrefix + "config --services",
                       "network inspect net-crm",
                       "network create --label io.tavrin.managed-network=true net-crm",
                       "network inspect net-shop-db",
                       "network inspect shared-mail",
                       "network create --label io.tavrin.managed-network=true shared-mail",
                   }));
  EXPECT_EQ(fs::ReadFile(overlay).value(), detail::networkOverlay(linkedRevision(), {"web", "worker", "db"}));
  EXPECT_EQ(fs::Mode(overlay).value(), 0600u);
}

// The first inspect fails and create reports that the name exists, but the second inspect finds
// the network, so preparation succeeds.
TEST_F(PrepareNetworks, ACreateRaceCountsAsSuccess) {
  auto rev = BaseRevision();
  rev.Links = {providerLink("n1", "db", "")};
  fake.SetScenario(
      {.rules = {
           fakedocker::Sequence(fakedocker::Exact({"network", "inspect", "n1"}, {}),
                                {fakedocker::Fail(1, "No such network"), fakedocker::Out("[{}]")}),
           fakedocker::Prefix({"network", "create"}, fakedocker::Fail(1, "network with name n1 already exists")),
       }});
  ASSERT_TRUE(Prepare(rev));
  EXPECT_TRUE(fs::Exists(overlay));
}

// A symlink at the overlay path is replaced by a regular file, and its target keeps its old
// content.
TEST_F(PrepareNetworks, ALinkPlantedAtTheOverlayIsReplacedNotWrittenThrough) {
  auto rev = BaseRevision();
  rev.Links = {providerLink("n1", "db", "")};
  fake.SetScenario({.rules = {fakedocker::Exact({"network", "inspect", "n1"}, fakedocker::Out("[{}]"))}});
  const std::string target = fs::Join(dir, "target");
  ASSERT_TRUE(fs::WriteFile(target, "untouched", 0644));
  ASSERT_EQ(::symlink(target.c_str(), overlay.c_str()), 0);
  ASSERT_TRUE(Prepare(rev));
  EXPECT_EQ(fs::ReadFile(target).value(), "untouched");
  EXPECT_TRUE(fs::IsRegular(overlay));
  EXPECT_EQ(fs::ReadFile(overlay).value(), detail::networkOverlay(rev, {}));
}

// n1 cannot be created, so the error names it, n2 is never touched and no overlay is written.
TEST_F(PrepareNetworks, FailuresLeaveNoOverlay) {
  auto rev = BaseRevision();
  rev.Links = {providerLink("n1", "db", ""), providerLink("n2", "db", "")};
  fake.SetScenario({.rules = {
                        fakedocker::Prefix({"network", "inspect"}, fakedocker::Fail(1, "No such network")),
                        fakedocker::Prefix({"network", "create"}, fakedocker::Fail(1, "permission denied")),
                    }});
  auto st = Prepare(rev);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "create network n1: exit status 1: permission denied");
  EXPECT_FALSE(fs::Exists(overlay));
  for (const auto& c : fake.Calls()) EXPECT_FALSE(c.HasArg("n2"));

  rev.Links = {};
  rev.Shares = {{"shared", {}, ""}};
  // A share with no service list needs compose config, and that command's failure is wrapped with
  // the reason it was run.
  fake.SetScenario({.rules = {fakedocker::Regex("config --services", fakedocker::Fail(1, "bad compose file"))}});
  st = Prepare(rev);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "list services for a share: exit status 1: bad compose file");

  // A network name starting with a dash is refused before any docker call.
  rev.Shares = {{"--privileged", {"web"}, ""}};
  fake.ClearCalls();
  st = Prepare(rev);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("invalid network name \"--privileged\"")) << st.error().Text();
  EXPECT_TRUE(fake.Calls().empty());
  EXPECT_FALSE(fs::Exists(overlay));
}

}  // namespace
}  // namespace tavrin::docker
