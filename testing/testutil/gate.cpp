/*
 * One mutex and one condition variable hold both flags: Wait sets reached_ and wakes WaitReached,
 * and Open sets open_ and wakes Wait.
 */
#include "testing/testutil/gate.h"

namespace tavrin::testkit {

void Gate::Open() {
  std::lock_guard<std::mutex> lk(mu_);
  open_ = true;
  cv_.notify_all();
}

bool Gate::Wait(Duration limit) {
  std::unique_lock<std::mutex> lk(mu_);
  reached_ = true;
  cv_.notify_all();
  return cv_.wait_for(lk, limit, [this] { return open_; });
}

bool Gate::WaitReached(Duration limit) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, limit, [this] { return reached_; });
}

}  // namespace tavrin::testkit
