#include "bmc/ipmi_manager.h"

#include <unistd.h>

#include <string_view>
#include <utility>

#include "base/format.h"
#include "bmc/ipmi_health.h"
#include "bmc/log_marks.h"

namespace vardel::bmc {

namespace {

// The completion code of a chassis command that the server's present state makes pointless:
// Dell answers it to off when off, and to a reset or cycle when off.
constexpr std::string_view kNotInPresentState = "Command not supported in present state";

}  // namespace

IPMIManager::IPMIManager(std::unique_ptr<IPMIOperator> oper, std::string manufacturer)
    : oper(std::move(oper)), manufacturer(std::move(manufacturer)) {}

IPMIManager::~IPMIManager() {
  if (!sdr_cache_.empty()) ::unlink(sdr_cache_.c_str());
}

// The operator is left as it is, so a reading still running on a replaced driver is not disturbed.
Error IPMIManager::Close() { return {}; }

Result<std::string> IPMIManager::CollectPowerState() { return oper->GetPowerStatus(); }

Result<std::unique_ptr<ServerInfo>> IPMIManager::CollectServerBasicInfo() {
  Result<std::unique_ptr<ServerInfo>> info = oper->CollectServerInfo();
  // The record is dereferenced below, so a failed inventory has to return first.
  if (info.err) return info;
  // A missing power reading leaves the inventory usable: the state stays "Unknown".
  if (Result<std::string> power = oper->GetPowerStatus(); !power.err) {
    info.value->PowerState = power.value;
  }
  return info;
}

Result<std::unique_ptr<ServerInfo>> IPMIManager::CollectServerInfo() {
  Result<std::unique_ptr<ServerInfo>> info = CollectServerBasicInfo();
  if (info.err) return info;
  // The revision is a bonus, as the GUID is: a BMC without it keeps its inventory.
  if (Result<std::string> mc = oper->IPMI({"mc", "info"}); !mc.err) {
    if (std::string revision = ParseMcFirmwareRevision(mc.value); !revision.empty()) {
      info.value->Firmware.push_back({"BMC", std::move(revision), false});
    }
  }
  return info;
}

DescribeMap IPMIManager::Describe() {
  return {{"address", oper->Address},
          {"manufacturer", manufacturer},
          {kDescribeDriverKey, "ipmi"},
          {"binary", oper->BinPath}};
}

Error IPMIManager::power(const std::string& action, const char* reached) {
  IPMIRun run = oper->Run({"power", action});
  if (!run.err || run.error_output.find(kNotInPresentState) == std::string::npos) return run.err;
  Result<std::string> now = oper->GetPowerStatus();
  if (reached != nullptr && !now.err && now.value == reached) return {};
  return NewError("power %s refused by the BMC: %s (power is %s)", action,
                  std::string(kNotInPresentState), now.value);
}

Error IPMIManager::updateBootDev(const std::string& device) {
  // Checked before the tool runs, so an unknown word never reaches its command line.
  if (device != "pxe" && device != "bios" && device != "disk" && device != "cdrom") {
    return NewError("Invalid target device %s", device);
  }
  Result<std::string> out = oper->IPMI({"chassis", "bootdev", device});
  if (out.err) return out.err;
  // A run without error is not enough: the output must name the device. For "pxe", a reply of "Set
  // Boot Device to pxe" passes and an empty one fails.
  if (out.value.find(device) == std::string::npos) {
    return NewError("Set next boot device to %s failed", device);
  }
  return {};
}

// A power-on that boots from a chosen device is not fulfilled by a server already on: it
// would not boot from that device.
Error IPMIManager::doPowerOn() { return power("on", nullptr); }

Error IPMIManager::PowerOn() {
  // Booting from disk is only a preference here; powering on matters more.
  (void)updateBootDev("disk");
  return power("on", kPowerOn);
}

Error IPMIManager::PowerOff() { return power("off", kPowerOff); }

// Sends the same "power off" command, so both methods have the same effect with this driver.
Error IPMIManager::Shutdown() { return PowerOff(); }

// A reset refused by a server that is off has restarted nothing: never a success.
Error IPMIManager::Restart() { return power("reset", nullptr); }

Error IPMIManager::RestartFromPxe(const std::string& /*boot_mode*/) {
  // The device must be set before the reset, because the reset starts the boot. If setting it
  // fails, the server keeps running untouched. The boot mode is ignored here.
  if (Error e = updateBootDev("pxe")) return e;
  return Restart();
}

Error IPMIManager::RestartFromHDD(const std::string& /*boot_mode*/) {
  if (Error e = updateBootDev("disk")) return e;
  return Restart();
}

Error IPMIManager::RestartFromCD(const std::string& /*boot_mode*/) {
  if (Error e = updateBootDev("cdrom")) return e;
  return Restart();
}

Error IPMIManager::StartFromPxe(const std::string& /*boot_mode*/) {
  if (Error e = updateBootDev("pxe")) return e;
  // PowerOn would set the boot device to "disk" and undo the choice of "pxe", so the bare power
  // command is used.
  return doPowerOn();
}

Result<std::string> IPMIManager::UpdateVNCPassword(const std::string& /*password*/) {
  return {"", Error("Feature not support")};
}

std::shared_ptr<IPMIManager> NewIPMIManager(std::unique_ptr<IPMIOperator> oper,
                                            const std::string& manufacturer) {
  return std::make_shared<IPMIManager>(std::move(oper), manufacturer);
}

BMCManagerPtr createIPMIManager(const std::string& address, const std::string& username,
                                const std::string& password, const std::string& manufacturer,
                                int64_t timeout_seconds,
                                const std::vector<std::string>& tool_paths) {
  // The operator's ownership passes to the new driver, which keeps it for its whole life.
  return NewIPMIManager(NewIPMIOperator(address, username, password, timeout_seconds, tool_paths),
                        manufacturer);
}

}  // namespace vardel::bmc
