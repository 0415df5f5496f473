#include "worker/scan_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vardel::worker {
namespace {

// Every task waits until all `n` have started: only possible when they run at the same time.
class Rendezvous {
 public:
  explicit Rendezvous(size_t n) : n_(n) {}
  bool Arrive() {
    std::unique_lock<std::mutex> g(mu_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_for(g, std::chrono::seconds(20), [&] { return arrived_ >= n_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t n_;
  size_t arrived_ = 0;
};

TEST(ScanPool, RunsEveryTaskAtTheSameTimeAndReusesThreads) {
  ScanPool pool(std::chrono::minutes(5));
  for (int round = 0; round < 3; ++round) {
    Rendezvous all(64);
    std::atomic<int> met{0};
    std::vector<int> seen(64, 0);
    pool.RunAll(64, [&](size_t i) {
      if (all.Arrive()) ++met;
      ++seen[i];
    });
    EXPECT_EQ(met.load(), 64) << "round " << round;
    EXPECT_EQ(seen, std::vector<int>(64, 1));
  }
  // Reused: a thread still on its way back from the last round may be joined by a new one,
  // but three rounds do not need three sets.
  EXPECT_GE(pool.Threads(), 64u);
  EXPECT_LT(pool.Threads(), 128u);
}

TEST(ScanPool, ConcurrentCallersEachGetTheirOwnThreads) {
  ScanPool pool;
  Rendezvous all(40);
  std::atomic<int> met{0};
  std::thread other([&] { pool.RunAll(20, [&](size_t) { met += all.Arrive(); }); });
  pool.RunAll(20, [&](size_t) { met += all.Arrive(); });
  other.join();
  EXPECT_EQ(met.load(), 40);
}

TEST(ScanPool, IdleThreadsLeaveAndAreJoined) {
  ScanPool pool(std::chrono::milliseconds(1));
  std::atomic<int> runs{0};
  pool.RunAll(8, [&](size_t) { ++runs; });
  for (int i = 0; i < 5000 && pool.Threads() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(pool.Threads(), 0u);
  pool.RunAll(3, [&](size_t) { ++runs; });  // joins the ones that left, starts new ones
  EXPECT_EQ(runs.load(), 11);
  pool.RunAll(0, [&](size_t) { ++runs; });
  EXPECT_EQ(runs.load(), 11);
}

}  // namespace
}  // namespace vardel::worker
