/*
 * Exercises a task runner with a fixed thread bound, seen through its thread count and the effects
 * of posted tasks. One test parks tasks on a condition variable so that their overlap can be
 * counted, then releases them and polls until idle threads have left. The other lets the
 * destructor drain a queue before it reads the counter.
 */
#include "base/bounded_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vardel {
namespace {

// Blocked tasks never take more threads than the bound; the rest wait their turn and all run;
// idle threads leave.
TEST(BoundedRunnerTest, AtMostTheBoundOfThreadsAndIdleOnesLeave) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int running = 0, peak = 0, done = 0;
  // Declared after the mutex, condition variable and counters because the tasks hold references to
  // them; the runner is destroyed first.
  BoundedRunner runner(3, std::chrono::milliseconds(50));
  for (int i = 0; i < 10; ++i) {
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
  // Read without waiting, so Post must already have counted the threads it starts: ten posts
  // against a bound of three give 3.
  EXPECT_EQ(runner.Threads(), 3u);
  {
    std::unique_lock<std::mutex> g(mu);
    EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return running == 3; }));
    release = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return done == 10; }));
  }
  EXPECT_EQ(peak, 3);
  // Nothing signals a thread's exit, so the count is polled, with a deadline to end a stuck run.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (runner.Threads() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(runner.Threads(), 0u);
  // A later task starts a thread again.
  runner.Post([] {});
  EXPECT_EQ(runner.Threads(), 1u);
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

}  // namespace
}  // namespace vardel
