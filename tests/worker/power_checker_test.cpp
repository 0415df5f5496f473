#include "worker/power_checker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/wait_clock.h"
#include "support/log_lines.h"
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
  // Needs as many entries as `readings`, since the test indexes both by run.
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

// A single failure after a good state is held back, a second in a row is reported as Unknown, and
// a third adds nothing: On, ERR, ERR, ERR gives On, "", Unknown, "". Recovery is reported even
// when the state is the one from before, as in OneFailureThenSameState. A first sighting is
// reported at once, so ERR at the start gives Unknown, and again on the second failure. An Unknown
// answered without an error is silent after On, and failures after a first Unknown of that kind
// are silent too.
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
  // "a" is unchanged and stays out; "b" is reported although its state is the same as in the first
  // scan.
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
  std::shared_ptr<ServerPowerCheckerHandler> MakeHandler() {
    return NewServerPowerCheckerHandler(api, registry, kPause, clock);
  }
  // Lets the retry task's pause pass once it is waiting, and waits until it has sent
  // `reports` requests in all.
  bool RetryRound(size_t reports) {
    if (!clock.WaitForPending(1)) return false;
    clock.Advance(kPause);
    return api->WaitPower([&](const Batches& b) { return b.size() >= reports; });
  }
  // The states the control plane holds after the reports so far, applied in order.
  Json Held() {
    Json held = Json::object();
    for (const auto& batch : api->PowerReports()) {
      for (const auto& s : batch) held[s.PhysicalServerName] = s.State;
    }
    return held;
  }

  static constexpr std::chrono::milliseconds kPause{5000};
  ManualWaitClock clock;
  static size_t Records(const Batches& b) {
    size_t n = 0;
    for (const auto& x : b) n += x.size();
    return n;
  }

  // Declared before the registry, whose initializer uses it; members are initialized in this
  // order.
  FakeFactory factory;
  std::shared_ptr<PhysicalServersManager> registry =
      NewPhysicalServersManager(testing::TestConfig(), factory.Factory());
  std::shared_ptr<RecordingClient> api = std::make_shared<RecordingClient>();
};

TEST_F(PowerCheckerTest, FirstRunReportsDifferencesThenFullReport) {
  SetUpServers(3);
  auto h = MakeHandler();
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
  auto h = MakeHandler();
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
  auto h = MakeHandler();
  h->Handle();  // first sighting: On
  h->Handle();  // quiet: full report, counter 1
  h->Handle();  // Off: difference
  h->Handle();  // quiet, counter 1 -> 2: nothing
  auto reports = api->PowerReports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2], (std::vector<client::PowerState>{{"s00", "Off"}}));
}

TEST_F(PowerCheckerTest, NoServersSendsNothingButCounterMoves) {
  auto h = MakeHandler();
  h->Handle();  // quiet, nothing to send; counter 0 -> 1
  EXPECT_TRUE(api->PowerReports().empty());
  SetUpServers(1);
  h->Handle();  // first sighting
  h->Handle();  // quiet with counter 1: no full report
  EXPECT_EQ(api->PowerReports().size(), 1u);
}

TEST_F(PowerCheckerTest, CleanedCacheReportsEveryServer) {
  SetUpServers(4);
  auto h = MakeHandler();
  h->Handle();
  h->Handle();
  api->ClearReports();
  registry->CleanPowerStateCache();
  h->Handle();
  ASSERT_EQ(api->PowerReports().size(), 1u);
  EXPECT_EQ(api->PowerReports()[0].size(), 4u);
}

// A batch answered other than 200 stays pending while the others leave; the retry task
// sends that batch again, and only it.
TEST_F(PowerCheckerTest, FailedBatchAloneIsSentAgain) {
  SetUpServers(25);
  int call = 0;
  api->SetPowerAnswer([&](const std::vector<client::PowerState>&) {
    return RecordingClient::Answer::Status(++call == 2 ? 500 : 200);
  });
  auto h = MakeHandler();
  h->Handle();
  Batches reports = api->PowerReports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].size(), 10u);
  EXPECT_EQ(reports[1].size(), 10u);
  EXPECT_EQ(reports[2].size(), 5u);
  EXPECT_EQ(reports[0].front().PhysicalServerName, "s00");
  EXPECT_EQ(reports[1].front().PhysicalServerName, "s10");
  EXPECT_EQ(reports[2].back().PhysicalServerName, "s24");
  EXPECT_EQ(h->RetryQueueLength(), 10u);
  ASSERT_TRUE(RetryRound(4));
  h->StopRetry();
  reports = api->PowerReports();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[3], reports[1]);
  EXPECT_EQ(h->RetryQueueLength(), 0u);
}

// A control plane that cannot be reached ends the send at its first request: nothing more
// is tried until the pause has passed, and then every state goes out.
TEST_F(PowerCheckerTest, UnreachableControlPlaneEndsTheSendAndKeepsEveryState) {
  SetUpServers(25);
  std::atomic<bool> up{false};
  api->SetPowerAnswer([&](const std::vector<client::PowerState>&) {
    return up ? RecordingClient::Answer::Status(200)
              : RecordingClient::Answer::Fail("connection refused");
  });
  auto h = MakeHandler();
  h->Handle();
  EXPECT_EQ(api->PowerReports().size(), 1u);
  EXPECT_EQ(h->RetryQueueLength(), 25u);
  up = true;
  ASSERT_TRUE(RetryRound(4));
  h->StopRetry();
  Batches reports = api->PowerReports();
  ASSERT_EQ(reports.size(), 4u);
  std::vector<client::PowerState> all;
  for (int i = 0; i < 25; ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), "s%02d", i);
    all.push_back({name, "On"});
  }
  EXPECT_EQ(reports[0], SplitIntoBatches(all, 10)[0]);
  EXPECT_EQ(Batches(reports.begin() + 1, reports.end()), SplitIntoBatches(all, 10));
  EXPECT_EQ(Records(Batches(reports.begin() + 1, reports.end())), 25u);
  EXPECT_EQ(h->RetryQueueLength(), 0u);
}

// However long the control plane is away (here 60 rounds of the retry pause, five
// minutes), the newest state of every server waits, one entry per server whatever the
// number of changes meanwhile, and arrives with the first attempt after it is back.
TEST_F(PowerCheckerTest, OutageOfAnyLengthLosesNoChange) {
  SetUpServers(2);
  auto s00 = FakeOf(*registry, "s00");
  std::atomic<bool> up{true};
  api->SetPowerAnswer([&](const std::vector<client::PowerState>&) {
    return up ? RecordingClient::Answer::Status(200)
              : RecordingClient::Answer::Fail("connection timed out");
  });
  auto h = MakeHandler();
  h->Handle();  // both On, delivered
  up = false;
  const std::string states[] = {"Off", "On", "Off"};
  for (const std::string& state : states) {
    s00->SetReadings({{state}});
    h->Handle();
    EXPECT_EQ(h->RetryQueueLength(), 1u);
  }
  size_t sent = api->PowerReports().size();
  for (int round = 0; round < 60; ++round) ASSERT_TRUE(RetryRound(++sent)) << round;
  EXPECT_EQ(h->PendingStates(), (std::map<std::string, std::string>{{"s00", "Off"}}));
  up = true;
  ASSERT_TRUE(RetryRound(++sent));
  h->StopRetry();
  EXPECT_EQ(api->PowerReports().back(), (std::vector<client::PowerState>{{"s00", "Off"}}));
  EXPECT_EQ(Held(), (Json{{"s00", "Off"}, {"s01", "On"}}));
  EXPECT_EQ(h->RetryQueueLength(), 0u);
}

// A stale state never reaches the control plane after a newer one of the same server:
// whether the retry task's turn comes after the scan that saw the newer state, or the
// older state is in flight when the newer one is read.
TEST_F(PowerCheckerTest, StaleStateNeverOvertakesNewerOne) {
  SetUpServers(2);
  auto s00 = FakeOf(*registry, "s00");
  std::mutex mu;
  std::condition_variable cv;
  std::string mode = "up";  // "down", "up", or "hold" (an Off report waits for "up")
  bool held = false;
  api->SetPowerAnswer([&](const std::vector<client::PowerState>& batch) {
    std::unique_lock<std::mutex> g(mu);
    if (mode == "hold" && batch.at(0).State == "Off") {
      held = true;
      cv.notify_all();
      cv.wait(g, [&] { return mode != "hold"; });
    }
    return mode == "down" ? RecordingClient::Answer::Fail("timed out")
                          : RecordingClient::Answer::Status(200);
  });
  auto set_mode = [&](const std::string& m) {
    std::lock_guard<std::mutex> g(mu);
    mode = m;
    cv.notify_all();
  };
  auto h = MakeHandler();
  h->Handle();  // both On

  // 1. Off while the control plane is away; On again; it is back before the retry's turn.
  set_mode("down");
  s00->SetReadings({{"Off"}});
  h->Handle();
  set_mode("up");
  s00->SetReadings({{"On"}});
  h->Handle();
  EXPECT_EQ(Held()["s00"], "On");
  size_t sent = api->PowerReports().size();
  if (clock.WaitForPending(1)) clock.Advance(kPause);  // the retry's turn: nothing to send
  EXPECT_FALSE(api->WaitPower([&](const Batches& b) { return b.size() > sent; },
                              std::chrono::milliseconds(200)));
  EXPECT_EQ(Held()["s00"], "On");

  // 2. Off fails; the retry task's send of Off is held by the control plane while a scan
  // reads On: On goes out after Off is answered, never before it.
  set_mode("down");
  s00->SetReadings({{"Off"}});
  h->Handle();
  set_mode("hold");
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(kPause);
  {
    std::unique_lock<std::mutex> g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return held; }));
  }
  s00->SetReadings({{"On"}});
  std::thread scan([&] { h->Handle(); });
  set_mode("up");
  scan.join();
  h->StopRetry();
  Batches reports = api->PowerReports();
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[reports.size() - 2], (std::vector<client::PowerState>{{"s00", "Off"}}));
  EXPECT_EQ(reports.back(), (std::vector<client::PowerState>{{"s00", "On"}}));
  EXPECT_EQ(Held(), (Json{{"s00", "On"}, {"s01", "On"}}));
}

// A server that left the list takes its pending state with it, and the error line names it.
TEST_F(PowerCheckerTest, ServerThatLeftDropsItsPendingStateWithAnErrorLine) {
  SetUpServers(3);
  api->SetPowerAnswer(
      [](const std::vector<client::PowerState>&) { return RecordingClient::Answer::Fail("down"); });
  auto h = MakeHandler();
  h->Handle();
  ASSERT_EQ(h->RetryQueueLength(), 3u);
  registry->UpdateServerConfigs({Server("s00")});
  api->SetPowerAnswer(
      [](const std::vector<client::PowerState>&) { return RecordingClient::Answer::Status(200); });
  vardel::testing::LogCapture capture;
  ASSERT_TRUE(RetryRound(2));
  h->StopRetry();
  std::vector<std::string> lines = capture.Lines();
  EXPECT_TRUE(vardel::testing::HasLogLine(
      lines, 'E', "Drop unreported power states of servers no longer managed: s01, s02"));
  EXPECT_EQ(api->PowerReports().back(), (std::vector<client::PowerState>{{"s00", "On"}}));
}

}  // namespace
}  // namespace vardel::worker
