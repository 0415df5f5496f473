// A power reading's answer read as a stream, against the whole document decoded: wherever the
// decoder takes the answer and the member appears once, unescaped, both give the same
// reading; the stream fails only where the decoder fails too.

#include "bmc/redfish_power_state.h"

#include <string>

#include "base/json.h"
#include "bmc/bmc_manager.h"
#include "bmc/redfish_client.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vardel;
  net::HttpResponse response;
  response.status = 200;
  response.body = std::string(fuzz::AsText(data, size));
  auto [state, err] = bmc::PowerStateFromAnswer(response);
  auto [system, decode_err] = bmc::DecodeResponse(response);
  if (err && !decode_err) fuzz::Fail("redfish_power_state", "stream failed: " + err.message());
  if (decode_err) return 0;
  const std::string& body = response.body;
  const size_t first = body.find("PowerState");
  const bool plain =
      body.find('\\') == std::string::npos &&
      (first == std::string::npos || body.find("PowerState", first + 1) == std::string::npos);
  if (!plain) return 0;
  auto it = system.find("PowerState");
  const std::string want = it == system.end() || !it->is_string() ? std::string(bmc::kPowerUnknown)
                                                                  : it->get<std::string>();
  if (state != want)
    fuzz::Fail("redfish_power_state", "read \"" + state + "\", decoded \"" + want + "\"");
  return 0;
}
