// The loop: back-off and hold, the blocked window, enrolment, building the
// dependencies, and Run on a fake clock with driven tickers.
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/agentloop/testutil_test.h"
#include "internal/engine/docker/engine.h"

namespace tavrin::agentloop::detail {
namespace {

// ---- nextBackoff ----

TEST(NextBackoff, HoldsGrowThenStayAtSixtySeconds) {
  fakeClock clock;
  for (Duration j : {Duration(0), Duration(1s - 1ns)}) {
    SCOPED_TRACE(j.count());
    logCapture logs;
    loopEnv env;
    env.now = clock.func();
    env.jitter = [j](Duration max) {
      EXPECT_EQ(max, 1s);
      return j;
    };
    const std::vector<Duration> want = {2s + j, 4s + j, 8s + j, 16s + j, 32s + j, 60s, 60s, 60s, 60s};
    int failures = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      backoff b = nextBackoff(Error("down"), failures, logs.logger(), env);
      EXPECT_EQ(b.failures, failures + 1);
      ASSERT_TRUE(b.holdUntil);
      EXPECT_EQ(*b.holdUntil - clock.now(), want[i]) << i;
      failures = b.failures;
    }
    auto lines = logs.with("backing off");
    ASSERT_EQ(lines.size(), want.size());
    EXPECT_EQ(lines[0].level, log::Level::Warn);
    EXPECT_EQ(lines[0].attrs["failures"], "1");
    EXPECT_EQ(lines[0].attrs["delay"], j == Duration(0) ? "2s" : "3s");
    EXPECT_EQ(lines[5].attrs["delay"], "1m0s");

    backoff ok = nextBackoff(std::nullopt, failures, logs.logger(), env);
    EXPECT_EQ(ok.failures, 0);
    EXPECT_FALSE(ok.holdUntil);
  }
}

// ---- Block watcher ----

TEST(BlockWatcher, OneWindowAcrossBothLoops) {
  fakeClock clock;
  logCapture logs;
  blockWatcher w(logs.logger(), clock.func());
  const Error blocked = Wrap(transport::ErrAgentBlocked, "desired state");

  struct Step {
    Duration advance;
    std::optional<Error> outcome;
    bool terminal;
    size_t warnings;  // "treating as transient" records so far
  } steps[] = {
      {0s, blocked, false, 1},           // poll: the window opens
      {10min, blocked, false, 1},        // heartbeat: the same window
      {1min, std::nullopt, false, 1},    // a success closes it
      {1min, blocked, false, 2},         // a new window, a new warning
      {14min, Error("timeout"), false, 2},  // another error closes it too
      {1min, blocked, false, 3},
      {15min - 1ns, blocked, false, 3},
      {1ns, blocked, true, 3},           // 15 minutes after the window opened
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    clock.advance(steps[i].advance);
    EXPECT_EQ(w.terminal(steps[i].outcome), steps[i].terminal);
    EXPECT_EQ(logs.count("platform returned blocked (403); treating as transient and retrying"), steps[i].warnings);
  }
  auto warn = logs.with("platform returned blocked (403); treating as transient and retrying");
  EXPECT_EQ(warn[0].attrs["grace"], "15m0s");
  auto stop = logs.with("platform has blocked this agent for longer than the grace window; stopping");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0].level, log::Level::Error);
  EXPECT_EQ(stop[0].attrs["blockedFor"], "15m0s");
}

// ---- The loop's ticks over the fake platform ----

class AgentLoopTest : public loopFixture {
 protected:
  void SetUp() override {
    loopFixture::SetUp();
    config::Config cfg;
    cfg.StateDir = dir;
    loop = std::make_unique<agentLoop>(cfg, deps);
  }
  size_t polls() const { return platform.RequestsTo("GET", "/agent/v1/desired-state").size(); }
  size_t beats() const { return platform.RequestsTo("POST", "/agent/v1/heartbeat").size(); }
  std::unique_ptr<agentLoop> loop;
  Context ctx = Context::Background();
};

TEST_F(AgentLoopTest, HeartbeatFailureHoldsBothLoopsUntilASuccess) {
  jitter = 500ms;
  platform.Script("POST", "/agent/v1/heartbeat", {testkit::Answer::Refuse(500, "down")});
  ASSERT_TRUE(loop->runHeartbeat(ctx));
  EXPECT_EQ(loop->state().failures, 1);
  EXPECT_EQ(*loop->state().holdUntil, clock.now() + 2500ms);
  EXPECT_TRUE(loop->held());

  // A held tick does nothing at all; the first poll does not ask.
  ASSERT_TRUE(loop->pollTick(ctx));
  ASSERT_TRUE(loop->heartbeatTick(ctx));
  EXPECT_EQ(polls(), 0u);
  EXPECT_EQ(beats(), 1u);
  EXPECT_EQ(loop->state().failures, 1);
  ASSERT_TRUE(loop->runPoll(ctx));
  EXPECT_EQ(polls(), 1u);
  EXPECT_EQ(loop->state().failures, 0);
  EXPECT_FALSE(loop->held());

  // Six failures in a row hold exactly 60 s; a success of the other loop
  // clears the count and the hold for both.
  for (int i = 0; i < 6; ++i) {
    clock.advance(61s);
    ASSERT_TRUE(loop->heartbeatTick(ctx));
  }
  EXPECT_EQ(loop->state().failures, 6);
  EXPECT_EQ(*loop->state().holdUntil, clock.now() + 60s);
  clock.advance(60s - 1ns);
  ASSERT_TRUE(loop->pollTick(ctx));
  EXPECT_EQ(polls(), 1u);
  clock.advance(1ns);
  ASSERT_TRUE(loop->pollTick(ctx));
  EXPECT_EQ(polls(), 2u);
  EXPECT_EQ(loop->state().failures, 0);
  EXPECT_FALSE(loop->state().holdUntil);
}

TEST_F(AgentLoopTest, PollFailureLengthensTheHeartbeatHold) {
  platform.Script("GET", "/agent/v1/desired-state", {testkit::Answer::Refuse(502, "bad gateway")});
  ASSERT_TRUE(loop->runPoll(ctx));
  ASSERT_TRUE(loop->runPoll(ctx));
  EXPECT_EQ(loop->state().failures, 2);
  EXPECT_EQ(*loop->state().holdUntil, clock.now() + 4s);
  ASSERT_TRUE(loop->heartbeatTick(ctx));
  EXPECT_EQ(beats(), 0u);
}

TEST_F(AgentLoopTest, BlockedAnswersForFifteenMinutesEndTheLoop) {
  platform.Script("GET", "/agent/v1/desired-state", {testkit::Answer::Refuse(403, "blocked")});
  platform.Script("POST", "/agent/v1/heartbeat", {testkit::Answer::Refuse(403, "blocked")});
  ASSERT_TRUE(loop->runPoll(ctx));
  clock.advance(5min);
  ASSERT_TRUE(loop->runHeartbeat(ctx));
  clock.advance(10min - 1ns);
  ASSERT_TRUE(loop->runPoll(ctx));
  clock.advance(1ns);
  auto st = loop->runHeartbeat(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), transport::ErrAgentBlocked));
  EXPECT_EQ(logs.count("platform returned blocked (403); treating as transient and retrying"), 1u);
  EXPECT_EQ(logs.count("desired-state poll failed"), 0u);
}

TEST_F(AgentLoopTest, SuccessInBetweenReopensTheWindow) {
  platform.Script("GET", "/agent/v1/desired-state",
                  {testkit::Answer::Refuse(403, "blocked"), testkit::Answer::Ok(R"({"revisionHash":""})"),
                   testkit::Answer::Refuse(403, "blocked")});
  ASSERT_TRUE(loop->runPoll(ctx));
  clock.advance(10min);
  ASSERT_TRUE(loop->runPoll(ctx));  // success
  clock.advance(10min);
  ASSERT_TRUE(loop->runPoll(ctx));  // a new window opens
  clock.advance(14min);
  ASSERT_TRUE(loop->runPoll(ctx));
  clock.advance(1min);
  EXPECT_FALSE(loop->runPoll(ctx));
  EXPECT_EQ(logs.count("platform returned blocked (403); treating as transient and retrying"), 2u);
}

TEST_F(AgentLoopTest, SuccessfulPollStoresTheHash) {
  serve("hash-1", {});
  ASSERT_TRUE(loop->runPoll(ctx));
  EXPECT_EQ(loop->lastRevision, "hash-1");
  platform.Script("GET", "/agent/v1/desired-state", {testkit::Answer::Refuse(500, "down")});
  ASSERT_TRUE(loop->runPoll(ctx));
  EXPECT_EQ(loop->lastRevision, "hash-1");
}

// ---- Enrolment ----

class EnrolTest : public loopFixture {
 protected:
  config::Config cfgWith(std::string token) {
    config::Config c;
    c.PlatformURL = platform.BaseURL();
    c.StateDir = fs::Join(dir, "state");
    c.EnrollToken = std::move(token);
    return c;
  }
  Result<identity::Identity> enrol(const config::Config& c) {
    transport::Client client(platform.BaseURL());
    loopEnv env;
    env.detect = [](const config::Config&) {
      capabilities::Capabilities caps;
      caps.Runtime = "DOCKER";
      return caps;
    };
    return ensureEnrolled(Context::Background(), client, logs.logger(), c, env);
  }
  size_t enrolments() const { return platform.RequestsTo("POST", "/agent/v1/enroll").size(); }
};

TEST_F(EnrolTest, FreshStateDirEnrolsOnce) {
  platform.SetReleasePublicKey(Base64Encode(signer.PublicKey()));
  auto c = cfgWith("tok-1");
  auto id = enrol(c);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->ServerID, platform.ServerID());
  EXPECT_EQ(id->PlatformReleaseKey, signer.PublicKey());
  auto req = platform.RequestsTo("POST", "/agent/v1/enroll");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_FALSE(req[0].signed_request);
  auto body = json::parse(req[0].body);
  EXPECT_EQ(body["enrollmentToken"], "tok-1");
  EXPECT_EQ(body["publicKey"], id->PublicKeyBase64());
  EXPECT_EQ(body["encryptionPublicKey"], id->EncryptionPublicKeyBase64());
  EXPECT_EQ(body["capabilities"]["runtime"], "DOCKER");
  EXPECT_EQ(fs::Mode(fs::Join(c.StateDir, "identity.json")).value(), 0600u);
  auto saved = identity::Load(c.StateDir);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->ServerID, id->ServerID);
  EXPECT_EQ(logs.count("enrolling with platform"), 1u);
  EXPECT_EQ(logs.with("enrolled")[0].attrs["serverId"], platform.ServerID());

  // Started again with the token: the identity is reused with a warning.
  logs.clear();
  auto again = enrol(c);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->PrivateKey, id->PrivateKey);
  EXPECT_EQ(enrolments(), 1u);
  auto warn = logs.with(
      "state dir is already enrolled; ignoring the provided enrollment token and reusing the existing identity — to "
      "enroll a different server, start the agent with a fresh --state-dir");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].attrs["stateDir"], c.StateDir);
  EXPECT_EQ(warn[0].attrs["serverId"], platform.ServerID());

  // Without a token: no warning.
  logs.clear();
  ASSERT_TRUE(enrol(cfgWith("")));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(EnrolTest, Failures) {
  struct Case {
    std::string name;
    std::string token;
    std::string releaseKey;
    std::string want;
  } cases[] = {
      {"no token", "", "", "not enrolled and no enrollment token provided (--enroll-token or ENROLL_TOKEN)"},
      {"31-byte release key", "tok", Base64Encode(std::string(31, 'k')),
       "platform sent an invalid release public key"},
      {"33-byte release key", "tok", Base64Encode(std::string(33, 'k')),
       "platform sent an invalid release public key"},
      {"release key not base64", "tok", "%%%", "platform sent an invalid release public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.SetReleasePublicKey(c.releaseKey);
    auto id = enrol(cfgWith(c.token));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Text(), c.want);
    EXPECT_FALSE(fs::Exists(fs::Join({dir, "state", "identity.json"})));
  }
  // A refused enrolment is returned unchanged.
  platform.ExpectEnrollToken("right");
  auto id = enrol(cfgWith("wrong"));
  ASSERT_FALSE(id);
  EXPECT_TRUE(Is(id.error(), transport::ErrUnauthorized));
}

TEST_F(EnrolTest, IdentityPredatingV11) {
  auto c = cfgWith("tok");
  ASSERT_TRUE(fs::MkdirAll(c.StateDir, 0700));
  json j = {{"serverId", "srv-old"}, {"privateKey", Base64Encode(ident.PrivateKey)}};
  ASSERT_TRUE(fs::WriteFile(fs::Join(c.StateDir, "identity.json"), j.dump(), 0600));
  auto id = enrol(c);
  ASSERT_FALSE(id);
  EXPECT_TRUE(Is(id.error(), identity::ErrIdentityPredatesV11));
  auto rec = logs.with("identity state is incomplete");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].level, log::Level::Error);
  EXPECT_EQ(rec[0].attrs["stateDir"], c.StateDir);
  EXPECT_EQ(enrolments(), 0u);
}

// ---- Building the dependencies ----

class BuildTest : public loopFixture {
 protected:
  void SetUp() override {
    loopFixture::SetUp();
    cfg.PlatformURL = platform.BaseURL();
    cfg.StateDir = dir;
    cfg.HeartbeatInterval = 1h;
    cfg.PollInterval = 2h;
    ASSERT_TRUE(ident.Save(dir));
    opts.env.now = clock.func();
    opts.env.detect = [](const config::Config&) { return capabilities::Capabilities{}; };
    opts.env.jitter = [](Duration) { return Duration(0); };
    opts.buildUpdater = [](const std::string&, const std::string&, const std::vector<std::string>&)
        -> Result<std::unique_ptr<agentUpdater>> { return Fail("self-update is not available in this build"); };
  }
  config::Config cfg;
  runOptions opts;
};

TEST_F(BuildTest, KubernetesRuntimeOutsideACluster) {
  opts.cluster.env = [](const std::string&) { return std::string(); };
  for (std::string rt : {"KUBERNETES", "kubernetes", "Kubernetes"}) {
    cfg.Runtime = rt;
    auto loop = newAgentLoop(Context::Background(), logs.logger(), cfg, opts);
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().Text(),
              "kubernetes runtime selected: not running in a cluster: KUBERNETES_SERVICE_HOST/PORT unset");
  }
}

TEST_F(BuildTest, KubernetesRuntimeInsideAClusterNeedsTheClusterEngine) {
  const std::string sa = fs::Join(dir, "sa");
  ASSERT_TRUE(fs::MkdirAll(sa, 0700));
  opts.cluster.env = [](const std::string& k) { return k == "KUBERNETES_SERVICE_HOST" ? "10.0.0.1" : "443"; };
  opts.cluster.sa_dir = sa;
  cfg.Runtime = "KUBERNETES";
  auto loop = newAgentLoop(Context::Background(), logs.logger(), cfg, opts);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Text().rfind("kubernetes runtime selected: read service account token: ", 0), 0u)
      << loop.error().Text();
}

TEST_F(BuildTest, EmptyRuntimeBuildsTheComposeEngineEvenInACluster) {
  opts.cluster.env = [](const std::string& k) { return k == "KUBERNETES_SERVICE_HOST" ? "10.0.0.1" : "443"; };
  for (std::string rt : {"", "DOCKER"}) {
    cfg.Runtime = rt;
    auto loop = newAgentLoop(Context::Background(), logs.logger(), cfg, opts);
    ASSERT_TRUE(loop) << loop.error().Text();
    auto& d = *(*loop)->deps;
    EXPECT_EQ(engine::KindName(d.kind), "compose");
    auto* compose = dynamic_cast<docker::Engine*>(d.engine.get());
    ASSERT_NE(compose, nullptr);
    const docker::Options& o = compose->options();
    EXPECT_EQ(o.StateDir, dir);
    EXPECT_EQ(o.ReleasePub, ident.PlatformReleaseKey);
    EXPECT_EQ(o.EncKey, ident.EncryptionKey);
    ASSERT_NE(o.Edge, nullptr);
    EXPECT_EQ(o.Edge->options().Name, "tavrin-edge");
    EXPECT_EQ(o.Edge->options().HTTPPort, 80);
    EXPECT_EQ(o.Edge->options().HTTPSPort, 443);
    EXPECT_EQ(o.Edge->options().Image, "traefik:v3.1");
    EXPECT_NE(dynamic_cast<progressReporter*>(o.Progress.get()), nullptr);
    EXPECT_NE(o.Links, nullptr);
    EXPECT_EQ(o.Meter, d.meter);
    EXPECT_EQ(d.removed->dir(), fs::Join(dir, "removed"));
    auto ready = logs.with("agent ready");
    ASSERT_FALSE(ready.empty());
    EXPECT_EQ(ready.back().attrs["serverId"], ident.ServerID);
    logs.clear();
  }
}

TEST_F(BuildTest, WarnsWithoutAPinnedReleaseKey) {
  ident.PlatformReleaseKey.clear();
  ASSERT_TRUE(ident.Save(dir));
  auto loop = newAgentLoop(Context::Background(), logs.logger(), cfg, opts);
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
    opts.buildEngine = [this](const Context&, std::shared_ptr<transport::Client>, const identity::Identity&,
                              std::shared_ptr<telemetry::Meter>, const log::Logger&,
                              const config::Config&) -> Result<builtEngine> {
      return builtEngine{eng, engine::Kind::Compose, nullptr};
    };
  }
  // Ticks of the given interval come at once, moving the clock on.
  void advancing(std::set<Duration> intervals) {
    opts.env.newTicker = [this, intervals](Duration d) -> std::unique_ptr<ticker> {
      if (intervals.contains(d)) return std::make_unique<advancingTicker>(clock, 30s);
      return std::make_unique<idleTicker>();
    };
  }
  Status run(const Context& ctx = Context::Background()) { return runWith(ctx, logs.logger(), cfg, opts); }
};

TEST_F(RunTest, BlockedFromEitherLoopEndsRun) {
  struct Case {
    std::string name;
    Duration ticking;
  } cases[] = {{"poll loop", 2h}, {"heartbeat loop", 1h}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    platform.Script("GET", "/agent/v1/desired-state", {testkit::Answer::Refuse(403, "blocked")});
    platform.Script("POST", "/agent/v1/heartbeat", {testkit::Answer::Refuse(403, "blocked")});
    advancing({c.ticking});
    const TimePoint start = clock.now();
    auto st = run();
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), transport::ErrAgentBlocked));
    EXPECT_GE(clock.now() - start, kBlockedGrace);
    EXPECT_LT(clock.now() - start, kBlockedGrace + 61s);
    EXPECT_EQ(logs.count("shutting down"), 0u);
  }
}

TEST_F(RunTest, FirstPassThenShutdownOnCancel) {
  advancing({});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, c = cancel] {
    platform.WaitForRequest("GET", "/agent/v1/desired-state", 10s);
    c();
  });
  auto st = run(ctx);
  canceller.join();
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(platform.RequestsTo("POST", "/agent/v1/heartbeat").size(), 1u);
  EXPECT_EQ(platform.RequestsTo("GET", "/agent/v1/desired-state").size(), 1u);
  EXPECT_TRUE(logs.has(log::Level::Info, "shutting down"));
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
  opts.env.newTicker = [&, c = cancel](Duration d) -> std::unique_ptr<ticker> {
    struct counted final : ticker {
      fakeClock clock;
      int* n;
      CancelFunc stop;
      bool Wait(const Context& ctx) override {
        if (ctx.Done()) return false;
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
  EXPECT_TRUE(st);
  // Held ticks make no request: far fewer polls than ticks.
  const size_t polls = platform.RequestsTo("GET", "/agent/v1/desired-state").size();
  EXPECT_GT(polls, 5u);
  EXPECT_LT(polls, 30u);
}

class fakeUpdater final : public agentUpdater {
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
  opts.buildUpdater = [&](const std::string& stateDir, const std::string& version,
                          const std::vector<std::string>&) -> Result<std::unique_ptr<agentUpdater>> {
    EXPECT_EQ(stateDir, dir);
    EXPECT_EQ(version, "0.0.2");
    struct forward final : agentUpdater {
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
    return std::unique_ptr<agentUpdater>(std::move(f));
  };
  auto source = std::make_shared<tickSource>();
  opts.env.newTicker = [&](Duration d) -> std::unique_ptr<ticker> {
    if (d == 30s) return std::make_unique<sourceTicker>(source);
    return std::make_unique<idleTicker>();
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread driver([&, c = cancel] {
    source->awaitWaiting();
    source->tick();
    source->tick();
    c();
  });
  EXPECT_TRUE(run(ctx));
  driver.join();
  EXPECT_EQ(raw->looks.load(), 2);
  EXPECT_EQ(logs.count("agent self-update unavailable"), 0u);
}

}  // namespace
}  // namespace tavrin::agentloop::detail
