/*
 * Holds the list of managed servers and one driver slot for each. UpdateServerConfigs compares a
 * new list with the stored one, publishes the list and its empty slots under lock_, then closes
 * the replaced drivers and has new ones built on builder_'s threads. GetManager waits for a slot's
 * driver, withManager gets it by callback, and both fall back to a temporary driver built from the
 * stored record; PeekManager does neither. Lists and caches are const maps behind shared pointers,
 * so a reader takes the pointer under a short lock and walks the map without it.
 */
#include "worker/physical_servers_manager.h"

#include <exception>
#include <set>

#include "config/config.h"
#include "logs/logs.h"
#include "metrics/metrics.h"
#include "net/peer_key.h"

namespace vardel::worker {

namespace {

// Records differ when any of the five fields differs, compared exactly.
bool configChanged(const client::PhysicalServerConfig& a, const client::PhysicalServerConfig& b) {
  return !(a == b);
}

}  // namespace

OrderedJson ToJson(const ServerRunningStatus& s) { return json_record::Write(s); }

// default_factory_ must be set before factory_ moves `factory` away, so the order in which the
// members are declared matters. The maps start empty rather than null, which lets readers use them
// unchecked.
PhysicalServersManager::PhysicalServersManager(const config::Config& cfg, BMCManagerFactory factory)
    : bmc_timeout_(cfg.BMCTimeout),
      default_factory_(!factory),
      factory_(factory ? std::move(factory) : BMCManagerFactory(bmc::NewBMCManager)),
      servers_(std::make_shared<const ServerMap>()),
      server_info_cache_(std::make_shared<const ServerInfoMap>()),
      power_states_(std::make_shared<const PowerStateMap>()),
      builder_(kMaxConcurrentDriverBuilds) {}

PhysicalServersManager::~PhysicalServersManager() {
  std::list<BackgroundScan> scans;
  {
    std::lock_guard<std::mutex> guard(background_mu_);
    // Taken out under the lock and joined without it, so a long scan does not hold up others who
    // need background_mu_. Destroying a thread still joinable would end the process, hence the
    // joins.
    scans.swap(background_);
  }
  for (BackgroundScan& scan : scans) {
    if (scan.thread.joinable()) scan.thread.join();
  }
}

// The defaults go into a copy. Filling them into the stored record could make the next list, which
// comes without them, look changed. The factory runs on the calling thread, and what it throws
// reaches the caller.
bmc::BMCManagerPtr PhysicalServersManager::CreateBMCManager(
    client::PhysicalServerConfig record) const {
  record.UpdateDefaults();
  return factory_(record.BMCAddress, record.BMCUsername, record.BMCPassword, record.Manufacturer,
                  bmc_timeout_.load());
}

bool PhysicalServersManager::UpdateServerConfigs(
    const std::vector<client::PhysicalServerConfig>& list) {
  std::vector<client::PhysicalServerConfig> records = list;
  auto new_map = std::make_shared<ServerMap>();
  for (client::PhysicalServerConfig& record : records) {
    // Cut before the comparison below, so "host/" and "host" count as the same address. Only one
    // slash goes. For a name listed twice, the last entry is the one stored in the map.
    if (!record.BMCAddress.empty() && record.BMCAddress.back() == '/') record.BMCAddress.pop_back();
    (*new_map)[record.PhysicalServerName] = record;
  }

  std::map<std::string, client::PhysicalServerConfig> changed;
  std::vector<std::string> added;
  std::vector<std::string> removed;
  // Slots for the new drivers are stored at once and filled by background builds: building a
  // driver may talk to its BMC, and neither lookups nor the other servers may wait for that.
  std::vector<std::pair<DriverSlotPtr, client::PhysicalServerConfig>> builds;
  std::vector<DriverSlotPtr> to_close;
  std::vector<metrics::ManagedServer> listed;
  for (const auto& [name, record] : *new_map) {
    listed.push_back({name, record.Manufacturer, record.BMCAddress});
  }
  {
    // Compared with the list stored at this moment: against an earlier copy, two updates at
    // once could leave a listed server without a driver.
    std::unique_lock<std::shared_mutex> guard(lock_);
    const std::shared_ptr<const ServerMap> old_map = servers_;
    // A new name listed twice is added once, and its driver is built from the last entry, the one
    // in new_map.
    std::set<std::string> added_seen;
    for (const client::PhysicalServerConfig& record : records) {
      const std::string& name = record.PhysicalServerName;
      auto old = old_map->find(name);
      if (old != old_map->end()) {
        // A server listed twice stays changed once any of its entries differs; its new driver
        // is built from the last differing entry.
        if (configChanged(old->second, record)) changed[name] = record;
      } else if (added_seen.insert(name).second) {
        added.push_back(name);
      }
    }
    for (const auto& [name, record] : *old_map) {
      if (new_map->find(name) == new_map->end()) removed.push_back(name);
    }
    servers_ = new_map;
    metrics::Default().SetServers(listed);  // under the lock: the last update's list wins
    std::set<std::string> names;
    for (const auto& [name, record] : *new_map) names.insert(name);
    health_->SetServers(names);
    for (const std::string& name : removed) {
      auto it = bmc_managers_.find(name);
      if (it == bmc_managers_.end()) continue;
      // Only collected here; Close() runs after lock_ is released, so lookups do not wait for it.
      to_close.push_back(std::move(it->second));
      bmc_managers_.erase(it);
    }
    for (const std::string& name : added) {
      auto& slot = bmc_managers_[name];
      if (slot) continue;  // an overlapping update stored one already
      slot = std::make_shared<DriverSlot>();
      builds.emplace_back(slot, new_map->at(name));
    }
    for (const auto& [name, record] : changed) {
      auto& slot = bmc_managers_[name];
      DriverSlotPtr old = std::move(slot);
      // A fresh slot object rather than a reset of the old one: a build still running for the old
      // record fills the old slot, so a late driver cannot take the place of one with the newer
      // settings. The old slot may be null if operator[] has just made the entry.
      slot = std::make_shared<DriverSlot>();
      builds.emplace_back(slot, record);
      if (old) to_close.push_back(std::move(old));
    }
  }
  // Closing happens after the replacements are stored (a slot still being built closes its
  // driver once built); results are of no interest.
  for (const DriverSlotPtr& slot : to_close) slot->Close();
  for (auto& [slot, record] : builds) {
    // The callback owns a share of the slot, so the slot outlives the build even if another update
    // removes the server meanwhile.
    buildAsync(std::move(record),
               [slot = slot](bmc::BMCManagerPtr driver) { slot->Set(std::move(driver)); });
  }
  // True when a name came or went or a record differs; the same records in another order give
  // false.
  return !added.empty() || !removed.empty() || !changed.empty();
}

void PhysicalServersManager::buildAsync(client::PhysicalServerConfig record,
                                        std::function<void(bmc::BMCManagerPtr)> done) {
  record.UpdateDefaults();
  // On the builder's threads: an injected factory may block, and even the default one
  // resolves IPMI host names.
  builder_.Post([this, record = std::move(record), done = std::move(done)]() mutable {
    try {
      if (default_factory_) {
        bmc::NewBMCManagerAsync(record.BMCAddress, record.BMCUsername, record.BMCPassword,
                                record.Manufacturer, bmc_timeout_.load(), done);
      } else {
        done(factory_(record.BMCAddress, record.BMCUsername, record.BMCPassword,
                      record.Manufacturer, bmc_timeout_.load()));
      }
    } catch (const std::exception& e) {
      // Users of a slot left empty build a temporary driver each time (see GetManager).
      logs::Errorf("Create BMC manager got error: %v", std::string(e.what()));
      // Completes the request even on failure; without it a slot would stay unset and those
      // waiting on it would get no answer.
      done(nullptr);
    }
  });
}

// GetManager's counterpart for callers that must not wait. `use` receives nullptr when the
// temporary build fails as well, so it has to check. An unknown name leads to a build from an
// empty record.
void PhysicalServersManager::withManager(
    const std::string& name, const std::function<void(const bmc::BMCManagerPtr&)>& use) {
  DriverSlotPtr slot;
  client::PhysicalServerConfig record;
  {
    // Slot and record are read under one lock, so both belong to the same list.
    std::shared_lock<std::shared_mutex> guard(lock_);
    auto it = bmc_managers_.find(name);
    if (it != bmc_managers_.end()) slot = it->second;
    auto rec = servers_->find(name);
    if (rec != servers_->end()) record = rec->second;
  }
  auto temporary = [this, record, use](const bmc::BMCManagerPtr& built) {
    // A null `built` means there was no slot, or that the slot ended without a driver.
    if (built) return use(built);
    buildAsync(record, [use](const bmc::BMCManagerPtr& driver) { use(driver); });
  };
  if (slot) {
    slot->Then(temporary);
  } else {
    temporary(nullptr);
  }
}

std::vector<SweepTarget> PhysicalServersManager::SweepTargets() {
  std::shared_ptr<const ServerMap> servers = Servers();
  std::vector<SweepTarget> out;
  out.reserve(servers->size());
  for (const auto& [name, record] : *servers) {
    // Servers whose addresses give the same host and port get the same key, so the sweep reads
    // them one at a time.
    out.push_back({name, net::ParsePeer(record.BMCAddress).HostPort()});
  }
  return out;
}

bmc::BMCManagerPtr PhysicalServersManager::PeekManager(const std::string& name) {
  DriverSlotPtr slot;
  {
    std::shared_lock<std::shared_mutex> guard(lock_);
    auto it = bmc_managers_.find(name);
    if (it == bmc_managers_.end()) return nullptr;
    slot = it->second;
  }
  return slot->Peek();
}

bool PhysicalServersManager::ReadingInFlight(const std::string& name) {
  std::lock_guard<std::mutex> guard(in_flight_mu_);
  return in_flight_.contains(name);
}

void PhysicalServersManager::markInFlight(const std::string& name) {
  std::lock_guard<std::mutex> guard(in_flight_mu_);
  in_flight_.insert(name);
}

void PhysicalServersManager::clearInFlight(const std::string& name) {
  std::lock_guard<std::mutex> guard(in_flight_mu_);
  // Erasing by iterator takes out one entry, not every entry of that name, so each markInFlight
  // needs its own clearInFlight.
  if (auto it = in_flight_.find(name); it != in_flight_.end()) in_flight_.erase(it);
}

// May block until the slot's driver is built. A driver made by the fallback is not stored, so each
// further call without a usable slot builds another.
bmc::BMCManagerPtr PhysicalServersManager::GetManager(const std::string& name) {
  DriverSlotPtr slot;
  {
    std::shared_lock<std::shared_mutex> guard(lock_);
    auto it = bmc_managers_.find(name);
    if (it != bmc_managers_.end()) slot = it->second;
  }
  // Waiting happens without the lock: only this server's users wait for its driver.
  if (slot) {
    if (bmc::BMCManagerPtr driver = slot->Wait()) return driver;
  }
  // Looked up only after the wait, as the list may have changed meanwhile; a server removed by
  // then leaves an empty record.
  client::PhysicalServerConfig record;
  {
    std::shared_lock<std::shared_mutex> guard(lock_);
    auto rec = servers_->find(name);
    if (rec != servers_->end()) record = rec->second;
  }
  return CreateBMCManager(std::move(record));
}

ServerRunningStatus PhysicalServersManager::Describe() {
  ServerRunningStatus status;
  std::shared_ptr<const ServerMap> servers;
  {
    std::shared_lock<std::shared_mutex> guard(lock_);
    servers = servers_;
    status.ServerStatus = server_info_cache_;
    // A driver still being built is not shown yet, as if none were stored.
    for (const auto& [name, slot] : bmc_managers_) {
      // Runs with lock_ held shared, so the driver's Describe() has to be quick: an update of the
      // list waits for it.
      if (bmc::BMCManagerPtr driver = slot ? slot->Peek() : nullptr) {
        status.BMCStatus[name] = driver->Describe();
      }
    }
  }
  {
    // Taken after lock_ is released, never inside it, so the power states may be slightly newer
    // than the rest of the answer.
    std::lock_guard<std::mutex> guard(plock_);
    for (const auto& [name, info] : *power_states_) status.PowerStatus[name] = info.PowerState;
  }
  for (const auto& [name, record] : *servers) {
    client::PhysicalServerConfig copy = record;
    // Cleared in the copy only, before it leaves in the status; the stored record needs the
    // password to build drivers.
    copy.BMCPassword.clear();
    status.ServerConfigs[name] = std::move(copy);
  }
  return status;
}

void PhysicalServersManager::CleanPowerStateCache() {
  std::lock_guard<std::mutex> guard(plock_);
  // A new empty map instead of clearing the old one, which callers of PowerStates() may still be
  // walking.
  power_states_ = std::make_shared<const PowerStateMap>();
}

// An exact match against the stored address, from which one trailing slash was cut: asking for
// "host/" does not find "host". If servers share an address, the first in the map's order is
// returned.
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
  // A known server without cached info gives its name and nullopt; an empty name means not found.
  // The lock above is released by now, because GetServerInfo takes it again and one thread must
  // not lock a shared_mutex twice.
  if (key.empty()) return {"", std::nullopt};
  return {key, GetServerInfo(key)};
}

// Searches only the cached infos, so a listed server whose info is not in the cache is not found.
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
