// The registry's scans: power states (read by the power checker) and inventories (read by
// the server-list pull). Both read every BMC at the same time, without holding a registry
// lock, and swap the result in as a new map.

#include <mutex>
#include <system_error>
#include <thread>

#include "logs/logs.h"
#include "worker/physical_servers_manager.h"

namespace vardel::worker {

PhysicalServersManager::ScanMap PhysicalServersManager::ScanPowerStatus() {
  std::shared_ptr<const ServerMap> servers = Servers();
  std::vector<const client::PhysicalServerConfig*> records;
  std::vector<const std::string*> names;
  for (const auto& [name, record] : *servers) {
    names.push_back(&name);
    records.push_back(&record);
  }

  ScanMap result;
  std::mutex result_mu;
  scan_pool_.RunAll(records.size(), [&](size_t i) {
    const std::string& name = *names[i];
    bmc::BMCManagerPtr driver = getManager(name);
    auto [state, err] = driver->CollectPowerState();
    if (err) {
      logs::Errorf("Collect physical server %s power state got error: %v", name, err);
      state = bmc::kPowerUnknown;
    }
    ScannedPowerState scanned{client::PowerState{records[i]->PhysicalServerName, state}, err};
    std::lock_guard<std::mutex> guard(result_mu);
    result[name] = std::move(scanned);
  });
  return result;
}

std::vector<client::PowerState> PhysicalServersManager::CheckPowerDiff(const ScanMap& scan) {
  std::lock_guard<std::mutex> guard(plock_);
  std::vector<client::PowerState> diff;
  auto fresh = std::make_shared<PowerStateMap>();
  for (const auto& [name, scanned] : scan) {
    const std::string& s = scanned.PowerState.State;
    const Error& e = scanned.err;
    PowerStateInfo& entry = (*fresh)[name];
    entry.PowerState = s;
    entry.LastError = e;

    auto prev = power_states_->find(name);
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
    } else if (s == p) {
      // unchanged
    } else if (s == bmc::kPowerUnknown) {
      // a single failed reading is not reported yet
    } else {
      diff.push_back(scanned.PowerState);
    }
  }
  power_states_ = std::move(fresh);
  return diff;
}

std::vector<client::PowerState> PhysicalServersManager::GetAllPowerState(
    const ScanMap& scan) const {
  std::vector<client::PowerState> all;
  all.reserve(scan.size());
  for (const auto& [name, scanned] : scan) all.push_back(scanned.PowerState);
  return all;
}

void PhysicalServersManager::ScanServerInfos(const ScanCallback& callback) {
  std::shared_ptr<const ServerMap> servers = Servers();
  std::vector<const std::string*> names;
  for (const auto& [name, record] : *servers) names.push_back(&name);

  auto fresh = std::make_shared<ServerInfoMap>();
  std::mutex fresh_mu;
  logs::Infof("Start Update Physical Server Info Cache");
  scan_pool_.RunAll(names.size(), [&](size_t i) {
    const std::string& name = *names[i];
    bmc::BMCManagerPtr driver = getManager(name);
    auto [info, err] = driver->CollectServerInfo();
    if (err) {
      logs::Errorf("Collect physical server info %s got error %v", name, err);
      return;
    }
    if (!info) return;
    std::lock_guard<std::mutex> guard(fresh_mu);
    (*fresh)[name] = std::move(*info);
  });
  {
    std::unique_lock<std::shared_mutex> guard(lock_);
    server_info_cache_ = std::move(fresh);
  }
  if (callback) callback(*this);
  logs::Infof("Update Physical Server Info Cache Finished");
}

void PhysicalServersManager::ScanServerInfosBackground(ScanCallback callback) {
  std::lock_guard<std::mutex> guard(background_mu_);
  // Threads of scans that have ended are joined here, so the list stays short.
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
    std::thread t([this, done, cb = std::move(callback)] {
      ScanServerInfos(cb);
      done->store(true);
    });
    background_.push_back(BackgroundScan{std::move(t), done});
  } catch (const std::system_error& e) {
    logs::Errorf("Start background server info scan got error: %v", std::string(e.what()));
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
  for (const auto& [name, info] : *infos) {
    if (servers->find(name) == servers->end()) return true;
  }
  return false;
}

}  // namespace vardel::worker
