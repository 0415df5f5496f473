// The registry's scans: power states (read by the power checker) and inventories (read by
// the server-list pull). Both read every BMC at the same time, without holding a registry
// lock, and swap the result in as a new map.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "logs/logs.h"
#include "metrics/metrics.h"
#include "worker/physical_servers_manager.h"

namespace vardel::worker {

namespace {

// vardel_server_info follows the inventory cache; called where the cache is replaced,
// under its lock, so the last replacement is what the series show.
void publishInventories(const PhysicalServersManager::ServerInfoMap& cache) {
  std::map<std::string, metrics::ServerInventory> out;
  for (const auto& [name, info] : cache) {
    out[name] = {info.SerialNumber, info.Manufacturer, info.Model, info.BiosVersion};
  }
  metrics::Default().SetInventories(out);
}

// Counts readings that finish on other threads (the event loop, the builder, the threads of
// blocking drivers); the scan waits once for all of them.
class Countdown {
 public:
  explicit Countdown(size_t n) : left_(n) {}
  void Done() {
    std::lock_guard<std::mutex> guard(mu_);
    if (--left_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> guard(mu_);
    cv_.wait(guard, [&] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t left_;
};

// Starts one reading of `driver` through `start` (which hands a completion to the driver)
// and makes sure `finish` runs exactly once: with the reading's result, or with the error
// that kept the reading from starting.
template <class R, class Start, class Finish>
void StartReading(const bmc::BMCManagerPtr& driver, Start start, Finish finish) {
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto complete = [once, finish](R result) mutable {
    if (!once->exchange(true)) finish(std::move(result));
  };
  if (!driver) return complete(R{{}, Error("no BMC driver")});
  try {
    // The completion holds the driver, so it lives until the reading ends.
    start(*driver, [complete, driver](R result) mutable { complete(std::move(result)); });
  } catch (const std::exception& e) {
    complete(R{{}, Error(std::string("cannot start the reading: ") + e.what())});
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif
#else
constexpr bool kSanitizerAllocator = false;
#endif

// Gives memory that an inventory scan's peak needed back to the system, so that the
// resident size between scans follows the fleet, not the last peak (about 3 KiB per server
// after a first inventory of 5,000 BMCs). A power scan's own peak is small: trimming after
// each one cost CPU at every scan for nothing measurable. Under a sanitizer its own allocator
// holds the memory and glibc's was never set up: the first malloc_trim would set it up, and
// that set-up is not safe when two scans call it at once (glibc aborts at thread exit).
void ReturnFreedMemory() {
  if constexpr (!kSanitizerAllocator) malloc_trim(0);
}

}  // namespace

void AddSweptHardware(const ServerHealth* health, bmc::ServerInfo* info) {
  if (health == nullptr || !health->report) return;
  const bmc::HealthReport& r = *health->report;
  if (info->Drives.empty()) {
    for (const bmc::DriveHealth& d : r.drives) {
      info->Drives.push_back(
          {d.name.empty() ? d.id : d.name, d.model, d.serial_number, d.capacity_bytes.value_or(0)});
    }
  }
  if (info->Nics.empty()) {
    for (const bmc::NicLink& n : r.nics) {
      const double speed = n.speed_mbps.value_or(0);
      info->Nics.push_back({n.name.empty() ? n.id : n.name, n.mac_address,
                            speed > 0 ? static_cast<int64_t>(speed) : 0});
    }
  }
}

PhysicalServersManager::ScanMap PhysicalServersManager::ScanPowerStatus() {
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<const ServerMap> servers = Servers();

  struct Scan {
    explicit Scan(size_t n) : pending(n) {}
    std::mutex mu;
    ScanMap result;
    Countdown pending;
  };
  auto scan = std::make_shared<Scan>(servers->size());
  // Every reading is in flight at once; none holds a thread while its BMC answers.
  // The health sweep holds a BMC's reading back while its power reading is in flight.
  for (const auto& [name, record] : *servers) markInFlight(name);
  for (const auto& [name, record] : *servers) {
    withManager(name, [this, scan, name = name, pname = record.PhysicalServerName,
                       bmc_address = record.BMCAddress](const bmc::BMCManagerPtr& driver) {
      StartReading<Result<std::string>>(
          driver,
          [](bmc::BMCManager& d, bmc::BMCManager::PowerDone done) {
            d.CollectPowerStateAsync(std::move(done));
          },
          [this, scan, name, pname, bmc_address, driver](Result<std::string> reading) {
            auto [state, err] = std::move(reading);
            if (err) {
              logs::Errorf("Collect physical server %s power state got error: %v (BMC %s)", name,
                           err, bmc_address);
              state = bmc::kPowerUnknown;
            }
            // The system's status came with the reading (no request of its own).
            if (!err && driver) health_->SetSystem(name, driver->LastSystemHealth());
            clearInFlight(name);
            metrics::Default().ServerRead(name, state, err);
            {
              std::lock_guard<std::mutex> guard(scan->mu);
              scan->result[name] = ScannedPowerState{client::PowerState{pname, state}, err};
            }
            scan->pending.Done();
          });
    });
  }
  scan->pending.Wait();
  ScanMap result;
  {
    std::lock_guard<std::mutex> guard(scan->mu);
    result.swap(scan->result);
  }
  metrics::Default().PowerScanDone(
      std::chrono::steady_clock::now() - started, result.size(),
      std::ranges::count_if(result, [](const auto& entry) { return bool(entry.second.err); }));
  // Inventories that the last inventory scan could not collect for lack of resources are
  // collected now, in the background, instead of waiting for the next daily pull.
  bool start = false;
  {
    std::lock_guard<std::mutex> guard(retry_mu_);
    start = !inventory_retry_.empty() && !retry_running_;
    if (start) retry_running_ = true;
  }
  if (start && !startBackground([this] { retryInventories(); })) {
    std::lock_guard<std::mutex> guard(retry_mu_);
    retry_running_ = false;
  }
  return result;
}

std::vector<client::PowerState> PhysicalServersManager::CheckPowerDiff(const ScanMap& scan) {
  std::lock_guard<std::mutex> guard(plock_);
  std::vector<client::PowerState> diff;
  auto fresh = std::make_shared<PowerStateMap>();
  for (const auto& [name, scanned] : scan) {
    const std::string& s = scanned.PowerState.State;
    const Error& e = scanned.err;
    auto prev = power_states_->find(name);
    if (e && e.out_of_resources()) {
      // The agent, not the BMC, failed: no reading was taken. The last one stands (nothing
      // is reported) and the next scan tries again.
      if (prev != power_states_->end()) (*fresh)[name] = prev->second;
      continue;
    }
    PowerStateInfo& entry = (*fresh)[name];
    entry.PowerState = s;
    entry.LastError = e;

    if (prev == power_states_->end()) {
      diff.push_back(scanned.PowerState);  // first sighting
      continue;
    }
    const std::string& p = prev->second.PowerState;
    const bool unknown_again = p == bmc::kPowerUnknown && s == bmc::kPowerUnknown && e;
    if (unknown_again && prev->second.LastError) {
      // The second failed reading in a row: report "Unknown" once.
      diff.push_back(scanned.PowerState);
      entry.LastError = Error();
    } else if (unknown_again) {
      entry.LastError = Error();  // already reported; stay quiet
    } else if (s != p && s != bmc::kPowerUnknown) {
      // A change; a single failed reading is not reported yet.
      diff.push_back(scanned.PowerState);
    }
  }
  power_states_ = std::move(fresh);
  return diff;
}

std::vector<client::PowerState> PhysicalServersManager::GetAllPowerState(const ScanMap& scan) {
  std::vector<client::PowerState> all;
  all.reserve(scan.size());
  for (const auto& [name, scanned] : scan) all.push_back(scanned.PowerState);
  return all;
}

struct PhysicalServersManager::InventoryScan {
  explicit InventoryScan(size_t n) : pending(n) {}
  std::mutex mu;
  std::map<std::string, bmc::ServerInfo> got;
  std::set<std::string> starved;  // failed for lack of the agent's resources
  std::set<std::string> failed;   // failed otherwise (the oversized ones included)
  std::map<std::string, Error> oversized;
  Countdown pending;
};

std::shared_ptr<PhysicalServersManager::InventoryScan> PhysicalServersManager::collectInventories(
    const std::vector<std::string>& names) {
  auto scan = std::make_shared<InventoryScan>(names.size());
  std::shared_ptr<const ServerMap> servers = Servers();
  // And while its inventory is: the inventory's requests would otherwise wait for one of
  // the BMC's two connections, their time-out running.
  for (const std::string& name : names) markInFlight(name);
  for (const std::string& name : names) {
    const auto record = servers->find(name);
    const std::string bmc_address = record == servers->end() ? "-" : record->second.BMCAddress;
    withManager(name, [this, scan, name, bmc_address](const bmc::BMCManagerPtr& driver) {
      StartReading<Result<std::unique_ptr<bmc::ServerInfo>>>(
          driver,
          [](bmc::BMCManager& d, bmc::BMCManager::InfoDone done) {
            d.CollectServerInfoAsync(std::move(done));
          },
          [this, scan, name, bmc_address](Result<std::unique_ptr<bmc::ServerInfo>> reading) {
            clearInFlight(name);
            auto [info, err] = std::move(reading);
            if (!err && info) AddSweptHardware(health_->Get(name).get(), info.get());
            // Oversized inventories are logged once the scan is over, once per server.
            if (err && !err.oversized()) {
              logs::Errorf("Collect physical server info %s got error %v (BMC %s)", name, err,
                           bmc_address);
            } else if (!err && info) {
              // The serial number is what operators search a fleet's logs by.
              logs::Infof("Collect physical server info %s (BMC %s): serial number %s", name,
                          bmc_address, info->SerialNumber);
            }
            {
              std::lock_guard<std::mutex> guard(scan->mu);
              if (err && err.out_of_resources()) {
                scan->starved.insert(name);
              } else if (err && err.oversized()) {
                scan->oversized.emplace(name, err);
              } else if (err || !info) {
                scan->failed.insert(name);
              } else {
                scan->got[name] = std::move(*info);
              }
            }
            scan->pending.Done();
          });
    });
  }
  scan->pending.Wait();
  settleOversized(*scan);
  return scan;
}

void PhysicalServersManager::settleOversized(InventoryScan& scan) {
  std::lock_guard<std::mutex> guard(scan.mu);
  // Whatever the driver, an inventory past the bound is neither kept nor reported: one
  // server must not be able to fill the agent or make the fleet's report too large to send.
  for (auto it = scan.got.begin(); it != scan.got.end();) {
    if (bmc::InventoryBytes(it->second) > bmc::kMaxInventoryBytes) {
      scan.oversized.emplace(it->first, bmc::InventoryTooLarge());
      it = scan.got.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<std::pair<std::string, Error>> first_seen;
  {
    std::lock_guard<std::mutex> logged_guard(oversized_mu_);
    for (const auto& [name, info] : scan.got) oversized_logged_.erase(name);
    for (const auto& [name, err] : scan.oversized) {
      scan.failed.insert(name);
      // A BMC that answers too much does so at every scan: said once, until it is collected.
      if (oversized_logged_.insert(name).second) first_seen.emplace_back(name, err);
    }
  }
  for (const auto& [name, err] : first_seen) {
    logs::Errorf("Collect physical server info %s got error %v", name, err);
  }
}

void PhysicalServersManager::ScanServerInfos(const ScanCallback& callback) {
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<const ServerMap> servers = Servers();
  std::vector<std::string> names;
  for (const auto& [name, record] : *servers) names.push_back(name);

  logs::Infof("Start Update Physical Server Info Cache");
  std::shared_ptr<InventoryScan> scan = collectInventories(names);
  auto fresh = std::make_shared<ServerInfoMap>();
  std::set<std::string> retry;
  {
    std::lock_guard<std::mutex> guard(scan->mu);
    fresh->swap(scan->got);
    retry.swap(scan->starved);
    metrics::Default().InventoryScanDone(std::chrono::steady_clock::now() - started, names.size(),
                                         names.size() - fresh->size());
  }
  {
    std::unique_lock<std::shared_mutex> guard(lock_);
    // A collection that failed for lack of the agent's own resources says nothing about the
    // server: its last inventory stays until the retry (at the next power scan) replaces it.
    for (const std::string& name : retry) {
      auto old = server_info_cache_->find(name);
      if (old != server_info_cache_->end()) fresh->emplace(name, old->second);
    }
    server_info_cache_ = std::move(fresh);
    publishInventories(*server_info_cache_);
  }
  {
    std::lock_guard<std::mutex> guard(retry_mu_);
    // This scan's outcome replaces what an earlier one left to retry.
    inventory_retry_ = std::move(retry);
  }
  {
    std::lock_guard<std::mutex> guard(oversized_mu_);
    std::erase_if(oversized_logged_,
                  [&servers](const std::string& name) { return servers->count(name) == 0; });
  }
  ReturnFreedMemory();
  if (callback) callback(*this);
  logs::Infof("Update Physical Server Info Cache Finished");
}

void PhysicalServersManager::retryInventories() {
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> guard(retry_mu_);
    names.assign(inventory_retry_.begin(), inventory_retry_.end());
  }
  std::shared_ptr<const ServerMap> servers = Servers();
  std::vector<std::string> managed;
  std::set<std::string> settled;  // collected, failed for good, or no longer managed
  for (const std::string& name : names) {
    if (servers->find(name) == servers->end()) {
      settled.insert(name);
    } else {
      managed.push_back(name);
    }
  }
  std::shared_ptr<InventoryScan> scan = collectInventories(managed);
  std::lock_guard<std::mutex> scan_guard(scan->mu);
  for (const std::string& name : scan->failed) settled.insert(name);
  for (const auto& [name, info] : scan->got) settled.insert(name);
  if (!scan->got.empty()) {
    std::unique_lock<std::shared_mutex> guard(lock_);
    auto updated = std::make_shared<ServerInfoMap>(*server_info_cache_);
    for (auto& [name, info] : scan->got) (*updated)[name] = std::move(info);
    server_info_cache_ = std::move(updated);
    publishInventories(*server_info_cache_);
  }
  std::lock_guard<std::mutex> guard(retry_mu_);
  for (const std::string& name : settled) inventory_retry_.erase(name);
  retry_running_ = false;
}

void PhysicalServersManager::ScanServerInfosBackground(ScanCallback callback) {
  (void)startBackground([this, cb = std::move(callback)] { ScanServerInfos(cb); });
}

bool PhysicalServersManager::startBackground(std::function<void()> job) {
  std::lock_guard<std::mutex> guard(background_mu_);
  // Threads of jobs that have ended are joined here, so the list stays short.
  for (auto it = background_.begin(); it != background_.end();) {
    if (it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = background_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t([done, job = std::move(job)] {
      job();
      done->store(true);
    });
    background_.push_back(BackgroundScan{std::move(t), done});
    return true;
  } catch (const std::system_error& e) {
    logs::Errorf("Start background server info scan got error: %v", std::string(e.what()));
    return false;
  }
}

bool PhysicalServersManager::NeedRescanServerInfos() {
  std::shared_ptr<const ServerMap> servers;
  std::shared_ptr<const ServerInfoMap> infos;
  {
    std::shared_lock<std::shared_mutex> guard(lock_);
    servers = servers_;
    infos = server_info_cache_;
  }
  if (servers->size() != infos->size()) return true;
  for (const auto& [name, record] : *servers) {
    if (infos->find(name) == infos->end()) return true;
  }
  return std::ranges::any_of(*infos, [&servers](const auto& entry) {
    return servers->find(entry.first) == servers->end();
  });
}

}  // namespace vardel::worker
