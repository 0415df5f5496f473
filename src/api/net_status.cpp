/*
 * Lets the status routes treat job kinds with and without an image alike. DecodeUpdateRequest
 * brings both body shapes into one record, ProcessStatusUpdate forwards its values to the control
 * plane and answers the request, and StatusAnswer picks the record for a status query by the same
 * carries_image flag.
 */
#include "api/net_status.h"

#include "api/response.h"
#include "client/vardel_api_client.h"
#include "logs/logs.h"
#include "netinstall/netinstall_api.h"
#include "worker/physical_servers_manager.h"

namespace vardel::api {

OrderedJson ToJson(const GetNetInstallStatusResponse& r) { return json_record::Write(r); }

OrderedJson ToJson(const GetNetCreateImageStatusResponse& r) { return json_record::Write(r); }

Error DecodeUpdateRequest(const netinstall::JobKindInfo& kind, std::string_view body,
                          UpdateNetCreateImageStatusRequest* out) {
  if (kind.carries_image) return DecodeRequest(body, out);
  UpdateNetInstallStatusRequest plain;
  // The result is copied to out even when decoding failed, so callers must check the error before
  // using it.
  Error err = DecodeRequest(body, &plain);
  *out = UpdateNetCreateImageStatusRequest{plain.SerialNumber, "", plain.Status};
  return err;
}

OrderedJson StatusAnswer(const netinstall::JobKindInfo& kind, const std::string& sn,
                         const netinstall::JobStatus& status) {
  if (kind.carries_image) {
    return ToJson(GetNetCreateImageStatusResponse{sn, status.ImageID, status.Status});
  }
  return ToJson(GetNetInstallStatusResponse{sn, status.Status});
}

void ProcessStatusUpdate(const netinstall::JobKindInfo& kind, net::ServerResponse& res,
                         worker::PhysicalServersManager& manager,
                         client::VardelAPIClient& vardel_api, const std::string& sn,
                         const std::string& image_id, const std::string& status) {
  // The report needs the server's name, so an unknown serial number is refused here and nothing is
  // forwarded.
  auto [name, found] = manager.FindServerNameBySerialNumber(sn);
  if (!found) {
    logs::Errorf("Cannot find server by serial number %s", sn);
    ResponseError(res, "Cannot find server by serial number %s", sn);
    return;
  }
  auto [answer, err] = netinstall::ReportJobStatus(vardel_api, kind, name, sn, image_id, status);
  if (err) {
    logs::Errorf("Update status to vardel-api got error: %v", err);
    ResponseError(res, "Update status to vardel-api got error: %v", err);
    return;
  }
  // err covers a call that failed; a reply with any status but 200, even 204, also counts as a
  // failure and falls through to the error below.
  if (answer.status == 200) {
    ResponseOK(res, "Success", "Status is %s", status);
    return;
  }
  logs::Errorf("Update status to vardel-api got error: %d %s", answer.status, answer.body);
  ResponseError(res, "Update status to vardel-api got error: %s", answer.body);
}

}  // namespace vardel::api
