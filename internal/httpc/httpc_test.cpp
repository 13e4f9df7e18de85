#include "internal/httpc/httpc.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <httplib.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/httpc/lookup.h"
#include "testing/testutil/gate.h"
#include "testing/testutil/process.h"
#include "testing/testutil/server.h"
#include "testing/testutil/tempdir.h"
#include "testing/tlscert/tlscert.h"

namespace {
// Socket reads of the current thread.
thread_local long t_socket_reads = 0;
}  // namespace

// The program's own recv and recvmsg, in front of the C library's, count the
// socket reads of each thread.
extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags) {
  using Fn = ssize_t (*)(int, void*, size_t, int);
  static const auto next = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "recv"));
  ++t_socket_reads;
  return next(fd, buf, n, flags);
}
extern "C" ssize_t recvmsg(int fd, msghdr* msg, int flags) {
  using Fn = ssize_t (*)(int, msghdr*, int);
  static const auto next = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "recvmsg"));
  ++t_socket_reads;
  return next(fd, msg, flags);
}

namespace tavrin::httpc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using tavrin::testkit::Pki;

// Plain builders: designated initializers that skip members warn on GCC 12.
Request makeRequest(std::string method, std::string url, Headers headers = {}, std::string body = {}) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}
Request getRequest(std::string url) { return makeRequest("GET", std::move(url)); }

Options makeOptions(Duration timeout, std::string ca_pem = {}, bool tls12_min = false) {
  Options o;
  o.timeout = timeout;
  o.ca_pem = std::move(ca_pem);
  o.tls12_min = tls12_min;
  return o;
}

std::string patternBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

void installRoutes(httplib::Server& svr, testkit::Gate& gate) {
  auto echo = [](const httplib::Request& r, httplib::Response& res) {
    res.set_header("X-Method", r.method);
    res.set_header("X-Got-Token", r.get_header_value("X-Token"));
    res.set_header("X-Got-Type", r.has_header("Content-Type") ? r.get_header_value("Content-Type") : "<none>");
    res.set_header("X-Got-Expect", r.has_header("Expect") ? r.get_header_value("Expect") : "<none>");
    res.set_header("X-Got-Length", r.has_header("Content-Length") ? r.get_header_value("Content-Length") : "<none>");
    res.set_header("X-Got-Accept", r.has_header("Accept") ? r.get_header_value("Accept") : "<none>");
    res.set_header("X-Got-Authorization",
                   r.has_header("Authorization") ? r.get_header_value("Authorization") : "<none>");
    res.set_header("X-Got-Host", r.get_header_value("Host"));
    res.set_content(r.body, "application/octet-stream");
  };
  svr.Get("/echo", echo);
  svr.Post("/echo", echo);
  svr.Put("/echo", echo);
  svr.Patch("/echo", echo);
  svr.Delete("/echo", echo);
  svr.Get(R"(/status/(\d+))", [](const httplib::Request& r, httplib::Response& res) {
    res.status = std::stoi(r.matches[1]);
    if (res.status != 204) res.set_content("status body", "text/plain");
  });
  svr.Get(R"(/bytes/(\d+))", [](const httplib::Request& r, httplib::Response& res) {
    res.set_content(patternBytes(std::stoul(r.matches[1])), "application/octet-stream");
  });
  // The same bytes in chunks of 1000.
  svr.Get(R"(/chunked/(\d+))", [](const httplib::Request& r, httplib::Response& res) {
    auto body = std::make_shared<std::string>(patternBytes(std::stoul(r.matches[1])));
    res.set_chunked_content_provider("application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
      if (offset < body->size())
        return sink.write(body->data() + offset, std::min<size_t>(1000, body->size() - offset));
      sink.done();
      return true;
    });
  });
  // N MiB of zeros, written a MiB at a time.
  svr.Get(R"(/mib/(\d+))", [](const httplib::Request& r, httplib::Response& res) {
    const size_t total = std::stoul(r.matches[1]) << 20;
    res.set_content_provider(total, "application/octet-stream",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               static const std::string mib(1 << 20, '\0');
                               Discard(offset, "every MiB is the same");
                               return sink.write(mib.data(), std::min(length, mib.size()));
                             });
  });
  svr.Get(R"(/header/(\d+))", [](const httplib::Request& r, httplib::Response& res) {
    res.set_header("X-Big", std::string(std::stoul(r.matches[1]), 'h'));
    res.set_content("ok", "text/plain");
  });
  svr.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 302); });
  // No answer at all until the gate opens.
  svr.Get("/slow", [&gate](const httplib::Request&, httplib::Response& res) {
    gate.Wait();
    res.set_content("late", "text/plain");
  });
  // Headers and the first bytes of the body, then nothing until the gate opens.
  svr.Get("/stall-body", [&gate](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&gate](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("part", 4);
        return true;
      }
      gate.Wait();
      sink.done();
      return true;
    });
  });
}

// An httplib server on a loopback port of its own, served by a thread.
class ServerRunner {
 public:
  explicit ServerRunner(std::unique_ptr<httplib::Server> svr) : svr_(std::move(svr)) {
    installRoutes(*svr_, gate_);
    EXPECT_TRUE(served_.Start(*svr_));
  }
  // Held handlers go first, so that serving can stop.
  ~ServerRunner() { gate_.Open(); }
  int port() const { return served_.port(); }
  testkit::Gate& gate() { return gate_; }
  std::string URL(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port()) + path;
  }

 private:
  std::unique_ptr<httplib::Server> svr_;
  testkit::Gate gate_;
  testkit::ServerThread served_;
};

class HttpcTest : public ::testing::Test {
 protected:
  ServerRunner server_{std::make_unique<httplib::Server>()};
};

TEST_F(HttpcTest, MethodsCarryHeadersAndBinaryBodies) {
  const std::string binary = std::string("a\0b\xff\r\n\x01z", 8);
  struct Case {
    std::string method;
    std::string body;
    std::string content_type;  // empty: none given
    std::string want_type;
    std::string want_length;
  };
  const std::vector<Case> cases = {
      {"GET", "", "", "<none>", "<none>"},
      {"POST", binary, "application/octet-stream", "application/octet-stream", "8"},
      {"POST", "", "", "<none>", "0"},
      {"POST", "plain", "", "<none>", "5"},
      {"PUT", binary, "application/json", "application/json", "8"},
      {"PUT", "", "", "<none>", "0"},
      {"PATCH", binary, "", "<none>", "8"},
      {"DELETE", "", "", "<none>", "<none>"},
      {"DELETE", binary, "", "<none>", "8"},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " body size " + std::to_string(c.body.size()));
    Request req = makeRequest(c.method, server_.URL("/echo"), {{"X-Token", "tok 123"}}, c.body);
    if (!c.content_type.empty()) req.headers.emplace_back("Content-Type", c.content_type);
    auto resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.body);
    EXPECT_EQ(resp->Header("x-method"), c.method);  // names match in any case
    EXPECT_EQ(resp->Header("X-GOT-TOKEN"), "tok 123");
    EXPECT_EQ(resp->Header("X-Got-Type"), c.want_type);
    EXPECT_EQ(resp->Header("X-Got-Expect"), "<none>");
    EXPECT_EQ(resp->Header("X-Got-Length"), c.want_length);
    EXPECT_EQ(resp->Header("X-Got-Accept"), "<none>");
    EXPECT_EQ(resp->Header("No-Such-Header"), "");
  }
  // An Accept header goes out only when the caller names one.
  auto resp =
      client.Do(Context::Background(), makeRequest("GET", server_.URL("/echo"), {{"Accept", "application/json"}}));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->Header("X-Got-Accept"), "application/json");
}

TEST_F(HttpcTest, HeadHasNoBody) {
  Client client;
  auto resp = client.Do(Context::Background(), makeRequest("HEAD", server_.URL("/bytes/10")));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "");
  EXPECT_EQ(resp->Header("Content-Length"), "10");
}

TEST_F(HttpcTest, StatusCodesAreAnswersNotErrors) {
  Client client;
  for (int code : {204, 404, 500}) {
    SCOPED_TRACE(code);
    auto resp = client.Do(Context::Background(), getRequest(server_.URL("/status/" + std::to_string(code))));
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->status, code);
    EXPECT_EQ(resp->body, code == 204 ? "" : "status body");
  }
}

TEST_F(HttpcTest, RedirectsAreNotFollowed) {
  Client client;
  auto resp = client.Do(Context::Background(), getRequest(server_.URL("/redirect")));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->Header("Location"), "/echo");
}

TEST_F(HttpcTest, BodyIsCutAtTheCap) {
  struct Case {
    size_t size;
    size_t cap;
  };
  // Sizes around the cap, and a body far longer than one receive buffer.
  const std::vector<Case> cases = {{99, 100}, {100, 100}, {101, 100}, {3'000'000, 100}, {3'000'000, 1'000'000},
                                   {10, 0},   {0, 0}};
  Client client;
  // A length given up front, and chunks.
  for (std::string path : {"/bytes/", "/chunked/"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(path + " size " + std::to_string(c.size) + " cap " + std::to_string(c.cap));
      auto resp = client.Do(Context::Background(), getRequest(server_.URL(path + std::to_string(c.size))), c.cap);
      ASSERT_TRUE(resp.has_value()) << resp.error().Text();
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(resp->body, patternBytes(c.size).substr(0, c.cap));
    }
  }
  // The client stays usable after cut transfers.
  auto again = client.Do(Context::Background(), getRequest(server_.URL("/bytes/5")));
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->body, patternBytes(5));
}

// An answer whose header is larger than the client takes is refused as
// such; a large header below the limit is read whole.
TEST_F(HttpcTest, OversizedHeaderIsNamed) {
  Client client;
  auto big = client.Do(Context::Background(), getRequest(server_.URL("/header/200000")));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "Get \"" + server_.URL("/header/200000") + "\": response header too large");
  auto fits = client.Do(Context::Background(), getRequest(server_.URL("/header/90000")));
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ(fits->Header("X-Big"), std::string(90000, 'h'));
}

TEST_F(HttpcTest, CancelFromAnotherThreadAbortsPromptly) {
  // Before the answer starts, and while the body is being read.
  for (std::string path : {"/slow", "/stall-body"}) {
    SCOPED_TRACE(path);
    ServerRunner server(std::make_unique<httplib::Server>());
    Client client;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<Clock::time_point> cancelled_at{Clock::time_point::max()};
    std::thread canceller([&, cancel = cancel] {
      server.gate().WaitReached();
      cancelled_at = Clock::now();
      cancel();
    });
    auto resp = client.Do(ctx, getRequest(server.URL(path)));
    auto returned_at = Clock::now();
    canceller.join();
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(Is(resp.error(), ErrCanceled)) << resp.error().Text();
    EXPECT_EQ(resp.error().Text(), "Get " + Quote(server.URL(path)) + ": context canceled");
    EXPECT_LT(returned_at - cancelled_at.load(), 150ms);
  }
}

TEST_F(HttpcTest, EndedContextFailsAtOnce) {
  Client client;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto resp = client.Do(ctx, getRequest(server_.URL("/echo")));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(Is(resp.error(), ErrCanceled)) << resp.error().Text();
}

TEST_F(HttpcTest, ContextDeadlineAbortsSlowAnswer) {
  Client client;
  auto start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto resp = client.Do(ctx, getRequest(server_.URL("/slow")));
  auto took = Clock::now() - start;
  cancel();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(Is(resp.error(), ErrDeadlineExceeded)) << resp.error().Text();
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 1s);
}

TEST_F(HttpcTest, TimeLimitAbortsSlowAnswer) {
  Client client(makeOptions(200ms));
  auto start = Clock::now();
  auto resp = client.Do(Context::Background(), getRequest(server_.URL("/slow")));
  auto took = Clock::now() - start;
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(Is(resp.error(), ErrDeadlineExceeded)) << resp.error().Text();
  EXPECT_FALSE(Is(resp.error(), ErrCanceled));
  EXPECT_THAT(resp.error().Text(), StartsWith("Get " + Quote(server_.URL("/slow")) + ": context deadline exceeded"));
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 2s);
}

TEST(ParseURL, ResolvesReferencesAndNamesFaults) {
  const std::string base = "https://gw.example.test/a/b?q=1";
  struct Case {
    std::string ref;
    bool with_base;
    std::string want;  // the URL, or the error
    bool want_ok;
  };
  const std::vector<Case> cases = {
      {"http://host.example.test", false, "http://host.example.test/", true},
      {"/c", true, "https://gw.example.test/c", true},
      {"c?x=2", true, "https://gw.example.test/a/c?x=2", true},
      {"http://other.example.test:8080/d", true, "http://other.example.test:8080/d", true},
      {"HTTP://Host.Example.TEST:8080/a/../b/./c?q=1#f", false, "http://Host.Example.TEST:8080/b/c?q=1#f", true},
      {"http://h:/x", false, "http://h/x", true},
      {"http://[::1]:8080", false, "http://[::1]:8080/", true},
      {"../../../x", true, "https://gw.example.test/x", true},
      {"//other.example.test/x", true, "https://other.example.test/x", true},
      {"?y", true, "https://gw.example.test/a/b?y", true},
      {"http://bad host/", false, "parse \"http://bad host/\": bad hostname", false},
      {"http://h:99999/", false, "parse \"http://h:99999/\": port number was not a decimal number between 0 and 65535",
       false},
      {"http://h/a b", false, "parse \"http://h/a b\": bad path", false},
      {"http://", false, "parse \"http://\": no host part in the URL", false},
      {"no scheme", false, "parse \"no scheme\": ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    auto got = ParseURL(c.ref, c.with_base ? &base : nullptr);
    if (c.want_ok) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_THAT(got.error().Text(), StartsWith(c.want));
    }
  }
}

TEST(StatusText, CodeAndPhrase) {
  EXPECT_EQ(StatusText(201), "201 Created");
  EXPECT_EQ(StatusText(404), "404 Not Found");
  EXPECT_EQ(StatusText(299), "299");
}

// The proxy variables point at a port where nothing listens: a client that
// follows them cannot reach the server.
TEST_F(HttpcTest, NoProxyIgnoresTheProxyVariables) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(testkit::ClosedPort());
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY"}) ::setenv(name, dead.c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  Options direct = makeOptions(30s);
  direct.no_proxy = true;
  auto resp = Client(direct).Do(Context::Background(), getRequest(server_.URL("/echo")));
  auto proxied = Client(makeOptions(30s)).Do(Context::Background(), getRequest(server_.URL("/echo")));
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY"}) ::unsetenv(name);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_FALSE(proxied.has_value());
}

TEST(HttpcErrors, ConnectionRefusedNamesMethodAndURLOnly) {
  const std::string port = std::to_string(testkit::ClosedPort());
  Client client;
  struct Case {
    std::string method;
    std::string url;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"GET", "http://127.0.0.1:" + port + "/x", "Get \"http://127.0.0.1:" + port + "/x\": "},
      {"POST", "http://127.0.0.1:" + port + "/x", "Post \"http://127.0.0.1:" + port + "/x\": "},
      {"DELETE", "http://127.0.0.1:" + port + "/x", "Delete \"http://127.0.0.1:" + port + "/x\": "},
      // A password in the URL is masked.
      {"GET", "http://user:pw-secret@127.0.0.1:" + port + "/x", "Get \"http://user:***@127.0.0.1:" + port + "/x\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    auto resp = client.Do(Context::Background(),
                          makeRequest(c.method, c.url, {{"Authorization", "Bearer tok-secret"}}, "body-secret"));
    ASSERT_FALSE(resp.has_value());
    const std::string& text = resp.error().Text();
    EXPECT_THAT(text, StartsWith(c.want_prefix));
    EXPECT_THAT(text, HasSubstr("connection refused"));
    EXPECT_THAT(text, Not(HasSubstr("secret")));
    EXPECT_FALSE(Is(resp.error(), ErrCanceled));
    EXPECT_FALSE(Is(resp.error(), ErrDeadlineExceeded));
  }
}

TEST(HttpcErrors, RefusesMalformedRequestsWithoutEchoingValues) {
  struct Case {
    Request req;
    std::string want;
  };
  const std::vector<Case> cases = {
      {makeRequest("GE T", "http://127.0.0.1:1/x"), "Ge t \"http://127.0.0.1:1/x\": invalid method \"GE T\""},
      {makeRequest("GET", "http://127.0.0.1:1/x", {{"Bad Name", "v"}}),
       "Get \"http://127.0.0.1:1/x\": invalid header field name \"Bad Name\""},
      {makeRequest("GET", "http://127.0.0.1:1/x", {{"Authorization", "secret\r\nX-Injected: 1"}}),
       "Get \"http://127.0.0.1:1/x\": invalid header field value for \"Authorization\""},
      {getRequest("ftp://127.0.0.1:1/x"), "Get \"ftp://127.0.0.1:1/x\": unsupported protocol scheme \"ftp\""},
      {getRequest("127.0.0.1:1/x"), "Get \"127.0.0.1:1/x\": unsupported protocol scheme \"127.0.0.1\""},
      {getRequest("/relative"), "Get \"/relative\": unsupported protocol scheme \"\""},
  };
  Client client;
  for (const Case& c : cases) {
    auto resp = client.Do(Context::Background(), c.req);
    ASSERT_FALSE(resp.has_value()) << c.want;
    EXPECT_EQ(resp.error().Text(), c.want);
  }
}

TEST_F(HttpcTest, ConcurrentRequestsOnOneClient) {
  Client client;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        std::string body = "t" + std::to_string(i) + "-" + std::to_string(j);
        auto resp = client.Do(Context::Background(), makeRequest("POST", server_.URL("/echo"), {}, body));
        if (!resp || resp->body != body) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

class HttpcTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki("httpc-test"); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(pki_->ok()) << "openssl could not make the test certificates: " << pki_->error();
    auto svr = std::make_unique<httplib::SSLServer>(pki_->Path("srv.pem").c_str(), pki_->Path("srv.key").c_str());
    ASSERT_TRUE(svr->is_valid());
    server_ = std::make_unique<ServerRunner>(std::move(svr));
  }
  static Pki* pki_;
  std::unique_ptr<ServerRunner> server_;
};
Pki* HttpcTlsTest::pki_ = nullptr;

TEST_F(HttpcTlsTest, TrustsOnlyTheGivenRoots) {
  const std::string url = server_->URL("/echo", "https");
  const std::string localhost_url = "https://localhost:" + std::to_string(server_->port()) + "/echo";
  struct Case {
    std::string name;
    Options opts;
    std::string url;
    bool want_ok;
  };
  const std::vector<Case> cases = {
      {"given CA", makeOptions(30s, pki_->Read("ca.pem")), url, true},
      {"given CA, TLS 1.2 minimum", makeOptions(30s, pki_->Read("ca.pem"), true), url, true},
      {"system roots", makeOptions(30s), url, false},
      {"unrelated CA", makeOptions(30s, pki_->Read("other.pem")), url, false},
      // The certificate names 127.0.0.1, not localhost.
      {"host name mismatch", makeOptions(30s, pki_->Read("ca.pem")), localhost_url, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(c.opts);
    auto resp = client.Do(Context::Background(), makeRequest("POST", c.url, {}, "over tls"));
    if (c.want_ok) {
      ASSERT_TRUE(resp.has_value()) << resp.error().Text();
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(resp->body, "over tls");
    } else {
      ASSERT_FALSE(resp.has_value());
      EXPECT_THAT(resp.error().Text(), StartsWith("Post " + Quote(c.url) + ": "));
    }
  }
}

}  // namespace
}  // namespace tavrin::httpc

namespace tavrin::httpc {
namespace {

TEST_F(HttpcTest, HostHeaderAndCredentialsOfTheURL) {
  Client client;
  const std::string port = std::to_string(server_.port());
  auto resp = client.Do(Context::Background(), getRequest("http://alice:s%3Acret@127.0.0.1:" + port + "/echo"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->Header("X-Got-Host"), "127.0.0.1:" + port);
  EXPECT_EQ(resp->Header("X-Got-Authorization"), "Basic " + Base64Encode("alice:s:cret"));
  // The caller's own Authorization wins.
  resp = client.Do(Context::Background(), makeRequest("GET", "http://alice:pw@127.0.0.1:" + port + "/echo",
                                                      {{"Authorization", "Bearer tok"}}));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->Header("X-Got-Authorization"), "Bearer tok");
}

// A listening socket that never accepts: connections complete in the
// kernel and then hear nothing.
struct SilentListener {
  int fd = -1;
  int port = 0;
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 16) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
  }
  ~SilentListener() {
    if (fd >= 0) ::close(fd);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
};

// A peer that never answers the TLS handshake: the cancel, the context's
// deadline and the client's limit each end it.
TEST(HttpcAbort, EndsAHandshakeThatHangs) {
  SilentListener silent;
  ASSERT_NE(silent.port, 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.port) + "/";
  {
    Client client;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<Clock::time_point> cancelled_at{Clock::time_point::max()};
    std::thread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancelled_at = Clock::now();
      cancel();
    });
    auto resp = client.Do(ctx, getRequest(url));
    auto returned_at = Clock::now();
    canceller.join();
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().Text(), "Get " + Quote(url) + ": context canceled");
    EXPECT_TRUE(Is(resp.error(), ErrCanceled));
    EXPECT_LT(returned_at - cancelled_at.load(), 150ms);
  }
  {
    Client client;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
    auto resp = client.Do(ctx, getRequest(url));
    cancel();
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().Text(), "Get " + Quote(url) + ": context deadline exceeded");
    EXPECT_TRUE(Is(resp.error(), ErrDeadlineExceeded));
  }
  {
    Client client(makeOptions(100ms));
    auto resp = client.Do(Context::Background(), getRequest(url));
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().Text(),
              "Get " + Quote(url) + ": context deadline exceeded (client timeout exceeded while awaiting headers)");
    EXPECT_TRUE(Is(resp.error(), ErrDeadlineExceeded));
  }
}

// A name lookup that hangs is left behind, never waited for, and its thread
// joined once it ends.
TEST(Lookup, ADroppedLookupNeverReportsAndIsJoinedLater) {
  testkit::Gate gate;
  std::atomic<int> reports{0};
  const size_t before = detail::Lookup::Lingering();
  {
    detail::Lookup lookup(
        "hangs.example.test", 80, [&](Result<detail::Endpoints>) { ++reports; },
        [&](const std::string&, uint16_t) -> Result<detail::Endpoints> {
          gate.Wait();
          return Fail("late");
        });
    // Dropped while resolving.
    ASSERT_TRUE(gate.WaitReached());
  }
  EXPECT_EQ(detail::Lookup::Lingering(), before + 1);
  gate.Open();
  for (int i = 0; i < 500 && detail::Lookup::Lingering() > before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(detail::Lookup::Lingering(), before);
  EXPECT_EQ(reports.load(), 0);
}

TEST(Lookup, ResolvesNamesOfTheSystem) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<detail::Endpoints>> got;
  detail::Lookup lookup("localhost", 8080, [&](Result<detail::Endpoints> r) {
    std::lock_guard<std::mutex> lk(mu);
    got = std::move(r);
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return got.has_value(); }));
  ASSERT_TRUE(got->has_value()) << got->error().Text();
  ASSERT_FALSE((*got)->empty());
  for (const auto& ep : **got) {
    EXPECT_TRUE(ep.address().is_loopback()) << ep.address().to_string();
    EXPECT_EQ(ep.port(), 8080);
  }
}

TEST(HttpcErrors, UnknownHostIsNamed) {
  Client client;
  auto resp = client.Do(Context::Background(), getRequest("http://no-such-host.invalid/x"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Text(), "Get \"http://no-such-host.invalid/x\": could not resolve host: no-such-host.invalid");
}

}  // namespace
}  // namespace tavrin::httpc

namespace tavrin::httpc {
namespace {

// A large body arrives in reads of many kilobytes, not of 512 bytes each: a
// read buffer that starts small and is drained by every read never grows on
// its own (and 256 MiB then take seconds of processor time rather than a
// fraction of one). The socket reads of the calling thread, which runs the
// transfer, are counted by the recv and recvmsg of this program below.
TEST_F(HttpcTest, LargeBodyIsReadInLargeChunks) {
  Client client;
  constexpr size_t kMiB = 8;
  const long before = t_socket_reads;
  auto resp = client.Do(Context::Background(), getRequest(server_.URL("/mib/" + std::to_string(kMiB))), kMiB << 20);
  const long reads = t_socket_reads - before;
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->body.size(), kMiB << 20);
  EXPECT_GT(reads, 0) << "the reads of the client were not counted";
  // Reads of 512 bytes would be 16384.
  EXPECT_LT(reads, 2048);
}

}  // namespace
}  // namespace tavrin::httpc

namespace tavrin::httpc {
namespace {

// Sets variables of the environment for a scope, and unsets them after,
// together with the other proxy variables.
class ProxyEnv {
 public:
  explicit ProxyEnv(const std::vector<std::pair<std::string, std::string>>& vars) {
    clear();
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~ProxyEnv() { clear(); }
  ProxyEnv(const ProxyEnv&) = delete;
  ProxyEnv& operator=(const ProxyEnv&) = delete;

 private:
  static void clear() {
    for (const char* n :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(n);
    }
  }
};

// tinyproxy, a real forward proxy, on a loopback port of its own; it takes
// only requests with the Basic credentials alice:s3cret and logs each one.
class TinyProxy {
 public:
  TinyProxy() {
    port_ = testkit::ClosedPort();
    const std::string conf = fmt::format(
        "Port {}\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 20\nBasicAuth alice s3cret\n"
        "LogFile \"{}\"\nLogLevel Connect\n{}",
        port_, dir_.File("log"),
        // As root, the proxy drops to an account of no rights once its
        // port and log are open.
        ::geteuid() == 0 ? "User nobody\nGroup nogroup\n" : "");
    if (!fs::WriteFile(dir_.File("conf"), conf, 0600)) return;
    if (::geteuid() == 0) {
      // The log is written after the drop: the account may pass through
      // the folder to it, and owns it.
      const passwd* nobody = ::getpwnam("nobody");
      if (nobody == nullptr || !fs::WriteFile(dir_.File("log"), "", 0600) ||
          ::chown(dir_.File("log").c_str(), nobody->pw_uid, nobody->pw_gid) != 0 ||
          ::chmod(dir_.path().c_str(), 0711) != 0) {
        return;
      }
    }
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    runner_ = std::jthread([this, ctx = ctx] {
      proc::Spec spec;
      spec.argv = {"tinyproxy", "-d", "-c", dir_.File("conf")};
      spec.combined = true;
      Discard(proc::Run(ctx, spec, &out_), "ended by the test; its output is in out_");
    });
    for (int i = 0; i < 500 && !ready_; ++i) {
      ready_ = answers();
      if (!ready_) std::this_thread::sleep_for(10ms);
    }
  }
  ~TinyProxy() {
    if (cancel_) cancel_();
  }
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  bool ready() const { return ready_; }
  std::string URL(const std::string& credentials = "alice:s3cret@") const {
    return "http://" + credentials + "127.0.0.1:" + std::to_string(port_);
  }
  std::string Log() const { return fs::ReadFile(dir_.File("log")).value_or(""); }

 private:
  bool answers() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }

  testkit::TempDir dir_;
  int port_ = 0;
  bool ready_ = false;
  CancelFunc cancel_;
  proc::Output out_;
  std::jthread runner_;  // last: joined before the fields it uses go
};

TEST_F(HttpcTlsTest, ProxiesOfTheEnvironment) {
  TinyProxy proxy;
  ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start";
  ServerRunner plain(std::make_unique<httplib::Server>());
  const std::string http_url = plain.URL("/echo");
  const std::string https_url = server_->URL("/echo", "https");
  const std::string https_authority = "127.0.0.1:" + std::to_string(server_->port());
  auto post = [&](const std::string& url, const Options& o = makeOptions(30s, pki_->Read("ca.pem"))) {
    return Client(o).Do(Context::Background(), makeRequest("POST", url, {}, "via proxy"));
  };

  {
    SCOPED_TRACE("http through http_proxy, in absolute form");
    ProxyEnv env({{"http_proxy", proxy.URL()}});
    auto resp = post(http_url);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "via proxy");
    EXPECT_THAT(proxy.Log(), HasSubstr("POST " + http_url + " HTTP/1.1"));
  }
  {
    SCOPED_TRACE("the proxy's refusal is its answer");
    ProxyEnv env({{"http_proxy", proxy.URL("")}});
    // A GET: tinyproxy closes without reading a body, and the reset may
    // take its answer with it.
    auto resp = Client().Do(Context::Background(), getRequest(http_url));
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->status, 407);
  }
  {
    SCOPED_TRACE("https through a CONNECT tunnel, the server verified");
    ProxyEnv env({{"HTTPS_PROXY", proxy.URL()}});
    auto resp = post(https_url);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->body, "via proxy");
    EXPECT_THAT(proxy.Log(), HasSubstr("CONNECT " + https_authority));
  }
  {
    SCOPED_TRACE("a refused tunnel");
    ProxyEnv env({{"https_proxy", proxy.URL("")}});
    auto resp = post(https_url);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().Text(), "Post " + Quote(https_url) + ": CONNECT tunnel failed, response 407");
  }
  {
    SCOPED_TRACE("all_proxy for either scheme");
    ProxyEnv env({{"ALL_PROXY", proxy.URL()}});
    auto resp = post(https_url);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    resp = post(http_url);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
  }
  // Past this point the proxy is never asked: a dead one would fail.
  const std::string dead = "http://127.0.0.1:" + std::to_string(testkit::ClosedPort());
  {
    SCOPED_TRACE("no_proxy names the host");
    ProxyEnv env({{"https_proxy", dead}, {"http_proxy", dead}, {"NO_PROXY", "localhost, 127.0.0.1"}});
    auto resp = post(https_url);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    resp = post(http_url);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  }
  {
    SCOPED_TRACE("HTTP_PROXY is not read");
    ProxyEnv env({{"HTTP_PROXY", dead}});
    auto resp = post(http_url);
    ::unsetenv("HTTP_PROXY");
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  }
  {
    SCOPED_TRACE("a dead proxy is named");
    ProxyEnv env({{"https_proxy", dead}});
    auto resp = post(https_url);
    ASSERT_FALSE(resp.has_value());
    EXPECT_THAT(resp.error().Text(), StartsWith("Post " + Quote(https_url) + ": failed to connect to 127.0.0.1 port "));
    EXPECT_THAT(resp.error().Text(), HasSubstr("connection refused"));
  }
}

}  // namespace
}  // namespace tavrin::httpc
