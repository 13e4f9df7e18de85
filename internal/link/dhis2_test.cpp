// The "dhis2-system-mail" handler against a stand-in that keeps DHIS2's
// system settings behind HTTP Basic authentication.
#include "internal/link/dhis2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/link/standin_test.h"
#include "internal/link/testutil_test.h"

namespace tavrin::link::dhis2test {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The exact Authorization header admit accepts; any other value, including a wrong password, gets
// 401.
constexpr char kBasic[] = "Basic YWRtaW46ZGlzdHJpY3QtcGFzcw==";  // admin:district-pass
constexpr char kRelayPass[] = "relay-pass-42";

// Builds a DHIS2-style JSON answer body; status is OK below 300 and ERROR otherwise, e.g. 409
// gives ERROR.
json webMessage(int code, const std::string& status, const std::string& message) {
  return {
      {"httpStatus", status}, {"httpStatusCode", code}, {"status", code < 300 ? "OK" : "ERROR"}, {"message", message}};
}

// A test server that keeps system settings in a map behind one lock, with the POST and DELETE
// routes the handler uses.
class fakeDHIS2 final : public testutil::StandIn {
 public:
  fakeDHIS2() {
    Route("POST", R"(/api/systemSettings/([^/]+))", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      // Authentication is checked before the content type or the value, so a wrong password gives
      // 401 even for a bad port.
      if (!admit(r, res)) return;
      const std::string key = r.matches[1];
      // starts_with lets text/plain with parameters through; anything else gets 415.
      if (!r.get_header_value("Content-Type").starts_with("text/plain")) {
        JSONAnswer(res, 415, webMessage(415, "Unsupported Media Type", "Content type is not supported"));
        return;
      }
      // Only the port is validated: a value such as smtp gets 409. An empty body passes all_of,
      // but the handler never sends one.
      if (key == "keyEmailPort" && !std::all_of(r.body.begin(), r.body.end(), ::isdigit)) {
        JSONAnswer(res, 409, webMessage(409, "Conflict", "Setting keyEmailPort takes a number"));
        return;
      }
      // A repeated POST overwrites the stored value, which is why writing the same settings twice
      // leaves the map unchanged.
      settings_[key] = r.body;
      JSONAnswer(res, 200, webMessage(200, "OK", "System setting '" + key + "' set to value '" + r.body + "'."));
    });
    Route("DELETE", R"(/api/systemSettings/([^/]+))", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      if (!admit(r, res)) return;
      // erase returns 0 for a missing key, giving 404; the second revoke in
      // RevokeDeletesAllSixWhateverHappens hits this and must still succeed.
      if (settings_.erase(r.matches[1]) == 0) {
        JSONAnswer(res, 404, webMessage(404, "Not Found", "Setting does not exist: " + r.matches[1].str()));
        return;
      }
      res.status = 204;
    });
    Start();
    Reset();
  }

  std::map<std::string, std::string> Settings() {
    std::lock_guard<std::mutex> lk(mu_);
    return settings_;
  }
  void Set(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lk(mu_);
    settings_[key] = value;
  }

 private:
  // One unrelated setting is seeded so tests can check that Apply and Revoke touch only the mail
  // keys.
  void ResetLocked() override { settings_ = {{"keyApplicationTitle", "District HIS"}}; }
  bool admit(const httplib::Request& r, httplib::Response& res) {
    if (r.get_header_value("Authorization") == kBasic) return true;
    JSONAnswer(res, 401, webMessage(401, "Unauthorized", "Unauthorized"));
    return false;
  }

  std::map<std::string, std::string> settings_;
};

const dhis2SystemMail kDHIS2;

// A complete request whose six exports produce six non-empty settings, using the shared test
// server's client.
Request dhisRequest() {
  Request r;
  r.LinkID = "d4d4d4d4-0000-4000-8000-000000000004";
  r.Kind = "mail/smtp";
  r.Role = "CONSUMER";
  r.Admin = {"admin", "district-pass"};
  r.Exports = {{"host", "relay.example.com"},       {"port", "587"},
               {"username", "relay-user"},          {"password", kRelayPass},
               {"fromAddress", "dhis@example.com"}, {"security", "starttls"}};
  r.API = testutil::Shared<fakeDHIS2>().Client();
  return r;
}

// The six keys in the order settings returns them, which is also the order of the requests.
const std::vector<std::string> kAllKeys = {"keyEmailHostName", "keyEmailPort",   "keyEmailUsername",
                                           "keyEmailPassword", "keyEmailSender", "keyEmailTls"};

// Expected request lines, e.g. lines("POST", {"keyEmailTls"}) gives {"POST
// /api/systemSettings/keyEmailTls"}.
std::vector<std::string> lines(const std::string& method, const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(method + " /api/systemSettings/" + k);
  return out;
}

class DHIS2Test : public testutil::StandInTest<fakeDHIS2> {
 protected:
  fakeDHIS2& d = standIn;
};

// The dash case removes the security export entirely; both that case and the empty one must still
// enable TLS.
TEST_F(DHIS2Test, SettingsFromTheExports) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"none", "false"}, {"ssl", "true"}, {"tls", "true"},  {"starttls", "true"},
      {"", "true"},      {"-", "true"},   {"NONE", "true"},
  };
  for (const auto& [security, want] : cases) {
    Request r = dhisRequest();
    if (security == "-") {
      r.Exports.erase("security");
    } else {
      r.Exports["security"] = security;
    }
    EXPECT_EQ(dhis2SystemMail::settings(r).back(), std::make_pair(std::string("keyEmailTls"), want)) << security;
  }
  // A bare request yields all six keys with empty values, except keyEmailTls, which is true.
  EXPECT_EQ(dhis2SystemMail::settings(Request{}),
            (std::vector<std::pair<std::string, std::string>>{{"keyEmailHostName", ""},
                                                              {"keyEmailPort", ""},
                                                              {"keyEmailUsername", ""},
                                                              {"keyEmailPassword", ""},
                                                              {"keyEmailSender", ""},
                                                              {"keyEmailTls", "true"}}));
}

// The first part expects six POSTs with the right headers and values; the second expects that
// rewriting leaves the map unchanged.
TEST_F(DHIS2Test, EachSettingIsWrittenAsPlainText) {
  auto res = kDHIS2.Apply(ctx, dhisRequest());
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(d.Lines(), lines("POST", kAllKeys));
  for (const auto& r : d.Requests()) {
    EXPECT_EQ(r.Header("Authorization"), kBasic) << r.Line();
    EXPECT_EQ(r.Header("Content-Type"), "text/plain") << r.Line();
  }
  const std::map<std::string, std::string> want = {{"keyApplicationTitle", "District HIS"},
                                                   {"keyEmailHostName", "relay.example.com"},
                                                   {"keyEmailPort", "587"},
                                                   {"keyEmailUsername", "relay-user"},
                                                   {"keyEmailPassword", kRelayPass},
                                                   {"keyEmailSender", "dhis@example.com"},
                                                   {"keyEmailTls", "true"}};
  EXPECT_EQ(d.Settings(), want);
  // The relay password is sent unmasked in the body; masking applies only to error text.
  EXPECT_EQ(d.Last("POST /api/systemSettings/keyEmailPassword")->Body, kRelayPass);
  EXPECT_EQ(res->Message, "email settings written");
  EXPECT_THAT(res->Exports, IsEmpty());
  EXPECT_THAT(res->Secrets, IsEmpty());

  // Again: the same settings.
  ASSERT_TRUE(kDHIS2.Apply(ctx, dhisRequest()));
  EXPECT_EQ(d.Settings(), want);

  // A relay without sign-in: those two settings are left as they were.
  d.ClearRequests();
  Request open = dhisRequest();
  // Without username and password exports those two POSTs are skipped, so four lines are sent and
  // the earlier password stays.
  open.Exports = {{"host", "relay2.example.com"}, {"port", "25"}, {"fromAddress", "x@y"}, {"security", "none"}};
  ASSERT_TRUE(kDHIS2.Apply(ctx, open));
  EXPECT_EQ(d.Lines(), lines("POST", {"keyEmailHostName", "keyEmailPort", "keyEmailSender", "keyEmailTls"}));
  EXPECT_EQ(d.Settings().at("keyEmailHostName"), "relay2.example.com");
  EXPECT_EQ(d.Settings().at("keyEmailTls"), "false");
  EXPECT_EQ(d.Settings().at("keyEmailPassword"), kRelayPass);
}

TEST_F(DHIS2Test, TheFirstRefusalStopsTheWrites) {
  using Case = testutil::ApplyFailure<fakeDHIS2>;
  // The trailing number matches the position of the refused key in write order: nothing for no
  // API, 1 for keyEmailHostName, 5 for keyEmailSender.
  const std::vector<Case> cases = {
      {"no API", [](fakeDHIS2&, Request& r) { r.API.reset(); },
       "dhis2-system-mail requires the installation's API base URL", false, 0},
      {"wrong password", [](fakeDHIS2&, Request& r) { r.Admin.Password = "wrong-pass"; },
       "dhis2-system-mail: set keyEmailHostName: POST /api/systemSettings/keyEmailHostName: 401 Unauthorized: "
       "{\"httpStatus\":\"Unauthorized\",\"httpStatusCode\":401,\"message\":\"Unauthorized\",\"status\":\"ERROR\"}",
       false, 1},
      {"port not a number", [](fakeDHIS2&, Request& r) { r.Exports["port"] = "smtp"; },
       "dhis2-system-mail: set keyEmailPort: POST /api/systemSettings/keyEmailPort: 409 Conflict: "
       "{\"httpStatus\":\"Conflict\",\"httpStatusCode\":409,\"message\":\"Setting keyEmailPort takes a number\","
       "\"status\":\"ERROR\"}",
       false, 2},
      {"forbidden",
       [](fakeDHIS2& f, Request&) {
         f.Answer({.Method = "POST",
                   .PathPrefix = "/api/systemSettings/keyEmailUsername",
                   .Status = 403,
                   .Body = R"({"httpStatusCode":403})"});
       },
       "dhis2-system-mail: set keyEmailUsername: POST /api/systemSettings/keyEmailUsername: 403 Forbidden: "
       "{\"httpStatusCode\":403}",
       false, 3},
      {"server error",
       [](fakeDHIS2& f, Request&) {
         f.Answer({.Method = "POST",
                   .PathPrefix = "/api/systemSettings/keyEmailSender",
                   .Status = 500,
                   .Body = "<html>Internal error</html>",
                   .ContentType = "text/html"});
       },
       "dhis2-system-mail: set keyEmailSender: POST /api/systemSettings/keyEmailSender: 500 Internal Server Error: "
       "<html>Internal error</html>",
       false, 5},
  };
  // keyEmailHostName is written first, so every case after wrong password leaves it stored.
  testutil::ExpectApplyFailures(ctx, kDHIS2, d, dhisRequest, cases);
  // What was written before the refusal stays.
  EXPECT_EQ(d.Settings().at("keyEmailHostName"), "relay.example.com");
}

TEST_F(DHIS2Test, RefusalsDoNotQuoteThePassword) {
  // The server echoes the request body, which is the relay password, so the expected error ends in
  // *** instead.
  d.Answer({.Method = "POST",
            .PathPrefix = "/api/systemSettings/keyEmailPassword",
            .Status = 400,
            .ContentType = "text/plain",
            .EchoRequest = true});
  auto res = kDHIS2.Apply(ctx, dhisRequest());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(),
            "dhis2-system-mail: set keyEmailPassword: POST /api/systemSettings/keyEmailPassword: 400 Bad Request: ***");

  // Both the encoded credentials and the admin password in the body must be replaced by ***.
  d.Answer({.Method = "POST",
            .PathPrefix = "/api/systemSettings/",
            .Status = 401,
            .Body = "bad credentials YWRtaW46ZGlzdHJpY3QtcGFzcw== for district-pass",
            .ContentType = "text/plain"});
  auto auth = kDHIS2.Apply(ctx, dhisRequest());
  ASSERT_FALSE(auth);
  EXPECT_THAT(auth.error().Text(), HasSubstr("401 Unauthorized: bad credentials *** for ***"));
}

TEST_F(DHIS2Test, RevokeDeletesAllSixWhateverHappens) {
  ASSERT_TRUE(kDHIS2.Apply(ctx, dhisRequest()));
  d.ClearRequests();
  // Exports are cleared, yet all six DELETEs are still sent, since Revoke walks every key
  // regardless of value.
  Request bare = dhisRequest();
  bare.Exports.clear();
  ASSERT_TRUE(kDHIS2.Revoke(ctx, bare));
  EXPECT_EQ(d.Lines(), lines("DELETE", kAllKeys));
  EXPECT_EQ(d.Requests()[0].Header("Authorization"), kBasic);
  EXPECT_EQ(d.Settings(), (std::map<std::string, std::string>{{"keyApplicationTitle", "District HIS"}}));

  // Settings already gone, or every delete refused: still done.
  d.ClearRequests();
  // Every setting is already gone, so each DELETE gets 404 and Revoke still succeeds.
  ASSERT_TRUE(kDHIS2.Revoke(ctx, dhisRequest()));
  EXPECT_EQ(d.Lines().size(), 6u);
  d.Answer({.Method = "DELETE", .PathPrefix = "/api/", .Status = 500, .Times = -1});
  d.ClearRequests();
  ASSERT_TRUE(kDHIS2.Revoke(ctx, dhisRequest()));
  EXPECT_EQ(d.Lines().size(), 6u);

  // Without an API client Revoke succeeds and sends nothing.
  Request none = dhisRequest();
  none.API.reset();
  d.ClearRequests();
  EXPECT_TRUE(kDHIS2.Revoke(ctx, none));
  EXPECT_THAT(d.Lines(), IsEmpty());
}

}  // namespace
}  // namespace tavrin::link::dhis2test
