// The Keycloak handlers against a stand-in that keeps realms, clients with
// their secrets, and administrator tokens that expire.
#include "internal/link/keycloak.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/link/standin_test.h"
#include "internal/link/testutil_test.h"

namespace tavrin::link::keycloaktest {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kAdminUser[] = "admin";
constexpr char kAdminPass[] = "kc-admin-pass";
// kClientID is the client id that clientID() falls back to when there is no "clientId" parameter:
// "tavrin-link-" followed by the first eight characters of kLinkID. The expected search queries
// and error texts below spell it out.
constexpr char kLinkID[] = "3f2a9c71-55e0-4b8e-9a1d-7c6e2b0f4d11";
constexpr char kClientID[] = "tavrin-link-3f2a9c71";
// The link's Credential password. oidcRequest sends it as the client secret, so Apply must return
// it unchanged and must never quote it in an error.
constexpr char kSecret[] = "client-secret-0123456789";

// Keycloak as far as the handlers see it: the token endpoint of the realm
// "master", and the admin API over realms and their clients.
class fakeKeycloak final : public testutil::StandIn {
 public:
  // Each route takes mu_ and then calls admit and realmThere before it touches stored state. A
  // request without a live bearer token therefore gets a 401, and a request for an unknown realm
  // gets a 404, before any client or realm is read or changed.
  fakeKeycloak() {
    // The token endpoint accepts only a password grant for the client "admin-cli" with kAdminUser
    // and kAdminPass. Every other form gets the 401 "invalid_grant" answer, which the "wrong admin
    // password" cases expect.
    Route("POST", "/realms/master/protocol/openid-connect/token",
          [this](const httplib::Request& r, httplib::Response& res) {
            std::lock_guard<std::mutex> lk(mu_);
            if (r.get_param_value("grant_type") != "password" || r.get_param_value("client_id") != "admin-cli" ||
                r.get_param_value("username") != kAdminUser || r.get_param_value("password") != kAdminPass) {
              JSONAnswer(res, 401, {{"error", "invalid_grant"}, {"error_description", "Invalid user credentials"}});
              return;
            }
            // The counter is incremented before use, so the first sign-in after a reset gets
            // "kc-token-1" and the next one "kc-token-2". EveryApplySignsInAfresh relies on
            // exactly these names.
            const std::string token = "kc-token-" + std::to_string(++issued_);
            // tokenUses is copied into the token when it is issued. Changing tokenUses later does
            // not affect tokens that already exist, and -1 makes admit let the token through
            // without limit.
            tokens_[token] = tokenUses;
            JSONAnswer(res, 200, {{"access_token", token}, {"expires_in", 60}, {"token_type", "Bearer"}});
          });
    // Without a "clientId" query parameter every client of the realm is listed. With one, only
    // clients whose clientId equals it exactly are listed. An empty array means not found, which
    // leads Apply to create the client and Revoke to skip the delete.
    Route("GET", R"(/admin/realms/([^/]+)/clients)", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      if (!admit(r, res) || !realmThere(r.matches[1], res)) return;
      json found = json::array();
      for (const json& c : clients_[r.matches[1]]) {
        if (!r.has_param("clientId") || c["clientId"] == r.get_param_value("clientId")) found.push_back(c);
      }
      JSONAnswer(res, 200, found);
    });
    // Creating a client refuses a second client with the same clientId with a 409. It answers 201
    // with no body, so the handler learns the new id only by searching again; the call list in
    // FirstApplyCreatesTheClient shows that second search.
    Route("POST", R"(/admin/realms/([^/]+)/clients)", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      if (!admit(r, res) || !realmThere(r.matches[1], res)) return;
      json c = json::parse(r.body);
      for (const json& other : clients_[r.matches[1]]) {
        if (other["clientId"] == c["clientId"]) {
          JSONAnswer(res, 409, {{"errorMessage", "Client " + c["clientId"].get<std::string>() + " already exists"}});
          return;
        }
      }
      // Ids come from made_, which AddClient also uses. The first client made after a reset is
      // always "c1-9d2e", which is the id the "update fails" and "secret unreadable" cases name.
      c["id"] = "c" + std::to_string(++made_) + "-9d2e";
      // A confidential client sent without a secret gets "kc-generated-" plus its number. A public
      // client gets no secret. SecretIsReadBackWhenTheLinkHasNone expects "kc-generated-1" to be
      // read back.
      if (!c.contains("secret") && !c.value("publicClient", false))
        c["secret"] = "kc-generated-" + std::to_string(made_);
      clients_[r.matches[1]].push_back(c);
      res.status = 201;
      res.set_header("Location", "http://127.0.0.1/admin/realms/" + std::string(r.matches[1]) + "/clients/" +
                                     c["id"].get<std::string>());
    });
    // An update merges the body key by key into the stored client. Keys that are absent from the
    // body keep their old values, so the tests can detect a changed secret or changed redirect
    // URIs only because the handler sends them on every PUT.
    Route("PUT", R"(/admin/realms/([^/]+)/clients/([^/]+))", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      if (!admit(r, res) || !realmThere(r.matches[1], res)) return;
      json* c = client(r.matches[1], r.matches[2]);
      if (c == nullptr) {
        JSONAnswer(res, 404, {{"error", "Could not find client"}});
        return;
      }
      const json changes = json::parse(r.body);
      for (const auto& [k, v] : changes.items()) (*c)[k] = v;
      res.status = 204;
    });
    // A delete removes only the client with that internal id and answers 404 when nothing matched.
    // The other client that RevokeDeletesTheClientOnce adds therefore survives.
    Route("DELETE", R"(/admin/realms/([^/]+)/clients/([^/]+))",
          [this](const httplib::Request& r, httplib::Response& res) {
            std::lock_guard<std::mutex> lk(mu_);
            if (!admit(r, res) || !realmThere(r.matches[1], res)) return;
            auto& list = clients_[r.matches[1]];
            const auto before = list.size();
            std::erase_if(list, [&](const json& c) { return c["id"] == r.matches[2].str(); });
            if (list.size() == before) {
              JSONAnswer(res, 404, {{"error", "Could not find client"}});
              return;
            }
            res.status = 204;
          });
    // The answer always has "type":"secret". "value" appears only when the stored client has a
    // secret, and an answer without "value" is what the handler turns into the "has no secret"
    // error.
    Route("GET", R"(/admin/realms/([^/]+)/clients/([^/]+)/client-secret)",
          [this](const httplib::Request& r, httplib::Response& res) {
            std::lock_guard<std::mutex> lk(mu_);
            if (!admit(r, res) || !realmThere(r.matches[1], res)) return;
            const json* c = client(r.matches[1], r.matches[2]);
            if (c == nullptr) {
              JSONAnswer(res, 404, {{"error", "Could not find client"}});
              return;
            }
            json answer = {{"type", "secret"}};
            if (c->contains("secret")) answer["value"] = (*c)["secret"];
            JSONAnswer(res, 200, answer);
          });
    // Reading a realm returns the stored object whole, including the members the mail handler must
    // carry through unchanged.
    Route("GET", R"(/admin/realms/([^/]+))", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      if (!admit(r, res) || !realmThere(r.matches[1], res)) return;
      JSONAnswer(res, 200, realms_[r.matches[1]]);
    });
    // Writing a realm replaces the stored object with the body and does not merge. Any member the
    // handler drops or changes therefore shows up in the realm equality checks of
    // RealmMailRewritesOnlyTheSmtpServer.
    Route("PUT", R"(/admin/realms/([^/]+))", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      if (!admit(r, res) || !realmThere(r.matches[1], res)) return;
      realms_[r.matches[1]] = json::parse(r.body);
      res.status = 204;
    });
    Start();
    Reset();
  }

  // How many admin calls a new token serves; -1: no limit.
  int tokenUses = -1;

  // Every token issued so far stops working.
  void ExpireTokens() {
    // Setting the remaining uses to 0 makes admit refuse these tokens. Tokens issued afterwards
    // still start from tokenUses.
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [t, uses] : tokens_) uses = 0;
  }
  // Returns a copy taken under the lock. operator[] creates an empty list for a realm that was
  // never seeded.
  std::vector<json> Clients(const std::string& realm) {
    std::lock_guard<std::mutex> lk(mu_);
    return clients_[realm];
  }
  // Adds a client without going through HTTP and without a secret. Because it shares made_ with
  // the POST route, a client added first after a reset is "c1-9d2e", and Apply then takes its
  // update path for that client.
  void AddClient(const std::string& realm, json c) {
    std::lock_guard<std::mutex> lk(mu_);
    c["id"] = "c" + std::to_string(++made_) + "-9d2e";
    clients_[realm].push_back(std::move(c));
  }
  // A copy of the stored realm. For an unknown name, operator[] inserts and returns null.
  json Realm(const std::string& realm) {
    std::lock_guard<std::mutex> lk(mu_);
    return realms_[realm];
  }

  // The seeded realm includes a fraction, an integer above 2^53 (which a double cannot hold
  // exactly), an empty nested attribute and an existing smtpServer. A write-back that passed the
  // realm through doubles or rebuilt it from selected members would break the equality check or
  // the "big" body check.
  static json InitialRealm(const std::string& name) {
    return json::parse(R"({"id":")" + name + R"(","realm":")" + name + R"(","enabled":true,
      "accessTokenLifespan":60,"ratio":0.25,"big":9007199254740993,"defaultRoles":["offline_access","uma"],
      "attributes":{"frontendUrl":""},"smtpServer":{"host":"old.example.com","from":"old@example.com"}})");
  }

 private:
  // Puts tokenUses back to unlimited and sets both counters to zero, so token and client names
  // restart at 1. It seeds "master" and "my realm", whose space exercises path escaping, each with
  // an empty client list.
  void ResetLocked() override {
    tokenUses = -1;
    issued_ = 0;
    made_ = 0;
    tokens_.clear();
    clients_.clear();
    realms_.clear();
    for (const std::string name : {"master", "my realm"}) {
      realms_[name] = InitialRealm(name);
      clients_[name] = {};
    }
  }

  // A bearer token that is known and not used up; otherwise a 401 as
  // Keycloak gives it.
  bool admit(const httplib::Request& r, httplib::Response& res) {
    // The header must start with "Bearer " (7 characters), and the rest is looked up as the token.
    // A stored count of 0 refuses the request, a positive count is decremented, and -1 passes
    // unchanged. Example: with tokenUses 1, the search uses up the token and the create POST then
    // gets this 401.
    const std::string auth = r.get_header_value("Authorization");
    auto it = auth.starts_with("Bearer ") ? tokens_.find(auth.substr(7)) : tokens_.end();
    if (it == tokens_.end() || it->second == 0) {
      JSONAnswer(res, 401, {{"error", "HTTP 401 Unauthorized"}});
      return false;
    }
    if (it->second > 0) --it->second;
    return true;
  }
  // An unknown realm such as "nope" gets Keycloak's "Realm not found." 404. The failure cases
  // quote this text.
  bool realmThere(const std::string& realm, httplib::Response& res) {
    if (realms_.count(realm) != 0) return true;
    JSONAnswer(res, 404, {{"error", "Realm not found."}});
    return false;
  }
  // Returns a pointer into the realm's vector. It stays valid only while that list is unchanged,
  // and the routes use it under mu_.
  json* client(const std::string& realm, const std::string& id) {
    for (json& c : clients_[realm]) {
      if (c["id"] == id) return &c;
    }
    return nullptr;
  }

  // Remaining uses for each issued token: a positive count, 0 when used up, or -1 for unlimited.
  std::map<std::string, int> tokens_;  // token -> uses left
  std::map<std::string, std::vector<json>> clients_;
  std::map<std::string, json> realms_;
  int issued_ = 0;
  int made_ = 0;
};

// Both handlers are const objects shared by every test. Whatever a test changes is the request or
// the fake server, never the handler.
const keycloakOIDCClient kOIDC;
const keycloakRealmMail kMail;

// Two of the redirect URIs share an origin. One is relative and has no origin. One has an
// upper-case scheme and host, a port and a query. The public URL ends in a slash, which the issuer
// must not double.
Request oidcRequest() {
  Request r;
  r.LinkID = kLinkID;
  r.Kind = "identity/oidc";
  r.Role = "PROVIDER";
  r.Endpoint.Service = "keycloak";
  r.Endpoint.PublicURL = "https://sso.example.com/";
  r.Admin = {kAdminUser, kAdminPass};
  r.Credential = {"", kSecret};
  r.RedirectURIs = {"https://erp.example.com/api/method/login/custom/tavrin-sso", "https://erp.example.com/other",
                    "/relative/callback", "HTTPS://Shop.Example.com:8443/cb?x=1"};
  // Every request built here talks to the one shared fake server.
  r.API = testutil::Shared<fakeKeycloak>().Client();
  return r;
}

// The exports carry a username and "starttls" security, so smtpFrom must produce auth, user,
// password and starttls members.
Request mailRequest() {
  Request r;
  r.LinkID = kLinkID;
  r.Kind = "mail/smtp";
  r.Role = "CONSUMER";
  r.Admin = {kAdminUser, kAdminPass};
  r.Exports = {{"host", "relay.example.com"},      {"port", "587"},
               {"fromAddress", "sso@example.com"}, {"username", "relay-user"},
               {"password", "relay-pass-42"},      {"security", "starttls"}};
  r.API = testutil::Shared<fakeKeycloak>().Client();
  return r;
}

class KeycloakTest : public testutil::StandInTest<fakeKeycloak> {
 protected:
  // kc is another name for the fixture's server, which the fixture's standIn member holds.
  fakeKeycloak& kc = standIn;
};

TEST_F(KeycloakTest, OriginsOfRedirectURIs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://erp.example.com/cb", "https://erp.example.com"},
      {"HTTP://Erp.Example.com:8443/x?y=1#z", "http://Erp.Example.com:8443"},
      {"https://erp.example.com", "https://erp.example.com"},
      {"https://erp.example.com?next=/", "https://erp.example.com"},
      {"https://user:pw@erp.example.com:1/p", "https://erp.example.com:1"},
      {"http://[::1]:8080/cb", "http://[::1]:8080"},
      {"http://host:/cb", "http://host:"},
      {"android-app+x.y://callback/path", "android-app+x.y://callback"},
      {"/relative/callback", ""},
      {"erp.example.com/cb", ""},
      {"mailto:ops@example.com", ""},
      {"https://", ""},
      {"https:///path", ""},
      {"http://host:abc/", ""},
      {"http://[::1/", ""},
      {"http://bad host/", ""},
      {"1http://host/", ""},
      {"*", ""},
      {"", ""},
  };
  // The URI is streamed into each failure message so that a failing case can be identified.
  for (const auto& [uri, want] : cases) EXPECT_EQ(detail::originOf(uri), want) << uri;
}

// A first Apply signs in, finds no client, creates it, and searches again to learn the new
// client's internal id. All four calls use the one token from that sign-in.
TEST_F(KeycloakTest, FirstApplyCreatesTheClient) {
  auto res = kOIDC.Apply(ctx, oidcRequest());
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_THAT(kc.Lines(), ElementsAre("POST /realms/master/protocol/openid-connect/token",
                                      "GET /admin/realms/master/clients?clientId=tavrin-link-3f2a9c71",
                                      "POST /admin/realms/master/clients",
                                      "GET /admin/realms/master/clients?clientId=tavrin-link-3f2a9c71"));
  const auto token = kc.Requests()[0];
  EXPECT_EQ(token.Header("Content-Type"), "application/x-www-form-urlencoded");
  // The token request is form-encoded with its keys in alphabetical order: client_id, grant_type,
  // password, username.
  EXPECT_EQ(token.Body, "client_id=admin-cli&grant_type=password&password=kc-admin-pass&username=admin");
  for (const auto& r : kc.Requests()) {
    if (r.Target.starts_with("/admin/")) {
      EXPECT_EQ(r.Header("Authorization"), "Bearer kc-token-1") << r.Line();
    }
  }

  const json body = kc.Last("POST /admin/realms/master/clients")->JSON();
  EXPECT_EQ(body, json::parse(R"({
      "clientId": "tavrin-link-3f2a9c71", "enabled": true, "protocol": "openid-connect", "publicClient": false,
      "standardFlowEnabled": true, "directAccessGrantsEnabled": false, "serviceAccountsEnabled": false,
      "redirectUris": ["https://erp.example.com/api/method/login/custom/tavrin-sso", "https://erp.example.com/other",
                       "/relative/callback", "HTTPS://Shop.Example.com:8443/cb?x=1"],
      "webOrigins": ["https://erp.example.com", "https://erp.example.com", "https://Shop.Example.com:8443"],
      "secret": "client-secret-0123456789"})"));

  // The issuer is the public URL without its trailing slash, followed by "/realms/" and the realm.
  // Every other export extends the issuer.
  const std::string issuer = "https://sso.example.com/realms/master";
  EXPECT_EQ(res->Exports, (Table{{"issuer", issuer},
                                 {"authorizationUrl", issuer + "/protocol/openid-connect/auth"},
                                 {"tokenUrl", issuer + "/protocol/openid-connect/token"},
                                 {"userinfoUrl", issuer + "/protocol/openid-connect/userinfo"},
                                 {"jwksUrl", issuer + "/protocol/openid-connect/certs"},
                                 {"endSessionUrl", issuer + "/protocol/openid-connect/logout"},
                                 {"clientId", kClientID}}));
  // A secret that the link supplies is returned as it is, with no client-secret read. The call
  // list above confirms that no read happens.
  EXPECT_EQ(res->Secrets, (Table{{"clientSecret", kSecret}}));
  EXPECT_EQ(res->Message, "");
  ASSERT_EQ(kc.Clients("master").size(), 1u);
  EXPECT_EQ(kc.Clients("master")[0]["secret"], kSecret);
}

// A second Apply with the same request finds the client and PUTs the same representation that
// clientBody gives. There is no second create, and the id stays the same.
TEST_F(KeycloakTest, ReapplyUpdatesTheSameClientAndAChangeLands) {
  ASSERT_TRUE(kOIDC.Apply(ctx, oidcRequest()));
  const std::string id = kc.Clients("master")[0]["id"];
  kc.ClearRequests();

  // The same request again: one PUT of the same representation, nothing new.
  auto again = kOIDC.Apply(ctx, oidcRequest());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_THAT(kc.Lines(), ElementsAre("POST /realms/master/protocol/openid-connect/token",
                                      "GET /admin/realms/master/clients?clientId=tavrin-link-3f2a9c71",
                                      "PUT /admin/realms/master/clients/" + id));
  EXPECT_EQ(kc.Last("PUT")->JSON(), keycloakOIDCClient::clientBody(kClientID, oidcRequest()));
  ASSERT_EQ(kc.Clients("master").size(), 1u);

  // A rotated secret and other redirect URIs update the client in place.
  Request changed = oidcRequest();
  // Because the PUT route merges keys, these checks pass only if the update body carries the new
  // secret, the new redirectUris and the recomputed webOrigins.
  changed.Credential.Password = "rotated-secret-9876";
  changed.RedirectURIs = {"https://new.example.org/cb"};
  auto updated = kOIDC.Apply(ctx, changed);
  ASSERT_TRUE(updated) << updated.error().Text();
  ASSERT_EQ(kc.Clients("master").size(), 1u);
  const json c = kc.Clients("master")[0];
  EXPECT_EQ(c["id"], id);
  EXPECT_EQ(c["secret"], "rotated-secret-9876");
  EXPECT_EQ(c["redirectUris"], json::array({"https://new.example.org/cb"}));
  EXPECT_EQ(c["webOrigins"], json::array({"https://new.example.org"}));
  EXPECT_EQ(updated->Secrets.at("clientSecret"), "rotated-secret-9876");
}

// Worked cases: realm "my realm" is escaped as a path segment ("my%20realm"). Client id "erp
// client&x=1" is form-encoded in the query as "erp+client%26x%3D1". A numeric realm or an empty
// realm or client id falls back to the defaults. All trailing slashes of the public URL are cut,
// but a path such as "/auth" stays in the issuer.
TEST_F(KeycloakTest, RealmAndClientIDFromParameters) {
  struct Case {
    std::string name;
    revision::JSONObject params;
    std::string publicURL;
    std::string wantSearch;
    std::string wantIssuer;
  };
  const std::vector<Case> cases = {
      {"named realm and client",
       {{"realm", testutil::raw("\"my realm\"")}, {"clientId", testutil::raw("\"erp client&x=1\"")}},
       "https://sso.example.com//",
       "GET /admin/realms/my%20realm/clients?clientId=erp+client%26x%3D1",
       "https://sso.example.com/realms/my realm"},
      {"realm a number",
       {{"realm", testutil::raw("7")}},
       "https://sso.example.com",
       "GET /admin/realms/master/clients?clientId=tavrin-link-3f2a9c71",
       "https://sso.example.com/realms/master"},
      {"realm empty",
       {{"realm", testutil::raw("\"\"")}, {"clientId", testutil::raw("\"\"")}},
       "https://sso.example.com/auth/",
       "GET /admin/realms/master/clients?clientId=tavrin-link-3f2a9c71",
       "https://sso.example.com/auth/realms/master"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The reset between cases means a client created by one case cannot turn the next case into an
    // update.
    kc.Reset();
    Request req = oidcRequest();
    req.Params = tc.params;
    req.Endpoint.PublicURL = tc.publicURL;
    auto res = kOIDC.Apply(ctx, req);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(kc.Lines().at(1), tc.wantSearch);
    EXPECT_EQ(res->Exports.at("issuer"), tc.wantIssuer);
  }
}

// An empty redirect URI list is refused before sign-in. The error names the link, no call reaches
// the server and no client is made.
TEST_F(KeycloakTest, NoRedirectURIsIsRefusedBeforeAnyCall) {
  Request req = oidcRequest();
  req.RedirectURIs.clear();
  auto res = kOIDC.Apply(ctx, req);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Text(), HasSubstr("link " + std::string(kLinkID)));
  EXPECT_THAT(res.error().Text(), HasSubstr("no redirect URIs"));
  EXPECT_THAT(kc.Lines(), IsEmpty());
  EXPECT_THAT(kc.Clients("master"), IsEmpty());
}

// With an empty credential password, the create body has no "secret". The server then generates
// one, and Apply's last call reads it back through the client-secret route.
TEST_F(KeycloakTest, SecretIsReadBackWhenTheLinkHasNone) {
  Request req = oidcRequest();
  req.Credential.Password = "";
  auto res = kOIDC.Apply(ctx, req);
  ASSERT_TRUE(res) << res.error().Text();
  const std::string id = kc.Clients("master")[0]["id"];
  EXPECT_FALSE(kc.Last("POST /admin/realms/master/clients")->JSON().contains("secret"));
  EXPECT_EQ(kc.Lines().back(), "GET /admin/realms/master/clients/" + id + "/client-secret");
  EXPECT_EQ(res->Secrets, (Table{{"clientSecret", "kc-generated-1"}}));

  // A client that Keycloak keeps without a secret.
  kc.Answer({.Method = "GET",
             .PathPrefix = "/admin/realms/master/clients/" + id + "/client-secret",
             .Status = 200,
             .Body = R"({"type":"secret"})"});
  // The client-secret answer now lacks "value", so Apply fails with an error that names the
  // client's internal id.
  auto none = kOIDC.Apply(ctx, req);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "client " + id + " has no secret; is it configured as confidential?");
}

// After ExpireTokens, Apply still succeeds and its search carries "kc-token-2". This shows that
// each Apply signs in again instead of reusing the first token.
TEST_F(KeycloakTest, EveryApplySignsInAfresh) {
  ASSERT_TRUE(kOIDC.Apply(ctx, oidcRequest()));
  kc.ExpireTokens();
  kc.ClearRequests();
  auto res = kOIDC.Apply(ctx, oidcRequest());
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(kc.Requests()[1].Header("Authorization"), "Bearer kc-token-2");

  // A token that runs out during the call fails the step that meets it.
  kc.Reset();
  // With tokenUses at 1, the one use goes to the search. The create then meets the 401, and the
  // error is prefixed with that step, "create client".
  kc.tokenUses = 1;
  auto expired = kOIDC.Apply(ctx, oidcRequest());
  ASSERT_FALSE(expired);
  EXPECT_EQ(
      expired.error().Text(),
      "create client: POST /admin/realms/master/clients: 401 Unauthorized: {\"error\":\"HTTP 401 Unauthorized\"}");
}

TEST_F(KeycloakTest, ApplyFailuresNameTheirStep) {
  const std::string search = "/admin/realms/master/clients";
  using Case = testutil::ApplyFailure<fakeKeycloak>;
  const std::vector<Case> cases = {
      {"no API", [](fakeKeycloak&, Request& r) { r.API.reset(); },
       "keycloak-oidc-client requires the installation's API base URL"},
      {"no public URL", [](fakeKeycloak&, Request& r) { r.Endpoint.PublicURL = ""; },
       "keycloak-oidc-client: installation has no public URL yet; attach a domain first"},
      {"wrong admin password", [](fakeKeycloak&, Request& r) { r.Admin.Password = "wrong-pass"; },
       "keycloak admin login: POST /realms/master/protocol/openid-connect/token: 401 Unauthorized"},
      {"token answer without token",
       [](fakeKeycloak& k, Request&) {
         // A 200 answer from the token endpoint that carries no access_token.
         k.Answer({.Method = "POST", .PathPrefix = "/realms/master/", .Status = 200, .Body = R"({"expires_in":60})"});
       },
       "keycloak admin login returned no token"},
      {"search forbidden",
       [&](fakeKeycloak& k, Request&) {
         k.Answer({.Method = "GET", .PathPrefix = search, .Status = 403, .Body = R"({"error":"unknown_error"})"});
       },
       "find client: GET /admin/realms/master/clients?clientId=tavrin-link-3f2a9c71: 403 Forbidden: "
       "{\"error\":\"unknown_error\"}"},
      {"realm not found", [](fakeKeycloak&, Request& r) { r.Params = {{"realm", testutil::raw("\"nope\"")}}; },
       "find client: GET /admin/realms/nope/clients?clientId=tavrin-link-3f2a9c71: 404 Not Found: "
       "{\"error\":\"Realm not found.\"}"},
      {"search answers a web page",
       [&](fakeKeycloak& k, Request&) {
         // A 200 answer whose body is a web page rather than JSON. It fails at the decode step.
         k.Answer({.Method = "GET",
                   .PathPrefix = search,
                   .Status = 200,
                   .Body = "<html>maintenance</html>",
                   .ContentType = "text/html"});
       },
       "find client: decode GET /admin/realms/master/clients?clientId=tavrin-link-3f2a9c71: ", true},
      {"search redirected to the login page", [&](fakeKeycloak& k, Request&) { k.RedirectToLogin("GET", search); },
       "find client: decode GET /admin/realms/master/clients?clientId=tavrin-link-3f2a9c71: ", true},
      {"create conflicts",
       [&](fakeKeycloak& k, Request&) {
         k.Answer({.Method = "POST",
                   .PathPrefix = search,
                   .Status = 409,
                   .Body = R"({"errorMessage":"Client tavrin-link-3f2a9c71 already exists"})"});
       },
       "create client: POST /admin/realms/master/clients: 409 Conflict: "
       "{\"errorMessage\":\"Client tavrin-link-3f2a9c71 already exists\"}"},
      {"create redirected to the login page", [&](fakeKeycloak& k, Request&) { k.RedirectToLogin("POST", search); },
       "create client: decode POST /admin/realms/master/clients: ", true},
      {"created client not found",
       [&](fakeKeycloak& k, Request&) { k.Answer({.Method = "POST", .PathPrefix = search, .Status = 201}); },
       "client tavrin-link-3f2a9c71 was not created"},
      {"update fails",
       [&](fakeKeycloak& k, Request&) {
         // A client already exists with this clientId and id "c1-9d2e", so Apply takes the update
         // path and the PUT to that id gets the 500.
         k.AddClient("master", {{"clientId", kClientID}});
         k.Answer({.Method = "PUT", .PathPrefix = search, .Status = 500, .Body = "boom", .ContentType = "text/plain"});
       },
       "update client: PUT /admin/realms/master/clients/c1-9d2e: 500 Internal Server Error: boom"},
      {"secret unreadable",
       [&](fakeKeycloak& k, Request& r) {
         // The empty credential forces the secret read. The newly created client is "c1-9d2e", so
         // the prefix matches its client-secret path.
         r.Credential.Password = "";
         k.Answer({.Method = "GET",
                   .PathPrefix = search + "/c1-9d2e/",
                   .Status = 404,
                   .Body = R"({"error":"Could not find client"})"});
       },
       "read client secret: GET /admin/realms/master/clients/c1-9d2e/client-secret: 404 Not Found: "
       "{\"error\":\"Could not find client\"}"},
  };
  testutil::ExpectApplyFailures(ctx, kOIDC, kc, oidcRequest, cases);
}

// Secret values are replaced by "***" in error texts. An answer that echoes the create body must
// show "secret":"***" rather than kSecret.
TEST_F(KeycloakTest, RefusalsDoNotQuoteSecrets) {
  const std::string clients = "/admin/realms/master/clients";
  // An answer that echoes the representation, secret included.
  kc.Answer({.Method = "POST", .PathPrefix = clients, .Status = 400, .EchoRequest = true});
  auto echoed = kOIDC.Apply(ctx, oidcRequest());
  ASSERT_FALSE(echoed);
  EXPECT_THAT(echoed.error().Text(), Not(HasSubstr(kSecret)));
  EXPECT_THAT(echoed.error().Text(), HasSubstr("\"secret\":\"***\""));

  // The quoted start of an answer that ends inside the secret.
  kc.Reset();
  // The quoted answer is cut somewhere inside the secret. The cut-off piece of the secret at the
  // end must still be masked, so not even its first eight characters appear before the ellipsis.
  const std::string body = std::string(390, '.') + kSecret;
  kc.Answer({.Method = "POST", .PathPrefix = clients, .Status = 400, .Body = body, .ContentType = "text/plain"});
  auto cut = kOIDC.Apply(ctx, oidcRequest());
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().Text(), Not(HasSubstr("client-s")));
  EXPECT_THAT(cut.error().Text(), HasSubstr(std::string(10, '.') + "***…"));

  // The administrator's token and password.
  kc.Reset();
  // The mask also holds the administrator's token from this Apply's sign-in and the administrator
  // password, not only the client secret.
  kc.Answer({.Method = "GET",
             .PathPrefix = clients,
             .Status = 500,
             .Body = "token kc-token-1 of admin/kc-admin-pass refused",
             .ContentType = "text/plain"});
  auto token = kOIDC.Apply(ctx, oidcRequest());
  ASSERT_FALSE(token);
  EXPECT_THAT(token.error().Text(), HasSubstr("500 Internal Server Error: token *** of admin/*** refused"));
}

// Revoke signs in, finds this link's client by clientId and deletes only that id. The other client
// stays, and no public URL is needed.
TEST_F(KeycloakTest, RevokeDeletesTheClientOnce) {
  ASSERT_TRUE(kOIDC.Apply(ctx, oidcRequest()));
  const std::string id = kc.Clients("master")[0]["id"];
  kc.AddClient("master", {{"clientId", "someone-else"}});
  kc.ClearRequests();

  Request req = oidcRequest();
  req.Endpoint.PublicURL = "";  // not needed to remove
  ASSERT_TRUE(kOIDC.Revoke(ctx, req));
  EXPECT_THAT(kc.Lines(), ElementsAre("POST /realms/master/protocol/openid-connect/token",
                                      "GET /admin/realms/master/clients?clientId=tavrin-link-3f2a9c71",
                                      "DELETE /admin/realms/master/clients/" + id));
  ASSERT_EQ(kc.Clients("master").size(), 1u);
  EXPECT_EQ(kc.Clients("master")[0]["clientId"], "someone-else");

  // Gone already: no delete, success.
  kc.ClearRequests();
  ASSERT_TRUE(kOIDC.Revoke(ctx, req));
  // The second Revoke makes only the sign-in and the search, because the search finds nothing to
  // delete.
  EXPECT_EQ(kc.Lines().size(), 2u);

  // A failed sign-in or lookup counts as done; a refused delete does not.
  req.Admin.Password = "wrong-pass";
  EXPECT_TRUE(kOIDC.Revoke(ctx, req));
  req = oidcRequest();
  kc.Answer({.Method = "GET", .PathPrefix = "/admin/", .Status = 500});
  EXPECT_TRUE(kOIDC.Revoke(ctx, req));
  ASSERT_TRUE(kOIDC.Apply(ctx, req));
  kc.Answer({.Method = "DELETE",
             .PathPrefix = "/admin/",
             .Status = 403,
             .Body = R"({"error":"forbidden for kc-admin-pass"})"});
  auto refused = kOIDC.Revoke(ctx, req);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), StartsWith("DELETE /admin/realms/master/clients/"));
  EXPECT_THAT(refused.error().Text(), HasSubstr(": 403 Forbidden: {\"error\":\"forbidden for ***\"}"));
  req.API.reset();
  EXPECT_TRUE(kOIDC.Revoke(ctx, req));
}

// Mapping: "fromAddress" becomes "from". A non-empty username adds auth, user and password, with
// an empty password when none is given. "ssl" gives ssl. Missing, empty, "starttls" or "tls"
// security gives starttls. "none" or any other value, including "SSL" in capitals, gives neither.
// Every value is a string.
TEST_F(KeycloakTest, SmtpServerFromTheExports) {
  struct Case {
    std::string name;
    Table exports;
    json want;
  };
  const Table base = {{"host", "relay"}, {"port", "587"}, {"fromAddress", "a@b"}};
  // A copy of base with the extra keys added or replacing base's values.
  auto with = [&](Table extra) {
    Table t = base;
    for (auto& [k, v] : extra) t[k] = v;
    return t;
  };
  const std::vector<Case> cases = {
      {"no user, no security", base, {{"host", "relay"}, {"port", "587"}, {"from", "a@b"}, {"starttls", "true"}}},
      {"user",
       with({{"username", "u"}, {"password", "p"}, {"security", "tls"}}),
       {{"host", "relay"},
        {"port", "587"},
        {"from", "a@b"},
        {"auth", "true"},
        {"user", "u"},
        {"password", "p"},
        {"starttls", "true"}}},
      {"user without password",
       with({{"username", "u"}, {"security", ""}}),
       {{"host", "relay"},
        {"port", "587"},
        {"from", "a@b"},
        {"auth", "true"},
        {"user", "u"},
        {"password", ""},
        {"starttls", "true"}}},
      {"starttls",
       with({{"security", "starttls"}}),
       {{"host", "relay"}, {"port", "587"}, {"from", "a@b"}, {"starttls", "true"}}},
      {"ssl", with({{"security", "ssl"}}), {{"host", "relay"}, {"port", "587"}, {"from", "a@b"}, {"ssl", "true"}}},
      {"none", with({{"security", "none"}}), {{"host", "relay"}, {"port", "587"}, {"from", "a@b"}}},
      {"SSL in capitals", with({{"security", "SSL"}}), {{"host", "relay"}, {"port", "587"}, {"from", "a@b"}}},
      {"nothing", {}, {{"host", ""}, {"port", ""}, {"from", ""}, {"starttls", "true"}}},
  };
  for (const auto& tc : cases) {
    Request req;
    req.Exports = tc.exports;
    EXPECT_EQ(keycloakRealmMail::smtpFrom(req), tc.want) << tc.name;
  }
}

// Realm mail signs in, reads the realm and writes it back with one token. Only smtpServer may
// differ from the seeded realm, and the big integer must appear digit for digit in the PUT body.
TEST_F(KeycloakTest, RealmMailRewritesOnlyTheSmtpServer) {
  auto res = kMail.Apply(ctx, mailRequest());
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Message, "realm email configured");
  EXPECT_THAT(res->Exports, IsEmpty());
  EXPECT_THAT(res->Secrets, IsEmpty());
  EXPECT_THAT(kc.Lines(), ElementsAre("POST /realms/master/protocol/openid-connect/token", "GET /admin/realms/master",
                                      "PUT /admin/realms/master"));
  EXPECT_EQ(kc.Last("PUT")->Header("Authorization"), "Bearer kc-token-1");
  json want = fakeKeycloak::InitialRealm("master");
  want["smtpServer"] = {{"host", "relay.example.com"}, {"port", "587"},
                        {"from", "sso@example.com"},   {"auth", "true"},
                        {"user", "relay-user"},        {"password", "relay-pass-42"},
                        {"starttls", "true"}};
  EXPECT_EQ(kc.Realm("master"), want);
  EXPECT_THAT(kc.Last("PUT")->Body, HasSubstr("\"big\":9007199254740993"));

  // Again: the same realm.
  ASSERT_TRUE(kMail.Apply(ctx, mailRequest()));
  EXPECT_EQ(kc.Realm("master"), want);

  // Another relay without a user replaces the settings whole.
  Request changed = mailRequest();
  changed.Exports = {{"host", "relay2"}, {"port", "465"}, {"fromAddress", "x@y"}, {"security", "ssl"}};
  ASSERT_TRUE(kMail.Apply(ctx, changed));
  // The new smtpServer has no auth, user or password left over from the previous relay, because
  // the member is replaced whole.
  EXPECT_EQ(kc.Realm("master")["smtpServer"],
            json({{"host", "relay2"}, {"port", "465"}, {"from", "x@y"}, {"ssl", "true"}}));

  // The realm parameter, and an empty one.
  Request named = mailRequest();
  named.Params = {{"realm", testutil::raw("\"my realm\"")}};
  ASSERT_TRUE(kMail.Apply(ctx, named));
  EXPECT_EQ(kc.Realm("my realm")["smtpServer"]["host"], "relay.example.com");
  // The realm name is escaped in the path, and an empty realm parameter falls back to "master".
  EXPECT_EQ(kc.Lines().back(), "PUT /admin/realms/my%20realm");
  named.Params = {{"realm", testutil::raw("\"\"")}};
  ASSERT_TRUE(kMail.Apply(ctx, named));
  EXPECT_EQ(kc.Lines().back(), "PUT /admin/realms/master");

  // An empty realm answer counts as an empty object.
  kc.Answer({.Method = "GET", .PathPrefix = "/admin/realms/master", .Status = 200});
  ASSERT_TRUE(kMail.Apply(ctx, mailRequest()));
  EXPECT_EQ(testutil::KeysOf(kc.Realm("master")), std::vector<std::string>{"smtpServer"});
}

TEST_F(KeycloakTest, RealmMailFailures) {
  const std::string realm = "/admin/realms/master";
  using Case = testutil::ApplyFailure<fakeKeycloak>;
  const std::vector<Case> cases = {
      {"no API", [](fakeKeycloak&, Request& r) { r.API.reset(); },
       "keycloak-realm-mail requires the installation's API base URL"},
      {"sign-in refused", [](fakeKeycloak&, Request& r) { r.Admin.Password = "wrong-pass"; },
       "keycloak admin login: POST /realms/master/protocol/openid-connect/token: 401 Unauthorized"},
      {"realm missing", [](fakeKeycloak&, Request& r) { r.Params = {{"realm", testutil::raw("\"nope\"")}}; },
       "keycloak-realm-mail: read realm: GET /admin/realms/nope: 404 Not Found: {\"error\":\"Realm not found.\"}"},
      {"realm is a web page",
       [&](fakeKeycloak& k, Request&) {
         k.Answer({.Method = "GET", .PathPrefix = realm, .Status = 200, .Body = "<html/>", .ContentType = "text/html"});
       },
       "keycloak-realm-mail: read realm: decode GET /admin/realms/master: ", true},
      {"realm is a list",
       [&](fakeKeycloak& k, Request&) {
         // A JSON array where a realm object was expected fails with "answer is not an object".
         k.Answer({.Method = "GET", .PathPrefix = realm, .Status = 200, .Body = "[]"});
       },
       "keycloak-realm-mail: read realm: GET /admin/realms/master: answer is not an object"},
      {"update forbidden",
       [&](fakeKeycloak& k, Request&) {
         k.Answer({.Method = "PUT", .PathPrefix = realm, .Status = 403, .Body = R"({"error":"unknown_error"})"});
       },
       "keycloak-realm-mail: update realm: PUT /admin/realms/master: 403 Forbidden: {\"error\":\"unknown_error\"}"},
      {"update redirected to the login page", [&](fakeKeycloak& k, Request&) { k.RedirectToLogin("PUT", realm); },
       "keycloak-realm-mail: update realm: decode PUT /admin/realms/master: ", true},
      {"update refused with an echo of the realm",
       [&](fakeKeycloak& k, Request&) {
         // The echoed PUT body contains the relay password, and the extra check below requires it
         // to be masked.
         k.Answer({.Method = "PUT", .PathPrefix = realm, .Status = 400, .EchoRequest = true});
       },
       "keycloak-realm-mail: update realm: PUT /admin/realms/master: 400 Bad Request: ", true},
  };
  // After every failure, the error must not contain the relay password and the master realm must
  // be exactly the seeded one.
  testutil::ExpectApplyFailures(ctx, kMail, kc, mailRequest, cases, [&](const Error& err) {
    EXPECT_THAT(err.Text(), Not(HasSubstr("relay-pass-42")));
    EXPECT_EQ(kc.Realm("master"), fakeKeycloak::InitialRealm("master"));
  });
}

// Revoke writes an empty smtpServer object and keeps the rest of the realm. A 500 on the write, a
// wrong password, an unreachable server or a missing API client all still count as success.
TEST_F(KeycloakTest, RealmMailRevokeEmptiesTheSettingsAndNeverFails) {
  ASSERT_TRUE(kMail.Apply(ctx, mailRequest()));
  ASSERT_TRUE(kMail.Revoke(ctx, mailRequest()));
  json want = fakeKeycloak::InitialRealm("master");
  want["smtpServer"] = json::object();
  EXPECT_EQ(kc.Realm("master"), want);

  kc.Answer({.Method = "PUT", .PathPrefix = "/admin/", .Status = 500});
  EXPECT_TRUE(kMail.Revoke(ctx, mailRequest()));
  Request wrong = mailRequest();
  wrong.Admin.Password = "wrong-pass";
  EXPECT_TRUE(kMail.Revoke(ctx, wrong));

  // Nobody listens on port 1 of the loopback address.
  Request unreachable = mailRequest();
  unreachable.API = APIClient::ForEdgePort(1);
  EXPECT_TRUE(kMail.Revoke(ctx, unreachable));
  unreachable.API.reset();
  kc.ClearRequests();
  // With no API client, Revoke succeeds without making any call at all.
  EXPECT_TRUE(kMail.Revoke(ctx, unreachable));
  EXPECT_THAT(kc.Lines(), IsEmpty());
}

}  // namespace
}  // namespace tavrin::link::keycloaktest
