/*
 * Turns a BMC's HTTP answer into either a JSON object or an Error whose kind tells the caller what
 * went wrong. DecodeResponse judges the status first, then the transfer, then the body; any status
 * but 200 goes to StatusError, which for a 401 or 403 quotes the message RedfishErrorMessage finds
 * in the body. The functions share no state. The quoted message and the user name pass through
 * Bounded before they enter an error.
 */
#include "bmc/redfish_decode.h"

#include <cmath>
#include <limits>
#include <utility>

#include "base/format.h"

namespace vardel::bmc {

std::string MapGetGeneric(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

int64_t MapGetInt(const Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0;
  // Redfish numbers are read as doubles, like every JSON number, then truncated.
  const double d = it->get<double>();
  if (std::isnan(d)) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // 2^63 is a double but not an int64_t, hence >= here and a strict < below, where -2^63 itself
  // still fits. Without the clamps the cast would be undefined: 1e19 reads as the maximum, while
  // -2.9 is simply cast to -2.
  if (d >= kLimit) return std::numeric_limits<int64_t>::max();
  if (d < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

namespace {

// A BMC's text in one of the agent's lines: control characters escaped, at most `limit`
// bytes, never cut inside a UTF-8 character.
std::string Bounded(std::string_view text, size_t limit) {
  if (text.size() > limit) {
    // text[end] is the first byte dropped; while it is a continuation byte the cut moves back.
    // With limit 256 and a three-byte character at 254 to 256, end stops at 254. The limit counts
    // bytes before escaping.
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return EscapeForLog(text.substr(0, end)) + "...";
  }
  return EscapeForLog(text);
}

constexpr size_t kMaxMessageBytes = 256;
// An error body worth reading for its message is small; a larger one is not parsed.
constexpr size_t kMaxErrorBodyBytes = size_t{64} * 1024;

}  // namespace

std::string RedfishErrorMessage(std::string_view body) {
  if (body.empty() || body.size() > kMaxErrorBodyBytes) return "";
  auto [doc, err] = JsonParse(body, kRedfishJsonLimits);
  if (err || !doc.is_object()) return "";
  auto error = doc.find("error");
  if (error == doc.end() || !error->is_object()) return "";
  std::string text;
  if (auto info = error->find("@Message.ExtendedInfo");
      info != error->end() && info->is_array() && !info->empty()) {
    text = MapGetGeneric(info->front(), "Message");
  }
  // Also reached when the first ExtendedInfo entry is no object or has no string Message.
  if (text.empty()) text = MapGetGeneric(*error, "message");
  return Bounded(text, kMaxMessageBytes);
}

Error StatusError(const net::HttpResponse& response) {
  if (response.status == 401 || response.status == 403) {
    const std::string who =
        response.sent_as.empty() ? "" : " user " + Bounded(response.sent_as, kMaxMessageBytes);
    const std::string said = RedfishErrorMessage(response.body);
    if (said.empty()) {
      return Error::Of(ErrorKind::kAuth,
                       Sprintf("the BMC refused%s (HTTP %d)",
                               who.empty() ? " the credentials" : who, response.status));
    }
    return Error::Of(ErrorKind::kAuth, Sprintf("the BMC refused%s: %s",
                                               who.empty() ? " the credentials" : who, said));
  }
  return Error::Of(ErrorKind::kHttpStatus, Sprintf("Request Error: %d", response.status));
}

Result<Json> DecodeResponse(const net::HttpResponse& response) {
  if (response.status != 200) return {Json::object(), StatusError(response)};
  // Looked at after the status, so a 401 whose body was cut off still reads as kAuth.
  if (response.body_err) return {Json::object(), response.body_err};
  auto [value, err] = JsonParse(response.body, kRedfishJsonLimits);
  if (err) return {Json::object(), std::move(err).WithKind(ErrorKind::kDecode)};
  if (!value.is_object()) {
    return {Json::object(), JsonNotObjectError(value, "map").WithKind(ErrorKind::kDecode)};
  }
  return {std::move(value), {}};
}

}  // namespace vardel::bmc
