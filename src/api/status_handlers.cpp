// Provisioning status routes of the remote API: queries go to the install service, pushes
// are recorded in the watchdogs and forwarded to the control plane.

#include "api/net_status.h"
#include "api/response.h"
#include "api/server.h"
#include "logs/logs.h"
#include "netinstall/netinstall_api.h"
#include "netinstall/watchdog.h"

namespace vardel::api {

void Server::GetNetInstallStatus(const ServerRequest& req, ServerResponse& res) {
  GetNetInstallStatusRequest request;
  if (DecodeRequest(req.body, &request)) {
    ResponseError(res, kInvalidRequestParameter);
    return;
  }
  auto [status, err] = NetInstall->GetNetInstallStatus(request.SerialNumber);
  if (err) {
    logs::Errorf("Get net install status got error: %v", err);
    ResponseError(res, "Get net install status got error: %v", err);
    return;
  }
  WriteIndentedJson(res, 200, ToJson(GetNetInstallStatusResponse{request.SerialNumber, status}));
}

void Server::GetNetDiscardStatus(const ServerRequest& req, ServerResponse& res) {
  GetNetDiscardStatusRequest request;
  if (DecodeRequest(req.body, &request)) {
    ResponseError(res, kInvalidRequestParameter);
    return;
  }
  auto [status, err] = NetInstall->GetNetDiscardStatus(request.SerialNumber);
  if (err) {
    logs::Errorf("Get net discard status got error: %v", err);
    ResponseError(res, "Get net discard status got error: %v", err);
    return;
  }
  WriteIndentedJson(res, 200, ToJson(GetNetDiscardStatusResponse{request.SerialNumber, status}));
}

void Server::GetNetCreateImageStatus(const ServerRequest& req, ServerResponse& res) {
  GetNetCreateImageStatusRequest request;
  if (DecodeRequest(req.body, &request)) {
    ResponseError(res, kInvalidRequestParameter);
    return;
  }
  auto [result, err] = NetInstall->GetNetCreateImageStatus(request.SerialNumber);
  if (err) {
    logs::Errorf("Get net create image status got error: %v", err);
    ResponseError(res, "Get net create image status got error: %v", err);
    return;
  }
  WriteIndentedJson(
      res, 200,
      ToJson(GetNetCreateImageStatusResponse{request.SerialNumber, result.ImageID, result.Status}));
}

void Server::UpdateNetInstallStatus(const ServerRequest& req, ServerResponse& res) {
  UpdateNetInstallStatusRequest request;
  if (DecodeRequest(req.body, &request)) {
    ResponseError(res, kInvalidRequestParameter);
    return;
  }
  // Recorded whatever the forwarding below gives.
  if (WatchDogMgr) WatchDogMgr->UpdateNetInstallStatus(request.SerialNumber, request.Status);
  processNetInstallStatusUpdate(res, *ServerManager, *VardelAPI, request.SerialNumber,
                                request.Status);
}

void Server::UpdateNetDiscardStatus(const ServerRequest& req, ServerResponse& res) {
  UpdateNetDiscardStatusRequest request;
  if (DecodeRequest(req.body, &request)) {
    ResponseError(res, kInvalidRequestParameter);
    return;
  }
  if (WatchDogMgr) WatchDogMgr->UpdateNetDiscardStatus(request.SerialNumber, request.Status);
  processNetDiscardStatusUpdate(res, *ServerManager, *VardelAPI, request.SerialNumber,
                                request.Status);
}

void Server::UpdateNetCreateImageStatus(const ServerRequest& req, ServerResponse& res) {
  UpdateNetCreateImageStatusRequest request;
  if (DecodeRequest(req.body, &request)) {
    ResponseError(res, kInvalidRequestParameter);
    return;
  }
  processNetCreateImageStatusUpdate(res, *ServerManager, *VardelAPI, request.SerialNumber,
                                    request.ImageID, request.Status);
}

}  // namespace vardel::api
