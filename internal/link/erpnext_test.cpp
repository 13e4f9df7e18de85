// The ERPNext handlers against a stand-in that keeps documents behind a
// sign-in cookie, as ERPNext's REST API does.
#include "internal/link/erpnext.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "internal/link/standin_test.h"
#include "internal/link/testutil_test.h"

namespace tavrin::link::erpnexttest {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The only credentials the fake's login route accepts; any other pair gets a 401.
constexpr char kUser[] = "Administrator";
constexpr char kPass[] = "erp-admin-pass";
// Distinct secret values, so tests can check that they never appear in error text.
constexpr char kClientSecret[] = "oidc-client-secret-77";
constexpr char kRelayPass[] = "relay-pass-42";
// Doctype keys as the fake stores them, unescaped.
constexpr char kSocial[] = "Social Login Key";
constexpr char kEmail[] = "Email Account";
// Expected request paths: doctype and document names are path-escaped with %20, while the search
// filter is query-escaped, where the space in "Tavrin Relay" becomes +.
const std::string kSocialType = "/api/resource/Social%20Login%20Key";
const std::string kSocialSearch = kSocialType + "?filters=%5B%5B%22name%22%2C%22%3D%22%2C%22tavrin-sso%22%5D%5D";
const std::string kSocialDoc = kSocialType + "/tavrin-sso";
const std::string kEmailType = "/api/resource/Email%20Account";
const std::string kEmailSearch = kEmailType + "?filters=%5B%5B%22name%22%2C%22%3D%22%2C%22Tavrin+Relay%22%5D%5D";
const std::string kEmailDoc = kEmailType + "/Tavrin%20Relay";

// Builds an error body shaped like Frappe's: frappeError("PermissionError", "Not permitted") gives
// exc_type "PermissionError" and exception "frappe.exceptions.PermissionError: Not permitted".
json frappeError(const std::string& type, const std::string& text) {
  return {{"exc_type", type}, {"exception", "frappe.exceptions." + type + ": " + text}};
}

// An in-memory ERPNext: a login route that hands out sid cookies, and resource routes that keep
// documents per doctype and refuse requests without an issued session. Every route and accessor
// holds mu_ while it reads or changes state, so tests can inspect documents while the server runs.
class fakeERPNext final : public testutil::StandIn {
 public:
  // How the login answer sets sid: as a normal cookie, not at all, or with an empty value.
  enum class SidCookie { Normal, Missing, Empty };

  fakeERPNext() {
    // Accepts only kUser and kPass; on success it issues a new session and sets unrelated cookies
    // around sid, so the client must pick sid out by name.
    Route("POST", "/api/method/login", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      const json body = json::parse(r.body);
      if (body.value("usr", "") != kUser || body.value("pwd", "") != kPass) {
        JSONAnswer(res, 401, {{"message", "Invalid Login. Try again."}, {"exc_type", "AuthenticationError"}});
        return;
      }
      // The number is one more than the sessions issued so far: the first sign-in after a reset
      // gets 0f3c9a1e71b, the second 0f3c9a2e71b.
      const std::string sid = "0f3c9a" + std::to_string(sessions_.size() + 1) + "e71b";
      sessions_.insert(sid);
      res.set_header("Set-Cookie", "system_user=yes; Path=/");
      if (sidCookie == SidCookie::Normal)
        res.set_header(
            "Set-Cookie",
            "sid=" + sid + "; Expires=Wed, 01 Jan 2031 00:00:00 GMT; Max-Age=86400; HttpOnly; Path=/; SameSite=Lax");
      if (sidCookie == SidCookie::Empty) res.set_header("Set-Cookie", "sid=; Path=/");
      res.set_header("Set-Cookie", "full_name=Administrator; Path=/");
      JSONAnswer(res, 200, {{"message", "Logged In"}, {"home_page", "/app"}, {"full_name", "Administrator"}});
    });
    // Search: answers {"data":[{"name":...}]} with each document of the doctype that matches every
    // filter, where only "=" on string fields can match.
    Route("GET", R"(/api/resource/([^/]+))", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      if (!signedIn(r, res)) return;
      json data = json::array();
      const json filters = json::parse(r.get_param_value("filters"));
      for (const auto& [name, doc] : docs_[r.matches[1]]) {
        bool match = true;
        for (const json& f : filters) match = match && f[1] == "=" && doc.value(f[0].get<std::string>(), "") == f[2];
        if (match) data.push_back({{"name", name}});
      }
      JSONAnswer(res, 200, {{"data", data}});
    });
    // Create: the body's name is the key; an existing name is refused with 409
    // DuplicateEntryError, and a stored document gains a doctype field.
    Route("POST", R"(/api/resource/([^/]+))", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      if (!signedIn(r, res)) return;
      json doc = json::parse(r.body);
      const std::string name = doc.value("name", "");
      auto& docs = docs_[r.matches[1]];
      if (docs.count(name) != 0) {
        JSONAnswer(res, 409, frappeError("DuplicateEntryError", r.matches[1].str() + " " + name + " already exists"));
        return;
      }
      doc["doctype"] = r.matches[1];
      docs[name] = doc;
      JSONAnswer(res, 200, {{"data", doc}});
    });
    // Update: copies the body's fields over the stored document one by one, so a partial body such
    // as {"enable_social_login":0} leaves the other fields; a missing document answers 404.
    Route("PUT", R"(/api/resource/([^/]+)/([^/]+))", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      if (!signedIn(r, res)) return;
      auto& docs = docs_[r.matches[1]];
      auto it = docs.find(r.matches[2]);
      if (it == docs.end()) {
        JSONAnswer(res, 404,
                   frappeError("DoesNotExistError", r.matches[1].str() + " " + r.matches[2].str() + " not found"));
        return;
      }
      const json changes = json::parse(r.body);
      for (const auto& [k, v] : changes.items()) it->second[k] = v;
      JSONAnswer(res, 200, {{"data", it->second}});
    });
    // Delete: a missing document answers 404; with deleteRefused set an existing one is kept and
    // 417 LinkExistsError is answered, which sends the social-login Revoke to its switch-off.
    Route("DELETE", R"(/api/resource/([^/]+)/([^/]+))", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      if (!signedIn(r, res)) return;
      auto& docs = docs_[r.matches[1]];
      if (docs.count(r.matches[2]) == 0) {
        JSONAnswer(res, 404, frappeError("DoesNotExistError", r.matches[2].str() + " not found"));
        return;
      }
      if (deleteRefused) {
        JSONAnswer(res, 417, frappeError("LinkExistsError", "Cannot delete or cancel because it is linked"));
        return;
      }
      docs.erase(r.matches[2]);
      JSONAnswer(res, 202, {{"message", "ok"}});
    });
    Start();
    Reset();
  }

  // Switches the tests flip directly; ResetLocked puts both back to their defaults.
  SidCookie sidCookie = SidCookie::Normal;
  bool deleteRefused = false;

  // A copy of one doctype's documents taken under the lock; an unknown doctype yields an empty
  // map.
  std::map<std::string, json> Docs(const std::string& doctype) {
    std::lock_guard<std::mutex> lk(mu_);
    return docs_[doctype];
  }
  // Seeds a document keyed by its name field without going through the API, so the next Apply
  // finds it and updates.
  void AddDoc(const std::string& doctype, const json& doc) {
    std::lock_guard<std::mutex> lk(mu_);
    docs_[doctype][doc["name"]] = doc;
  }

 private:
  // Clears switches, sessions and documents, so session numbering starts again at 1.
  void ResetLocked() override {
    sidCookie = SidCookie::Normal;
    deleteRefused = false;
    sessions_.clear();
    docs_.clear();
  }
  // ERPNext takes a request without a valid session as the Guest user's.
  bool signedIn(const httplib::Request& r, httplib::Response& res) {
    const std::string cookie = r.get_header_value("Cookie");
    // The Cookie header must be exactly one sid cookie naming an issued session; anything else,
    // including no header, gets 403 PermissionError.
    if (cookie.starts_with("sid=") && sessions_.count(cookie.substr(4)) != 0) return true;
    JSONAnswer(res, 403, frappeError("PermissionError", "Not permitted"));
    return false;
  }

  // Session ids issued since the last reset.
  std::set<std::string> sessions_;
  // Documents by doctype, then by name.
  std::map<std::string, std::map<std::string, json>> docs_;
};

// The handler classes have no data members, so one instance of each serves every test.
const erpnextSocialLogin kSSO;
const erpnextEmailAccount kMailAccount;

// A complete OIDC consumer request; jwksUrl is exported but documentBody does not use it.
Request ssoRequest() {
  Request r;
  r.LinkID = "e1e2e3e4-0000-4000-8000-000000000001";
  r.Kind = "identity/oidc";
  r.Role = "CONSUMER";
  r.Admin = {kUser, kPass};
  const std::string issuer = "https://sso.example.com/realms/master";
  r.Exports = {{"issuer", issuer},
               {"authorizationUrl", issuer + "/protocol/openid-connect/auth"},
               {"tokenUrl", issuer + "/protocol/openid-connect/token"},
               {"userinfoUrl", issuer + "/protocol/openid-connect/userinfo"},
               {"jwksUrl", issuer + "/protocol/openid-connect/certs"},
               {"clientId", "tavrin-link-e1e2e3e4"},
               {"clientSecret", kClientSecret}};
  // Both request builders point their API client at the shared fakeERPNext.
  r.API = testutil::Shared<fakeERPNext>().Client();
  return r;
}

Request relayRequest() {
  Request r;
  r.LinkID = "e1e2e3e4-0000-4000-8000-000000000002";
  r.Kind = "mail/smtp";
  r.Role = "CONSUMER";
  r.Admin = {kUser, kPass};
  // security is "starttls", so the default account body carries use_tls.
  r.Exports = {{"host", "relay.example.com"},      {"port", "587"},
               {"username", "relay-user"},         {"password", kRelayPass},
               {"fromAddress", "erp@example.com"}, {"security", "starttls"}};
  r.API = testutil::Shared<fakeERPNext>().Client();
  return r;
}

class ERPNextTest : public testutil::StandInTest<fakeERPNext> {
 protected:
  // A shorter name for the fixture's standIn.
  fakeERPNext& erp = standIn;
};

// The first Apply finds nothing and POSTs; the second finds the document and PUTs, leaving a
// single document.
TEST_F(ERPNextTest, SignInProviderIsCreatedThenUpdated) {
  auto res = kSSO.Apply(ctx, ssoRequest());
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_THAT(erp.Lines(), ElementsAre("POST /api/method/login", "GET " + kSocialSearch, "POST " + kSocialType));
  EXPECT_EQ(erp.Requests()[0].JSON(), json({{"usr", kUser}, {"pwd", kPass}}));
  // The lookup and the create reuse the session from the one sign-in.
  EXPECT_EQ(erp.Requests()[1].Header("Cookie"), "sid=0f3c9a1e71b");
  EXPECT_EQ(erp.Requests()[2].Header("Cookie"), "sid=0f3c9a1e71b");
  EXPECT_EQ(erp.Last("POST " + kSocialType)->JSON(), json::parse(R"({
      "name": "tavrin-sso", "social_login_provider": "Custom", "provider_name": "Tavrin SSO",
      "enable_social_login": 1, "sign_ups": "Allow",
      "base_url": "https://sso.example.com/realms/master",
      "authorize_url": "https://sso.example.com/realms/master/protocol/openid-connect/auth",
      "access_token_url": "https://sso.example.com/realms/master/protocol/openid-connect/token",
      "api_endpoint": "https://sso.example.com/realms/master/protocol/openid-connect/userinfo",
      "client_id": "tavrin-link-e1e2e3e4", "client_secret": "oidc-client-secret-77"})"));
  EXPECT_EQ(res->Message, "created the sign-in provider");
  // The handler exports nothing and hands back no secrets.
  EXPECT_THAT(res->Exports, IsEmpty());
  EXPECT_THAT(res->Secrets, IsEmpty());
  ASSERT_EQ(erp.Docs(kSocial).size(), 1u);

  erp.ClearRequests();
  auto again = kSSO.Apply(ctx, ssoRequest());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_THAT(erp.Lines(), ElementsAre("POST /api/method/login", "GET " + kSocialSearch, "PUT " + kSocialDoc));
  // The update sends the whole body again, not only the changed fields.
  EXPECT_EQ(erp.Last("PUT")->JSON(), erpnextSocialLogin::documentBody(ssoRequest()));
  EXPECT_EQ(again->Message, "updated the sign-in provider");
  ASSERT_EQ(erp.Docs(kSocial).size(), 1u);

  // A new client secret, and then none at all.
  Request changed = ssoRequest();
  changed.Exports["clientSecret"] = "oidc-client-secret-88";
  ASSERT_TRUE(kSSO.Apply(ctx, changed));
  EXPECT_EQ(erp.Docs(kSocial)["tavrin-sso"]["client_secret"], "oidc-client-secret-88");
  // With the export gone, documentBody sends client_secret as an empty string, which overwrites
  // the old secret.
  changed.Exports.erase("clientSecret");
  ASSERT_TRUE(kSSO.Apply(ctx, changed));
  EXPECT_EQ(erp.Docs(kSocial)["tavrin-sso"]["client_secret"], "");
}

TEST_F(ERPNextTest, SocialLoginFailures) {
  using Case = testutil::ApplyFailure<fakeERPNext>;
  // Sign-in and lookup errors carry the handler name as a prefix, while create and update errors
  // are the bare HTTP error, as the rows below show.
  const std::vector<Case> cases = {
      {"no API", [](fakeERPNext&, Request& r) { r.API.reset(); },
       "erpnext-social-login requires the installation's API base URL"},
      {"wrong password", [](fakeERPNext&, Request& r) { r.Admin.Password = "wrong-pass"; },
       "erpnext-social-login: sign in: POST /api/method/login: 401 Unauthorized: "
       "{\"exc_type\":\"AuthenticationError\",\"message\":\"Invalid Login. Try again.\"}",
       false, 1},
      {"no session cookie", [](fakeERPNext& e, Request&) { e.sidCookie = fakeERPNext::SidCookie::Missing; },
       "erpnext-social-login: sign in returned no session", false, 1},
      {"empty session cookie", [](fakeERPNext& e, Request&) { e.sidCookie = fakeERPNext::SidCookie::Empty; },
       "erpnext-social-login: sign in returned no session", false, 1},
      {"session refused",
       [](fakeERPNext& e, Request&) {
         // The lookup is answered 403 despite a valid session; the error quotes status line and
         // body after the search path.
         e.Answer({.Method = "GET",
                   .PathPrefix = "/api/resource/",
                   .Status = 403,
                   .Body = R"({"exc_type":"PermissionError"})"});
       },
       "erpnext-social-login: look up the sign-in provider: GET " + kSocialSearch +
           ": 403 Forbidden: {\"exc_type\":\"PermissionError\"}"},
      {"lookup redirected to the login page",
       [](fakeERPNext& e, Request&) { e.RedirectToLogin("GET", "/api/resource/"); },
       "erpnext-social-login: look up the sign-in provider: decode GET " + kSocialSearch + ": ", true},
      {"lookup answers something else",
       [](fakeERPNext& e, Request&) {
         // A 200 whose data is a string reaches findDocument's list check.
         e.Answer({.Method = "GET", .PathPrefix = "/api/resource/", .Status = 200, .Body = R"({"data":"none"})"});
       },
       "erpnext-social-login: look up the sign-in provider: GET " + kSocialSearch + ": \"data\" is not a list"},
      {"create conflicts",
       [](fakeERPNext& e, Request&) {
         // A 409 on create is reported as it comes, without the handler-name prefix.
         e.Answer({.Method = "POST",
                   .PathPrefix = "/api/resource/",
                   .Status = 409,
                   .Body = R"({"exc_type":"DuplicateEntryError"})"});
       },
       "POST " + kSocialType + ": 409 Conflict: {\"exc_type\":\"DuplicateEntryError\"}"},
      {"create answered by the login page",
       [](fakeERPNext& e, Request&) { e.RedirectToLogin("POST", "/api/resource/"); },
       "decode POST " + kSocialType + ": ", true},
      {"update fails",
       [](fakeERPNext& e, Request&) {
         // Seeding the document steers Apply into the update, which then meets the 500.
         e.AddDoc(kSocial, {{"name", "tavrin-sso"}});
         e.Answer({.Method = "PUT",
                   .PathPrefix = "/api/resource/",
                   .Status = 500,
                   .Body = "Internal Server Error",
                   .ContentType = "text/html"});
       },
       "PUT " + kSocialDoc + ": 500 Internal Server Error: Internal Server Error"},
  };
  testutil::ExpectApplyFailures(ctx, kSSO, erp, ssoRequest, cases);
}

TEST_F(ERPNextTest, RefusalsDoNotQuoteSecrets) {
  // The refused request's body is echoed into the error; the client secret must show only as ***.
  erp.Answer({.Method = "POST", .PathPrefix = "/api/resource/", .Status = 417, .EchoRequest = true});
  auto res = kSSO.Apply(ctx, ssoRequest());
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Text(), Not(HasSubstr(kClientSecret)));
  EXPECT_THAT(res.error().Text(), HasSubstr("\"client_secret\":\"***\""));

  // A refused sign-in by the mail handler still names the social-login handler, and the echoed
  // password is masked while the user name is not.
  erp.Answer({.Method = "POST", .PathPrefix = "/api/method/login", .Status = 400, .EchoRequest = true});
  auto login = kMailAccount.Apply(ctx, relayRequest());
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().Text(),
            "erpnext-social-login: sign in: POST /api/method/login: 400 Bad Request: "
            "{\"pwd\":\"***\",\"usr\":\"Administrator\"}");

  erp.Answer({.Method = "PUT", .PathPrefix = "/api/resource/", .Status = 417, .EchoRequest = true});
  // The seeded account makes this an update, so the echo covers the PUT body holding the relay
  // password.
  erp.AddDoc(kEmail, {{"name", "Tavrin Relay"}});
  auto relay = kMailAccount.Apply(ctx, relayRequest());
  ASSERT_FALSE(relay);
  EXPECT_THAT(relay.error().Text(), Not(HasSubstr(kRelayPass)));
}

TEST_F(ERPNextTest, SocialLoginRevoke) {
  ASSERT_TRUE(kSSO.Apply(ctx, ssoRequest()));
  erp.ClearRequests();
  ASSERT_TRUE(kSSO.Revoke(ctx, ssoRequest()));
  // A permitted delete needs one sign-in and one DELETE, and the document is gone.
  EXPECT_THAT(erp.Lines(), ElementsAre("POST /api/method/login", "DELETE " + kSocialDoc));
  EXPECT_THAT(erp.Docs(kSocial), IsEmpty());

  // ERPNext refuses the removal: the provider is switched off instead.
  ASSERT_TRUE(kSSO.Apply(ctx, ssoRequest()));
  // With deletion refused, Revoke sends the switch-off PUT and still succeeds.
  erp.deleteRefused = true;
  erp.ClearRequests();
  ASSERT_TRUE(kSSO.Revoke(ctx, ssoRequest()));
  EXPECT_THAT(erp.Lines(), ElementsAre("POST /api/method/login", "DELETE " + kSocialDoc, "PUT " + kSocialDoc));
  EXPECT_EQ(erp.Last("PUT")->JSON(), json({{"enable_social_login", 0}}));
  EXPECT_EQ(erp.Docs(kSocial)["tavrin-sso"]["enable_social_login"], 0);

  // Neither works: the switch-off's failure is reported.
  erp.Answer(
      {.Method = "PUT", .PathPrefix = "/api/resource/", .Status = 403, .Body = R"({"exc_type":"PermissionError"})"});
  // The DELETE is still refused and the PUT now answers 403; only the PUT's error comes back,
  // without a handler prefix.
  auto refused = kSSO.Revoke(ctx, ssoRequest());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "PUT " + kSocialDoc + ": 403 Forbidden: {\"exc_type\":\"PermissionError\"}");

  // A failed sign-in counts as done, and so does a missing channel.
  erp.ClearRequests();
  Request wrong = ssoRequest();
  wrong.Admin.Password = "wrong-pass";
  // A wrong password stops Revoke right after the sign-in attempt, yet it reports success.
  EXPECT_TRUE(kSSO.Revoke(ctx, wrong));
  EXPECT_THAT(erp.Lines(), ElementsAre("POST /api/method/login"));
  wrong.API.reset();
  EXPECT_TRUE(kSSO.Revoke(ctx, wrong));
  // Without an API client nothing is sent: the log still holds only the earlier sign-in.
  EXPECT_EQ(erp.Lines().size(), 1u);
}

TEST_F(ERPNextTest, AccountBodyFollowsTheRelay) {
  struct Case {
    std::string security;  // "-": missing
    bool ssl;
  };
  // Only lower-case "ssl" selects SSL; capitals, empty, missing and every other value fall to TLS.
  for (const Case& tc : std::vector<Case>{{"ssl", true},
                                          {"none", false},
                                          {"tls", false},
                                          {"starttls", false},
                                          {"", false},
                                          {"-", false},
                                          {"SSL", false}}) {
    Request req = relayRequest();
    if (tc.security == "-") {
      req.Exports.erase("security");
    } else {
      req.Exports["security"] = tc.security;
    }
    const json body = erpnextEmailAccount::accountBody(req);
    // Exactly one of the two flags appears in the body, and it is set to 1.
    EXPECT_EQ(body.contains("use_ssl_for_outgoing"), tc.ssl) << tc.security;
    EXPECT_EQ(body.contains("use_tls"), !tc.ssl) << tc.security;
    EXPECT_EQ(body.value(tc.ssl ? "use_ssl_for_outgoing" : "use_tls", 0), 1) << tc.security;
  }
}

TEST_F(ERPNextTest, MailRelayIsCreatedThenUpdated) {
  auto res = kMailAccount.Apply(ctx, relayRequest());
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_THAT(erp.Lines(), ElementsAre("POST /api/method/login", "GET " + kEmailSearch, "POST " + kEmailType));
  // Every relay value is sent as a string, the port included.
  EXPECT_EQ(erp.Last("POST " + kEmailType)->JSON(), json::parse(R"({
      "name": "Tavrin Relay", "email_account_name": "Tavrin Relay", "email_id": "erp@example.com",
      "email_server": "relay.example.com", "smtp_server": "relay.example.com", "smtp_port": "587",
      "login_id": "relay-user", "password": "relay-pass-42", "enable_outgoing": 1, "default_outgoing": 1,
      "use_tls": 1})"));
  EXPECT_EQ(erp.Last("POST " + kEmailType)->Header("Cookie"), "sid=0f3c9a1e71b");
  EXPECT_EQ(res->Message, "created the mail relay");

  erp.ClearRequests();
  Request changed = relayRequest();
  // Port and security change together; since the fake's PUT merges fields, the stored account
  // keeps use_tls from the create and gains use_ssl_for_outgoing.
  changed.Exports["port"] = "465";
  changed.Exports["security"] = "ssl";
  auto again = kMailAccount.Apply(ctx, changed);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_THAT(erp.Lines(), ElementsAre("POST /api/method/login", "GET " + kEmailSearch, "PUT " + kEmailDoc));
  EXPECT_EQ(again->Message, "updated the mail relay");
  const auto docs = erp.Docs(kEmail);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs.at("Tavrin Relay")["smtp_port"], "465");
  EXPECT_EQ(docs.at("Tavrin Relay")["use_ssl_for_outgoing"], 1);
}

TEST_F(ERPNextTest, MailRelayFailures) {
  Request wrong = relayRequest();
  wrong.Admin.Password = "wrong-pass";
  auto login = kMailAccount.Apply(ctx, wrong);
  ASSERT_FALSE(login);
  // The sign-in error names the social-login handler although the mail handler was called.
  EXPECT_THAT(login.error().Text(), StartsWith("erpnext-social-login: sign in: POST /api/method/login: 401 "));

  // A 404 on the search is an error, not "not found": only a data list decides whether the
  // document exists.
  erp.Answer(
      {.Method = "GET", .PathPrefix = "/api/resource/", .Status = 404, .Body = R"({"exc_type":"DoesNotExistError"})"});
  auto lookup = kMailAccount.Apply(ctx, relayRequest());
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().Text(), "erpnext-email-account: look up the mail relay: GET " + kEmailSearch +
                                       ": 404 Not Found: {\"exc_type\":\"DoesNotExistError\"}");

  // A login page in place of the create answer fails to decode, and nothing is stored.
  erp.RedirectToLogin("POST", "/api/resource/");
  auto page = kMailAccount.Apply(ctx, relayRequest());
  ASSERT_FALSE(page);
  EXPECT_THAT(page.error().Text(), StartsWith("decode POST " + kEmailType + ": "));
  EXPECT_THAT(erp.Docs(kEmail), IsEmpty());

  Request none = relayRequest();
  none.API.reset();
  auto noAPI = kMailAccount.Apply(ctx, none);
  ASSERT_FALSE(noAPI);
  EXPECT_EQ(noAPI.error().Text(), "erpnext-email-account requires the installation's API base URL");
}

TEST_F(ERPNextTest, MailRelayRevokeSwitchesOutgoingOff) {
  ASSERT_TRUE(kMailAccount.Apply(ctx, relayRequest()));
  erp.ClearRequests();
  // Revoke only switches outgoing mail off: one sign-in, one PUT, and the account stays.
  ASSERT_TRUE(kMailAccount.Revoke(ctx, relayRequest()));
  EXPECT_THAT(erp.Lines(), ElementsAre("POST /api/method/login", "PUT " + kEmailDoc));
  EXPECT_EQ(erp.Last("PUT")->JSON(), json({{"enable_outgoing", 0}}));
  EXPECT_EQ(erp.Docs(kEmail).at("Tavrin Relay")["enable_outgoing"], 0);
  EXPECT_EQ(erp.Docs(kEmail).size(), 1u);

  // No such account: the switch-off is still sent, and Revoke succeeds.
  erp.Reset();
  ASSERT_TRUE(kMailAccount.Revoke(ctx, relayRequest()));
  EXPECT_THAT(erp.Lines(), ElementsAre("POST /api/method/login", "PUT " + kEmailDoc));

  Request wrong = relayRequest();
  wrong.Admin.Password = "wrong-pass";
  erp.ClearRequests();
  // A failed sign-in ends Revoke with success before any PUT.
  EXPECT_TRUE(kMailAccount.Revoke(ctx, wrong));
  EXPECT_THAT(erp.Lines(), ElementsAre("POST /api/method/login"));
}

}  // namespace
}  // namespace tavrin::link::erpnexttest
