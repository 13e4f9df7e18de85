// The wiring: the engine of the configured runtime, the poll steps in their
// order, and the whole agent run on a fake clock with driven tickers.
#include "cmd/agent/wiring.h"

#include <gtest/gtest.h>

#include <typeinfo>

#include "internal/agentloop/ops/cluster/registry.h"
#include "internal/agentloop/ops/host/registry.h"
#include "internal/base/process.h"
#include "internal/engine/docker/engine.h"
#include "internal/engine/k8s/engine.h"
#include "testing/loopkit/loop_fixture.h"

namespace tavrin::cmd {
namespace {

using namespace std::chrono_literals;
using agentloop::advancingTicker;
using agentloop::AgentUpdater;
using agentloop::fakeClock;
using agentloop::idleTicker;
using agentloop::loopFixture;
using agentloop::sourceTicker;
using agentloop::ticker;
using agentloop::tickSource;

// ---- Building the parts ----

class BuildTest : public loopFixture {
 protected:
  // Points the config at the fake platform, uses the fixture's directory as state, and saves the
  // identity there so Connect finds it. The heartbeat and poll intervals (1h, 2h) differ so
  // RunTest can tell tickers apart by duration. Detection, jitter and the clock are stubbed. The
  // updater factory always fails, so runs go on without self-update and log the warning.
  void SetUp() override {
    loopFixture::SetUp();
    cfg.PlatformURL = platform.BaseURL();
    cfg.StateDir = dir;
    cfg.HeartbeatInterval = 1h;
    cfg.PollInterval = 2h;
    ASSERT_TRUE(ident.Save(dir));
    opts.env.now = clock.func();
    opts.env.detect = [](const config::Config&) { return transport::Capabilities{}; };
    opts.env.jitter = [](Duration) { return Duration(0); };
    opts.buildUpdater = [](const std::string&, const std::string&,
                           const std::vector<std::string>&) -> Result<std::unique_ptr<AgentUpdater>> {
      return Fail("self-update is not available in this build");
    };
  }
  config::Config cfg;
  runOptions opts;
};

TEST_F(BuildTest, KubernetesRuntimeOutsideACluster) {
  // Every environment lookup returns empty, so the cluster client sees no service host. Each
  // casing of the runtime still reaches the Kubernetes path and fails with the same wrapped text.
  opts.cluster.env = [](const std::string&) { return std::string(); };
  for (std::string rt : {"KUBERNETES", "kubernetes", "Kubernetes"}) {
    cfg.Runtime = rt;
    auto loop = newAgentLoop(Context::Background(), logs.logger(), cfg, opts, nullptr);
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().Text(),
              "kubernetes runtime selected: not running in a cluster: KUBERNETES_SERVICE_HOST/PORT unset");
  }
}

TEST_F(BuildTest, KubernetesRuntimeNeedsAUsableServiceAccount) {
  const std::string sa = fs::Join(dir, "sa");
  ASSERT_TRUE(fs::MkdirAll(sa, 0700));
  // Any key other than the host reads "443", which serves as the port.
  opts.cluster.env = [](const std::string& k) { return k == "KUBERNETES_SERVICE_HOST" ? "10.0.0.1" : "443"; };
  cfg.Runtime = "KUBERNETES";
  // The configured directory is where the client looks.
  cfg.ServiceAccountDir = sa;
  // The directory exists but holds no token, so the error must begin with the failed open of that
  // path; rfind at position 0 tests the prefix.
  auto loop = newAgentLoop(Context::Background(), logs.logger(), cfg, opts, nullptr);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Text().rfind("kubernetes runtime selected: read service account token: open " + sa, 0), 0u)
      << loop.error().Text();
}

TEST_F(BuildTest, KubernetesRuntimeBuildsTheClusterEngine) {
  const std::string sa = fs::Join(dir, "sa");
  ASSERT_TRUE(fs::MkdirAll(sa, 0700));
  ASSERT_TRUE(fs::WriteFile(fs::Join(sa, "token"), "sa-token\n", 0600));
  ASSERT_TRUE(fs::WriteFile(fs::Join(sa, "namespace"), "tavrin-system\n", 0600));
  // Gives the service account a CA certificate for the cluster client to load.
  proc::Spec gen;
  gen.argv = {"openssl", "req",
              "-x509",   "-newkey",
              "ed25519", "-nodes",
              "-subj",   "/CN=sa-ca",
              "-days",   "1",
              "-keyout", fs::Join(sa, "ca.key"),
              "-out",    fs::Join(sa, "ca.crt")};
  ASSERT_TRUE(proc::Run(Context::Background(), gen));
  opts.cluster.env = [](const std::string& k) { return k == "KUBERNETES_SERVICE_HOST" ? "10.0.0.1" : "6443"; };
  cfg.Runtime = "kubernetes";
  cfg.ServiceAccountDir = sa;
  cfg.BundleRoot = "/bundles";
  cfg.BundlePVC = "agent-bundles";
  cfg.AgentImage = " reg.example/agent:1 ";
  cfg.DrPodCPULimit = "1500m";
  cfg.DrPodMemoryLimit = "4Gi";
  cfg.AgentPullSecrets = {"pull-a", "pull-b"};
  platform.AddBundle("shop", "1.0.0", "PK\x03\x04zip");
  // Connects and builds the engine directly, without the loop, so the options handed to the engine
  // can be inspected.
  auto base = agentloop::Connect(Context::Background(), logs.logger(), cfg, opts.env);
  ASSERT_TRUE(base) << base.error().Text();
  auto eng = newEngine(Context::Background(), *base, cfg, opts);
  ASSERT_TRUE(eng) << eng.error().Text();
  EXPECT_EQ(engine::KindName(eng->engine->EngineKind()), "k8s");
  auto* cluster = dynamic_cast<k8s::Engine*>(eng->engine.get());
  ASSERT_NE(cluster, nullptr);
  // The DR operations reach the engine through the one port it hands out.
  EXPECT_EQ(eng->dr.pods.get(), static_cast<k8s::DrStepPods*>(cluster->DrPort().get()));
  EXPECT_EQ(eng->dr.continuous.get(), static_cast<k8s::DrContinuous*>(cluster->DrPort().get()));
  EXPECT_EQ(eng->dr.standby.get(), static_cast<k8s::DrStandby*>(cluster->DrPort().get()));
  EXPECT_EQ(eng->drRegistry, ops::cluster::Registry());
  const k8s::Options& o = cluster->options();
  EXPECT_EQ(o.StateDir, dir);
  EXPECT_EQ(o.BundleRoot, "/bundles");
  EXPECT_EQ(o.BundlePVC, "agent-bundles");
  EXPECT_EQ(o.ReleasePub, ident.PlatformReleaseKey);
  EXPECT_EQ(o.EncKey, ident.EncryptionKey);
  // The padded image from the config arrives trimmed.
  EXPECT_EQ(o.AgentImage, "reg.example/agent:1");
  EXPECT_EQ(o.DrPodLimits.CPU, "1500m");
  EXPECT_EQ(o.DrPodLimits.Memory, "4Gi");
  EXPECT_EQ(o.DrPullSecrets, (std::vector<std::string>{"pull-a", "pull-b"}));
  // The rollout time-out and the poll interval keep their defaults.
  EXPECT_EQ(o.RolloutTimeout, Duration(0));
  EXPECT_EQ(o.PollInterval, Duration(0));
  ASSERT_NE(o.API, nullptr);
  EXPECT_EQ(o.API->BaseURL(), "https://10.0.0.1:6443");
  // The namespace comes from the file without its trailing newline.
  EXPECT_EQ(o.API->Namespace(), "tavrin-system");
  EXPECT_NE(dynamic_cast<agentloop::ProgressReporter*>(o.Progress.get()), nullptr);
  ASSERT_NE(o.Fetch, nullptr);
  // The bundle added to the fake platform comes back through the fetcher, which shows that it goes
  // through the platform client.
  auto zip = o.Fetch->GetBundleZip(Context::Background(), "shop", "1.0.0");
  ASSERT_TRUE(zip) << zip.error().Text();
  EXPECT_EQ(*zip, "PK\x03\x04zip");
}

TEST_F(BuildTest, EmptyRuntimeBuildsTheComposeEngineEvenInACluster) {
  // The cluster environment is present, yet neither an empty runtime nor "DOCKER" selects
  // Kubernetes.
  opts.cluster.env = [](const std::string& k) { return k == "KUBERNETES_SERVICE_HOST" ? "10.0.0.1" : "443"; };
  platform.AddBundle("shop", "1.0.0", "PK\x03\x04zip");
  for (std::string rt : {"", "DOCKER"}) {
    SCOPED_TRACE(rt);
    cfg.Runtime = rt;
    auto base = agentloop::Connect(Context::Background(), logs.logger(), cfg, opts.env);
    ASSERT_TRUE(base) << base.error().Text();
    auto eng = newEngine(Context::Background(), *base, cfg, opts);
    ASSERT_TRUE(eng) << eng.error().Text();
    EXPECT_EQ(engine::KindName(eng->engine->EngineKind()), "compose");
    auto* compose = dynamic_cast<docker::Engine*>(eng->engine.get());
    ASSERT_NE(compose, nullptr);
    // A compose host offers no cluster ports.
    EXPECT_EQ(eng->dr.pods, nullptr);
    EXPECT_EQ(eng->dr.continuous, nullptr);
    EXPECT_EQ(eng->dr.standby, nullptr);
    EXPECT_EQ(eng->drRegistry, ops::host::Registry());
    const docker::Options& o = compose->options();
    EXPECT_EQ(o.StateDir, dir);
    EXPECT_EQ(o.ReleasePub, ident.PlatformReleaseKey);
    EXPECT_EQ(o.EncKey, ident.EncryptionKey);
    ASSERT_NE(o.Edge, nullptr);
    EXPECT_EQ(o.Edge->options().Name, "tavrin-edge");
    EXPECT_EQ(o.Edge->options().HTTPPort, 80);
    EXPECT_EQ(o.Edge->options().HTTPSPort, 443);
    EXPECT_EQ(o.Edge->options().Image, "traefik:v3.1");
    EXPECT_NE(dynamic_cast<agentloop::ProgressReporter*>(o.Progress.get()), nullptr);
    EXPECT_NE(o.Links, nullptr);
    EXPECT_EQ(o.Meter, base->meter);
    // Bundles come through the platform client.
    ASSERT_NE(o.Fetch, nullptr);
    auto zip = o.Fetch->GetBundleZip(Context::Background(), "shop", "1.0.0");
    ASSERT_TRUE(zip) << zip.error().Text();
    EXPECT_EQ(*zip, "PK\x03\x04zip");

    // The whole loop also builds, and its "agent ready" line carries the identity's server id.
    auto loop = newAgentLoop(Context::Background(), logs.logger(), cfg, opts, nullptr);
    ASSERT_TRUE(loop) << loop.error().Text();
    auto ready = logs.with("agent ready");
    ASSERT_FALSE(ready.empty());
    EXPECT_EQ(ready.back().attrs["serverId"], ident.ServerID);
    // Cleared so that the next runtime's check sees only its own ready line.
    logs.clear();
  }
}

TEST_F(BuildTest, StepsInTheirOrder) {
  // The fixture's fake engine replaces the real one, so the steps can be checked without Docker.
  opts.buildEngine = [this](const Context&, const agentloop::Foundation&,
                            const config::Config&) -> Result<std::shared_ptr<engine::Engine>> { return eng; };
  auto loop = newAgentLoop(Context::Background(), logs.logger(), cfg, opts, nullptr);
  ASSERT_TRUE(loop) << loop.error().Text();
  std::vector<std::string> kinds;
  // typeid on the dereferenced step gives each step's dynamic type, in the order the loop holds
  // them.
  for (const auto& step : (*loop)->steps()) kinds.push_back(typeid(*step).name());
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       typeid(agentloop::BreakGlassStep).name(), typeid(agentloop::MaintenanceStep).name(),
                       typeid(agentloop::AgentUpdateStep).name(), typeid(agentloop::ReconcileStep).name(),
                       typeid(agentloop::LinksStep).name(), typeid(agentloop::RoutesStep).name()}));

  // Removals are remembered under the state directory.
  serve("h1", {signer.SignRevision(agentloop::composeRev("inst-1", "rev-1", "REMOVE"))});
  // One poll applies the signed REMOVE revision. It must reach the fake engine and leave a record
  // at <dir>/removed/inst-1.
  ASSERT_TRUE((*loop)->runPoll(Context::Background()));
  EXPECT_EQ(eng->appliedIDs(), std::vector<std::string>{"inst-1"});
  EXPECT_TRUE(fs::Exists(fs::Join({dir, "removed", "inst-1"})));
}

TEST_F(BuildTest, WarnsWithoutAPinnedReleaseKey) {
  // The identity is saved again without its release key; building must still succeed, but with a
  // warning.
  ident.PlatformReleaseKey.clear();
  ASSERT_TRUE(ident.Save(dir));
  auto loop = newAgentLoop(Context::Background(), logs.logger(), cfg, opts, nullptr);
  ASSERT_TRUE(loop);
  EXPECT_TRUE(logs.has(log::Level::Warn,
                       "no platform release key pinned; revisions cannot be verified until re-enrollment against a "
                       "v1.1 platform"));
}

// ---- Run on driven tickers ----

class RunTest : public BuildTest {
 protected:
  void SetUp() override {
    BuildTest::SetUp();
    opts.buildEngine = [this](const Context&, const agentloop::Foundation&,
                              const config::Config&) -> Result<std::shared_ptr<engine::Engine>> { return eng; };
  }
  // Ticks of the given interval come at once, moving the clock on.
  void advancing(std::set<Duration> intervals) {
    // Tickers whose interval is listed advance the shared clock with a 30 s step per tick; every
    // other ticker is an idle ticker.
    opts.env.newTicker = [this, intervals](Duration d) -> std::unique_ptr<ticker> {
      if (intervals.contains(d)) return std::make_unique<advancingTicker>(clock, 30s);
      return std::make_unique<idleTicker>();
    };
  }
  // Goes through runAgentLoop, so the option factories are used as a real start would use them.
  Status run(const Context& ctx = Context::Background()) { return runAgentLoop(ctx, logs.logger(), cfg, opts); }
};

TEST_F(RunTest, BlockedFromEitherLoopEndsRun) {
  // Each case lets only one loop's ticker advance: the poll loop at 2h or the heartbeat loop at
  // 1h.
  struct Case {
    std::string name;
    Duration ticking;
  } cases[] = {{"poll loop", 2h}, {"heartbeat loop", 1h}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    // Both endpoints refuse with 403; the scripts are set afresh for each case.
    platform.Script("GET", "/agent/v1/desired-state", {testkit::Answer::Refuse(403, "blocked")});
    platform.Script("POST", "/agent/v1/heartbeat", {testkit::Answer::Refuse(403, "blocked")});
    advancing({c.ticking});
    const TimePoint start = clock.now();
    auto st = run();
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), transport::ErrAgentBlocked));
    // The run must last past the grace window but end soon after it; with 30 s ticks, 61 s allows
    // about two ticks of slack.
    EXPECT_GE(clock.now() - start, agentloop::kBlockedGrace);
    EXPECT_LT(clock.now() - start, agentloop::kBlockedGrace + 61s);
    // A block ends the run without the "shutting down" line that cancellation logs.
    EXPECT_EQ(logs.count("shutting down"), 0u);
  }
}

TEST_F(RunTest, FirstPassThenShutdownOnCancel) {
  // No ticker advances, so only the first pass runs before the cancel.
  advancing({});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels once the first desired-state poll has reached the platform.
  std::thread canceller([&, c = cancel] {
    platform.WaitForRequest("GET", "/agent/v1/desired-state", 10s);
    c();
  });
  auto st = run(ctx);
  canceller.join();
  // Cancellation ends the run with success, not an error.
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(platform.RequestsTo("POST", "/agent/v1/heartbeat").size(), 1u);
  EXPECT_EQ(platform.RequestsTo("GET", "/agent/v1/desired-state").size(), 1u);
  EXPECT_TRUE(logs.has(log::Level::Info, "shutting down"));
  // The fixture's failing updater factory shows up only as this warning.
  EXPECT_TRUE(logs.has(log::Level::Warn, "agent self-update unavailable"));
  // The heartbeat came first.
  auto reqs = platform.Requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].api_path, "/agent/v1/heartbeat");
}

TEST_F(RunTest, FailuresNeverEndRun) {
  platform.Script("GET", "/agent/v1/desired-state", {testkit::Answer::Refuse(500, "down")});
  platform.Script("POST", "/agent/v1/heartbeat", {testkit::Answer::Refuse(500, "down")});
  auto [ctx, cancel] = WithCancel(Context::Background());
  int ticks = 0;
  // Only the 2h poll ticker counts its waits, and each wait moves its clock on by 30 s; every
  // other interval gets an idle ticker.
  opts.env.newTicker = [&, c = cancel](Duration d) -> std::unique_ptr<ticker> {
    struct counted final : ticker {
      fakeClock clock;
      int* n;
      CancelFunc stop;
      bool Wait(const Context& ctx) override {
        if (ctx.Done()) return false;
        // The 41st wait cancels the run, so that wait can report false and end the loop.
        if (++*n > 40) stop();
        clock.advance(30s);
        return !ctx.Done();
      }
    };
    if (d != 2h) return std::make_unique<idleTicker>();
    auto t = std::make_unique<counted>();
    t->clock = clock;
    t->n = &ticks;
    t->stop = c;
    return t;
  };
  auto st = run(ctx);
  // Server errors on both endpoints never end the run; only the cancel does.
  EXPECT_TRUE(st);
  // Held ticks make no request: far fewer polls than ticks.
  const size_t polls = platform.RequestsTo("GET", "/agent/v1/desired-state").size();
  EXPECT_GT(polls, 5u);
  EXPECT_LT(polls, 30u);
}

// An updater that does nothing and counts its calls to ProbationExpired. The count is atomic
// because the probation watcher calls it from its own task.
class fakeUpdater final : public AgentUpdater {
 public:
  Status Startup() override { return {}; }
  Status Apply(const Context&, const selfupdate::Command&) override { return {}; }
  Status Clear() override { return {}; }
  Result<std::optional<selfupdate::Marker>> Marker() override { return std::optional<selfupdate::Marker>(); }
  bool ProbationExpired() override {
    ++looks;
    return false;
  }
  Status Rollback(const std::string&) override { return {}; }
  std::atomic<int> looks{0};
};

TEST_F(RunTest, UpdaterGetsAProbationWatcher) {
  auto updater = std::make_shared<fakeUpdater>();
  auto* raw = updater.get();
  // Checks that the factory gets the state directory and the fixture's version. It then returns a
  // forwarder to the shared fake, so the test keeps a pointer to the fake after the loop takes
  // ownership.
  opts.buildUpdater = [&](const std::string& stateDir, const std::string& version,
                          const std::vector<std::string>&) -> Result<std::unique_ptr<AgentUpdater>> {
    EXPECT_EQ(stateDir, dir);
    EXPECT_EQ(version, "0.0.2");
    struct forward final : AgentUpdater {
      std::shared_ptr<fakeUpdater> u;
      Status Startup() override { return {}; }
      Status Apply(const Context& c, const selfupdate::Command& cmd) override { return u->Apply(c, cmd); }
      Status Clear() override { return u->Clear(); }
      Result<std::optional<selfupdate::Marker>> Marker() override { return u->Marker(); }
      bool ProbationExpired() override { return u->ProbationExpired(); }
      Status Rollback(const std::string& r) override { return u->Rollback(r); }
    };
    auto f = std::make_unique<forward>();
    f->u = updater;
    return std::unique_ptr<AgentUpdater>(std::move(f));
  };
  auto source = std::make_shared<tickSource>();
  // Only 30 s tickers are driven by the source. Two ticks giving two looks shows that this is the
  // probation watcher's interval here.
  opts.env.newTicker = [&](Duration d) -> std::unique_ptr<ticker> {
    if (d == 30s) return std::make_unique<sourceTicker>(source);
    return std::make_unique<idleTicker>();
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Waits until a ticker is waiting on the source, ticks twice, then cancels the run.
  std::thread driver([&, c = cancel] {
    source->awaitWaiting();
    source->tick();
    source->tick();
    c();
  });
  EXPECT_TRUE(run(ctx));
  driver.join();
  // Each tick must lead to exactly one probation check, and a working updater logs no
  // "unavailable" warning.
  EXPECT_EQ(raw->looks.load(), 2);
  EXPECT_EQ(logs.count("agent self-update unavailable"), 0u);
}

}  // namespace
}  // namespace tavrin::cmd
