/*
 * Fills in and checks what a power or inventory request leaves open, and builds the two forms of
 * the /api/info answer.
 */
#include "api/power.h"

#include "api/response.h"
#include "base/format.h"

namespace vardel::api {

void PhysicalServerParameter::FillDefaults() {
  if (Manufacturer.empty()) Manufacturer = "default";
}

Error CheckRestartMode(std::string* mode) {
  // Changes the caller's string, so later steps see the filled-in mode. The comparison below is
  // case-sensitive: "" becomes "Legacy" and passes, "uefi" is refused.
  if (mode->empty()) *mode = std::string(kRestartLegacy);
  if (*mode == kRestartLegacy || *mode == kRestartNone || *mode == kRestartUEFI) return Error();
  return Error(Sprintf("Invalid restart mode %s", *mode));
}

// The api:: is needed: the bare name would find this member, which takes no argument.
Error ChangePowerStateRequest::CheckRestartMode() { return api::CheckRestartMode(&RestartMode); }

namespace {

// The basic /api/info answer: six inventory members under their capitalised names, in
// this order rather than the record's.
constexpr auto kBasicServerInfo = [] {
  using R = bmc::ServerInfo;
  namespace jr = json_record;
  // The second string is the JSON key; members not listed here are absent from the basic answer.
  return jr::Record<R>("ServerInfo", jr::Field("BiosVersion", "BiosVersion", &R::BiosVersion),
                       jr::Field("Manufacturer", "Manufacturer", &R::Manufacturer),
                       jr::Field("Model", "Model", &R::Model),
                       jr::Field("PowerState", "PowerState", &R::PowerState),
                       jr::Field("SerialNumber", "SerialNumber", &R::SerialNumber),
                       jr::Field("UUID", "UUID", &R::UUID));
}();

}  // namespace

OrderedJson ServerInfoAnswer(const bmc::ServerInfo& info, bool basic) {
  if (!basic) return bmc::ToJson(info);
  return json_record::WriteWith(info, kBasicServerInfo);
}

}  // namespace vardel::api
