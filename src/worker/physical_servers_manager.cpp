#include "worker/physical_servers_manager.h"

#include <set>

#include "config/config.h"

namespace vardel::worker {

namespace {

// Records differ when any of the five fields differs, compared exactly.
bool configChanged(const client::PhysicalServerConfig& a, const client::PhysicalServerConfig& b) {
  return !(a == b);
}

}  // namespace

OrderedJson ToJson(const ServerRunningStatus& s) {
  OrderedJson configs = OrderedJson::object();
  for (const auto& [name, record] : s.ServerConfigs) configs[name] = client::ToJson(record);
  OrderedJson infos = OrderedJson::object();
  if (s.ServerStatus) {
    for (const auto& [name, info] : *s.ServerStatus) infos[name] = bmc::ToJson(info);
  }
  OrderedJson power = OrderedJson::object();
  for (const auto& [name, state] : s.PowerStatus) power[name] = state;
  OrderedJson bmcs = OrderedJson::object();
  for (const auto& [name, describe] : s.BMCStatus) {
    OrderedJson d = OrderedJson::object();
    for (const auto& [k, v] : describe) d[k] = v;
    bmcs[name] = std::move(d);
  }
  OrderedJson out = OrderedJson::object();
  out["server_configs"] = std::move(configs);
  out["server_status"] = std::move(infos);
  out["power_status"] = std::move(power);
  out["bmc_status"] = std::move(bmcs);
  return out;
}

PhysicalServersManager::PhysicalServersManager(const config::Config& cfg, BMCManagerFactory factory)
    : bmc_timeout_(cfg.BMCTimeout),
      factory_(factory ? std::move(factory) : BMCManagerFactory(bmc::NewBMCManager)),
      servers_(std::make_shared<const ServerMap>()),
      server_info_cache_(std::make_shared<const ServerInfoMap>()),
      power_states_(std::make_shared<const PowerStateMap>()) {}

PhysicalServersManager::~PhysicalServersManager() {
  std::list<BackgroundScan> scans;
  {
    std::lock_guard<std::mutex> guard(background_mu_);
    scans.swap(background_);
  }
  for (BackgroundScan& scan : scans) {
    if (scan.thread.joinable()) scan.thread.join();
  }
}

bmc::BMCManagerPtr PhysicalServersManager::createBMCManager(
    client::PhysicalServerConfig record) const {
  record.UpdateDefaults();
  return factory_(record.BMCAddress, record.BMCUsername, record.BMCPassword, record.Manufacturer,
                  bmc_timeout_);
}

bool PhysicalServersManager::UpdateServerConfigs(
    const std::vector<client::PhysicalServerConfig>& list) {
  std::shared_ptr<const ServerMap> old_map;
  {
    std::shared_lock<std::shared_mutex> guard(lock_);
    old_map = servers_;
  }

  auto new_map = std::make_shared<ServerMap>();
  std::map<std::string, client::PhysicalServerConfig> changed;
  std::vector<std::string> added;
  std::set<std::string> added_seen;
  for (client::PhysicalServerConfig record : list) {
    if (!record.BMCAddress.empty() && record.BMCAddress.back() == '/') record.BMCAddress.pop_back();
    (*new_map)[record.PhysicalServerName] = record;
    auto old = old_map->find(record.PhysicalServerName);
    if (old != old_map->end()) {
      // A server listed twice stays changed once any of its entries differs; its new driver
      // is built from the last differing entry.
      if (configChanged(old->second, record)) changed[record.PhysicalServerName] = record;
    } else if (added_seen.insert(record.PhysicalServerName).second) {
      added.push_back(record.PhysicalServerName);
    }
  }
  std::vector<std::string> removed;
  for (const auto& [name, record] : *old_map) {
    if (new_map->find(name) == new_map->end()) removed.push_back(name);
  }

  // Drivers are built before taking the lock: building one may talk to its BMC, and lookups
  // must not wait for that.
  std::map<std::string, bmc::BMCManagerPtr> built;
  for (const std::string& name : added) built[name] = createBMCManager(new_map->at(name));
  for (const auto& [name, record] : changed) built[name] = createBMCManager(record);

  std::vector<bmc::BMCManagerPtr> to_close;
  {
    std::unique_lock<std::shared_mutex> guard(lock_);
    servers_ = new_map;
    for (const std::string& name : removed) {
      auto it = bmc_managers_.find(name);
      if (it == bmc_managers_.end()) continue;
      to_close.push_back(std::move(it->second));
      bmc_managers_.erase(it);
    }
    for (const std::string& name : added) {
      auto& slot = bmc_managers_[name];
      if (slot) {
        // An overlapping update stored one already; the spare is not needed.
        to_close.push_back(std::move(built[name]));
      } else {
        slot = std::move(built[name]);
      }
    }
    for (const auto& [name, record] : changed) {
      auto& slot = bmc_managers_[name];
      bmc::BMCManagerPtr old = std::move(slot);
      slot = std::move(built[name]);
      if (old) to_close.push_back(std::move(old));
    }
  }
  // Closing happens after the replacements are stored; results are of no interest.
  for (const bmc::BMCManagerPtr& driver : to_close) {
    if (driver) (void)driver->Close();
  }
  return !added.empty() || !removed.empty() || !changed.empty();
}

bmc::BMCManagerPtr PhysicalServersManager::getManager(const std::string& name) {
  client::PhysicalServerConfig record;
  {
    std::shared_lock<std::shared_mutex> guard(lock_);
    auto it = bmc_managers_.find(name);
    if (it != bmc_managers_.end() && it->second) return it->second;
    auto rec = servers_->find(name);
    if (rec != servers_->end()) record = rec->second;
  }
  return createBMCManager(std::move(record));
}

ServerRunningStatus PhysicalServersManager::Describe() {
  ServerRunningStatus status;
  std::shared_ptr<const ServerMap> servers;
  {
    std::shared_lock<std::shared_mutex> guard(lock_);
    servers = servers_;
    status.ServerStatus = server_info_cache_;
    for (const auto& [name, driver] : bmc_managers_) {
      if (driver) status.BMCStatus[name] = driver->Describe();
    }
  }
  {
    std::lock_guard<std::mutex> guard(plock_);
    for (const auto& [name, info] : *power_states_) status.PowerStatus[name] = info.PowerState;
  }
  for (const auto& [name, record] : *servers) {
    client::PhysicalServerConfig copy = record;
    copy.BMCPassword.clear();
    status.ServerConfigs[name] = std::move(copy);
  }
  return status;
}

void PhysicalServersManager::CleanPowerStateCache() {
  std::lock_guard<std::mutex> guard(plock_);
  power_states_ = std::make_shared<const PowerStateMap>();
}

std::pair<std::string, bool> PhysicalServersManager::GetPhysicalServerNameByAddress(
    const std::string& address) {
  std::shared_ptr<const ServerMap> servers = Servers();
  for (const auto& [name, record] : *servers) {
    if (record.BMCAddress == address) return {name, true};
  }
  return {"", false};
}

std::optional<bmc::ServerInfo> PhysicalServersManager::GetServerInfo(const std::string& name) {
  std::shared_lock<std::shared_mutex> guard(lock_);
  auto it = server_info_cache_->find(name);
  if (it == server_info_cache_->end()) return std::nullopt;
  return it->second;
}

std::pair<std::string, std::optional<bmc::ServerInfo>> PhysicalServersManager::GetServerInfoByName(
    const std::string& name) {
  std::string key;
  {
    std::shared_lock<std::shared_mutex> guard(lock_);
    for (const auto& [k, record] : *servers_) {
      if (record.PhysicalServerName == name) {
        key = k;
        break;
      }
    }
  }
  if (key.empty()) return {"", std::nullopt};
  return {key, GetServerInfo(key)};
}

std::pair<std::string, bool> PhysicalServersManager::FindServerNameBySerialNumber(
    const std::string& serial) {
  std::shared_ptr<const ServerInfoMap> infos = ServerInfoCache();
  for (const auto& [name, info] : *infos) {
    if (info.SerialNumber == serial) return {name, true};
  }
  return {"", false};
}

std::shared_ptr<const PhysicalServersManager::ServerMap> PhysicalServersManager::Servers() {
  std::shared_lock<std::shared_mutex> guard(lock_);
  return servers_;
}

std::shared_ptr<const PhysicalServersManager::ServerInfoMap>
PhysicalServersManager::ServerInfoCache() {
  std::shared_lock<std::shared_mutex> guard(lock_);
  return server_info_cache_;
}

std::shared_ptr<const PhysicalServersManager::PowerStateMap> PhysicalServersManager::PowerStates() {
  std::lock_guard<std::mutex> guard(plock_);
  return power_states_;
}

std::shared_ptr<PhysicalServersManager> NewPhysicalServersManager(const config::Config& cfg,
                                                                  BMCManagerFactory factory) {
  return std::make_shared<PhysicalServersManager>(cfg, std::move(factory));
}

}  // namespace vardel::worker
