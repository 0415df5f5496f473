// The simulated BMC's event log read by the driver, in-process: it grows, wraps past its
// ring and is cleared between sweeps, listed newest first in pages, and each entry is
// counted once.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "bmc/redfish_manager.h"
#include "bmc_sim_core.h"
#include "sim_bmc_farm.h"

namespace vardel::bmc {
namespace {

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "Sel-pw-34";

class SimLogTest : public SimBmcFarmTest {};

Result<EventLogReport> Read(BMCManager& driver, const LogWatermarks& marks) {
  std::promise<Result<EventLogReport>> answer;
  auto got = answer.get_future();
  driver.CollectEventLogAsync(
      marks, [&answer](Result<EventLogReport> r) { answer.set_value(std::move(r)); });
  return got.get();
}

TEST_F(SimLogTest, GrowthWrapAndClearOfTheSimulatedSel) {
  fleetsim::BmcInventory inventory;
  inventory.serial = "SN-34";
  auto bmc = std::make_shared<fleetsim::SimBmc>(kUser, kPassword, inventory, fleetsim::BmcFaults{});
  bmc->KeepRequestLog(fleetsim::SimBmc::kMaxRequestRecords);
  auto [url, err] = farm_->Serve(bmc);
  ASSERT_FALSE(err) << err.message();
  auto driver = NewRedfishManager(NewRedfishClient(url, kUser, kPassword, 5), "default");

  // The three entries a started BMC holds.
  auto first = Read(*driver, {});
  ASSERT_FALSE(first.err) << first.err.message();
  EXPECT_EQ(first.value.new_entries.size(), 3U);
  EXPECT_FALSE(first.value.reset_seen);
  // The system, its manager, their LogServices, the SEL and the vendor's log, one page.
  EXPECT_EQ(first.value.requests, 7U);
  // The vendor's log is listed by the manager and never read.
  for (const auto& r : bmc->RequestLog()) EXPECT_EQ(r.path.find("Lclog/"), std::string::npos);

  bmc->logs().Write(2, "Critical", "PSU 1 lost its input.");
  auto grown = Read(*driver, first.value.marks);
  ASSERT_FALSE(grown.err);
  ASSERT_EQ(grown.value.new_entries.size(), 2U);
  EXPECT_EQ(grown.value.new_entries[1].severity, HealthLevel::kCritical);
  EXPECT_EQ(grown.value.new_entries[1].message, "PSU 1 lost its input.");

  // The logs are known now, and newest first an unchanged log costs its first page.
  const size_t before = bmc->RequestLog().size();
  auto same = Read(*driver, grown.value.marks);
  ASSERT_FALSE(same.err);
  EXPECT_TRUE(same.value.new_entries.empty());
  EXPECT_EQ(same.value.requests, 1U);
  EXPECT_EQ(bmc->RequestLog().size() - before, 1U);

  // 300 more through a ring of 256: the marked entry is gone, the 300 are new (the newest
  // 256 of them still there to read).
  bmc->logs().Write(300, "OK", "Fan speed changed.");
  auto wrapped = Read(*driver, same.value.marks);
  ASSERT_FALSE(wrapped.err) << wrapped.err.message();
  EXPECT_TRUE(wrapped.value.reset_seen);
  EXPECT_EQ(wrapped.value.new_entries.size(), 256U);
  EXPECT_EQ(wrapped.value.new_entries.back().id, "305");

  bmc->logs().Clear();
  bmc->logs().Write(1, "Warning", "Log cleared.");
  auto cleared = Read(*driver, wrapped.value.marks);
  ASSERT_FALSE(cleared.err);
  EXPECT_TRUE(cleared.value.reset_seen);
  ASSERT_EQ(cleared.value.new_entries.size(), 1U);
  EXPECT_EQ(cleared.value.new_entries[0].id, "1");
}

}  // namespace
}  // namespace vardel::bmc
