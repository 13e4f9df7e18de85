// The handlers that speak HTTP through `curl` in a tool container: the
// resources API key and the Solace client username. The fake docker runs
// the real curl here, which reads its configuration from standard input, and
// loopback stand-ins of the two services answer.
#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "internal/base/encoding.h"
#include "internal/link/resources.h"
#include "internal/link/solace.h"
#include "internal/link/standin_test.h"
#include "internal/link/testutil_test.h"
#include "internal/link/toolcurl.h"
#include "testing/fakedocker/fakedocker.h"

namespace tavrin::link {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

const tavrinResourcesAPIKey kResources;
const solaceClientUsername kSolace;

// A loopback HTTP service whose every request goes to one handler, under
// the stand-in's lock, with the raw request target.
class loopbackService final : public testutil::StandIn {
 public:
  using Handle = std::function<void(const testutil::SeenRequest&, httplib::Response&)>;

  // Every routed method goes to the same catch-all pattern. Start is called only after all four
  // routes exist, so the server never answers while a route is still missing.
  explicit loopbackService(Handle h) : handle_(std::move(h)) {
    // Only these four methods are routed; a request with any other method reaches no handler here.
    for (const char* method : {"GET", "POST", "PATCH", "DELETE"}) {
      Route(method, ".*", [this](const httplib::Request& r, httplib::Response& res) {
        std::lock_guard<std::mutex> lk(mu_);
        handle_(SeenOf(r), res);
      });
    }
    Start();
  }

 private:
  void ResetLocked() override {}

  // The route lambdas capture this, so a loopbackService must stay where it was built; a copy or
  // move would leave the routes calling the old object.
  Handle handle_;
};

// Sets the status and a compact JSON body typed application/json; the handlers read refusal codes
// and messages out of these bodies.
void jsonReply(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// A toolbox whose curl runs here, through the fake docker.
toolbox::Toolbox curlToolbox() { return testutil::ComposeToolbox("curlimages/curl:8.10.1", "tavrin-link-c"); }

// A toolbox whose "curl" prints `out`, for the reply parsing.
toolbox::Toolbox cannedToolbox(std::vector<std::string> outs, std::vector<std::string>* configs = nullptr) {
  // Starts from the real curl toolbox so image and network stay the same; only Runner is replaced.
  toolbox::Toolbox tb = curlToolbox();
  // The outputs and the call counter sit behind shared pointers, so every copy of the runner
  // lambda advances one common position.
  auto shared = std::make_shared<std::vector<std::string>>(std::move(outs));
  auto n = std::make_shared<size_t>(0);
  tb.Runner = [shared, n, configs](const Context&, const dockercli::Call& call) {
    // Each call must read its configuration from standard input through -K -; the remaining
    // arguments are not checked.
    EXPECT_THAT(call.Args, ::testing::IsSupersetOf({"curl", "-K", "-"}));
    // Records the configuration text curl would have read, or an empty string when the call had no
    // standard input.
    if (configs) configs->push_back(call.Stdin.value_or(""));
    // Past the end the last output repeats: with outputs {"a", "b"} the calls print a, b, b, b and
    // so on.
    const std::string out = (*shared)[std::min(*n, shared->size() - 1)];
    ++*n;
    // Only standard output is set; the outcome otherwise stays default-constructed.
    return dockercli::Outcome{.Printed = {.Out = out}};
  };
  return tb;
}

using CurlHandlers = testutil::ToolsRunHere;

// ---- The curl exchange ----

TEST(ToolCurl, ConfigValuesCannotEndTheirLine) {
  // quoteValue wraps the value in double quotes and backslash-escapes quote, backslash, newline
  // and carriage return, so one value always stays on its own configuration line.
  EXPECT_EQ(detail::toolcurl::quoteValue("a\"b\\c\nd\re"), "\"a\\\"b\\\\c\\nd\\re\"");
  detail::toolcurl::Config cfg;
  cfg.Set("url", "http://h:1/p");
  // Quotes and backslashes are allowed because they get escaped; a CR or LF in a header value is
  // refused instead, since it would split the header.
  ASSERT_TRUE(cfg.Header("X-A", "v \"q\" \\"));
  EXPECT_FALSE(cfg.Header("X-B", "one\nX-Injected: 1"));
  EXPECT_FALSE(cfg.Header("X-B", "one\rtwo"));
  // The refused headers are absent from the finished text. Finish appends a fixed trailer:
  // write-out prints a newline and the HTTP status after the body, which Exchange later splits
  // off, followed by silent, show-error and a 30 second limit.
  EXPECT_EQ(cfg.Finish(),
            "url = \"http://h:1/p\"\n"
            "header = \"X-A: v \\\"q\\\" \\\\\"\n"
            "write-out = \"\\n%{http_code}\"\n"
            "silent\n"
            "show-error\n"
            "max-time = 30\n");
  // pathSegment keeps letters, digits, "-._~" and "$&+:=@" but encodes '/', space, '%', '?', '#',
  // ';' and ',', so any value stays a single path segment.
  EXPECT_EQ(detail::toolcurl::pathSegment("a/b c%d?e#f;g,h"), "a%2Fb%20c%25d%3Fe%23f%3Bg%2Ch");
  EXPECT_EQ(detail::toolcurl::pathSegment("AZaz09-._~$&+:=@"), "AZaz09-._~$&+:=@");
  // Bytes at or above 0x80 and control bytes are encoded one byte at a time in uppercase hex, for
  // example 0x01 becomes %01.
  EXPECT_EQ(detail::toolcurl::pathSegment("\xC3\xA9\x01"), "%C3%A9%01");
}

// Exchange takes the last line of curl's output as the status and everything before the final
// newline as the body. For "line one\nline two\n404" that gives status 404 and a two-line body;
// output with no newline is a bare status with an empty body. A non-numeric last line, empty
// output, or a trailing newline with nothing after it yields "unreadable reply" behind the label
// passed in.
TEST(ToolCurl, ReplyParsing) {
  struct Case {
    std::string out;
    int status;  // -1: unreadable
    std::string body;
  };
  const std::vector<Case> cases = {
      {"{\"a\":1}\n200", 200, "{\"a\":1}"},
      {"line one\nline two\n404", 404, "line one\nline two"},
      {"201", 201, ""},  // a reply without body
      {"\n204", 204, ""},
      {"{}\n2x0", -1, ""},
      {"", -1, ""},
      {"{}\n", -1, ""},  // trimmed: no status line after the body
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.out);
    // "cfg" is passed as the configuration text, which the canned runner only records; "GET /x" is
    // the label that prefixes any error.
    auto r = detail::toolcurl::Exchange(Context::Background(), cannedToolbox({tc.out}), "cfg", "GET /x");
    if (tc.status < 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "GET /x: unreadable reply");
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
  }
}

// ---- Resources API key ----

// A stand-in of the resources service's link-key and ping endpoints.
class resourcesStandIn {
 public:
  // One registered key. prefix holds the first 12 bytes, which is all the listing reveals; revoked
  // flags a retired key instead of removing it, so ids stay unique.
  struct key {
    std::string id, key, prefix;
    bool revoked = false;
  };
  // The secret holds a double quote and backslashes, so the header check after registration proves
  // curl's configuration quoting round-trips them.
  std::string secret = "link-secret-\"q\"-\\-x";
  // Maps each alias to every key ever added to it, revoked ones included, in the order they were
  // added.
  std::map<std::string, std::vector<key>> aliases;
  // Returned by the ping; each entry's modules object tells which modules are on in that
  // workspace.
  nlohmann::json workspaces = nlohmann::json::array();
  int nextID = 1;
  std::string registerCode;                 // when set, registration is refused with 409 and this code
  // A key id listed here refuses deletion with that status; 404 replies with code NO_KEY, any
  // other status with BROKEN.
  std::map<std::string, int> deleteStatus;  // key id -> refusal status

  // svc is declared last, so it is constructed, and starts serving, only after every other field
  // is initialized.
  resourcesStandIn() : svc([this](const testutil::SeenRequest& s, httplib::Response& res) { serve(s, res); }) {}

  // The ping route is checked first and authenticates by API key alone; every other route needs
  // the link secret header before its path is even looked at.
  void serve(const testutil::SeenRequest& s, httplib::Response& res) {
    const std::string base = "/api/v1/resources/internal/link-keys";
    auto fail = [&](int status, const std::string& code, const std::string& msg) {
      jsonReply(res, status, {{"message", msg}, {"data", {{"code", code}}}});
    };
    if (s.Target == "/api/v1/resources/integrations/ping") {
      // A missing X-API-Key counts as an empty string, which matches no stored key unless one is
      // empty.
      const std::string k = s.Headers.contains("X-API-Key") ? s.Headers.at("X-API-Key") : "";
      for (const auto& [a, keys] : aliases) {
        for (const auto& kk : keys) {
          // Only live keys authenticate; a retired key gets 401 BAD_KEY.
          if (!kk.revoked && kk.key == k)
            return jsonReply(res, 200, {{"message", "ok"}, {"data", {{"workspaces", workspaces}}}});
        }
      }
      return fail(401, "BAD_KEY", "unknown key");
    }
    // The secret is checked before the route, so a wrong secret yields 401 BAD_SECRET even on an
    // unknown path.
    if (!s.Headers.contains("X-Link-Secret") || s.Headers.at("X-Link-Secret") != secret) {
      return fail(401, "BAD_SECRET", "link secret refused");
    }
    if (!s.Target.starts_with(base)) return fail(404, "NOT_FOUND", "no route");
    // rest is empty for registration and otherwise begins with "/", followed by the alias segment.
    const std::string rest = s.Target.substr(base.size());
    if (s.Method == "POST" && rest.empty()) {
      // registerCode forces a 409 with any code, before the body is parsed, to test refusals that
      // are not the duplicate-alias case.
      if (!registerCode.empty()) return fail(409, registerCode, "refused");
      auto body = nlohmann::json::parse(s.Body);
      const std::string alias = body["alias"];
      // A duplicate alias gets 409 LINK_KEY_EXISTS; the tests show the handler answering that with
      // a rotate call on the same alias.
      if (aliases.contains(alias)) return fail(409, "LINK_KEY_EXISTS", "alias exists");
      add(alias, body["key"]);
      return jsonReply(res, 201, {{"message", "created"}, {"data", nullptr}});
    }
    // The false argument keeps '+' as a literal plus rather than turning it into a space.
    auto decode = [](const std::string& seg) { return httplib::detail::decode_url(seg, false); };
    // substr(1) drops the leading slash: "/abc-1/keys/id-1" splits into {"abc-1", "keys", "id-1"}.
    // Segments are decoded only after splitting, so an encoded %2F never adds a part.
    std::vector<std::string> parts = Split(rest.substr(1), "/");
    const std::string alias = decode(parts[0]);
    // Rotation appends the new key and leaves the older ones live; retiring them takes separate
    // DELETE calls.
    if (s.Method == "POST" && parts.size() == 2 && parts[1] == "rotate") {
      if (!aliases.contains(alias)) return fail(404, "NO_ALIAS", "no such alias");
      add(alias, nlohmann::json::parse(s.Body)["key"]);
      return jsonReply(res, 200, {{"message", "rotated"}, {"data", nullptr}});
    }
    if (s.Method == "GET" && parts.size() == 1) {
      nlohmann::json list = nlohmann::json::array();
      // operator[] on an unknown alias yields an empty vector, so listing an unknown alias returns
      // an empty list.
      for (const auto& k : aliases[alias]) {
        list.push_back({{"id", k.id},
                        {"prefix", k.prefix},
                        {"revokedAt", k.revoked ? nlohmann::json("2025-01-01") : nlohmann::json()}});
      }
      return jsonReply(res, 200, {{"message", "ok"}, {"data", list}});
    }
    if (s.Method == "DELETE" && parts.size() == 3 && parts[1] == "keys") {
      // deleteStatus is checked before the lookup, so a listed id is refused even when the key
      // exists.
      if (auto it = deleteStatus.find(decode(parts[2])); it != deleteStatus.end()) {
        return fail(it->second, it->second == 404 ? "NO_KEY" : "BROKEN", "cannot delete");
      }
      for (auto& k : aliases[alias]) {
        if (k.id == decode(parts[2])) {
          // The key is flagged rather than erased, so live() stops returning it while its id stays
          // taken.
          k.revoked = true;
          return jsonReply(res, 200, {{"message", "retired"}, {"data", nullptr}});
        }
      }
      // An id not under this alias gets 404 NO_KEY, the same code a deleteStatus of 404 produces.
      return fail(404, "NO_KEY", "no such key");
    }
    if (s.Method == "DELETE" && parts.size() == 1) {
      // erase on a missing alias does nothing, so deleting an unknown alias still answers 200.
      aliases.erase(alias);
      return jsonReply(res, 200, {{"message", "deleted"}, {"data", nullptr}});
    }
    return fail(404, "NOT_FOUND", "no route");
  }

  void add(const std::string& alias, const std::string& k) {
    // Ids count up across all aliases starting at 1, so the first two keys a test adds are id-1
    // and id-2; substr keeps the whole key when it is shorter than 12 bytes.
    aliases[alias].push_back({"id-" + std::to_string(nextID++), k, k.substr(0, 12)});
  }
  // The live keys of an alias.
  std::vector<std::string> live(const std::string& alias) {
    // Keys come back in the order added, revoked ones skipped; an absent alias yields an empty
    // list.
    std::vector<std::string> out;
    for (const auto& k : aliases[alias]) {
      if (!k.revoked) out.push_back(k.key);
    }
    return out;
  }

  loopbackService svc;
};

// The link id "ABC-1" becomes the alias "abc-1" once lowercased. The credential is long enough to
// pass the 24-byte minimum tested in PreconditionsAndVerify, and the admin password carries the
// link secret with no username.
Request resourcesRequest(const resourcesStandIn& s, std::optional<toolbox::Toolbox> tb) {
  Request req;
  req.LinkID = "ABC-1";
  req.Kind = "stock/tavrin";
  req.Role = "PROVIDER";
  req.ConnectHost = "127.0.0.1";
  req.Endpoint.Port = s.svc.Port();
  req.Admin = {"", s.secret};
  req.Credential = {"", "key-aaaaaaaaaaaaaaaaaaaaaaaaaaaa-1"};
  // raw passes the JSON text through unparsed, as the handler would receive it.
  req.Params = {{"scopes", testutil::raw("[\"Inventory\",\"budget\"]")}};
  req.Toolbox = std::move(tb);
  return req;
}

TEST_F(CurlHandlers, ResourcesRegisterRotateVerifyRevoke) {
  resourcesStandIn svc;
  // Inventory is on only in the first workspace and budget only in the second; each scope being on
  // somewhere is enough, and "Inventory" matches the lowercase module name.
  svc.workspaces = {{{"modules", {{"inventory", true}, {"budget", false}}}}, {{"modules", {{"budget", true}}}}};
  Request req = resourcesRequest(svc, curlToolbox());

  // A new alias: registered (201), verified.
  auto res = kResources.Apply(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().Text();
  // baseUrl is built from ConnectHost and the port; tenantSlug is empty without that parameter;
  // scopes are joined with commas in the order given.
  EXPECT_EQ(res->Exports,
            (Table{{"baseUrl", "http://127.0.0.1:" + std::to_string(svc.svc.Port()) + "/api/v1/resources"},
                   {"tenantSlug", ""},
                   {"scopes", "Inventory,budget"}}));
  EXPECT_EQ(res->Secrets, (Table{{"apiKey", req.Credential.Password}}));
  // A fresh alias needs only registration and then a ping with the new key; no rotate call
  // follows.
  EXPECT_THAT(svc.svc.Lines(),
              ElementsAre("POST /api/v1/resources/internal/link-keys", "GET /api/v1/resources/integrations/ping"));
  const testutil::SeenRequest reg = svc.svc.Requests()[0];
  // curl read the secret back exactly, quotes and backslash included.
  EXPECT_EQ(reg.Headers.at("X-Link-Secret"), svc.secret);
  EXPECT_EQ(reg.Headers.at("Content-Type"), "application/json");
  EXPECT_EQ(reg.Headers.at("Accept"), "application/json");
  // Without a tenant slug the header is left out entirely rather than sent empty.
  EXPECT_FALSE(reg.Headers.contains("X-Tenant-Slug"));
  // The alias in the body is the lowercased link id, "ABC-1" giving "abc-1".
  EXPECT_EQ(reg.Body,
            "{\"alias\":\"abc-1\",\"key\":\"" + req.Credential.Password + "\",\"scopes\":[\"Inventory\",\"budget\"]}");
  EXPECT_EQ(svc.svc.Requests()[1].Headers.at("X-API-Key"), req.Credential.Password);
  // The ping sends no body, so no Content-Type header goes with it.
  EXPECT_FALSE(svc.svc.Requests()[1].Headers.contains("Content-Type"));

  // The alias exists: the key is rotated instead; without a previous key
  // nothing is retired.
  svc.svc.ClearRequests();
  req.Credential.Password = "key-bbbbbbbbbbbbbbbbbbbbbbbbbbbb-2";
  ASSERT_TRUE(kResources.Apply(Context::Background(), req));
  EXPECT_THAT(svc.svc.Lines(), ElementsAre("POST /api/v1/resources/internal/link-keys",
                                           "POST /api/v1/resources/internal/link-keys/abc-1/rotate",
                                           "GET /api/v1/resources/integrations/ping"));
  // The rotate body carries only the new key; the alias travels in the path.
  EXPECT_EQ(svc.svc.Requests()[1].Body, "{\"key\":\"" + req.Credential.Password + "\"}");
  // Without PreviousCredential nothing is retired, so the first and second keys both stay live.
  EXPECT_EQ(svc.live("abc-1").size(), 2u);

  // A rotation with the previous key named retires every other live key.
  svc.svc.ClearRequests();
  // Before this Apply the alias holds id-1 and id-2; rotation adds id-3 for the new key. The
  // handler then lists the keys and deletes every live one except the key in use, which includes
  // the named previous key id-2.
  req.PreviousCredential = Credential{"", "key-bbbbbbbbbbbbbbbbbbbbbbbbbbbb-2"};
  req.Credential.Password = "key-cccccccccccccccccccccccccccc-3";
  ASSERT_TRUE(kResources.Apply(Context::Background(), req));
  EXPECT_THAT(svc.svc.Lines(), ElementsAre("POST /api/v1/resources/internal/link-keys",
                                           "POST /api/v1/resources/internal/link-keys/abc-1/rotate",
                                           "GET /api/v1/resources/internal/link-keys/abc-1",
                                           "DELETE /api/v1/resources/internal/link-keys/abc-1/keys/id-1",
                                           "DELETE /api/v1/resources/internal/link-keys/abc-1/keys/id-2",
                                           "GET /api/v1/resources/integrations/ping"));
  EXPECT_THAT(svc.live("abc-1"), ElementsAre(req.Credential.Password));

  // Revoke deletes the alias; it succeeds even when nothing answers.
  svc.svc.ClearRequests();
  // Revoke sends a single DELETE for the alias and removes every key with it.
  ASSERT_TRUE(kResources.Revoke(Context::Background(), req));
  EXPECT_THAT(svc.svc.Lines(), ElementsAre("DELETE /api/v1/resources/internal/link-keys/abc-1"));
  EXPECT_FALSE(svc.aliases.contains("abc-1"));
  Request gone = req;
  // Nothing listens on port 1, yet Revoke still reports success.
  gone.Endpoint.Port = 1;
  EXPECT_TRUE(kResources.Revoke(Context::Background(), gone));

  // No secret or key ever stood on a command line.
  for (const auto& c : fake.Calls()) {
    EXPECT_THAT(c.args, ElementsAre("run", "--rm", "-i", "--network", "tavrin-link-c", "curlimages/curl:8.10.1", "curl",
                                    "-K", "-"));
  }
}

TEST_F(CurlHandlers, ResourcesRetireOthersKeepsTheKeyInUse) {
  resourcesStandIn svc;
  // The listing reveals prefixes only, so the key in use is found by its first 12 bytes,
  // "abcdefghijkl". k-short's 11-byte prefix does not equal them, so that key is retired.
  const std::string now = "abcdefghijkl-the-key-now-in-use";
  svc.aliases["abc-1"] = {
      {"k-live-same", now, "abcdefghijkl"},      // the key in use: kept
      {"k-short", "x", "abcdefghijk"},           // prefix of 11 bytes: retired
      {"k-other", "y", "zzzzzzzzzzzz"},          // another key: retired
      {"k-revoked", "z", "qqqqqqqqqqqq", true},  // already revoked: untouched
      {"k/odd id", "w", "wwwwwwwwwwww"},         // an id that needs escaping
  };
  Request req = resourcesRequest(svc, curlToolbox());
  req.Credential.Password = now;
  // retireOthers is called directly with the alias and the key to keep.
  ASSERT_TRUE(detail::resources::retireOthers(Context::Background(), "abc-1", now, req));
  EXPECT_THAT(svc.svc.Lines(), ElementsAre("GET /api/v1/resources/internal/link-keys/abc-1",
                                           "DELETE /api/v1/resources/internal/link-keys/abc-1/keys/k-short",
                                           "DELETE /api/v1/resources/internal/link-keys/abc-1/keys/k-other",
                                           "DELETE /api/v1/resources/internal/link-keys/abc-1/keys/k%2Fodd%20id"));
  EXPECT_THAT(svc.live("abc-1"), ElementsAre(now));

  // A 404 is no failure; another refusal is, and stops the retiring.
  svc.svc.ClearRequests();
  svc.aliases["abc-1"] = {
      {"k-gone", "g", "gggggggggggg"}, {"k-broken", "b", "bbbbbbbbbbbb"}, {"k-after", "a", "aaaaaaaaaaaa"}};
  // k-gone answers 404 and counts as already gone; k-broken answers 500 and stops the loop, so
  // k-after never gets a DELETE.
  svc.deleteStatus = {{"k-gone", 404}, {"k-broken", 500}};
  auto st = detail::resources::retireOthers(Context::Background(), "abc-1", now, req);
  ASSERT_FALSE(st);
  // The error quotes the status, the reply's code and its message.
  EXPECT_EQ(st.error().Text(), "retire previous link key: 500 BROKEN cannot delete");
  EXPECT_THAT(svc.svc.Lines(), ElementsAre("GET /api/v1/resources/internal/link-keys/abc-1",
                                           "DELETE /api/v1/resources/internal/link-keys/abc-1/keys/k-gone",
                                           "DELETE /api/v1/resources/internal/link-keys/abc-1/keys/k-broken"));
}

TEST_F(CurlHandlers, ResourcesRefusalsAndPercentEncoding) {
  resourcesStandIn svc;
  Request req = resourcesRequest(svc, curlToolbox());

  // A 409 with another code is a refusal, not a rotation.
  svc.registerCode = "SCOPE_UNKNOWN";
  auto res = kResources.Apply(Context::Background(), req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "Tavrin Brevant Resources refused the link key: 409 SCOPE_UNKNOWN refused");
  // Only the registration request went out; a refusal stops Apply before any rotate or ping.
  EXPECT_THAT(svc.svc.Lines(), ElementsAre("POST /api/v1/resources/internal/link-keys"));
  svc.registerCode.clear();

  // A wrong link secret: refused with the service's code.
  Request wrongSecret = req;
  // The error carries the service's own code and message for the secret refusal.
  wrongSecret.Admin.Password = "other";
  res = kResources.Apply(Context::Background(), wrongSecret);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "Tavrin Brevant Resources refused the link key: 401 BAD_SECRET link secret refused");

  // A module that is off in every workspace names itself.
  svc.workspaces = {{{"modules", {{"inventory", false}}}}, {{"modules", {{"budget", true}}}}};
  res = kResources.Apply(Context::Background(), req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(),
            "the Inventory module is off in every linked Tavrin Brevant Resources workspace; turn it on in Resources "
            "settings, then retry");

  // The tenant travels as a header and comes back as an export; a link id
  // that needs escaping stands in the path as one segment.
  svc.workspaces = nlohmann::json::array();
  svc.svc.ClearRequests();
  // The link id is lowercased and then escaped, "Lnk/A b%" becoming "lnk%2Fa%20b%25", one path
  // segment.
  req.LinkID = "Lnk/A b%";
  req.Params["tenantSlug"] = testutil::raw("\"acme\"");
  res = kResources.Apply(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Exports.at("tenantSlug"), "acme");
  ASSERT_TRUE(kResources.Revoke(Context::Background(), req));
  const auto seen = svc.svc.Requests();
  EXPECT_EQ(seen.front().Headers.at("X-Tenant-Slug"), "acme");
  EXPECT_EQ(seen.back().Line(), "DELETE /api/v1/resources/internal/link-keys/lnk%2Fa%20b%25");
  EXPECT_FALSE(svc.aliases.contains("lnk/a b%"));
  // Failing verification does not undo the registration that preceded it.
  EXPECT_TRUE(svc.aliases.contains("abc-1"));  // left by the refused verification above

  // A secret with a line break never reaches curl.
  Request broken = req;
  // The line break makes the secret header refused while the configuration is built, so the error
  // names method, path and header and docker is never called.
  broken.Admin.Password = "secret\nX-Injected: 1";
  // Calls are cleared first so that the empty check covers only this Apply.
  fake.ClearCalls();
  res = kResources.Apply(Context::Background(), broken);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(),
            "POST /api/v1/resources/internal/link-keys: header \"X-Link-Secret\" holds a line break");
  EXPECT_THAT(fake.Calls(), IsEmpty());

  // No route to the service: curl's own complaint, with method and path.
  Request unreachable = req;
  // Nothing listens on port 1, so curl exits with status 7; its own stderr is kept in the error
  // behind both the handler's label and the toolbox's.
  unreachable.Endpoint.Port = 1;
  res = kResources.Apply(Context::Background(), unreachable);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Text(), StartsWith("POST /api/v1/resources/internal/link-keys: toolbox POST "
                                             "/api/v1/resources/internal/link-keys: exit status 7: curl: (7)"));
}

// Runs without the fixture: the canned toolbox answers everything, so no fake docker or real curl
// is involved.
TEST(ResourcesKey, PreconditionsAndVerify) {
  resourcesStandIn svc;
  std::vector<std::string> configs;
  struct Case {
    std::string name;
    std::function<void(Request&)> change;
    std::string want;  // empty: success
  };
  const std::vector<Case> cases = {
      {"no toolbox", [](Request& r) { r.Toolbox.reset(); },
       "tavrin-resources-api-key requires a toolbox on the link network"},
      {"no secret", [](Request& r) { r.Admin.Password = ""; },
       "tavrin-resources-api-key: the provider has no link secret (RESOURCES_LINK_SECRET)"},
      {"key of 23 bytes", [](Request& r) { r.Credential.Password = std::string(23, 'k'); },
       "tavrin-resources-api-key: no link credential"},
      {"no scope", [](Request& r) { r.Params = {{"scopes", testutil::raw("[\"\"]")}}; },
       "tavrin-resources-api-key: capability names no scope"},
      {"key of 24 bytes", [](Request& r) { r.Credential.Password = std::string(24, 'k'); }, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    configs.clear();
    // Registration 201, then a ping without workspaces: any scope passes.
    Request req = resourcesRequest(svc, cannedToolbox({"{}\n201", "{\"data\":{\"workspaces\":[]}}\n200"}, &configs));
    tc.change(req);
    auto res = kResources.Apply(Context::Background(), req);
    if (tc.want.empty()) {
      ASSERT_TRUE(res) << res.error().Text();
      // A successful Apply makes exactly two curl calls, registration and ping.
      EXPECT_EQ(configs.size(), 2u);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Text(), tc.want);
      EXPECT_THAT(configs, IsEmpty());
    }
  }
  // Revoke without its channel or its names does nothing.
  for (auto change : std::vector<std::function<void(Request&)>>{[](Request& r) { r.Toolbox.reset(); },
                                                                [](Request& r) { r.Admin.Password = ""; },
                                                                [](Request& r) { r.LinkID = ""; }}) {
    configs.clear();
    Request req = resourcesRequest(svc, cannedToolbox({"500"}, &configs));
    change(req);
    EXPECT_TRUE(kResources.Revoke(Context::Background(), req));
    EXPECT_THAT(configs, IsEmpty());
  }
  // A ping refusal, and a reply without body.
  Request req = resourcesRequest(svc, cannedToolbox({"201", "{\"message\":\"nope\"}\n401"}));
  auto res = kResources.Apply(Context::Background(), req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "Tavrin Brevant Resources rejected the new link key: 401 nope");
}

// ---- Solace client username ----

// A stand-in of the SEMP v2 configuration API.
class sempStandIn {
 public:
  // "admin" is the username the handler falls back to when Admin.Username is empty.
  std::string admin = "admin";
  // The quote and backslash test the escaping of the "user" line in curl's configuration.
  std::string password = "semp-pass-\"x\\";
  // Names are stored as "vpn/name", so the same name in different vpns stays distinct.
  std::set<std::string> acls, users;
  // Holds the last body accepted for each username; a PATCH replaces it whole.
  std::map<std::string, nlohmann::json> userBodies;
  std::vector<std::string> topics;
  // refuseACL, or refuseUser with refuseUserStatus, makes that creation fail before its body is
  // parsed.
  int refuseACL = 0;             // status for ACL creation, 0: normal
  std::string refuseUserStatus;  // status text for user creation
  int refuseUser = 0;

  sempStandIn() : svc([this](const testutil::SeenRequest& s, httplib::Response& res) { serve(s, res); }) {}

  void serve(const testutil::SeenRequest& s, httplib::Response& res) {
    auto status = [&](int code, const std::string& text) {
      // Error replies carry the status text in meta.error.status; the handler quotes it in its
      // errors, for example "403 NOT_ALLOWED".
      jsonReply(res, code, {{"meta", {{"error", {{"status", text}}}, {"responseCode", code}}}});
    };
    // Authorization is checked before routing, so a wrong password gets 401 on the very first
    // request.
    if (!s.Headers.contains("Authorization") ||
        s.Headers.at("Authorization") != "Basic " + Base64Encode(admin + ":" + password)) {
      return status(401, "UNAUTHORIZED");
    }
    const std::string base = "/SEMP/v2/config/msgVpns/";
    if (!s.Target.starts_with(base)) return status(404, "NOT_FOUND");
    std::vector<std::string> parts = Split(s.Target.substr(base.size()), "/");
    // Each segment is decoded after splitting, so a vpn "a/b" sent as "a%2Fb" remains one part.
    for (auto& p : parts) p = httplib::detail::decode_url(p, false);
    const std::string key = parts[0];  // the vpn
    if (s.Method == "POST" && parts.size() == 2 && parts[1] == "aclProfiles") {
      if (refuseACL) return status(refuseACL, "NOT_ALLOWED");
      const std::string name = nlohmann::json::parse(s.Body)["aclProfileName"];
      // A duplicate profile gets 400 ALREADY_EXISTS, which the handler accepts on a repeated
      // Apply.
      if (!acls.insert(key + "/" + name).second) return status(400, "ALREADY_EXISTS");
      return jsonReply(res, 200, {{"meta", {{"responseCode", 200}}}});
    }
    if (s.Method == "POST" && parts.size() == 4 && parts[3] == "publishTopicExceptions") {
      // Topic exceptions are appended with no duplicate check, so each Apply adds its topics
      // again.
      topics.push_back(nlohmann::json::parse(s.Body)["publishTopicException"]);
      return jsonReply(res, 200, {{"meta", {{"responseCode", 200}}}});
    }
    if (s.Method == "POST" && parts.size() == 2 && parts[1] == "clientUsernames") {
      if (refuseUser) return status(refuseUser, refuseUserStatus);
      auto body = nlohmann::json::parse(s.Body);
      const std::string name = body["clientUsername"];
      // An existing username gets 400 ALREADY_EXISTS; the handler then PATCHes that username
      // instead.
      if (!users.insert(key + "/" + name).second) return status(400, "ALREADY_EXISTS");
      userBodies[key + "/" + name] = body;
      return jsonReply(res, 200, {{"meta", {{"responseCode", 200}}}});
    }
    if (s.Method == "PATCH" && parts.size() == 3 && parts[1] == "clientUsernames") {
      // A PATCH of an unknown username gets 404 NOT_FOUND.
      if (!users.contains(key + "/" + parts[2])) return status(404, "NOT_FOUND");
      userBodies[key + "/" + parts[2]] = nlohmann::json::parse(s.Body);
      return jsonReply(res, 200, {{"meta", {{"responseCode", 200}}}});
    }
    if (s.Method == "DELETE" && parts.size() == 3) {
      // Any three-part DELETE not aimed at clientUsernames removes from acls; a missing name
      // answers 400 NOT_FOUND rather than 404.
      auto& set = parts[1] == "clientUsernames" ? users : acls;
      if (set.erase(key + "/" + parts[2]) == 0) return status(400, "NOT_FOUND");
      return jsonReply(res, 200, {{"meta", {{"responseCode", 200}}}});
    }
    return status(404, "NOT_FOUND");
  }

  loopbackService svc;
};

Request solaceRequest(const sempStandIn& s, std::optional<toolbox::Toolbox> tb) {
  Request req;
  req.LinkID = "1a2b3c4d-5e6f-7a8b";
  req.Kind = "broker/solace";
  req.Role = "PROVIDER";
  req.ConnectHost = "127.0.0.1";
  req.Admin = {"", s.password};
  req.Credential = {"app-user", "app-pass-1"};
  req.Params = {{"publishTopics", testutil::raw("[\"orders/>\",\"\",\"audit/*\"]")},
                {"sempPort", testutil::raw(std::to_string(s.svc.Port()))}};
  req.Toolbox = std::move(tb);
  return req;
}

TEST_F(CurlHandlers, SolaceCreateUpdateRotateRevoke) {
  sempStandIn svc;
  Request req = solaceRequest(svc, curlToolbox());
  auto res = kSolace.Apply(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(
      res->Exports,
      (Table{{"enabled", "true"}, {"url", "tcp://127.0.0.1:55555"}, {"vpn", "default"}, {"username", "app-user"}}));
  EXPECT_EQ(res->Secrets, (Table{{"password", "app-pass-1"}}));
  EXPECT_THAT(
      svc.svc.Lines(),
      ElementsAre("POST /SEMP/v2/config/msgVpns/default/aclProfiles",
                  "POST /SEMP/v2/config/msgVpns/default/aclProfiles/tavrin-link-1a2b3c4d/publishTopicExceptions",
                  "POST /SEMP/v2/config/msgVpns/default/aclProfiles/tavrin-link-1a2b3c4d/publishTopicExceptions",
                  "POST /SEMP/v2/config/msgVpns/default/clientUsernames"));
  const auto seen = svc.svc.Requests();
  EXPECT_EQ(seen[0].Body,
            "{\"aclProfileName\":\"tavrin-link-1a2b3c4d\",\"clientConnectDefaultAction\":\"allow\","
            "\"publishTopicDefaultAction\":\"disallow\",\"subscribeTopicDefaultAction\":\"disallow\"}");
  EXPECT_EQ(seen[1].Body, "{\"publishTopicException\":\"orders/>\",\"publishTopicExceptionSyntax\":\"smf\"}");
  EXPECT_EQ(seen[3].Body,
            "{\"aclProfileName\":\"tavrin-link-1a2b3c4d\",\"clientProfileName\":\"default\",\"clientUsername\":"
            "\"app-user\",\"enabled\":true,\"password\":\"app-pass-1\"}");
  EXPECT_EQ(seen[3].Headers.at("Content-Type"), "application/json");
  EXPECT_THAT(svc.topics, ElementsAre("orders/>", "audit/*"));

  // Again: the profile exists (accepted), the username exists (patched,
  // without its name, with the new password).
  svc.svc.ClearRequests();
  req.Credential.Password = "app-pass-2";
  ASSERT_TRUE(kSolace.Apply(Context::Background(), req));
  // On the second Apply the profile POST gets ALREADY_EXISTS and is accepted, the username POST
  // gets ALREADY_EXISTS, and the PATCH follows.
  EXPECT_EQ(svc.svc.Lines().back(), "PATCH /SEMP/v2/config/msgVpns/default/clientUsernames/app-user");
  EXPECT_EQ(svc.svc.Requests().back().Body,
            "{\"aclProfileName\":\"tavrin-link-1a2b3c4d\",\"clientProfileName\":\"default\",\"enabled\":true,"
            "\"password\":\"app-pass-2\"}");

  // A rotation of the username deletes the previous one after the new one
  // stands.
  svc.svc.ClearRequests();
  req.Credential = {"app-user-2", "app-pass-3"};
  req.PreviousCredential = Credential{"app-user", "app-pass-2"};
  ASSERT_TRUE(kSolace.Apply(Context::Background(), req));
  const auto lines = svc.svc.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "POST /SEMP/v2/config/msgVpns/default/clientUsernames");
  EXPECT_EQ(lines.back(), "DELETE /SEMP/v2/config/msgVpns/default/clientUsernames/app-user");
  // Only the previous username is deleted, so after the rotation only the new one remains.
  EXPECT_EQ(svc.users, (std::set<std::string>{"default/app-user-2"}));

  // Revoke deletes the username and the profile, the second even when the
  // first fails.
  svc.svc.ClearRequests();
  // With users cleared, the username DELETE fails with 400, yet the profile is still deleted and
  // Revoke reports success.
  svc.users.clear();
  ASSERT_TRUE(kSolace.Revoke(Context::Background(), req));
  EXPECT_THAT(svc.svc.Lines(), ElementsAre("DELETE /SEMP/v2/config/msgVpns/default/clientUsernames/app-user-2",
                                           "DELETE /SEMP/v2/config/msgVpns/default/aclProfiles/tavrin-link-1a2b3c4d"));
  EXPECT_TRUE(svc.acls.empty());

  // The administrator defaulted to "admin", its password only in curl's
  // configuration.
  for (const auto& c : fake.Calls()) {
    EXPECT_THAT(c.args, ElementsAre("run", "--rm", "-i", "--network", "tavrin-link-c", "curlimages/curl:8.10.1", "curl",
                                    "-K", "-"));
  }
}

TEST_F(CurlHandlers, SolaceRefusalsAndEscaping) {
  sempStandIn svc;
  Request req = solaceRequest(svc, curlToolbox());

  // The profile refusal stops Apply before any username call; the error path is relative to
  // /SEMP/v2/config.
  svc.refuseACL = 403;
  auto res = kSolace.Apply(Context::Background(), req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "SEMP POST /msgVpns/default/aclProfiles: 403 NOT_ALLOWED");
  svc.refuseACL = 0;

  svc.refuseUser = 400;
  svc.refuseUserStatus = "INVALID_PARAMETER";
  res = kSolace.Apply(Context::Background(), req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "the broker refused the client username: 400 INVALID_PARAMETER");
  // A refusal other than ALREADY_EXISTS is not followed by a PATCH.
  EXPECT_THAT(svc.svc.Lines().back(), Not(HasSubstr("PATCH")));
  svc.refuseUser = 0;

  // A wrong administrator password: the profile is refused first.
  Request wrong = req;
  wrong.Admin.Password = "nope";
  res = kSolace.Apply(Context::Background(), wrong);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "SEMP POST /msgVpns/default/aclProfiles: 401 UNAUTHORIZED");

  // A vpn and a username that need escaping stand in the path as one
  // segment each; a named administrator authenticates as itself.
  svc.svc.ClearRequests();
  svc.admin = "semp-admin";
  req.Admin.Username = "semp-admin";
  // The vpn "a/b" is escaped to "a%2Fb". The first Apply creates and the second patches, so the
  // front line comes from the first and the back line from the second.
  req.Params["vpn"] = testutil::raw("\"a/b\"");
  req.Credential.Username = "user/with space";
  ASSERT_TRUE(kSolace.Apply(Context::Background(), req));
  ASSERT_TRUE(kSolace.Apply(Context::Background(), req));
  EXPECT_EQ(svc.svc.Lines().front(), "POST /SEMP/v2/config/msgVpns/a%2Fb/aclProfiles");
  EXPECT_EQ(svc.svc.Lines().back(), "PATCH /SEMP/v2/config/msgVpns/a%2Fb/clientUsernames/user%2Fwith%20space");
}

// Tests pure helpers first, then preconditions with canned output; nothing here touches the
// network.
TEST(SolaceUser, DerivedValuesAndPreconditions) {
  Request r;
  r.LinkID = "1a2b3c4d-5e6f-7a8b";
  // aclName drops the dashes and keeps the first eight characters: "1a2b3c4d5e6f7a8b" gives
  // "1a2b3c4d", "abcd" is kept whole.
  EXPECT_EQ(detail::solace::aclName(r), "tavrin-link-1a2b3c4d");
  r.LinkID = "ab-cd";
  EXPECT_EQ(detail::solace::aclName(r), "tavrin-link-abcd");
  EXPECT_EQ(detail::solace::vpn(r), "default");
  r.Params["vpn"] = testutil::raw("\"\"");
  EXPECT_EQ(detail::solace::vpn(r), "default");
  // smfPort is 55555 unless Endpoint.Port is set.
  EXPECT_EQ(detail::solace::smfPort(r), 55555);
  r.Endpoint.Port = 55443;
  EXPECT_EQ(detail::solace::smfPort(r), 55443);

  // sempPort accepts a JSON number, truncated so 943.9 gives 943, or a string of digits; anything
  // else, or a value outside 1 to 65535, falls back to 8080.
  for (const auto& [raw, want] : std::vector<std::pair<std::string, int>>{{"943", 943},
                                                                          {"943.9", 943},
                                                                          {"\"943\"", 943},
                                                                          {"\"94x\"", 8080},
                                                                          {"\"\"", 8080},
                                                                          {"[943]", 8080},
                                                                          {"0", 8080},
                                                                          {"65536", 8080},
                                                                          {"1e300", 8080},
                                                                          {"-4", 8080}}) {
    SCOPED_TRACE(raw);
    r.Params["sempPort"] = testutil::raw(raw);
    EXPECT_EQ(detail::solace::sempPort(r), want);
  }
  r.Params.erase("sempPort");
  EXPECT_EQ(detail::solace::sempPort(r), 8080);

  sempStandIn svc;
  std::vector<std::string> configs;
  testutil::ExpectRefusals(
      kSolace, [&] { return solaceRequest(svc, cannedToolbox({"200"}, &configs)); },
      {
          {"no toolbox", [](Request& q) { q.Toolbox.reset(); },
           "solace-client-username requires a toolbox on the link network"},
          {"no admin password", [](Request& q) { q.Admin.Password = ""; },
           "solace-client-username: the provider has no broker admin password"},
          {"no user", [](Request& q) { q.Credential.Username = ""; }, "solace-client-username: no link credential"},
          {"no password", [](Request& q) { q.Credential.Password = ""; }, "solace-client-username: no link credential"},
      });
  // Revoke without an admin password or without a toolbox succeeds and calls nothing, which the
  // shared configs list confirms.
  Request q = solaceRequest(svc, cannedToolbox({"200"}, &configs));
  q.Admin.Password = "";
  EXPECT_TRUE(kSolace.Revoke(Context::Background(), q));
  q = solaceRequest(svc, std::nullopt);
  EXPECT_TRUE(kSolace.Revoke(Context::Background(), q));
  EXPECT_THAT(configs, IsEmpty());

  // The configuration text: the administrator's password in "user", the
  // reply's status after the body.
  q = solaceRequest(svc,
                    cannedToolbox({"{\"meta\":{\"error\":{\"status\":\"ALREADY_EXISTS\"}}}\n400", "200"}, &configs));
  // Empty params mean the default vpn, SEMP port 8080 and no topics, so only the profile and
  // username calls run; the profile's ALREADY_EXISTS reply is accepted.
  q.Params = {};
  ASSERT_TRUE(kSolace.Apply(Context::Background(), q));
  ASSERT_EQ(configs.size(), 2u);
  // The configuration lists url, method, the "admin:password" user with its quote and backslash
  // escaped, Accept and Content-Type headers, and the JSON body quoted as data, followed by
  // Finish's trailer.
  EXPECT_EQ(configs[0],
            "url = \"http://127.0.0.1:8080/SEMP/v2/config/msgVpns/default/aclProfiles\"\n"
            "request = \"POST\"\n"
            "user = \"admin:semp-pass-\\\"x\\\\\"\n"
            "header = \"Accept: application/json\"\n"
            "header = \"Content-Type: application/json\"\n"
            "data = \"{\\\"aclProfileName\\\":\\\"tavrin-link-1a2b3c4d\\\",\\\"clientConnectDefaultAction\\\":"
            "\\\"allow\\\",\\\"publishTopicDefaultAction\\\":\\\"disallow\\\",\\\"subscribeTopicDefaultAction\\\":"
            "\\\"disallow\\\"}\"\n"
            "write-out = \"\\n%{http_code}\"\n"
            "silent\n"
            "show-error\n"
            "max-time = 30\n");
}

}  // namespace
}  // namespace tavrin::link
