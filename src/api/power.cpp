#include "api/power.h"

#include "api/response.h"
#include "base/format.h"

namespace vardel::api {

void PhysicalServerParameter::FillDefaults() {
  if (Manufacturer.empty()) Manufacturer = "default";
}

Error CheckRestartMode(std::string* mode) {
  if (mode->empty()) *mode = std::string(kRestartLegacy);
  if (*mode == kRestartLegacy || *mode == kRestartNone || *mode == kRestartUEFI) return Error();
  return Error(Sprintf("Invalid restart mode %s", *mode));
}

Error ChangePowerStateRequest::CheckRestartMode() { return api::CheckRestartMode(&RestartMode); }

void ReadBMCParameter(JsonObjectReader& reader, PhysicalServerParameter* out) {
  reader.Str("bmc_address", &out->Address);
  reader.Str("bmc_username", &out->Username);
  reader.Str("bmc_password", &out->Password);
  reader.Str("manufacturer", &out->Manufacturer);
}

Error DecodeRequest(std::string_view body, ChangePowerStateRequest* out) {
  return DecodeBody(body, out, [](const Json& j, ChangePowerStateRequest* r) {
    JsonObjectReader reader(j, "ChangePowerStateRequest");
    ReadBMCParameter(reader, &r->BMC);
    reader.Str("restart_mode", &r->RestartMode);
    return reader.err();
  });
}

Error DecodeRequest(std::string_view body, GetServerInfoRequest* out) {
  return DecodeBody(body, out, [](const Json& j, GetServerInfoRequest* r) {
    JsonObjectReader reader(j, "GetServerInfoRequest");
    ReadBMCParameter(reader, &r->BMC);
    reader.Bool("basic_info", &r->BasicInfo);
    return reader.err();
  });
}

OrderedJson ServerInfoAnswer(const bmc::ServerInfo& info, bool basic) {
  if (!basic) return bmc::ToJson(info);
  OrderedJson j = OrderedJson::object();
  j["BiosVersion"] = info.BiosVersion;
  j["Manufacturer"] = info.Manufacturer;
  j["Model"] = info.Model;
  j["PowerState"] = info.PowerState;
  j["SerialNumber"] = info.SerialNumber;
  j["UUID"] = info.UUID;
  return j;
}

}  // namespace vardel::api
