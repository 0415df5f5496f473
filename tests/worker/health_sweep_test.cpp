// The health sweep's pacing: servers spread over the period, one sweep reading at a time per
// BMC, none while the BMC's power reading is in flight, a bounded number overall; and what
// it hands the store.

#include "worker/health_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/wait_clock.h"
#include "support/null_bmc.h"
#include "worker/health_store.h"

namespace vardel::worker {
namespace {

using std::chrono::milliseconds;

// Every BMC's sweep readings as the fakes see them: the calls waiting for an answer (the
// test answers them), what was in flight at most per BMC and overall, and the readings that
// started while the BMC's power reading was in flight.
struct Farm {
  struct Call {
    std::string server;
    std::string bmc;
    bool log = false;
    bmc::LogWatermarks marks;
    bmc::BMCManager::HealthDone health_done;
    bmc::BMCManager::EventLogDone log_done;
  };
  ManualWaitClock* clock = nullptr;
  std::deque<Call> waiting;
  std::map<std::string, int> in_flight;  // by BMC
  int max_per_bmc = 0;
  size_t max_overall = 0;
  std::set<std::string> power_busy;  // servers with a power reading in flight
  int started_while_power_busy = 0;
  std::map<std::string, std::vector<WaitClock::Clock::time_point>> health_starts;  // by server

  void Start(Call c) {
    if (power_busy.contains(c.server)) ++started_while_power_busy;
    if (!c.log) health_starts[c.server].push_back(clock->Now());
    max_per_bmc = std::max(max_per_bmc, ++in_flight[c.bmc]);
    waiting.push_back(std::move(c));
    max_overall = std::max(max_overall, waiting.size());
  }
  // Answers the oldest call: a report with `requests`, or `err`.
  void AnswerOldest(Error err = {}) {
    Call c = std::move(waiting.front());
    waiting.pop_front();
    --in_flight[c.bmc];
    if (c.log) {
      bmc::EventLogReport r;
      r.requests = 2;
      r.marks["/log"].last_id = c.server + "-mark";
      if (err) return c.log_done({{}, err});
      return c.log_done({std::move(r), {}});
    }
    bmc::HealthReport r;
    r.requests = 3;
    if (err) return c.health_done({{}, err});
    c.health_done({std::move(r), {}});
  }
  void AnswerAll() {
    while (!waiting.empty()) AnswerOldest();
  }
};

class FakeBMC : public vardel::testing::NullBMC {
 public:
  FakeBMC(Farm* farm, std::string server, std::string bmc)
      : farm_(farm), server_(std::move(server)), bmc_(std::move(bmc)) {}
  void CollectHealthAsync(HealthDone done) override {
    farm_->Start({server_, bmc_, false, {}, std::move(done), nullptr});
  }
  void CollectEventLogAsync(bmc::LogWatermarks marks, EventLogDone done) override {
    farm_->Start({server_, bmc_, true, std::move(marks), nullptr, std::move(done)});
  }

 private:
  Farm* farm_;
  std::string server_;
  std::string bmc_;
};

struct Fleet {
  ManualWaitClock clock;
  Farm farm;
  std::vector<SweepTarget> targets;
  std::map<std::string, bmc::BMCManagerPtr> drivers;
  std::shared_ptr<HealthStore> store = std::make_shared<HealthStore>();

  // `servers` servers, `per_bmc` of them behind each BMC.
  Fleet(size_t servers, size_t per_bmc) {
    farm.clock = &clock;
    std::set<std::string> names;
    for (size_t i = 0; i < servers; ++i) {
      const std::string name = "s" + std::to_string(i);
      const std::string bmc = "10.0." + std::to_string(i / per_bmc) + ":443";
      targets.push_back({name, bmc});
      drivers[name] = std::make_shared<FakeBMC>(&farm, name, bmc);
      names.insert(name);
    }
    store->SetServers(names);
  }
  std::unique_ptr<HealthSweep> Sweep(size_t max_in_flight = HealthSweep::kDefaultMaxInFlight) {
    HealthSweep::Hooks hooks;
    hooks.targets = [this] { return targets; };
    hooks.driver = [this](const std::string& name) -> bmc::BMCManagerPtr {
      auto it = drivers.find(name);
      return it == drivers.end() ? nullptr : it->second;
    };
    hooks.power_busy = [this](const std::string& name) { return farm.power_busy.contains(name); };
    return std::make_unique<HealthSweep>(store, std::move(hooks), clock, max_in_flight);
  }
};

// Each server's first reading starts at its share of the period, and the next sweep one
// period after the first began.
TEST(HealthSweepTest, SpreadsTheServersOverThePeriod) {
  struct Case {
    size_t servers;
    milliseconds period;
  };
  for (const Case& c :
       {Case{4, milliseconds(1000)}, Case{3, milliseconds(300000)}, Case{1, milliseconds(60000)}}) {
    SCOPED_TRACE(c.servers);
    Fleet fleet(c.servers, 1);
    const auto t0 = fleet.clock.Now();
    auto sweep = fleet.Sweep();
    sweep->SetPeriod(c.period);
    const milliseconds step = c.period / (10 * c.servers);
    for (milliseconds passed{0}; passed + step < 2 * c.period; passed += step) {
      fleet.farm.AnswerAll();
      fleet.clock.Advance(step);
    }
    fleet.farm.AnswerAll();
    for (size_t i = 0; i < c.servers; ++i) {
      const auto& starts = fleet.farm.health_starts["s" + std::to_string(i)];
      ASSERT_EQ(starts.size(), 2u) << "s" << i;
      EXPECT_EQ(starts[0] - t0, c.period * i / c.servers) << "s" << i;
      EXPECT_EQ(starts[1] - t0, c.period + c.period * i / c.servers) << "s" << i;
    }
    const SweepPace pace = sweep->LastPace();
    EXPECT_TRUE(pace.done);
    EXPECT_EQ(pace.read, c.servers);
    EXPECT_EQ(pace.requests, 5 * c.servers);
  }
}

// 5,000 servers, some BMCs shared, power readings in flight on some of them while the sweep
// runs: never two sweep requests at once on one BMC, none started beside a power reading,
// never more than the bound overall; every server read once.
TEST(HealthSweepTest, FiveThousandServersKeepOneRequestPerBmc) {
  Fleet fleet(5000, 4);
  auto sweep = fleet.Sweep(64);
  const milliseconds period(300000);
  sweep->SetPeriod(period);
  size_t round = 0;
  // Answers come slowly (one tick a second, a few answers a tick) so that readings pile up.
  for (milliseconds passed{0}; passed < period; passed += milliseconds(1000), ++round) {
    // Every seventh round a power scan is in flight on a third of the servers.
    fleet.farm.power_busy.clear();
    if (round % 7 == 0) {
      for (size_t i = round % 3; i < 5000; i += 3)
        fleet.farm.power_busy.insert("s" + std::to_string(i));
    }
    for (int n = 0; n < 20 && !fleet.farm.waiting.empty(); ++n) fleet.farm.AnswerOldest();
    fleet.clock.Advance(milliseconds(1000));
  }
  fleet.farm.power_busy.clear();
  for (int i = 0; i < 1000 && sweep->InFlight() + fleet.farm.waiting.size() > 0; ++i) {
    fleet.farm.AnswerAll();
    fleet.clock.Advance(HealthSweep::kRecheck);
  }
  EXPECT_EQ(fleet.farm.max_per_bmc, 1);
  EXPECT_EQ(fleet.farm.started_while_power_busy, 0);
  EXPECT_LE(fleet.farm.max_overall, 64u);
  EXPECT_GT(fleet.farm.max_overall, 1u);  // the readings did overlap across BMCs
  const SweepPace pace = sweep->LastPace();
  ASSERT_TRUE(pace.done);
  EXPECT_EQ(pace.read, 5000u);
  for (const auto& [name, starts] : fleet.farm.health_starts) EXPECT_GE(starts.size(), 1u) << name;
  EXPECT_EQ(fleet.farm.health_starts.size(), 5000u);
}

// Each server's event-log read goes on from the marks of its last one; a BMC that does not
// answer its health reading is not asked for its event log; a server without a driver is
// skipped, not failed.
TEST(HealthSweepTest, ReadsTheLogOnFromItsMarksAndCountsFailures) {
  Fleet fleet(3, 1);
  fleet.drivers.erase("s2");
  auto sweep = fleet.Sweep();
  const milliseconds period(3000);
  sweep->SetPeriod(period);
  // s0: both readings answered. s1: its health reading times out.
  fleet.farm.AnswerOldest();
  ASSERT_EQ(fleet.farm.waiting.size(), 1u);
  EXPECT_TRUE(fleet.farm.waiting.front().log);
  EXPECT_TRUE(fleet.farm.waiting.front().marks.empty());
  fleet.farm.AnswerOldest();
  fleet.clock.Advance(milliseconds(1000));
  ASSERT_EQ(fleet.farm.waiting.size(), 1u);
  fleet.farm.AnswerOldest(Error::Of(ErrorKind::kTimeout, "timed out"));
  EXPECT_TRUE(fleet.farm.waiting.empty());  // no event-log read after the time-out
  fleet.clock.Advance(milliseconds(1000));
  EXPECT_TRUE(fleet.farm.waiting.empty());
  SweepPace pace = sweep->LastPace();
  ASSERT_TRUE(pace.done);
  EXPECT_EQ(pace.read, 1u);
  EXPECT_EQ(pace.servers, 2u);
  EXPECT_EQ(pace.skipped, 1u);
  EXPECT_EQ(pace.failures, (std::map<std::string, size_t>{{"timeout", 1}}));
  EXPECT_EQ(pace.requests, 5u);
  EXPECT_EQ(fleet.store->Get("s1")->last_failure, "timeout");

  // The next sweep: s0's event log goes on from its mark.
  fleet.clock.Advance(milliseconds(1000));
  ASSERT_EQ(fleet.farm.waiting.size(), 1u);
  fleet.farm.AnswerOldest();
  ASSERT_EQ(fleet.farm.waiting.size(), 1u);
  EXPECT_EQ(fleet.farm.waiting.front().marks.at("/log").last_id, "s0-mark");
}

// Period 0 stops sweeping after the sweep in progress; a period again starts one at once.
TEST(HealthSweepTest, PeriodZeroStopsAndAPeriodStartsAgain) {
  Fleet fleet(2, 1);
  auto sweep = fleet.Sweep();
  sweep->SetPeriod(milliseconds(1000));
  sweep->SetPeriod(milliseconds(0));
  for (int i = 0; i < 5; ++i) {
    fleet.farm.AnswerAll();
    fleet.clock.Advance(milliseconds(1000));
  }
  EXPECT_EQ(fleet.farm.health_starts["s0"].size(), 1u);
  EXPECT_EQ(fleet.farm.health_starts["s1"].size(), 1u);  // the sweep in progress ends
  sweep->SetPeriod(milliseconds(1000));
  EXPECT_EQ(fleet.farm.health_starts["s0"].size(), 2u);
  sweep->Stop();
  fleet.farm.AnswerAll();
  fleet.clock.Advance(milliseconds(5000));
  EXPECT_EQ(fleet.farm.health_starts["s1"].size(), 1u);  // nothing starts after Stop
}

}  // namespace
}  // namespace vardel::worker
