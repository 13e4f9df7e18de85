/*
 * Tests the edge package against real files in temporary directories, a real YAML parser run as a
 * subprocess, and a fake docker client that records every call. Rendering is checked both as
 * golden text and as the parsed structure, so a change in quoting or indentation shows up even
 * when the text reads fine. Route checks are table-driven with exact error texts. File writes are
 * checked for their modes under a strict umask and for replacing planted links, and container
 * management is checked by the exact sequence of docker calls that each inspect answer provokes.
 */
#include "internal/edge/edge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/testutil/tempdir.h"

namespace tavrin::edge {
namespace {

using fakedocker::Answer;
using fakedocker::FakeDocker;
using nlohmann::json;
using testkit::TempDir;
using Args = std::vector<std::string>;

// Reads YAML with a real parser (Debian's python3-yaml) and gives it as JSON,
// so a test sees the structure Traefik would see.
json parseYaml(const std::string& text) {
  // The script reads YAML on stdin with safe_load and prints it as JSON, which nlohmann::json then
  // parses.
  proc::Spec spec{
      .argv = {"/usr/bin/python3", "-c", "import sys, json, yaml; print(json.dumps(yaml.safe_load(sys.stdin.read())))"},
      .stdin_data = text};
  proc::Output out;
  auto r = proc::Run(Context::Background(), spec, &out);
  EXPECT_TRUE(r) << (r ? "" : r.error().Text()) << "\n" << out.err << "\nYAML was:\n" << text;
  // On a parse failure the test has already failed; the placeholder string only keeps later
  // comparisons from throwing.
  if (!r) return json("<unparsable>");
  return json::parse(out.out);
}

// Fixed name, ports and image; these values appear literally in the expected hash inputs and run
// arguments below. ACME stays off unless an e-mail is given.
Options optionsFor(const std::string& state_dir, std::string acme = "") {
  return Options{.StateDir = state_dir,
                 .AcmeEmail = std::move(acme),
                 .Name = "tavrin-edge",
                 .HTTPPort = 80,
                 .HTTPSPort = 443,
                 .DockerBin = "docker",
                 .Image = "traefik:v3.1"};
}

// Services often run with a strict umask; the documented modes must hold anyway.
class ScopedUmask {
 public:
  // umask returns the previous mask, which the destructor restores so later tests run under the
  // original one.
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Gives 0 on failure, which then differs from any expected mode.
mode_t modeOf(const std::string& path) {
  auto m = fs::Mode(path);
  EXPECT_TRUE(m) << path;
  return m ? *m : 0;
}

// ---------------------------------------------------------------- rendering

struct RenderCase {
  std::string name{};
  std::vector<Route> routes{};
  bool acme{};
  std::string text{};
  std::vector<std::string> insecure{};
  // Compared against the parsed YAML; a key with no value parses as null.
  std::string structure{};  // the parsed YAML, as JSON
};

// Lets gtest print the case name instead of a byte dump of the struct.
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class RenderTest : public testing::TestWithParam<RenderCase> {};

// Every case uses id "01H-X", so every key starts with r-01H-X- or s-01H-X-.
TEST_P(RenderTest, GivesTheGoldenTextAndTheStructureTraefikReads) {
  const RenderCase& c = GetParam();
  Rendered got = RenderDynamicConfig("01H-X", c.routes, c.acme);
  EXPECT_EQ(got.Text, c.text);
  EXPECT_EQ(got.InsecureHosts, c.insecure);
  // None of these cases contains a refused route.
  EXPECT_TRUE(got.Rejected.empty());
  EXPECT_EQ(parseYaml(got.Text), json::parse(c.structure));
}

// kA says NONE and kB has an empty mode; both are served as plain HTTP.
const Route kA{.Host = "a.example", .ServiceContainer = "tavrin-01hx-web-1", .Port = 3000, .TLS = "NONE"};
const Route kB{.Host = "b.example", .ServiceContainer = "tavrin-01hx-api-1", .Port = 8080, .TLS = ""};

// Each case pins one behavior. kB is given before kA yet a.example sorts first; ACME-enabled
// routes each get a secure router and a -web redirect router sharing one middleware; with ACME
// disabled shop.example falls back to plain HTTP and is reported insecure; pending.example, a BYO
// route with only a certificate path, is dropped without appearing in Rejected; no routes leaves
// bare keys that parse as null.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenderTest,
    testing::Values(
        RenderCase{.name = "NoneOnlySortedByHost",
                   .routes = {kB, kA},
                   .acme = true,
                   .text = R"~(http:
  routers:
    r-01H-X-a-example:
      rule: "Host(`a.example`)"
      entryPoints: ["web"]
      service: s-01H-X-a-example
    r-01H-X-b-example:
      rule: "Host(`b.example`)"
      entryPoints: ["web"]
      service: s-01H-X-b-example
  services:
    s-01H-X-a-example:
      loadBalancer:
        servers:
          - url: "http://tavrin-01hx-web-1:3000"
    s-01H-X-b-example:
      loadBalancer:
        servers:
          - url: "http://tavrin-01hx-api-1:8080"
)~",
                   .insecure = {},
                   .structure = R"~({"http": {
              "routers": {
                "r-01H-X-a-example": {"rule": "Host(`a.example`)", "entryPoints": ["web"], "service": "s-01H-X-a-example"},
                "r-01H-X-b-example": {"rule": "Host(`b.example`)", "entryPoints": ["web"], "service": "s-01H-X-b-example"}},
              "services": {
                "s-01H-X-a-example": {"loadBalancer": {"servers": [{"url": "http://tavrin-01hx-web-1:3000"}]}},
                "s-01H-X-b-example": {"loadBalancer": {"servers": [{"url": "http://tavrin-01hx-api-1:8080"}]}}}}})~"},
        RenderCase{.name = "AcmeEnabledSecureRoutersOneMiddleware",
                   .routes = {{.Host = "shop.example", .ServiceContainer = "web", .Port = 80, .TLS = "ACME"},
                              {.Host = "api.example", .ServiceContainer = "api", .Port = 9000, .TLS = "ACME"}},
                   .acme = true,
                   .text = R"~(http:
  routers:
    r-01H-X-api-example:
      rule: "Host(`api.example`)"
      entryPoints: ["websecure"]
      service: s-01H-X-api-example
      tls:
        certResolver: le
    r-01H-X-api-example-web:
      rule: "Host(`api.example`)"
      entryPoints: ["web"]
      middlewares: ["mw-https-redirect"]
      service: s-01H-X-api-example
    r-01H-X-shop-example:
      rule: "Host(`shop.example`)"
      entryPoints: ["websecure"]
      service: s-01H-X-shop-example
      tls:
        certResolver: le
    r-01H-X-shop-example-web:
      rule: "Host(`shop.example`)"
      entryPoints: ["web"]
      middlewares: ["mw-https-redirect"]
      service: s-01H-X-shop-example
  middlewares:
    mw-https-redirect:
      redirectScheme:
        scheme: https
        permanent: true
  services:
    s-01H-X-api-example:
      loadBalancer:
        servers:
          - url: "http://api:9000"
    s-01H-X-shop-example:
      loadBalancer:
        servers:
          - url: "http://web:80"
)~",
                   .insecure = {},
                   .structure = R"~({"http": {
              "routers": {
                "r-01H-X-api-example": {"rule": "Host(`api.example`)", "entryPoints": ["websecure"],
                                        "service": "s-01H-X-api-example", "tls": {"certResolver": "le"}},
                "r-01H-X-api-example-web": {"rule": "Host(`api.example`)", "entryPoints": ["web"],
                                            "middlewares": ["mw-https-redirect"], "service": "s-01H-X-api-example"},
                "r-01H-X-shop-example": {"rule": "Host(`shop.example`)", "entryPoints": ["websecure"],
                                         "service": "s-01H-X-shop-example", "tls": {"certResolver": "le"}},
                "r-01H-X-shop-example-web": {"rule": "Host(`shop.example`)", "entryPoints": ["web"],
                                             "middlewares": ["mw-https-redirect"], "service": "s-01H-X-shop-example"}},
              "middlewares": {"mw-https-redirect": {"redirectScheme": {"scheme": "https", "permanent": true}}},
              "services": {
                "s-01H-X-api-example": {"loadBalancer": {"servers": [{"url": "http://api:9000"}]}},
                "s-01H-X-shop-example": {"loadBalancer": {"servers": [{"url": "http://web:80"}]}}}}})~"},
        RenderCase{.name = "AcmeDisabledServesPlainHttpAndReportsTheHost",
                   .routes = {{.Host = "shop.example", .ServiceContainer = "web", .Port = 80, .TLS = "ACME"}, kA},
                   .acme = false,
                   .text = R"~(http:
  routers:
    r-01H-X-a-example:
      rule: "Host(`a.example`)"
      entryPoints: ["web"]
      service: s-01H-X-a-example
    r-01H-X-shop-example:
      rule: "Host(`shop.example`)"
      entryPoints: ["web"]
      service: s-01H-X-shop-example
  services:
    s-01H-X-a-example:
      loadBalancer:
        servers:
          - url: "http://tavrin-01hx-web-1:3000"
    s-01H-X-shop-example:
      loadBalancer:
        servers:
          - url: "http://web:80"
)~",
                   .insecure = {"shop.example"},
                   .structure = R"~({"http": {
              "routers": {
                "r-01H-X-a-example": {"rule": "Host(`a.example`)", "entryPoints": ["web"], "service": "s-01H-X-a-example"},
                "r-01H-X-shop-example": {"rule": "Host(`shop.example`)", "entryPoints": ["web"],
                                         "service": "s-01H-X-shop-example"}},
              "services": {
                "s-01H-X-a-example": {"loadBalancer": {"servers": [{"url": "http://tavrin-01hx-web-1:3000"}]}},
                "s-01H-X-shop-example": {"loadBalancer": {"servers": [{"url": "http://web:80"}]}}}}})~"},
        RenderCase{.name = "ByoCertificatesAndByoWithoutPathsDropped",
                   .routes = {{.Host = "secure.example",
                               .ServiceContainer = "gw",
                               .Port = 8443,
                               .TLS = "BYO",
                               .CertFile = "/certs/01H-X-gateway.crt",
                               .KeyFile = "/certs/01H-X-gateway.key"},
                              {.Host = "pending.example",
                               .ServiceContainer = "gw",
                               .Port = 8443,
                               .TLS = "BYO",
                               .CertFile = "/certs/only-cert.crt"},
                              {.Host = "plain.example", .ServiceContainer = "web", .Port = 80, .TLS = "NONE"}},
                   .acme = false,
                   .text = R"~(http:
  routers:
    r-01H-X-plain-example:
      rule: "Host(`plain.example`)"
      entryPoints: ["web"]
      service: s-01H-X-plain-example
    r-01H-X-secure-example:
      rule: "Host(`secure.example`)"
      entryPoints: ["websecure"]
      service: s-01H-X-secure-example
      tls: {}
    r-01H-X-secure-example-web:
      rule: "Host(`secure.example`)"
      entryPoints: ["web"]
      middlewares: ["mw-https-redirect"]
      service: s-01H-X-secure-example
  middlewares:
    mw-https-redirect:
      redirectScheme:
        scheme: https
        permanent: true
  services:
    s-01H-X-plain-example:
      loadBalancer:
        servers:
          - url: "http://web:80"
    s-01H-X-secure-example:
      loadBalancer:
        servers:
          - url: "http://gw:8443"
tls:
  certificates:
    - certFile: "/certs/01H-X-gateway.crt"
      keyFile: "/certs/01H-X-gateway.key"
)~",
                   .insecure = {},
                   .structure = R"~({
              "http": {
                "routers": {
                  "r-01H-X-plain-example": {"rule": "Host(`plain.example`)", "entryPoints": ["web"],
                                            "service": "s-01H-X-plain-example"},
                  "r-01H-X-secure-example": {"rule": "Host(`secure.example`)", "entryPoints": ["websecure"],
                                             "service": "s-01H-X-secure-example", "tls": {}},
                  "r-01H-X-secure-example-web": {"rule": "Host(`secure.example`)", "entryPoints": ["web"],
                                                 "middlewares": ["mw-https-redirect"],
                                                 "service": "s-01H-X-secure-example"}},
                "middlewares": {"mw-https-redirect": {"redirectScheme": {"scheme": "https", "permanent": true}}},
                "services": {
                  "s-01H-X-plain-example": {"loadBalancer": {"servers": [{"url": "http://web:80"}]}},
                  "s-01H-X-secure-example": {"loadBalancer": {"servers": [{"url": "http://gw:8443"}]}}}},
              "tls": {"certificates": [{"certFile": "/certs/01H-X-gateway.crt",
                                        "keyFile": "/certs/01H-X-gateway.key"}]}})~"},
        RenderCase{.name = "NoRoutes",
                   .routes = {},
                   .acme = true,
                   .text = "http:\n  routers:\n  services:\n",
                   .insecure = {},
                   .structure = R"~({"http": {"routers": null, "services": null}})~"}),
    [](const testing::TestParamInfo<RenderCase>& i) { return i.param.name; });

// Same routes under two ids: no router or service key may appear in both files.
TEST(Render, NamesOfTwoInstallationsNeverCollide) {
  const std::vector<Route> routes = {kA};
  json one = parseYaml(RenderDynamicConfig("01H-X", routes, false).Text);
  json two = parseYaml(RenderDynamicConfig("01H-Y", routes, false).Text);
  for (const char* section : {"routers", "services"}) {
    for (const auto& [key, _] : one["http"][section].items()) {
      EXPECT_FALSE(two["http"][section].contains(key)) << key;
    }
  }
}

// ---------------------------------------------------------- refused routes

struct CheckCase {
  Route route{};
  std::string error{};  // empty when the route is fine
};

// Each expected error text also pins Quote's escaping: a newline appears as \n and a quote as \".
TEST(CheckRoute, AcceptsNamesAndAddressesRefusesWhatCouldBreakTheFile) {
  // Varies only the host; the other fields are valid.
  auto host = [](std::string h) {
    return Route{.Host = std::move(h), .ServiceContainer = "web", .Port = 80, .TLS = "NONE"};
  };
  // Accepted: mixed case, a single label, IPv4 through the DNS check, IPv6 through inet_pton, and
  // a 63-character label. Refused: a rule break-out with backticks, a newline that would add YAML
  // keys, a space, a quote, "#", a wildcard, a port suffix, brackets, a zone, empty or
  // leading-dash labels, a 64-character label and non-ASCII. The later routes leave TLS empty, so
  // their certificate paths are checked only where TLS is "BYO".
  const std::vector<CheckCase> cases = {
      {host("shop.example"), ""},
      {host("Shop-1.EXAMPLE.com"), ""},
      {host("localhost"), ""},
      {host("192.0.2.7"), ""},
      {host("2001:db8::1"), ""},
      {host("::1"), ""},
      {host(std::string(63, 'a') + ".example"), ""},
      {host("a.example`) || Host(`evil"), "invalid host \"a.example`) || Host(`evil\": not a DNS name or IP address"},
      {host("x\n  evil: 1"), "invalid host \"x\\n  evil: 1\": not a DNS name or IP address"},
      {host("a b"), "invalid host \"a b\": not a DNS name or IP address"},
      {host("a\"b.example"), "invalid host \"a\\\"b.example\": not a DNS name or IP address"},
      {host("a.example#c"), "invalid host \"a.example#c\": not a DNS name or IP address"},
      {host("*.example"), "invalid host \"*.example\": not a DNS name or IP address"},
      {host("a.example:8080"), "invalid host \"a.example:8080\": not a DNS name or IP address"},
      {host("[::1]"), "invalid host \"[::1]\": not a DNS name or IP address"},
      {host("fe80::1%eth0"), "invalid host \"fe80::1%eth0\": not a DNS name or IP address"},
      {host(""), "invalid host \"\": not a DNS name or IP address"},
      {host("a..example"), "invalid host \"a..example\": not a DNS name or IP address"},
      {host(".example"), "invalid host \".example\": not a DNS name or IP address"},
      {host("-a.example"), "invalid host \"-a.example\": not a DNS name or IP address"},
      {host(std::string(64, 'a') + ".example"),
       "invalid host \"" + std::string(64, 'a') + ".example\": not a DNS name or IP address"},
      {host("caf\xc3\xa9.example"), "invalid host \"café.example\": not a DNS name or IP address"},
      {Route{.Host = "a.example", .ServiceContainer = "web\"}]\n", .Port = 80},
       "invalid service container \"web\\\"}]\\n\" for host a.example"},
      {Route{.Host = "a.example", .ServiceContainer = "-web", .Port = 80},
       "invalid service container \"-web\" for host a.example"},
      {Route{.Host = "a.example", .ServiceContainer = "", .Port = 80},
       "invalid service container \"\" for host a.example"},
      {Route{.Host = "a.example", .ServiceContainer = "web", .Port = 0}, "invalid port 0 for host a.example"},
      {Route{.Host = "a.example", .ServiceContainer = "web", .Port = 65536}, "invalid port 65536 for host a.example"},
      {Route{.Host = "a.example", .ServiceContainer = "web", .Port = 65535}, ""},
      {Route{.Host = "a.example",
             .ServiceContainer = "web",
             .Port = 443,
             .TLS = "BYO",
             .CertFile = "/certs/x\".crt",
             .KeyFile = "/certs/x.key"},
       "invalid certificate path \"/certs/x\\\".crt\" for host a.example"},
      {Route{.Host = "a.example",
             .ServiceContainer = "web",
             .Port = 443,
             .TLS = "BYO",
             .CertFile = "/certs/x.crt",
             .KeyFile = "/certs/../../etc/shadow"},
       "invalid certificate path \"/certs/../../etc/shadow\" for host a.example"},
      {Route{.Host = "a.example",
             .ServiceContainer = "web",
             .Port = 443,
             .TLS = "BYO",
             .CertFile = "certs/x.crt",
             .KeyFile = "/certs/x.key"},
       "invalid certificate path \"certs/x.crt\" for host a.example"},
  };
  // An empty expected error means the route must pass.
  for (const CheckCase& c : cases) {
    Status st = CheckRoute(c.route);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.route.Host << ": " << st.error().Text();
    } else {
      // ASSERT, because reading the error of a passing status would make no sense.
      ASSERT_FALSE(st) << c.route.Host;
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

// ACME is on here. Of six routes, four are refused in input order: three for their hosts and
// other.example for its container. good.example yields a secure router and a -web router,
// plain.example yields one router, and two services remain.
TEST(WriteDynamicConfig, RefusesBadRoutesAndStillPublishesTheOthers) {
  TempDir tmp;
  Edge e(optionsFor(tmp.path(), "ops@example.com"));
  const std::vector<Route> routes = {
      {.Host = "a.example`) || Host(`evil", .ServiceContainer = "web", .Port = 80, .TLS = "NONE"},
      {.Host = "good.example", .ServiceContainer = "web", .Port = 80, .TLS = "ACME"},
      {.Host = "x\n  evil: 1", .ServiceContainer = "web", .Port = 80, .TLS = "NONE"},
      {.Host = "a b", .ServiceContainer = "web", .Port = 80, .TLS = "NONE"},
      {.Host = "other.example", .ServiceContainer = "api\"\n  evil: 1", .Port = 80, .TLS = "NONE"},
      {.Host = "plain.example", .ServiceContainer = "api", .Port = 8080, .TLS = "NONE"},
  };
  auto got = e.WriteDynamicConfig("01H-X", routes);
  ASSERT_TRUE(got) << got.error().Text();
  // Rejection does not fail the call, which still returns success with the list.
  ASSERT_EQ(got->Rejected.size(), 4u);
  EXPECT_EQ(got->Rejected[0].Host, "a.example`) || Host(`evil");
  EXPECT_EQ(got->Rejected[1].Host, "x\n  evil: 1");
  EXPECT_EQ(got->Rejected[2].Host, "a b");
  EXPECT_EQ(got->Rejected[3].Host, "other.example");
  EXPECT_EQ(got->Rejected[3].Reason, "invalid service container \"api\\\"\\n  evil: 1\" for host other.example");

  auto text = fs::ReadFile(e.DynamicDir() + "/01H-X.yml");
  ASSERT_TRUE(text);
  // No trace of any refused text reaches the file, not even in a comment.
  EXPECT_EQ(text->find("evil"), std::string::npos) << *text;
  json y = parseYaml(*text);
  std::vector<std::string> routers{};
  // nlohmann::json keeps object keys sorted, so the routers come out in key order.
  for (const auto& [k, _] : y["http"]["routers"].items()) routers.push_back(k);
  EXPECT_EQ(routers,
            (std::vector<std::string>{"r-01H-X-good-example", "r-01H-X-good-example-web", "r-01H-X-plain-example"}));
  EXPECT_EQ(y["http"]["routers"]["r-01H-X-good-example"]["rule"], "Host(`good.example`)");
  EXPECT_EQ(y["http"]["services"].size(), 2u);
}

// After the stable sort the order is a-b.example (two), a.b.example (one), c.example (three),
// c.example (four); the first of each clashing pair keeps the name, so "two" and "three" are
// served.
TEST(Render, HostsThatWouldShareARouterNameKeepOnlyTheFirst) {
  const std::vector<Route> routes = {
      {.Host = "a.b.example", .ServiceContainer = "one", .Port = 80, .TLS = "NONE"},
      {.Host = "a-b.example", .ServiceContainer = "two", .Port = 80, .TLS = "NONE"},
      {.Host = "c.example", .ServiceContainer = "three", .Port = 80, .TLS = "NONE"},
      {.Host = "c.example", .ServiceContainer = "four", .Port = 80, .TLS = "NONE"},
  };
  Rendered got = RenderDynamicConfig("01H-X", routes, false);
  ASSERT_EQ(got.Rejected.size(), 2u);
  // Sorted by host: "a-b.example" comes before "a.b.example".
  EXPECT_EQ(got.Rejected[0].Host, "a.b.example");
  EXPECT_EQ(got.Rejected[0].Reason,
            "host a.b.example clashes with another route of the installation (router name 01H-X-a-b-example)");
  EXPECT_EQ(got.Rejected[1].Host, "c.example");
  json y = parseYaml(got.Text);
  EXPECT_EQ(y["http"]["services"]["s-01H-X-a-b-example"]["loadBalancer"]["servers"][0]["url"], "http://two:80");
  EXPECT_EQ(y["http"]["services"]["s-01H-X-c-example"]["loadBalancer"]["servers"][0]["url"], "http://three:80");
  // Two routers, since plain-HTTP routes get no redirect router.
  EXPECT_EQ(y["http"]["routers"].size(), 2u);
}

// ------------------------------------------------------------- route files

TEST(WriteDynamicConfig, WritesTheRenderedFileWithItsModes) {
  // Run once with ACME off (one plain router, shop.example reported insecure) and once with it on
  // (a secure router and a -web router).
  for (const std::string acme : {"", "ops@example.com"}) {
    SCOPED_TRACE("acme e-mail: " + acme);
    TempDir tmp;
    // Under umask 077 a plain create would give 0700 and 0600, so the expected 0755 and 0644 prove
    // that the modes are set explicitly.
    ScopedUmask strict(077);
    Edge e(optionsFor(tmp.path(), acme));
    const std::vector<Route> routes = {{.Host = "shop.example", .ServiceContainer = "web", .Port = 80, .TLS = "ACME"}};
    // A UUID-shaped id passes isToken and names the file directly.
    const std::string path = tmp.path() + "/edge/dynamic/0b3c2a9e-1f2d-4c1a-9e3b-7d6f5a4b3c2d.yml";

    auto got = e.WriteDynamicConfig("0b3c2a9e-1f2d-4c1a-9e3b-7d6f5a4b3c2d", routes);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->InsecureHosts, acme.empty() ? std::vector<std::string>{"shop.example"} : std::vector<std::string>{});
    EXPECT_EQ(modeOf(tmp.path() + "/edge/dynamic"), 0755u);
    EXPECT_EQ(modeOf(path), 0644u);
    auto text = fs::ReadFile(path);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, RenderDynamicConfig("0b3c2a9e-1f2d-4c1a-9e3b-7d6f5a4b3c2d", routes, !acme.empty()).Text);
    EXPECT_EQ(parseYaml(*text)["http"]["routers"].size(), acme.empty() ? 1u : 2u);

    // A file left with other permissions is replaced with the documented ones.
    ASSERT_TRUE(fs::WriteFile(path, "old", 0600));
    ASSERT_TRUE(e.WriteDynamicConfig("0b3c2a9e-1f2d-4c1a-9e3b-7d6f5a4b3c2d", routes));
    EXPECT_EQ(modeOf(path), 0644u);
    // Only the .yml file remains: the dot-named temporary file is gone after the rename.
    EXPECT_EQ(fs::ReadDir(tmp.path() + "/edge/dynamic").value(),
              std::vector<std::string>{"0b3c2a9e-1f2d-4c1a-9e3b-7d6f5a4b3c2d.yml"});
  }
}

TEST(WriteDynamicConfig, RefusesInstallationIdsThatAreNotOneFileName) {
  TempDir tmp;
  Edge e(optionsFor(tmp.path()));
  ASSERT_TRUE(fs::MkdirAll(tmp.path() + "/edge/dynamic", 0755));
  // The empty id, ids starting with "." (".", "..", ".hidden"), ids with "/" that could escape the
  // directory, a leading "-", a newline, a space, a quote and non-ASCII bytes are each refused by
  // isToken.
  for (const std::string id :
       {"", ".", "..", "../escaped", "a/b", ".hidden", "-rf", "x\n", "a b", "id.yml\"", "\xc3\xa9"}) {
    SCOPED_TRACE(id);
    auto got = e.WriteDynamicConfig(id, {kA});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Text().starts_with("invalid installation id ")) << got.error().Text();
    // Removal refuses the same ids.
    EXPECT_FALSE(e.RemoveDynamicConfig(id));
  }
  // Nothing was written for any refused id, neither inside the directory nor beside it.
  EXPECT_TRUE(fs::ReadDir(tmp.path() + "/edge/dynamic").value().empty());
  EXPECT_FALSE(fs::Exists(tmp.path() + "/edge/escaped.yml"));
}

TEST(RemoveDynamicConfig, EmptiesAnExistingFileAndCreatesNothingOtherwise) {
  TempDir tmp;
  Edge e(optionsFor(tmp.path()));
  // Removal without a file succeeds and creates no directory.
  ASSERT_TRUE(e.RemoveDynamicConfig("01H-X"));
  EXPECT_FALSE(fs::Exists(tmp.path() + "/edge"));

  ASSERT_TRUE(e.WriteDynamicConfig("01H-X", {kA}));
  ASSERT_TRUE(e.WriteDynamicConfig("01H-Y", {kB}));
  // A narrower mode set by hand, to show that removal restores 0644.
  ASSERT_TRUE(fs::Chmod(tmp.path() + "/edge/dynamic/01H-X.yml", 0600));
  ASSERT_TRUE(e.RemoveDynamicConfig("01H-X"));
  EXPECT_EQ(fs::ReadFile(tmp.path() + "/edge/dynamic/01H-X.yml").value(), "# routes removed\n");
  EXPECT_EQ(modeOf(tmp.path() + "/edge/dynamic/01H-X.yml"), 0644u);
  // The removal text parses as null, i.e. an empty document.
  EXPECT_TRUE(parseYaml("# routes removed\n").is_null());
  // The other installation's file is untouched.
  EXPECT_EQ(fs::ReadFile(tmp.path() + "/edge/dynamic/01H-Y.yml").value(),
            RenderDynamicConfig("01H-Y", {kB}, false).Text);
}

// ------------------------------------------------------------ certificates

TEST(Sanitize, OneDashPerCharacterThatIsNotALetterOrDigit) {
  // One dash per ASCII non-alphanumeric byte and per complete UTF-8 character; invalid or cut
  // sequences give one dash per byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"01H-X", "01H-X"},
      {"api.admin", "api-admin"},
      {"a b/c", "a-b-c"},
      {"", ""},
      {"caf\xc3\xa9", "caf-"},             // two-byte character
      {"\xe6\x97\xa5\xe6\x9c\xac", "--"},  // two three-byte characters
      {"x\xf0\x9f\x98\x80y", "x-y"},       // four-byte character
      {"a\xff"
       "b",
       "a-b"},                  // stray byte
      {"a\xe2\x82", "a--"},     // cut sequence: each byte alone
      {"\xed\xa0\x80", "---"},  // encoded surrogate is not a character
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(detail::sanitize(in), want) << Quote(in);
}

TEST(Certificates, WrittenAsSecretFilesAndRemovedPerInstallation) {
  TempDir tmp;
  Edge e(optionsFor(tmp.path()));
  // The role "api.admin" is sanitized into the file name.
  auto paths = e.WriteCertificate("01H-X", "api.admin", "CERT-PEM", "KEY-PEM");
  ASSERT_TRUE(paths) << paths.error().Text();
  EXPECT_EQ(paths->CertFile, "/certs/01H-X-api-admin.crt");
  EXPECT_EQ(paths->KeyFile, "/certs/01H-X-api-admin.key");
  const std::string dir = tmp.path() + "/edge/certs";
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(fs::ReadFile(dir + "/01H-X-api-admin.crt").value(), "CERT-PEM");
  EXPECT_EQ(fs::ReadFile(dir + "/01H-X-api-admin.key").value(), "KEY-PEM");
  EXPECT_EQ(modeOf(dir + "/01H-X-api-admin.crt"), 0600u);
  EXPECT_EQ(modeOf(dir + "/01H-X-api-admin.key"), 0600u);
  // The returned paths are accepted into a route file.
  EXPECT_TRUE(CheckRoute({.Host = "a.example",
                          .ServiceContainer = "web",
                          .Port = 443,
                          .TLS = "BYO",
                          .CertFile = paths->CertFile,
                          .KeyFile = paths->KeyFile}));

  ASSERT_TRUE(e.WriteCertificate("01H-X", "gateway", "C2", "K2"));
  ASSERT_TRUE(e.WriteCertificate("01H-Y", "gateway", "C3", "K3"));
  // 01H-XY shares the text "01H-X" with 01H-X but not the prefix "01H-X-", so its files must
  // survive the removal below.
  ASSERT_TRUE(e.WriteCertificate("01H-XY", "gateway", "C4", "K4"));
  ASSERT_TRUE(e.RemoveCertificates("01H-X"));
  EXPECT_EQ(fs::ReadDir(dir).value(), (std::vector<std::string>{"01H-XY-gateway.crt", "01H-XY-gateway.key",
                                                                "01H-Y-gateway.crt", "01H-Y-gateway.key"}));
  // A second removal finds nothing and still succeeds.
  EXPECT_TRUE(e.RemoveCertificates("01H-X"));

  TempDir fresh;
  // A state directory without a certs directory also counts as nothing to remove.
  EXPECT_TRUE(Edge(optionsFor(fresh.path())).RemoveCertificates("01H-X"));
}

TEST(Certificates, ALinkPlantedAtTheKeyIsReplacedNotWrittenThrough) {
  TempDir tmp;
  Edge e(optionsFor(tmp.path()));
  const std::string dir = tmp.path() + "/edge/certs";
  ASSERT_TRUE(fs::MkdirAll(dir, 0700));
  const std::string target = tmp.path() + "/target";
  ASSERT_TRUE(fs::WriteFile(target, "untouched", 0644));
  // Links at the final name and at both temporary spellings, ".01H-X-gateway.key.tmp" being the
  // one WriteCertificate uses.
  for (const char* name : {"/01H-X-gateway.key", "/01H-X-gateway.key.tmp", "/.01H-X-gateway.key.tmp"}) {
    ASSERT_EQ(::symlink(target.c_str(), (dir + name).c_str()), 0) << name;
  }
  ASSERT_TRUE(e.WriteCertificate("01H-X", "gateway", "C", "K"));
  EXPECT_EQ(fs::ReadFile(target).value(), "untouched");
  struct stat st{};
  // lstat does not follow links, so a regular file here shows the link itself was replaced.
  ASSERT_EQ(::lstat((dir + "/01H-X-gateway.key").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(fs::ReadFile(dir + "/01H-X-gateway.key").value(), "K");
}

// ----------------------------------------------------------- the container

TEST(Settings, HashCoversWhatTheContainerIsRunWith) {
  TempDir tmp;
  const Edge base(optionsFor(tmp.path(), "ops@example.com"));
  const std::string edge = tmp.path() + "/edge";
  // Inputs in the order DesiredHash builds them, starting with the ports as "80:443".
  std::vector<std::string> inputs = {"80:443", edge + "/dynamic", edge + "/acme", edge + "/certs", "traefik:v3.1"};
  for (const std::string& a : base.TraefikArgs()) inputs.push_back(a);
  EXPECT_EQ(base.DesiredHash(), ConfigHash(inputs));
  // Two fixed digests pin the zero-byte join and the lower-case hex output.
  EXPECT_EQ(ConfigHash({"a", "b"}), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
  EXPECT_EQ(ConfigHash({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  struct Change {
    std::string what;
    void (*apply)(Options&);
    bool changes;
  };
  // Clearing the e-mail changes the hash because TraefikArgs then drops the ACME flags; the name
  // and docker program are not hashed.
  const std::vector<Change> changes = {
      {"acme e-mail", [](Options& o) { o.AcmeEmail = "other@example.com"; }, true},
      {"acme off", [](Options& o) { o.AcmeEmail.clear(); }, true},
      {"image", [](Options& o) { o.Image = "traefik:v3.2"; }, true},
      {"http port", [](Options& o) { o.HTTPPort = 8080; }, true},
      {"https port", [](Options& o) { o.HTTPSPort = 8443; }, true},
      {"state dir", [](Options& o) { o.StateDir += "/other"; }, true},
      {"name", [](Options& o) { o.Name = "other-edge"; }, false},
      {"docker bin", [](Options& o) { o.DockerBin = "/usr/local/bin/docker"; }, false},
  };
  for (const Change& c : changes) {
    Options o = optionsFor(tmp.path(), "ops@example.com");
    c.apply(o);
    EXPECT_EQ(Edge(o).DesiredHash() != base.DesiredHash(), c.changes) << c.what;
  }
}

TEST(Settings, ContainerArgumentsWithoutDockerSocket) {
  TempDir tmp;
  const std::string edge = tmp.path() + "/edge";
  // Options, then the image, then Traefik's flags, with the three host directories as the only
  // mounts.
  EXPECT_EQ(Edge(optionsFor(tmp.path(), "ops@example.com")).RunArgs("HASH"),
            (Args{"run",
                  "-d",
                  "--name",
                  "tavrin-edge",
                  "--restart",
                  "unless-stopped",
                  "--label",
                  "io.tavrin.edge.config-hash=HASH",
                  "-p",
                  "80:80",
                  "-p",
                  "443:443",
                  "-v",
                  edge + "/dynamic:/dynamic",
                  "-v",
                  edge + "/acme:/acme",
                  "-v",
                  edge + "/certs:/certs:ro",
                  "traefik:v3.1",
                  "--providers.file.directory=/dynamic",
                  "--providers.file.watch=true",
                  "--entrypoints.web.address=:80",
                  "--entrypoints.websecure.address=:443",
                  "--certificatesresolvers.le.acme.email=ops@example.com",
                  "--certificatesresolvers.le.acme.storage=/acme/acme.json",
                  "--certificatesresolvers.le.acme.httpchallenge=true",
                  "--certificatesresolvers.le.acme.httpchallenge.entrypoint=web"}));
  // ACME off, with non-default ports.
  Options o = optionsFor(tmp.path());
  o.HTTPPort = 8080;
  o.HTTPSPort = 8443;
  const Args plain = Edge(o).RunArgs("H");
  // Positions 8 to 11 are the two -p pairs, after run, -d and the name, restart and label pairs.
  EXPECT_EQ(Args(plain.begin() + 8, plain.begin() + 12), (Args{"-p", "8080:80", "-p", "8443:443"}));
  // Without ACME the list ends with the four base Traefik flags.
  EXPECT_EQ(Args(plain.end() - 4, plain.end()),
            (Args{"--providers.file.directory=/dynamic", "--providers.file.watch=true", "--entrypoints.web.address=:80",
                  "--entrypoints.websecure.address=:443"}));
}

TEST(Settings, RelativeStateDirGivesAbsoluteMountSources) {
  // A relative StateDir is resolved against the working directory.
  Edge e(optionsFor("relative/state"));
  EXPECT_TRUE(e.DynamicDir().starts_with("/")) << e.DynamicDir();
  EXPECT_TRUE(e.DynamicDir().ends_with("/relative/state/edge/dynamic")) << e.DynamicDir();
}

struct EnsureCase {
  std::string name{};
  // The answer to the inspect call; "@HASH" in its output stands for the real hash.
  Answer inspect{};
  std::vector<fakedocker::Rule> more{};  // answers of the other calls
  std::vector<std::string> calls{};      // first argument of each call; "run" stands for the full RunArgs
  std::string error{};                   // empty when EnsureEdge succeeds
};

void PrintTo(const EnsureCase& c, std::ostream* os) { *os << c.name; }

class EnsureEdgeTest : public testing::TestWithParam<EnsureCase> {};

TEST_P(EnsureEdgeTest, ActsOnWhatInspectionFinds) {
  const EnsureCase& c = GetParam();
  TempDir tmp;
  FakeDocker fake;
  ASSERT_TRUE(fake.ok());
  Edge e(optionsFor(tmp.path(), "ops@example.com"));
  // The hash depends on the temporary path, so it is computed per run.
  const std::string hash = e.DesiredHash();

  Answer inspect = c.inspect;
  // "@HASH" is five characters long, hence the 5 passed to replace.
  if (auto at = inspect.out.find("@HASH"); at != std::string::npos) inspect.out.replace(at, 5, hash);
  fakedocker::Scenario s;
  // The inspect rule comes first; the case's rules answer rm, start or run.
  s.rules.push_back(fakedocker::Prefix({"inspect"}, inspect));
  for (const auto& r : c.more) s.rules.push_back(r);
  fake.SetScenario(s);

  Status st = e.EnsureEdge(Context::Background());
  if (c.error.empty()) {
    EXPECT_TRUE(st) << st.error().Text();
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
  }

  // Rebuilds the full expected argument lists from the short keys.
  std::vector<Args> want{};
  for (const std::string& k : c.calls) {
    if (k == "inspect") {
      want.push_back({"inspect", "-f", "{{index .Config.Labels \"io.tavrin.edge.config-hash\"}} {{.State.Running}}",
                      "tavrin-edge"});
    } else if (k == "run") {
      want.push_back(e.RunArgs(hash));
    } else if (k == "rm") {
      want.push_back({"rm", "-f", "tavrin-edge"});
    } else if (k == "start") {
      want.push_back({"start", "tavrin-edge"});
    }
  }
  std::vector<Args> got{};
  for (const auto& call : fake.Calls()) got.push_back(call.args);
  EXPECT_EQ(got, want);

  // The directories exist with their modes in every case, failures included, because EnsureEdge
  // makes them before calling docker.
  EXPECT_EQ(modeOf(tmp.path() + "/edge/dynamic"), 0755u);
  EXPECT_EQ(modeOf(tmp.path() + "/edge/acme"), 0700u);
  EXPECT_EQ(modeOf(tmp.path() + "/edge/certs"), 0700u);
}

// A missing container is run; a matching hash is left alone when running and started when stopped;
// another hash, a missing label (three fields) or extra output is removed and rerun. A failed rm
// stops before run and a failed run is wrapped, while a failed start comes back unwrapped.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnsureEdgeTest,
    testing::Values(
        EnsureCase{.name = "NoContainerRunsOne",
                   .inspect = fakedocker::Fail(1, "Error: No such object: tavrin-edge\n"),
                   .calls = {"inspect", "run"}},
        EnsureCase{
            .name = "SameSettingsRunningIsLeftAlone", .inspect = fakedocker::Out("@HASH true\n"), .calls = {"inspect"}},
        EnsureCase{.name = "SameSettingsStoppedIsStarted",
                   .inspect = fakedocker::Out("@HASH false\n"),
                   .calls = {"inspect", "start"}},
        EnsureCase{.name = "OtherSettingsAreReplaced",
                   .inspect = fakedocker::Out("0123abcd true\n"),
                   .calls = {"inspect", "rm", "run"}},
        EnsureCase{.name = "NoLabelIsReplaced",
                   .inspect = fakedocker::Out("<no value> true\n"),
                   .calls = {"inspect", "rm", "run"}},
        EnsureCase{.name = "UnexpectedOutputIsReplaced",
                   .inspect = fakedocker::Out("@HASH true extra\n"),
                   .calls = {"inspect", "rm", "run"}},
        EnsureCase{.name = "FailedRemoveStops",
                   .inspect = fakedocker::Out("0123abcd false\n"),
                   .more = {fakedocker::Prefix({"rm"}, fakedocker::Fail(1, "Error: removal in progress\n"))},
                   .calls = {"inspect", "rm"},
                   .error = "remove stale edge container: exit status 1: Error: removal in progress"},
        EnsureCase{
            .name = "FailedRun",
            .inspect = fakedocker::Fail(1, "Error: No such object: tavrin-edge\n"),
            .more = {fakedocker::Prefix(
                {"run"}, fakedocker::Fail(125, "docker: Error response from daemon: port is already allocated.\n"))},
            .calls = {"inspect", "run"},
            .error = "start edge container: exit status 125: docker: Error response from daemon: port is "
                     "already allocated."},
        EnsureCase{.name = "FailedStartIsGivenUnchanged",
                   .inspect = fakedocker::Out("@HASH false\n"),
                   .more = {fakedocker::Prefix({"start"}, fakedocker::Fail(1, "Error: cannot start\n"))},
                   .calls = {"inspect", "start"},
                   .error = "exit status 1: Error: cannot start"}),
    [](const testing::TestParamInfo<EnsureCase>& i) { return i.param.name; });

TEST(EnsureEdge, UsesTheConfiguredDockerCommand) {
  TempDir tmp;
  FakeDocker fake;
  ASSERT_TRUE(fake.ok());
  // A wrapper named edge-docker that runs the fake script; removing the default "docker" tool
  // makes any call under the old name fail.
  fake.WriteTool("edge-docker", "exec /usr/bin/python3 -E -S '" + FakeDocker::ScriptPath() + "' \"$@\"\n");
  fake.RemoveTool("docker");
  Options o = optionsFor(tmp.path());
  o.DockerBin = "edge-docker";
  Edge e(o);
  // Inspect reports the matching hash and a running container, so exactly one call is expected.
  fake.On(fakedocker::Prefix({"inspect"}, fakedocker::Out(e.DesiredHash() + " true")));
  ASSERT_TRUE(e.EnsureEdge(Context::Background()));
  ASSERT_EQ(fake.Calls().size(), 1u);
  EXPECT_EQ(fake.Calls()[0].args[0], "inspect");
}

// ---------------------------------------------------------------- networks

struct NetCase {
  std::string name{};
  bool connect{};
  Answer answer{};
  std::string error{};  // empty for success
};

void PrintTo(const NetCase& c, std::ostream* os) { *os << c.name; }

class NetworkTest : public testing::TestWithParam<NetCase> {};

TEST_P(NetworkTest, ToleratesTheHarmlessFailures) {
  const NetCase& c = GetParam();
  TempDir tmp;
  FakeDocker fake;
  ASSERT_TRUE(fake.ok());
  fake.On(fakedocker::Prefix({"network"}, c.answer));
  Edge e(optionsFor(tmp.path()));
  // Project "tavrin-01hx2a3b" gives the network "tavrin-01hx2a3b_default".
  Status st = c.connect ? e.ConnectNetwork(Context::Background(), "tavrin-01hx2a3b")
                        : e.DisconnectNetwork(Context::Background(), "tavrin-01hx2a3b");
  if (c.error.empty()) {
    EXPECT_TRUE(st) << st.error().Text();
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
  }
  // Exactly one docker call in each case: tolerated failures are not retried.
  ASSERT_EQ(fake.Calls().size(), 1u);
  EXPECT_EQ(fake.Calls()[0].args,
            (Args{"network", c.connect ? "connect" : "disconnect", "tavrin-01hx2a3b_default", "tavrin-edge"}));
}

// Longer than any likely cut-off, to show the error quotes the whole output.
const std::string kLongOutput = std::string(5000, 'x') + " the end";

// "not found" is tolerated only when disconnecting; a connect to a missing network fails. When
// stderr is empty stdout is quoted, trimmed, and an unreachable daemon is passed through
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkTest,
    testing::Values(
        NetCase{"ConnectOk", true, fakedocker::Out(""), ""},
        NetCase{"ConnectTwice", true,
                fakedocker::Fail(1,
                                 "Error response from daemon: endpoint with name tavrin-edge already exists in network "
                                 "tavrin-01hx2a3b_default\n"),
                ""},
        NetCase{"ConnectToMissingNetwork", true,
                fakedocker::Fail(1, "Error response from daemon: network tavrin-01hx2a3b_default not found\n"),
                "exit status 1: Error response from daemon: network tavrin-01hx2a3b_default not found"},
        NetCase{"ConnectQuotesStdoutWhenStderrIsEmpty", true, Answer{.out = "  told on stdout \n", .exit_code = 2},
                "exit status 2: told on stdout"},
        NetCase{"ConnectQuotesTheWholeOutput", true, fakedocker::Fail(1, kLongOutput), "exit status 1: " + kLongOutput},
        NetCase{"DisconnectOk", false, fakedocker::Out(""), ""},
        NetCase{"DisconnectWhenNotConnected", false,
                fakedocker::Fail(1, "Error response from daemon: container 3f2a is not connected to network x\n"), ""},
        NetCase{"DisconnectFromGoneNetwork", false,
                fakedocker::Fail(1, "Error response from daemon: network tavrin-01hx2a3b_default not found\n"), ""},
        NetCase{"DisconnectOtherFailure", false, fakedocker::Fail(1, "Cannot connect to the Docker daemon\n"),
                "exit status 1: Cannot connect to the Docker daemon"}),
    [](const testing::TestParamInfo<NetCase>& i) { return i.param.name; });

// "--help" starts with "-" and "" is empty; both are refused before any docker call.
TEST(Network, RefusesAProjectThatDockerWouldReadAsAFlag) {
  TempDir tmp;
  FakeDocker fake;
  ASSERT_TRUE(fake.ok());
  Edge e(optionsFor(tmp.path()));
  EXPECT_FALSE(e.ConnectNetwork(Context::Background(), "--help"));
  EXPECT_FALSE(e.DisconnectNetwork(Context::Background(), ""));
  EXPECT_TRUE(fake.Calls().empty());
}

}  // namespace
}  // namespace tavrin::edge
