// Fakes shared by the link package's tests: a recording reporter and
// handler, a scripted docker client, recording and real-running tool
// containers, a log that keeps its records, and builders of link records.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/link/manager.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/testutil/links.h"
#include "testing/testutil/tempdir.h"

namespace tavrin::link::testutil {

// Keeps every status it is given; refuses those that `refuse` says.
class RecordingReporter final : public Reporter {
 public:
  struct Sent {
    std::string LinkID;
    StatusReport Status;
  };
  Status PostLinkStatus(const Context&, const std::string& linkID, const StatusReport& report) override {
    std::lock_guard<std::mutex> lk(mu);
    sent.push_back({linkID, report});
    if (refuse && refuse(report)) return Fail("platform refused the report");
    return {};
  }
  // "ROLE STATE" of each report, in order.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.Status.Role + " " + s.Status.State);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu);
    sent.clear();
  }

  mutable std::mutex mu;
  std::vector<Sent> sent;
  std::function<bool(const StatusReport&)> refuse;
};

// A handler that records its calls and answers as told.
class RecordingHandler final : public Handler {
 public:
  struct Call {
    std::string Op;  // "apply" or "revoke"
    Request Req;
  };
  struct Book {
    std::mutex mu;
    std::vector<Call> calls;
    std::optional<Error> applyError;
    std::optional<Error> revokeError;
    ApplyResult result;
  };

  RecordingHandler(std::string name, std::shared_ptr<Book> book) : name_(std::move(name)), book_(std::move(book)) {}

  Result<ApplyResult> Apply(const Context&, const Request& req) const override {
    std::lock_guard<std::mutex> lk(book_->mu);
    book_->calls.push_back({"apply", req});
    if (book_->applyError) return Fail(*book_->applyError);
    return book_->result;
  }
  std::string Kind() const override { return "test/kind"; }
  std::string Name() const override { return name_; }
  Status Revoke(const Context&, const Request& req) const override {
    std::lock_guard<std::mutex> lk(book_->mu);
    book_->calls.push_back({"revoke", req});
    if (book_->revokeError) return Fail(*book_->revokeError);
    return {};
  }
  std::string Role() const override { return "any"; }

 private:
  std::string name_;
  std::shared_ptr<Book> book_;
};

// A docker client that records each argument list and answers from rules:
// the first rule whose prefix matches the call, else success without output.
class ScriptedDocker {
 public:
  struct Rule {
    std::vector<std::string> prefix;
    std::string out;
    int exit = 0;  // non-zero fails the call
  };

  dockercli::Func Func() {
    return [this](const Context&, const dockercli::Call& call) {
      std::lock_guard<std::mutex> lk(mu_);
      calls_.push_back(call.Args);
      dockercli::Outcome o;
      for (const Rule& r : rules_) {
        if (call.Args.size() < r.prefix.size() || !std::equal(r.prefix.begin(), r.prefix.end(), call.Args.begin())) {
          continue;
        }
        o.Printed.Out = r.out;
        if (r.exit != 0) o.Exit = tavrin::Fail(Error("exit status " + std::to_string(r.exit)));
        break;
      }
      return o;
    };
  }
  void On(Rule r) {
    std::lock_guard<std::mutex> lk(mu_);
    rules_.push_back(std::move(r));
  }
  // Each call's arguments joined by " ".
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(Join(c, " "));
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<std::vector<std::string>> calls_;
};

// A toolbox whose containers join a compose project's link network.
inline toolbox::Toolbox ComposeToolbox(std::string image, std::string network) {
  toolbox::Toolbox tb;
  tb.Image = std::move(image);
  tb.Net = "compose";
  tb.Network = std::move(network);
  return tb;
}

// Records each command of its toolbox instead of running it; the command at
// index `failAt` fails with `failure`.
struct RecordingToolbox {
  struct Ran {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string stdin_data;
  };

  RecordingToolbox(std::string image, std::string network) : image(std::move(image)), network(std::move(network)) {}

  toolbox::Toolbox Toolbox() {
    toolbox::Toolbox tb = ComposeToolbox(image, network);
    tb.Runner = [this](const Context&, const dockercli::Call& call) -> dockercli::Outcome {
      ran.push_back({call.Args, dockercli::EnvAssignments(call.Env), call.Stdin.value_or("")});
      if (static_cast<int>(ran.size()) - 1 == failAt) return {.Exit = Fail(failure)};
      return {};
    };
    return tb;
  }

  std::string image;
  std::string network;
  std::vector<Ran> ran;
  int failAt = -1;
  std::string failure;
};

// A test whose fake docker runs each tool container's command on this
// machine; every other docker command succeeds quietly.
class ToolsRunHere : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok());
    fake.SetScenario({.exec_run = true});
  }

  // A provider request against a server of this machine, administered as
  // `admin`, for the link user `cred`; the toolbox's client runs here.
  static Request serverRequestTo(const std::string& host, int port, Credential admin, Credential cred,
                                 revision::JSONObject params, toolbox::Toolbox tb) {
    Request req;
    req.LinkID = "lnk-real";
    req.Role = "PROVIDER";
    req.ConnectHost = host;
    req.Endpoint.Port = port;
    req.Admin = std::move(admin);
    req.Credential = std::move(cred);
    req.Params = std::move(params);
    req.Toolbox = std::move(tb);
    return req;
  }

  fakedocker::FakeDocker fake;
};

// A log handler that keeps every record at every level.
class CapturingLog final : public log::Handler {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<log::Record> records;
  };
  CapturingLog() : shared_(std::make_shared<Shared>()) {}
  bool Enabled(const Context&, log::Level) const override { return true; }
  Status Handle(const Context&, const log::Record& rec) override {
    std::lock_guard<std::mutex> lk(shared_->mu);
    shared_->records.push_back(rec);
    return {};
  }
  std::shared_ptr<log::Handler> WithAttrs(const std::vector<log::Attr>&) const override {
    return std::make_shared<CapturingLog>(*this);
  }
  // "LEVEL msg k=v ..." of each record.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lk(shared_->mu);
    std::vector<std::string> out;
    for (const auto& r : shared_->records) {
      std::string line = log::LevelName(r.level) + " " + r.message;
      for (const auto& a : r.attrs) line += " " + a.key + "=" + a.value.Text();
      out.push_back(line);
    }
    return out;
  }
  std::string All() const { return Join(Lines(), "\n"); }

 private:
  std::shared_ptr<Shared> shared_;
};

using ::tavrin::testkit::TempDir;

inline revision::RawJSON raw(std::string text) { return revision::RawJSON{std::move(text)}; }

// One change to a good request and the error Apply must then fail with.
struct Refusal {
  std::string name;
  std::function<void(Request&)> change;
  std::string want;
};

// Applies each row's change to a fresh request; Apply must fail with the
// row's text.
template <class H>
void ExpectRefusals(const H& handler, const std::function<Request()>& request, const std::vector<Refusal>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Request req = request();
    row.change(req);
    auto res = handler.Apply(Context::Background(), req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), row.want);
  }
}

// One row of a handler's failure table: how the row spoils the stand-in or
// the request, and the error Apply must fail with.
template <class Fake>
struct ApplyFailure {
  std::string name;
  std::function<void(Fake&, Request&)> setup;
  std::string want;  // the whole text, or its start when `prefix`
  bool prefix = false;
  std::optional<size_t> wantCalls{};  // how many requests the stand-in saw; unset: not checked
};

// Runs each row against the stand-in, reset first, and a fresh request;
// `after` adds the checks a table makes of every row.
template <class Fake, class H>
void ExpectApplyFailures(const Context& ctx, const H& handler, Fake& fake, const std::function<Request()>& request,
                         const std::vector<ApplyFailure<Fake>>& rows,
                         const std::function<void(const Error&)>& after = {}) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake.Reset();
    Request req = request();
    row.setup(fake, req);
    auto res = handler.Apply(ctx, req);
    ASSERT_FALSE(res);
    if (row.prefix) {
      EXPECT_THAT(res.error().Text(), ::testing::StartsWith(row.want));
    } else {
      EXPECT_EQ(res.error().Text(), row.want);
    }
    if (row.wantCalls) {
      EXPECT_EQ(fake.Lines().size(), *row.wantCalls);
    }
    if (after) after(res.error());
  }
}

}  // namespace tavrin::link::testutil
