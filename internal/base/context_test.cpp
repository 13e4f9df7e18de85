/*
 * Tests context behaviour: cancellation flows down but not up, deadlines fire callbacks with no
 * waiter, and Sleep wakes on cancellation from another thread. They also cover dropped
 * registrations, value shadowing across cancel layers and cancellation by signal.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace tavrin {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  // Cancelling the child must leave the parent live.
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  // This child exists before the parent is cancelled, so the cancellation must reach it through
  // its registration, with ErrCanceled as the reason.
  auto [child2, cancel2] = WithCancel(parent);
  cancelParent();
  ASSERT_TRUE(child2.Err().has_value());
  EXPECT_TRUE(Is(*child2.Err(), ErrCanceled));
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineEndsContextAndFiresCallbacks) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnDone([&] { fired = true; });
  const auto start = std::chrono::steady_clock::now();
  // The 5s bound proves Sleep woke at the 50ms deadline rather than after 10s.
  EXPECT_FALSE(ctx.Sleep(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  // The callback runs on the timer thread, so this polls for up to 1s (200 rounds of 5ms).
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
  cancel();
}

TEST(Context, SleepWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_FALSE(ctx.Sleep(10s));
  t.join();
  auto [live, cancelLive] = WithCancel(Context::Background());
  // A live context sleeps the full 1ms and returns true.
  EXPECT_TRUE(live.Sleep(1ms));
  cancelLive();
}

TEST(Context, DroppedRegistrationDoesNotFire) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  {
    auto reg = ctx.OnDone([&] { ++calls; });
  }
  auto kept = ctx.OnDone([&] { calls += 10; });
  cancel();
  EXPECT_EQ(calls, 10);
  // Registering on an ended context runs at once.
  auto late = ctx.OnDone([&] { calls += 100; });
  EXPECT_EQ(calls, 110);
}

// A key's identity is its object address; kOther is never set, so looking it up gives nullptr.
const ContextKey<std::string> kName;
const ContextKey<int> kOther;

TEST(Context, ValuesShadowAndSurviveCancelLayers) {
  Context a = WithValue(Context::Background(), kName, std::make_shared<const std::string>("outer"));
  auto [b, cancel] = WithCancel(a);
  Context c = WithValue(b, kName, std::make_shared<const std::string>("inner"));
  EXPECT_EQ(*a.Value(kName), "outer");
  // b is a cancel node with no value, so the lookup passes through to a.
  EXPECT_EQ(*b.Value(kName), "outer");
  EXPECT_EQ(*c.Value(kName), "inner");
  EXPECT_EQ(c.Value(kOther), nullptr);
  cancel();
  // c is a value node on top of b and ends through b's cancellation.
  EXPECT_TRUE(c.Done());
}

TEST(Context, SignalCancels) {
  auto [ctx, release] = WithSignals(Context::Background(), {SIGUSR1});
  ::raise(SIGUSR1);
  EXPECT_FALSE(ctx.Sleep(5s));
  release();
}

}  // namespace
}  // namespace tavrin
