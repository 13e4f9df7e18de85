/*
 * Table-driven tests of the naming rules: dnsName, the app name check, object and namespace name
 * checks, the default namespace, the installation name and collection paths, and withoutHeld. Each
 * table pairs an input with what the rule must give. The loop sets SCOPED_TRACE so a failure names
 * its input.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/engine/k8s/engine.h"
#include "internal/engine/k8s/parts.h"

namespace tavrin::k8s {
namespace {

using ::testing::ElementsAre;

TEST(DnsName, Rule) {
  const std::string seventy(70, 'a');
  // The 63rd character is a dash: the cut is trimmed once more.
  const std::string dashAt63 = std::string(62, 'b') + "-" + "ccc";
  // "a__b" keeps both underscores as dashes, because runs of separators are not collapsed. The
  // non-ASCII and punctuation inputs check that dropped bytes vanish rather than becoming dashes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My_App.Web", "my-app-web"},
      {"--Shop--", "shop"},
      {"a__b", "a--b"},
      {"a b-c.d_e", "a-b-c-d-e"},
      {"ÄÖÜ!@#", ""},
      {"Straße 1", "strae-1"},
      {"", ""},
      {"---", ""},
      {seventy, std::string(63, 'a')},
      {std::string(63, 'x'), std::string(63, 'x')},
      {std::string(64, 'x'), std::string(63, 'x')},
      {dashAt63, std::string(62, 'b')},
      {"1234ABCD-ef", "1234abcd-ef"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(dnsName(in), want);
  }
}

// The 249-character limit comes from the "-env" Secret name. Each refused case breaks one rule:
// case, underscore, dash or dot at an edge, a doubled dot, a space, or a slash.
TEST(AppName, OnlyNamesEveryObjectCanCarry) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"shop", true},
      {"my-shop.eu", true},
      {"a", true},
      {"0", true},
      {std::string(249, 'a'), true},
      {std::string(250, 'a'), false},
      {"", false},
      {"Shop", false},
      {"my_shop", false},
      {"-shop", false},
      {"shop-", false},
      {".shop", false},
      {"shop.", false},
      {"my..shop", false},
      {"my-.shop", false},
      {"my.-shop", false},
      {"sh op", false},
      {"shop/x", false},
  };
  for (const auto& [app, ok] : cases) {
    SCOPED_TRACE(app);
    auto st = checkAppName(app);
    EXPECT_EQ(bool(st), ok);
    if (!st) {
      // Only refusals carry a message. The prefix must quote the app name as given.
      EXPECT_THAT(st.error().Text(), ::testing::StartsWith("app name \"" + app + "\" cannot name a Kubernetes object"));
    }
  }
}

// Names read back from the cluster, before a path is made of them.
TEST(ObjectName, ListedNamesAndNamespaces) {
  struct Case {
    std::string name;
    bool object, ns;
  };
  // 64 characters pass as an object name but not as a namespace, whose limit is 63. A dotted name
  // passes only as an object. The path-like inputs fail because "/", "?", "%" and a leading "."
  // are refused.
  const std::vector<Case> cases = {
      {"tavrin-dr-op1-a1b2c3", true, true},
      {"pg.primary-0", true, false},
      {std::string(63, 'n'), true, true},
      {std::string(64, 'n'), true, false},
      {std::string(253, 'o'), true, false},
      {std::string(254, 'o'), false, false},
      {"", false, false},
      {"..", false, false},
      {"../../secrets/x", false, false},
      {"a/b", false, false},
      {"a?watch=1", false, false},
      {"a%2Fb", false, false},
      {"Upper", false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(isObjectName(k.name), k.object);
    EXPECT_EQ(isNamespaceName(k.name), k.ns);
  }
}

// A revision with only App and InstallationID set, the two fields the name functions read.
revision::Revision rev(std::string app, std::string id) {
  revision::Revision r;
  r.App = std::move(app);
  r.InstallationID = std::move(id);
  return r;
}

// These cases also cover when one part is empty: an app of only dropped characters leaves the id
// alone, an id that yields nothing leaves the app alone, and both empty give an empty namespace.
TEST(DefaultNamespace, AppAndIdPart) {
  const std::string sixty(60, 'a');
  struct Case {
    std::string app, id, want;
  };
  const std::vector<Case> cases = {
      {"Shop", "1234ABCD-ef", "shop-1234abcd"},
      // The cut "abcdefg-" loses its trailing dash.
      {"shop", "abcdefg-hij", "shop-abcdefg"},
      {"shop", "ab", "shop-ab"},
      // 60 + 9 is over 63: the app part is cut to 54.
      {sixty, "12345678", std::string(54, 'a') + "-12345678"},
      // Exactly 63 stays.
      {std::string(54, 'a'), "12345678", std::string(54, 'a') + "-12345678"},
      {std::string(55, 'a'), "12345678", std::string(54, 'a') + "-12345678"},
      // A cut that ends in a dash is trimmed.
      {std::string(53, 'a') + "-b", "12345678", std::string(53, 'a') + "-12345678"},
      {"!!!", "1234abcd", "1234abcd"},
      {"shop", "???", "shop"},
      {"", "", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.app + " / " + k.id);
    EXPECT_EQ(DefaultNamespace(rev(k.app, k.id)), k.want);
  }
}

TEST(Names, InstallationNameAndPaths) {
  // "Inst_01.A" is lowered, and "_" and "." each become a dash.
  EXPECT_EQ(InstallationName(rev("shop", "Inst_01.A")), "inst-01-a");
  EXPECT_EQ(podsPath("ns1"), "/api/v1/namespaces/ns1/pods");
  EXPECT_EQ(claimsPath("ns1"), "/api/v1/namespaces/ns1/persistentvolumeclaims");
}

// Every copy of a held name is dropped, and the others keep their order.
TEST(WithoutHeld, KeepsOrderAndDropsEveryHeldName) {
  EXPECT_THAT(withoutHeld({"pg", "redis", "pg"}, {"pg"}), ElementsAre("redis"));
  EXPECT_THAT(withoutHeld({"b", "a"}, {}), ElementsAre("b", "a"));
  EXPECT_THAT(withoutHeld({}, {"a"}), ElementsAre());
}

}  // namespace
}  // namespace tavrin::k8s
