/*
 * Runs APIClient against adminService, a local HTTP server. Its routes echo each request as JSON,
 * answer with chosen statuses and bodies, redirect within or across servers, set cookies, or hold
 * a request until the service is destroyed. Each test builds its own service and gets a client for
 * its port through ForEdgePort. It then checks the echoed request or the exact error text, which
 * pins the client's error wording. Two services on different ports give two origins for the
 * credential tests.
 */
#include "internal/link/apiclient.h"

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/strings.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/testutil/gate.h"
#include "testing/testutil/server.h"

namespace tavrin::link {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A JSON text of exactly `n` bytes: a string of "a".
std::string jsonOfSize(size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; }

// What the service saw of a request, as JSON.
nlohmann::json seen(const httplib::Request& r) {
  // Header names as the server parsed them, so a test can check the spelling the client sent.
  nlohmann::json names = nlohmann::json::array();
  for (const auto& [k, v] : r.headers) names.push_back(k);
  return {{"method", r.method},
          {"path", r.path},
          {"body", r.body},
          {"contentType", r.has_header("Content-Type") ? r.get_header_value("Content-Type") : "<none>"},
          {"host", r.get_header_value("Host")},
          {"authorization", r.get_header_value("Authorization")},
          {"session", r.get_header_value("X-Metabase-Session")},
          {"cookie", r.get_header_value("Cookie")},
          {"headerNames", names}};
}

class adminService {
 public:
  adminService() {
    auto echo = [](const httplib::Request& r, httplib::Response& res) {
      res.set_content(seen(r).dump(), "application/json");
    };
    svr_.Get("/echo", echo);
    svr_.Post("/echo", echo);
    svr_.Put("/echo", echo);
    svr_.Post("/form", echo);
    svr_.Post("/form-refused", [](const httplib::Request&, httplib::Response& res) {
      res.status = 400;
      res.set_content("field x is wrong", "text/plain");
    });
    auto status = [](const httplib::Request& r, httplib::Response& res) {
      // The status comes from the first capture and the body length from the second:
      // "/status/404/9" answers 404 with "abcdefghi", and the alphabet repeats past 26 bytes.
      res.status = std::stoi(r.matches[1]);
      const size_t n = std::stoul(r.matches[2]);
      std::string body;
      for (size_t i = 0; i < n; ++i) body += static_cast<char>('a' + i % 26);
      // A zero length sets no content, which gives the 204 test an answer with an empty body.
      if (n > 0) res.set_content(body, "text/plain");
    };
    svr_.Get(R"(/status/(\d+)/(\d+))", status);
    svr_.Put(R"(/status/(\d+)/(\d+))", status);
    svr_.Post(R"(/status/(\d+)/(\d+))", status);
    svr_.Get("/not-json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html>hello</html>", "text/html");
    });
    svr_.Get(R"(/json-of/(\d+))", [](const httplib::Request& r, httplib::Response& res) {
      res.set_content(jsonOfSize(std::stoul(r.matches[1])), "application/json");
    });
    // Fixed redirects to /echo on the same service, for the tests where the method changes or is
    // kept.
    svr_.Post("/redirect-303", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 303); });
    svr_.Post("/redirect-307", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 307); });
    // A redirect of the given status to /echo on this service, or on the
    // loopback service of the given port.
    auto stay = [](const httplib::Request& r, httplib::Response& res) {
      res.set_redirect("/echo", std::stoi(r.matches[1]));
    };
    auto away = [](const httplib::Request& r, httplib::Response& res) {
      // An absolute Location on the loopback port taken from the first capture, so the client sees
      // a different origin. The second capture is the status.
      res.set_redirect("http://127.0.0.1:" + std::string(r.matches[1]) + "/echo", std::stoi(r.matches[2]));
    };
    // stay and away are registered for GET, POST and PUT, so each redirect status can be tried
    // with the method it keeps or changes.
    for (const char* method : {"GET", "POST", "PUT"}) {
      const std::string m = method;
      // Captures m by reference. That reference stays valid because route is called only within
      // this iteration.
      auto route = [&](const std::string& pattern, httplib::Server::Handler h) {
        if (m == "GET") svr_.Get(pattern, std::move(h));
        if (m == "POST") svr_.Post(pattern, std::move(h));
        if (m == "PUT") svr_.Put(pattern, std::move(h));
      };
      route(R"(/stay/(\d+))", stay);
      route(R"(/away/(\d+)/(\d+))", away);
    }
    // Answers one 302 per request: /hops/N takes N redirects to reach the answer at /hops/0.
    svr_.Get(R"(/hops/(\d+))", [](const httplib::Request& r, httplib::Response& res) {
      const int left = std::stoi(r.matches[1]);
      if (left == 0) {
        res.set_content("{\"arrived\":true}", "application/json");
        return;
      }
      res.set_redirect("/hops/" + std::to_string(left - 1), 302);
    });
    svr_.Post("/login", [](const httplib::Request&, httplib::Response& res) {
      // Sends three Set-Cookie headers with a repeated name, so the test can show the later one
      // winning and the attributes dropped.
      res.set_header("Set-Cookie", "sid=first; Path=/; HttpOnly");
      res.set_header("Set-Cookie", "user_id=admin%40x; Expires=Wed, 21 Oct 2099 07:28:00 GMT");
      res.set_header("Set-Cookie", "sid=second; Path=/");
      res.set_content("{\"message\":\"Logged In\"}", "application/json");
    });
    svr_.Post("/login-then-redirect", [](const httplib::Request&, httplib::Response& res) {
      // This cookie rides on a redirecting answer, so the client never reports it.
      res.set_header("Set-Cookie", "lost=yes");
      res.set_redirect("/landing", 302);
    });
    svr_.Get("/landing", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "kept=yes");
      res.set_content("{}", "application/json");
    });
    svr_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // Held until the destructor opens the gate, so only the time limit or a cancellation ends
      // the client's wait.
      gate_.Wait();
      res.set_content("{}", "application/json");
    });
    // A failed start is recorded as a test failure, but the constructor still returns.
    EXPECT_TRUE(served_.Start(svr_));
  }
  // Held handlers go first, so that serving can stop.
  ~adminService() { gate_.Open(); }
  int port() const { return served_.port(); }
  // Each call builds a new client with its own transport.
  APIClient client() const { return APIClient::ForEdgePort(port()); }

 private:
  // svr_ and gate_ are declared before served_, so they are destroyed after it and outlive the
  // thread that serves them.
  httplib::Server svr_;
  testkit::Gate gate_;
  testkit::ServerThread served_;
};

TEST(APIClient, BaseURLIsTheLoopbackEdgePort) {
  APIClient c = APIClient::ForEdgePort(8123);
  EXPECT_EQ(c.BaseURL, "http://127.0.0.1:8123");
  EXPECT_EQ(c.Timeout, 30s);
  EXPECT_NE(c.HTTP, nullptr);
}

TEST(APIClient, JSONCallsSendBodiesHeadersAndDecodeAnswers) {
  adminService svc;
  const APIClient c = svc.client();
  const Context ctx = Context::Background();

  nlohmann::json in = {{"name", "tavrin-link-abc"}, {"enabled", true}};
  nlohmann::json out;
  // The lowercase session name must arrive canonicalized. The echo lists header names so the
  // spelling can be checked.
  ASSERT_TRUE(c.Do(ctx, "POST", "/echo", {{"x-metabase-session", "s3ss"}}, &in, &out));
  EXPECT_EQ(out["method"], "POST");
  EXPECT_EQ(nlohmann::json::parse(out["body"].get<std::string>()), in);
  EXPECT_EQ(out["contentType"], "application/json");
  EXPECT_EQ(out["session"], "s3ss");
  EXPECT_THAT(out["headerNames"].dump(), HasSubstr("\"X-Metabase-Session\""));

  // No input: neither body nor type.
  out = nullptr;
  ASSERT_TRUE(c.Do(ctx, "GET", "/echo", {}, nullptr, &out));
  EXPECT_EQ(out["body"], "");
  EXPECT_EQ(out["contentType"], "<none>");

  // The caller's type wins over the operation's own.
  out = nullptr;
  // The caller's content type replaces the JSON type rather than being sent beside it.
  ASSERT_TRUE(c.Do(ctx, "PUT", "/echo", {{"content-type", "application/merge-patch+json"}}, &in, &out));
  EXPECT_EQ(out["contentType"], "application/merge-patch+json");

  // An answer without a body leaves the output as it was.
  nlohmann::json untouched = {{"keep", 1}};
  // A 204 with no body: decodeInto returns before touching the output.
  ASSERT_TRUE(c.Do(ctx, "GET", "/status/204/0", {}, nullptr, &untouched));
  EXPECT_EQ(untouched, (nlohmann::json{{"keep", 1}}));
  // No output: the answer is not decoded.
  EXPECT_TRUE(c.Do(ctx, "GET", "/not-json", {}, nullptr, nullptr));
}

TEST(APIClient, FailuresNameMethodPathAndCause) {
  adminService svc;
  const APIClient c = svc.client();
  const Context ctx = Context::Background();
  nlohmann::json out;

  // A 2xx HTML answer fails only at decoding, and the error names the method and path.
  auto notJSON = c.Do(ctx, "GET", "/not-json", {}, nullptr, &out);
  ASSERT_FALSE(notJSON);
  EXPECT_THAT(notJSON.error().Text(), StartsWith("decode GET /not-json: "));

  const std::string body400 = [] {
    std::string b;
    for (size_t i = 0; i < 400; ++i) b += static_cast<char>('a' + i % 26);
    return b;
  }();
  struct Case {
    std::string path;
    std::string want;
  };
  // Quotes are cut at kQuotedBodyBytes. 400 bytes appear whole, while 401 and 1000 bytes are cut
  // to 400 and marked "…". An unknown status such as 599 shows only its number.
  const std::vector<Case> cases = {
      {"/status/404/9", "GET /status/404/9: 404 Not Found: abcdefghi"},
      {"/status/403/0", "GET /status/403/0: 403 Forbidden: "},
      {"/status/500/400", "GET /status/500/400: 500 Internal Server Error: " + body400},
      {"/status/500/401", "GET /status/500/401: 500 Internal Server Error: " + body400 + "…"},
      {"/status/500/1000", "GET /status/500/1000: 500 Internal Server Error: " + body400 + "…"},
      {"/status/599/3", "GET /status/599/3: 599: abc"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto st = c.Do(ctx, "GET", tc.path, {}, nullptr, &out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), tc.want);
  }

  // Nothing listens: the transport's cause.
  APIClient closed = APIClient::ForEdgePort(1);
  auto refused = closed.Do(ctx, "GET", "/x", {}, nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), StartsWith("GET /x: Get \"http://127.0.0.1:1/x\": "));

  // A value that does not encode as JSON.
  nlohmann::json bad = std::string("\xff\xfe");
  auto enc = c.Do(ctx, "POST", "/echo", {}, &bad, nullptr);
  ASSERT_FALSE(enc);
  EXPECT_THAT(enc.error().Text(), StartsWith("encode POST /echo: "));
}

TEST(APIClient, AnswersAreReadUpToOneMebibyte) {
  adminService svc;
  const APIClient c = svc.client();
  nlohmann::json out;
  // Exactly the cap: read whole, decoded.
  ASSERT_TRUE(c.Do(Context::Background(), "GET", "/json-of/1048576", {}, nullptr, &out));
  // The 1048576-byte text is two quotes around 1048574 letters, read and decoded whole.
  EXPECT_EQ(out.get<std::string>().size(), kMaxAnswerBytes - 2);
  // One byte more: the text is cut at the cap and no longer decodes.
  auto over = c.Do(Context::Background(), "GET", "/json-of/1048577", {}, nullptr, &out);
  ASSERT_FALSE(over);
  // The text is cut at 1048576 bytes and loses its closing quote, so it no longer parses.
  EXPECT_THAT(over.error().Text(), StartsWith("decode GET /json-of/1048577: "));
}

TEST(APIClient, RedirectsAreFollowedUpToTen) {
  adminService svc;
  const APIClient c = svc.client();
  const Context ctx = Context::Background();
  nlohmann::json in = {{"a", 1}};
  nlohmann::json out;

  // 303 turns the POST into a GET without body.
  ASSERT_TRUE(c.Do(ctx, "POST", "/redirect-303", {}, &in, &out));
  EXPECT_EQ(out["method"], "GET");
  EXPECT_EQ(out["body"], "");
  EXPECT_EQ(out["contentType"], "<none>");
  // 307 repeats it as it was.
  ASSERT_TRUE(c.Do(ctx, "POST", "/redirect-307", {{"X-Metabase-Session", "s"}}, &in, &out));
  EXPECT_EQ(out["method"], "POST");
  EXPECT_EQ(nlohmann::json::parse(out["body"].get<std::string>()), in);
  // The redirect stays on the same origin, so the session header goes on.
  EXPECT_EQ(out["session"], "s");

  // Ten redirects, the most that send follows, still arrive.
  ASSERT_TRUE(c.Do(ctx, "GET", "/hops/10", {}, nullptr, &out));
  EXPECT_EQ(out, (nlohmann::json{{"arrived", true}}));
  auto tooMany = c.Do(ctx, "GET", "/hops/11", {}, nullptr, &out);
  ASSERT_FALSE(tooMany);
  EXPECT_THAT(tooMany.error().Text(), StartsWith("GET /hops/11: Get \""));
  // The error names the eleventh target, /hops/0, which is never fetched.
  EXPECT_THAT(tooMany.error().Text(), EndsWith("/hops/0\": stopped after 10 redirects"));
}

// The caller's headers carry the credentials of the service they were made
// for: a redirect to another origin must not hand them on, one that stays
// keeps them.
TEST(APIClient, CredentialsStayWithTheirOrigin) {
  adminService home;
  adminService elsewhere;
  const APIClient c = home.client();
  const HeaderTable creds = {
      {"Authorization", "Bearer tok-1"}, {"Cookie", "sid=abc"}, {"X-Metabase-Session", "sess-1"}};
  // The path prefix of the away routes on the other service's port. Each case appends its status.
  const std::string away = "/away/" + std::to_string(elsewhere.port()) + "/";
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    bool sameOrigin;
  };
  const std::vector<Case> cases = {
      {"same origin, 302", "GET", "/stay/302", true},     {"same origin, 307", "POST", "/stay/307", true},
      {"same origin, 308", "PUT", "/stay/308", true},     {"other origin, 301", "GET", away + "301", false},
      {"other origin, 302", "GET", away + "302", false},  {"other origin, 303", "POST", away + "303", false},
      {"other origin, 307", "POST", away + "307", false}, {"other origin, 308", "PUT", away + "308", false},
  };
  const nlohmann::json in = {{"a", 1}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    nlohmann::json out;
    // GET cases send no body. The others send in as JSON.
    auto st = c.Do(Context::Background(), tc.method, tc.path, creds, tc.method == "GET" ? nullptr : &in, &out);
    ASSERT_TRUE(st) << st.error().Text();
    const int landed = tc.sameOrigin ? home.port() : elsewhere.port();
    // Host shows which service received the final request.
    EXPECT_EQ(out["host"], "127.0.0.1:" + std::to_string(landed));
    EXPECT_EQ(out["path"], "/echo");
    EXPECT_EQ(out["authorization"], tc.sameOrigin ? "Bearer tok-1" : "");
    EXPECT_EQ(out["cookie"], tc.sameOrigin ? "sid=abc" : "");
    EXPECT_EQ(out["session"], tc.sameOrigin ? "sess-1" : "");
    // A body that goes on keeps its type.
    if (out["method"] != "GET") {
      EXPECT_EQ(out["contentType"], "application/json");
    }
  }
}

TEST(APIClient, CookiesOfTheFinalAnswer) {
  adminService svc;
  const APIClient c = svc.client();
  nlohmann::json out;
  auto cookies = c.DoCapturingCookies(Context::Background(), "POST", "/login", {}, nullptr, &out);
  ASSERT_TRUE(cookies) << cookies.error().Text();
  // The later sid wins, user_id keeps its percent escape, and the Path and Expires attributes are
  // gone.
  EXPECT_EQ(*cookies, (CookieTable{{"sid", "second"}, {"user_id", "admin%40x"}}));
  EXPECT_EQ(out["message"], "Logged In");

  // Cookies set by a redirecting answer are lost: there is no cookie store.
  auto after = c.DoCapturingCookies(Context::Background(), "POST", "/login-then-redirect", {}, nullptr, nullptr);
  ASSERT_TRUE(after) << after.error().Text();
  // Only the cookie of the /landing answer remains.
  EXPECT_EQ(*after, (CookieTable{{"kept", "yes"}}));

  // A refusal gives an error instead of a cookie table, and quotes the body as Do does.
  auto refused = c.DoCapturingCookies(Context::Background(), "GET", "/status/401/4", {}, nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "GET /status/401/4: 401 Unauthorized: abcd");
}

TEST(APIClient, RawBodies) {
  adminService svc;
  const APIClient c = svc.client();
  const Context ctx = Context::Background();
  // A plain-text body with a lowercase header name, which is canonicalized on sending.
  ASSERT_TRUE(c.DoRaw(ctx, "PUT", "/echo", "text/plain", "smtp.example.org", {{"authorization", "Basic eDp5"}}));
  // An empty content type sends no Content-Type header.
  ASSERT_TRUE(c.DoRaw(ctx, "GET", "/not-json", "", "", {}));  // a 2xx body is ignored
  // Quotes the five bytes of the 409 answer's body, the same way Do does.
  auto refused = c.DoRaw(ctx, "PUT", "/status/409/5", "text/plain", "x", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "PUT /status/409/5: 409 Conflict: abcde");
}

TEST(APIClient, FormPosts) {
  adminService svc;
  const APIClient c = svc.client();
  nlohmann::json out;
  // Names out of order, plus one field with two values that need escaping.
  FormFields form = {{"username", {"admin user"}},
                     {"grant_type", {"password"}},
                     {"scope", {"a&b", "c=d"}},
                     {"password", {"p@ss/w+rd~"}}};
  ASSERT_TRUE(c.DoForm(Context::Background(), "/form", form, &out));
  EXPECT_EQ(out["method"], "POST");
  EXPECT_EQ(out["contentType"], "application/x-www-form-urlencoded");
  // Fields appear in name order, with scope repeated once per value. '@', '/', '+', '&' and '='
  // are escaped, '~' stays, and a space becomes '+'.
  EXPECT_EQ(out["body"], "grant_type=password&password=p%40ss%2Fw%2Brd~&scope=a%26b&scope=c%3Dd&username=admin+user");

  // A refusal names path and status line only, never the body.
  auto refused = c.DoForm(Context::Background(), "/form-refused", form, &out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "POST /form-refused: 400 Bad Request");
  // An empty form to a 2xx answer of "abc" fails at decoding, because the body is not JSON.
  auto notJSON = c.DoForm(Context::Background(), "/status/200/3", {}, &out);
  ASSERT_FALSE(notJSON);
}

TEST(APIClient, TimeLimitAndCancellationEndTheExchange) {
  adminService svc;
  APIClient c = svc.client();
  // Far below the /slow hold, which lasts until the service is destroyed.
  c.Timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto late = c.Do(Context::Background(), "GET", "/slow", {}, nullptr, nullptr);
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error().Text(), StartsWith("GET /slow: Get \""));
  EXPECT_THAT(late.error().Text(), HasSubstr("deadline exceeded"));
  EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded));
  // A loose bound that only shows the call did not wait for the hold to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  c.Timeout = 30s;
  // Timeout is back at 30s, so the cancellation rather than the limit ends this call.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Copies cancel into the thread, which calls it after 100ms while Do is still waiting.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto canceled = c.Do(ctx, "GET", "/slow", {}, nullptr, nullptr);
  // Joined before any assertion, because an ASSERT failure returns early and destroying a joinable
  // std::thread calls std::terminate.
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(Is(canceled.error(), ErrCanceled));
}

TEST(APIClient, Helpers) {
  // The first letter and each letter after '-' are raised and the rest lowered. A space leaves the
  // name unchanged.
  EXPECT_EQ(detail::canonicalHeaderName("x-metabase-session"), "X-Metabase-Session");
  EXPECT_EQ(detail::canonicalHeaderName("CONTENT-TYPE"), "Content-Type");
  EXPECT_EQ(detail::canonicalHeaderName("bad header"), "bad header");
  struct Case {
    std::string base, loc, want;
  };
  // Covers absolute-path, relative, query-only, absolute and network-path references, plus a base
  // without a path. Fragments are dropped.
  for (const auto& tc : std::vector<Case>{
           {"http://127.0.0.1:8/a/b?x=1", "/c", "http://127.0.0.1:8/c"},
           {"http://127.0.0.1:8/a/b?x=1", "c?y=2#f", "http://127.0.0.1:8/a/c?y=2"},
           {"http://127.0.0.1:8/a/b", "?q", "http://127.0.0.1:8/a/b?q"},
           {"http://127.0.0.1:8/a", "http://other:9/z", "http://other:9/z"},
           {"http://127.0.0.1:8/a", "//other/z", "http://other/z"},
           {"http://127.0.0.1:8", "z", "http://127.0.0.1:8/z"},
       }) {
    EXPECT_EQ(detail::resolveReference(tc.base, tc.loc), tc.want) << tc.base << " + " << tc.loc;
  }
}

}  // namespace
}  // namespace tavrin::link
