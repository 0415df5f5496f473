#pragma once

// The provisioning job kinds: network install, disk discard and image capture. What tells
// them apart in every layer (the install-service client, the watchdogs, the control-plane
// reports, the remote API's status routes, the state server and the simulated install
// service) is one row of the table in job_kinds.cpp; each layer is written once over that
// row and is handed the row itself. A new kind is a new enum value and a new row (and, for
// its provisioning route, the request record it reads: see api/provision.h).

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_client.h"

namespace vardel::client {
class VardelAPIClient;
}

namespace vardel::netinstall {

enum class JobKind { Install, Discard, CreateImage };

struct JobKindInfo {
  JobKind kind;  // the row's place in the table (KindInfo); layers handed a row never read it
  // "install", "discard", "image": the watchdog's type and the simulator's kind.
  std::string_view name;

  // Remote API: the status routes, below "/api" (the state server serves the same update
  // route), and the lines of the provisioning route.
  std::string_view status_route;
  std::string_view update_route;
  std::string_view prepare_line;     // info, before the install service is asked
  std::string_view prepare_failure;  // "%v": the install service's error; logged and answered
  std::string_view prepared_line;    // info, once the job is prepared
  std::string_view query_failure;    // "%v": the status query's error; logged and answered

  // Install service.
  std::string_view service_prepare_path;
  std::string_view service_status_path;   // query "serialNumber"
  std::string_view prepare_success_line;  // "%d, %s": status code, body
  std::string_view prepare_error;         // "%s": body
  std::string_view status_line;           // "%s ... [%s]": serial number, status as sent
  std::string_view status_error;          // "%s": body
  std::string_view service_not_found;     // the service's word for "no such job"
  bool status_in_data;                    // the answer holds the job under "data"
  bool carries_image;                     // the records name the image ("imageId")

  // Control plane: where a status is reported.
  std::string_view report_path;

  // Watchdogs. The rest of this block is set only for watched kinds.
  bool watched;
  std::chrono::milliseconds poll_interval;  // how long a watch rests between polls
  std::string_view report_transport_line;  // "[%s] ... %v\n": status, error
  std::string_view report_success_line;    // "[%s] ... %d, %s": status, code, body
  std::string_view report_failure_line;    // "[%s] ... %d %s": status, code, body
};

// Every kind, in the order the routes are listed.
std::span<const JobKindInfo> JobKinds();
const JobKindInfo& KindInfo(JobKind kind);
// The kind of that name, or nullptr.
const JobKindInfo* FindJobKind(std::string_view name);

// Reports a job's status to the control plane under the server's name, at the kind's
// report path; `image_id` goes only with kinds that carry an image.
Result<net::HttpResponse> ReportJobStatus(client::VardelAPIClient& api, const JobKindInfo& kind,
                                          const std::string& name, const std::string& sn,
                                          const std::string& image_id, const std::string& status);

}  // namespace vardel::netinstall
