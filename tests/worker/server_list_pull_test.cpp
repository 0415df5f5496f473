/*
 * Drives a server list pull handler through whole runs against fakes: each Handle asks the
 * recording client for the list, brings the registry in line with it, collects inventories through
 * fake drivers, and may report them in batches. Tests script the client and drivers first, call
 * Handle, then read back the recorded reports, the registry's cache and the drivers' call counts.
 * A handler's first successful pull collects without reporting, so most tests call Handle once
 * before the run they are about. Report age follows a settable `now`, while retries of failed
 * reports follow a separate manual wait clock.
 */
#include "worker/server_list_pull.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/wait_clock.h"
#include "support/log_lines.h"
#include "support/test_util.h"
#include "worker_fakes.h"

namespace vardel::worker {
namespace {

using std::chrono::minutes;
using testing::FakeFactory;
using testing::FakeOf;
using testing::RecordingClient;
using testing::Server;

// Members are destroyed in reverse order, so the handler and registry fields go before the factory
// and `now`, which their callbacks reach by pointer.
class ServerListPullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every driver has an inventory whose serial number is its address, unless listed broken.
    factory.OnBuild([this](testing::FakeBMC& d) {
      // Looked up when a driver is built, by address and not by server name: a test must fill
      // `broken` before the Handle that builds the driver.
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
      // The zero-padded number makes name order equal list order up to 99 servers. A shorter list
      // is a prefix of a longer one, so going from Servers(2) to Servers(3) adds only s02.
      std::snprintf(name, sizeof(name), "s%02d", i);
      list.push_back(Server(name));
    }
    return list;
  }
  std::vector<size_t> ReportSizes() {
    // One entry per request, not per run: a run that reports 23 servers adds 10, 10 and 3. Failed
    // requests count too.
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
  // The lambda reads `now` at each call, so a test moves the handler's clock by assigning to the
  // field.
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
  // Still unset after the silent run; this is what lets the next run, with the same list, report
  // at once.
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
  // Steps are offsets from this one start and do not add up: the report at minute 31 is 9 minutes
  // old at minute 40, and 40 minutes old at minute 71.
  SysTime start = now;
  size_t reports = 0;
  for (const Step& s : steps) {
    now = start + minutes(s.minutes_later);
    handler->Handle();
    if (s.reports) ++reports;
    // One server makes one batch, so requests and reports are the same number here. The run that
    // finds the time expired only clears it; the report goes out with the run after, as at minutes
    // 30 and 31.
    EXPECT_EQ(api->InfoReports().size(), reports) << "at minute " << s.minutes_later;
    EXPECT_EQ(handler->LastReportTime().has_value(), s.time_set_after)
        << "at minute " << s.minutes_later;
  }
}

TEST_F(ServerListPullTest, ReloadReportsAtOnceWithUnchangedList) {
  api->SetList(Servers(2));
  handler->Handle();
  handler->Handle();  // report; time set
  // Well within the 30 minutes, so without the clean the next run would stay silent.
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
  // A rescan collects from every server, not just the one missing: s00 is asked again in both
  // later runs although its inventory is known.
  EXPECT_EQ(s0->InfoCalls(), 3);
  // Only the collected inventory is reported.
  ASSERT_EQ(api->InfoReports().size(), 1u);
  // The clock has not moved, so the third run rescans but finds the second run's report still
  // fresh.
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
  // Batches follow the name order of the map, so the second one starts at the eleventh server.
  EXPECT_EQ(api->InfoReports()[1].begin()->first, "s10");
}

// Inventories near their bound fill a batch before ten do: four of about 250 KiB make one
// report of about 1000 KiB, a fifth would pass 1 MiB.
TEST_F(ServerListPullTest, NoBatchPassesAMegabyte) {
  auto inventory = [](size_t model_bytes) {
    bmc::ServerInfo info;
    info.Model = std::string(model_bytes, 'm');
    return info;
  };
  struct Case {
    std::string name;
    // In the last case the count limit would admit the tenth inventory; size must stop it. Its
    // model text plus the nine small ones is 1047552 + 900 = 1048452 bytes, just under 1 MiB
    // (1048576), so the case also depends on the split counting more than the model text.
    std::vector<size_t> models;  // model length of each server's inventory
    std::vector<size_t> want;    // batch sizes
  };
  const std::vector<Case> cases = {
      {"six near the bound", std::vector<size_t>(6, 250 * 1024), {4, 2}},
      {"small ones fill up to ten", std::vector<size_t>(12, 100), {10, 2}},
      {"a large one after nine small ones starts the next batch",
       {100, 100, 100, 100, 100, 100, 100, 100, 100, 1023 * 1024, 100},
       {9, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, bmc::ServerInfo> infos;
    for (size_t i = 0; i < c.models.size(); ++i) {
      char name[32];
      // Zero-padded so that the map keeps the inventories in the order of `models`, on which the
      // expected sizes depend.
      std::snprintf(name, sizeof(name), "s%02zu", i);
      infos[name] = inventory(c.models[i]);
    }
    std::vector<size_t> sizes;
    for (const auto& batch : splitServerInfoBatchs(infos, ServerListPullHandler::kBatchSize,
                                                   ServerListPullHandler::kBatchBytes)) {
      sizes.push_back(batch.size());
      size_t bytes = 0;
      for (const auto& [name, info] : batch) bytes += bmc::InventoryBytes(info);
      EXPECT_LE(bytes, ServerListPullHandler::kBatchBytes);
    }
    EXPECT_EQ(sizes, c.want);
  }
}

TEST_F(ServerListPullTest, FailedBatchDoesNotStopTheOthers) {
  api->SetList(Servers(12));
  // A 500 is an answer, not a transport error, so the second batch is still sent; a transport
  // error would end the report after the first.
  api->SetInfoAnswer({500, "", "busy"});
  handler->Handle();
  handler->Handle();
  EXPECT_EQ(ReportSizes(), (std::vector<size_t>{10, 2}));
}

TEST_F(ServerListPullTest, PullFailureChangesNothing) {
  api->SetList(Servers(2));
  handler->Handle();
  // The client hands back an empty list along with this error. The run must go by the error:
  // taking the list at its word would drop both servers.
  api->SetList({}, "Post \"https://cp/api/agent/physical_servers\": connection refused");
  handler->Handle();
  EXPECT_EQ(registry->Servers()->size(), 2u);
  EXPECT_TRUE(api->InfoReports().empty());
  EXPECT_FALSE(handler->LastReportTime().has_value());
  EXPECT_EQ(FakeOf(*registry, "s00")->InfoCalls(), 1);
}

// A failed inventory report is sent again, with the newest inventory of each server, once
// the control plane answers; a server that left the list meanwhile is dropped, named.
TEST_F(ServerListPullTest, FailedInventoryReportIsSentAgainOnceAnswered) {
  struct Case {
    std::string name;
    RecordingClient::Answer failure;
    // Twelve servers make batches of 10 and 2: a transport error stops after the first request,
    // while a 503 lets both go out.
    size_t requests_per_failed_report;  // a transport error ends the report
  } cases[] = {
      {"control plane away", RecordingClient::Answer::Fail("connection refused"), 1},
      {"control plane failing", RecordingClient::Answer::Status(503, "busy"), 2},
  };
  constexpr std::chrono::milliseconds kPause{15000};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api->ClearReports();
    // Declared before the handler, so it is destroyed after it.
    ManualWaitClock wait;
    // Each case needs a handler of its own, since only a new one has its silent first pull ahead.
    // The client and registry are shared between cases.
    auto h = NewServerListPullHandler(
        api, registry, minutes(30), [this] { return now; }, kPause, wait);
    api->SetInfoAnswer(RecordingClient::Answer::Status(200));
    api->SetList(Servers(12));
    h->Handle();  // first pull: collected silently
    api->SetInfoAnswer(c.failure);
    h->Handle();  // reports, fails
    EXPECT_EQ(api->InfoReports().size(), c.requests_per_failed_report);
    EXPECT_EQ(h->PendingServerInfo().size(), 12u);
    // The retry must already be waiting on the clock, or the time advanced could pass before its
    // wait begins.
    ASSERT_TRUE(wait.WaitForPending(1));
    wait.Advance(kPause);  // tried again, fails again
    // The retry runs apart from this thread, so its requests are polled for. The total doubles: 1
    // to 2 for a transport error, 2 to 4 for a 503.
    ASSERT_TRUE(vardel::testing::PollUntil(
        [&] { return api->InfoReports().size() == 2 * c.requests_per_failed_report; }));
    bmc::ServerInfo newer;
    newer.SerialNumber = "newer";
    // Changes only what the driver will answer. The next Handle sees a changed list, scans again
    // and so replaces the pending inventory of s03.
    FakeOf(*registry, "s03")->SetInfo(newer);
    vardel::testing::LogCapture capture;
    api->SetList(Servers(11));
    h->Handle();  // s11 left; the changed list's report fails as well
    EXPECT_EQ(h->PendingServerInfo().size(), 11u);
    EXPECT_TRUE(vardel::testing::HasLogLine(
        capture.Lines(), 'E', "Drop unreported inventories of servers no longer managed: s11"));

    // Leaves only requests sent from here on, so the serials gathered below come from the
    // successful retry. Nothing is retried meanwhile, because the clock stands still.
    api->ClearReports();
    api->SetInfoAnswer(RecordingClient::Answer::Status(200));
    ASSERT_TRUE(wait.WaitForPending(1));
    wait.Advance(kPause);
    ASSERT_TRUE(vardel::testing::PollUntil([&] { return h->PendingServerInfo().empty(); }));
    std::map<std::string, std::string> serials;
    for (const auto& report : api->InfoReports()) {
      for (const auto& [name, info] : report) serials[name] = info.SerialNumber;
    }
    EXPECT_EQ(serials.size(), 11u);
    EXPECT_EQ(serials.count("s11"), 0u);
    EXPECT_EQ(serials["s03"], "newer");
    // The registry outlives this case's handler: empty it so that the next case does not start
    // with these servers.
    registry->UpdateServerConfigs({});
  }
}

// Counts occurrences, overlapping ones included, so it equals the number of lines only for a text
// that appears at most once in a line.
size_t CountLines(const std::string& out, const std::string& text) {
  size_t n = 0;
  for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
  return n;
}

// One server whose inventory is too large to keep fails alone: the rest of the fleet is kept
// and reported, the state snapshot stays small, and the failure is logged once, not at every
// run that rescans for the missing inventory, until the server is collected again.
TEST(ServerListPullOversizedTest, OversizedInventoryFailsOnlyItsServer) {
  bmc::ServerInfo huge;
  huge.SerialNumber = "big";
  huge.Memory.assign(5000,
                     bmc::MemoryInfo{"DIMM.Socket.A1", "Samsung", "DDR4", "S0", 16384, 2933, ""});
  ASSERT_GT(bmc::InventoryBytes(huge), bmc::kMaxInventoryBytes);
  const Error oversized_answer =
      Error::Oversized("JSON input holds more than 65536 values at offset 196605");
  struct Case {
    std::string name;
    std::function<void(testing::FakeBMC&)> make_bad;
    size_t want_lines;  // after three runs
    bool oversized;
  };
  const std::vector<Case> cases = {
      {"an inventory past the bound, from any driver",
       [&huge](testing::FakeBMC& d) { d.SetInfo(huge); }, 1, true},
      {"the driver's own oversized error",
       [&oversized_answer](testing::FakeBMC& d) {
         d.SetInfo(std::nullopt);
         // One error for each of the three runs below. They must be used up by then, since queued
         // errors come before the inventory and would spoil the later successful collection.
         d.SetInfoErrors(std::vector<Error>(3, oversized_answer));
       },
       1, true},
      {"any other failure: one line per run", [](testing::FakeBMC& d) { d.SetInfo(std::nullopt); },
       3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFactory factory;
    factory.OnBuild([&c](testing::FakeBMC& d) {
      bmc::ServerInfo info;
      info.SerialNumber = d.Address();
      d.SetInfo(info);
      // Runs after the good inventory is set, so that it overrides it for s01 alone.
      if (d.Address() == "https://bmc-s01") c.make_bad(d);
    });
    auto registry = NewPhysicalServersManager(testing::TestConfig(), factory.Factory());
    auto api = std::make_shared<RecordingClient>();
    auto handler = NewServerListPullHandler(api, registry);
    api->SetList({Server("s00"), Server("s01"), Server("s02")});

    ::testing::internal::CaptureStderr();
    handler->Handle();  // first pull: collected silently
    handler->Handle();  // rescans for s01, then reports
    handler->Handle();  // rescans again
    std::string out = ::testing::internal::GetCapturedStderr();
    // The missing inventory makes every run scan again, so the log counts below cover three
    // failures.
    EXPECT_EQ(FakeOf(*registry, "s01")->InfoCalls(), 3);
    EXPECT_EQ(CountLines(out, "] Collect physical server info s01 got error "), c.want_lines)
        << out.substr(0, 2000);
    // Every line about one server names it and its BMC; a collected one, its serial number.
    if (!c.oversized) {
      EXPECT_EQ(CountLines(out, " (BMC https://bmc-s01)"), c.want_lines) << out.substr(0, 2000);
    }
    EXPECT_GE(CountLines(out,
                         "] Collect physical server info s00 (BMC https://bmc-s00): serial "
                         "number https://bmc-s00"),
              1u)
        << out.substr(0, 2000);
    ASSERT_EQ(api->InfoReports().size(), 1u);
    std::set<std::string> reported;
    // InfoReports returns a copy. Looping over a reference into the temporary would read reports
    // already destroyed, so the copy is kept in a variable.
    const auto reports = api->InfoReports();
    for (const auto& [name, info] : reports[0]) reported.insert(name);
    EXPECT_EQ(reported, (std::set<std::string>{"s00", "s02"}));
    EXPECT_EQ(registry->ServerInfoCache()->count("s01"), 0u);
    // What -D shows.
    EXPECT_LT(JsonMarshal(ToJson(registry->Describe())).size(), size_t{16} * 1024);
    // The rest checks that an oversized failure is logged once; ordinary failures are logged at
    // every scan.
    if (!c.oversized) continue;

    // Collected again, then oversized again: said again.
    FakeOf(*registry, "s01")->SetInfo(bmc::ServerInfo{});
    registry->ScanServerInfos();
    EXPECT_EQ(registry->ServerInfoCache()->count("s01"), 1u);
    c.make_bad(*FakeOf(*registry, "s01"));
    ::testing::internal::CaptureStderr();
    registry->ScanServerInfos();
    registry->ScanServerInfos();
    out = ::testing::internal::GetCapturedStderr();
    // Two failing scans, one line: the successful collection in between made the failure news
    // again, and the second scan stayed quiet.
    EXPECT_EQ(CountLines(out, "] Collect physical server info s01 got error "), 1u);
    EXPECT_EQ(registry->ServerInfoCache()->count("s01"), 0u);
  }
}

// The first run to report holds its report until every other run has pulled the list and
// decided, so they all overlap the report that is in flight.
TEST_F(ServerListPullTest, OverlappingRunsSendOneReport) {
  api->SetList(Servers(3));
  handler->Handle();
  constexpr int kRuns = 4;
  api->OnInfoReport([this] {
    // The setup run made one list call, so the hook lets go at 1 + 4 = 5. It runs outside the
    // client's lock; otherwise the other runs could not pull the list and the wait would time out.
    EXPECT_TRUE(vardel::testing::PollUntil([this] { return api->ListCalls() == 1 + kRuns; },
                                           std::chrono::seconds(10), std::chrono::milliseconds(1)));
  });
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) runs.emplace_back([this] { handler->Handle(); });
  for (auto& t : runs) t.join();
  // The three runs that overlapped neither sent the inventories themselves nor left a second
  // report to follow.
  EXPECT_EQ(ReportSizes(), (std::vector<size_t>{3}));
}

}  // namespace
}  // namespace vardel::worker
