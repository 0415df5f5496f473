#pragma once

// The inventory records the BMC drivers return and the agent reports: a record library
// definition each, with their JSON and log forms. Header-only, so that the reporting side
// (the control-plane client) does not depend on the drivers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_record.h"

namespace vardel::bmc {

struct ProcessorInfo {
  std::string Manufacturer;
  std::string Model;
  int64_t Cores = 0;
  int64_t Threads = 0;
  // As the BMC gives them ("" when it does not): Status.State ("Enabled", "Absent", ...)
  // and ProcessorType ("CPU", "GPU", "FPGA", ...).
  std::string State;
  std::string ProcessorType;
  bool operator==(const ProcessorInfo&) const = default;
};

constexpr auto JsonFields(const ProcessorInfo* /*tag*/) {
  using R = ProcessorInfo;
  namespace jr = json_record;
  return jr::Record<R>("ProcessorInfo", jr::Field("Manufacturer", "manufacturer", &R::Manufacturer),
                       jr::Field("Model", "model", &R::Model),
                       jr::Field("Cores", "cores", &R::Cores),
                       jr::Field("Threads", "threads", &R::Threads),
                       // Reported, and kept out of the log form (%v) that was there before them.
                       jr::Field(nullptr, "state", &R::State, jr::kOmitEmpty),
                       jr::Field(nullptr, "processorType", &R::ProcessorType, jr::kOmitEmpty));
}

struct MemoryInfo {
  std::string Name;
  std::string Manufacturer;
  std::string DeviceType;
  std::string SerialNumber;
  int64_t CapacityMiB = 0;
  int64_t OperatingSpeed = 0;
  std::string State;  // Status.State ("Enabled", "Absent", ...), "" when not given
  bool operator==(const MemoryInfo&) const = default;
};

constexpr auto JsonFields(const MemoryInfo* /*tag*/) {
  using R = MemoryInfo;
  namespace jr = json_record;
  return jr::Record<R>("MemoryInfo", jr::Field("Name", "name", &R::Name),
                       jr::Field("Manufacturer", "manufacturer", &R::Manufacturer),
                       jr::Field("DeviceType", "deviceType", &R::DeviceType),
                       jr::Field("SerialNumber", "serialNumber", &R::SerialNumber, jr::kOmitEmpty),
                       jr::Field("CapacityMiB", "capacityMiB", &R::CapacityMiB),
                       jr::Field("OperatingSpeed", "operatingSpeed", &R::OperatingSpeed),
                       jr::Field(nullptr, "state", &R::State, jr::kOmitEmpty));
}

// Additions of the inventory report: firmware, drives and network interfaces, each left out
// of the report while empty (so a control plane that knows none of them reads what it did).
struct FirmwareInfo {
  std::string Name;  // the component ("BIOS", "BMC", a FirmwareInventory member's name)
  std::string Version;
  bool Updateable = false;
  bool operator==(const FirmwareInfo&) const = default;
};

constexpr auto JsonFields(const FirmwareInfo* /*tag*/) {
  using R = FirmwareInfo;
  namespace jr = json_record;
  return jr::Record<R>("FirmwareInfo", jr::Field("Name", "name", &R::Name),
                       jr::Field("Version", "version", &R::Version),
                       jr::Field("Updateable", "updateable", &R::Updateable));
}

struct DriveInfo {
  std::string Name;
  std::string Model;
  std::string SerialNumber;
  int64_t CapacityBytes = 0;
  bool operator==(const DriveInfo&) const = default;
};

constexpr auto JsonFields(const DriveInfo* /*tag*/) {
  using R = DriveInfo;
  namespace jr = json_record;
  return jr::Record<R>("DriveInfo", jr::Field("Name", "name", &R::Name),
                       jr::Field("Model", "model", &R::Model, jr::kOmitEmpty),
                       jr::Field("SerialNumber", "serialNumber", &R::SerialNumber, jr::kOmitEmpty),
                       jr::Field("CapacityBytes", "capacityBytes", &R::CapacityBytes));
}

struct NicInfo {
  std::string Name;
  std::string MACAddress;
  int64_t SpeedMbps = 0;
  bool operator==(const NicInfo&) const = default;
};

constexpr auto JsonFields(const NicInfo* /*tag*/) {
  using R = NicInfo;
  namespace jr = json_record;
  return jr::Record<R>("NicInfo", jr::Field("Name", "name", &R::Name),
                       jr::Field("MACAddress", "macAddress", &R::MACAddress, jr::kOmitEmpty),
                       jr::Field("SpeedMbps", "speedMbps", &R::SpeedMbps));
}

struct ServerInfo {
  std::string Manufacturer;
  std::string Model;
  std::string SerialNumber;
  std::string UUID;
  std::string BiosVersion;
  std::string PowerState;
  // Of the present CPUs and modules only (not of GPUs or absent slots).
  int64_t MemorySizeGiB = 0;
  int64_t TotalCores = 0;
  int64_t TotalThreads = 0;
  std::vector<ProcessorInfo> Processors;
  std::vector<MemoryInfo> Memory;
  std::vector<FirmwareInfo> Firmware;
  std::vector<DriveInfo> Drives;
  std::vector<NicInfo> Nics;
  bool operator==(const ServerInfo&) const = default;
};

constexpr auto JsonFields(const ServerInfo* /*tag*/) {
  using R = ServerInfo;
  namespace jr = json_record;
  return jr::Record<R>("ServerInfo", jr::Field("Manufacturer", "manufacturer", &R::Manufacturer),
                       jr::Field("Model", "model", &R::Model),
                       jr::Field("SerialNumber", "serialNumber", &R::SerialNumber),
                       jr::Field("UUID", "uuid", &R::UUID),
                       jr::Field("BiosVersion", "biosVersion", &R::BiosVersion),
                       jr::Field("PowerState", "powerState", &R::PowerState),
                       jr::Field("MemorySizeGiB", "memorySizeGiB", &R::MemorySizeGiB),
                       jr::Field("TotalCores", "totalCores", &R::TotalCores),
                       jr::Field("TotalThreads", "totalThreads", &R::TotalThreads),
                       jr::Field("Processors", "processors", &R::Processors, jr::kOmitEmpty),
                       jr::Field("Memory", "memory", &R::Memory, jr::kOmitEmpty),
                       // Reported, and kept out of the log form (%v) that was there before them.
                       jr::Field(nullptr, "firmware", &R::Firmware, jr::kOmitEmpty),
                       jr::Field(nullptr, "drives", &R::Drives, jr::kOmitEmpty),
                       jr::Field(nullptr, "nics", &R::Nics, jr::kOmitEmpty));
}

inline OrderedJson ToJson(const ProcessorInfo& p) { return json_record::Write(p); }
inline OrderedJson ToJson(const MemoryInfo& m) { return json_record::Write(m); }
inline OrderedJson ToJson(const FirmwareInfo& f) { return json_record::Write(f); }
inline OrderedJson ToJson(const DriveInfo& d) { return json_record::Write(d); }
inline OrderedJson ToJson(const NicInfo& n) { return json_record::Write(n); }
inline OrderedJson ToJson(const ServerInfo& s) { return json_record::Write(s); }
inline Error FromJson(const Json& j, ProcessorInfo* out) { return json_record::Read(j, out); }
inline Error FromJson(const Json& j, MemoryInfo* out) { return json_record::Read(j, out); }
inline Error FromJson(const Json& j, FirmwareInfo* out) { return json_record::Read(j, out); }
inline Error FromJson(const Json& j, DriveInfo* out) { return json_record::Read(j, out); }
inline Error FromJson(const Json& j, NicInfo* out) { return json_record::Read(j, out); }
inline Error FromJson(const Json& j, ServerInfo* out) { return json_record::Read(j, out); }

// The most one server's inventory may take as it is reported (compact JSON): a real server's
// takes a few KB, and 1,024 memory modules with every member filled about 200 KB. A larger
// one is that server's failure, so that no BMC can make the agent keep or send more.
inline constexpr size_t kMaxInventoryBytes = size_t{256} * 1024;
// The inventory's size as reported.
inline size_t InventoryBytes(const ServerInfo& info) { return JsonMarshal(ToJson(info)).size(); }
// "inventory larger than 262144 bytes", an oversized() error.
inline Error InventoryTooLarge() {
  return Error::Oversized("inventory larger than " + std::to_string(kMaxInventoryBytes) + " bytes");
}

inline std::vector<FmtField> FmtFields(const ProcessorInfo& p) { return json_record::Fmt(p); }
inline std::vector<FmtField> FmtFields(const MemoryInfo& m) { return json_record::Fmt(m); }
inline std::vector<FmtField> FmtFields(const FirmwareInfo& f) { return json_record::Fmt(f); }
inline std::vector<FmtField> FmtFields(const DriveInfo& d) { return json_record::Fmt(d); }
inline std::vector<FmtField> FmtFields(const NicInfo& n) { return json_record::Fmt(n); }
inline std::vector<FmtField> FmtFields(const ServerInfo& s) { return json_record::Fmt(s); }

}  // namespace vardel::bmc
