#pragma once

// The contract every BMC driver fulfils; the inventory records drivers return are in
// bmc/server_info.h.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bounded_runner.h"
#include "base/error.h"
#include "bmc/health.h"
#include "bmc/server_info.h"
#include "bmc/virtual_media.h"

namespace vardel::bmc {

inline constexpr const char* kPowerOn = "On";
inline constexpr const char* kPowerOff = "Off";
inline constexpr const char* kPowerUnknown = "Unknown";

using DescribeMap = std::map<std::string, std::string>;
// The key of the driver's name in Describe. Misspelt, and part of the output contract: the
// state server's info answer carries it, and what reads that answer expects this spelling.
// Do not correct it.
inline constexpr char kDescribeDriverKey[] = "dirver";

// Boot mode words: "Legacy", "UEFI", "None"; "" means "Legacy" to the Redfish driver.
class BMCManager {
 public:
  using PowerDone = std::function<void(Result<std::string>)>;
  using InfoDone = std::function<void(Result<std::unique_ptr<ServerInfo>>)>;

  virtual ~BMCManager() = default;

  // The two readings of the scans without a thread waiting per BMC: the same requests (or
  // tool runs) and results as CollectPowerState and CollectServerInfo, reported to `done`
  // once, on whatever thread finishes the reading; `done` must not block. The caller keeps
  // the driver alive until then. By default the blocking reading runs on the threads of
  // BlockingReadings().
  virtual void CollectPowerStateAsync(PowerDone done);
  virtual void CollectServerInfoAsync(InfoDone done);

  // Health: the chassis' sensors, power supplies, drives and links (HealthReport), and
  // the entries the event logs gained since `marks` (EventLogReport). Each a sequence of
  // requests one after another, reported to `done` once like the readings above. By default
  // a driver offers neither (an kUnsupported error).
  using HealthDone = std::function<void(Result<HealthReport>)>;
  using EventLogDone = std::function<void(Result<EventLogReport>)>;
  virtual void CollectHealthAsync(HealthDone done);
  virtual void CollectEventLogAsync(LogWatermarks marks, EventLogDone done);
  // The system's status as the last power reading saw it (no request of its own), or
  // nothing when that reading did not carry one.
  virtual std::optional<StatusHealth> LastSystemHealth() const { return std::nullopt; }

  // Virtual media, as orders (blocking). Insert puts the image into the slot that fits (CD,
  // else DVD) and reads it back; Eject ejects the slots at `slot_paths`, every slot holding
  // media when empty. By default refused before any request (kUnsupported).
  virtual Result<std::vector<MediaSlot>> ListVirtualMedia();
  virtual MediaResult InsertVirtualMedia(const MediaImage& image);
  virtual MediaResult EjectVirtualMedia(const std::vector<std::string>& slot_paths);

  virtual Error Close() = 0;
  virtual Result<std::string> CollectPowerState() = 0;
  virtual Result<std::unique_ptr<ServerInfo>> CollectServerBasicInfo() = 0;
  virtual Result<std::unique_ptr<ServerInfo>> CollectServerInfo() = 0;
  virtual DescribeMap Describe() = 0;
  virtual Error PowerOff() = 0;
  virtual Error PowerOn() = 0;
  virtual Error Restart() = 0;
  virtual Error RestartFromCD(const std::string& boot_mode) = 0;
  virtual Error RestartFromHDD(const std::string& boot_mode) = 0;
  virtual Error RestartFromPxe(const std::string& boot_mode) = 0;
  virtual Error Shutdown() = 0;
  virtual Error StartFromPxe(const std::string& boot_mode) = 0;
  virtual Result<std::string> UpdateVNCPassword(const std::string& password) = 0;
};

// Drivers are shared: a scan may still use one that the registry has replaced and closed.
using BMCManagerPtr = std::shared_ptr<BMCManager>;

// Bounded threads for the readings of drivers that can only block (the IPMI driver runs
// ipmitool; at most as many at once as IPMI tool runs may run).
BoundedRunner& BlockingReadings();

// Picks the driver from the manufacturer word: "ipmi" or "gooxin" in any letter case
// select IPMI, everything else Redfish. Never fails; problems surface on first use.
BMCManagerPtr NewBMCManager(const std::string& address, const std::string& username,
                            const std::string& password, const std::string& manufacturer,
                            int64_t timeout_seconds);
// The same for a driver that carries one API order (built for it, closed after it): a
// Redfish driver's requests, from the first (the system identifier's), are an order's
// (RedfishClient::ServeOneOrder): they go before the agent's readings waiting for the
// BMC, and wait out a busy BMC's short rest. Drivers of the scans never do.
BMCManagerPtr NewOrderBMCManager(const std::string& address, const std::string& username,
                                 const std::string& password, const std::string& manufacturer,
                                 int64_t timeout_seconds);

// The same without waiting for the BMC: `done` gets the driver, on whatever thread finishes
// building it (a Redfish driver asks its BMC for the system identifier on the event loop).
void NewBMCManagerAsync(const std::string& address, const std::string& username,
                        const std::string& password, const std::string& manufacturer,
                        int64_t timeout_seconds, std::function<void(BMCManagerPtr)> done);

}  // namespace vardel::bmc
