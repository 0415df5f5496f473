#pragma once

// The registry of managed servers: the server list as last pulled, one BMC driver per
// server, the last power scan and the last inventory scan.
//
// Locks: `lock_` (read-write) guards the server list, the drivers and the inventory cache;
// `plock_` guards the power cache. No operation holds both. The server list and the two
// caches are never changed once published: updates build a new map and swap it in, so a
// reader may keep using the map it took after releasing the lock. Drivers are shared
// (`BMCManagerPtr`): a scan may go on using one that an update has replaced and closed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bounded_runner.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "bmc/bmc_manager.h"
#include "client/vardel_api_client.h"
#include "worker/driver_slot.h"
#include "worker/health_sweep.h"

namespace vardel::config {
struct Config;
}

namespace vardel::worker {

// One server's last power reading as kept in the power cache.
struct PowerStateInfo {
  std::string PowerState;  // "Unknown" after a failed reading
  Error LastError;
};

// One server's reading in a power scan; a failed reading has state "Unknown" and its error.
struct ScannedPowerState {
  client::PowerState PowerState;
  Error err;
};

// The registry snapshot published by the state server.
struct ServerRunningStatus {
  std::map<std::string, client::PhysicalServerConfig> ServerConfigs;  // passwords emptied
  std::shared_ptr<const std::map<std::string, bmc::ServerInfo>> ServerStatus;
  std::map<std::string, std::string> PowerStatus;
  std::map<std::string, bmc::DescribeMap> BMCStatus;
};

// Map keys come out sorted; a missing inventory snapshot writes as an empty object.
constexpr auto JsonFields(const ServerRunningStatus* /*tag*/) {
  using R = ServerRunningStatus;
  namespace jr = json_record;
  return jr::Record<R>("ServerRunningStatus",
                       jr::Field("ServerConfigs", "server_configs", &R::ServerConfigs),
                       jr::Field("ServerStatus", "server_status", &R::ServerStatus),
                       jr::Field("PowerStatus", "power_status", &R::PowerStatus),
                       jr::Field("BMCStatus", "bmc_status", &R::BMCStatus));
}

OrderedJson ToJson(const ServerRunningStatus& s);

// Builds a driver from address, user name, password, manufacturer and time-out (seconds).
using BMCManagerFactory = std::function<bmc::BMCManagerPtr(
    const std::string&, const std::string&, const std::string&, const std::string&, int64_t)>;

class PhysicalServersManager {
 public:
  using ServerMap = std::map<std::string, client::PhysicalServerConfig>;
  using ServerInfoMap = std::map<std::string, bmc::ServerInfo>;
  using PowerStateMap = std::map<std::string, PowerStateInfo>;
  using ScanMap = std::map<std::string, ScannedPowerState>;
  // Called with the registry when an inventory scan has replaced the cache.
  using ScanCallback = std::function<void(PhysicalServersManager&)>;

  // The configuration gives the BMC time-out; `factory` builds the drivers (by default
  // bmc::NewBMCManagerAsync, which builds them without a thread waiting per BMC).
  explicit PhysicalServersManager(const config::Config& cfg, BMCManagerFactory factory = nullptr);
  // Waits for background inventory scans still running.
  ~PhysicalServersManager();
  PhysicalServersManager(const PhysicalServersManager&) = delete;
  PhysicalServersManager& operator=(const PhysicalServersManager&) = delete;

  // Stores a new server list; builds, replaces and closes drivers. True when anything changed.
  // New drivers are built in the background, many at once: each server's users wait for its
  // own driver only (see GetManager), never for the whole list.
  bool UpdateServerConfigs(const std::vector<client::PhysicalServerConfig>& list);
  // The stored driver (waiting until it is built), or a temporary one (not stored) built from
  // the stored record, or from an empty record when the name is unknown. Callers never close
  // it.
  bmc::BMCManagerPtr GetManager(const std::string& name);
  // A new driver for one record; an empty manufacturer means "default".
  bmc::BMCManagerPtr CreateBMCManager(client::PhysicalServerConfig record) const;
  // The BMC time-out in seconds of the drivers built from now on (a configuration reload).
  void SetBMCTimeout(int64_t seconds) { bmc_timeout_.store(seconds); }
  int64_t BMCTimeout() const { return bmc_timeout_.load(); }

  ServerRunningStatus Describe();
  // Forgets the power cache, so that the next check reports every server.
  void CleanPowerStateCache();
  // The name of a server whose stored BMC address equals `address` exactly.
  std::pair<std::string, bool> GetPhysicalServerNameByAddress(const std::string& address);
  // The cached inventory of a server, if its last collection succeeded.
  std::optional<bmc::ServerInfo> GetServerInfo(const std::string& name);
  // The key of the managed server with this name (empty when none) and its inventory.
  std::pair<std::string, std::optional<bmc::ServerInfo>> GetServerInfoByName(
      const std::string& name);
  // The server whose cached inventory has this serial number.
  std::pair<std::string, bool> FindServerNameBySerialNumber(const std::string& serial);

  // Power: reads every server's power state at the same time; waits for all readings. Then
  // starts, in the background, the inventories that the last inventory scan left to retry.
  ScanMap ScanPowerStatus();
  // Compares a scan with the power cache, replaces the cache and returns what to report. A
  // reading that failed for lack of the agent's resources leaves the cached entry as it was.
  std::vector<client::PowerState> CheckPowerDiff(const ScanMap& scan);
  // Every scanned server's record.
  static std::vector<client::PowerState> GetAllPowerState(const ScanMap& scan);

  // Inventory: collects every server's inventory at the same time and replaces the cache;
  // then calls `callback` (if any) in this thread. A collection that failed for lack of the
  // agent's resources keeps the server's last inventory and is retried at the next power
  // scan.
  void ScanServerInfos(const ScanCallback& callback = nullptr);
  // The same in a background thread owned by the registry; returns at once.
  void ScanServerInfosBackground(ScanCallback callback = nullptr);
  // True when the inventory cache does not cover exactly the managed servers.
  bool NeedRescanServerInfos();

  // Health: what the power readings and the sweep read of each listed server (listed
  // servers only; a server that leaves the list leaves the store).
  const std::shared_ptr<HealthStore>& Health() const { return health_; }
  // The servers for a sweep, each with its BMC's key (its canonical host and port).
  std::vector<SweepTarget> SweepTargets();
  // The server's stored driver when built, else nullptr; never blocks.
  bmc::BMCManagerPtr PeekManager(const std::string& name);
  // Whether a power reading or an inventory of the server is in flight now (the health sweep
  // holds its requests back: a slow BMC's inventory must not wait for a connection).
  bool ReadingInFlight(const std::string& name);

  // The published maps, for readers that walk them without a lock.
  std::shared_ptr<const ServerMap> Servers();
  std::shared_ptr<const ServerInfoMap> ServerInfoCache();
  std::shared_ptr<const PowerStateMap> PowerStates();

 private:
  struct BackgroundScan {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Collects the inventories of `names`, all at the same time, and waits for them; every
  // failure is logged.
  struct InventoryScan;
  std::shared_ptr<InventoryScan> collectInventories(const std::vector<std::string>& names);
  // Turns inventories past bmc::kMaxInventoryBytes into failures, and logs each server whose
  // inventory is oversized once, until it is collected again.
  void settleOversized(InventoryScan& scan);
  // Calls `use` with the server's driver once it is built (at once when it is): the stored
  // one, or a temporary one like GetManager's. Never blocks on a BMC.
  void withManager(const std::string& name,
                   const std::function<void(const bmc::BMCManagerPtr&)>& use);
  // Builds a driver for the record and hands it to `done`, without waiting on the BMC when
  // the default factory is in use.
  void buildAsync(client::PhysicalServerConfig record,
                  std::function<void(bmc::BMCManagerPtr)> done);

  // Runs `job` in a thread that the destructor joins; false when none could be started.
  bool startBackground(std::function<void()> job);
  void retryInventories();

  // A reload of the configuration may change it; drivers built afterwards take the new one.
  std::atomic<int64_t> bmc_timeout_;
  const bool default_factory_;  // no factory given: drivers are built without waiting
  const BMCManagerFactory factory_;

  std::shared_mutex lock_;
  std::shared_ptr<const ServerMap> servers_;
  std::map<std::string, DriverSlotPtr> bmc_managers_;
  std::shared_ptr<const ServerInfoMap> server_info_cache_;

  std::mutex plock_;
  std::shared_ptr<const PowerStateMap> power_states_;

  std::mutex retry_mu_;
  std::set<std::string> inventory_retry_;
  bool retry_running_ = false;

  std::shared_ptr<HealthStore> health_ = std::make_shared<HealthStore>();
  std::mutex in_flight_mu_;
  std::multiset<std::string> in_flight_;  // once per reading in flight
  void markInFlight(const std::string& name);
  void clearInFlight(const std::string& name);

  std::mutex oversized_mu_;
  std::set<std::string> oversized_logged_;

  std::mutex background_mu_;
  std::list<BackgroundScan> background_;

  // Builds new drivers; declared last so that it finishes its builds before the rest goes.
  BoundedRunner builder_;
};

// The drives and network interfaces the last health sweep read, added to an inventory whose
// driver listed none (a driver's own lists stay as they are).
void AddSweptHardware(const ServerHealth* health, bmc::ServerInfo* info);

// How many drivers are built at the same time (each build may wait on its BMC).
inline constexpr size_t kMaxConcurrentDriverBuilds = 64;

std::shared_ptr<PhysicalServersManager> NewPhysicalServersManager(
    const config::Config& cfg, BMCManagerFactory factory = nullptr);

}  // namespace vardel::worker
