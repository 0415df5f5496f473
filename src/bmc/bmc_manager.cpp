#include "bmc/bmc_manager.h"

namespace vardel::bmc {

OrderedJson ToJson(const ProcessorInfo& p) {
  OrderedJson j = OrderedJson::object();
  j["manufacturer"] = p.Manufacturer;
  j["model"] = p.Model;
  j["cores"] = p.Cores;
  j["threads"] = p.Threads;
  return j;
}

OrderedJson ToJson(const MemoryInfo& m) {
  OrderedJson j = OrderedJson::object();
  j["name"] = m.Name;
  j["manufacturer"] = m.Manufacturer;
  j["deviceType"] = m.DeviceType;
  if (!m.SerialNumber.empty()) j["serialNumber"] = m.SerialNumber;
  j["capacityMiB"] = m.CapacityMiB;
  j["operatingSpeed"] = m.OperatingSpeed;
  return j;
}

OrderedJson ToJson(const ServerInfo& s) {
  OrderedJson j = OrderedJson::object();
  j["manufacturer"] = s.Manufacturer;
  j["model"] = s.Model;
  j["serialNumber"] = s.SerialNumber;
  j["uuid"] = s.UUID;
  j["biosVersion"] = s.BiosVersion;
  j["powerState"] = s.PowerState;
  j["memorySizeGiB"] = s.MemorySizeGiB;
  j["totalCores"] = s.TotalCores;
  j["totalThreads"] = s.TotalThreads;
  if (!s.Processors.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& p : s.Processors) list.push_back(ToJson(p));
    j["processors"] = std::move(list);
  }
  if (!s.Memory.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& m : s.Memory) list.push_back(ToJson(m));
    j["memory"] = std::move(list);
  }
  return j;
}

Error FromJson(const Json& j, ProcessorInfo* out) {
  JsonObjectReader r(j, "ProcessorInfo");
  r.Str("manufacturer", &out->Manufacturer);
  r.Str("model", &out->Model);
  r.Int("cores", &out->Cores);
  r.Int("threads", &out->Threads);
  return r.err();
}

Error FromJson(const Json& j, MemoryInfo* out) {
  JsonObjectReader r(j, "MemoryInfo");
  r.Str("name", &out->Name);
  r.Str("manufacturer", &out->Manufacturer);
  r.Str("deviceType", &out->DeviceType);
  r.Str("serialNumber", &out->SerialNumber);
  r.Int("capacityMiB", &out->CapacityMiB);
  r.Int("operatingSpeed", &out->OperatingSpeed);
  return r.err();
}

Error FromJson(const Json& j, ServerInfo* out) {
  JsonObjectReader r(j, "ServerInfo");
  r.Str("manufacturer", &out->Manufacturer);
  r.Str("model", &out->Model);
  r.Str("serialNumber", &out->SerialNumber);
  r.Str("uuid", &out->UUID);
  r.Str("biosVersion", &out->BiosVersion);
  r.Str("powerState", &out->PowerState);
  r.Int("memorySizeGiB", &out->MemorySizeGiB);
  r.Int("totalCores", &out->TotalCores);
  r.Int("totalThreads", &out->TotalThreads);
  r.Array<ProcessorInfo>("processors", &out->Processors,
                         [](const Json& e, ProcessorInfo* p) { return FromJson(e, p); });
  r.Array<MemoryInfo>("memory", &out->Memory,
                      [](const Json& e, MemoryInfo* m) { return FromJson(e, m); });
  return r.err();
}

std::vector<FmtField> FmtFields(const ProcessorInfo& p) {
  return {{"Manufacturer", ToFmtArg(p.Manufacturer)},
          {"Model", ToFmtArg(p.Model)},
          {"Cores", ToFmtArg(p.Cores)},
          {"Threads", ToFmtArg(p.Threads)}};
}

std::vector<FmtField> FmtFields(const MemoryInfo& m) {
  return {{"Name", ToFmtArg(m.Name)},
          {"Manufacturer", ToFmtArg(m.Manufacturer)},
          {"DeviceType", ToFmtArg(m.DeviceType)},
          {"SerialNumber", ToFmtArg(m.SerialNumber)},
          {"CapacityMiB", ToFmtArg(m.CapacityMiB)},
          {"OperatingSpeed", ToFmtArg(m.OperatingSpeed)}};
}

std::vector<FmtField> FmtFields(const ServerInfo& s) {
  return {{"Manufacturer", ToFmtArg(s.Manufacturer)},
          {"Model", ToFmtArg(s.Model)},
          {"SerialNumber", ToFmtArg(s.SerialNumber)},
          {"UUID", ToFmtArg(s.UUID)},
          {"BiosVersion", ToFmtArg(s.BiosVersion)},
          {"PowerState", ToFmtArg(s.PowerState)},
          {"MemorySizeGiB", ToFmtArg(s.MemorySizeGiB)},
          {"TotalCores", ToFmtArg(s.TotalCores)},
          {"TotalThreads", ToFmtArg(s.TotalThreads)},
          {"Processors", ToFmtArg(s.Processors)},
          {"Memory", ToFmtArg(s.Memory)}};
}

}  // namespace vardel::bmc
