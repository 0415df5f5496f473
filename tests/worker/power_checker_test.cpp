#include "worker/power_checker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "worker_fakes.h"

namespace vardel::worker {
namespace {

using testing::FakeFactory;
using testing::FakeOf;
using testing::RecordingClient;
using testing::Server;

using Batches = std::vector<std::vector<client::PowerState>>;

// Power readings: "ERR" is a failed reading, anything else the word the driver answers.
struct DiffCase {
  std::string name;
  std::vector<std::string> readings;
  std::vector<std::string> reported;  // per run: the state reported, or "" for nothing
};

class CheckPowerDiffTest : public ::testing::TestWithParam<DiffCase> {};

// Each run reads the server's driver through a scan, as the power checker does, so a
// failure is whatever the scan makes of the driver's error.
TEST_P(CheckPowerDiffTest, ReportsPerRule) {
  const DiffCase& c = GetParam();
  FakeFactory factory;
  auto m = NewPhysicalServersManager(testing::TestConfig(), factory.Factory());
  ASSERT_TRUE(m->UpdateServerConfigs({Server("s")}));
  std::vector<testing::Reading> readings;
  for (const std::string& r : c.readings) {
    readings.push_back(r == "ERR" ? testing::Reading{"", true} : testing::Reading{r});
  }
  FakeOf(*m, "s")->SetReadings(readings);
  for (size_t run = 0; run < c.readings.size(); ++run) {
    std::vector<client::PowerState> diff = m->CheckPowerDiff(m->ScanPowerStatus());
    std::string got = diff.empty() ? "" : diff.at(0).State;
    EXPECT_LE(diff.size(), 1u);
    EXPECT_EQ(got, c.reported[run]) << "run " << run;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, CheckPowerDiffTest,
    ::testing::Values(
        DiffCase{"FirstSighting", {"Off"}, {"Off"}},
        DiffCase{"FirstSightingFailed", {"ERR"}, {"Unknown"}},
        DiffCase{"FirstSightingDriverUnknown", {"Unknown"}, {"Unknown"}},
        DiffCase{"Steady", {"On", "On", "On"}, {"On", "", ""}},
        DiffCase{"ChangeReportedAtOnce", {"On", "Off", "On"}, {"On", "Off", "On"}},
        DiffCase{"OneFailureThenSameState", {"On", "ERR", "On"}, {"On", "", "On"}},
        DiffCase{"OneFailureThenOther", {"On", "ERR", "Off"}, {"On", "", "Off"}},
        DiffCase{
            "ThreeFailures", {"On", "ERR", "ERR", "ERR", "On"}, {"On", "", "Unknown", "", "On"}},
        DiffCase{"FailuresFromTheStart", {"ERR", "ERR", "ERR"}, {"Unknown", "Unknown", ""}},
        DiffCase{
            "DriverUnknownWithoutError", {"On", "Unknown", "Unknown", "On"}, {"On", "", "", "On"}},
        DiffCase{"DriverUnknownThenFailures", {"Unknown", "ERR", "ERR"}, {"Unknown", "", ""}}),
    [](const ::testing::TestParamInfo<DiffCase>& info) { return info.param.name; });

TEST(CheckPowerDiff, ServersMissingFromScanDropOutOfCache) {
  auto m = NewPhysicalServersManager(testing::TestConfig());
  (void)m->CheckPowerDiff({{"a", {{"a", "On"}, Error()}}, {"b", {{"b", "On"}, Error()}}});
  (void)m->CheckPowerDiff({{"a", {{"a", "On"}, Error()}}});
  EXPECT_EQ(m->PowerStates()->count("b"), 0u);
  // Seen again later: a first sighting.
  auto diff = m->CheckPowerDiff({{"a", {{"a", "On"}, Error()}}, {"b", {{"b", "On"}, Error()}}});
  EXPECT_EQ(diff, (std::vector<client::PowerState>{{"b", "On"}}));
}

TEST(SplitIntoBatchs, KeepsOrderAndSize) {
  std::vector<client::PowerState> list;
  for (int i = 0; i < 25; ++i) list.push_back({std::to_string(i), "On"});
  auto batches = SplitIntoBatches(list, 10);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 10u);
  EXPECT_EQ(batches[2].size(), 5u);
  EXPECT_EQ(batches[1].front().PhysicalServerName, "10");
  EXPECT_TRUE(SplitIntoBatches({}, 10).empty());
}

class PowerCheckerTest : public ::testing::Test {
 protected:
  void SetUpServers(int n) {
    std::vector<client::PhysicalServerConfig> list;
    for (int i = 0; i < n; ++i) {
      char name[16];
      std::snprintf(name, sizeof(name), "s%02d", i);
      list.push_back(Server(name));
    }
    registry->UpdateServerConfigs(list);
  }
  std::shared_ptr<ServerPowerCheckerHandler> MakeHandler(std::chrono::milliseconds pause) {
    return NewServerPowerCheckerHandler(api, registry, pause);
  }
  static size_t Records(const Batches& b) {
    size_t n = 0;
    for (const auto& x : b) n += x.size();
    return n;
  }

  FakeFactory factory;
  std::shared_ptr<PhysicalServersManager> registry =
      NewPhysicalServersManager(testing::TestConfig(), factory.Factory());
  std::shared_ptr<RecordingClient> api = std::make_shared<RecordingClient>();
};

TEST_F(PowerCheckerTest, FirstRunReportsDifferencesThenFullReport) {
  SetUpServers(3);
  auto h = MakeHandler(std::chrono::hours(1));
  h->Handle();
  ASSERT_EQ(api->PowerReports().size(), 1u);
  EXPECT_EQ(api->PowerReports()[0].size(), 3u);
  h->Handle();  // no difference: full report
  ASSERT_EQ(api->PowerReports().size(), 2u);
  EXPECT_EQ(api->PowerReports()[1].size(), 3u);
  h->Handle();  // counter at 1: quiet
  EXPECT_EQ(api->PowerReports().size(), 2u);
}

TEST_F(PowerCheckerTest, SteadyFleetFullReportEveryEleventhQuietRun) {
  SetUpServers(2);
  auto h = MakeHandler(std::chrono::hours(1));
  h->Handle();  // first sighting
  std::vector<int> full_runs;
  for (int run = 1; run <= 25; ++run) {
    size_t before = api->PowerReports().size();
    h->Handle();
    if (api->PowerReports().size() != before) full_runs.push_back(run);
  }
  EXPECT_EQ(full_runs, (std::vector<int>{1, 12, 23}));
}

TEST_F(PowerCheckerTest, DifferenceRunsDoNotMoveTheCounter) {
  SetUpServers(1);
  auto fake = FakeOf(*registry, "s00");
  fake->SetReadings({{"On"}, {"On"}, {"Off"}, {"Off"}});
  auto h = MakeHandler(std::chrono::hours(1));
  h->Handle();  // first sighting: On
  h->Handle();  // quiet: full report, counter 1
  h->Handle();  // Off: difference
  h->Handle();  // quiet, counter 1 -> 2: nothing
  auto reports = api->PowerReports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2], (std::vector<client::PowerState>{{"s00", "Off"}}));
}

TEST_F(PowerCheckerTest, NoServersSendsNothingButCounterMoves) {
  auto h = MakeHandler(std::chrono::hours(1));
  h->Handle();  // quiet, nothing to send; counter 0 -> 1
  EXPECT_TRUE(api->PowerReports().empty());
  SetUpServers(1);
  h->Handle();  // first sighting
  h->Handle();  // quiet with counter 1: no full report
  EXPECT_EQ(api->PowerReports().size(), 1u);
}

TEST_F(PowerCheckerTest, CleanedCacheReportsEveryServer) {
  SetUpServers(4);
  auto h = MakeHandler(std::chrono::hours(1));
  h->Handle();
  h->Handle();
  api->ClearReports();
  registry->CleanPowerStateCache();
  h->Handle();
  ASSERT_EQ(api->PowerReports().size(), 1u);
  EXPECT_EQ(api->PowerReports()[0].size(), 4u);
}

TEST_F(PowerCheckerTest, OneFailedBatchOfThreeCountsAsSent) {
  SetUpServers(25);
  int call = 0;
  api->SetPowerAnswer([&](const std::vector<client::PowerState>&) {
    return RecordingClient::Answer::Status(++call == 2 ? 500 : 200);
  });
  auto h = MakeHandler(std::chrono::milliseconds(1));
  h->Handle();
  Batches reports = api->PowerReports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].size(), 10u);
  EXPECT_EQ(reports[1].size(), 10u);
  EXPECT_EQ(reports[2].size(), 5u);
  EXPECT_EQ(reports[0].front().PhysicalServerName, "s00");
  EXPECT_EQ(reports[1].front().PhysicalServerName, "s10");
  EXPECT_EQ(reports[2].back().PhysicalServerName, "s24");
  h->StopRetry();  // nothing was queued, so nothing more was sent
  EXPECT_EQ(api->PowerReports().size(), 3u);
}

TEST_F(PowerCheckerTest, AllBatchesFailedQueueOneRetryOfEveryRecord) {
  SetUpServers(25);
  std::atomic<int> call{0};
  api->SetPowerAnswer([&](const std::vector<client::PowerState>&) {
    return ++call <= 3 ? RecordingClient::Answer::Fail("connection refused")
                       : RecordingClient::Answer::Status(200);
  });
  auto h = MakeHandler(std::chrono::milliseconds(1));
  h->Handle();
  ASSERT_TRUE(api->WaitPower([](const Batches& b) { return b.size() >= 6; }));
  h->StopRetry();
  Batches reports = api->PowerReports();
  ASSERT_EQ(reports.size(), 6u);
  Batches retried(reports.begin() + 3, reports.end());
  EXPECT_EQ(Batches(reports.begin(), reports.begin() + 3), retried);
  EXPECT_EQ(Records(retried), 25u);
}

TEST_F(PowerCheckerTest, FailedReportGetsTenMoreAttemptsThenIsDropped) {
  SetUpServers(1);
  api->SetPowerAnswer([](const std::vector<client::PowerState>& batch) {
    return batch.at(0).PhysicalServerName == "marker" ? RecordingClient::Answer::Status(200)
                                                      : RecordingClient::Answer::Status(503);
  });
  auto h = MakeHandler(std::chrono::milliseconds(1));
  h->Handle();
  ASSERT_TRUE(api->WaitPower([](const Batches& b) { return b.size() >= 11; }));
  // A later request queues behind the failing one; when it goes out, the failing one must
  // have had exactly 1 + 10 attempts.
  h->Retry({{"marker", "On"}});
  ASSERT_TRUE(api->WaitPower(
      [](const Batches& b) { return !b.empty() && b.back()[0].PhysicalServerName == "marker"; }));
  Batches reports = api->PowerReports();
  EXPECT_EQ(reports.size(), 12u);
  h->StopRetry();
}

TEST_F(PowerCheckerTest, FullQueueDropsOldestAndNeverBlocks) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  api->SetPowerAnswer([&](const std::vector<client::PowerState>& batch) {
    if (batch.at(0).PhysicalServerName == "0") {
      std::unique_lock<std::mutex> g(mu);
      entered = true;
      cv.notify_all();
      cv.wait(g, [&] { return open; });
    }
    return RecordingClient::Answer::Status(200);
  });
  auto h = MakeHandler(std::chrono::milliseconds(0));
  h->Retry({{"0", "On"}});
  {
    // The retry task is now busy sending request 0; the queue is empty.
    std::unique_lock<std::mutex> g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return entered; }));
  }
  ASSERT_EQ(h->RetryQueueLength(), 0u);
  for (int i = 1; i <= 105; ++i) h->Retry({{std::to_string(i), "On"}});
  EXPECT_EQ(h->RetryQueueLength(), ServerPowerCheckerHandler::kRetryQueueCapacity);
  {
    std::lock_guard<std::mutex> g(mu);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(api->WaitPower([](const Batches& b) { return b.size() >= 101; }));
  h->StopRetry();
  Batches reports = api->PowerReports();
  ASSERT_EQ(reports.size(), 101u);
  EXPECT_EQ(reports[0][0].PhysicalServerName, "0");
  EXPECT_EQ(reports[1][0].PhysicalServerName, "6");  // 1..5 gave way
  EXPECT_EQ(reports[100][0].PhysicalServerName, "105");
}

}  // namespace
}  // namespace vardel::worker
