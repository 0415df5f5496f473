#pragma once

// The BMC driver for servers reached through ipmitool.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bmc/bmc_manager.h"
#include "bmc/ipmi_operator.h"

namespace vardel::bmc {

class IPMIManager : public BMCManager {
 public:
  IPMIManager(std::unique_ptr<IPMIOperator> oper, std::string manufacturer);

  Error Close() override;
  Result<std::string> CollectPowerState() override;
  Result<std::unique_ptr<ServerInfo>> CollectServerBasicInfo() override;
  Result<std::unique_ptr<ServerInfo>> CollectServerInfo() override;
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
};

std::shared_ptr<IPMIManager> NewIPMIManager(std::unique_ptr<IPMIOperator> oper,
                                            const std::string& manufacturer);

// The IPMI branch of the factory; `tool_paths` are the places the tool is looked for.
BMCManagerPtr createIPMIManager(
    const std::string& address, const std::string& username, const std::string& password,
    const std::string& manufacturer, int64_t timeout_seconds,
    const std::vector<std::string>& tool_paths = DefaultIPMIToolPaths());

}  // namespace vardel::bmc
