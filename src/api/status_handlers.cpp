// Provisioning status routes of the remote API: queries go to the install service, pushes
// are recorded in the watchdogs and forwarded to the control plane. One handler of each
// sort serves every job kind.

#include "api/net_status.h"
#include "api/response.h"
#include "api/server.h"
#include "logs/logs.h"
#include "netinstall/netinstall_api.h"
#include "netinstall/watchdog.h"

namespace vardel::api {

void Server::GetJobStatus(const netinstall::JobKindInfo& kind, const net::ServerRequest& req,
                          net::ServerResponse& res) {
  GetNetInstallStatusRequest request;
  if (DecodeRequest(req.body, &request)) {
    ResponseError(res, kInvalidRequestParameter);
    return;
  }
  auto [status, err] = NetInstall->GetJobStatus(kind, request.SerialNumber);
  if (err) {
    const auto& failure = kind.query_failure;
    logs::Errorf(failure, err);
    ResponseError(res, failure, err);
    return;
  }
  WriteIndentedJson(res, 200, StatusAnswer(kind, request.SerialNumber, status));
}

void Server::UpdateJobStatus(const netinstall::JobKindInfo& kind, const net::ServerRequest& req,
                             net::ServerResponse& res) {
  UpdateNetCreateImageStatusRequest request;
  if (DecodeUpdateRequest(kind, req.body, &request)) {
    ResponseError(res, kInvalidRequestParameter);
    return;
  }
  // Recorded whatever the forwarding below gives.
  if (WatchDogMgr) WatchDogMgr->UpdateStatus(kind, request.SerialNumber, request.Status);
  ProcessStatusUpdate(kind, res, *ServerManager, *VardelAPI, request.SerialNumber, request.ImageID,
                      request.Status);
}

}  // namespace vardel::api
