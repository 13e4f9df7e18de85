/*
 * Tests the runner with checks whose behaviour is a test function, often one that blocks on a Gate
 * while ignoring its context. The tests cover one result per check in list order whatever a check
 * does, and concurrency shown by overruns finishing in about one limit. They also cover abandoned
 * bodies living on with their own data after the run and its owners are gone, ending by caller
 * cancel or deadline, the default limit, and empty selections. Gates are opened only after timing,
 * so abandoned bodies can finish.
 */
#include "pkg/checks/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/base/task.h"
#include "internal/base/time.h"
#include "pkg/checks/fixtures_test.h"
#include "testing/testutil/gate.h"

namespace tavrin::checks {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testkit::Gate;
using testutil::FakeRuntime;
using testutil::Svc;

// Matches the remediation errored puts on every result the runner makes itself.
constexpr const char* kRunnerRemedy = "The check itself could not complete; resolve the underlying error and retry.";

using RunFn = std::function<CheckResult(const Context&, const CheckInput&)>;

// A check whose behaviour is the test's function.
class FuncCheck : public Check {
 public:
  FuncCheck(std::string id, RunFn fn, std::string phase = "PRE")
      : id_(std::move(id)), phase_(std::move(phase)), fn_(std::move(fn)) {}
  bool AppliesTo(std::string_view) const override { return true; }
  std::string ID() const override { return id_; }
  std::string Name() const override { return "Name of " + id_; }
  std::string Phase() const override { return phase_; }
  CheckResult Run(const Context& ctx, CheckInput in) const override { return fn_(ctx, in); }

 private:
  std::string id_;
  std::string phase_;
  RunFn fn_;
};

CheckPtr funcCheck(std::string id, RunFn fn, std::string phase = "PRE") {
  return std::make_shared<const FuncCheck>(std::move(id), std::move(fn), std::move(phase));
}

// Leaves ID, Name, Phase and CheckedAt at their defaults, for the runner to fill in.
CheckResult answer(std::string status, std::string message) {
  CheckResult r;
  r.Status = std::move(status);
  r.Message = std::move(message);
  return r;
}

// Blocks, ignoring its context, until the gate opens: an overrunning check.
RunFn blockUntil(std::shared_ptr<Gate> entered, std::shared_ptr<Gate> gate) {
  // entered tells the test the body has started. The ten-second wait bounds how long an abandoned
  // body lingers if a test never opens the gate.
  return [entered, gate](const Context&, const CheckInput&) {
    entered->Open();
    gate->Wait(10s);
    return answer("SUCCESS", "too late");
  };
}

TEST(Runner, OneResultPerCheckInListOrder) {
  const TimePoint stamped = FromUnixSeconds(1700000000);
  auto gateA = std::make_shared<Gate>();
  auto gateB = std::make_shared<Gate>();
  auto entered = std::make_shared<Gate>();
  // Covers each outcome runOne handles: an answer with every field set, an overrun, a
  // std::exception, a non-std throw, a missing status, a missing time, and a second overrun.
  std::vector<CheckPtr> list = {
      funcCheck("answers",
                [stamped](const Context&, const CheckInput& in) {
                  // The id, name and phase set here are overwritten from the check; the
                  // remediation and time are kept.
                  CheckResult r = answer("WARN", "saw " + in.InstallationID);
                  r.ID = "other-id";
                  r.Name = "Other";
                  r.Phase = "POST";
                  r.Remediation = "do this";
                  r.CheckedAt = stamped;
                  return r;
                }),
      funcCheck("sleeps", blockUntil(entered, gateA)),
      funcCheck("throws", [](const Context&, const CheckInput&) -> CheckResult { throw std::runtime_error("boom"); }),
      funcCheck("throws-other", [](const Context&, const CheckInput&) -> CheckResult { throw 42; }),
      funcCheck(
          "no-status", [](const Context&, const CheckInput&) { return answer("", "forgot"); }, "POST"),
      funcCheck("no-time", [](const Context&, const CheckInput&) { return answer("SUCCESS", "fine"); }),
      funcCheck("sleeps-too", blockUntil(std::make_shared<Gate>(), gateB)),
  };
  CheckInput in;
  in.InstallationID = "inst-1";
  const Runner runner = NewRunner(Registry(), 300ms);
  const TimePoint before = SystemNow();
  const auto start = Clock::now();
  const std::vector<CheckResult> got = runner.RunSelected(Context::Background(), list, in);
  const auto elapsed = Clock::now() - start;
  const TimePoint after = SystemNow();
  gateA->Open();
  gateB->Open();

  // The overrunning checks were given up at the limit.
  EXPECT_GE(elapsed, 300ms);
  // Two overruns of 300 ms each finish under 1500 ms because they run at the same time, not one
  // after the other.
  EXPECT_LT(elapsed, 1500ms);
  ASSERT_EQ(got.size(), list.size());
  // Every result, the runner's own included, carries the check's id, name and phase, so the POST
  // check no-status still reports POST.
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(got[i].ID, list[i]->ID()) << i;
    EXPECT_EQ(got[i].Name, list[i]->Name()) << i;
    EXPECT_EQ(got[i].Phase, list[i]->Phase()) << i;
  }
  struct Want {
    std::string status, message, remediation;
  };
  // throws reports what() from its std::exception. Throwing 42 is not one, so its text is the
  // fallback.
  const Want want[] = {
      {"WARN", "saw inst-1", "do this"},
      {"FAILED", "check timed out: context deadline exceeded", kRunnerRemedy},
      {"FAILED", "check panicked: boom", kRunnerRemedy},
      {"FAILED", "check panicked: unknown exception", kRunnerRemedy},
      {"FAILED", "check returned no status", kRunnerRemedy},
      {"SUCCESS", "fine", ""},
      {"FAILED", "check timed out: context deadline exceeded", kRunnerRemedy},
  };
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(got[i].Status, want[i].status) << i;
    EXPECT_EQ(got[i].Message, want[i].message) << i;
    EXPECT_EQ(got[i].Remediation, want[i].remediation) << i;
  }
  // A result's own time stays; a missing one, and the runner's own results,
  // get the time of the run.
  EXPECT_EQ(got[0].CheckedAt, stamped);
  // Entries from index 1 on all got times inside the run: no-time left its time unset, and the
  // rest were made by errored.
  for (size_t i = 1; i < list.size(); ++i) {
    EXPECT_GE(got[i].CheckedAt, before) << i;
    EXPECT_LE(got[i].CheckedAt, after) << i;
  }
}

// Checks run side by side: a list of overrunning checks takes about one
// limit, not the sum of them.
TEST(Runner, ManyOverrunningChecksTakeOneLimit) {
  auto gate = std::make_shared<Gate>();
  std::vector<CheckPtr> list;
  for (int i = 0; i < 8; ++i)
    list.push_back(funcCheck("slow-" + std::to_string(i), blockUntil(std::make_shared<Gate>(), gate)));
  const auto start = Clock::now();
  auto got = NewRunner(Registry(), 200ms).RunSelected(Context::Background(), list, CheckInput{});
  const auto elapsed = Clock::now() - start;
  gate->Open();
  ASSERT_EQ(got.size(), list.size());
  for (const CheckResult& r : got) EXPECT_EQ(r.Message, "check timed out: context deadline exceeded");
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 1s);
}

TEST(Runner, CompletionOrderDoesNotChangeResultOrder) {
  auto firstDone = std::make_shared<Gate>();
  std::vector<CheckPtr> list = {
      funcCheck("late",
                [firstDone](const Context&, const CheckInput&) {
                  // late cannot finish before early opens the gate, so the checks complete in
                  // reverse list order.
                  firstDone->Wait(5s);
                  return answer("SUCCESS", "late");
                }),
      funcCheck("early",
                [firstDone](const Context&, const CheckInput&) {
                  firstDone->Open();
                  return answer("WARN", "early");
                }),
  };
  auto got = NewRunner(Registry(), 5s).RunSelected(Context::Background(), list, CheckInput{});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Message, "late");
  EXPECT_EQ(got[1].Message, "early");
}

// An abandoned check keeps running after the runner, its registry, the list
// and the caller's input are gone; what it uses is its own.
TEST(Runner, AbandonedCheckOutlivesTheRunOnItsOwnData) {
  auto entered = std::make_shared<Gate>();
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<Gate>();
  auto seen = std::make_shared<std::string>();
  std::vector<CheckResult> got;
  {
    Registry reg;
    // Captures only shared pointers, so the body's own copies keep the gates and seen alive after
    // this scope.
    reg.Register(funcCheck("lingers", [=](const Context& ctx, const CheckInput& in) {
      entered->Open();
      gate->Wait(10s);
      // After the run: the context has ended, the input and runtime are
      // still whole.
      auto states = in.Runtime->ServiceHealth(ctx);
      *seen = in.InstallationID + " " + (ctx.Done() ? "ended" : "live") + " " +
              (states ? states->at(0).Name : states.error().Text());
      finished->Open();
      return answer("SUCCESS", "late");
    }));
    // The input and runner live on the heap and are destroyed at the end of the block, while the
    // body still runs.
    auto in = std::make_unique<CheckInput>();
    in->InstallationID = "inst-9";
    in->Runtime = std::make_shared<FakeRuntime>(std::vector<ServiceState>{Svc("web", "running")});
    auto runner = std::make_unique<Runner>(NewRunner(std::move(reg), 100ms));
    // unknown matches no registered check, so SelectIDs drops it and only one result comes back.
    got = runner->RunIDs(Context::Background(), "PRE", {"lingers", "unknown"}, *in);
    // Waits until the body has started, so the abandoned body is really running when the block
    // ends.
    EXPECT_TRUE(entered->Wait(10s));
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Message, "check timed out: context deadline exceeded");
  gate->Open();
  ASSERT_TRUE(finished->Wait(10s));
  // ended shows the body's own context had ended when it was given up. web shows the runtime it
  // holds is still whole.
  EXPECT_EQ(*seen, "inst-9 ended web");
}

TEST(Runner, CancellingTheCallerEndsEveryUnfinishedCheck) {
  auto entered1 = std::make_shared<Gate>();
  auto entered2 = std::make_shared<Gate>();
  auto gate = std::make_shared<Gate>();
  std::vector<CheckPtr> list = {
      funcCheck("hangs-1", blockUntil(entered1, gate)),
      funcCheck("hangs-2", blockUntil(entered2, gate)),
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<CheckResult> got;
  // RunSelected runs on another task, so this thread can wait for both checks to start before
  // cancelling.
  auto caller = StartTask(Context::Background(), [&, ctx = ctx](const Context&) {
    got = NewRunner(Registry(), 60s).RunSelected(ctx, list, CheckInput{});
  });
  ASSERT_TRUE(entered1->Wait(10s));
  ASSERT_TRUE(entered2->Wait(10s));
  const auto start = Clock::now();
  // Cancelling the caller's context ends each check's child context, so runOne stops waiting at
  // once instead of after the 60 s limit.
  cancel();
  caller.join();
  EXPECT_LT(Clock::now() - start, 2s);
  gate->Open();
  ASSERT_EQ(got.size(), 2u);
  for (const CheckResult& r : got) {
    EXPECT_EQ(testutil::VerdictOf(r),
              (testutil::Verdict{"FAILED", "check timed out: context canceled", kRunnerRemedy}));
  }
}

TEST(Runner, CallerDeadlineBeforeTheTimeout) {
  auto gate = std::make_shared<Gate>();
  // The caller's 150 ms deadline comes before the runner's 60 s limit, and the child context
  // inherits the earlier one.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 150ms);
  const auto start = Clock::now();
  auto got = NewRunner(Registry(), 60s)
                 .RunSelected(ctx, {funcCheck("hangs", blockUntil(std::make_shared<Gate>(), gate))}, CheckInput{});
  EXPECT_LT(Clock::now() - start, 2s);
  gate->Open();
  cancel();
  ASSERT_EQ(got.size(), 1u);
  // Reports a deadline, not a cancel, because the caller's context ended by its own deadline.
  EXPECT_EQ(got[0].Message, "check timed out: context deadline exceeded");
}

// A limit of zero or below means 90 s; the check sees it as its deadline.
TEST(Runner, DefaultTimeout) {
  // Zero and minus one second both fall back to 90 s; 7 s is used as given.
  for (Duration timeout : {Duration::zero(), Duration(-1s), Duration(7s)}) {
    auto deadline = std::make_shared<std::optional<Clock::time_point>>();
    auto check = funcCheck("d", [deadline](const Context& ctx, const CheckInput&) {
      *deadline = ctx.Deadline();
      return answer("SUCCESS", "ok");
    });
    const auto start = Clock::now();
    auto got = NewRunner(Registry(), timeout).RunSelected(Context::Background(), {check}, CheckInput{});
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(deadline->has_value());
    const Duration want = timeout > Duration::zero() ? timeout : Duration(90s);
    // The deadline is compared with start within one second either way, since runOne sets it just
    // after start.
    EXPECT_GE(**deadline - start, want - 1s);
    EXPECT_LE(**deadline - start, want + 1s);
  }
}

TEST(Runner, EmptyListAndSelections) {
  const Runner runner = NewRunner(Default(), 5s);
  auto none = runner.RunSelected(Context::Background(), {}, CheckInput{});
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(runner.RunIDs(Context::Background(), "POST", {"registry-auth"}, CheckInput{}).empty());

  // The default registry for a RETRY precheck, no runtime and nothing
  // measured: each built-in answers for itself.
  auto pre = runner.Run(Context::Background(), "PRE", "RETRY", CheckInput{});
  // RETRY selects the five PRE built-ins whose op is "*".
  ASSERT_EQ(pre.size(), 5u);
  EXPECT_EQ(testutil::VerdictOf(pre[0]),
            (testutil::Verdict{"FAILED", "cannot inspect installation: no container client available", ""}));
  EXPECT_EQ(pre[1].Message, "could not determine free disk space");
  EXPECT_EQ(pre[4].Message, "no private image registry configured; nothing to authenticate");
  for (const CheckResult& r : pre) EXPECT_EQ(r.Phase, "PRE");
}

}  // namespace
}  // namespace tavrin::checks
