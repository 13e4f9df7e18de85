#include "pkg/checks/runner.h"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/base/task.h"
#include "internal/base/time.h"
#include "pkg/checks/builtin.h"

namespace tavrin::checks {

namespace {

// Where a check's body leaves its one result. Owned jointly by the body and
// the task waiting for it, so a body that is abandoned can still put its late
// result here after the runner has returned; putting never waits.
struct mailbox {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<CheckResult> result;  // guarded by mu
  bool ended = false;                 // guarded by mu: the check's context ended

  void put(CheckResult r) {
    std::lock_guard<std::mutex> lk(mu);
    if (!result) result = std::move(r);
    cv.notify_all();
  }
  void end() {
    std::lock_guard<std::mutex> lk(mu);
    ended = true;
    cv.notify_all();
  }
  // The result, or none when the context ended first.
  std::optional<CheckResult> wait() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [this] { return result.has_value() || ended; });
    return std::move(result);
  }
};

std::string exceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

CheckResult runOne(const Context& ctx, const CheckPtr& check, const CheckInput& shared, Duration timeout) {
  auto [cctx, cancel] = WithTimeout(ctx, timeout);
  auto box = std::make_shared<mailbox>();
  // The body owns everything it touches: the check, its own copy of the
  // input (whose runtime and params are shared pointers), the mailbox and
  // its context.
  auto body = [check, in = shared, box](const Context& bctx) mutable {
    CheckResult r;
    try {
      r = check->Run(bctx, std::move(in));
    } catch (...) {
      r = detail::errored(*check, fmt::format("check panicked: {}", exceptionText(std::current_exception())));
    }
    box->put(std::move(r));
  };
  std::jthread thread;
  try {
    thread = StartTask(cctx, std::move(body));
  } catch (const std::system_error& e) {
    cancel();
    return detail::errored(*check, fmt::format("check could not start: {}", e.what()));
  }
  std::optional<CheckResult> got;
  {
    Context::Registration reg = cctx.OnDone([box] { box->end(); });
    got = box->wait();
  }
  const std::optional<Error> why = got ? std::nullopt : cctx.Err();
  // Whatever happened, a body still running sees its context end.
  cancel();
  if (!got) {
    // The one place where a check's body is left running: it overran its
    // limit or the caller gave up, and waiting for it would hold up the
    // caller and the process's exit. It owns everything it uses (the check,
    // its copy of the input with the runtime and params, the mailbox, and
    // its context, which has ended), so nothing is freed under it; its late
    // result goes into the mailbox that nobody reads any more, and all of it
    // goes when the body returns.
    thread.detach();
    return detail::errored(*check, "check timed out: " + why.value_or(ErrCanceled).Text());
  }
  thread.join();
  CheckResult r = std::move(*got);
  r.ID = check->ID();
  r.Name = check->Name();
  r.Phase = check->Phase();
  if (r.Status.empty()) return detail::errored(*check, "check returned no status");
  if (r.CheckedAt == TimePoint{}) r.CheckedAt = SystemNow();
  return r;
}

std::vector<CheckResult> runAll(const Context& ctx, const std::vector<CheckPtr>& checks, const CheckInput& in,
                                Duration timeout) {
  std::vector<CheckResult> results(checks.size());
  if (checks.empty()) return results;
  std::vector<std::jthread> tasks;
  tasks.reserve(checks.size());
  for (size_t i = 0; i < checks.size(); ++i) {
    // Each task writes only its own slot; the slots are read after every
    // task has been joined.
    try {
      tasks.push_back(
          StartTask(ctx, [&, i](const Context& tctx) { results[i] = runOne(tctx, checks[i], in, timeout); }));
    } catch (const std::system_error& e) {
      results[i] = detail::errored(*checks[i], fmt::format("check could not start: {}", e.what()));
    }
  }
  // Joined here, not by the destructors, which would first cancel the tasks.
  for (std::jthread& t : tasks) t.join();
  return results;
}

}  // namespace

Runner NewRunner(Registry registry, Duration timeout) {
  Runner r;
  r.Registry = std::move(registry);
  r.Timeout = timeout;
  return r;
}

std::vector<CheckResult> Runner::Run(const Context& ctx, std::string_view phase, std::string_view op,
                                     const CheckInput& in) const {
  return RunSelected(ctx, Registry.Select(phase, op), in);
}

std::vector<CheckResult> Runner::RunIDs(const Context& ctx, std::string_view phase, const std::vector<std::string>& ids,
                                        const CheckInput& in) const {
  return RunSelected(ctx, Registry.SelectIDs(phase, ids), in);
}

std::vector<CheckResult> Runner::RunSelected(const Context& ctx, const std::vector<CheckPtr>& checks,
                                             const CheckInput& in) const {
  return runAll(ctx, checks, in, Timeout > Duration::zero() ? Timeout : kDefaultCheckTimeout);
}

}  // namespace tavrin::checks
