/*
 * Exercises delayed calls on a clock moved by hand and on the real one. With the manual clock the
 * test advances time itself and checks which calls have run and how many still wait; with the real
 * clock the callbacks record their order and the later one hands it back through a promise.
 */
#include "base/wait_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vardel {
namespace {

using std::chrono::milliseconds;

TEST(ManualWaitClockTest, RunsCallsInTimeOrderOnlyWhenReached) {
  ManualWaitClock clock;
  const auto start = clock.Now();
  std::vector<std::string> ran;
  clock.After(milliseconds(300), [&] { ran.push_back("300"); });
  clock.After(milliseconds(100), [&] {
    ran.push_back("100");
    // Added while advancing and due within the same step: runs in it.
    clock.After(milliseconds(50), [&] { ran.push_back("150"); });
  });
  clock.After(milliseconds(-5), [&] { ran.push_back("now"); });

  // One millisecond short of the 100 ms call, so only the call with the negative delay has run.
  clock.Advance(milliseconds(99));
  EXPECT_EQ(ran, (std::vector<std::string>{"now"}));
  // 99 + 101 brings the clock to 200. The nested delay counts from its parent's due time, 100 + 50
  // = 150; counted from the end of the step it would be due at 250 and still wait.
  clock.Advance(milliseconds(101));
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "100", "150"}));
  EXPECT_EQ(clock.Pending(), 1U);
  EXPECT_EQ(clock.Now() - start, milliseconds(200));
  clock.Advance(milliseconds(100));
  EXPECT_EQ(ran.back(), "300");
  EXPECT_EQ(clock.Pending(), 0U);
}

TEST(ManualWaitClockTest, WaitForPendingSeesACallAddedByAnotherThread) {
  ManualWaitClock clock;
  EXPECT_FALSE(clock.WaitForPending(1, milliseconds(10)));
  // Nobody advances this clock, so the call stays pending and the wait sees it whichever thread
  // gets there first.
  std::thread other([&] { clock.After(milliseconds(5), [] {}); });
  EXPECT_TRUE(clock.WaitForPending(1));
  other.join();
}

TEST(RealWaitClockTest, RunsTheEarlierPauseFirst) {
  std::promise<std::vector<int>> done;
  auto order = std::make_shared<std::vector<int>>();
  auto mu = std::make_shared<std::mutex>();
  // The longer pause is registered first, so {5, 60} cannot come from registration order.
  RealWaitClock().After(milliseconds(60), [&, order, mu] {
    std::lock_guard lock(*mu);
    order->push_back(60);
    done.set_value(*order);
  });
  RealWaitClock().After(milliseconds(5), [order, mu] {
    std::lock_guard lock(*mu);
    order->push_back(5);
  });
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fut.get(), (std::vector<int>{5, 60}));
}

}  // namespace
}  // namespace vardel
