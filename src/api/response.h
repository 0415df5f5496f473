#pragma once

// The two answer envelopes of the remote API and the state server, and the decoding of
// request bodies shared by every handler.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_record.h"
#include "net/http_server.h"

namespace vardel::api {

struct SuccessResponse {
  std::string Status;
  std::string Message;
};

constexpr auto JsonFields(const SuccessResponse* /*tag*/) {
  using R = SuccessResponse;
  namespace jr = json_record;
  return jr::Record<R>("SuccessResponse", jr::Field("Status", "Status", &R::Status),
                       jr::Field("Message", "Message", &R::Message));
}

struct ErrorResponse {
  std::string Message;
};

constexpr auto JsonFields(const ErrorResponse* /*tag*/) {
  using R = ErrorResponse;
  namespace jr = json_record;
  return jr::Record<R>("ErrorResponse", jr::Field("Message", "Message", &R::Message));
}

ErrorResponse NewErrorResponse(std::string message);

OrderedJson ToJson(const SuccessResponse& r);
OrderedJson ToJson(const ErrorResponse& r);

// Message of every body that cannot be decoded into the route's record.
inline constexpr std::string_view kInvalidRequestParameter = "Invalid request parameter";

// Writes `value` indented by four spaces, without a line end after the closing brace, as
// "application/json; charset=utf-8".
void WriteIndentedJson(net::ServerResponse& res, int status, const OrderedJson& value);
// The same, compact.
void WriteCompactJson(net::ServerResponse& res, int status, const OrderedJson& value);

// 200 with a SuccessResponse whose Message is empty.
void ResponseOK(net::ServerResponse& res, std::string_view status);

// 200 with a SuccessResponse whose Message is `format` formatted with `args`.
template <class... Args>
void ResponseOK(net::ServerResponse& res, std::string_view status, std::string_view format,
                const Args&... args) {
  WriteIndentedJson(res, 200,
                    ToJson(SuccessResponse{std::string(status), Sprintf(format, args...)}));
}

// 400 with an ErrorResponse whose Message is `format` formatted with `args`.
template <class... Args>
void ResponseError(net::ServerResponse& res, std::string_view format, const Args&... args) {
  WriteIndentedJson(res, 400, ToJson(NewErrorResponse(Sprintf(format, args...))));
}

// Decodes a request body into a request record (any record with JsonFields): the body must
// be a JSON object (null counts as an object without members) whose known members have the
// record's types.
template <class Record>
Error DecodeRequest(std::string_view body, Record* out) {
  auto [doc, err] = JsonParse(body);
  if (err) return err;
  if (doc.is_null()) return Error();
  if (!doc.is_object()) return Error("request body is not a JSON object");
  return json_record::Read(doc, out);
}

}  // namespace vardel::api
