/*
 * Tests configuration loading, the raw state-dir scan, the state-dir default and secret removal.
 * Most tests pass a lookup backed by an in-memory map, so results do not depend on the real
 * environment. The secret test changes the real process environment and runs a child `env` to see
 * what a child inherits. Table tests compare the exact error text, so changing a message in Load
 * means changing these tables too.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "internal/base/flags.h"
#include "internal/base/process.h"

namespace tavrin::config {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// The map is captured by value, so the lookup outlives the caller's map. A missing name yields "",
// which is the EnvLookup contract.
EnvLookup lookup(const Env& env) {
  return [env](const std::string& k) {
    auto it = env.find(k);
    return it == env.end() ? std::string() : it->second;
  };
}

// With only PLATFORM_URL and HOME given, every other field must hold its built-in default. The URL
// loses its trailing slashes.
TEST(Load, DefaultsWithOnlyPlatformURL) {
  auto c = Load({}, lookup({{"PLATFORM_URL", "https://p.example//"}, {"HOME", "/home/op"}}));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->PlatformURL, "https://p.example");
  EXPECT_EQ(c->StateDir, "/home/op/.tavrin-agent");
  EXPECT_EQ(c->BundleRoot, "/bundles");
  EXPECT_EQ(c->BundlePVC, "tavrin-agent-bundles");
  EXPECT_EQ(c->HeartbeatInterval, 60s);
  EXPECT_EQ(c->PollInterval, 30s);
  EXPECT_EQ(c->Runtime, "");
  EXPECT_TRUE(c->AgentPullSecrets.empty());
  EXPECT_EQ(c->ServiceAccountDir, "/var/run/secrets/kubernetes.io/serviceaccount");
}

// Every case loads over the same environment. The empty ENROLL_TOKEN checks that an empty variable
// leaves the field at its default. "--runtime=" clears DOCKER to empty, which passes as "detect".
// "1m30s" parses to 90s. In the case that starts with "run", the test expects parsing to stop at
// that non-flag argument, so "--runtime=bogus" is never read and DOCKER stays.
TEST(Load, Precedence) {
  const Env env = {{"PLATFORM_URL", "https://env"}, {"RUNTIME", "DOCKER"},       {"ENROLL_TOKEN", ""},
                   {"BUNDLE_ROOT", "/env-bundles"}, {"STATE_DIR", "/env-state"}, {"HOME", "/h"}};
  struct Case {
    std::vector<std::string> args;
    std::function<void(const Config&)> check;
  } cases[] = {
      {{},
       [](const Config& c) {
         EXPECT_EQ(c.PlatformURL, "https://env");
         EXPECT_EQ(c.Runtime, "DOCKER");
         EXPECT_EQ(c.BundleRoot, "/env-bundles");
         EXPECT_EQ(c.StateDir, "/env-state");
         EXPECT_EQ(c.EnrollToken, "");
       }},
      {{"--runtime="}, [](const Config& c) { EXPECT_EQ(c.Runtime, ""); }},
      {{"-platform-url", "https://flag/", "--state-dir=/s"},
       [](const Config& c) {
         EXPECT_EQ(c.PlatformURL, "https://flag");
         EXPECT_EQ(c.StateDir, "/s");
       }},
      {{"--poll-interval", "1m30s"}, [](const Config& c) { EXPECT_EQ(c.PollInterval, 90s); }},
      {{"--service-account-dir", "/run/sa"}, [](const Config& c) { EXPECT_EQ(c.ServiceAccountDir, "/run/sa"); }},
      {{"run", "--runtime=bogus"}, [](const Config& c) { EXPECT_EQ(c.Runtime, "DOCKER"); }},
  };
  for (const auto& cs : cases) {
    auto c = Load(cs.args, lookup(env));
    ASSERT_TRUE(c) << c.error().Text();
    cs.check(*c);
  }
}

// Each case has its own environment. An empty err means Load must succeed; otherwise the error
// text must equal it exactly. The IPv6 literal passes through the IP check. ".5" passes through
// the pattern's leading-dot branch, while "1e3", "-1" and "4 Gi" fail it.
TEST(Load, ValidationTable) {
  struct Case {
    Env env;
    std::vector<std::string> args;
    std::string err;  // empty: must pass
  } cases[] = {
      {{}, {}, "platform URL is required (--platform-url or PLATFORM_URL)"},
      {{{"PLATFORM_URL", "https://p"}},
       {"--platform-url="},
       "platform URL is required (--platform-url or PLATFORM_URL)"},
      {{{"PLATFORM_URL", "https://p"}}, {"--poll-interval=0s"}, "intervals must be positive"},
      {{{"PLATFORM_URL", "https://p"}}, {"--heartbeat-interval=-1s"}, "intervals must be positive"},
      {{{"PLATFORM_URL", "https://p"}, {"RUNTIME", "podman"}},
       {},
       "unknown runtime \"PODMAN\": use DOCKER or KUBERNETES, or leave it empty to detect"},
      {{{"PLATFORM_URL", "https://p"}, {"PUBLIC_ADDRESS", "10.0.0.5"}}, {}, ""},
      {{{"PLATFORM_URL", "https://p"}, {"PUBLIC_ADDRESS", "2001:db8::1"}}, {}, ""},
      {{{"PLATFORM_URL", "https://p"}, {"PUBLIC_ADDRESS", "edge-1.example.com"}}, {}, ""},
      {{{"PLATFORM_URL", "https://p"}, {"PUBLIC_ADDRESS", "10.0.0.5:443"}},
       {},
       "public address \"10.0.0.5:443\" must be a bare IP or hostname"},
      {{{"PLATFORM_URL", "https://p"}, {"PUBLIC_ADDRESS", "my_host"}},
       {},
       "public address \"my_host\" must be a bare IP or hostname"},
      {{{"PLATFORM_URL", "https://p"}, {"PUBLIC_ADDRESS", "https://x.example"}},
       {},
       "public address \"https://x.example\" must be a bare IP or hostname"},
      {{{"PLATFORM_URL", "https://p"}, {"PUBLIC_ADDRESS", "fe80::1%eth0"}},
       {},
       "public address \"fe80::1%eth0\" must be a bare IP or hostname"},
      {{{"PLATFORM_URL", "https://p"}, {"INGRESS_SERVICE", "ingress/controller"}}, {}, ""},
      {{{"PLATFORM_URL", "https://p"}, {"INGRESS_SERVICE", "controller"}},
       {},
       "ingress service \"controller\" must be namespace/name"},
      {{{"PLATFORM_URL", "https://p"}, {"INGRESS_SERVICE", "/controller"}},
       {},
       "ingress service \"/controller\" must be namespace/name"},
      {{{"PLATFORM_URL", "https://p"}, {"INGRESS_SERVICE", "ingress/"}},
       {},
       "ingress service \"ingress/\" must be namespace/name"},
      {{{"PLATFORM_URL", "https://p"}, {"INGRESS_SERVICE", "a/b/c"}},
       {},
       "ingress service \"a/b/c\" must be namespace/name"},
      {{{"PLATFORM_URL", "https://p"}, {"DR_POD_CPU_LIMIT", "1500m"}, {"DR_POD_MEMORY_LIMIT", "4Gi"}}, {}, ""},
      {{{"PLATFORM_URL", "https://p"}, {"DR_POD_CPU_LIMIT", "2"}, {"DR_POD_MEMORY_LIMIT", ".5"}}, {}, ""},
      {{{"PLATFORM_URL", "https://p"}, {"DR_POD_CPU_LIMIT", "1e3"}},
       {},
       "dr-pod-cpu-limit \"1e3\" is not a Kubernetes quantity (e.g. 1500m, 2, 4Gi)"},
      {{{"PLATFORM_URL", "https://p"}, {"DR_POD_MEMORY_LIMIT", "-1"}},
       {},
       "dr-pod-memory-limit \"-1\" is not a Kubernetes quantity (e.g. 1500m, 2, 4Gi)"},
      {{{"PLATFORM_URL", "https://p"}, {"DR_POD_MEMORY_LIMIT", "4 Gi"}},
       {},
       "dr-pod-memory-limit \"4 Gi\" is not a Kubernetes quantity (e.g. 1500m, 2, 4Gi)"},
      {{{"PLATFORM_URL", "https://p"}}, {"--service-account-dir="}, "service account directory must not be empty"},
  };
  for (const auto& c : cases) {
    auto r = Load(c.args, lookup(c.env));
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      // ASSERT ends the whole test at the first case that succeeds when it should fail, so later
      // cases are not run.
      ASSERT_FALSE(r) << c.err;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

// Surrounding spaces are trimmed from Runtime, the memory limit, the public address and each
// pull-secret piece before validation. Runtime is also upper-cased.
TEST(Load, NormalisesTrimmedValues) {
  auto c = Load({}, lookup({{"PLATFORM_URL", "https://p"},
                            {"RUNTIME", "  kubernetes "},
                            {"DR_POD_MEMORY_LIMIT", " 4Gi "},
                            {"PUBLIC_ADDRESS", " 10.0.0.5 "},
                            {"AGENT_PULL_SECRETS", "a, , b"}}));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Runtime, "KUBERNETES");
  EXPECT_EQ(c->DrPodMemoryLimit, "4Gi");
  EXPECT_EQ(c->PublicAddress, "10.0.0.5");
  EXPECT_EQ(c->AgentPullSecrets, (std::vector<std::string>{"a", "b"}));
}

// The unknown-flag message shows a single dash even though the argument had two. A bad duration
// only has to fail. "-h" must yield an error that Is recognises as flags::ErrHelp.
TEST(Load, FlagErrorsAndHelp) {
  const Env env = {{"PLATFORM_URL", "https://p"}};
  auto r = Load({"--no-such-flag"}, lookup(env));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "flag provided but not defined: -no-such-flag");
  r = Load({"--poll-interval", "soon"}, lookup(env));
  ASSERT_FALSE(r);
  r = Load({"-h"}, lookup(env));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), flags::ErrHelp));
}

// "--state-dir=" gives "" even with STATE_DIR set. "state-dir=/c" without dashes is ignored, so
// STATE_DIR or HOME decides. "---state-dir" is found after "run" and "--". A trailing
// "--state-dir" with no value falls back to STATE_DIR. An empty STATE_DIR counts as unset.
TEST(StateDirOf, Table) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string want;
  } cases[] = {
      {{"-state-dir", "/a"}, {}, "/a"},
      {{"--state-dir=/b"}, {}, "/b"},
      {{"--state-dir="}, {{"STATE_DIR", "/env"}}, ""},
      {{"state-dir=/c"}, {{"STATE_DIR", "/env"}}, "/env"},
      {{"state-dir=/c"}, {{"HOME", "/home/x"}}, "/home/x/.tavrin-agent"},
      {{"run", "--", "---state-dir", "/d"}, {}, "/d"},
      {{"--state-dir"}, {{"STATE_DIR", "/env"}}, "/env"},
      {{}, {{"STATE_DIR", ""}, {"HOME", "/h"}}, "/h/.tavrin-agent"},
  };
  for (const auto& c : cases) EXPECT_EQ(StateDirOf(c.args, lookup(c.env)), c.want);
}

// Without HOME the answer depends on the machine. It is either the relative ".tavrin-agent" or an
// OS home joined with it, which is longer than "/.tavrin-agent" alone.
TEST(DefaultStateDir, FallsBackToOsHomeThenWorkingDir) {
  EXPECT_EQ(defaultStateDir(lookup({{"HOME", "/h"}})), "/h/.tavrin-agent");
  const std::string d = defaultStateDir(lookup({}));
  EXPECT_TRUE(d == ".tavrin-agent" || d.size() > std::string("/.tavrin-agent").size()) << d;
  // 13 is the length of ".tavrin-agent", so the result must end with that name either way.
  EXPECT_EQ(d.substr(d.size() - 13), ".tavrin-agent");
}

// Changes the real process environment, so it affects any test in the same process that reads
// ENROLL_TOKEN or the kept variable.
TEST(TakeSecretsFromEnvironment, ChildrenInheritEverythingButTheSecrets) {
  ::setenv("ENROLL_TOKEN", "tok-secret", 1);
  ::setenv("TAVRIN_CONFIG_TEST_KEPT", "kept", 1);
  const EnvLookup env = TakeSecretsFromEnvironment();
  // The agent itself still reads the token...
  EXPECT_EQ(env("ENROLL_TOKEN"), "tok-secret");
  EXPECT_EQ(env("TAVRIN_CONFIG_TEST_KEPT"), "kept");
  auto c = Load({"--platform-url", "https://p.example"}, env);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->EnrollToken, "tok-secret");
  // ...its children never see it; the rest they inherit.
  EXPECT_EQ(std::getenv("ENROLL_TOKEN"), nullptr);
  // The child gets the process's environment at this point. Its printed `env` listing must lack
  // the token's name and value and still contain the kept variable.
  auto out = proc::Run(Context::Background(), {.argv = {"env"}});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->out.find("tok-secret"), std::string::npos) << out->out;
  EXPECT_EQ(out->out.find("ENROLL_TOKEN"), std::string::npos) << out->out;
  EXPECT_NE(out->out.find("TAVRIN_CONFIG_TEST_KEPT=kept\n"), std::string::npos) << out->out;
  // A later change of a variable that is not secret is seen.
  ::setenv("TAVRIN_CONFIG_TEST_KEPT", "changed", 1);
  // The lookup reads non-secret names live, so the change made just above is visible through it.
  EXPECT_EQ(env("TAVRIN_CONFIG_TEST_KEPT"), "changed");
  ::unsetenv("TAVRIN_CONFIG_TEST_KEPT");

  // Without the variable set, the lookup has nothing for it.
  EXPECT_EQ(TakeSecretsFromEnvironment()("ENROLL_TOKEN"), "");
}

}  // namespace
}  // namespace tavrin::config
