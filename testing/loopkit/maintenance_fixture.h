// What the maintenance and install precheck tests share: an engine whose
// check-facing operations answer from a script and which records progress
// events, signed target revisions, and the posts of the fake platform.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/agentloop/ops/dr.h"
#include "internal/agentloop/ops/install_precheck.h"
#include "internal/agentloop/ops/maintenance.h"
#include "testing/loopkit/ops_fixture.h"

namespace tavrin::ops {

struct progressEvent {
  std::string installation, phase, service, level, message;
  bool operator==(const progressEvent&) const = default;
};

class recordingSink final : public engine::ProgressSink {
 public:
  void Emit(const std::string& installation, engine::Phase phase, const std::string& service, engine::Level level,
            const std::string& message) override {
    std::lock_guard<std::mutex> lk(mu_);
    events_.push_back(
        {installation, std::string(engine::PhaseName(phase)), service, std::string(engine::LevelName(level)), message});
  }
  std::vector<progressEvent> events() const {
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<progressEvent> events_;
};

// Answers the checks' engine operations from a script. Checks call it from
// several tasks at once.
class scriptedEngine : public routingEngine {
 public:
  using routingEngine::routingEngine;

  bool HasApplied(const revision::Revision& rev) const override {
    std::lock_guard<std::mutex> lk(smu_);
    return appliedBefore.contains(rev.InstallationID);
  }
  engine::ProgressSink* ProgressSink() const override { return withSink ? sink.get() : nullptr; }
  Status RegistryLogin(const Context& ctx, const revision::Revision& rev) override {
    ++logins;
    if (onLogin) return onLogin(ctx, rev);
    return {};
  }
  Status PullImage(const Context&, const std::string&) override {
    ++pulls;
    return {};
  }
  Result<std::vector<engine::ServiceInfo>> ServiceStates(const Context&, const revision::Revision&,
                                                         const std::string&) override {
    std::lock_guard<std::mutex> lk(smu_);
    return services;
  }
  Result<std::string> StageBundle(const Context&, const revision::Revision& rev) override {
    ++stages;
    std::lock_guard<std::mutex> lk(smu_);
    if (stageErr) return Fail(*stageErr);
    return BundleDir(rev);
  }

  void setServices(std::vector<engine::ServiceInfo> s) {
    std::lock_guard<std::mutex> lk(smu_);
    services = std::move(s);
  }
  void markApplied(const std::string& installation) {
    std::lock_guard<std::mutex> lk(smu_);
    appliedBefore.insert(installation);
  }
  // The registry refuses every login (kLoginFailure is the status message of
  // the install precheck then).
  void refuseLogins() {
    onLogin = [](const Context&, const revision::Revision&) {
      return Status(Fail("registry login failed for reg.example: unauthorized"));
    };
  }

  std::function<Status(const Context&, const revision::Revision&)> onLogin;
  std::optional<Error> stageErr;
  // Handed out once, like an engine's own sink.
  const std::shared_ptr<recordingSink> sink = std::make_shared<recordingSink>();
  bool withSink = true;
  std::atomic<int> logins{0}, pulls{0}, stages{0};

 private:
  mutable std::mutex smu_;
  std::vector<engine::ServiceInfo> services = {{"web", "running", "healthy", 0}};
  std::set<std::string> appliedBefore;
};

// The message of a failed install precheck of a revision whose registry auth
// names reg.example and bob, while the registry refuses logins.
inline constexpr const char* kLoginFailure =
    "pre-check failed: registry login failed for reg.example as bob: registry login failed for reg.example: "
    "unauthorized Check the registry URL and credentials, then retry.";

class maintenanceFixture : public platformFixture {
 protected:
  void SetUp() override {
    platformFixture::SetUp();
    engine_ = std::make_shared<scriptedEngine>(dir);
    deps = maintenanceDepsFor(engine_);
    deps.verify = [this](std::string_view doc, std::string_view sig, const Bytes& key) {
      ++opened;
      return verifyEnvelope(doc, sig, key);
    };
  }
  void TearDown() override {
    engine_.reset();
    deps = {};
    platformFixture::TearDown();
  }

  // A revision of the installation at that version; its hash follows the id.
  static revision::Revision revAt(const std::string& installation, const std::string& revId,
                                  const std::string& version) {
    revision::Revision r = composeRev(installation, revId);
    r.Version = version;
    return r;
  }
  transport::PendingMaintenance op(std::string id, std::string installation, std::string type, std::string phase,
                                   std::optional<revision::Revision> target = std::nullopt) const {
    transport::PendingMaintenance p;
    p.OpId = std::move(id);
    p.InstallationID = std::move(installation);
    p.Type = std::move(type);
    p.Phase = std::move(phase);
    if (target) {
      auto e = signer.SignRevision(*target);
      p.ToRevision = transport::RevisionEnvelope{e.Document, e.Signature};
    }
    return p;
  }
  // The prechecks.json of the staged bundle of a revision.
  void declare(const revision::Revision& rev, const std::string& text) const {
    const std::string bundle = engine_->BundleDir(rev);
    ASSERT_TRUE(fs::MkdirAll(bundle, 0700));
    ASSERT_TRUE(fs::WriteFile(fs::Join(bundle, "prechecks.json"), text, 0600));
  }

  std::vector<json> bodies(const std::string& path) const {
    std::vector<json> out;
    for (auto& r : platform.RequestsTo("POST", path)) out.push_back(json::parse(r.body));
    return out;
  }
  std::vector<json> prechecksOf(const std::string& opId) const {
    return bodies("/agent/v1/maintenance/" + opId + "/precheck");
  }
  std::vector<json> resultsOf(const std::string& opId) const {
    return bodies("/agent/v1/maintenance/" + opId + "/result");
  }
  static std::vector<std::string> ids(const json& report) {
    std::vector<std::string> out;
    for (auto& c : report["checks"]) out.push_back(c["id"]);
    return out;
  }
  std::optional<maintenanceMarker> marker(const std::string& opId) const {
    auto m = loadMarker(dir, opId);
    EXPECT_TRUE(m) << (m ? "" : m.error().Text());
    return m ? *m : std::nullopt;
  }

  std::shared_ptr<scriptedEngine> engine_;
  MaintenanceDeps deps;
  std::atomic<int> opened{0};
};

}  // namespace tavrin::ops
