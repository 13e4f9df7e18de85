/*
 * Supplies the real clock-driven ticker and random jitter. A system ticker waits on the steady
 * clock along a fixed grid from its creation, and the jitter draws come from one process-wide
 * generator.
 */
#include "internal/agentloop/timing.h"

#include <algorithm>
#include <mutex>
#include <random>

namespace tavrin::agentloop {

namespace {

class systemTicker final : public ticker {
 public:
  // The interval is at least one Duration unit, so the catch-up division below never divides by
  // zero. The first tick falls one interval after creation.
  explicit systemTicker(Duration interval)
      : interval_(std::max(interval, Duration(1))), next_(std::chrono::steady_clock::now() + interval_) {}

  bool Wait(const Context& ctx) override {
    auto now = std::chrono::steady_clock::now();
    if (now < next_) {
      if (!ctx.Sleep(next_ - now)) return false;
    } else if (ctx.Done()) {
      return false;
    }
    // Ticks missed while the caller was busy collapse into this one.
    now = std::chrono::steady_clock::now();
    // Moves next_ to the first grid point after now. With interval 10s and now 25s past next_, it
    // adds (2 + 1) × 10s = 30s.
    if (next_ <= now) next_ += ((now - next_) / interval_ + 1) * interval_;
    return true;
  }

 private:
  Duration interval_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace

std::unique_ptr<ticker> newSystemTicker(Duration interval) { return std::make_unique<systemTicker>(interval); }

Duration systemJitter(Duration max) {
  if (max <= Duration::zero()) return Duration::zero();
  static std::mutex mu;
  // Seeded once and shared across calls; the mutex serialises draws.
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard<std::mutex> lk(mu);
  std::uniform_int_distribution<int64_t> dist(0, max.count() - 1);
  return Duration(dist(gen));
}

}  // namespace tavrin::agentloop
