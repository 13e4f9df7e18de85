/*
 * Implements contexts as a chain of shared state nodes, where each derived context points to its
 * parent. Value nodes carry one key and value; cancellable nodes carry the error, a condition
 * variable and the OnDone callbacks. Err, Sleep and OnDone act on the nearest cancellable node up
 * the chain. WithDeadline registers each new node on its parent so that cancellation flows
 * downward, and hands a node's own deadline to one shared timer thread that cancels the node when
 * the deadline passes. WithSignals turns a signal into cancellation through a pipe and a watcher
 * thread.
 */
#include "internal/base/context.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin {
namespace detail {

using SteadyTime = std::chrono::steady_clock::time_point;

// The mutex guards err, callbacks, next_id, running_id and running_thread; these are only used on
// nodes with cancellable set, since cancelNode skips all other nodes.
struct CtxState : std::enable_shared_from_this<CtxState> {
  std::shared_ptr<CtxState> parent;
  std::optional<SteadyTime> deadline;  // earliest along the chain
  const void* key = nullptr;           // value node when set
  std::shared_ptr<const void> value;
  bool cancellable = false;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;  // set once when cancelled
  std::map<unsigned long, std::function<void()>> callbacks;
  unsigned long next_id = 1;
  unsigned long running_id = 0;  // the callback being run by cancel(), if any
  // Set by cancel() so that a Registration destroyed from inside a callback, on the cancelling
  // thread itself, does not wait for its own callback and deadlock.
  std::thread::id running_thread;
  Context::Registration parent_reg;  // our registration on the nearest cancellable ancestor

  // The nearest ancestor (or self) that can be cancelled, or nullptr.
  CtxState* cancelNode() {
    // Starts at the receiver itself, so a value node stacked on a WithCancel node resolves to that
    // WithCancel node.
    for (CtxState* s = this; s != nullptr; s = s->parent.get()) {
      if (s->cancellable) return s;
    }
    return nullptr;
  }

  void cancel(const Error& why) {
    std::unique_lock<std::mutex> lk(mu);
    // Only the first cancellation counts: err is never reset, so Err keeps returning the first
    // reason.
    if (err) return;
    err = why;
    // Waiters in Sleep are woken before any callback runs, so a slow callback does not delay them.
    cv.notify_all();
    // Callbacks run one by one outside the lock; a registration dropped
    // meanwhile is skipped, and one whose callback is running waits for it.
    running_thread = std::this_thread::get_id();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      // Taking begin() each time runs the callbacks in ascending id order, which is registration
      // order.
      running_id = it->first;
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      lk.unlock();
      fn();
      lk.lock();
      running_id = 0;
      // Wakes Registration destructors that are waiting for running_id to move off their id.
      cv.notify_all();
    }
  }
};

}  // namespace detail

using detail::CtxState;

Context Context::Background() {
  // This node is not cancellable and has no deadline, so cancelNode returns nullptr for it and for
  // any context that has no cancellable ancestor.
  static const std::shared_ptr<CtxState> bg = std::make_shared<CtxState>();
  return Context(bg);
}

std::optional<Error> Context::Err() const {
  // A stored cancellation error wins over the deadline check. The clock check below reports expiry
  // even before the timer thread has cancelled the node.
  if (CtxState* c = s_->cancelNode()) {
    std::lock_guard<std::mutex> lk(c->mu);
    if (c->err) return c->err;
  }
  if (s_->deadline && std::chrono::steady_clock::now() >= *s_->deadline) return ErrDeadlineExceeded;
  return std::nullopt;
}

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const { return s_->deadline; }

bool Context::Sleep(Duration d) const {
  auto until = std::chrono::steady_clock::now() + d;
  bool cut = false;
  // cut records that the deadline shortened the wait, so reaching it counts as the context ending.
  // For example, Sleep(10s) with a deadline 50ms away waits 50ms and returns false.
  if (s_->deadline && *s_->deadline < until) {
    until = *s_->deadline;
    cut = true;
  }
  CtxState* c = s_->cancelNode();
  if (c == nullptr) {
    std::this_thread::sleep_until(until);
    return !cut;
  }
  std::unique_lock<std::mutex> lk(c->mu);
  // The predicate is true only when err is set, either at entry or on a wake-up before until, and
  // that case returns false.
  if (c->cv.wait_until(lk, until, [c] { return c->err.has_value(); })) return false;
  return !cut;
}

Context::Registration::~Registration() {
  // An id of 0 marks an empty or moved-from handle, or a callback that already ran at
  // registration.
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::unique_lock<std::mutex> lk(s->mu);
    s->callbacks.erase(id_);
    // Erasing first keeps cancel() from picking the callback up later. If the callback is already
    // running on another thread, this waits for it to finish; on the cancelling thread itself it
    // cannot wait.
    if (s->running_thread != std::this_thread::get_id()) {
      s->cv.wait(lk, [&] { return s->running_id != id_; });
    }
  }
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // The previous registration goes out through its destructor at the end of this scope, so
    // assigning over a handle unregisters the old callback and may wait for it.
    Registration old(std::move(*this));  // dropped at the end of this scope
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  CtxState* c = s_->cancelNode();
  // With no cancellable node, the handle stays empty and fn is never run.
  if (c == nullptr) return reg;  // never cancelled
  {
    std::lock_guard<std::mutex> lk(c->mu);
    // Checking err and inserting under the same lock means no callback can slip in after cancel()
    // has drained the map; ids start at 1, so 0 stays free for empty handles.
    if (!c->err) {
      reg.id_ = c->next_id++;
      reg.state_ = c->shared_from_this();
      c->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  // fn runs on the caller's thread, outside the lock, and the returned handle stays empty.
  fn();
  return reg;
}

std::shared_ptr<const void> Context::valueOf(const void* key) const {
  // The first match from the receiver upward wins, so an inner value shadows an outer one with the
  // same key; returns nullptr if no node has the key.
  for (CtxState* s = s_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key) return s->value;
  }
  return nullptr;
}

Context Context::withValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> v) {
  auto s = std::make_shared<CtxState>();
  s->parent = parent.s_;
  // The deadline is copied onto the value node so that Deadline and Err need no walk up the chain.
  s->deadline = parent.s_->deadline;
  s->key = key;
  s->value = std::move(v);
  return Context(s);
}

namespace {

// One timer task cancels contexts whose deadline passes, so that OnDone
// callbacks (killing a child, aborting a transfer) fire without a waiter. It
// is stopped and joined when the process exits.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer t;
    return t;
  }
  void Add(detail::SteadyTime when, std::weak_ptr<CtxState> st) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      queue_.emplace(when, std::move(st));
    }
    cv_.notify_one();
  }

 private:
  // thread_ is declared last, so the loop starts only after the mutex, condition variable and
  // queue exist.
  DeadlineTimer() : thread_([this](std::stop_token stop) { loop(stop); }) {}
  void loop(const std::stop_token& stop) {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stop.stop_requested()) {
      if (queue_.empty()) {
        // Waits until an entry is queued or a stop is requested.
        cv_.wait(lk, stop, [this] { return !queue_.empty(); });
        continue;
      }
      auto it = queue_.begin();
      if (std::chrono::steady_clock::now() < it->first) {
        const auto when = it->first;
        // Wakes at the earliest deadline, or sooner if Add queues an even earlier one that becomes
        // the new begin().
        cv_.wait_until(lk, stop, when, [this, when] { return !queue_.empty() && queue_.begin()->first < when; });
        continue;
      }
      // The weak pointer means a context dropped before its deadline is not kept alive; lock()
      // then fails and the entry is skipped. Unlocking around cancel lets callbacks call Add
      // without deadlocking.
      std::weak_ptr<CtxState> weak = std::move(it->second);
      queue_.erase(it);
      lk.unlock();
      if (auto st = weak.lock()) st->cancel(ErrDeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<detail::SteadyTime, std::weak_ptr<CtxState>> queue_;
  std::jthread thread_;  // last: stopped and joined before the fields above go
};

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  // The maximum time point means "no deadline of its own", so the new context only inherits the
  // parent's deadline.
  return WithDeadline(parent, std::chrono::steady_clock::time_point::max());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, std::chrono::steady_clock::time_point deadline) {
  auto s = std::make_shared<CtxState>();
  s->parent = parent.s_;
  s->cancellable = true;
  s->deadline = parent.s_->deadline;
  // The earlier deadline wins: with a parent at 10s, a request for 30s keeps 10s and a request for
  // 5s gives 5s.
  if (deadline != std::chrono::steady_clock::time_point::max() && (!s->deadline || deadline < *s->deadline)) {
    s->deadline = deadline;
  }
  std::weak_ptr<CtxState> weak = s;
  // Cancellation of the parent reaches us; the registration ends with us.
  s->parent_reg = parent.OnDone([weak, parent] {
    if (auto st = weak.lock()) st->cancel(parent.Err().value_or(ErrCanceled));
  });
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) st->cancel(ErrCanceled);
  };
  Context ctx(s);
  // Only a deadline set by this node goes to the timer; an inherited one is enforced by the
  // ancestor that set it, whose cancellation reaches this node through parent_reg.
  if (s->deadline && s->deadline != parent.s_->deadline) DeadlineTimer::Get().Add(*s->deadline, weak);
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

namespace {

// The write end of the pipe for the live WithSignals, or -1 when there is none; it is atomic so
// the handler can read it without a lock.
std::atomic<int> g_sig_pipe_w{-1};

extern "C" void onSignal(int) {
  int fd = g_sig_pipe_w.load();
  if (fd >= 0) {
    char b = 1;
    // The handler only writes a single byte, which is async-signal-safe.
    Discard(::write(fd, &b, 1), "nothing can be done about it inside a signal handler");
  }
}

}  // namespace

std::pair<Context, CancelFunc> WithSignals(const Context& parent, std::initializer_list<int> signals) {
  auto [ctx, cancel] = WithCancel(parent);
  int fds[2];
  // If the pipe cannot be made, this returns a plain cancellable context, with its cancel function
  // in place of the release function and no handlers installed.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {ctx, cancel};
  // This replaces any earlier write end, which is why only one such context may be live at a time.
  g_sig_pipe_w.store(fds[1]);
  std::vector<int> sigs(signals);
  for (int sig : sigs) {
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
  // The watcher ends when a signal arrives or when the handling is released
  // (closing the pipe's write end wakes it); the last holder of the release
  // function joins it.
  struct watch {
    int wfd;
    std::vector<int> sigs;
    CancelFunc cancel;
    std::mutex mu;
    bool released = false;
    std::jthread thread;
    void release() {
      {
        std::lock_guard<std::mutex> lk(mu);
        if (released) return;
        released = true;
        // Defaults are restored and the handler's fd cleared before the write end is closed, so
        // the handler stops using it first.
        for (int sig : sigs) ::signal(sig, SIG_DFL);
        g_sig_pipe_w.store(-1);
        ::close(wfd);
      }
      // cancel runs outside the lock because it runs the context's callbacks.
      cancel();
    }
    ~watch() {
      release();
      // Joining a thread from itself is not allowed, so that case is skipped.
      if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
  };
  auto w = std::make_shared<watch>(fds[1], std::move(sigs), cancel);
  const int rfd = fds[0];
  // The watcher captures only rfd and cancel, not w, so the lifetime of watch is set by the copies
  // of the release function.
  w->thread = std::jthread([rfd, cancel] {
    char b;
    // Retries reads interrupted by a signal; the read ends on a byte (a signal arrived) or on EOF
    // (release closed the write end).
    while (::read(rfd, &b, 1) < 0 && errno == EINTR) {
    }
    cancel();
    ::close(rfd);
  });
  // Copies of release share w; when the last copy goes, ~watch releases again, which does nothing
  // the second time, and joins.
  CancelFunc release = [w] {
    w->release();
    if (w->thread.get_id() != std::this_thread::get_id() && w->thread.joinable()) w->thread.join();
  };
  return {ctx, release};
}

}  // namespace tavrin
