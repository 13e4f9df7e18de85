// The "metabase-database" handler against a stand-in that keeps Metabase's
// first-run setup, its users and sessions, and its data sources.
#include "internal/link/metabase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "internal/link/standin_test.h"
#include "internal/link/testutil_test.h"

namespace tavrin::link::metabasetest {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The setup token every properties answer carries; POST /api/setup accepts only this value, so a
// properties answer offering another token ends in the 400 that ApplyFailures expects.
constexpr char kSetupToken[] = "a1b2c3d4-setup-token";
// The administrator's sign-in, used both as the setup user on a fresh server and as the login
// afterwards; splitName turns it into the setup names "ops" and "team".
constexpr char kAdmin[] = "ops.team@example.com";
constexpr char kAdminPass[] = "mb-admin-pass";
// The link's read password, which RefusalsDoNotQuoteSecrets must never find in an error text.
constexpr char kLinkPass[] = "read-pass-1";
// What sourceName derives from mbRequest: the installation name, " · ", then the capability id.
constexpr char kSource[] = "Sales DB · cap-reporting";

// An in-memory HTTP server answering the Metabase routes the handler calls. Every route and every
// test helper takes mu_ first, so requests served on the server's threads and calls from the test
// thread see one consistent state. Routes that need a sign-in check the X-Metabase-Session header
// against sessions_.
class fakeMetabase final : public testutil::StandIn {
 public:
  fakeMetabase() {
    // The setup token is always offered; only has-user-setup tells whether setup is still open,
    // and it turns true as soon as users_ holds anyone.
    Route("GET", "/api/session/properties", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      JSONAnswer(res, 200, {{"setup-token", kSetupToken}, {"has-user-setup", !users_.empty()}, {"site-locale", "en"}});
    });
    // Setup may only create the first user: with any user present it answers 403 before looking at
    // the token, which the race case of SetupOnlyWhenMetabaseAsksForIt relies on.
    Route("POST", "/api/setup", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      if (!users_.empty()) {
        res.status = 403;
        res.set_content(
            "The /api/setup route can only be used to create the first user, however a user currently exists.",
            "text/plain");
        return;
      }
      const json body = json::parse(r.body);
      if (body.value("token", "") != kSetupToken) {
        JSONAnswer(res, 400, {{"errors", {{"token", "Token does not match the setup token."}}}});
        return;
      }
      // The setup user is stored and signed in at once: the answer's id is a session, and the
      // handler uses it directly with no separate login.
      users_[body["user"]["email"]] = body["user"]["password"];
      JSONAnswer(res, 200, {{"id", newSession()}});
    });
    Route("POST", "/api/session", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      const json body = json::parse(r.body);
      // An unknown user and a wrong password get the same 401.
      auto it = users_.find(body.value("username", ""));
      if (it == users_.end() || it->second != body.value("password", "")) {
        JSONAnswer(res, 401, {{"errors", {{"password", "did not match stored password"}}}});
        return;
      }
      JSONAnswer(res, 200, {{"id", newSession()}});
    });
    Route("GET", "/api/database", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      if (!signedIn(r, res)) return;
      json list = json::array();
      for (json d : databases_) {
        // Stored passwords come back masked, so a list answer never shows the link password.
        if (d["details"].contains("password")) d["details"]["password"] = "**MetabasePass**";
        list.push_back(d);
      }
      // Picks between the two list shapes the handler must read: an object with the list in "data"
      // and a count, or a bare array.
      if (listAsObject) {
        JSONAnswer(res, 200, {{"data", list}, {"total", list.size()}});
      } else {
        JSONAnswer(res, 200, list);
      }
    });
    Route("POST", "/api/database", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      if (!signedIn(r, res)) return;
      json d = json::parse(r.body);
      // Ids count up from lastID_, which AddDatabase raises, so a created entry never reuses a
      // seeded id.
      d["id"] = ++lastID_;
      databases_.push_back(d);
      JSONAnswer(res, 200, d);
    });
    Route("PUT", R"(/api/database/(\d+))", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      if (!signedIn(r, res)) return;
      json* d = database(std::stoll(r.matches[1]));
      if (d == nullptr) {
        res.status = 404;
        res.set_content("Not found.", "text/plain");
        return;
      }
      const json changes = json::parse(r.body);
      // Only top-level keys are merged: a "details" object in the body replaces the stored one
      // whole, which is how ReapplySignsInAndUpdatesInPlace sees the new host and password on
      // entry 1.
      for (const auto& [k, v] : changes.items()) (*d)[k] = v;
      JSONAnswer(res, 200, *d);
    });
    Route("DELETE", R"(/api/database/(\d+))", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      if (!signedIn(r, res)) return;
      const auto before = databases_.size();
      // The id from the path is compared with each entry; the answer is 204 when something was
      // removed and 404 when the count is unchanged.
      std::erase_if(databases_, [&](const json& d) { return d["id"] == std::stoll(r.matches[1]); });
      res.status = databases_.size() == before ? 404 : 204;
    });
    Start();
    Reset();
  }

  // Chooses the list answer's shape; ResetLocked sets it back to the object form.
  bool listAsObject = true;

  void AddUser(const std::string& email, const std::string& password) {
    std::lock_guard<std::mutex> lk(mu_);
    users_[email] = password;
  }
  // Seeds an entry whose details hold only its owner user, and raises lastID_ so later creates get
  // larger ids: after seeding 9, the next POST gets 10.
  void AddDatabase(std::int64_t id, const std::string& name, const std::string& user) {
    std::lock_guard<std::mutex> lk(mu_);
    databases_.push_back({{"id", id}, {"name", name}, {"engine", "postgres"}, {"details", {{"user", user}}}});
    lastID_ = std::max(lastID_, id);
  }
  std::vector<json> Databases() {
    std::lock_guard<std::mutex> lk(mu_);
    return databases_;
  }
  std::map<std::string, std::string> Users() {
    std::lock_guard<std::mutex> lk(mu_);
    return users_;
  }

 private:
  // Sessions are cleared as well, so session numbering restarts at 1 after a reset.
  void ResetLocked() override {
    listAsObject = true;
    users_.clear();
    sessions_.clear();
    databases_.clear();
    lastID_ = 0;
  }
  std::string newSession() {
    // Ids are numbered by how many sessions exist: the first is "5e55-1-session", the second
    // "5e55-2-session", which lets tests tell a setup session from a later login.
    std::string id = "5e55-" + std::to_string(sessions_.size() + 1) + "-session";
    sessions_.insert(id);
    return id;
  }
  bool signedIn(const httplib::Request& r, httplib::Response& res) {
    // A missing header reads as an empty string, which is never a stored session, so such requests
    // get 401.
    if (sessions_.count(r.get_header_value("X-Metabase-Session")) != 0) return true;
    res.status = 401;
    res.set_content("Unauthenticated", "text/plain");
    return false;
  }
  json* database(std::int64_t id) {
    for (json& d : databases_) {
      if (d["id"] == id) return &d;
    }
    return nullptr;
  }

  std::map<std::string, std::string> users_;
  std::set<std::string> sessions_;
  std::vector<json> databases_;
  std::int64_t lastID_ = 0;
};

// One handler object serves every test; its methods are const, so nothing carries over from one
// call to the next through it.
const metabaseDatabase kMB;

// A postgres consumer link whose exports match the first case of NamesAndBodies and whose API
// client points at the shared server; tests start from it and change only what they check.
Request mbRequest() {
  Request r;
  r.LinkID = "9c1e4d2a-0b7f-4e11-8c3d-5a6b7c8d9e0f";
  r.CapabilityID = "cap-reporting";
  r.Kind = "database/postgres";
  r.Role = "CONSUMER";
  r.Alias = "db-link";
  r.Peer.InstallationName = "Sales DB";
  r.Admin = {kAdmin, kAdminPass};
  r.Credential = {"reader", kLinkPass};
  r.Exports = {{"host", "db-link"},
               {"port", "5432"},
               {"database", "app"},
               {"username", "reader"},
               {"password", kLinkPass},
               {"sslmode", "disable"},
               {"jdbcUrl", "jdbc:postgresql://db-link:5432/app"}};
  r.API = testutil::Shared<fakeMetabase>().Client();
  return r;
}

class MetabaseTest : public testutil::StandInTest<fakeMetabase> {
 protected:
  fakeMetabase& mb = standIn;
};

TEST_F(MetabaseTest, NamesAndBodies) {
  using detail::splitName;
  // The expectations pin splitName's rule: the part before '@' is split at its first dot past the
  // start, and without such a dot the last name is "Admin". With '@' at the very start the whole
  // string is used, so "@example.com" splits into "@example" and "com". An empty name gives
  // "Tavrin" and "Admin".
  EXPECT_EQ(splitName("ops.team@example.com"), std::make_pair(std::string("ops"), std::string("team")));
  EXPECT_EQ(splitName("ops@example.com"), std::make_pair(std::string("ops"), std::string("Admin")));
  EXPECT_EQ(splitName("a.b.c@x"), std::make_pair(std::string("a"), std::string("b.c")));
  EXPECT_EQ(splitName("ops.@x"), std::make_pair(std::string("ops"), std::string("")));
  EXPECT_EQ(splitName(".ops@x"), std::make_pair(std::string(".ops"), std::string("Admin")));
  EXPECT_EQ(splitName("@example.com"), std::make_pair(std::string("@example"), std::string("com")));
  EXPECT_EQ(splitName("@localhost"), std::make_pair(std::string("@localhost"), std::string("Admin")));
  EXPECT_EQ(splitName("plain"), std::make_pair(std::string("plain"), std::string("Admin")));
  EXPECT_EQ(splitName(""), std::make_pair(std::string("Tavrin"), std::string("Admin")));

  // Each cleared field moves sourceName to its next fallback: installation name with capability
  // id, then installation name alone, then alias, then "tavrin-link-" followed by the first eight
  // characters of the link id.
  Request r = mbRequest();
  EXPECT_EQ(metabaseDatabase::sourceName(r), kSource);
  r.CapabilityID = "";
  EXPECT_EQ(metabaseDatabase::sourceName(r), "Sales DB");
  r.Peer.InstallationName = "";
  EXPECT_EQ(metabaseDatabase::sourceName(r), "db-link");
  r.Alias = "";
  EXPECT_EQ(metabaseDatabase::sourceName(r), "tavrin-link-9c1e4d2a");

  struct Case {
    std::string name;
    std::string kind;
    Table exports;
    json wantDetails;
    std::string wantEngine;
  };
  // Export keys are renamed (username to user, database to dbname), and ssl is false in every
  // case. The port goes out as a number and is left out when empty or unparsable ("33o6"). Mongo
  // names the password "pass" and adds authdb only for a non-empty authSource. An unknown kind
  // falls back to the postgres engine. jdbcUrl and sslmode get no key of their own.
  const std::vector<Case> cases = {
      {"postgres",
       "database/postgres",
       mbRequest().Exports,
       {{"host", "db-link"},
        {"user", "reader"},
        {"ssl", false},
        {"password", kLinkPass},
        {"port", 5432},
        {"dbname", "app"}},
       "postgres"},
      {"mysql, port not a number",
       "database/mysql",
       {{"host", "h"}, {"port", "33o6"}, {"database", "d"}, {"username", "u"}, {"password", "p"}},
       {{"host", "h"}, {"user", "u"}, {"ssl", false}, {"password", "p"}, {"dbname", "d"}},
       "mysql"},
      {"mongo with auth source",
       "database/mongodb",
       {{"host", "m"}, {"port", "27017"}, {"username", "u"}, {"password", "p"}, {"authSource", "admin"}},
       {{"host", "m"},
        {"user", "u"},
        {"ssl", false},
        {"pass", "p"},
        {"port", 27017},
        {"dbname", ""},
        {"authdb", "admin"}},
       "mongo"},
      {"mongo without auth source",
       "database/mongodb",
       {{"authSource", ""}},
       {{"host", ""}, {"user", ""}, {"ssl", false}, {"pass", ""}, {"dbname", ""}},
       "mongo"},
      {"an unknown kind",
       "identity/oidc",
       {{"port", ""}},
       {{"host", ""}, {"user", ""}, {"ssl", false}, {"password", ""}, {"dbname", ""}},
       "postgres"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Request req = mbRequest();
    req.Kind = tc.kind;
    req.Exports = tc.exports;
    const json body = metabaseDatabase::databaseBody("n", req);
    EXPECT_EQ(body,
              json({{"name", "n"}, {"engine", tc.wantEngine}, {"details", tc.wantDetails}, {"is_on_demand", false}}));
  }
}

TEST_F(MetabaseTest, AFreshMetabaseIsSetUpAndGetsTheSource) {
  auto res = kMB.Apply(ctx, mbRequest());
  ASSERT_TRUE(res) << res.error().Text();
  // On a fresh server the properties show no user, so setup runs; the list is empty, so the source
  // is created rather than updated.
  EXPECT_THAT(mb.Lines(),
              ElementsAre("GET /api/session/properties", "POST /api/setup", "GET /api/database", "POST /api/database"));
  EXPECT_EQ(res->Message, std::string("created data source ") + kSource);
  EXPECT_THAT(res->Exports, IsEmpty());
  EXPECT_THAT(res->Secrets, IsEmpty());

  // The setup body carries the token from the properties answer, the administrator's credentials
  // with the names splitName gives, and fixed prefs.
  EXPECT_EQ(mb.Last("POST /api/setup")->JSON(), json::parse(R"({
      "token": "a1b2c3d4-setup-token",
      "user": {"email": "ops.team@example.com", "password": "mb-admin-pass", "first_name": "ops", "last_name": "team"},
      "prefs": {"site_name": "Metabase", "allow_tracking": false, "site_locale": "en"}})"));
  EXPECT_EQ(mb.Users(), (std::map<std::string, std::string>{{kAdmin, kAdminPass}}));
  // The properties request goes out before any session exists, so it carries no session header;
  // both database requests use session 1, the id the setup answer returned.
  EXPECT_EQ(mb.Requests()[0].Header("X-Metabase-Session"), "");
  for (const auto& r : mb.Requests()) {
    if (r.Target == "/api/database") {
      EXPECT_EQ(r.Header("X-Metabase-Session"), "5e55-1-session") << r.Line();
    }
  }
  EXPECT_EQ(mb.Last("POST /api/database")->JSON(), json::parse(R"({
      "name": "Sales DB · cap-reporting", "engine": "postgres", "is_on_demand": false,
      "details": {"host": "db-link", "user": "reader", "ssl": false, "password": "read-pass-1", "port": 5432,
                  "dbname": "app"}})"));
  ASSERT_EQ(mb.Databases().size(), 1u);
}

TEST_F(MetabaseTest, ReapplySignsInAndUpdatesInPlace) {
  ASSERT_TRUE(kMB.Apply(ctx, mbRequest()));
  mb.ClearRequests();

  auto again = kMB.Apply(ctx, mbRequest());
  ASSERT_TRUE(again) << again.error().Text();
  // A user now exists, so Apply logs in and gets session 2, then updates entry 1, found again,
  // instead of creating a second entry.
  EXPECT_THAT(mb.Lines(), ElementsAre("GET /api/session/properties", "POST /api/session", "GET /api/database",
                                      "PUT /api/database/1"));
  EXPECT_EQ(mb.Last("POST /api/session")->JSON(), json({{"username", kAdmin}, {"password", kAdminPass}}));
  EXPECT_EQ(mb.Last("PUT")->Header("X-Metabase-Session"), "5e55-2-session");
  EXPECT_EQ(again->Message, std::string("updated data source ") + kSource);
  ASSERT_EQ(mb.Databases().size(), 1u);

  // A moved database and a rotated password land on the same entry.
  Request changed = mbRequest();
  changed.Exports["host"] = "db2-link";
  changed.Exports["password"] = "read-pass-2";
  ASSERT_TRUE(kMB.Apply(ctx, changed));
  ASSERT_EQ(mb.Databases().size(), 1u);
  EXPECT_EQ(mb.Databases()[0]["id"], 1);
  EXPECT_EQ(mb.Databases()[0]["details"]["host"], "db2-link");
  EXPECT_EQ(mb.Databases()[0]["details"]["password"], "read-pass-2");
}

TEST_F(MetabaseTest, SetupOnlyWhenMetabaseAsksForIt) {
  // A user exists: the setup token alone does not lead to setup.
  mb.AddUser(kAdmin, kAdminPass);
  ASSERT_TRUE(kMB.Apply(ctx, mbRequest()));
  // With a user present the properties report has-user-setup true, so the second request is a
  // login even though a setup token is still offered.
  EXPECT_EQ(mb.Lines().at(1), "POST /api/session");

  // Someone else finished the setup after the properties were read: 403,
  // then sign-in.
  mb.Reset();
  mb.AddUser(kAdmin, kAdminPass);
  // The forced properties answer claims setup is open while a user exists; setup then gets 403 and
  // Apply falls back to a login before listing and creating.
  mb.Answer({.Method = "GET",
             .PathPrefix = "/api/session/properties",
             .Status = 200,
             .Body = R"({"setup-token":"a1b2c3d4-setup-token","has-user-setup":false})"});
  auto raced = kMB.Apply(ctx, mbRequest());
  ASSERT_TRUE(raced) << raced.error().Text();
  EXPECT_THAT(mb.Lines(), ElementsAre("GET /api/session/properties", "POST /api/setup", "POST /api/session",
                                      "GET /api/database", "POST /api/database"));
}

TEST_F(MetabaseTest, TheEntryOfTheOwnerWinsOverOneOfTheSameName) {
  struct Case {
    std::string name;
    std::function<void(fakeMetabase&)> fill;
    std::function<void(Request&)> change;
    std::string wantLast;
  };
  // An entry whose details.user equals the link user is chosen wherever it sits in the list, even
  // when renamed by hand. A same-name entry is used only when no owner matches. Without an
  // exported username the owner comes from the credential. When neither matches, a new entry is
  // created.
  const std::vector<Case> cases = {
      {"name first, owner later",
       [](fakeMetabase& m) {
         m.AddDatabase(7, kSource, "someone");
         m.AddDatabase(9, "renamed by hand", "reader");
       },
       [](Request&) {}, "PUT /api/database/9"},
      {"owner first, name later",
       [](fakeMetabase& m) {
         m.AddDatabase(9, "renamed by hand", "reader");
         m.AddDatabase(7, kSource, "someone");
       },
       [](Request&) {}, "PUT /api/database/9"},
      {"no owner match: by name", [](fakeMetabase& m) { m.AddDatabase(7, kSource, "someone"); }, [](Request&) {},
       "PUT /api/database/7"},
      {"owner from the credential",
       [](fakeMetabase& m) {
         m.AddDatabase(7, kSource, "someone");
         m.AddDatabase(9, "x", "reader");
       },
       [](Request& r) { r.Exports.erase("username"); }, "PUT /api/database/9"},
      {"neither", [](fakeMetabase& m) { m.AddDatabase(7, "other", "someone"); }, [](Request&) {}, "POST /api/database"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case starts from a reset server with the administrator present, so Apply always goes
    // through a login.
    mb.Reset();
    mb.AddUser(kAdmin, kAdminPass);
    tc.fill(mb);
    Request req = mbRequest();
    tc.change(req);
    auto res = kMB.Apply(ctx, req);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(mb.Lines().back(), tc.wantLast);
  }
}

TEST_F(MetabaseTest, BothListFormsAreRead) {
  // Both list shapes must lead to the same PUT of the seeded entry 4.
  for (bool asObject : {true, false}) {
    SCOPED_TRACE(asObject);
    mb.Reset();
    mb.listAsObject = asObject;
    mb.AddUser(kAdmin, kAdminPass);
    mb.AddDatabase(4, kSource, "reader");
    ASSERT_TRUE(kMB.Apply(ctx, mbRequest()));
    EXPECT_EQ(mb.Lines().back(), "PUT /api/database/4");
  }
  // Leading white space before the object.
  mb.Answer({.Method = "GET",
             .PathPrefix = "/api/database",
             .Status = 200,
             .Body = " \n {\"data\":[{\"id\":4,\"name\":\"x\",\"details\":{\"user\":\"reader\"}}]}"});
  ASSERT_TRUE(kMB.Apply(ctx, mbRequest()));
  EXPECT_EQ(mb.Lines().back(), "PUT /api/database/4");
}

TEST_F(MetabaseTest, ApplyFailures) {
  using Case = testutil::ApplyFailure<fakeMetabase>;
  // Builds a case setup that signs in normally and replaces only the list answer with body.
  auto list = [](std::string body) {
    return [body](fakeMetabase& m, Request&) {
      m.AddUser(kAdmin, kAdminPass);
      m.Answer({.Method = "GET", .PathPrefix = "/api/database", .Status = 200, .Body = body});
    };
  };
  // Failures in the properties, setup, login and list steps carry a "metabase …" prefix naming the
  // step; create and update refusals carry only method, path, status and body. Non-JSON and
  // login-page answers fail at decoding, and entries with a text id or a numeric user are refused
  // with their index.
  const std::vector<Case> cases = {
      {"no API", [](fakeMetabase&, Request& r) { r.API.reset(); },
       "metabase-database requires the installation's API base URL"},
      {"properties refused",
       [](fakeMetabase& m, Request&) {
         m.Answer({.Method = "GET",
                   .PathPrefix = "/api/session/properties",
                   .Status = 500,
                   .Body = "oops",
                   .ContentType = "text/plain"});
       },
       "metabase properties: GET /api/session/properties: 500 Internal Server Error: oops"},
      {"setup refused",
       [](fakeMetabase& m, Request&) {
         m.Answer({.Method = "GET",
                   .PathPrefix = "/api/session/properties",
                   .Status = 200,
                   .Body = R"({"setup-token":"stale-token","has-user-setup":false})"});
       },
       "metabase setup: POST /api/setup: 400 Bad Request: "
       "{\"errors\":{\"token\":\"Token does not match the setup token.\"}}"},
      {"wrong password", [](fakeMetabase& m, Request&) { m.AddUser(kAdmin, "another-pass"); },
       "metabase login: POST /api/session: 401 Unauthorized: "
       "{\"errors\":{\"password\":\"did not match stored password\"}}"},
      {"session not accepted",
       [](fakeMetabase& m, Request&) {
         m.AddUser(kAdmin, kAdminPass);
         m.Answer({.Method = "GET",
                   .PathPrefix = "/api/database",
                   .Status = 401,
                   .Body = "Unauthenticated",
                   .ContentType = "text/plain"});
       },
       "metabase list databases: GET /api/database: 401 Unauthorized: Unauthenticated"},
      {"list forbidden",
       [](fakeMetabase& m, Request&) {
         m.AddUser(kAdmin, kAdminPass);
         m.Answer({.Method = "GET",
                   .PathPrefix = "/api/database",
                   .Status = 403,
                   .Body = "You don't have permissions to do that.",
                   .ContentType = "text/plain"});
       },
       "metabase list databases: GET /api/database: 403 Forbidden: You don't have permissions to do that."},
      {"empty list answer", list(""), "metabase list databases: GET /api/database: empty answer"},
      {"list not JSON", list("<html></html>"), "metabase list databases: decode GET /api/database: ", true},
      {"object without data", list(R"({"total":0})"),
       "metabase list databases: GET /api/database: the answer holds no list in \"data\""},
      {"entry id a text", list(R"([{"id":"7","name":"x"}])"),
       "metabase list databases: GET /api/database: entry 0: id is not an integer"},
      {"entry user a number", list(R"({"data":[{"id":7,"details":{"user":5}}]})"),
       "metabase list databases: GET /api/database: entry 0: details.user is not a text"},
      {"list redirected to the login page",
       [](fakeMetabase& m, Request&) {
         m.AddUser(kAdmin, kAdminPass);
         m.RedirectToLogin("GET", "/api/database");
       },
       "metabase list databases: decode GET /api/database: ", true},
      {"create refused",
       [](fakeMetabase& m, Request&) {
         m.AddUser(kAdmin, kAdminPass);
         m.Answer({.Method = "POST",
                   .PathPrefix = "/api/database",
                   .Status = 500,
                   .Body = R"({"message":"Timed out trying to connect"})"});
       },
       "POST /api/database: 500 Internal Server Error: {\"message\":\"Timed out trying to connect\"}"},
      {"create answered by the login page",
       [](fakeMetabase& m, Request&) {
         m.AddUser(kAdmin, kAdminPass);
         m.RedirectToLogin("POST", "/api/database");
       },
       "decode POST /api/database: ", true},
      {"update of a vanished entry",
       [](fakeMetabase& m, Request&) {
         m.AddUser(kAdmin, kAdminPass);
         m.AddDatabase(3, kSource, "reader");
         m.Answer({.Method = "PUT",
                   .PathPrefix = "/api/database/3",
                   .Status = 404,
                   .Body = "Not found.",
                   .ContentType = "text/plain"});
       },
       "PUT /api/database/3: 404 Not Found: Not found."},
  };
  testutil::ExpectApplyFailures(ctx, kMB, mb, mbRequest, cases);
}

TEST_F(MetabaseTest, RefusalsDoNotQuoteSecrets) {
  mb.AddUser(kAdmin, kAdminPass);
  // The 400 echoes the create body back; the error must show the password as "***" and never the
  // link password itself.
  mb.Answer({.Method = "POST", .PathPrefix = "/api/database", .Status = 400, .EchoRequest = true});
  auto res = kMB.Apply(ctx, mbRequest());
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Text(), Not(HasSubstr(kLinkPass)));
  EXPECT_THAT(res.error().Text(), HasSubstr("\"password\":\"***\""));

  // A setup refusal that echoes the administrator's password.
  mb.Reset();
  // After the reset no user exists, so setup runs and its echoed body holds the administrator's
  // password, which must not reach the error text.
  mb.Answer({.Method = "POST", .PathPrefix = "/api/setup", .Status = 400, .EchoRequest = true});
  auto setup = kMB.Apply(ctx, mbRequest());
  ASSERT_FALSE(setup);
  EXPECT_THAT(setup.error().Text(), StartsWith("metabase setup: POST /api/setup: 400 Bad Request: "));
  EXPECT_THAT(setup.error().Text(), Not(HasSubstr(kAdminPass)));
}

TEST_F(MetabaseTest, RevokeRemovesOnlyTheOwnersEntry) {
  mb.AddUser(kAdmin, kAdminPass);
  // Entry 2 shares the source name but belongs to "someone"; Revoke matches only by owner, so
  // entry 5 is deleted and entry 2 stays, where Apply would have fallen back to the name.
  mb.AddDatabase(2, kSource, "someone");  // same name, another owner
  mb.AddDatabase(5, "mine", "reader");
  ASSERT_TRUE(kMB.Revoke(ctx, mbRequest()));
  EXPECT_THAT(mb.Lines(), ElementsAre("GET /api/session/properties", "POST /api/session", "GET /api/database",
                                      "DELETE /api/database/5"));
  ASSERT_EQ(mb.Databases().size(), 1u);
  EXPECT_EQ(mb.Databases()[0]["id"], 2);

  // Nothing of the owner's left: no delete.
  mb.ClearRequests();
  // No entry of the owner is left, so Revoke stops after listing.
  ASSERT_TRUE(kMB.Revoke(ctx, mbRequest()));
  EXPECT_EQ(mb.Lines().back(), "GET /api/database");

  // A teardown request carries no exports: the owner is the link's user.
  mb.AddDatabase(6, "mine again", "reader");
  Request teardown = mbRequest();
  teardown.Exports.clear();
  ASSERT_TRUE(kMB.Revoke(ctx, teardown));
  EXPECT_EQ(mb.Lines().back(), "DELETE /api/database/6");

  // No owner at all: nothing is listed or removed.
  mb.ClearRequests();
  // Without any user name Revoke still signs in, but it neither lists nor deletes.
  teardown.Credential.Username = "";
  ASSERT_TRUE(kMB.Revoke(ctx, teardown));
  EXPECT_THAT(mb.Lines(), ElementsAre("GET /api/session/properties", "POST /api/session"));
}

TEST_F(MetabaseTest, RevokeFailures) {
  // Sign-in or listing failures count as done.
  Request wrong = mbRequest();
  mb.AddUser(kAdmin, kAdminPass);
  wrong.Admin.Password = "nope";
  EXPECT_TRUE(kMB.Revoke(ctx, wrong));
  EXPECT_EQ(mb.Lines().back(), "POST /api/session");
  mb.Answer({.Method = "GET", .PathPrefix = "/api/database", .Status = 500});
  EXPECT_TRUE(kMB.Revoke(ctx, mbRequest()));

  // A refused delete is reported.
  mb.AddDatabase(5, "mine", "reader");
  mb.Answer({.Method = "DELETE",
             .PathPrefix = "/api/database/5",
             .Status = 403,
             .Body = "You don't have permissions to do that.",
             .ContentType = "text/plain"});
  auto refused = kMB.Revoke(ctx, mbRequest());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "DELETE /api/database/5: 403 Forbidden: You don't have permissions to do that.");

  // Without an API client Revoke returns success and sends no request.
  Request none = mbRequest();
  none.API.reset();
  mb.ClearRequests();
  EXPECT_TRUE(kMB.Revoke(ctx, none));
  EXPECT_THAT(mb.Lines(), IsEmpty());
}

}  // namespace
}  // namespace tavrin::link::metabasetest
