#include "api/net_status.h"

#include <functional>

#include "api/response.h"
#include "client/vardel_api_client.h"
#include "logs/logs.h"
#include "worker/physical_servers_manager.h"

namespace vardel::api {

namespace {

using Send = std::function<Result<HttpResponse>(const std::string& name)>;

// The steps the three pushes share; `send` reports under the server's name.
void forwardStatus(ServerResponse& res, worker::PhysicalServersManager& manager,
                   const std::string& sn, const std::string& status, const Send& send) {
  auto [name, found] = manager.FindServerNameBySerialNumber(sn);
  if (!found) {
    logs::Errorf("Cannot find server by serial number %s", sn);
    ResponseError(res, "Cannot find server by serial number %s", sn);
    return;
  }
  auto [answer, err] = send(name);
  if (err) {
    logs::Errorf("Update status to vardel-api got error: %v", err);
    ResponseError(res, "Update status to vardel-api got error: %v", err);
    return;
  }
  if (answer.status == 200) {
    ResponseOK(res, "Success", "Status is %s", status);
    return;
  }
  logs::Errorf("Update status to vardel-api got error: %d %s", answer.status, answer.body);
  ResponseError(res, "Update status to vardel-api got error: %s", answer.body);
}

}  // namespace

Error DecodeRequest(std::string_view body, GetNetInstallStatusRequest* out) {
  return DecodeBody(body, out, [](const Json& j, GetNetInstallStatusRequest* r) {
    JsonObjectReader reader(j, "GetNetInstallStatusRequest");
    reader.Str("sn", &r->SerialNumber);
    return reader.err();
  });
}

Error DecodeRequest(std::string_view body, UpdateNetInstallStatusRequest* out) {
  return DecodeBody(body, out, [](const Json& j, UpdateNetInstallStatusRequest* r) {
    JsonObjectReader reader(j, "UpdateNetInstallStatusRequest");
    reader.Str("sn", &r->SerialNumber);
    reader.Str("status", &r->Status);
    return reader.err();
  });
}

Error DecodeRequest(std::string_view body, UpdateNetCreateImageStatusRequest* out) {
  return DecodeBody(body, out, [](const Json& j, UpdateNetCreateImageStatusRequest* r) {
    JsonObjectReader reader(j, "UpdateNetCreateImageStatusRequest");
    reader.Str("sn", &r->SerialNumber);
    reader.Str("imageId", &r->ImageID);
    reader.Str("status", &r->Status);
    return reader.err();
  });
}

OrderedJson ToJson(const GetNetInstallStatusResponse& r) {
  OrderedJson j = OrderedJson::object();
  j["sn"] = r.SerialNumber;
  j["status"] = r.Status;
  return j;
}

OrderedJson ToJson(const GetNetCreateImageStatusResponse& r) {
  OrderedJson j = OrderedJson::object();
  j["sn"] = r.SerialNumber;
  j["imageID"] = r.ImageID;
  j["status"] = r.Status;
  return j;
}

void processNetInstallStatusUpdate(ServerResponse& res, worker::PhysicalServersManager& manager,
                                   client::VardelAPIClient& vardel_api, const std::string& sn,
                                   const std::string& status) {
  forwardStatus(res, manager, sn, status, [&](const std::string& name) {
    return vardel_api.UpdateNetInstallStatus(name, sn, status);
  });
}

void processNetDiscardStatusUpdate(ServerResponse& res, worker::PhysicalServersManager& manager,
                                   client::VardelAPIClient& vardel_api, const std::string& sn,
                                   const std::string& status) {
  forwardStatus(res, manager, sn, status, [&](const std::string& name) {
    return vardel_api.UpdateNetDiscardStatus(name, sn, status);
  });
}

void processNetCreateImageStatusUpdate(ServerResponse& res, worker::PhysicalServersManager& manager,
                                       client::VardelAPIClient& vardel_api, const std::string& sn,
                                       const std::string& image_id, const std::string& status) {
  forwardStatus(res, manager, sn, status, [&](const std::string& name) {
    return vardel_api.UpdateNetCreateImageStatus(name, sn, image_id, status);
  });
}

}  // namespace vardel::api
