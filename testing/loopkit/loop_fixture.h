// Helpers of the agent loop's tests: tickers on the steerable clock, and a
// fixture that builds the loop's parts and steps over the fake platform. The
// clock, the log recorder, the engines and the platform fixture are those of
// the operations' tests.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agentloop/loop.h"
#include "internal/agentloop/progress.h"
#include "internal/agentloop/step_agentupdate.h"
#include "internal/agentloop/step_breakglass.h"
#include "internal/agentloop/step_links.h"
#include "internal/agentloop/step_maintenance.h"
#include "internal/agentloop/step_reconcile.h"
#include "internal/agentloop/step_routes.h"
#include "internal/base/files.h"
#include "testing/loopkit/ops_fixture.h"

namespace tavrin::agentloop {

using json = nlohmann::json;
using namespace std::chrono_literals;

using ops::clusterEngine;
using ops::composeRev;
using ops::envelopeJSON;
using ops::fakeClock;
using ops::k8sRev;
using ops::logCapture;
using ops::logLine;
using ops::recordingEngine;
using ops::routingEngine;

// ---- Time ----

// A ticker the test drives: tick() hands one tick to the waiting task and
// returns once that task has handled it and waits again.
class tickSource {
 public:
  void tick() {
    std::unique_lock<std::mutex> lk(mu_);
    ++issued_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return taken_ >= issued_ && waiting_; });
  }
  // Waits until the ticker's task waits for a tick.
  void awaitWaiting() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return waiting_; });
  }
  bool wait(const Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lk(mu_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return issued_ > taken_ || ctx.Done(); });
    waiting_ = false;
    if (ctx.Done()) return false;
    ++taken_;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t issued_ = 0, taken_ = 0;
  bool waiting_ = false;
};

class sourceTicker final : public ticker {
 public:
  explicit sourceTicker(std::shared_ptr<tickSource> s) : s_(std::move(s)) {}
  bool Wait(const Context& ctx) override { return s_->wait(ctx); }

 private:
  std::shared_ptr<tickSource> s_;
};

// Never ticks; ends with the context.
class idleTicker final : public ticker {
 public:
  bool Wait(const Context& ctx) override {
    while (ctx.Sleep(1h)) {
    }
    return false;
  }
};

// Ticks at once, moving the fake clock on by its interval first.
class advancingTicker final : public ticker {
 public:
  advancingTicker(fakeClock c, Duration d) : clock_(std::move(c)), d_(d) {}
  bool Wait(const Context& ctx) override {
    if (ctx.Done()) return false;
    clock_.advance(d_);
    return true;
  }

 private:
  fakeClock clock_;
  Duration d_;
};

// ---- Fixture ----

// The loop's parts over the platform fixture, with an engine that answers
// route queries; the steps built from them as the agent's wiring builds them.
class loopFixture : public ops::platformFixture {
 protected:
  void SetUp() override {
    platformFixture::SetUp();
    eng = std::make_shared<routingEngine>(dir);
    base.client = client;
    base.ident = sharedIdent;
    base.meter = meter;
    base.log = logger;
    env.now = clock.func();
    env.jitter = [this](Duration max) { return std::min(jitter, max - Duration(1)); };
    env.detect = [](const config::Config&) { return transport::Capabilities{}; };
    env.newTicker = [](Duration) { return std::make_unique<idleTicker>(); };
  }
  void TearDown() override {
    base = {};
    platformFixture::TearDown();
  }

  // ---- The steps over the fixture's parts ----

  std::unique_ptr<ReconcileStep> reconcileStep(std::shared_ptr<engine::Engine> e) const {
    std::shared_ptr<engine::RouteReporter> routes(e, e->Routes());
    return std::make_unique<ReconcileStep>(ReconcileStep::Deps{.engine = e,
                                                               .store = e,
                                                               .routes = routes,
                                                               .status = status,
                                                               .removed = removed,
                                                               .meter = base.meter,
                                                               .log = base.log,
                                                               .now = env.now,
                                                               .jitter = env.jitter});
  }
  std::unique_ptr<LinksStep> linksStep(std::shared_ptr<engine::Engine> e, LinkSweeperFactory sweepers = {}) const {
    std::shared_ptr<engine::LinkStateReporter> operatorLinks(e, e->OperatorLinks());
    return std::make_unique<LinksStep>(LinksStep::Deps{.env = e,
                                                       .store = e,
                                                       .operatorLinks = operatorLinks,
                                                       .client = base.client,
                                                       .meter = base.meter,
                                                       .log = base.log,
                                                       .newLinkSweeper = std::move(sweepers)});
  }
  std::unique_ptr<RoutesStep> routesStep(std::shared_ptr<engine::Engine> e) const {
    std::shared_ptr<engine::RouteReporter> routes(e, e->Routes());
    return std::make_unique<RoutesStep>(RoutesStep::Deps{.routes = routes, .status = status, .log = base.log});
  }
  std::unique_ptr<AgentUpdateStep> agentUpdateStep(std::shared_ptr<AgentUpdater> updater, engine::Kind kind,
                                                   std::string version) const {
    return std::make_unique<AgentUpdateStep>(Context::Background(), AgentUpdateStep::Deps{.client = base.client,
                                                                                          .updater = std::move(updater),
                                                                                          .ident = base.ident,
                                                                                          .kind = kind,
                                                                                          .version = std::move(version),
                                                                                          .now = env.now,
                                                                                          .log = base.log,
                                                                                          .newTicker = env.newTicker});
  }

  // Every step in the agent's order; the reconcile step stays reachable
  // through `reconcile`.
  std::vector<std::unique_ptr<PollStep>> allSteps(LinkSweeperFactory sweepers = {}) {
    std::vector<std::unique_ptr<PollStep>> steps;
    steps.push_back(std::make_unique<BreakGlassStep>(eng, base.ident, base.log));
    steps.push_back(std::make_unique<MaintenanceStep>(maintenanceDepsFor(eng)));
    steps.push_back(agentUpdateStep(nullptr, eng->EngineKind(), "1.0.0"));
    auto rec = reconcileStep(eng);
    reconcile = rec.get();
    steps.push_back(std::move(rec));
    steps.push_back(linksStep(eng, std::move(sweepers)));
    steps.push_back(routesStep(eng));
    return steps;
  }
  std::unique_ptr<AgentLoop> makeLoop(config::Config cfg, LinkSweeperFactory sweepers = {}) {
    return std::make_unique<AgentLoop>(std::move(cfg), base, env, allSteps(std::move(sweepers)));
  }

  // ---- Desired states ----

  // A break-glass token naming that standby, signed with the release key.
  testkit::Envelope breakGlassToken(const std::string& standby) const {
    testkit::BreakGlassToken t;
    t.PairingID = "pair-1";
    t.StandbyInstallationID = standby;
    t.ReleaseSecretHash = testkit::ReleaseSecretHash("salt", "secret");
    return signer.SignBreakGlassToken(t);
  }

  // The desired state the platform serves.
  void serve(const std::string& hash, const std::vector<testkit::Envelope>& envs, json extra = json::object()) {
    json j = extra;
    j["revisionHash"] = hash;
    j["installations"] = json::array();
    for (auto& e : envs) j["installations"].push_back(envelopeJSON(e));
    platform.SetDesiredState(j.dump());
  }
  // The same, verified as a poll verifies it, without the platform.
  VerifiedState verified(const std::string& hash, const std::vector<testkit::Envelope>& envs) const {
    transport::DesiredState d;
    d.RevisionHash = hash;
    for (auto& e : envs) d.Installations.push_back({e.Document, e.Signature});
    return verifiedOf(std::move(d));
  }
  VerifiedState verifiedOf(transport::DesiredState d) const {
    return verifyDesiredState(std::move(d), ident.PlatformReleaseKey, ops::verifyEnvelope);
  }

  Duration jitter{0};
  std::shared_ptr<routingEngine> eng;
  Foundation base;
  LoopEnv env;
  ReconcileStep* reconcile = nullptr;  // of the last allSteps
};

}  // namespace tavrin::agentloop
