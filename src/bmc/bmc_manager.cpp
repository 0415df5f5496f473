/*
 * Forwards JSON writing, JSON reading and field listing of the inventory records to json_record.
 * The size measure uses the same writer, so it counts the bytes of the compact text that
 * JsonMarshal makes from it.
 */
#include "bmc/bmc_manager.h"

namespace vardel::bmc {

OrderedJson ToJson(const ProcessorInfo& p) { return json_record::Write(p); }
OrderedJson ToJson(const MemoryInfo& m) { return json_record::Write(m); }
OrderedJson ToJson(const ServerInfo& s) { return json_record::Write(s); }

Error FromJson(const Json& j, ProcessorInfo* out) { return json_record::Read(j, out); }
Error FromJson(const Json& j, MemoryInfo* out) { return json_record::Read(j, out); }
Error FromJson(const Json& j, ServerInfo* out) { return json_record::Read(j, out); }

// The whole text is built and dropped again, so one call costs as much as a full serialization.
size_t InventoryBytes(const ServerInfo& info) { return JsonMarshal(ToJson(info)).size(); }

Error InventoryTooLarge() {
  return Error::Oversized("inventory larger than " + std::to_string(kMaxInventoryBytes) + " bytes");
}

std::vector<FmtField> FmtFields(const ProcessorInfo& p) { return json_record::Fmt(p); }
std::vector<FmtField> FmtFields(const MemoryInfo& m) { return json_record::Fmt(m); }
std::vector<FmtField> FmtFields(const ServerInfo& s) { return json_record::Fmt(s); }

}  // namespace vardel::bmc
