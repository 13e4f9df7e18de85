/*
 * Runs each name lookup on a thread of its own, so the owner can drop it before it ends. The
 * Lookup and its thread share a State: the thread passes the result to `done` under the mutex and
 * then sets `ended`, while the destructor clears `done` under the same mutex. A dropped lookup
 * whose thread is still running gives that thread to a process-wide list, which each new Lookup
 * and each Lingering call prunes of ended threads.
 */
#include "internal/httpc/lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

namespace tavrin::httpc::detail {

struct Lookup::State {
  std::mutex mu;
  Done done;  // guarded by mu; cleared when the lookup is dropped
  // Set only after `done` has run or been skipped and the lock is released, so a thread seen as
  // ended has nothing left to do but return.
  std::atomic<bool> ended{false};
};

namespace {

// Threads of dropped lookups that were still resolving.
class Lingerers {
 public:
  static Lingerers& Get() {
    static Lingerers l;
    return l;
  }
  void Keep(std::jthread t, std::function<bool()> ended) {
    std::lock_guard<std::mutex> lk(mu_);
    items_.push_back(Item{std::move(t), std::move(ended)});
  }
  // Joins the threads that have ended; none of them blocks.
  void Reap() {
    // The threads are joined when this vector is destroyed, after the lock is released, so Keep
    // and Size never wait on a join.
    std::vector<std::jthread> done;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (auto it = items_.begin(); it != items_.end();) {
        if (it->ended()) {
          done.push_back(std::move(it->thread));
          it = items_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  size_t Size() {
    std::lock_guard<std::mutex> lk(mu_);
    return items_.size();
  }

 private:
  struct Item {
    std::jthread thread;
    std::function<bool()> ended;
  };
  std::mutex mu_;
  std::vector<Item> items_;  // guarded by mu_
};

}  // namespace

Result<Endpoints> SystemResolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  // EAI_SYSTEM reports its cause through errno, not through gai_strerror.
  if (rc != 0) return Fail(rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(::gai_strerror(rc)));
  Endpoints out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    boost::asio::ip::tcp::endpoint ep;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(res);
  // An answer holding only non-IP families still counts as a failure.
  if (out.empty()) return Fail("no address");
  return out;
}

Lookup::Lookup(std::string host, uint16_t port, Done done, ResolveFn resolve) : state_(std::make_shared<State>()) {
  // Joins any lingering threads that have ended, so the list shrinks as lookups come and go.
  Lingerers::Get().Reap();
  state_->done = std::move(done);
  // The thread holds its own reference to the State, so it can outlive this Lookup.
  thread_ = std::jthread([state = state_, host = std::move(host), port, resolve = std::move(resolve)] {
    Result<Endpoints> r = resolve(host, port);
    {
      std::lock_guard<std::mutex> lk(state->mu);
      if (state->done) state->done(std::move(r));
      state->done = nullptr;
    }
    state->ended = true;
  });
}

Lookup::~Lookup() {
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    // Taking the lock waits out a `done` call already running on the thread.
    state_->done = nullptr;
  }
  if (state_->ended) return;  // the jthread joins at once
  // The thread is handed over unjoined; its `ended` flag tells Reap when a join will not block.
  Lingerers::Get().Keep(std::move(thread_), [state = state_] { return state->ended.load(); });
}

size_t Lookup::Lingering() {
  Lingerers::Get().Reap();
  return Lingerers::Get().Size();
}

}  // namespace tavrin::httpc::detail
