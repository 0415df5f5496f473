#pragma once

// A power reading decodes only what it needs: the system resource's top-level "PowerState",
// read as a stream that stops there, instead of a document of the whole resource built to
// read one member.

#include <string>

#include "base/error.h"
#include "net/http_client.h"

namespace vardel::bmc {

// The "PowerState" of a system resource's answer: its text, or kPowerUnknown when the
// member is absent or not a text. Errors as DecodeResponse gives them (another status than
// 200, a body that could not be read, malformed JSON or past the bounds before the member, a
// document that is not an object). What follows the member is not read, so a document
// broken after it still gives its reading; of two top-level members of that name, the
// first counts.
Result<std::string> PowerStateFromAnswer(const net::HttpResponse& response);

}  // namespace vardel::bmc
