/*
 * Checks that a task's context ends both when its handle is dropped and when its parent is
 * canceled; the hour-long sleeps end only that way.
 */
#include "internal/base/task.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tavrin {
namespace {

TEST(TaskTest, DroppingTheHandleStopsAndJoinsTheTask) {
  std::atomic<bool> ended{false};
  {
    std::jthread t = StartTask(Context::Background(), [&](const Context& ctx) {
      while (ctx.Sleep(std::chrono::hours(1))) {
      }
      ended = true;
    });
  }
  // Leaving the block destroyed the jthread, which requested stop and then joined.
  EXPECT_TRUE(ended.load());
}

TEST(TaskTest, EndsWithItsParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  std::atomic<bool> canceled{false};
  std::jthread t = StartTask(parent, [&](const Context& ctx) {
    ctx.Sleep(std::chrono::hours(1));
    canceled = ctx.Err().has_value() && ctx.Err()->SameAs(ErrCanceled);
  });
  cancel();
  t.join();
  EXPECT_TRUE(canceled.load());
}

}  // namespace
}  // namespace tavrin
