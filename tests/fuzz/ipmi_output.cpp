// ipmitool output through the IPMI driver's readers, and the record they fill as the
// console prints it.

#include "base/json.h"
#include "bmc/ipmi_operator.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vardel::bmc;
  std::string_view output = vardel::fuzz::AsText(data, size);
  ServerInfo info;
  info.PowerState = PowerStateFromOutput(output);
  ReadFRUOutput(output, &info);
  ReadGUIDOutput(output, &info);
  (void)vardel::JsonMarshal(ToJson(info), 1, '\t');
  return 0;
}
