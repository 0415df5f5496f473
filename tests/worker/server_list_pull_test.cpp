#include "worker/server_list_pull.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "support/test_util.h"
#include "worker_fakes.h"

namespace vardel::worker {
namespace {

using std::chrono::minutes;
using testing::FakeFactory;
using testing::FakeOf;
using testing::RecordingClient;
using testing::Server;

class ServerListPullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every driver has an inventory whose serial number is its address, unless listed broken.
    factory.OnBuild([this](testing::FakeBMC& d) {
      if (broken.count(d.Address()) != 0) return;
      bmc::ServerInfo info;
      info.SerialNumber = d.Address();
      d.SetInfo(info);
    });
  }
  static std::vector<client::PhysicalServerConfig> Servers(int n) {
    std::vector<client::PhysicalServerConfig> list;
    for (int i = 0; i < n; ++i) {
      char name[16];
      std::snprintf(name, sizeof(name), "s%02d", i);
      list.push_back(Server(name));
    }
    return list;
  }
  std::vector<size_t> ReportSizes() {
    std::vector<size_t> sizes;
    for (const auto& r : api->InfoReports()) sizes.push_back(r.size());
    return sizes;
  }

  std::set<std::string> broken;
  FakeFactory factory;
  std::shared_ptr<PhysicalServersManager> registry =
      NewPhysicalServersManager(testing::TestConfig(), factory.Factory());
  std::shared_ptr<RecordingClient> api = std::make_shared<RecordingClient>();
  SysTime now = SysTime(std::chrono::hours(24 * 365 * 50));
  std::shared_ptr<ServerListPullHandler> handler =
      NewServerListPullHandler(api, registry, minutes(30), [this] { return now; });
};

TEST_F(ServerListPullTest, FirstPullCollectsSilentlyThenSameListReports) {
  api->SetList(Servers(3));
  handler->Handle();
  EXPECT_EQ(registry->Servers()->size(), 3u);
  EXPECT_EQ(factory.Built().size(), 3u);
  EXPECT_EQ(registry->ServerInfoCache()->size(), 3u);
  EXPECT_TRUE(api->InfoReports().empty());
  EXPECT_FALSE(handler->FirstRun());
  EXPECT_FALSE(handler->LastReportTime().has_value());

  handler->Handle();
  EXPECT_EQ(ReportSizes(), (std::vector<size_t>{3}));
  EXPECT_EQ(handler->LastReportTime(), now);
}

TEST_F(ServerListPullTest, ChangedListReportsRightAfterScan) {
  api->SetList(Servers(2));
  handler->Handle();
  api->SetList(Servers(3));
  handler->Handle();
  EXPECT_EQ(ReportSizes(), (std::vector<size_t>{3}));
  EXPECT_FALSE(handler->LastReportTime().has_value());  // not touched by a changed list
}

TEST_F(ServerListPullTest, ReportTimeCycle) {
  api->SetList(Servers(1));
  handler->Handle();  // first pull: silent
  struct Step {
    int minutes_later;
    bool reports;
    bool time_set_after;
  };
  // Unchanged list: report, keep while fresh, clear once 30 minutes old, report again.
  const Step steps[] = {
      {0, true, true},  {10, false, true}, {29, false, true},  {30, false, false},
      {31, true, true}, {40, false, true}, {71, false, false}, {72, true, true},
  };
  SysTime start = now;
  size_t reports = 0;
  for (const Step& s : steps) {
    now = start + minutes(s.minutes_later);
    handler->Handle();
    if (s.reports) ++reports;
    EXPECT_EQ(api->InfoReports().size(), reports) << "at minute " << s.minutes_later;
    EXPECT_EQ(handler->LastReportTime().has_value(), s.time_set_after)
        << "at minute " << s.minutes_later;
  }
}

TEST_F(ServerListPullTest, ReloadReportsAtOnceWithUnchangedList) {
  api->SetList(Servers(2));
  handler->Handle();
  handler->Handle();  // report; time set
  now += minutes(5);
  handler->CleanFullReportInterval();
  handler->Handle();
  EXPECT_EQ(ReportSizes(), (std::vector<size_t>{2, 2}));
  EXPECT_EQ(handler->LastReportTime(), now);
}

TEST_F(ServerListPullTest, MissingInventoryRescansEveryRun) {
  broken.insert("https://bmc-s01");
  api->SetList(Servers(2));
  handler->Handle();
  auto s0 = FakeOf(*registry, "s00");
  EXPECT_EQ(s0->InfoCalls(), 1);
  handler->Handle();
  handler->Handle();
  EXPECT_EQ(s0->InfoCalls(), 3);
  // Only the collected inventory is reported.
  ASSERT_EQ(api->InfoReports().size(), 1u);
  EXPECT_EQ(api->InfoReports()[0].count("s00"), 1u);
}

TEST_F(ServerListPullTest, CompleteCacheIsNotRescanned) {
  api->SetList(Servers(2));
  handler->Handle();
  handler->Handle();
  EXPECT_EQ(FakeOf(*registry, "s00")->InfoCalls(), 1);
}

TEST_F(ServerListPullTest, InventoriesGoInBatchesOfTen) {
  api->SetList(Servers(23));
  handler->Handle();
  handler->Handle();
  EXPECT_EQ(ReportSizes(), (std::vector<size_t>{10, 10, 3}));
  EXPECT_EQ(api->InfoReports()[1].begin()->first, "s10");
}

TEST_F(ServerListPullTest, FailedBatchDoesNotStopTheOthers) {
  api->SetList(Servers(12));
  api->SetInfoAnswer({500, "", "busy"});
  handler->Handle();
  handler->Handle();
  EXPECT_EQ(ReportSizes(), (std::vector<size_t>{10, 2}));
}

TEST_F(ServerListPullTest, PullFailureChangesNothing) {
  api->SetList(Servers(2));
  handler->Handle();
  api->SetList({}, "Post \"https://cp/api/agent/physical_servers\": connection refused");
  handler->Handle();
  EXPECT_EQ(registry->Servers()->size(), 2u);
  EXPECT_TRUE(api->InfoReports().empty());
  EXPECT_FALSE(handler->LastReportTime().has_value());
  EXPECT_EQ(FakeOf(*registry, "s00")->InfoCalls(), 1);
}

// The first run to report holds its report until every other run has pulled the list and
// decided, so they all overlap the report that is in flight.
TEST_F(ServerListPullTest, OverlappingRunsSendOneReport) {
  api->SetList(Servers(3));
  handler->Handle();
  constexpr int kRuns = 4;
  api->OnInfoReport([this] {
    EXPECT_TRUE(vardel::testing::PollUntil([this] { return api->ListCalls() == 1 + kRuns; },
                                           std::chrono::seconds(10), std::chrono::milliseconds(1)));
  });
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) runs.emplace_back([this] { handler->Handle(); });
  for (auto& t : runs) t.join();
  EXPECT_EQ(ReportSizes(), (std::vector<size_t>{3}));
}

}  // namespace
}  // namespace vardel::worker
