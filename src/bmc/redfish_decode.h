#pragma once

// Reading a Redfish answer: the status and body rules every reading shares, typed reads of
// its members, and the error an answer makes (with its kind: a refusal of the credentials,
// another status, a body that is no JSON object).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"

namespace vardel::bmc {

// Typed reads of a decoded JSON object. A missing member or one of another JSON type reads
// as "" or 0; numbers are truncated toward zero (and clamped to the 64-bit range).
std::string MapGetGeneric(const Json& object, std::string_view key);
int64_t MapGetInt(const Json& object, std::string_view key);

// Answers larger than this are refused: Redfish resources are small JSON documents.
inline constexpr size_t kRedfishMaxBodyBytes = size_t{16} * 1024 * 1024;

// What a decoded answer may hold: a real resource has a few hundred values, and at some 100
// bytes each the bound keeps one answer under about 7 MB once decoded, however it is built.
inline constexpr JsonLimits kRedfishJsonLimits{kMaxJsonDepth, 65536};

// The BMC's own words in a Redfish error body (error.@Message.ExtendedInfo[0].Message, else
// error.message), escaped and cut to a log line's length; "" when it gives none.
std::string RedfishErrorMessage(std::string_view body);

// The error of an answer whose status is not the one wanted: a 401 or 403 is kAuth, "the
// BMC refused user <name>: <the BMC's message>" (the user the request was sent as); any
// other status is kHttpStatus, "Request Error: <status>".
Error StatusError(const net::HttpResponse& response);

// Status 200 and a JSON object body, or an error: StatusError for another status, kDecode
// for a body that is not a JSON object (or too large); a body lost in transit keeps its kind.
Result<Json> DecodeResponse(const net::HttpResponse& response);

}  // namespace vardel::bmc
