// ipmitool output through the IPMI driver's readers, and the record they fill as the
// console prints it; the health readers and the SEL's watermark on the same bytes.

#include "base/json.h"
#include "bmc/ipmi_health.h"
#include "bmc/ipmi_operator.h"
#include "bmc/log_marks.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vardel::bmc;
  std::string_view output = vardel::fuzz::AsText(data, size);
  ServerInfo info;
  info.PowerState = PowerStateFromOutput(output);
  ReadFRUOutput(output, &info);
  ReadGUIDOutput(output, &info);
  (void)vardel::JsonMarshal(ToJson(info), 1, '\t');

  // The health readers: bounded whatever the output, and the SEL through its watermark.
  SdrReadings sdr = ParseSdrElist(output);
  if (sdr.sensors.size() > kMaxHealthSensors) __builtin_trap();
  (void)ParseDcmiPowerReading(output);
  (void)ParseMcFirmwareRevision(output);
  SelInfo sel = ParseSelInfo(output);
  LogReader reader(LogMark{"5", "2023-03-14T10:22:31", 5});
  for (LogEntry& e : ParseSelElist(output)) reader.Add(std::move(e));
  LogAdvance advance = reader.Finish(sel.entries);
  if (advance.new_entries.size() > kMaxLogEntriesPerSweep) __builtin_trap();
  return 0;
}
