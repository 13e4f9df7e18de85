// What the tests of the poll's operations share, and the agent loop's tests
// build on: a steerable clock, a log recorder, engines that record what they
// are asked, revisions, and a fixture of the fake platform with the identity,
// client and status reports over it.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agentloop/ops/host/registry.h"
#include "internal/agentloop/ops/maintenance.h"
#include "internal/agentloop/ops/status.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/time.h"
#include "internal/engine/engine.h"
#include "internal/identity/identity.h"
#include "internal/telemetry/telemetry.h"
#include "internal/transport/client.h"
#include "testing/fakeplatform/fake_platform.h"
#include "testing/signer/signer.h"

namespace tavrin::ops {

using json = nlohmann::json;
using namespace std::chrono_literals;

// ---- Time ----

class fakeClock {
 public:
  // The counter is shared through a shared_ptr, so every copy of the clock and every function from
  // func() reads and moves the same time. It holds Duration ticks and starts at a fixed nonzero
  // instant, so each test begins at the same time.
  fakeClock() : ns_(std::make_shared<std::atomic<int64_t>>(int64_t(1767323045) * 1000000000)) {}
  // The lambda captures the shared counter rather than this, so the returned function stays valid
  // after the clock object is gone and still sees later advance calls.
  NowFunc func() const {
    auto n = ns_;
    return [n] { return TimePoint(Duration(n->load())); };
  }
  TimePoint now() const { return TimePoint(Duration(ns_->load())); }
  // Const because only the shared counter changes. fetch_add lets several tasks advance at once;
  // advancing by 5s adds 5s's tick count, which every copy sees at once.
  void advance(Duration d) const { ns_->fetch_add(d.count()); }

 private:
  std::shared_ptr<std::atomic<int64_t>> ns_;
};

// ---- Logs ----

struct logLine {
  log::Level level;
  std::string msg;
  // Text of the handler's bound attributes, then the record's own; a record attribute overwrites a
  // bound one of the same key.
  std::map<std::string, std::string> attrs;
};

class logCapture {
 public:
  // One store behind every logger from logger() and every handler from WithAttrs, so lines() shows
  // what all of them wrote.
  logCapture() : shared_(std::make_shared<store>()) {}

  // Each call gives a logger with no bound attributes that writes into the shared store.
  log::Logger logger() const {
    return log::Logger(std::make_shared<handler>(shared_, std::map<std::string, std::string>{}));
  }

  // Returns a copy taken under the lock, so a test can walk it while other tasks keep logging.
  std::vector<logLine> lines() const {
    std::lock_guard<std::mutex> lk(shared_->mu);
    return shared_->lines;
  }
  // Matches the message exactly; attributes and level are not compared.
  std::vector<logLine> with(std::string_view msg) const {
    std::vector<logLine> out;
    for (auto& l : lines()) {
      if (l.msg == msg) out.push_back(l);
    }
    return out;
  }
  size_t count(std::string_view msg) const { return with(msg).size(); }
  // True if some line with exactly this message has exactly this level, not just a higher or lower
  // one.
  bool has(log::Level level, std::string_view msg) const {
    for (auto& l : with(msg)) {
      if (l.level == level) return true;
    }
    return false;
  }
  // Const because it empties only the shared store.
  void clear() const {
    std::lock_guard<std::mutex> lk(shared_->mu);
    shared_->lines.clear();
  }

 private:
  struct store {
    std::mutex mu;
    std::vector<logLine> lines;
  };
  class handler final : public log::Handler {
   public:
    handler(std::shared_ptr<store> s, std::map<std::string, std::string> bound)
        : s_(std::move(s)), bound_(std::move(bound)) {}
    // Debug records are dropped like the process logger drops them.
    bool Enabled(const Context&, log::Level l) const override { return l >= log::Level::Info; }
    // The line is built before the lock is taken; it starts from the bound attributes, then the
    // record's replace same-key entries, so bound id=a with record id=b stores id=b.
    Status Handle(const Context&, const log::Record& rec) override {
      logLine line{rec.level, rec.message, bound_};
      for (const auto& a : rec.attrs) line.attrs[a.key] = a.value.Text();
      std::lock_guard<std::mutex> lk(s_->mu);
      s_->lines.push_back(std::move(line));
      return {};
    }
    // Copies the bound map so the parent handler is unchanged, with later attributes winning. The
    // new handler writes to the same store.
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
  // The state root; each installation's directory comes from InstallDirUnder over it.
  explicit recordingEngine(std::string root) : root_(std::move(root)) {}

  engine::Kind EngineKind() const override { return kind; }

  // Records the revision in call order before consulting the script; with no onApply it answers a
  // default ApplyResult. onApply runs while mu_ is held, so it must not call applied() or
  // clearApplied().
  engine::ApplyResult Apply(const Context&, const revision::Revision& rev) override {
    std::lock_guard<std::mutex> lk(mu_);
    applied_.push_back(rev);
    return onApply ? onApply(rev) : engine::ApplyResult{};
  }
  // Joins the install directory with Version, so two revisions of one installation at the same
  // version share a bundle directory, as every composeRev at 1.0.0 does.
  std::string BundleDir(const revision::Revision& rev) const override { return fs::Join(InstallDir(rev), rev.Version); }
  Bytes EncryptionKey() const override { return encKey; }
  Result<std::map<std::string, std::string>> Env(const revision::Revision& rev) override {
    return std::map<std::string, std::string>{{"INSTALLATION", rev.InstallationID}};
  }
  Status FenceAppTier(const Context&, const revision::Revision&) override { return {}; }
  // Always false, whatever Apply has recorded.
  bool HasApplied(const revision::Revision&) const override { return false; }
  std::string InstallDir(const revision::Revision& rev) const override {
    return engine::InstallDirUnder(root_, rev.InstallationID);
  }
  // Returns `known` as the test set it; Apply does not add to it.
  std::vector<std::string> KnownInstallations() const override { return known; }
  engine::ProgressSink* ProgressSink() const override { return nullptr; }
  engine::ApplyResult PromoteFull(const Context&, const revision::Revision&) override { return {}; }
  Status PullImage(const Context&, const std::string&) override { return {}; }
  Status RegistryLogin(const Context&, const revision::Revision&) override { return {}; }
  Result<std::vector<engine::ServiceInfo>> ServiceStates(const Context&, const revision::Revision&,
                                                         const std::string&) override {
    return std::vector<engine::ServiceInfo>{};
  }
  // Writes nothing, and only names the directory a real stage would fill.
  Result<std::string> StageBundle(const Context&, const revision::Revision& rev) override { return BundleDir(rev); }
  std::string StateRoot() const override { return root_; }

  std::vector<revision::Revision> applied() const {
    std::lock_guard<std::mutex> lk(mu_);
    return applied_;
  }
  // In apply order, with repeats when an installation was applied more than once.
  std::vector<std::string> appliedIDs() const {
    std::vector<std::string> out;
    for (auto& r : applied()) out.push_back(r.InstallationID);
    return out;
  }
  void clearApplied() {
    std::lock_guard<std::mutex> lk(mu_);
    applied_.clear();
  }

  std::function<engine::ApplyResult(const revision::Revision&)> onApply;
  engine::Kind kind = engine::Kind::Compose;
  std::vector<std::string> known;
  Bytes encKey;

 private:
  std::string root_;
  mutable std::mutex mu_;
  std::vector<revision::Revision> applied_;
};

// Also answers route queries from a script.
class routingEngine : public recordingEngine, public engine::RouteReporter {
 public:
  using recordingEngine::recordingEngine;
  // Returns this, so callers can build an aliasing shared_ptr to the reporter that keeps the
  // engine alive.
  engine::RouteReporter* Routes() override { return this; }
  Result<std::optional<std::vector<transport::RouteStatus>>> RouteStates(const Context&,
                                                                         const revision::Revision& rev) override {
    // Counted even without a script; with no onRoutes the answer is an empty optional rather than
    // an error.
    ++routeQueries;
    return onRoutes ? onRoutes(rev) : Result<std::optional<std::vector<transport::RouteStatus>>>(std::nullopt);
  }
  std::function<Result<std::optional<std::vector<transport::RouteStatus>>>(const revision::Revision&)> onRoutes;
  std::atomic<int> routeQueries{0};
};

// A cluster engine: routes and the operator's link states.
class clusterEngine : public routingEngine, public engine::LinkStateReporter {
 public:
  using routingEngine::routingEngine;
  engine::LinkStateReporter* OperatorLinks() override { return this; }
  // Appends the installation of each query in call order before consulting the script; with no
  // onLinks it answers an empty list.
  Result<std::vector<engine::LinkReport>> LinkStates(const Context&, const revision::Revision& rev) override {
    linkQueries.push_back(rev.InstallationID);
    return onLinks ? onLinks(rev) : Result<std::vector<engine::LinkReport>>(std::vector<engine::LinkReport>{});
  }
  std::function<Result<std::vector<engine::LinkReport>>(const revision::Revision&)> onLinks;
  std::vector<std::string> linkQueries;
};

// ---- Revisions ----

inline revision::Revision composeRev(const std::string& id, const std::string& revId, std::string action = "APPLY") {
  // Fields follow the ids: id "i1" and revId "r1" give Hash "h-r1" and InstallationName "name-i1".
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

inline revision::Revision k8sRev(const std::string& id, const std::string& revId, std::string action = "APPLY") {
  revision::Revision r = composeRev(id, revId, std::move(action));
  // The compose package is cleared, so the revision carries only the k8s package.
  r.Package.Compose.reset();
  r.Package.K8s = revision::K8sPackage{"bundle.zip", "", ""};
  return r;
}

inline json envelopeJSON(const testkit::Envelope& e) {
  return json{{"document", e.Document}, {"signature", e.Signature}};
}

// ---- Fixture ----

// The fake platform, an identity that pins the signer's release key, a
// temporary state directory, a fake clock and a recorded log; the signed
// client, the meter and the status reports over them.
class platformFixture : public ::testing::Test {
 protected:
  // Order matters: the platform must be started before its ServerID and BaseURL are read; it is
  // then given the agent's public key, and the identity pins the signer's key as the release key.
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(platform.Start(&err)) << err;
    // A fresh temporary state directory for each test.
    dir = fs::MakeTempDir("tavrin-agentloop-").value();
    ident = identity::Generate().value();
    ident.ServerID = platform.ServerID();
    ident.PlatformReleaseKey = signer.PublicKey();
    platform.SetAgentPublicKey(crypto::Ed25519PublicKey(ident.PrivateKey));

    // Built non-const so its identity can be set, then kept only as a const pointer.
    auto signing = std::make_shared<transport::Client>(platform.BaseURL());
    signing->SetIdentity(ident.ServerID, ident.PrivateKey);
    client = signing;
    // A copy of ident taken now; later changes to ident do not reach sharedIdent.
    sharedIdent = std::make_shared<const identity::Identity>(ident);
    // The meter reads the fake clock, so advancing the clock moves its time too.
    meter = telemetry::New("", {}, clock.func());
    logger = logs.logger();
    statuses = std::make_shared<StatusLedger>();
    status = std::make_shared<StatusReporter>(client, statuses);
    // The ledger's file lies under the temporary directory, so TearDown's removal takes it with
    // the rest.
    removed = std::make_shared<RemovedLedger>(fs::Join(dir, "removed"));
  }
  // Shared parts are dropped before the platform stops; the directory is removed last and its
  // result is discarded.
  void TearDown() override {
    client.reset();
    sharedIdent.reset();
    meter.reset();
    statuses.reset();
    status.reset();
    platform.Stop();
    (void)fs::RemoveAll(dir);
  }

  // The maintenance handlers' parts over the engine; capability detection
  // gives an empty record, and DR operations go to the kinds of a compose
  // host, as on an agent wired for one.
  MaintenanceDeps maintenanceDepsFor(const std::shared_ptr<engine::Engine>& e) const {
    MaintenanceDeps d;
    d.client = client;
    d.drRegistry = host::Registry();
    d.ident = sharedIdent;
    d.status = status;
    d.meter = meter;
    // Every detection answers a default-constructed Capabilities, whatever the directory.
    d.detect = [](const std::string&) { return checks::Capabilities{}; };
    d.log = logger;
    return withEngine(std::move(d), e);
  }
  // The same parts with every view of the engine replaced.
  static MaintenanceDeps withEngine(MaintenanceDeps d, const std::shared_ptr<engine::Engine>& e) {
    // Every engine view is the same object e.
    d.applier = e;
    d.store = e;
    d.bundles = e;
    d.runtime = e;
    // An aliasing pointer: it shares ownership of e but points at e's sink; when ProgressSink()
    // returns nullptr, d.progress is null yet still holds e.
    d.progress = std::shared_ptr<engine::ProgressSink>(e, e->ProgressSink());
    d.drControl = e;
    return d;
  }

  // The statuses posted for an installation, as JSON bodies.
  std::vector<json> statusesOf(const std::string& id) const {
    std::vector<json> out;
    // Only POSTs to exactly this path, in request order; each body must parse as JSON or parse
    // throws.
    for (auto& r : platform.RequestsTo("POST", "/agent/v1/installations/" + id + "/status")) {
      out.push_back(json::parse(r.body));
    }
    return out;
  }
  std::vector<std::string> statesOf(const std::string& id) const {
    std::vector<std::string> out;
    // A body without "state" gives an empty entry, so positions still match statusesOf.
    for (auto& j : statusesOf(id)) out.push_back(j.value("state", ""));
    return out;
  }

  testkit::FakePlatform platform;
  // A fresh signing key for each fixture instance; ident pins its public key in SetUp.
  testkit::Signer signer = testkit::Signer::Generate();
  identity::Identity ident;
  std::string dir;
  fakeClock clock;
  logCapture logs;
  std::shared_ptr<const transport::Client> client;
  std::shared_ptr<const identity::Identity> sharedIdent;
  std::shared_ptr<telemetry::Meter> meter;
  log::Logger logger;
  std::shared_ptr<StatusLedger> statuses;
  std::shared_ptr<StatusReporter> status;
  // Set in SetUp and left in place by TearDown, as is the logger.
  std::shared_ptr<RemovedLedger> removed;
};

}  // namespace tavrin::ops
