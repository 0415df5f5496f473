// Each JSON request record of the remote API and the state server: the first byte picks
// the record, the rest is the request body. What decodes is encoded again.

#include "api/net_status.h"
#include "api/response.h"
#include "api/state_server.h"
#include "base/json.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vardel::api;
  if (size == 0) return 0;
  std::string_view body = vardel::fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      GetNetInstallStatusRequest r;
      if (!DecodeRequest(body, &r)) {
        (void)vardel::JsonMarshal(ToJson(GetNetInstallStatusResponse{r.SerialNumber, ""}));
      }
      break;
    }
    case 1: {
      UpdateNetInstallStatusRequest r;
      if (!DecodeRequest(body, &r)) {
        (void)vardel::JsonMarshal(ToJson(GetNetInstallStatusResponse{r.SerialNumber, r.Status}));
      }
      break;
    }
    case 2: {
      UpdateNetCreateImageStatusRequest r;
      if (!DecodeRequest(body, &r)) {
        (void)vardel::JsonMarshal(
            ToJson(GetNetCreateImageStatusResponse{r.SerialNumber, r.ImageID, r.Status}));
      }
      break;
    }
    default: {
      ReportServerInfoRequest r;
      (void)DecodeRequest(body, &r);
      break;
    }
  }
  return 0;
}
