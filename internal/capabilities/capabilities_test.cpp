/*
 * Tests capability detection at three levels. Table-driven cases check the pure parsers in detail:
 * chrony output, container images, addresses, quantities and controller labels. FakeDocker puts
 * fake tools on an isolated PATH to drive the local probes and a full DetectWith for a Docker
 * host. For the cluster, ClusterTest stands up FakeAPI, an HTTPS server signed by a suite-wide
 * test PKI, together with a service-account directory and an environment that point the probe at
 * it. setHealthyCluster's routes are the baseline that every cluster case edits.
 */
#include "internal/capabilities/capabilities.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/version.h"
#include "internal/capabilities/detail.h"
#include "internal/capabilities/resources.h"
#include "internal/transport/json.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/testutil/server.h"
#include "testing/tlscert/tlscert.h"

namespace tavrin::capabilities {
namespace {

using namespace std::chrono_literals;
using detail::ClockState;
using fakedocker::Answer;
using fakedocker::FakeDocker;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;
using tavrin::testkit::Pki;

// The record as the platform gets it.
nlohmann::ordered_json jsonOf(const Capabilities& caps) {
  // Goes through the transport encoder, not ToJSON, and assumes it succeeds via value(); parsing
  // back lets the tests ask which keys are present.
  return nlohmann::ordered_json::parse(transport::EncodeJSON(caps).value());
}

// ---------------------------------------------------------------- parsing

TEST(Capabilities, ParseChronyTracking) {
  // By the cases, a ClockState holds whether a figure was read, whether the clock counts as
  // synced, and the offset in seconds as an absolute value.
  struct Case {
    std::string name;
    std::string out;
    ClockState want;
  };
  // A "Normal" leap status, in any case, means synced, and a readable System time line alone makes
  // the state measured. Values that merely contain colons, like the Ref time line, belong to other
  // keys and count for nothing.
  const std::vector<Case> cases = {
      {"not synchronised, slow",
       "Reference ID    : 00000000 ()\nLeap status     : Not synchronised\n"
       "System time     : 0.000123 seconds slow of NTP time\n",
       {true, false, 0.000123}},
      {"normal, fast", "Leap status : Normal\nSystem time : 0.5 seconds fast of NTP time\n", {true, true, 0.5}},
      {"leap status ignores case", "Leap status : NORMAL\n", {true, true, 0}},
      {"negative offset made absolute", "System time : -0.25 seconds\n", {true, false, 0.25}},
      {"unreadable offset", "System time : abc seconds fast\n", {false, false, 0}},
      {"values with colons are other keys",
       "Ref time (UTC)  : Mon Jan 01 00:00:00 2024\nStratum : 3\n",
       {false, false, 0}},
      {"nothing", "", {false, false, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::parseChronyTracking(c.out), c.want) << c.name;
  }
}

TEST(Capabilities, EnginesFromImages) {
  struct Case {
    std::string name;
    std::string ps;
    std::vector<EngineInfo> want;
  };
  // Aliases fold into one engine: postgresql to postgres, mariadb to mysql, mongodb to mongo. Only
  // the first image of each engine is kept. The registry, port and path are stripped, and a tag
  // after the name becomes the version. Lines are trimmed, and unknown or differently cased names
  // are dropped.
  const std::vector<Case> cases = {
      {"first image of each engine",
       "postgres:16-alpine\nbitnami/postgresql:15\nmariadb:10.11\n",
       {{"postgres", "16-alpine"}, {"mysql", "10.11"}}},
      {"no tag, no version", "mongo\n", {{"mongo", ""}}},
      {"registry with a port", "registry.local:5000/team/redis:7.2\n", {{"redis", "7.2"}}},
      {"names are case-sensitive", "Postgres:16\nMySQL:8\n", {}},
      {"unknown images and blank lines skipped",
       "\n  nginx:1.25  \n\n  minio/minio:RELEASE.2024 \n",
       {{"minio", "RELEASE.2024"}}},
      {"every alias", "mongodb:7\nmysql:8\nredis\n", {{"mongo", "7"}, {"mysql", "8"}, {"redis", ""}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::parseDockerImages(c.ps), c.want) << c.name;
  }
}

TEST(Capabilities, PickHostIPs) {
  struct Case {
    std::string name;
    Strings in;
    Strings want;
  };
  const std::vector<Case> cases = {
      {"loopback and IPv6 only", {"127.0.0.1", "::1", "fd00::2", "fe80::1"}, {}},
      {"repeats dropped, order kept", {"192.168.1.5", "10.0.0.1", "192.168.1.5"}, {"192.168.1.5", "10.0.0.1"}},
      {"link-local dropped, mapped IPv4 kept",
       {"169.254.10.1", "224.0.0.251", "::ffff:172.17.0.1", "2001:db8::1", "8.8.8.8", "224.0.1.1"},
       {"172.17.0.1", "8.8.8.8", "224.0.1.1"}},
      {"not an address", {"eth0", ""}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::pickHostIPs(c.in), c.want) << c.name;
  }
}

TEST(Capabilities, HostIPsSkipDownAndLoopbackInterfaces) {
  Options opts;
  opts.interfaces = [] {
    return std::vector<Interface>{
        {.name = "lo", .up = true, .loopback = true, .addresses = {"127.0.0.1", "10.9.9.9", "::1"}},
        {.name = "eth1", .up = false, .addresses = {"10.1.1.1"}},
        {.name = "eth0", .up = true, .addresses = {"fd00::2", "fe80::1"}},
    };
  };
  EXPECT_THAT(detail::hostIPs(opts), IsEmpty());

  // The system's own list: whatever this machine has, only usable IPv4.
  for (const std::string& ip : detail::hostIPs(Options{})) {
    in_addr a{};
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
  }
}

TEST(Capabilities, Quantities) {
  struct CPU {
    std::string q;
    int64_t want;
  };
  // A trailing m means millicores; a plain figure is cores times 1000, truncated, so 0.0004 gives
  // 0.4 and then 0. An exponent is accepted, so 1e3 cores is 1,000,000 millis. Fractional millis
  // such as 1.5m are rejected as 0.
  for (const CPU& c : std::vector<CPU>{{"3500m", 3500},
                                       {"2", 2000},
                                       {" 0.5 ", 500},
                                       {"2.3", 2300},
                                       {"0.0004", 0},
                                       {"", 0},
                                       {"m", 0},
                                       {"1.5m", 0},
                                       {"abc", 0},
                                       {"1e3", 1000000}}) {
    EXPECT_EQ(detail::parseCPUMillis(c.q), c.want) << c.q;
  }
  struct Mem {
    std::string q;
    uint64_t want;
  };
  // Only the binary suffixes Ki to Ti, or plain bytes, are accepted. Decimal suffixes, exponents,
  // fractions and negatives give 0, and so does 99999999999999999Ti, whose product exceeds uint64.
  for (const Mem& c : std::vector<Mem>{{"16Gi", 16ull << 30},
                                       {"1024Ki", 1ull << 20},
                                       {"3Mi", 3ull << 20},
                                       {"2Ti", 2ull << 40},
                                       {"123456", 123456},
                                       {"16G", 0},
                                       {"1e9", 0},
                                       {"1.5Gi", 0},
                                       {"Ki", 0},
                                       {"", 0},
                                       {"-5", 0},
                                       {"99999999999999999Ti", 0}}) {
    EXPECT_EQ(detail::parseMemoryBytes(c.q), c.want) << c.q;
  }
}

TEST(Capabilities, IngressControllers) {
  struct Case {
    std::map<std::string, std::string> labels;
    bool want;
  };
  // The app.kubernetes.io/name label decides whenever it is non-empty; otherwise the app label is
  // read. Names match case-sensitively, and istio=ingressgateway also counts.
  const std::vector<Case> cases = {
      {{{"app.kubernetes.io/name", "traefik"}}, true},
      {{{"app.kubernetes.io/name", "ingress-nginx"}}, true},
      {{{"app", "kong"}}, true},
      {{{"app.kubernetes.io/name", "web"}, {"app", "traefik"}}, false},  // the first label decides
      {{{"app.kubernetes.io/name", ""}, {"app", "contour"}}, true},
      {{{"istio", "ingressgateway"}}, true},
      {{{"app", "Traefik"}}, false},
      {{}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(detail::isIngressController(cases[i].labels), cases[i].want) << "case " << i;
  }
}

// ---------------------------------------------------------------- local probes

TEST(Capabilities, RuntimeChoice) {
  auto dir = fs::MakeTempDir("caps-rt-");
  ASSERT_TRUE(dir.has_value());
  const std::string sock = *dir + "/docker.sock";
  // An empty regular file stands in for the socket, since the cases only need the path to exist.
  ASSERT_TRUE(fs::WriteFile(sock, "", 0600).has_value());
  struct Case {
    std::string name;
    std::string configured;
    bool socket;
    std::string k8s_host;
    std::string want;
  };
  // Only the exact upper-case names are taken as configured. Anything else is detected: an
  // existing socket gives DOCKER, otherwise a set KUBERNETES_SERVICE_HOST gives KUBERNETES, and
  // with neither the answer is DOCKER.
  const std::vector<Case> cases = {
      {"configured docker", "DOCKER", false, "10.0.0.1", "DOCKER"},
      {"configured kubernetes", "KUBERNETES", true, "", "KUBERNETES"},
      {"lower case is detected, socket present", "kubernetes", true, "10.0.0.1", "DOCKER"},
      {"lower case is detected, in a pod", "kubernetes", false, "10.0.0.1", "KUBERNETES"},
      {"empty, no socket, in a pod", "", false, "10.0.0.1", "KUBERNETES"},
      {"empty, no socket, no service host", "", false, "", "DOCKER"},
      {"empty, socket and service host", "", true, "10.0.0.1", "DOCKER"},
  };
  for (const auto& c : cases) {
    Options opts;
    opts.docker_socket = c.socket ? sock : *dir + "/missing.sock";
    // The lambda captures c by reference, which holds because resolveRuntime calls it inside this
    // loop iteration.
    opts.getenv = [&](const std::string& name) { return name == "KUBERNETES_SERVICE_HOST" ? c.k8s_host : ""; };
    EXPECT_EQ(detail::resolveRuntime(c.configured, opts), c.want) << c.name;
  }
  (void)fs::RemoveAll(*dir);
}

TEST(Capabilities, ClockStatusFromTheHostTools) {
  const std::string chrony_out =
      "Leap status     : Not synchronised\nSystem time     : 0.000123 seconds slow of NTP time\n";
  struct Case {
    std::string name;
    std::optional<Answer> chronyc;
    std::optional<Answer> timedatectl;
    ClockState want;
  };
  // chronyc is tried first. When it exits non-zero, outlasts probe_timeout or prints nothing
  // parsable, timedatectl's trimmed yes or no decides. Other text from timedatectl, or a failed
  // run of it, leaves the clock unmeasured.
  const std::vector<Case> cases = {
      {"chronyc answers", Answer{.out = chrony_out}, Answer{.out = "yes\n"}, {true, false, 0.000123}},
      {"no chronyc, timedatectl yes", std::nullopt, Answer{.out = "yes\n"}, {true, true, 0}},
      {"no chronyc, timedatectl no", std::nullopt, Answer{.out = " no \n"}, {true, false, 0}},
      {"timedatectl other text", std::nullopt, Answer{.out = "maybe\n"}, {false, false, 0}},
      {"timedatectl fails", std::nullopt, Answer{.out = "yes\n", .exit_code = 1}, {false, false, 0}},
      {"chronyc fails, timedatectl used",
       Answer{.out = chrony_out, .exit_code = 1},
       Answer{.out = "yes"},
       {true, true, 0}},
      {"chronyc says nothing useful",
       Answer{.out = "506 Cannot talk to daemon\n"},
       Answer{.out = "no"},
       {true, false, 0}},
      {"chronyc hangs past the limit",
       Answer{.out = chrony_out, .sleep_seconds = 30},
       Answer{.out = "yes"},
       {true, true, 0}},
      {"neither tool", std::nullopt, std::nullopt, {false, false, 0}},
  };
  for (const auto& c : cases) {
    // With an isolated PATH, each case sees only the tools it fakes, so the machine's own chronyc
    // or timedatectl cannot answer.
    FakeDocker fake(FakeDocker::Options{.isolated_path = true});
    ASSERT_TRUE(fake.ok());
    if (c.chronyc) fake.FakeTool("chronyc", *c.chronyc);
    if (c.timedatectl) fake.FakeTool("timedatectl", *c.timedatectl);
    Options opts;
    // Long enough for a fake tool to answer on a loaded machine; the hanging
    // tool is cut at this limit.
    opts.probe_timeout = 2s;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(detail::clockStatus(opts), c.want) << c.name;
    // The hanging chronyc sleeps 30 s; finishing under 10 s shows the 2 s limit cut it off instead
    // of waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
  }
}

TEST(Capabilities, EnginesFromRunningContainers) {
  FakeDocker fake(FakeDocker::Options{.isolated_path = true});
  ASSERT_TRUE(fake.ok());
  fake.On(fakedocker::Exact({"ps", "--format", "{{.Image}}"}, fakedocker::Out("postgres:16-alpine\nredis\n")));
  // Options{} leaves docker unset, so the docker client on PATH runs, and that is the fake, called
  // with exactly these arguments.
  EXPECT_EQ(detail::detectEngines(Options{}), (std::vector<EngineInfo>{{"postgres", "16-alpine"}, {"redis", ""}}));
  ASSERT_EQ(fake.Calls().size(), 1u);

  // A daemon failure and a missing client both give an empty list rather than an error.
  fake.SetScenario({.fallback = fakedocker::Fail(1, "Cannot connect to the Docker daemon\n")});
  EXPECT_THAT(detail::detectEngines(Options{}), IsEmpty());

  fake.RemoveTool("docker");
  EXPECT_THAT(detail::detectEngines(Options{}), IsEmpty());
}

TEST(Capabilities, EnginesThroughTheDockerSeam) {
  FakeDocker fake(FakeDocker::Options{.isolated_path = true});
  ASSERT_TRUE(fake.ok());
  std::vector<std::vector<std::string>> seen;
  Status answer;
  Options opts;
  opts.probe_timeout = 200ms;
  // The seam replaces the client entirely. It must receive a context with a deadline derived from
  // probe_timeout; stderr is ignored and the Exit status decides.
  opts.docker = [&](const Context& ctx, const dockercli::Call& call) {
    seen.push_back(call.Args);
    EXPECT_TRUE(ctx.Deadline().has_value()) << "the probe has no time limit";
    return dockercli::Outcome{.Printed = {.Out = "mongo:7\n", .Err = "noise"}, .Exit = answer};
  };
  EXPECT_EQ(detail::detectEngines(opts), (std::vector<EngineInfo>{{"mongo", "7"}}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::vector<std::string>{"ps", "--format", "{{.Image}}"}));

  answer = Fail("exit status 1");
  EXPECT_THAT(detail::detectEngines(opts), IsEmpty());
  // No calls reached the fake client, which shows the seam ran instead of the docker client on
  // PATH.
  EXPECT_TRUE(fake.Calls().empty()) << "the docker client ran beside the seam";
}

TEST(Capabilities, ComposeHostRecord) {
  FakeDocker fake(FakeDocker::Options{.isolated_path = true});
  ASSERT_TRUE(fake.ok());
  fake.On(fakedocker::Exact({"ps", "--format", "{{.Image}}"},
                            fakedocker::Out("traefik:v3\npostgres:16-alpine\nbitnami/postgresql:15\nmariadb:10.11\n")));
  fake.FakeTool("chronyc", Answer{.out = "Leap status : Normal\nSystem time : 0.000002 seconds fast of NTP time\n"});
  Options opts;
  opts.interfaces = [] {
    return std::vector<Interface>{{.name = "eth0", .up = true, .addresses = {"203.0.113.9", "fe80::1"}},
                                  {.name = "docker0", .up = true, .addresses = {"172.17.0.1"}}};
  };

  // A configured public address and ingress service mean nothing here.
  Capabilities caps =
      DetectWith("/state", "DOCKER", "app.example.com", "kube-system/traefik", {"metabase", "keycloak-oidc"}, opts);
  EXPECT_EQ(caps.Runtime, "DOCKER");
  EXPECT_EQ(caps.AccessPath, "compose");
  EXPECT_THAT(caps.PublicIPs, ElementsAre("203.0.113.9", "172.17.0.1"));
  EXPECT_EQ(caps.PublicAddress, "");
  EXPECT_FALSE(caps.K8s.has_value());
  EXPECT_TRUE(caps.ClockMeasured);
  EXPECT_TRUE(caps.ClockSynced);
  EXPECT_DOUBLE_EQ(caps.ClockSkewSecs, 0.000002);
  EXPECT_EQ(caps.Engines, (std::vector<EngineInfo>{{"postgres", "16-alpine"}, {"mysql", "10.11"}}));
  EXPECT_EQ(caps.AgentVersion, std::string(kAgentVersion));
  EXPECT_THAT(caps.LinkHandlers, ElementsAre("keycloak-oidc", "metabase"));
#if defined(__x86_64__)
  EXPECT_EQ(caps.Arch, "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(caps.Arch, "arm64");
#endif
  EXPECT_GE(caps.CPUCores, 1);
  EXPECT_EQ(caps.MemoryBytes, HostMemoryBytes());
  EXPECT_GT(caps.MemoryBytes, 0u);
  // /state does not exist here, so the free-space figure stays 0.
  EXPECT_EQ(caps.DiskBytes, 0u) << "a state directory that does not exist has no filesystem to measure";
  const std::string state = fs::MakeTempDir("tavrin-caps-").value();
  const uint64_t free = FreeDiskBytes(state);
  const uint64_t measured = DetectWith(state, "DOCKER", "", "", {}, opts).DiskBytes;
  EXPECT_GT(measured, 0u);
  // Other writers on the machine (tests running beside this one) move the
  // figure between the two readings.
  EXPECT_NEAR(static_cast<double>(measured), static_cast<double>(free), 0.02 * static_cast<double>(free));
  ASSERT_TRUE(fs::RemoveAll(state));

  // An empty publicAddress and an absent K8s are left out of the JSON entirely.
  const auto j = jsonOf(caps);
  EXPECT_EQ(j["linkHandlers"].dump(), R"(["keycloak-oidc","metabase"])");
  EXPECT_EQ(j["engines"].dump(),
            R"([{"engine":"postgres","version":"16-alpine"},{"engine":"mysql","version":"10.11"}])");
  EXPECT_FALSE(j.contains("k8s"));
  EXPECT_FALSE(j.contains("publicAddress"));
}

// ---------------------------------------------------------------- cluster

struct Route {
  int status = 200;
  std::string body;
};

// The cluster API server, over HTTPS on a loopback port.
class FakeAPI {
 public:
  explicit FakeAPI(const Pki& pki) : svr_(pki.Path("srv.pem").c_str(), pki.Path("srv.key").c_str()) {
    svr_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back(req.target);  // as sent, before any decoding
      auths_.push_back(req.get_header_value("Authorization"));
      auto it = routes_.find(req.path);
      if (it == routes_.end()) {
        res.status = 404;
        res.set_content(R"({"kind":"Status","code":404})", "application/json");
        return;
      }
      res.status = it->second.status;
      res.set_content(it->second.body, "application/json");
    });
    served_.Start(svr_);  // ok() tells whether it serves
  }
  bool ok() const { return svr_.is_valid() && port() > 0; }
  int port() const { return served_.port(); }
  void Set(const std::string& path, Route r) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(r);
  }
  void Remove(const std::string& path) {
    std::lock_guard lock(mu_);
    routes_.erase(path);
  }
  Strings Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  Strings Auths() const {
    std::lock_guard lock(mu_);
    return auths_;
  }

 private:
  httplib::SSLServer svr_;
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  Strings seen_;
  Strings auths_;
  // Last: serving stops before what the handler uses goes.
  testkit::ServerThread served_;
};

// Only traefik is a labelled controller with an ingress entry. web has no controller label,
// a-nginx has no ingress entries yet, and dns is ClusterIP. Discovery should therefore give
// lb.example.net.
const char* kServices = R"({"items":[
  {"metadata":{"name":"web","namespace":"default"},"spec":{"type":"LoadBalancer"},
   "status":{"loadBalancer":{"ingress":[{"ip":"198.51.100.1"}]}}},
  {"metadata":{"name":"traefik","namespace":"kube-system","labels":{"app.kubernetes.io/name":"traefik"}},
   "spec":{"type":"LoadBalancer"},"status":{"loadBalancer":{"ingress":[{"hostname":"lb.example.net"}]}}},
  {"metadata":{"name":"a-nginx","namespace":"kube-system","labels":{"app":"ingress-nginx"}},
   "spec":{"type":"LoadBalancer"},"status":{"loadBalancer":{}}},
  {"metadata":{"name":"dns","namespace":"kube-system","labels":{"app":"traefik"}},"spec":{"type":"ClusterIP"}}
]})";

// Two classes are marked default and standard is the one expected. cert-manager answers 200 with a
// non-JSON body, which is enough to count as installed. Per node, n1 gives 3500m, 16Gi and amd64
// from nodeInfo; n2 gives 2 cores, 1024Ki and arm64 from its label; n3's empty cpu and decimal 16G
// add nothing. That sums to 5500 millis and 16 GiB plus 1 MiB.
void setHealthyCluster(FakeAPI& api) {
  api.Set("/version", {200, R"({"major":"1","minor":"30","gitVersion":"v1.30.2+k3s1"})"});
  api.Set("/apis/storage.k8s.io/v1/storageclasses", {200, R"({"items":[
            {"metadata":{"name":"fast","annotations":{"storageclass.kubernetes.io/is-default-class":"true"}}},
            {"metadata":{"name":"cheap","annotations":{"storageclass.kubernetes.io/is-default-class":"false"}}},
            {"metadata":{"name":"standard","annotations":{"storageclass.kubernetes.io/is-default-class":"true"}}}]})"});
  api.Set("/apis/snapshot.storage.k8s.io/v1/volumesnapshotclasses",
          {200, R"({"items":[{"metadata":{"name":"snap"}}]})"});
  api.Set("/apis/networking.k8s.io/v1/ingressclasses",
          {200, R"({"items":[{"metadata":{"name":"traefik"}},{"metadata":{"name":"nginx"}}]})"});
  api.Set("/apis/gateway.networking.k8s.io/v1/gatewayclasses", {200, R"({"items":[]})"});
  api.Set("/apis/cert-manager.io/v1", {200, "not even json"});
  api.Set("/api/v1/services", {200, kServices});
  api.Set("/api/v1/nodes", {200, R"({"items":[
    {"metadata":{"name":"n1"},"status":{"allocatable":{"cpu":"3500m","memory":"16Gi"},"nodeInfo":{"architecture":"amd64"}}},
    {"metadata":{"name":"n2","labels":{"kubernetes.io/arch":"arm64"}},"status":{"allocatable":{"cpu":"2","memory":"1024Ki"}}},
    {"metadata":{"name":"n3"},"status":{"allocatable":{"cpu":"","memory":"16G"},"nodeInfo":{"architecture":"amd64"}}}]})"});
}

class ClusterTest : public ::testing::Test {
 protected:
  // One PKI serves the whole suite because making certificates runs openssl; each test still gets
  // its own server.
  static void SetUpTestSuite() { pki_ = new Pki("caps-test"); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(pki_->ok()) << "openssl could not make the test certificates: " << pki_->error();
    api_ = std::make_unique<FakeAPI>(*pki_);
    ASSERT_TRUE(api_->ok());
    setHealthyCluster(*api_);
    auto d = fs::MakeTempDir("caps-sa-");
    ASSERT_TRUE(d.has_value());
    sa_dir_ = *d;
    // The token is padded with spaces and a newline; the expected Bearer sa-token header shows it
    // is trimmed before use.
    ASSERT_TRUE(fs::WriteFile(sa_dir_ + "/token", "  sa-token\n", 0600).has_value());
    auto ca = fs::ReadFile(pki_->Path("ca.pem"));
    ASSERT_TRUE(ca.has_value());
    ASSERT_TRUE(fs::WriteFile(sa_dir_ + "/ca.crt", *ca, 0600).has_value());
    // These variables aim the probe at the fake server's loopback port.
    env_ = {{"KUBERNETES_SERVICE_HOST", "127.0.0.1"}, {"KUBERNETES_SERVICE_PORT", std::to_string(api_->port())}};
  }
  void TearDown() override {
    // The server goes first, so no request is still being served when the directory is removed.
    api_.reset();
    if (!sa_dir_.empty()) (void)fs::RemoveAll(sa_dir_);
  }

  Options options() const {
    Options opts;
    opts.service_account_dir = sa_dir_;
    // The socket path never exists, so detection lands on KUBERNETES through the service host. The
    // fixed interface address never appears in the cluster records' PublicIPs.
    opts.docker_socket = sa_dir_ + "/no-docker.sock";
    opts.getenv = [env = env_](const std::string& name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    opts.interfaces = [] { return std::vector<Interface>{{.name = "eth0", .up = true, .addresses = {"10.42.0.7"}}}; };
    return opts;
  }

  static Pki* pki_;
  std::unique_ptr<FakeAPI> api_;
  std::string sa_dir_;
  std::map<std::string, std::string> env_;
};
Pki* ClusterTest::pki_ = nullptr;

TEST_F(ClusterTest, HealthyCluster) {
  // An empty ingress service means discovery among all services by controller labels.
  auto info = detail::probeInCluster("", options());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, (K8sInfo{.ServerVersion = "v1.30.2+k3s1",
                            .StorageClasses = {"cheap", "fast", "standard"},
                            .DefaultStorageClass = "standard",
                            .VolumeSnapshots = true,
                            .IngressClasses = {"nginx", "traefik"},
                            .GatewayClasses = {},
                            .CertManager = true,
                            .IngressAddress = "lb.example.net",
                            .Nodes = 3,
                            .NodeArchitectures = {"amd64", "arm64"},
                            .AllocatableCPUMillis = 5500,
                            .AllocatableMemoryBytes = (16ull << 30) + (1ull << 20)}));
  for (const std::string& auth : api_->Auths()) EXPECT_EQ(auth, "Bearer sa-token");
  EXPECT_EQ(api_->Seen().front(), "/version");
}

// A /version that is refused, not JSON, of the wrong type, or nested 100000 levels deep gives no
// record at all. Any other endpoint that fails only zeroes its own fields. A configured service
// prefers ip over hostname, skips empty entries, and counts only when it is a LoadBalancer.
TEST_F(ClusterTest, PartialAnswers) {
  struct Case {
    std::string name;
    std::map<std::string, Route> changes;  // status 0 removes the route
    std::string ingress_service;
    std::function<void(const std::optional<K8sInfo>&)> check;
  };
  const std::vector<Case> cases = {
      {"version refused: nothing at all",
       {{"/version", {403, "{}"}}},
       "",
       [](const auto& info) { EXPECT_FALSE(info.has_value()); }},
      {"version not JSON: nothing at all",
       {{"/version", {200, "v1.30"}}},
       "",
       [](const auto& info) { EXPECT_FALSE(info.has_value()); }},
      {"version of the wrong shape: nothing at all",
       {{"/version", {200, R"({"gitVersion":12})"}}},
       "",
       [](const auto& info) { EXPECT_FALSE(info.has_value()); }},
      {"version nested too deep: nothing at all",
       {{"/version",
         {200, R"({"gitVersion":"v1.30.2","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}"}}},
       "",
       [](const auto& info) { EXPECT_FALSE(info.has_value()); }},
      {"node list nested too deep keeps the rest",
       {{"/api/v1/nodes", {200, R"({"items":)" + std::string(100000, '{') + std::string(100000, '}') + "}"}}},
       "",
       [](const auto& info) {
         ASSERT_TRUE(info.has_value());
         EXPECT_EQ(info->Nodes, 0);
         EXPECT_THAT(info->StorageClasses, ElementsAre("cheap", "fast", "standard"));
       }},
      {"node list refused keeps the rest",
       {{"/api/v1/nodes", {500, "oops"}}},
       "",
       [](const auto& info) {
         ASSERT_TRUE(info.has_value());
         EXPECT_EQ(info->Nodes, 0);
         EXPECT_EQ(info->AllocatableCPUMillis, 0);
         EXPECT_THAT(info->NodeArchitectures, IsEmpty());
         EXPECT_THAT(info->StorageClasses, ElementsAre("cheap", "fast", "standard"));
         EXPECT_EQ(info->IngressAddress, "lb.example.net");
       }},
      {"no cert-manager, no snapshot classes, bad storage list",
       {{"/apis/cert-manager.io/v1", {0, ""}},
        {"/apis/snapshot.storage.k8s.io/v1/volumesnapshotclasses", {200, R"({"items":[]})"}},
        {"/apis/storage.k8s.io/v1/storageclasses", {200, R"({"items":{"not":"a list"}})"}}},
       "",
       [](const auto& info) {
         ASSERT_TRUE(info.has_value());
         EXPECT_FALSE(info->CertManager);
         EXPECT_FALSE(info->VolumeSnapshots);
         EXPECT_THAT(info->StorageClasses, IsEmpty());
         EXPECT_EQ(info->DefaultStorageClass, "");
       }},
      {"configured ingress service, ip before hostname",
       {{"/api/v1/namespaces/ingress/services/edge",
         {200, R"({"metadata":{"name":"edge"},"spec":{"type":"LoadBalancer"},
                   "status":{"loadBalancer":{"ingress":[{},{"hostname":"h.example","ip":"203.0.113.5"}]}}})"}}},
       "ingress/edge",
       [](const auto& info) { EXPECT_EQ(info->IngressAddress, "203.0.113.5"); }},
      {"configured ingress service that is no load balancer",
       {{"/api/v1/namespaces/ingress/services/edge",
         {200, R"({"spec":{"type":"NodePort"},"status":{"loadBalancer":{"ingress":[{"ip":"203.0.113.5"}]}}})"}}},
       "ingress/edge",
       [](const auto& info) { EXPECT_EQ(info->IngressAddress, ""); }},
      {"configured ingress service missing",
       {},
       "ingress/edge",
       [](const auto& info) { EXPECT_EQ(info->IngressAddress, ""); }},
      {"no controller among the services",
       {{"/api/v1/services", {200, R"({"items":[{"metadata":{"name":"web","namespace":"default"},
          "spec":{"type":"LoadBalancer"},"status":{"loadBalancer":{"ingress":[{"ip":"198.51.100.1"}]}}}]})"}}},
       "",
       [](const auto& info) { EXPECT_EQ(info->IngressAddress, ""); }},
  };
  // Each case starts from the healthy routes without the edge service, so edits never leak between
  // cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setHealthyCluster(*api_);
    api_->Remove("/api/v1/namespaces/ingress/services/edge");
    for (const auto& [path, route] : c.changes) {
      if (route.status == 0) {
        api_->Remove(path);
      } else {
        api_->Set(path, route);
      }
    }
    c.check(detail::probeInCluster(c.ingress_service, options()));
  }
}

// The configured value splits at the first slash into namespace and name, and each part is
// percent-encoded, dots and slashes included. Neither can climb to another API path; the fake
// records targets before decoding, so the encoded form is what it sees.
TEST_F(ClusterTest, ConfiguredServiceNameStaysInItsPathSegment) {
  struct Case {
    std::string service;
    std::string want_target;
  };
  const std::vector<Case> cases = {
      {"ingress/../../../api/v1/nodes?x=",
       "/api/v1/namespaces/ingress/services/..%2F..%2F..%2Fapi%2Fv1%2Fnodes%3Fx%3D"},
      {"../..", "/api/v1/namespaces/%2E%2E/services/%2E%2E"},
  };
  for (const auto& c : cases) {
    const size_t before = api_->Seen().size();
    (void)detail::probeInCluster(c.service, options());
    const Strings seen = api_->Seen();
    EXPECT_NE(std::find(seen.begin() + before, seen.end(), c.want_target), seen.end()) << c.service;
    // The nodes list must be fetched once, by the node probe itself, and never through the crafted
    // name.
    EXPECT_EQ(std::count(seen.begin() + before, seen.end(), "/api/v1/nodes"), 1) << "only the node list itself";
  }
}

TEST_F(ClusterTest, PreconditionsOfTheProbe) {
  struct Case {
    std::string name;
    std::function<void(Options&)> change;
  };
  const std::vector<Case> cases = {
      {"no service host",
       [](Options& o) {
         o.getenv = [](const std::string& n) { return n == "KUBERNETES_SERVICE_PORT" ? std::string("443") : ""; };
       }},
      {"no service port",
       [](Options& o) {
         o.getenv = [](const std::string& n) { return n == "KUBERNETES_SERVICE_HOST" ? std::string("127.0.0.1") : ""; };
       }},
      {"no token", [this](Options&) { (void)fs::Remove(sa_dir_ + "/token"); }},
      // Without the service-account CA the system's roots are used, which do
      // not know the test CA.
      {"no CA file", [this](Options&) { (void)fs::Remove(sa_dir_ + "/ca.crt"); }},
      {"CA file without a certificate",
       [this](Options&) { (void)fs::WriteFile(sa_dir_ + "/ca.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n", 0600); }},
  };
  auto ca = fs::ReadFile(pki_->Path("ca.pem"));
  ASSERT_TRUE(ca.has_value());
  // Every case first restores the token and CA and confirms the probe works, so each failure
  // traces to its one change.
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::WriteFile(sa_dir_ + "/token", "sa-token", 0600).has_value());
    ASSERT_TRUE(fs::WriteFile(sa_dir_ + "/ca.crt", *ca, 0600).has_value());
    ASSERT_TRUE(detail::probeInCluster("", options()).has_value()) << "the unchanged setup works";
    Options opts = options();
    c.change(opts);
    EXPECT_FALSE(detail::probeInCluster("", opts).has_value()) << c.name;
  }
}

// The runtime resolves to KUBERNETES with an empty configured name. A configured public address
// overrides the ingress one. PublicIPs are filled only when the chosen address is an IP literal,
// IPv4 or IPv6. A refused /version drops both the record and any discovered address.
TEST_F(ClusterTest, ClusterRecord) {
  struct Case {
    std::string name;
    std::string public_address;
    std::map<std::string, Route> changes;
    std::string want_address;
    Strings want_ips;
    bool want_k8s = true;
  };
  const std::vector<Case> cases = {
      {"configured host name", "apps.example.com", {}, "apps.example.com", {}},
      {"configured IPv4", "203.0.113.7", {}, "203.0.113.7", {"203.0.113.7"}},
      {"configured IPv6", "2001:db8::7", {}, "2001:db8::7", {"2001:db8::7"}},
      {"ingress host name", "", {}, "lb.example.net", {}},
      {"ingress IP",
       "",
       {{"/api/v1/services", {200, R"({"items":[{"metadata":{"name":"t","namespace":"x","labels":{"app":"traefik"}},
          "spec":{"type":"LoadBalancer"},"status":{"loadBalancer":{"ingress":[{"ip":"198.51.100.20"}]}}}]})"}}},
       "198.51.100.20",
       {"198.51.100.20"}},
      {"version refused", "", {{"/version", {503, ""}}}, "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setHealthyCluster(*api_);
    for (const auto& [path, route] : c.changes) api_->Set(path, route);
    // The fake stays in scope during DetectWith, so its isolated PATH hides the real clock tools
    // and docker.
    FakeDocker fake(FakeDocker::Options{.isolated_path = true});  // no clock tools, no docker
    ASSERT_TRUE(fake.ok());
    fake.RemoveTool("docker");

    Capabilities caps = DetectWith("/state", "", c.public_address, "", {}, options());
    EXPECT_EQ(caps.Runtime, "KUBERNETES");
    EXPECT_EQ(caps.AccessPath, "cluster");
    EXPECT_EQ(caps.PublicAddress, c.want_address);
    EXPECT_EQ(caps.PublicIPs, c.want_ips);
    EXPECT_EQ(caps.K8s.has_value(), c.want_k8s);
    EXPECT_FALSE(caps.ClockMeasured);
    EXPECT_THAT(caps.Engines, IsEmpty());
    const auto j = jsonOf(caps);
    EXPECT_FALSE(j.contains("linkHandlers"));
    EXPECT_EQ(j.contains("k8s"), c.want_k8s);
    // publicIps must stay an array even when it is empty.
    EXPECT_TRUE(j["publicIps"].is_array());
  }
}

}  // namespace
}  // namespace tavrin::capabilities
