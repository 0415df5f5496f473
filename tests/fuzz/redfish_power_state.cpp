// A power reading's answer read as a stream, against the whole document decoded: wherever the
// decoder takes the answer and the members appear once, unescaped, both give the same
// reading and the same system status; the stream fails only where the decoder fails too,
// and never keeps more conditions than its bound.

#include "bmc/redfish_power_state.h"

#include <string>

#include "base/json.h"
#include "bmc/bmc_manager.h"
#include "bmc/redfish_client.h"
#include "bmc/redfish_health_decode.h"
#include "fuzz_util.h"

namespace {

// Whether `word` appears at most once in `body`.
bool AtMostOnce(const std::string& body, const char* word) {
  const size_t first = body.find(word);
  return first == std::string::npos || body.find(word, first + 1) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vardel;
  net::HttpResponse response;
  response.status = 200;
  response.body = std::string(fuzz::AsText(data, size));
  auto [reading, err] = bmc::PowerReadingFromAnswer(response);
  if (!err && reading.status && reading.status->conditions.size() > bmc::kMaxHealthConditions) {
    fuzz::Fail("redfish_power_state", "more conditions kept than the bound");
  }
  auto [system, decode_err] = bmc::DecodeResponse(response);
  if (err && !decode_err) fuzz::Fail("redfish_power_state", "stream failed: " + err.message());
  if (decode_err) return 0;
  const std::string& body = response.body;
  if (body.find('\\') != std::string::npos) return 0;
  if (AtMostOnce(body, "PowerState")) {
    auto it = system.find("PowerState");
    const std::string want = it == system.end() || !it->is_string()
                                 ? std::string(bmc::kPowerUnknown)
                                 : it->get<std::string>();
    if (reading.state != want) {
      fuzz::Fail("redfish_power_state", "read \"" + reading.state + "\", decoded \"" + want + "\"");
    }
  }
  // Each member name the status reading looks at, once: no duplicate keys to tell apart.
  bool plain_status = true;
  for (const char* word :
       {"\"Status\"", "\"Health\"", "\"HealthRollup\"", "\"Conditions\"", "\"MessageId\"",
        "\"Severity\"", "\"Message\"", "\"OriginOfCondition\"", "\"@odata.id\""}) {
    plain_status = plain_status && AtMostOnce(body, word);
  }
  if (plain_status && reading.status != bmc::StatusFrom(system)) {
    fuzz::Fail("redfish_power_state", "the status read differs from the status decoded");
  }
  return 0;
}
