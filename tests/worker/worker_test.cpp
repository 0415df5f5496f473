#include "worker/worker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "worker/healthy_handler.h"
#include "worker_fakes.h"

namespace vardel::worker {
namespace {

using std::chrono::milliseconds;

TEST(Ticker, KeepsAtMostOnePendingTick) {
  const auto t0 = Ticker::Clock::time_point{};
  Ticker ticker(t0, milliseconds(10));
  struct Step {
    int at_ms;
    bool tick;
    int next_ms;
  };
  const Step steps[] = {
      {0, false, 10},                                    // the first tick is one period away
      {9, false, 10},  {10, true, 20}, {10, false, 20},  // taken already
      {25, true, 30},                                    // late: one tick, and the grid is kept
      {30, true, 40},  {65, true, 70},  // three periods missed during a long run: still one tick
      {66, false, 70}, {70, true, 80},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(ticker.Take(t0 + milliseconds(s.at_ms)), s.tick) << "at " << s.at_ms;
    EXPECT_EQ(ticker.Next(), t0 + milliseconds(s.next_ms)) << "at " << s.at_ms;
  }
}

// A period of zero (a watchdog pass period left at 0) would divide by zero on a late take.
TEST(Ticker, ZeroPeriodCountsAsOneClockTick) {
  const auto t0 = Ticker::Clock::time_point{};
  Ticker ticker(t0, Ticker::Clock::duration::zero());
  EXPECT_EQ(ticker.Next(), t0 + Ticker::Clock::duration(1));
  EXPECT_TRUE(ticker.Take(t0 + milliseconds(5)));
  EXPECT_GT(ticker.Next(), t0 + milliseconds(5));
  EXPECT_FALSE(ticker.Take(t0 + milliseconds(5)));
}

// Counts runs; the first run can be held until the test lets it go.
class GatedHandler : public WorkerHandler {
 public:
  explicit GatedHandler(bool hold_first) : hold_(hold_first) {}
  void Handle() override {
    std::unique_lock<std::mutex> g(mu_);
    ++runs_;
    cv_.notify_all();
    if (runs_ == 1) cv_.wait(g, [&] { return !hold_; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  bool WaitRuns(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, limit, [&] { return runs_ >= n; });
  }
  int Runs() {
    std::lock_guard<std::mutex> g(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_;
  int runs_ = 0;
};

TEST(Worker, CallsDuringARunCoalesceIntoOneMoreRun) {
  auto h = std::make_shared<GatedHandler>(true);
  auto w = NewWorker(std::chrono::hours(1), h);
  w->InstantCall();
  ASSERT_TRUE(h->WaitRuns(1));
  for (int i = 0; i < 5; ++i) w->InstantCall();  // never blocks
  h->Release();
  ASSERT_TRUE(h->WaitRuns(2));
  w->Stop();  // a pending run would be done before the loop ends
  EXPECT_EQ(h->Runs(), 2);
}

TEST(Worker, FirstTickComesOnePeriodAfterStart) {
  auto h = std::make_shared<GatedHandler>(false);
  const auto start = std::chrono::steady_clock::now();
  auto w = NewWorker(milliseconds(50), h);
  ASSERT_TRUE(h->WaitRuns(1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(50));
  w->Stop();
}

// A loop waiting out a long period ends at once on Stop, which may come twice; a call after
// it is ignored and does not block.
TEST(Worker, StopEndsAWaitingLoopAtOnceAndTwice) {
  auto h = std::make_shared<GatedHandler>(false);
  auto w = NewWorker(std::chrono::hours(1), h);
  w->InstantCall();
  ASSERT_TRUE(h->WaitRuns(1));  // the loop is running and now waits for the next hour
  auto stopped = std::async(std::launch::async, [&] {
    w->Stop();
    w->Stop();
    w->InstantCall();
  });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(h->Runs(), 1);
}

struct HealthCase {
  testing::RecordingClient::Answer answer;
  std::string want_line;
  char severity;
};

TEST(HealthyHandler, LogsEachOutcome) {
  const HealthCase cases[] = {
      {{200, "", "ok"}, "] Report health success", 'I'},
      {{503, "", "busy"}, "] Report health failed: 503 busy", 'E'},
      {{0, "Post \"https://cp/api/agent/health\": connection refused", ""},
       "] Report health got error: Post \"https://cp/api/agent/health\": connection refused",
       'E'},
  };
  auto api = std::make_shared<testing::RecordingClient>();
  auto h = NewHealthyHandler(api);
  for (const HealthCase& c : cases) {
    api->SetHealthAnswer(c.answer);
    ::testing::internal::CaptureStderr();
    h->Handle();
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(c.want_line), std::string::npos) << out;
    EXPECT_EQ(out.substr(0, 1), std::string(1, c.severity)) << out;
  }
  EXPECT_EQ(api->HealthReports(), 3);
}

}  // namespace
}  // namespace vardel::worker
