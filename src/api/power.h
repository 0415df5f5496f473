#pragma once

// Power and inventory routes: the request records naming a BMC, their decoding, the
// restart-mode rule and the two answer shapes of /api/info.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "bmc/bmc_manager.h"

namespace vardel::api {

// Restart modes a PXE or CD restart accepts; an empty mode means kRestartLegacy.
inline constexpr std::string_view kRestartLegacy = "Legacy";
inline constexpr std::string_view kRestartNone = "None";
inline constexpr std::string_view kRestartUEFI = "UEFI";

// The BMC a request names.
struct PhysicalServerParameter {
  std::string Address;
  std::string Username;
  std::string Password;
  std::string Manufacturer;  // "default" when empty (FillDefaults)

  void FillDefaults();
};

// Read as part of the records below, whose bodies carry these members at their top level.
constexpr auto JsonFields(const PhysicalServerParameter* /*tag*/) {
  using R = PhysicalServerParameter;
  namespace jr = json_record;
  return jr::Record<R>("PhysicalServerParameter", jr::Field("Address", "bmc_address", &R::Address),
                       jr::Field("Username", "bmc_username", &R::Username),
                       jr::Field("Password", "bmc_password", &R::Password),
                       jr::Field("Manufacturer", "manufacturer", &R::Manufacturer));
}

struct ChangePowerStateRequest {
  PhysicalServerParameter BMC;
  std::string RestartMode;

  // An empty mode becomes "Legacy"; anything but the three modes is refused with
  // "Invalid restart mode <value>".
  Error CheckRestartMode();
};

constexpr auto JsonFields(const ChangePowerStateRequest* /*tag*/) {
  using R = ChangePowerStateRequest;
  namespace jr = json_record;
  return jr::Record<R>("ChangePowerStateRequest", jr::Embed("BMC", &R::BMC),
                       jr::Field("RestartMode", "restart_mode", &R::RestartMode));
}

struct GetServerInfoRequest {
  PhysicalServerParameter BMC;
  bool BasicInfo = false;
};

constexpr auto JsonFields(const GetServerInfoRequest* /*tag*/) {
  using R = GetServerInfoRequest;
  namespace jr = json_record;
  return jr::Record<R>("GetServerInfoRequest", jr::Embed("BMC", &R::BMC),
                       jr::Field("BasicInfo", "basic_info", &R::BasicInfo));
}

// "Invalid restart mode <mode>" for anything but the three modes; an empty mode becomes
// "Legacy" first.
Error CheckRestartMode(std::string* mode);

// The /api/info answer: six capitalised members for the basic form, the full inventory
// record otherwise.
OrderedJson ServerInfoAnswer(const bmc::ServerInfo& info, bool basic);

}  // namespace vardel::api
