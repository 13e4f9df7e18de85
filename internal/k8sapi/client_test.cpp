// The client's HTTP and TLS behaviour against a loopback TLS server whose
// answers the tests choose: bodies cut at the caps, error bodies quoted and
// cut, the trust of the service-account CA alone, no proxy. What the real
// API server makes of the requests is in cluster_test.cpp.
#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <mutex>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/k8sapi/k8sapi.h"
#include "testing/testutil/server.h"
#include "testing/testutil/tempdir.h"
#include "testing/tlscert/tlscert.h"

namespace tavrin::k8sapi {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::Pki;

// InCluster reads the environment and the service-account directory.
class InClusterTest : public ::testing::Test {
 protected:
  InClusterSource source(std::map<std::string, std::string> env) {
    InClusterSource s;
    s.env = [env](const std::string& k) {
      auto it = env.find(k);
      return it == env.end() ? std::string() : it->second;
    };
    s.sa_dir = dir_.path();
    return s;
  }
  testkit::TempDir dir_{"tavrin-sa-"};
};

TEST_F(InClusterTest, FailureTexts) {
  const std::map<std::string, std::string> env = {{"KUBERNETES_SERVICE_HOST", "10.0.0.1"},
                                                  {"KUBERNETES_SERVICE_PORT", "443"}};
  for (const auto& partial : std::vector<std::map<std::string, std::string>>{
           {{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}}, {{"KUBERNETES_SERVICE_PORT", "443"}}, {}}) {
    auto r = InCluster(source(partial));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "not running in a cluster: KUBERNETES_SERVICE_HOST/PORT unset");
  }
  // Token and CA both missing: the token is read first.
  auto r = InCluster(source(env));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("read service account token: open "));
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
  ASSERT_TRUE(fs::WriteFile(dir_.File("token"), " tok \n", 0600));
  r = InCluster(source(env));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("read service account CA: open "));
  for (const char* notACert :
       {"just some text\n", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n"}) {
    ASSERT_TRUE(fs::WriteFile(dir_.File("ca.crt"), notACert, 0600));
    r = InCluster(source(env));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "service account CA is not a usable certificate");
  }
}

TEST_F(InClusterTest, BaseURLAndNamespace) {
  ASSERT_TRUE(fs::WriteFile(dir_.File("token"), "tok\n", 0600));
  proc::Spec gen;
  gen.argv = {"openssl",     "req",   "-x509", "-newkey", "ed25519",           "-nodes", "-subj",
              "/CN=test-ca", "-days", "1",     "-keyout", dir_.File("ca.key"), "-out",   dir_.File("ca.crt")};
  ASSERT_TRUE(proc::Run(Context::Background(), gen));
  // No namespace file: the namespace stays unknown.
  auto r = InCluster(source({{"KUBERNETES_SERVICE_HOST", "fd00::1"}, {"KUBERNETES_SERVICE_PORT", "443"}}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->BaseURL(), "https://[fd00::1]:443");
  EXPECT_EQ((*r)->Namespace(), "");
  ASSERT_TRUE(fs::WriteFile(dir_.File("namespace"), " tavrin-system\n", 0600));
  for (const std::string host : {"10.0.0.1", "kubernetes.default.svc"}) {
    r = InCluster(source({{"KUBERNETES_SERVICE_HOST", host}, {"KUBERNETES_SERVICE_PORT", "6443"}}));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->BaseURL(), "https://" + host + ":6443");
    EXPECT_EQ((*r)->Namespace(), "tavrin-system");
  }
}

TEST(EnvSecretPath, IsTheNamespacesSecrets) { EXPECT_EQ(EnvSecretPath("shop-1"), "/api/v1/namespaces/shop-1/secrets"); }

// One request as the server saw it.
struct Seen {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  std::map<std::string, std::string> headers;
};

// A loopback TLS server with the test PKI's certificate for 127.0.0.1. Every
// request is recorded and answered by `answer` (default: 200 "{}").
class Server {
 public:
  explicit Server(const Pki& pki, const std::string& certPrefix = "srv")
      : svr_(pki.Path(certPrefix + ".pem").c_str(), pki.Path(certPrefix + ".key").c_str()) {
    // Plain handlers, not a pre-routing one: the server reads a request's
    // body only on the way to them.
    auto handle = [this](const httplib::Request& r, httplib::Response& res) {
      Seen s{r.method, r.target, r.body, {}};
      for (const auto& [k, v] : r.headers) s.headers[k] = v;
      std::function<void(const Seen&, httplib::Response&)> answer;
      {
        std::lock_guard lk(mu_);
        seen_.push_back(s);
        answer = answer_;
      }
      if (answer) {
        answer(s, res);
      } else {
        res.set_content("{}", "application/json");
      }
    };
    svr_.Get(".*", handle);
    svr_.Patch(".*", handle);
    svr_.Delete(".*", handle);
    if (!served_.Start(svr_)) ADD_FAILURE() << "the test server could not bind a loopback port";
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(served_.port()); }
  void Answer(std::function<void(const Seen&, httplib::Response&)> fn) {
    std::lock_guard lk(mu_);
    answer_ = std::move(fn);
  }
  std::vector<Seen> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(seen_, {});
  }

 private:
  httplib::SSLServer svr_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::function<void(const Seen&, httplib::Response&)> answer_;
  // Last: it stops serving before what the handlers use goes.
  testkit::ServerThread served_;
};

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new Pki("k8sapi");
    ASSERT_TRUE(pki_->ok()) << pki_->error();
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  Client client(const std::string& caFile = "ca.pem") const {
    return Client(server_.URL(), "sa-token", "agent-ns", pki_->Read(caFile));
  }
  static void answerWith(Server& s, int status, std::string body) {
    s.Answer([status, body](const Seen&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  static Pki* pki_;
  Server server_{*pki_};
};
Pki* ClientTest::pki_ = nullptr;

const Context bg = Context::Background();
const std::string kSecrets = "/api/v1/namespaces/ns1/secrets";

// A status error quotes at most the first 400 bytes of the body, then "…".
TEST_F(ClientTest, ErrorBodiesAreQuotedAndCut) {
  Client c = client();
  struct Case {
    size_t bodyBytes;
    std::string wantQuote;
  };
  const std::vector<Case> cases = {
      {0, ""},
      {399, std::string(399, 'x')},
      {400, std::string(400, 'x')},
      {401, std::string(400, 'x') + "\xE2\x80\xA6"},
      {1000, std::string(400, 'x') + "\xE2\x80\xA6"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.bodyBytes);
    answerWith(server_, 422, std::string(k.bodyBytes, 'x'));
    auto st = c.Apply(bg, kSecrets, "s1", nlohmann::json::object());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "apply s1: 422 Unprocessable Entity: " + k.wantQuote);
  }
  // The cut counts bytes: a character across the 400th byte is split.
  answerWith(server_, 500, std::string(399, 'x') + "\xC3\xA9" + "tail");
  auto got = c.Get(bg, kSecrets, "s1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "get s1: 500 Internal Server Error: " + std::string(399, 'x') + "\xC3\xE2\x80\xA6");
}

// The status rules of each operation, with the exact messages.
TEST_F(ClientTest, StatusRulesPerOperation) {
  Client c = client();
  const nlohmann::json obj = {{"kind", "Secret"}};
  const std::string notFound = R"({"kind":"Status","reason":"NotFound"})";
  answerWith(server_, 404, notFound);

  auto get = c.Get(bg, kSecrets, "gone");
  ASSERT_FALSE(get);
  EXPECT_TRUE(Is(get.error(), ErrNotFound));
  EXPECT_EQ(get.error().Text(), "get gone: not found");
  auto patch = c.MergePatch(bg, kSecrets, "gone", obj);
  ASSERT_FALSE(patch);
  EXPECT_TRUE(Is(patch.error(), ErrNotFound));
  EXPECT_EQ(patch.error().Text(), "patch gone: not found");
  EXPECT_TRUE(c.Delete(bg, kSecrets, "gone"));
  // Apply and List know no not-found: 404 is an ordinary failure there.
  auto apply = c.Apply(bg, kSecrets, "gone", obj);
  ASSERT_FALSE(apply);
  EXPECT_FALSE(Is(apply.error(), ErrNotFound));
  EXPECT_EQ(apply.error().Text(), "apply gone: 404 Not Found: " + notFound);
  auto list = c.List(bg, kSecrets, "");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "list " + kSecrets + ": 404 Not Found: " + notFound);
  auto logs = c.Logs(bg, "ns1", "p1", "main");
  ASSERT_FALSE(logs);
  EXPECT_EQ(logs.error().Text(), "logs p1/main: 404 Not Found: " + notFound);

  answerWith(server_, 409, "busy");
  auto del = c.Delete(bg, kSecrets, "s1");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Text(), "delete s1: 409 Conflict: busy");
  auto mp = c.MergePatch(bg, kSecrets, "s1", obj);
  ASSERT_FALSE(mp);
  EXPECT_EQ(mp.error().Text(), "patch s1: 409 Conflict: busy");

  // Every 2xx is success, with the body as the result.
  for (int code : {200, 201, 202, 299}) {
    SCOPED_TRACE(code);
    answerWith(server_, code, "body " + std::to_string(code));
    EXPECT_TRUE(c.Apply(bg, kSecrets, "s1", obj));
    EXPECT_TRUE(c.MergePatch(bg, kSecrets, "s1", obj));
    EXPECT_TRUE(c.Delete(bg, kSecrets, "s1"));
    EXPECT_EQ(c.Get(bg, kSecrets, "s1").value(), "body " + std::to_string(code));
    EXPECT_EQ(c.List(bg, kSecrets, "a=b").value(), "body " + std::to_string(code));
    EXPECT_EQ(c.Logs(bg, "ns1", "p1", "main").value(), "body " + std::to_string(code));
  }
  // Beyond 2xx, 3xx included: redirects are not followed.
  answerWith(server_, 302, "moved");
  auto moved = c.Get(bg, kSecrets, "s1");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Text(), "get s1: 302 Found: moved");
}

// What goes on the wire: method, URL, headers and body of each operation.
TEST_F(ClientTest, RequestsOnTheWire) {
  Client c = client();
  ASSERT_TRUE(c.Apply(bg, "/api/v1/namespaces/ns1/secrets/", "s1",
                      nlohmann::json{{"stringData", {{"b", "2"}, {"a", "1"}}}, {"kind", "Secret"}}));
  ASSERT_TRUE(
      c.MergePatch(bg, "/apis/apps/v1/namespaces/ns1/deployments", "web", nlohmann::json{{"spec", {{"replicas", 0}}}}));
  ASSERT_TRUE(c.Get(bg, "/api/v1/namespaces/ns1/pods", "p1"));
  ASSERT_TRUE(c.Get(bg, "/api/v1/namespaces/ns1/pods", ""));
  ASSERT_TRUE(c.Get(bg, "/api/v1/namespaces/ns1//pods/./x/..", "p2"));
  ASSERT_TRUE(c.Delete(bg, "/api/v1/namespaces/ns1/pods", "p1"));
  ASSERT_TRUE(c.List(bg, "/api/v1/namespaces/ns1/pods", ""));
  ASSERT_TRUE(c.List(bg, "/api/v1/namespaces/ns1/pods", "a=b,c"));
  ASSERT_TRUE(c.List(bg, "/api/v1/namespaces/ns1//pods", "tier in (db, cache)"));
  ASSERT_TRUE(c.List(bg, "/api/v1/namespaces/ns1/events", "", "involvedObject.kind=Pod,involvedObject.name=p1"));
  ASSERT_TRUE(c.List(bg, "/api/v1/namespaces/ns1/events", "a=b", "reason=FailedMount"));
  ASSERT_TRUE(c.Logs(bg, "ns1", "p1", "main"));
  ASSERT_TRUE(c.LogsWith(bg, "ns1", "p1", "main", 20, 0));
  ASSERT_TRUE(c.LogsWith(bg, "ns1", "p1", "main", 0, 8388608));
  ASSERT_TRUE(c.LogsWith(bg, "ns1", "p1", "step-1", 5, 100));
  auto seen = server_.Take();

  struct Want {
    std::string method, target, contentType, body;
  };
  const std::vector<Want> want = {
      {"PATCH", "/api/v1/namespaces/ns1/secrets/s1?fieldManager=tavrin-agent&force=true",
       "application/apply-patch+yaml", R"({"kind":"Secret","stringData":{"a":"1","b":"2"}})"},
      {"PATCH", "/apis/apps/v1/namespaces/ns1/deployments/web?fieldManager=tavrin-agent",
       "application/merge-patch+json", R"({"spec":{"replicas":0}})"},
      {"GET", "/api/v1/namespaces/ns1/pods/p1", "", ""},
      {"GET", "/api/v1/namespaces/ns1/pods", "", ""},
      {"GET", "/api/v1/namespaces/ns1/pods/p2", "", ""},
      {"DELETE", "/api/v1/namespaces/ns1/pods/p1", "", ""},
      {"GET", "/api/v1/namespaces/ns1/pods", "", ""},
      {"GET", "/api/v1/namespaces/ns1/pods?labelSelector=a%3Db%2Cc", "", ""},
      // A list's collection path is taken as it stands, not cleaned.
      {"GET", "/api/v1/namespaces/ns1//pods?labelSelector=tier+in+%28db%2C+cache%29", "", ""},
      {"GET", "/api/v1/namespaces/ns1/events?fieldSelector=involvedObject.kind%3DPod%2CinvolvedObject.name%3Dp1", "",
       ""},
      // The parameters in the order of their names.
      {"GET", "/api/v1/namespaces/ns1/events?fieldSelector=reason%3DFailedMount&labelSelector=a%3Db", "", ""},
      {"GET", "/api/v1/namespaces/ns1/pods/p1/log?container=main", "", ""},
      {"GET", "/api/v1/namespaces/ns1/pods/p1/log?container=main&tailLines=20", "", ""},
      {"GET", "/api/v1/namespaces/ns1/pods/p1/log?container=main&limitBytes=8388608", "", ""},
      {"GET", "/api/v1/namespaces/ns1/pods/p1/log?container=step-1&limitBytes=100&tailLines=5", "", ""},
  };
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].target);
    const Seen& s = seen[i];
    EXPECT_EQ(s.method, want[i].method);
    EXPECT_EQ(s.target, want[i].target);
    EXPECT_EQ(s.body, want[i].body);
    EXPECT_EQ(s.headers.count("Content-Type") ? s.headers.at("Content-Type") : "", want[i].contentType);
    EXPECT_EQ(s.headers.at("Authorization"), "Bearer sa-token");
    // Every request takes JSON, but the log read takes what the server gives.
    const bool isLog = want[i].target.find("/log?") != std::string::npos;
    EXPECT_EQ(s.headers.count("Accept") ? s.headers.at("Accept") : "", isLog ? "" : "application/json");
  }
}

// Bodies longer than an operation's cap are cut there, without an error.
TEST_F(ClientTest, ReadCapsCutWithoutError) {
  Client c = client();
  server_.Answer([](const Seen& s, httplib::Response& res) {
    // The size asked for comes as the object's name or the log's container.
    const size_t slash = s.target.find_last_of('/');
    std::string what = s.target.substr(slash + 1);
    if (const size_t eq = s.target.find("container="); eq != std::string::npos) {
      what = s.target.substr(eq + 10, s.target.find('&', eq) - eq - 10);
    } else if (const size_t q = what.find('?'); q != std::string::npos) {
      what = what.substr(0, q);
    }
    res.set_content(std::string(std::stoul(what), 'b'), "text/plain");
  });
  const size_t mib = 1 << 20;
  struct Case {
    std::string name;
    std::function<Result<std::string>(size_t)> read;
    size_t cap;
  };
  const std::vector<Case> cases = {
      {"get", [&](size_t n) { return c.Get(bg, "/objects", std::to_string(n)); }, mib},
      {"list", [&](size_t n) { return c.List(bg, "/objects/" + std::to_string(n), ""); }, 32 * mib},
      {"logs", [&](size_t n) { return c.Logs(bg, "ns1", "p1", std::to_string(n)); }, mib},
      {"logs with a limit", [&](size_t n) { return c.LogsWith(bg, "ns1", "p1", std::to_string(n), 0, 1000); }, 1000},
      {"logs with 8 MiB", [&](size_t n) { return c.LogsWith(bg, "ns1", "p1", std::to_string(n), 0, 8 * mib); },
       8 * mib},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (size_t n : {k.cap, k.cap + 1}) {
      auto got = k.read(n);
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->size(), k.cap);
    }
  }
}

// An object that cannot be written as JSON fails before any request.
TEST_F(ClientTest, UnencodableObjectSendsNothing) {
  Client c = client();
  const nlohmann::json bad = {{"stringData", {{"k", std::string("\xff\xfe")}}}};
  auto apply = c.Apply(bg, kSecrets, "s1", bad);
  ASSERT_FALSE(apply);
  EXPECT_THAT(apply.error().Text(), StartsWith("encode s1: "));
  auto patch = c.MergePatch(bg, kSecrets, "s2", bad);
  ASSERT_FALSE(patch);
  EXPECT_THAT(patch.error().Text(), StartsWith("encode s2: "));
  EXPECT_TRUE(server_.Take().empty());
}

// A failed exchange names the operation and the object, and wraps the cause.
TEST_F(ClientTest, TransportFailuresAndCancellation) {
  Client c = client();
  auto [ctx, cancel] = WithCancel(bg);
  cancel();
  struct Case {
    std::string name;
    std::function<Status()> call;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"apply", [&] { return c.Apply(ctx, kSecrets, "s1", nlohmann::json::object()); }, "apply s1: "},
      {"patch", [&] { return c.MergePatch(ctx, kSecrets, "s1", nlohmann::json::object()); }, "patch s1: "},
      {"get",
       [&]() -> Status {
         TAVRIN_TRY(c.Get(ctx, kSecrets, "s1"));
         return {};
       },
       "get s1: "},
      {"delete", [&] { return c.Delete(ctx, kSecrets, "s1"); }, "delete s1: "},
      {"list",
       [&]() -> Status {
         TAVRIN_TRY(c.List(ctx, kSecrets, ""));
         return {};
       },
       "list " + kSecrets + ": "},
      {"logs",
       [&]() -> Status {
         TAVRIN_TRY(c.Logs(ctx, "ns1", "p1", "main"));
         return {};
       },
       "logs p1/main: "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto st = k.call();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), StartsWith(k.prefix));
    EXPECT_TRUE(Is(st.error(), ErrCanceled));
  }
  EXPECT_TRUE(server_.Take().empty());
}

// Only the service-account CA is trusted: a server certificate of another CA
// fails the exchange, and so does trusting only that other CA.
TEST_F(ClientTest, TrustsOnlyTheServiceAccountCA) {
  Server stranger(*pki_, "other");
  Client c(stranger.URL(), "sa-token", "", pki_->Read("ca.pem"));
  auto got = c.Get(bg, kSecrets, "s1");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), StartsWith("get s1: Get \"" + stranger.URL()));
  Client wrongCA = client("other.pem");
  got = wrongCA.Get(bg, kSecrets, "s1");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), StartsWith("get s1: "));
  EXPECT_TRUE(server_.Take().empty());
  ASSERT_TRUE(client().Get(bg, kSecrets, "s1"));
}

// The proxy variables point at a port where nothing listens; the client goes
// straight to the API server all the same.
TEST_F(ClientTest, ProxyVariablesAreIgnored) {
  const char* dead = "http://127.0.0.1:9";
  const std::vector<const char*> names = {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
  for (const char* n : names) ::setenv(n, dead, 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  auto got = client().Get(bg, kSecrets, "s1");
  for (const char* n : names) ::unsetenv(n);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(server_.Take().size(), 1u);
}

}  // namespace
}  // namespace tavrin::k8sapi
