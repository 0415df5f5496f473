// The IPMI address normaliser. Host names are never looked up here: only IP literals
// resolve, so nothing leaves the machine.

#include "bmc/ipmi_address.h"

#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vardel::bmc;
  std::string address(vardel::fuzz::AsText(data, size));
  (void)NormalizeIPMIAddress(address, [](const std::string& hostport) {
    return ResolveTCPHostPort(hostport, /*numeric_only=*/true);
  });
  (void)URLHostPort(address);
  (void)CanonicalIP(address);
  return 0;
}
