// Cancellation context: cancel, deadline, signals and values, passed to every
// long operation. Cancelling a context cancels every context derived from it.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace tavrin {

using Duration = std::chrono::nanoseconds;

namespace detail {
struct CtxState;
}

// Identifies one kind of context value. Declare one static key per kind.
template <class T>
struct ContextKey {
  const void* id() const { return this; }
};

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // A context that is never cancelled and has no deadline or values.
  static Context Background();

  // None while the context is live; ErrCanceled or ErrDeadlineExceeded after.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }

  // The earliest deadline along the chain, if any.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // Blocks for up to `d`; returns early (false) when the context ends.
  // Returns true when the whole duration passed with the context live.
  bool Sleep(Duration d) const;

  // Runs `fn` once when the context ends (at once if it has already ended).
  // The registration is dropped when the returned handle is destroyed or
  // assigned over; dropping it waits for a call of `fn` that is under way on
  // another thread, so `fn` may use what the handle's owner holds.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    std::weak_ptr<detail::CtxState> state_;
    unsigned long id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  template <class T>
  std::shared_ptr<const T> Value(const ContextKey<T>& key) const {
    return std::static_pointer_cast<const T>(valueOf(key.id()));
  }

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, std::chrono::steady_clock::time_point);
  template <class T>
  friend Context WithValue(const Context&, const ContextKey<T>&, std::shared_ptr<const T>);
  friend std::pair<Context, CancelFunc> WithSignals(const Context&, std::initializer_list<int>);

  explicit Context(std::shared_ptr<detail::CtxState> s) : s_(std::move(s)) {}
  std::shared_ptr<const void> valueOf(const void* key) const;
  static Context withValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> v);
  std::shared_ptr<detail::CtxState> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, std::chrono::steady_clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, std::shared_ptr<const T> v) {
  return Context::withValueImpl(parent, key.id(), std::static_pointer_cast<const void>(std::move(v)));
}

// A context cancelled when the process receives one of the signals. The
// returned function releases the signal handling (restores the defaults) and
// cancels the context. Only one such context may be live at a time.
std::pair<Context, CancelFunc> WithSignals(const Context& parent, std::initializer_list<int> signals);

}  // namespace tavrin
