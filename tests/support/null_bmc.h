#pragma once

// A BMC driver that does nothing: actions succeed, power reads "On", inventories and the VNC
// password are not available. Test doubles derive from it and override only what they script.

#include <memory>
#include <string>

#include "bmc/bmc_manager.h"

namespace vardel::testing {

class NullBMC : public bmc::BMCManager {
 public:
  Error Close() override { return Error(); }
  Result<std::string> CollectPowerState() override { return {bmc::kPowerOn, Error()}; }
  Result<std::unique_ptr<bmc::ServerInfo>> CollectServerBasicInfo() override {
    return {nullptr, Error("no inventory")};
  }
  Result<std::unique_ptr<bmc::ServerInfo>> CollectServerInfo() override {
    return {nullptr, Error("no inventory")};
  }
  bmc::DescribeMap Describe() override { return {}; }
  Error PowerOff() override { return Error(); }
  Error PowerOn() override { return Error(); }
  Error Restart() override { return Error(); }
  Error RestartFromCD(const std::string&) override { return Error(); }
  Error RestartFromHDD(const std::string&) override { return Error(); }
  Error RestartFromPxe(const std::string&) override { return Error(); }
  Error Shutdown() override { return Error(); }
  Error StartFromPxe(const std::string&) override { return Error(); }
  Result<std::string> UpdateVNCPassword(const std::string&) override {
    return {"", Error("Feature not support")};
  }
};

}  // namespace vardel::testing
