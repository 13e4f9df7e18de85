// A gate that threads of the code under test wait at until the test opens
// it, with a safety limit so that a failing test never hangs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/base/context.h"

namespace tavrin::testkit {

class Gate {
 public:
  static constexpr Duration kLimit = std::chrono::seconds(10);

  // Lets every waiter through, now and later.
  void Open();
  // Marks the gate as reached, then waits until it is open, at most `limit`;
  // whether it opened.
  bool Wait(Duration limit = kLimit);
  // Waits until a thread has reached the gate, at most `limit`; whether one
  // did.
  bool WaitReached(Duration limit = kLimit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool open_ = false;
};

}  // namespace tavrin::testkit
