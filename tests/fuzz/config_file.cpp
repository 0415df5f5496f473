// The configuration loader: any file content decoded into the record.

#include "config/config.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vardel::config::Config cfg = vardel::config::NewConfig("config.yaml");
  (void)vardel::config::DecodeConfig(std::string(vardel::fuzz::AsText(data, size)), &cfg);
  return 0;
}
