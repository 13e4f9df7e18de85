/*
 * Checks the default registry. Lookups match only an exact name, KnownHandlers lists every
 * registered name sorted, and each listed name resolves back to a handler of that name. Every
 * handler's Revoke returns success when the request carries neither a Toolbox nor an API.
 */
#include "internal/link/handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/link/testutil_test.h"

namespace tavrin::link {
namespace {

using ::testing::ElementsAre;

TEST(Registry, LooksNamesUpExactly) {
  auto pg = HandlerFor("postgres-readonly-role");
  ASSERT_TRUE(pg) << pg.error().Text();
  EXPECT_EQ((*pg)->Name(), "postgres-readonly-role");
  // A change of case, a trailing space, a name that is not registered and one with a quote and a
  // newline all miss, and the error quotes each name as it was given.
  for (const std::string& name :
       {std::string(""), std::string("Postgres-readonly-role"), std::string("postgres-readonly-role "),
        std::string("keycloak-oidc"), std::string("a\"b\n")}) {
    auto h = HandlerFor(name);
    ASSERT_FALSE(h) << name;
    EXPECT_EQ(h.error().Text(), "no handler " + Quote(name) + " in this agent version");
  }
  EXPECT_EQ(HandlerFor("").error().Text(), "no handler \"\" in this agent version");
}

TEST(Registry, KnownHandlersAreTheRegisteredNamesSorted) {
  const std::vector<std::string> names = KnownHandlers();
  EXPECT_THAT(names, ElementsAre("dhis2-system-mail", "erpnext-email-account", "erpnext-social-login",
                                 "keycloak-oidc-client", "keycloak-realm-mail", "litellm-virtual-key",
                                 "metabase-database", "mongo-readonly-user", "mysql-readonly-user",
                                 "postgres-readonly-role", "solace-client-username", "tavrin-resources-api-key"));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const std::string& name : names) {
    auto h = HandlerFor(name);
    ASSERT_TRUE(h);
    EXPECT_EQ((*h)->Name(), name);
  }

  // Any order of registration gives the same sorted list.
  auto a = std::make_shared<testutil::RecordingHandler>("zeta", std::make_shared<testutil::RecordingHandler::Book>());
  auto b = std::make_shared<testutil::RecordingHandler>("Alpha", std::make_shared<testutil::RecordingHandler::Book>());
  auto c = std::make_shared<testutil::RecordingHandler>("alpha", std::make_shared<testutil::RecordingHandler::Book>());
  // Byte order puts "Alpha" before "alpha" because 'A' (0x41) sorts before 'a' (0x61), whatever
  // the order of registration.
  EXPECT_THAT(Registry({a, b, c}).Names(), ElementsAre("Alpha", "alpha", "zeta"));
  EXPECT_THAT(Registry({c, a, b}).Names(), ElementsAre("Alpha", "alpha", "zeta"));
}

TEST(Registry, RevokeWithoutAChannelDoesNothing) {
  Request req;
  req.LinkID = "lnk";
  req.Credential = {"reader", "pass"};
  req.Params = {{"database", testutil::raw("\"app\"")}};
  for (const std::string& name : KnownHandlers()) {
    SCOPED_TRACE(name);
    auto h = HandlerFor(name);
    ASSERT_TRUE(h);
    // The request has credentials and a database parameter but no channel, so each handler must
    // return success without touching anything.
    EXPECT_TRUE((*h)->Revoke(Context::Background(), req));
  }
}

}  // namespace
}  // namespace tavrin::link
