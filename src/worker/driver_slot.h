#pragma once

// A managed server's driver as the registry stores it: built in the background, because
// building a Redfish driver may wait on its BMC, and a list of thousands of servers must not
// wait on its slowest BMC. Users of one slot wait only for that slot's driver.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "bmc/bmc_manager.h"

namespace vardel::worker {

class DriverSlot {
 public:
  using Ready = std::function<void(const bmc::BMCManagerPtr&)>;

  // Blocks until the driver has been built.
  bmc::BMCManagerPtr Wait();
  // The driver when built, else nullptr; never blocks.
  bmc::BMCManagerPtr Peek();
  // Calls `fn` with the driver: at once when built, else in the builder's thread.
  void Then(Ready fn);
  // Stores the built driver. When the slot was closed before, the driver is closed now.
  void Set(bmc::BMCManagerPtr driver);
  // Closes the driver now when built, else as soon as it is; at most once either way.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bmc::BMCManagerPtr driver_;
  bool set_ = false;
  bool close_requested_ = false;
  std::vector<Ready> waiters_;
};

using DriverSlotPtr = std::shared_ptr<DriverSlot>;

}  // namespace vardel::worker
