// Shared by this package's tests: a runtime whose answers the test sets, and
// short ways to run one built-in check.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "pkg/checks/builtin.h"
#include "pkg/checks/checks.h"

namespace tavrin::checks::testutil {

// Answers from fields the test sets; records what it was asked. Safe for the
// concurrent calls of a run.
class FakeRuntime : public Runtime {
 public:
  FakeRuntime() = default;
  explicit FakeRuntime(std::vector<ServiceState> states) : states_(std::move(states)) {}

  void SetStatesError(std::string text) {
    std::lock_guard<std::mutex> lk(mu_);
    statesErr_ = std::move(text);
  }
  void SetLoginError(std::string text) {
    std::lock_guard<std::mutex> lk(mu_);
    loginErr_ = std::move(text);
  }
  void SetPullError(std::string image, std::string text) {
    std::lock_guard<std::mutex> lk(mu_);
    pullErr_[std::move(image)] = std::move(text);
  }

  Status PullImage(const Context&, const std::string& image) override {
    std::lock_guard<std::mutex> lk(mu_);
    pulled_.push_back(image);
    if (auto it = pullErr_.find(image); it != pullErr_.end()) return Fail(it->second);
    return {};
  }
  Status RegistryLogin(const Context&, const std::string& host, const std::string& user) override {
    std::lock_guard<std::mutex> lk(mu_);
    logins_.emplace_back(host, user);
    if (loginErr_) return Fail(*loginErr_);
    return {};
  }
  Result<std::vector<ServiceState>> ServiceHealth(const Context&) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (statesErr_) return Fail(*statesErr_);
    return states_;
  }

  std::vector<std::string> Pulled() const {
    std::lock_guard<std::mutex> lk(mu_);
    return pulled_;
  }
  std::vector<std::pair<std::string, std::string>> Logins() const {
    std::lock_guard<std::mutex> lk(mu_);
    return logins_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<ServiceState> states_;
  std::optional<std::string> statesErr_;
  std::optional<std::string> loginErr_;
  std::map<std::string, std::string> pullErr_;
  std::vector<std::string> pulled_;
  std::vector<std::pair<std::string, std::string>> logins_;
};

// A runtime with those services.
inline std::shared_ptr<FakeRuntime> RuntimeWith(std::vector<ServiceState> states) {
  return std::make_shared<FakeRuntime>(std::move(states));
}
// A runtime whose service query fails with that text.
inline std::shared_ptr<FakeRuntime> FailingRuntime(std::string text) {
  auto rt = std::make_shared<FakeRuntime>();
  rt->SetStatesError(std::move(text));
  return rt;
}

inline ServiceState Svc(std::string name, std::string state, std::string health = {}, int exit = 0) {
  ServiceState s;
  s.Name = std::move(name);
  s.State = std::move(state);
  s.Health = std::move(health);
  s.ExitCode = exit;
  return s;
}

// The built-in check of that id from a fresh default registry.
inline CheckPtr Builtin(const std::string& id) {
  const Registry reg = Default();
  for (const CheckPtr& c : reg.Checks()) {
    if (c->ID() == id) return c;
  }
  ADD_FAILURE() << "no built-in check " << id;
  return nullptr;
}

// Runs the built-in check as itself; a check that is missing gives an empty
// result (and a test failure).
inline CheckResult RunBuiltin(const std::string& id, const CheckInput& in) {
  CheckPtr c = Builtin(id);
  if (!c) return {};
  return c->Run(Context::Background(), in);
}

// Params from a JSON object text, as prechecks.json would give them.
inline std::shared_ptr<const ParamMap> ParamsOf(const std::string& object) {
  auto m = std::make_shared<ParamMap>();
  const nlohmann::json j = nlohmann::json::parse(object);
  for (const auto& [k, v] : j.items()) (*m)[k] = v.dump();
  return m;
}

// A result's status, message and remediation, for compact comparisons.
struct Verdict {
  std::string status;
  std::string message;
  std::string remediation;
  bool operator==(const Verdict&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Verdict& v) {
    return os << "{" << v.status << ", \"" << v.message << "\", \"" << v.remediation << "\"}";
  }
};
inline Verdict VerdictOf(const CheckResult& r) { return {r.Status, r.Message, r.Remediation}; }

// A case of a check that judges the services the runtime reports.
struct StatesCase {
  std::string name;
  std::shared_ptr<FakeRuntime> runtime;  // null: no runtime
  Verdict want;
};

// Runs the built-in check on each case's runtime alone; every result names
// the check and its phase and carries a time.
inline void RunStatesCases(const std::string& id, std::string_view phase, const std::vector<StatesCase>& cases) {
  for (const StatesCase& c : cases) {
    CheckInput in;
    in.Runtime = c.runtime;
    const CheckResult r = RunBuiltin(id, in);
    EXPECT_EQ(VerdictOf(r), c.want) << id << ": " << c.name;
    EXPECT_EQ(r.ID, id);
    EXPECT_EQ(r.Phase, phase);
    EXPECT_NE(r.CheckedAt, TimePoint{});
  }
}

}  // namespace tavrin::checks::testutil
