// Each JSON request record of the remote API and the state server: the first byte picks
// the record, the rest is the request body. What decodes must come back unchanged when
// written and decoded again, and the status answer built from it must carry the serial
// number the request asked for, byte for byte.

#include <string>

#include "api/net_status.h"
#include "api/response.h"
#include "api/state_server.h"
#include "base/json.h"
#include "base/json_record.h"
#include "fuzz_util.h"

namespace {

using namespace vardel;

constexpr char kTarget[] = "api_records";

// Decode, write, decode again: the second record writes as the first did.
template <class R>
bool RoundTrips(std::string_view body, R* out) {
  if (api::DecodeRequest(body, out)) return false;
  const std::string written = JsonMarshal(json_record::Write(*out));
  R again;
  if (Error err = api::DecodeRequest(written, &again)) {
    fuzz::Fail(kTarget, "written record does not decode: " + written + ": " + err.message());
  }
  if (JsonMarshal(json_record::Write(again)) != written) {
    fuzz::Fail(kTarget, "record changed on the way back: " + written);
  }
  return true;
}

// The answer as it goes on the wire: its "sn" is the request's serial number.
void AnswerCarries(const OrderedJson& answer, const std::string& sn) {
  const std::string text = JsonMarshal(answer);
  auto [doc, err] = JsonParse(text);
  if (err || !doc.is_object() || !doc.contains("sn") || doc["sn"] != sn) {
    fuzz::Fail(kTarget, "answer lost the serial number: " + text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vardel::api;
  if (size == 0) return 0;
  std::string_view body = vardel::fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      GetNetInstallStatusRequest r;
      if (RoundTrips(body, &r)) {
        AnswerCarries(ToJson(GetNetInstallStatusResponse{r.SerialNumber, ""}), r.SerialNumber);
      }
      break;
    }
    case 1: {
      UpdateNetInstallStatusRequest r;
      if (RoundTrips(body, &r)) {
        AnswerCarries(ToJson(GetNetInstallStatusResponse{r.SerialNumber, r.Status}),
                      r.SerialNumber);
      }
      break;
    }
    case 2: {
      UpdateNetCreateImageStatusRequest r;
      if (RoundTrips(body, &r)) {
        AnswerCarries(ToJson(GetNetCreateImageStatusResponse{r.SerialNumber, r.ImageID, r.Status}),
                      r.SerialNumber);
      }
      break;
    }
    default: {
      ReportServerInfoRequest r;
      (void)RoundTrips(body, &r);
      break;
    }
  }
  return 0;
}
