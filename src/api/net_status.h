#pragma once

// Provisioning status: the request and answer records of the status routes, and the
// forwarding of a pushed status to the control plane, shared by the remote API and the
// state server.

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "net/http_server.h"
#include "netinstall/job_kinds.h"

namespace vardel::client {
class VardelAPIClient;
}
namespace vardel::worker {
class PhysicalServersManager;
}
namespace vardel::netinstall {
struct JobStatus;
}

namespace vardel::api {

struct GetNetInstallStatusRequest {
  std::string SerialNumber;
};
using GetNetDiscardStatusRequest = GetNetInstallStatusRequest;
using GetNetCreateImageStatusRequest = GetNetInstallStatusRequest;

constexpr auto JsonFields(const GetNetInstallStatusRequest* /*tag*/) {
  using R = GetNetInstallStatusRequest;
  namespace jr = json_record;
  return jr::Record<R>("GetNetInstallStatusRequest",
                       jr::Field("SerialNumber", "sn", &R::SerialNumber));
}

struct GetNetInstallStatusResponse {
  std::string SerialNumber;
  std::string Status;
};
using GetNetDiscardStatusResponse = GetNetInstallStatusResponse;

constexpr auto JsonFields(const GetNetInstallStatusResponse* /*tag*/) {
  using R = GetNetInstallStatusResponse;
  namespace jr = json_record;
  return jr::Record<R>("GetNetInstallStatusResponse",
                       jr::Field("SerialNumber", "sn", &R::SerialNumber),
                       jr::Field("Status", "status", &R::Status));
}

// Its image key is "imageID"; the update request below reads "imageId".
struct GetNetCreateImageStatusResponse {
  std::string SerialNumber;
  std::string ImageID;
  std::string Status;
};

constexpr auto JsonFields(const GetNetCreateImageStatusResponse* /*tag*/) {
  using R = GetNetCreateImageStatusResponse;
  namespace jr = json_record;
  return jr::Record<R>(
      "GetNetCreateImageStatusResponse", jr::Field("SerialNumber", "sn", &R::SerialNumber),
      jr::Field("ImageID", "imageID", &R::ImageID), jr::Field("Status", "status", &R::Status));
}

struct UpdateNetInstallStatusRequest {
  std::string SerialNumber;
  std::string Status;
};
using UpdateNetDiscardStatusRequest = UpdateNetInstallStatusRequest;

constexpr auto JsonFields(const UpdateNetInstallStatusRequest* /*tag*/) {
  using R = UpdateNetInstallStatusRequest;
  namespace jr = json_record;
  return jr::Record<R>("UpdateNetInstallStatusRequest",
                       jr::Field("SerialNumber", "sn", &R::SerialNumber),
                       jr::Field("Status", "status", &R::Status));
}

struct UpdateNetCreateImageStatusRequest {
  std::string SerialNumber;
  std::string ImageID;
  std::string Status;
};

constexpr auto JsonFields(const UpdateNetCreateImageStatusRequest* /*tag*/) {
  using R = UpdateNetCreateImageStatusRequest;
  namespace jr = json_record;
  return jr::Record<R>(
      "UpdateNetCreateImageStatusRequest", jr::Field("SerialNumber", "sn", &R::SerialNumber),
      jr::Field("ImageID", "imageId", &R::ImageID), jr::Field("Status", "status", &R::Status));
}

OrderedJson ToJson(const GetNetInstallStatusResponse& r);
OrderedJson ToJson(const GetNetCreateImageStatusResponse& r);

// The update record of `kind`, in the shape with an image ID (left empty for kinds that
// carry no image; their record has no such member to check).
Error DecodeUpdateRequest(const netinstall::JobKindInfo& kind, std::string_view body,
                          UpdateNetCreateImageStatusRequest* out);
// The status query's answer record of `kind`.
OrderedJson StatusAnswer(const netinstall::JobKindInfo& kind, const std::string& sn,
                         const netinstall::JobStatus& status);

// Forward a pushed status to the control plane under the name of the server that carries
// the serial number, and answer the request: 200 "Success" / "Status is <status>" when the
// control plane answered 200, otherwise 400 with the reason (also logged). `image_id` goes
// only with kinds that carry an image.
void ProcessStatusUpdate(const netinstall::JobKindInfo& kind, net::ServerResponse& res,
                         worker::PhysicalServersManager& manager,
                         client::VardelAPIClient& vardel_api, const std::string& sn,
                         const std::string& image_id, const std::string& status);

}  // namespace vardel::api
