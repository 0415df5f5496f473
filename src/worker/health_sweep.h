#pragma once

// The health sweep: every period, each managed server's health and then its event log are
// read, the servers spread evenly over the period. A BMC keeps at most two connections,
// shared by its power readings, its orders (which go first) and the sweep; the sweep holds
// at most one of them: one request at a time per BMC (the driver's readings are a sequence),
// and it starts a BMC's reading only while no power reading of that BMC is in flight, so the
// power reading always finds a connection the sweep leaves free. Overall the sweep keeps a
// bounded number of readings in flight.
//
// Nothing waits in a thread: the pacing runs on a WaitClock's timer, the readings call back
// on the drivers' threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/wait_clock.h"
#include "bmc/bmc_manager.h"
#include "worker/health_store.h"

namespace vardel::worker {

// One server of a sweep and its BMC's key: servers behind one BMC share its line.
struct SweepTarget {
  std::string name;
  std::string bmc;
};

// How the last complete sweep went.
struct SweepPace {
  bool done = false;  // a sweep has ended
  std::chrono::system_clock::time_point ended{};
  std::chrono::milliseconds took{0};
  size_t servers = 0;                      // servers swept
  size_t read = 0;                         // of them, both readings succeeded
  size_t skipped = 0;                      // no driver yet: not read this time
  uint64_t requests = 0;                   // requests (or tool runs) the readings reported
  std::map<std::string, size_t> failures;  // by SweepFailureKind
};

class HealthSweep {
 public:
  struct Hooks {
    // The servers of the next sweep, taken at its start.
    std::function<std::vector<SweepTarget>()> targets;
    // The server's driver when built, else nullptr; never blocks.
    std::function<bmc::BMCManagerPtr(const std::string& name)> driver;
    // Whether a power reading of the server is in flight now; never blocks.
    std::function<bool(const std::string& name)> power_busy;
  };

  // Readings of the whole sweep in flight at once, at most.
  static constexpr size_t kDefaultMaxInFlight = 128;
  // A server held back by its power reading is looked at again after this long at most.
  static constexpr std::chrono::milliseconds kRecheck{500};

  HealthSweep(std::shared_ptr<HealthStore> store, Hooks hooks, WaitClock& clock = RealWaitClock(),
              size_t max_in_flight = kDefaultMaxInFlight);
  // Stops; readings still in flight end into nothing.
  ~HealthSweep();
  HealthSweep(const HealthSweep&) = delete;
  HealthSweep& operator=(const HealthSweep&) = delete;

  // The period; 0 stops sweeping after the sweep in progress. A change applies from the next
  // sweep, except that a sweep starts at once when there was none going.
  void SetPeriod(std::chrono::milliseconds period);
  std::chrono::milliseconds Period() const;
  // Ends the pacing; no further reading starts. Safe to call more than once.
  void Stop();

  SweepPace LastPace() const;
  // Readings in flight now.
  size_t InFlight() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vardel::worker
