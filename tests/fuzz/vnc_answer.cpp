// -V answer rendering: whatever a BMC answers to the VNC password update is printed.

#include "command/bmc_diagnostics.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string answer(vardel::fuzz::AsText(data, size));
  (void)vardel::command::RenderVNCAnswer(answer);
  return 0;
}
