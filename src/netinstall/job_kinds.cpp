#include "netinstall/job_kinds.h"

#include <iterator>

#include "client/vardel_api_client.h"
#include "netinstall/watchdog.h"

namespace vardel::netinstall {

namespace {

constexpr JobKindInfo kKinds[] = {
    {
        .kind = JobKind::Install,
        .name = kWatchInstall,
        .status_route = "/netinstall/status",
        .update_route = "/netinstall/update_status",
        .prepare_line = "Prepare net install ...",
        .prepare_failure = "Prepare net install configuration got error: %v",
        .prepared_line = "Prepare net install success",
        .query_failure = "Get net install status got error: %v",
        .service_prepare_path = "/api/v1/vardel/",
        .service_status_path = "/api/v1/vardel/status",
        .prepare_success_line = "NetInstallAPI prepare net install success: %d, %s",
        .prepare_error = "prepare net install got error: %s",
        .status_line = "Get server %s net install status [%s]",
        .status_error = "get net install status got error: %s",
        .service_not_found = "NoInstall",
        .status_in_data = false,
        .carries_image = false,
        .report_path = "/api/agent/netinstall/update_status",
        .watched = true,
        .poll_interval = std::chrono::seconds(60),
        .report_transport_line = "Update install status [%s] to vardel-api got error: %v\n",
        .report_success_line = "Update install status [%s] to vardel-api success: %d, %s",
        .report_failure_line = "Update install status [%s] to vardel-api got error: %d %s",
    },
    {
        .kind = JobKind::Discard,
        .name = kWatchDiscard,
        .status_route = "/netdiscard/status",
        .update_route = "/netdiscard/update_status",
        .prepare_line = "Prepare net discard ...",
        .prepare_failure = "Prepare net discard configuration got error: %v",
        .prepared_line = "Prepare net discard success",
        .query_failure = "Get net discard status got error: %v",
        .service_prepare_path = "/api/v1/vardel/discard/",
        .service_status_path = "/api/v1/vardel/discard/status",
        .prepare_success_line = "NetInstallAPI prepare net discard success: %d, %s",
        .prepare_error = "prepare net discard got error: %s",
        .status_line = "Get server %s net discard status [%s]",
        .status_error = "get net discard status got error: %s",
        .service_not_found = "not_found",
        .status_in_data = true,
        .carries_image = false,
        .report_path = "/api/agent/netdiscard/update_status",
        .watched = true,
        .poll_interval = std::chrono::seconds(300),
        .report_transport_line = "Update discard status [%s] to vardel-api got error: %v\n",
        .report_success_line = "Update discard status [%s] to vardel-api success: %d, %s",
        .report_failure_line = "Update discard status [%s] to vardel-api got error: %d %s",
    },
    {
        .kind = JobKind::CreateImage,
        .name = "image",
        .status_route = "/netcreateimage/status",
        .update_route = "/netcreateimage/update_status",
        .prepare_line = "Prepare net create image...",
        .prepare_failure = "Prepare net create image configuration got error: %v",
        .prepared_line = "Prepare net create image success",
        .query_failure = "Get net create image status got error: %v",
        .service_prepare_path = "/api/v1/imagebuilds/",
        .service_status_path = "/api/v1/imagebuilds/status",
        .prepare_success_line = "NetInstallAPI prepare create image success: %d, %s",
        .prepare_error = "prepare create image got error: %s",
        .status_line = "Get server %s net create image status [%s]",
        .status_error = "get net create image status got error: %s",
        .service_not_found = "not_found",
        .status_in_data = true,
        .carries_image = true,
        .report_path = "/api/agent/netcreateimage/update_status",
        // Image captures are not watched.
        .watched = false,
        .poll_interval = {},
        .report_transport_line = {},
        .report_success_line = {},
        .report_failure_line = {},
    },
};

// Rows stand in the order of the enum, so a kind is its own index.
constexpr bool inEnumOrder() {
  for (size_t i = 0; i < std::size(kKinds); ++i) {
    // If the Discard and CreateImage rows were swapped, row 1 would hold kind 2 and the build
    // would stop at the assertion.
    if (static_cast<size_t>(kKinds[i].kind) != i) return false;
  }
  return true;
}
// The check walks the rows that exist, so a new enum value also needs its row before KindInfo is
// called with it.
static_assert(inEnumOrder());

}  // namespace

std::span<const JobKindInfo> JobKinds() { return kKinds; }

// No range check: `kind` must be one of the enum's named values.
const JobKindInfo& KindInfo(JobKind kind) { return kKinds[static_cast<size_t>(kind)]; }

// Exact, case-sensitive match. The result points into the table and is not to be freed; callers
// must handle nullptr for an unknown name.
const JobKindInfo* FindJobKind(std::string_view name) {
  for (const auto& info : kKinds) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

Result<net::HttpResponse> ReportJobStatus(client::VardelAPIClient& api, const JobKindInfo& kind,
                                          const std::string& name, const std::string& sn,
                                          const std::string& image_id, const std::string& status) {
  return api.UpdateJobStatus(std::string(kind.report_path), name, sn,
                             kind.carries_image ? &image_id : nullptr, status);
}

}  // namespace vardel::netinstall
