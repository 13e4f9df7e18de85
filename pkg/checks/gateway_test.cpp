/*
 * End-to-end tests of the gateway smoke check against real loopback servers. Once per suite, a
 * fixture starts four endpoints: a plain HTTP server whose reply mode and status the tests switch
 * through atomics, and a TLS server whose certificate comes from a test CA. It also starts a TLS
 * server presenting the CA's own certificate and a socket that accepts connections but never
 * replies. SetUp resets the shared mode, status and request log before each test, because every
 * test reuses the same servers. Tests call gatewaySmoke directly with a chosen time limit and CA,
 * or run the registered check to observe its own limit.
 */
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/checks/builtin.h"
#include "pkg/checks/fixtures_test.h"
#include "testing/testutil/server.h"
#include "testing/tlscert/tlscert.h"

namespace tavrin::checks {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using testutil::Verdict;
using testutil::VerdictOf;

// Fixed prefixes and remediations; tests match on the prefix because the client's error text after
// it varies.
constexpr const char* kUnreachable = "gateway not reachable from the agent host (may be edge/DNS topology): ";
constexpr const char* kUnreachableRemedy = "Verify externally that the gateway is reachable.";
constexpr const char* kUntrusted = "gateway reachable but its certificate is not trusted (ACME may still be issuing): ";
constexpr const char* kUntrustedRemedy =
    "Wait for certificate issuance, or check the domain's DNS points at this server.";

// An httplib server on a loopback port of its own, served by a thread.
class Served {
 public:
  // Starts serving at construction; a failed start is recorded as a test failure, and the object
  // is still built.
  explicit Served(std::unique_ptr<httplib::Server> svr) : svr_(std::move(svr)) { EXPECT_TRUE(served_.Start(*svr_)); }
  httplib::Server& server() { return *svr_; }
  // Loopback IP with port, the form gatewaySmoke appends to its scheme to build the URL.
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  int port() const { return served_.port(); }

 private:
  std::unique_ptr<httplib::Server> svr_;
  testkit::ServerThread served_;
};

// A loopback port with a listening socket that never answers (the kernel
// completes the connection; nothing reads it).
struct SilentSocket {
  // -1 marks a socket that could not be opened; port then stays 0.
  int fd = -1;
  int port = 0;
};

// Binds port 0 so the kernel picks a free loopback port, then reads the chosen port back with
// getsockname. On any failure the socket is closed and a default SilentSocket is returned, so
// callers must check fd.
SilentSocket listenSilently() {
  SilentSocket s;
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return s;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // listen with a backlog of 16 lets the kernel finish handshakes for queued clients although
  // accept is never called.
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.fd, 16) != 0 ||
      ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(s.fd);
    return SilentSocket{};
  }
  s.port = ntohs(addr.sin_port);
  return s;
}

// The gateways of this file, started once: a plain HTTP server whose answer
// the test chooses, a TLS server with a certificate of the test CA, one with
// a self-signed certificate, and a socket that accepts and never answers.
class Gateway : public ::testing::Test {
 protected:
  // Status answers with status_; the redirect modes send the client to the trusted TLS server, to
  // a relative path, or back to / forever.
  enum class Mode { Status, RedirectToTLS, RedirectRelative, RedirectLoop };

  // Servers live in static pointers so they stay up across every test of the suite.
  static void SetUpTestSuite() {
    pki_ = new testkit::Pki("gateway");
    ASSERT_TRUE(pki_->ok()) << pki_->error();
    trusted_ =
        new Served(std::make_unique<httplib::SSLServer>(pki_->Path("srv.pem").c_str(), pki_->Path("srv.key").c_str()));
    trusted_->server().Get(
        "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    // Serving the CA's own certificate and key yields a server whose certificate is self-signed.
    selfSigned_ =
        new Served(std::make_unique<httplib::SSLServer>(pki_->Path("ca.pem").c_str(), pki_->Path("ca.key").c_str()));
    selfSigned_->server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    plain_ = new Served(std::make_unique<httplib::Server>());
    // The handler runs on the server's thread, so the log is guarded by mu_, and mode and status
    // are atomics.
    plain_->server().Get("/", [](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        // Records method, path and header count so tests can see what the probe sent and how many
        // requests arrived.
        seen_.push_back(req.method + " " + req.path + " " + std::to_string(req.headers.size()));
      }
      switch (mode_.load()) {
        case Mode::Status:
          res.status = status_.load();
          res.set_content("body that is never read", "text/plain");
          break;
        case Mode::RedirectToTLS:
          res.set_redirect("https://" + trusted_->host() + "/", 302);
          break;
        case Mode::RedirectRelative:
          // Relative target, resolved against the request URL to /final, which answers 204.
          res.set_redirect("final?x=1", 301);
          break;
        case Mode::RedirectLoop:
          // Points back at itself, so the probe stops only at its request limit.
          res.set_redirect("/", 307);
          break;
      }
    });
    plain_->server().Get("/final", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    silent_ = listenSilently();
    ASSERT_GE(silent_.fd, 0);
  }
  static void TearDownTestSuite() {
    // plain_ is deleted first because its handler can still refer to trusted_.
    delete plain_;
    delete selfSigned_;
    delete trusted_;
    delete pki_;
    if (silent_.fd >= 0) ::close(silent_.fd);
  }
  // The shared servers keep state between tests; resetting here keeps one test's mode or log out
  // of the next.
  void SetUp() override {
    mode_ = Mode::Status;
    status_ = 200;
    std::lock_guard<std::mutex> lk(mu_);
    seen_.clear();
  }

  static std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }
  static std::string silentHost() { return "127.0.0.1:" + std::to_string(silent_.port); }

  // Fills only the gateway fields of CheckInput and calls gatewaySmoke with an explicit limit;
  // trustCA adds the test CA's PEM so the trusted server verifies.
  static CheckResult probe(const std::string& host, const std::string& tls, bool trustCA = false, Duration limit = 8s,
                           const Context& ctx = Context::Background()) {
    CheckInput in;
    in.GatewayHost = host;
    in.GatewayTLS = tls;
    detail::ProbeOptions opts;
    opts.limit = limit;
    if (trustCA) opts.ca_pem = pki_->Read("ca.pem");
    const detail::base b{"gateway-smoke", "Gateway smoke test", "POST", {"*"}};
    return detail::gatewaySmoke(b, ctx, in, opts);
  }

  static inline testkit::Pki* pki_ = nullptr;
  static inline Served* trusted_ = nullptr;
  static inline Served* selfSigned_ = nullptr;
  static inline Served* plain_ = nullptr;
  static inline SilentSocket silent_;
  // The test thread writes these while the server thread reads them.
  static inline std::atomic<Mode> mode_{Mode::Status};
  static inline std::atomic<int> status_{200};
  static inline std::mutex mu_;
  static inline std::vector<std::string> seen_;
};

TEST_F(Gateway, NoGatewayDomain) {
  EXPECT_EQ(VerdictOf(probe("", "NONE")),
            (Verdict{"WARN", "no gateway domain configured; skipped edge reachability", ""}));
}

// Any status below 500 counts as success, 404 and 499 included, while 500 and above warn about the
// backend. The tls value matches none in any letter case.
TEST_F(Gateway, PlainHTTPStatuses) {
  struct Case {
    std::string tls;
    int status;
    Verdict want;
  };
  const std::string backend = "The edge is up but a backend returned a server error; investigate.";
  const Case cases[] = {
      {"NONE", 200, {"SUCCESS", "gateway responded HTTP 200", ""}},
      {"none", 404, {"SUCCESS", "gateway responded HTTP 404", ""}},
      {"None", 499, {"SUCCESS", "gateway responded HTTP 499", ""}},
      {"NONE", 500, {"WARN", "gateway responded HTTP 500", backend}},
      {"NONE", 503, {"WARN", "gateway responded HTTP 503", backend}},
  };
  for (const Case& c : cases) {
    status_ = c.status;
    EXPECT_EQ(VerdictOf(probe(plain_->host(), c.tls)), c.want) << c.status;
  }
  // A GET of "/" with only the client's own headers (host, accept, and the
  // fields httplib adds for the peer).
  ASSERT_FALSE(seen().empty());
  // Confirms the probe made a plain GET of the root path.
  EXPECT_THAT(seen().front(), StartsWith("GET / "));
}

// Any tls value but "none", the empty one included, means HTTPS.
TEST_F(Gateway, HTTPSUnlessNone) {
  // The plain server cannot complete a TLS handshake, so each HTTPS attempt ends as unreachable,
  // not as a certificate problem.
  for (const std::string tls : {"", "ACME", "nonex"}) {
    const CheckResult r = probe(plain_->host(), tls);
    EXPECT_EQ(r.Status, "WARN") << tls;
    EXPECT_THAT(r.Message, StartsWith(std::string(kUnreachable) + "Get \"https://" + plain_->host() + "/\": "));
    EXPECT_EQ(r.Remediation, kUnreachableRemedy);
  }
}

// Three rejections are each caught by the check's certificate markers: a self-signed certificate,
// one from a CA that was not supplied, and, with the CA supplied, the host named localhost, which
// the certificate does not carry. Only the last probe, with the CA and the IP host, succeeds.
TEST_F(Gateway, Certificates) {
  // Self-signed.
  CheckResult r = probe(selfSigned_->host(), "ACME");
  EXPECT_EQ(r.Status, "WARN");
  EXPECT_THAT(r.Message, StartsWith(std::string(kUntrusted) + "Get \"https://" + selfSigned_->host() + "/\": "));
  EXPECT_THAT(r.Message, HasSubstr("self-signed"));
  EXPECT_EQ(r.Remediation, kUntrustedRemedy);
  // Issued by a CA the host does not trust.
  r = probe(trusted_->host(), "ACME");
  EXPECT_EQ(r.Status, "WARN");
  EXPECT_THAT(r.Message, StartsWith(kUntrusted));
  // A trusted issuer, but a name the certificate does not carry.
  r = probe("localhost:" + std::to_string(trusted_->port()), "", true);
  EXPECT_EQ(r.Status, "WARN");
  EXPECT_THAT(r.Message, StartsWith(kUntrusted));
  EXPECT_THAT(r.Message, HasSubstr("localhost"));
  // Trusted.
  EXPECT_EQ(VerdictOf(probe(trusted_->host(), "", true)), (Verdict{"SUCCESS", "gateway responded HTTP 200", ""}));
}

TEST_F(Gateway, RedirectsAreFollowed) {
  mode_ = Mode::RedirectToTLS;
  // The redirect crosses from HTTP to HTTPS, so the CA is needed for the final request to verify.
  EXPECT_EQ(VerdictOf(probe(plain_->host(), "none", true)), (Verdict{"SUCCESS", "gateway responded HTTP 200", ""}));
  mode_ = Mode::RedirectRelative;
  EXPECT_EQ(VerdictOf(probe(plain_->host(), "none")), (Verdict{"SUCCESS", "gateway responded HTTP 204", ""}));
}

// Each answer redirects back to /, so the redirect on the tenth response trips the limit; the
// server log shows exactly ten requests were made.
TEST_F(Gateway, RedirectLoopStopsAfterTenRequests) {
  mode_ = Mode::RedirectLoop;
  const CheckResult r = probe(plain_->host(), "none");
  EXPECT_EQ(
      VerdictOf(r),
      (Verdict{"WARN", std::string(kUnreachable) + "Get \"http://" + plain_->host() + "/\": stopped after 10 redirects",
               kUnreachableRemedy}));
  EXPECT_EQ(seen().size(), 10u);
}

TEST_F(Gateway, RefusedConnection) {
  // A port that was free a moment ago and has no listener.
  SilentSocket gone = listenSilently();
  ASSERT_GE(gone.fd, 0);
  ::close(gone.fd);
  const CheckResult r = probe("127.0.0.1:" + std::to_string(gone.port), "NONE");
  EXPECT_EQ(r.Status, "WARN");
  EXPECT_THAT(r.Message, StartsWith(kUnreachable));
  EXPECT_EQ(r.Remediation, kUnreachableRemedy);
}

// With a 300 ms limit, the probe must wait at least that long, end well before 3 s and report the
// deadline error.
TEST_F(Gateway, SilentServerHitsTheLimit) {
  const auto start = Clock::now();
  const CheckResult r = probe(silentHost(), "NONE", false, 300ms);
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(
      VerdictOf(r),
      (Verdict{"WARN", std::string(kUnreachable) + "Get \"http://" + silentHost() + "/\": context deadline exceeded",
               kUnreachableRemedy}));
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 3s);
}

// The check as registered gives a gateway that never answers its full 8 s.
TEST_F(Gateway, SilentServerEightSeconds) {
  CheckInput in;
  in.GatewayHost = silentHost();
  in.GatewayTLS = "NONE";
  const auto start = Clock::now();
  // Runs the registered check without options, so its own limit of 8 s applies.
  const CheckResult r = testutil::RunBuiltin("gateway-smoke", in);
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(r.Status, "WARN");
  EXPECT_THAT(r.Message, StartsWith(kUnreachable));
  EXPECT_THAT(r.Message, HasSubstr("context deadline exceeded"));
  EXPECT_GE(elapsed, 8s);
  EXPECT_LT(elapsed, 10s);
}

TEST_F(Gateway, CallerCancels) {
  // The caller's 200 ms deadline ends the probe long before its own 8 s limit, because the probe's
  // timeout is derived from the caller's context.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  const auto start = Clock::now();
  const CheckResult r = probe(silentHost(), "NONE", false, 8s, ctx);
  EXPECT_LT(Clock::now() - start, 3s);
  cancel();
  EXPECT_EQ(r.Status, "WARN");
  EXPECT_THAT(r.Message, StartsWith(kUnreachable));
  EXPECT_THAT(r.Message, HasSubstr("context deadline exceeded"));

  // A context that is already canceled fails the probe as canceled, not as timed out.
  auto [cctx, ccancel] = WithCancel(Context::Background());
  ccancel();
  const CheckResult c = probe(silentHost(), "NONE", false, 8s, cctx);
  EXPECT_EQ(c.Status, "WARN");
  EXPECT_THAT(c.Message, HasSubstr("context canceled"));
}

TEST_F(Gateway, HostThatMakesNoURL) {
  // A space, a CR LF pair and a port above 65535 each make URL parsing fail before any request.
  // The empty log confirms that nothing reached the plain server.
  for (const std::string host : {"bad host", "a\r\nb", "127.0.0.1:99999"}) {
    const CheckResult r = probe(host, "NONE");
    EXPECT_EQ(r.Status, "WARN") << host;
    EXPECT_THAT(r.Message, StartsWith("could not build gateway probe: parse \"http://")) << host;
    EXPECT_EQ(r.Remediation, "");
  }
  EXPECT_TRUE(seen().empty());
}

}  // namespace
}  // namespace tavrin::checks
