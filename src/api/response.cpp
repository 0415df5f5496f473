/*
 * Turns the answer records into JSON by their JsonFields tables and sets it on the response with
 * its status; the header's ResponseOK and ResponseError templates end in the indented writer here.
 */
#include "api/response.h"

#include <utility>

namespace vardel::api {

ErrorResponse NewErrorResponse(std::string message) { return ErrorResponse{std::move(message)}; }

OrderedJson ToJson(const SuccessResponse& r) { return json_record::Write(r); }

OrderedJson ToJson(const ErrorResponse& r) { return json_record::Write(r); }

void WriteIndentedJson(net::ServerResponse& res, int status, const OrderedJson& value) {
  res.SetJson(status, JsonMarshal(value, 4));
}

void WriteCompactJson(net::ServerResponse& res, int status, const OrderedJson& value) {
  res.SetJson(status, JsonMarshal(value));
}

void ResponseOK(net::ServerResponse& res, std::string_view status) {
  // The record owns its text, so the view is copied and need only live for this call.
  WriteIndentedJson(res, 200, ToJson(SuccessResponse{std::string(status), ""}));
}

}  // namespace vardel::api
