#include "base/bounded_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vardel {
namespace {

using namespace std::chrono_literals;

// Blocked tasks never take more threads than the cap (each gets one of its own without a
// cap); the rest wait their turn and all run; idle threads leave.
TEST(BoundedRunnerTest, AtMostTheBoundOfThreadsAndIdleOnesLeave) {
  constexpr int kTasks = 10;
  struct Case {
    size_t cap;
    int threads;
  } cases[] = {{3, 3}, {BoundedRunner::kNoCap, kTasks}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    int running = 0, peak = 0, done = 0;
    BoundedRunner runner(c.cap, std::chrono::milliseconds(50));
    for (int i = 0; i < kTasks; ++i) {
      runner.Post([&] {
        std::unique_lock<std::mutex> g(mu);
        peak = std::max(peak, ++running);
        cv.notify_all();
        cv.wait(g, [&] { return release; });
        --running;
        ++done;
        cv.notify_all();
      });
    }
    EXPECT_EQ(runner.Threads(), static_cast<size_t>(c.threads));
    {
      std::unique_lock<std::mutex> g(mu);
      EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return running == c.threads; }));
      release = true;
      cv.notify_all();
      EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return done == kTasks; }));
    }
    EXPECT_EQ(peak, c.threads);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (runner.Threads() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(runner.Threads(), 0u);
    // A later task starts a thread again.
    runner.Post([] {});
    EXPECT_EQ(runner.Threads(), 1u);
  }
}

TEST(BoundedRunnerTest, DestructionRunsEveryQueuedTask) {
  std::atomic<int> done{0};
  {
    BoundedRunner runner(2);
    for (int i = 0; i < 20; ++i) {
      runner.Post([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), 20);
}

// Past the cap a task waits for a thread and runs when one frees up, unless it is cancelled
// first.
TEST(BoundedRunnerTest, QueuedTasksRunInTurnOrAreCancelled) {
  BoundedRunner pool(1, 30s, BoundedRunner::NoThread::kWait);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<int> ran;
  EXPECT_EQ(pool.Submit([&] {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return release; });
    ran.push_back(1);
  }),
            0u);
  uint64_t second = pool.Submit([&] {
    std::lock_guard lock(mu);
    ran.push_back(2);
  });
  uint64_t third = pool.Submit([&] {
    std::lock_guard lock(mu);
    ran.push_back(3);
  });
  EXPECT_NE(second, 0u);
  EXPECT_NE(third, 0u);
  EXPECT_EQ(pool.Threads(), 1u);
  EXPECT_TRUE(pool.Cancel(second));
  EXPECT_FALSE(pool.Cancel(second));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  pool.Join();
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  EXPECT_FALSE(pool.Cancel(third));
}

}  // namespace
}  // namespace vardel
