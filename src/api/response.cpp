#include "api/response.h"

#include <utility>

namespace vardel::api {

ErrorResponse NewErrorResponse(std::string message) { return ErrorResponse{std::move(message)}; }

OrderedJson ToJson(const SuccessResponse& r) {
  OrderedJson j = OrderedJson::object();
  j["Status"] = r.Status;
  j["Message"] = r.Message;
  return j;
}

OrderedJson ToJson(const ErrorResponse& r) {
  OrderedJson j = OrderedJson::object();
  j["Message"] = r.Message;
  return j;
}

void WriteIndentedJson(ServerResponse& res, int status, const OrderedJson& value) {
  res.SetJson(status, JsonMarshal(value, 4));
}

void WriteCompactJson(ServerResponse& res, int status, const OrderedJson& value) {
  res.SetJson(status, JsonMarshal(value));
}

void ResponseOK(ServerResponse& res, std::string_view status) {
  WriteIndentedJson(res, 200, ToJson(SuccessResponse{std::string(status), ""}));
}

}  // namespace vardel::api
