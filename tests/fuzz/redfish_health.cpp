// The health decoder over any JSON document, read as each resource it decodes: no exception
// whatever the members' types, texts within their bounds, and a collector that never holds
// more records than its bound, whatever it is given.

#include <exception>
#include <string>

#include "base/json.h"
#include "bmc/redfish_health_decode.h"
#include "fuzz_util.h"

namespace {

using namespace vardel;
using namespace vardel::bmc;

// The bound counts bytes, not characters, and a text of exactly kMaxHealthWordBytes still passes.
void CheckWord(const std::string& text) {
  if (text.size() > kMaxHealthWordBytes) fuzz::Fail("redfish_health", "a text past its bound");
}

void CheckSensor(const SensorReading& s) {
  CheckWord(s.id);
  CheckWord(s.name);
  CheckWord(s.unit);
  CheckWord(s.state);
  CheckWord(s.physical_context);
}

// Every array element goes through all the member decoders, whatever key it was found under, so a
// fan entry is also read as a drive or a supply. One element makes five AddSensor, two
// AddPowerSupply, one AddDrive and one AddNic call, besides AddPower.
void Feed(HealthCollector& out, const Json& doc) {
  out.SetHostPower(HealthWord(doc, "PowerState"));
  for (const char* key :
       {"Temperatures", "Fans", "Voltages", "PowerSupplies", "PowerControl", "Members", "Drives"}) {
    auto it = doc.find(key);
    // A missing key or a value of another type is skipped; the elements themselves may still be of
    // any type.
    if (it == doc.end() || !it->is_array()) continue;
    for (const Json& m : *it) {
      out.AddSensor(TemperatureFrom(m, "1"));
      out.AddSensor(FanFrom(m, "1"));
      out.AddSensor(VoltageFrom(m, "1"));
      out.AddSensor(SensorFrom(m, "1"), HealthWord(m, "@odata.id"));
      out.AddSensor(SubsystemFanFrom(m, "1"));
      out.AddPowerSupply(PowerSupplyFrom(m, "1"));
      // The same element stands in for both JSON arguments.
      out.AddPowerSupply(SubsystemSupplyFrom(m, m, "1"));
      out.AddPower(PowerControlFrom(m, "1"));
      out.AddDrive(DriveFrom(m));
      out.AddNic(NicFrom(m));
    }
  }
  out.AddPower(EnvironmentPowerFrom(doc, "1"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [doc, err] = JsonParse(fuzz::AsText(data, size));
  // Arrays, strings and numbers stop here, so the decoders below get only an object at the top
  // level.
  if (err || !doc.is_object()) return 0;
  try {
    CheckSensor(SensorFrom(doc, "1"));
    CheckSensor(TemperatureFrom(doc, "1"));
    const DriveHealth drive = DriveFrom(doc);
    CheckWord(drive.model);
    CheckWord(drive.serial_number);
    // An absent capacity passes, and so does zero.
    if (drive.capacity_bytes && *drive.capacity_bytes < 0) {
      fuzz::Fail("redfish_health", "a negative drive size");
    }
    if (auto status = StatusFrom(doc)) {
      if (status->conditions.size() > kMaxHealthConditions) {
        fuzz::Fail("redfish_health", "more conditions than the bound");
      }
      for (const auto& c : status->conditions) {
        CheckWord(c.message_id);
        CheckWord(c.origin);
        // The message has a bound of its own, apart from the one CheckWord applies to the shorter
        // texts.
        if (c.message.size() > kMaxHealthMessageBytes)
          fuzz::Fail("redfish_health", "a long message");
      }
    }
    HealthCollector out;
    // Twice, so that the second round meets every record of the first.
    Feed(out, doc);
    Feed(out, doc);
    const HealthReport& r = out.report();
    // The bound is on the four lists added together, so lists that each fit can still fail as a
    // sum.
    if (r.sensors.size() + r.power_supplies.size() + r.drives.size() + r.nics.size() >
        kMaxHealthSensors) {
      fuzz::Fail("redfish_health", "more records than the bound");
    }
  } catch (const std::exception& e) {
    fuzz::Fail("redfish_health", std::string("exception: ") + e.what());
  }
  return 0;
}
