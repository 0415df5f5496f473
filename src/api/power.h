#pragma once

// Power and inventory routes: the request records naming a BMC, their decoding, the
// restart-mode rule and the two answer shapes of /api/info.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "bmc/bmc_manager.h"

namespace vardel::api {

// Restart modes a PXE or CD restart accepts; an empty mode means kRestartLegacy.
inline constexpr std::string_view kRestartLegacy = "Legacy";
inline constexpr std::string_view kRestartNone = "None";
inline constexpr std::string_view kRestartUEFI = "UEFI";

// The BMC a request names.
struct PhysicalServerParameter {
  std::string Address;       // "bmc_address"
  std::string Username;      // "bmc_username"
  std::string Password;      // "bmc_password"
  std::string Manufacturer;  // "manufacturer"; "default" when empty (FillDefaults)

  void FillDefaults();
};

struct ChangePowerStateRequest {
  PhysicalServerParameter BMC;  // at the top level of the body
  std::string RestartMode;      // "restart_mode"

  // An empty mode becomes "Legacy"; anything but the three modes is refused with
  // "Invalid restart mode <value>".
  Error CheckRestartMode();
};

struct GetServerInfoRequest {
  PhysicalServerParameter BMC;  // at the top level of the body
  bool BasicInfo = false;       // "basic_info"
};

// Shared by every record that starts with the four BMC members.
void ReadBMCParameter(JsonObjectReader& reader, PhysicalServerParameter* out);

// "Invalid restart mode <mode>" for anything but the three modes; an empty mode becomes
// "Legacy" first.
Error CheckRestartMode(std::string* mode);

Error DecodeRequest(std::string_view body, ChangePowerStateRequest* out);
Error DecodeRequest(std::string_view body, GetServerInfoRequest* out);

// The /api/info answer: six capitalised members for the basic form, the full inventory
// record otherwise.
OrderedJson ServerInfoAnswer(const bmc::ServerInfo& info, bool basic);

}  // namespace vardel::api
