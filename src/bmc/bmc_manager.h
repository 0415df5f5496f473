#pragma once

// The contract every BMC driver fulfils, and the inventory records drivers return.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/bounded_runner.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_record.h"

namespace vardel::bmc {

inline constexpr const char* kPowerOn = "On";
inline constexpr const char* kPowerOff = "Off";
inline constexpr const char* kPowerUnknown = "Unknown";

struct ProcessorInfo {
  std::string Manufacturer;
  std::string Model;
  int64_t Cores = 0;
  int64_t Threads = 0;
  bool operator==(const ProcessorInfo&) const = default;
};

constexpr auto JsonFields(const ProcessorInfo* /*tag*/) {
  using R = ProcessorInfo;
  namespace jr = json_record;
  return jr::Record<R>("ProcessorInfo", jr::Field("Manufacturer", "manufacturer", &R::Manufacturer),
                       jr::Field("Model", "model", &R::Model),
                       jr::Field("Cores", "cores", &R::Cores),
                       jr::Field("Threads", "threads", &R::Threads));
}

struct MemoryInfo {
  std::string Name;
  std::string Manufacturer;
  std::string DeviceType;
  std::string SerialNumber;
  int64_t CapacityMiB = 0;
  int64_t OperatingSpeed = 0;
  bool operator==(const MemoryInfo&) const = default;
};

constexpr auto JsonFields(const MemoryInfo* /*tag*/) {
  using R = MemoryInfo;
  namespace jr = json_record;
  return jr::Record<R>("MemoryInfo", jr::Field("Name", "name", &R::Name),
                       jr::Field("Manufacturer", "manufacturer", &R::Manufacturer),
                       jr::Field("DeviceType", "deviceType", &R::DeviceType),
                       jr::Field("SerialNumber", "serialNumber", &R::SerialNumber, jr::kOmitEmpty),
                       jr::Field("CapacityMiB", "capacityMiB", &R::CapacityMiB),
                       jr::Field("OperatingSpeed", "operatingSpeed", &R::OperatingSpeed));
}

struct ServerInfo {
  std::string Manufacturer;
  std::string Model;
  std::string SerialNumber;
  std::string UUID;
  std::string BiosVersion;
  std::string PowerState;
  int64_t MemorySizeGiB = 0;
  int64_t TotalCores = 0;
  int64_t TotalThreads = 0;
  std::vector<ProcessorInfo> Processors;
  std::vector<MemoryInfo> Memory;
  bool operator==(const ServerInfo&) const = default;
};

constexpr auto JsonFields(const ServerInfo* /*tag*/) {
  using R = ServerInfo;
  namespace jr = json_record;
  return jr::Record<R>("ServerInfo", jr::Field("Manufacturer", "manufacturer", &R::Manufacturer),
                       jr::Field("Model", "model", &R::Model),
                       jr::Field("SerialNumber", "serialNumber", &R::SerialNumber),
                       jr::Field("UUID", "uuid", &R::UUID),
                       jr::Field("BiosVersion", "biosVersion", &R::BiosVersion),
                       jr::Field("PowerState", "powerState", &R::PowerState),
                       jr::Field("MemorySizeGiB", "memorySizeGiB", &R::MemorySizeGiB),
                       jr::Field("TotalCores", "totalCores", &R::TotalCores),
                       jr::Field("TotalThreads", "totalThreads", &R::TotalThreads),
                       jr::Field("Processors", "processors", &R::Processors, jr::kOmitEmpty),
                       jr::Field("Memory", "memory", &R::Memory, jr::kOmitEmpty));
}

OrderedJson ToJson(const ProcessorInfo& p);
OrderedJson ToJson(const MemoryInfo& m);
OrderedJson ToJson(const ServerInfo& s);
Error FromJson(const Json& j, ProcessorInfo* out);
Error FromJson(const Json& j, MemoryInfo* out);
Error FromJson(const Json& j, ServerInfo* out);

// The most one server's inventory may take as it is reported (compact JSON): a real server's
// takes a few KB, and 1,024 memory modules with every member filled about 200 KB. A larger
// one is that server's failure, so that no BMC can make the agent keep or send more.
inline constexpr size_t kMaxInventoryBytes = size_t{256} * 1024;
// The inventory's size as reported.
size_t InventoryBytes(const ServerInfo& info);
// "inventory larger than 262144 bytes", an oversized() error.
Error InventoryTooLarge();

std::vector<FmtField> FmtFields(const ProcessorInfo& p);
std::vector<FmtField> FmtFields(const MemoryInfo& m);
std::vector<FmtField> FmtFields(const ServerInfo& s);

using DescribeMap = std::map<std::string, std::string>;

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

// The same without waiting for the BMC: `done` gets the driver, on whatever thread finishes
// building it (a Redfish driver asks its BMC for the system identifier on the event loop).
void NewBMCManagerAsync(const std::string& address, const std::string& username,
                        const std::string& password, const std::string& manufacturer,
                        int64_t timeout_seconds, std::function<void(BMCManagerPtr)> done);

}  // namespace vardel::bmc
