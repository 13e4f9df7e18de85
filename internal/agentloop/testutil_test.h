// Helpers of the agent loop's tests: a steerable clock and tickers, a log
// recorder, engines that record what they are asked, and a fixture that
// builds the loop's parts and steps over the fake platform.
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
#include "internal/agentloop/status.h"
#include "internal/agentloop/step_agentupdate.h"
#include "internal/agentloop/step_breakglass.h"
#include "internal/agentloop/step_links.h"
#include "internal/agentloop/step_maintenance.h"
#include "internal/agentloop/step_reconcile.h"
#include "internal/agentloop/step_routes.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "testing/fakeplatform/fake_platform.h"
#include "testing/signer/signer.h"

namespace tavrin::agentloop {

using json = nlohmann::json;
using namespace std::chrono_literals;

// ---- Time ----

class fakeClock {
 public:
  // Nanoseconds live in a shared atomic, so every copy of a fakeClock reads and moves the same
  // counter. A copy held by an advancingTicker therefore moves time for the fixture and for every
  // NowFunc already handed out. The clock starts at a fixed nonzero instant.
  fakeClock() : ns_(std::make_shared<std::atomic<int64_t>>(int64_t(1767323045) * 1000000000)) {}
  // The returned function captures the shared counter rather than this, so it stays usable after
  // this fakeClock is gone and sees every later advance.
  NowFunc func() const {
    auto n = ns_;
    return [n] { return TimePoint(Duration(n->load())); };
  }
  TimePoint now() const { return TimePoint(Duration(ns_->load())); }
  // This is const because it changes only the shared counter. A negative duration moves time back.
  void advance(Duration d) const { ns_->fetch_add(d.count()); }

 private:
  std::shared_ptr<std::atomic<int64_t>> ns_;
};

// A ticker the test drives: tick() hands one tick to the waiting task and
// returns once that task has handled it and waits again.
class tickSource {
 public:
  // Counts one more issued tick and wakes the waiting task. It returns only when that tick has
  // been taken and the task has come back into wait(), so the task's work for the tick is done by
  // then. If no task ever calls wait(), this blocks forever.
  void tick() {
    std::unique_lock<std::mutex> lk(mu_);
    ++issued_;
    cv_.notify_all();
    // Both conditions are needed. Checking taken_ >= issued_ alone would hold right after wait()
    // took the tick, before the task did its work; waiting_ turns true again only when the task
    // re-enters wait().
    cv_.wait(lk, [&] { return taken_ >= issued_ && waiting_; });
  }
  // Waits until the ticker's task waits for a tick.
  void awaitWaiting() {
    // Lets a test hold off until the task is idle in wait(), for example before reading what the
    // task's previous round produced.
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return waiting_; });
  }
  // The OnDone callback wakes the condition variable when the context ends. It takes mu_ first, so
  // the wake cannot fall between the predicate check below and the sleep. reg is kept until wait()
  // returns.
  bool wait(const Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lk(mu_);
    waiting_ = true;
    cv_.notify_all();
    // Wakes for a pending tick (issued_ > taken_) or for an ended context.
    cv_.wait(lk, [&] { return issued_ > taken_ || ctx.Done(); });
    waiting_ = false;
    // An ended context wins even when a tick is pending, and that tick stays counted as issued but
    // not taken.
    if (ctx.Done()) return false;
    ++taken_;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // issued_ counts ticks handed out by tick(), and taken_ counts ticks consumed by wait(). Their
  // difference is the number of pending ticks.
  int64_t issued_ = 0, taken_ = 0;
  // This is true only while a task is blocked inside wait(). tick() and awaitWaiting() use it to
  // tell that the task is idle again.
  bool waiting_ = false;
};

// Adapts a tickSource to the ticker interface. The source is shared, so the test keeps driving it
// while the loop or a step owns the ticker.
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
  // Sleeps in hour-long pieces until Sleep reports that the context ended, so it never reports a
  // tick and its result is always false.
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
  // Never blocks. Each tick moves the shared clock by d_ first, so code reading the clock sees
  // exactly one interval pass per tick. For example, with d_ = 30s three Waits move the clock on
  // by 90s. An ended context stops it without moving the clock.
  bool Wait(const Context& ctx) override {
    if (ctx.Done()) return false;
    clock_.advance(d_);
    return true;
  }

 private:
  // A copy of the fixture's clock that shares its counter, so the advances made here show up there
  // too.
  fakeClock clock_;
  Duration d_;
};

// ---- Logs ----

struct logLine {
  log::Level level;
  std::string msg;
  // Holds the handler's bound attributes plus the record's own, all rendered as text. A record
  // attribute replaces a bound one with the same key.
  std::map<std::string, std::string> attrs;
};

// Copies of a logCapture share one store. Every logger it hands out, and every logger derived from
// those through WithAttrs, appends to that same store.
class logCapture {
 public:
  logCapture() : shared_(std::make_shared<store>()) {}

  log::Logger logger() const {
    // Each call builds a new handler with no bound attributes, writing to the same store.
    return log::Logger(std::make_shared<handler>(shared_, std::map<std::string, std::string>{}));
  }

  // Returns a copy taken under the lock, so callers can iterate without holding the mutex while
  // loggers keep writing.
  std::vector<logLine> lines() const {
    std::lock_guard<std::mutex> lk(shared_->mu);
    return shared_->lines;
  }
  // Matches the message exactly. Attributes and level are ignored here.
  std::vector<logLine> with(std::string_view msg) const {
    std::vector<logLine> out;
    for (auto& l : lines()) {
      if (l.msg == msg) out.push_back(l);
    }
    return out;
  }
  size_t count(std::string_view msg) const { return with(msg).size(); }
  // True if at least one line with this message was logged at exactly this level. A line at a
  // higher level does not count.
  bool has(log::Level level, std::string_view msg) const {
    for (auto& l : with(msg)) {
      if (l.level == level) return true;
    }
    return false;
  }
  // This is const because the store is shared. It drops the lines of every copy and every logger
  // at once.
  void clear() const {
    std::lock_guard<std::mutex> lk(shared_->mu);
    shared_->lines.clear();
  }

 private:
  // The state shared by the capture and all its handlers. The lines vector is read and written
  // only under mu.
  struct store {
    std::mutex mu;
    std::vector<logLine> lines;
  };
  class handler final : public log::Handler {
   public:
    // bound_ holds the attributes added through WithAttrs, and they are copied into every record
    // this handler stores.
    handler(std::shared_ptr<store> s, std::map<std::string, std::string> bound)
        : s_(std::move(s)), bound_(std::move(bound)) {}
    // Debug records are dropped like the process logger drops them.
    bool Enabled(const Context&, log::Level l) const override { return l >= log::Level::Info; }
    // Starts each line from the bound attributes, overlays the record's attributes, and appends
    // the line under the store's lock. It always reports success.
    Status Handle(const Context&, const log::Record& rec) override {
      logLine line{rec.level, rec.message, bound_};
      for (const auto& a : rec.attrs) line.attrs[a.key] = a.value.Text();
      std::lock_guard<std::mutex> lk(s_->mu);
      s_->lines.push_back(std::move(line));
      return {};
    }
    // Returns a new handler over the same store with the merged attributes and leaves this handler
    // unchanged. Later attributes replace earlier ones with the same key.
    std::shared_ptr<log::Handler> WithAttrs(const std::vector<log::Attr>& attrs) const override {
      auto b = bound_;
      for (const auto& a : attrs) b[a.key] = a.value.Text();
      return std::make_shared<handler>(s_, std::move(b));
    }

   private:
    std::shared_ptr<store> s_;
    std::map<std::string, std::string> bound_;
  };
  std::shared_ptr<store> shared_;
};

// ---- Engines ----

// Records every apply and answers from a script; offers no route query.
class recordingEngine : public engine::Engine {
 public:
  // root_ is the state root. Install directories are derived under it per installation.
  explicit recordingEngine(std::string root) : root_(std::move(root)) {}

  engine::Kind EngineKind() const override { return kind; }

  // Records the revision before asking the script, and with no script it answers a default
  // ApplyResult. onApply runs while mu_ is held, and std::mutex is not recursive, so a script must
  // not call applied(), appliedIDs() or clearApplied().
  engine::ApplyResult Apply(const Context&, const revision::Revision& rev) override {
    std::lock_guard<std::mutex> lk(mu_);
    applied_.push_back(rev);
    return onApply ? onApply(rev) : engine::ApplyResult{};
  }
  // The bundle directory is the install directory joined with the version. For example, a revision
  // at version "1.0.0" maps to "<install dir>/1.0.0".
  std::string BundleDir(const revision::Revision& rev) const override { return fs::Join(InstallDir(rev), rev.Version); }
  Bytes EncryptionKey() const override { return encKey; }
  // The environment holds a single entry, INSTALLATION, set to the revision's installation ID.
  Result<std::map<std::string, std::string>> Env(const revision::Revision& rev) override {
    return std::map<std::string, std::string>{{"INSTALLATION", rev.InstallationID}};
  }
  Status FenceAppTier(const Context&, const revision::Revision&) override { return {}; }
  // Answers false whatever Apply has recorded.
  bool HasApplied(const revision::Revision&) const override { return false; }
  std::string InstallDir(const revision::Revision& rev) const override {
    return engine::InstallDirUnder(root_, rev.InstallationID);
  }
  std::vector<std::string> KnownInstallations() const override { return known; }
  engine::ProgressSink* ProgressSink() const override { return nullptr; }
  engine::ApplyResult PromoteFull(const Context&, const revision::Revision&) override { return {}; }
  Status PullImage(const Context&, const std::string&) override { return {}; }
  Status RegistryLogin(const Context&, const revision::Revision&) override { return {}; }
  Result<std::vector<engine::ServiceInfo>> ServiceStates(const Context&, const revision::Revision&,
                                                         const std::string&) override {
    return std::vector<engine::ServiceInfo>{};
  }
  // Stages nothing on disk and only names the directory that BundleDir derives.
  Result<std::string> StageBundle(const Context&, const revision::Revision& rev) override { return BundleDir(rev); }
  std::string StateRoot() const override { return root_; }

  std::vector<revision::Revision> applied() const {
    std::lock_guard<std::mutex> lk(mu_);
    return applied_;
  }
  // IDs in apply order, with repeats kept.
  std::vector<std::string> appliedIDs() const {
    std::vector<std::string> out;
    for (auto& r : applied()) out.push_back(r.InstallationID);
    return out;
  }
  void clearApplied() {
    std::lock_guard<std::mutex> lk(mu_);
    applied_.clear();
  }

  // The script answering Apply. The public fields below are set by tests and returned as they
  // stand by the matching overrides.
  std::function<engine::ApplyResult(const revision::Revision&)> onApply;
  engine::Kind kind = engine::Kind::Compose;
  std::vector<std::string> known;
  Bytes encKey;

 private:
  std::string root_;
  // Marked mutable so that the const applied() can lock it.
  mutable std::mutex mu_;
  std::vector<revision::Revision> applied_;
};

// Also answers route queries from a script.
class routingEngine : public recordingEngine, public engine::RouteReporter {
 public:
  using recordingEngine::recordingEngine;
  // Returns itself, so a shared_ptr aliased from this engine's Routes() is non-null.
  engine::RouteReporter* Routes() override { return this; }
  Result<std::optional<std::vector<transport::RouteStatus>>> RouteStates(const Context&,
                                                                         const revision::Revision& rev) override {
    // Counts every query, whether or not a script is set. With no script the answer is a
    // successful empty optional.
    ++routeQueries;
    return onRoutes ? onRoutes(rev) : Result<std::optional<std::vector<transport::RouteStatus>>>(std::nullopt);
  }
  std::function<Result<std::optional<std::vector<transport::RouteStatus>>>(const revision::Revision&)> onRoutes;
  // Atomic so that a test can read the count while the loop's thread queries.
  std::atomic<int> routeQueries{0};
};

// A cluster engine: routes and the operator's link states.
class clusterEngine : public routingEngine, public engine::LinkStateReporter {
 public:
  using routingEngine::routingEngine;
  engine::LinkStateReporter* OperatorLinks() override { return this; }
  // Records the installation of each query in call order. With no script it answers a successful
  // empty list.
  Result<std::vector<engine::LinkReport>> LinkStates(const Context&, const revision::Revision& rev) override {
    linkQueries.push_back(rev.InstallationID);
    return onLinks ? onLinks(rev) : Result<std::vector<engine::LinkReport>>(std::vector<engine::LinkReport>{});
  }
  std::function<Result<std::vector<engine::LinkReport>>(const revision::Revision&)> onLinks;
  std::vector<std::string> linkQueries;
};

// ---- Revisions ----

inline revision::Revision composeRev(const std::string& id, const std::string& revId, std::string action = "APPLY") {
  // Derived fields follow the IDs. composeRev("i1", "r1") gives Hash "h-r1", InstallationName
  // "name-i1", app "app", version "1.0.0", and a compose package named "bundle.zip".
  revision::Revision r;
  r.RevisionID = revId;
  r.Hash = "h-" + revId;
  r.InstallationID = id;
  r.InstallationName = "name-" + id;
  r.App = "app";
  r.Version = "1.0.0";
  r.Package.Compose = revision::ComposePackage{"bundle.zip", "", ""};
  r.Action = std::move(action);
  return r;
}

// Same fields as composeRev, but the compose package is cleared so that only the K8s package is
// set.
inline revision::Revision k8sRev(const std::string& id, const std::string& revId, std::string action = "APPLY") {
  revision::Revision r = composeRev(id, revId, std::move(action));
  r.Package.Compose.reset();
  r.Package.K8s = revision::K8sPackage{"bundle.zip", "", ""};
  return r;
}

// The shape of one entry in a served desired state's "installations" array.
inline json envelopeJSON(const testkit::Envelope& e) {
  return json{{"document", e.Document}, {"signature", e.Signature}};
}

// ---- Fixture ----

// The loop's parts over the fake platform, an identity that pins the
// signer's release key, a fake clock and a recorded log; the steps built
// from them as the agent's wiring builds them.
class loopFixture : public ::testing::Test {
 protected:
  // The platform starts first because the server ID and base URL come from it. The identity pins
  // the signer's public key as the release key, so envelopes signed by signer verify, and the
  // platform is given the agent's public key derived from the identity's private key.
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(platform.Start(&err)) << err;
    dir = fs::MakeTempDir("tavrin-agentloop-").value();
    ident = identity::Generate().value();
    ident.ServerID = platform.ServerID();
    ident.PlatformReleaseKey = signer.PublicKey();
    platform.SetAgentPublicKey(crypto::Ed25519PublicKey(ident.PrivateKey));
    // The default engine is rooted at the fixture's temporary directory.
    eng = std::make_shared<routingEngine>(dir);

    auto client = std::make_shared<transport::Client>(platform.BaseURL());
    client->SetIdentity(ident.ServerID, ident.PrivateKey);
    base.client = client;
    base.ident = std::make_shared<const identity::Identity>(ident);
    // Metrics and env.now both read the fake clock, so advancing it moves both.
    base.meter = telemetry::New("", {}, clock.func());
    base.log = logs.logger();
    statuses = std::make_shared<statusLedger>();
    status = std::make_shared<statusReporter>(base.client, statuses);
    removed = std::make_shared<removedLedger>(fs::Join(dir, "removed"));
    env.now = clock.func();
    // Answers the fixture's jitter value clamped to one nanosecond below max, keeping it inside
    // systemJitter's [0, max) range. For example, jitter = 5s with max = 2s gives 2s - 1ns, and
    // the default jitter of 0 gives zero for any max above zero.
    env.jitter = [this](Duration max) { return std::min(jitter, max - Duration(1)); };
    env.detect = [](const config::Config&) { return transport::Capabilities{}; };
    // By default tickers never tick, so a step's periodic work runs only if a test swaps in
    // another factory.
    env.newTicker = [](Duration) { return std::make_unique<idleTicker>(); };
  }
  // Releases the client, logger and status objects, then stops the platform. The temporary
  // directory is removed and any error from that is ignored.
  void TearDown() override {
    base = {};
    statuses.reset();
    status.reset();
    platform.Stop();
    (void)fs::RemoveAll(dir);
  }

  // ---- The steps over the fixture's parts ----

  std::unique_ptr<ReconcileStep> reconcileStep(std::shared_ptr<engine::Engine> e) const {
    // The aliasing constructor shares e's ownership while pointing at its route reporter, so the
    // reporter lives exactly as long as the engine.
    std::shared_ptr<engine::RouteReporter> routes(e, e->Routes());
    // One engine serves as both the engine and the store.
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
  // The maintenance handlers' parts; capability detection gives an empty
  // record.
  maintenanceDeps maintenanceDepsFor(std::shared_ptr<engine::Engine> e) const {
    // Capability detection is fixed to an empty record, and the engine is moved in.
    return maintenanceDeps{.client = base.client,
                           .engine = std::move(e),
                           .ident = base.ident,
                           .status = status,
                           .meter = base.meter,
                           .detect = [](const std::string&) { return checks::Capabilities{}; },
                           .log = base.log};
  }
  std::unique_ptr<LinksStep> linksStep(std::shared_ptr<engine::Engine> e, linkSweeperFactory sweepers = {}) const {
    // Same aliasing as reconcileStep, over the engine's operator link reporter.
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
  std::unique_ptr<AgentUpdateStep> agentUpdateStep(std::shared_ptr<agentUpdater> updater, engine::Kind kind,
                                                   std::string version) const {
    // Built on a background context, with the fixture's ticker factory, clock and identity.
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
  std::vector<std::unique_ptr<PollStep>> allSteps(linkSweeperFactory sweepers = {}) {
    // Each call builds fresh steps over eng. The reconcile pointer is valid only while the
    // returned vector, or the loop that takes it, keeps that step.
    std::vector<std::unique_ptr<PollStep>> steps;
    steps.push_back(std::make_unique<BreakGlassStep>(eng, base.ident, base.log));
    steps.push_back(std::make_unique<MaintenanceStep>(maintenanceDepsFor(eng)));
    // No updater is given, and the agent reports version "1.0.0" with eng's kind.
    steps.push_back(agentUpdateStep(nullptr, eng->EngineKind(), "1.0.0"));
    auto rec = reconcileStep(eng);
    reconcile = rec.get();
    steps.push_back(std::move(rec));
    steps.push_back(linksStep(eng, std::move(sweepers)));
    steps.push_back(routesStep(eng));
    return steps;
  }
  std::unique_ptr<agentLoop> makeLoop(config::Config cfg, linkSweeperFactory sweepers = {}) {
    // Builds a new set of steps for each loop, which also repoints reconcile at the new reconcile
    // step.
    return std::make_unique<agentLoop>(std::move(cfg), base, env, allSteps(std::move(sweepers)));
  }

  // ---- Desired states ----

  // A break-glass token naming that standby, signed with the release key.
  testkit::Envelope breakGlassToken(const std::string& standby) const {
    // The pairing ID and the release secret hash come from fixed values. The token is signed by
    // signer, whose public key the identity pins, so it verifies.
    testkit::BreakGlassToken t;
    t.PairingID = "pair-1";
    t.StandbyInstallationID = standby;
    t.ReleaseSecretHash = testkit::ReleaseSecretHash("salt", "secret");
    return signer.SignBreakGlassToken(t);
  }

  // The desired state the platform serves.
  void serve(const std::string& hash, const std::vector<testkit::Envelope>& envs, json extra = json::object()) {
    // Extra keys are kept, but "revisionHash" and "installations" are always overwritten. An extra
    // {"revisionHash": "x"} ends up holding hash.
    json j = extra;
    j["revisionHash"] = hash;
    j["installations"] = json::array();
    for (auto& e : envs) j["installations"].push_back(envelopeJSON(e));
    platform.SetDesiredState(j.dump());
  }
  // The same, verified as a poll verifies it, without the platform.
  VerifiedState verified(const std::string& hash, const std::vector<testkit::Envelope>& envs) const {
    // Builds the desired state directly and runs the same verification against the identity's
    // pinned release key.
    transport::DesiredState d;
    d.RevisionHash = hash;
    for (auto& e : envs) d.Installations.push_back({e.Document, e.Signature});
    return verifiedOf(std::move(d));
  }
  VerifiedState verifiedOf(transport::DesiredState d) const {
    return verifyDesiredState(std::move(d), ident.PlatformReleaseKey, verifyEnvelope);
  }

  // The statuses posted for an installation, as JSON bodies.
  std::vector<json> statusesOf(const std::string& id) const {
    std::vector<json> out;
    // Bodies come in request order. json::parse throws if a body is not JSON.
    for (auto& r : platform.RequestsTo("POST", "/agent/v1/installations/" + id + "/status")) {
      out.push_back(json::parse(r.body));
    }
    return out;
  }
  std::vector<std::string> statesOf(const std::string& id) const {
    std::vector<std::string> out;
    // A status without "state" shows up as an empty string.
    for (auto& j : statusesOf(id)) out.push_back(j.value("state", ""));
    return out;
  }

  testkit::FakePlatform platform;
  testkit::Signer signer = testkit::Signer::Generate();
  identity::Identity ident;
  std::string dir;
  fakeClock clock;
  // The value env.jitter hands out before clamping. Tests set it to steer scheduling.
  Duration jitter{0};
  logCapture logs;
  // The engine that allSteps and makeLoop wire into every step.
  std::shared_ptr<routingEngine> eng;
  Foundation base;
  loopEnv env;
  std::shared_ptr<statusLedger> statuses;
  std::shared_ptr<statusReporter> status;
  std::shared_ptr<removedLedger> removed;
  ReconcileStep* reconcile = nullptr;  // of the last allSteps
};

}  // namespace tavrin::agentloop
