#pragma once

// A power reading decodes only what it needs: the system resource's top-level "PowerState"
// and "Status" (the health rollup, read at no extra request), read as a stream that stops
// once both are read, instead of a document of the whole resource built to read two members.

#include <optional>
#include <string>

#include "base/error.h"
#include "bmc/health.h"
#include "net/http_client.h"

namespace vardel::bmc {

struct PowerReading {
  std::string state;
  // The system's Status as StatusFrom reads it; nothing when the answer carries none (or
  // the stream ended before the whole of it was read).
  std::optional<StatusHealth> status;
};

// The "PowerState" of a system resource's answer: its text, or kPowerUnknown when the
// member is absent or not a text; and its "Status". Errors as DecodeResponse gives them
// (another status than 200, a body that could not be read, malformed JSON or past the
// bounds before the power state, a document that is not an object). What follows both
// members is not read, so a document broken after them still gives its reading (one broken
// after the power state only, the power state alone); of two top-level members of one
// name, the first counts.
Result<PowerReading> PowerReadingFromAnswer(const net::HttpResponse& response);

// The power state alone, as above.
Result<std::string> PowerStateFromAnswer(const net::HttpResponse& response);

}  // namespace vardel::bmc
