#pragma once

// The BMC driver for servers reached through ipmitool.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bmc/bmc_manager.h"
#include "bmc/ipmi_operator.h"

namespace vardel::bmc {

class IPMIManager : public BMCManager {
 public:
  IPMIManager(std::unique_ptr<IPMIOperator> oper, std::string manufacturer);
  ~IPMIManager() override;
  IPMIManager(const IPMIManager&) = delete;
  IPMIManager& operator=(const IPMIManager&) = delete;

  Error Close() override;
  Result<std::string> CollectPowerState() override;
  Result<std::unique_ptr<ServerInfo>> CollectServerBasicInfo() override;
  // The basic inventory and the controller's firmware revision ("mc info").
  Result<std::unique_ptr<ServerInfo>> CollectServerInfo() override;
  // On the threads of BlockingReadings(), like the other readings.
  void CollectHealthAsync(HealthDone done) override;
  void CollectEventLogAsync(LogWatermarks marks, EventLogDone done) override;
  // The sensors of "sdr elist" (the SDR dumped once to a private cache file and read with
  // -S after that, where the tool allows it) and the power draw of "dcmi power reading"
  // where the BMC offers it. Each run bounded by the driver's time-out.
  Result<HealthReport> CollectHealth();
  // The SEL's new entries since `marks` ("sel info", then "sel elist" when it changed).
  Result<EventLogReport> CollectEventLog(const LogWatermarks& marks);
  DescribeMap Describe() override;
  Error PowerOff() override;
  Error PowerOn() override;
  Error Restart() override;
  Error RestartFromCD(const std::string& boot_mode) override;
  Error RestartFromHDD(const std::string& boot_mode) override;
  Error RestartFromPxe(const std::string& boot_mode) override;
  Error Shutdown() override;
  Error StartFromPxe(const std::string& boot_mode) override;
  Result<std::string> UpdateVNCPassword(const std::string& password) override;

 private:
  // Sets the next boot device: "pxe", "bios", "disk" or "cdrom".
  Error updateBootDev(const std::string& device);
  Error doPowerOn();
  // Runs "power <action>"; only its error counts. A BMC that answers "Command not supported
  // in present state" has done nothing: when `reached` (a power-state word) is what the
  // server reports now, the order is fulfilled all the same; otherwise it fails saying so.
  Error power(const std::string& action, const char* reached);

  std::unique_ptr<IPMIOperator> oper;
  std::string manufacturer;

  // One health reading at a time: they share the cache file.
  std::mutex health_mu_;
  std::string sdr_cache_;  // the dumped SDR, "" while none
  bool sdr_cache_tried_ = false;
  bool dcmi_refused_ = false;  // the BMC said it has no DCMI power reading
};

std::shared_ptr<IPMIManager> NewIPMIManager(std::unique_ptr<IPMIOperator> oper,
                                            const std::string& manufacturer);

// The IPMI branch of the factory; `tool_paths` are the places the tool is looked for.
BMCManagerPtr createIPMIManager(
    const std::string& address, const std::string& username, const std::string& password,
    const std::string& manufacturer, int64_t timeout_seconds,
    const std::vector<std::string>& tool_paths = DefaultIPMIToolPaths());

}  // namespace vardel::bmc
