/*
 * Keeps what differs between the job kinds as constant data, so that callers read a row instead of
 * branching on the kind. NetInstallAPI, for example, fetches a row with KindInfo and takes its
 * service paths, log formats and "no such job" word from it. Lookup by enum is plain indexing,
 * which holds only while the rows follow the enum; a compile-time check guards that order. Lookup
 * by name is a linear search. The table is never modified, so references and pointers into it stay
 * valid for the whole run.
 */
#include "netinstall/job_kinds.h"

#include <iterator>

#include "client/vardel_api_client.h"
#include "netinstall/netinstall_api.h"
#include "netinstall/watchdog.h"

namespace vardel::netinstall {

namespace {

// The texts with % signs are format strings, so their placeholders must match the arguments of the
// code that formats them, in number and order: NetInstallAPI fills `prepare_success_line` with
// status code and body, and `status_line` with serial number and status. The lambdas capture
// nothing, which is what lets them convert to the plain function pointers of JobKindInfo.
// `status_in_data` agrees with the record decodeStatus reads: top level for installs, under "data"
// for the other two.
constexpr JobKindInfo kKinds[] = {
    {
        .kind = JobKind::Install,
        .name = kWatchInstall,
        .route = "netinstall",
        .prepare_action = "install",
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
        .report =
            [](client::VardelAPIClient& api, const std::string& name, const std::string& sn,
               const std::string& /*image_id*/,
               const std::string& status) { return api.UpdateNetInstallStatus(name, sn, status); },
        .watched = true,
        .poll = [](JobStatusSource& source,
                   const std::string& sn) { return source.GetNetInstallStatus(sn); },
        .watch_report =
            [](StatusReporter& reporter, const std::string& name, const std::string& sn,
               const std::string& status) {
              // Takes no image ID, unlike `report`: neither of the watched kinds carries an image.
              return reporter.UpdateNetInstallStatus(name, sn, status);
            },
        .report_transport_line = "Update install status [%s] to vardel-api got error: %v\n",
        .report_success_line = "Update install status [%s] to vardel-api success: %d, %s",
        .report_failure_line = "Update install status [%s] to vardel-api got error: %d %s",
    },
    {
        .kind = JobKind::Discard,
        .name = kWatchDiscard,
        .route = "netdiscard",
        .prepare_action = "discard",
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
        .report =
            [](client::VardelAPIClient& api, const std::string& name, const std::string& sn,
               const std::string& /*image_id*/,
               const std::string& status) { return api.UpdateNetDiscardStatus(name, sn, status); },
        .watched = true,
        .poll = [](JobStatusSource& source,
                   const std::string& sn) { return source.GetNetDiscardStatus(sn); },
        .watch_report =
            [](StatusReporter& reporter, const std::string& name, const std::string& sn,
               const std::string& status) {
              // `poll` and `watch_report` of a row must name the same kind, or one job's status
              // would be reported as another's.
              return reporter.UpdateNetDiscardStatus(name, sn, status);
            },
        .report_transport_line = "Update discard status [%s] to vardel-api got error: %v\n",
        .report_success_line = "Update discard status [%s] to vardel-api success: %d, %s",
        .report_failure_line = "Update discard status [%s] to vardel-api got error: %d %s",
    },
    {
        .kind = JobKind::CreateImage,
        .name = "image",
        .route = "netcreateimage",
        .prepare_action = "create",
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
        .report =
            [](client::VardelAPIClient& api, const std::string& name, const std::string& sn,
               const std::string& image_id, const std::string& status) {
              // The one `report` that passes the image ID on; the install and discard rows ignore
              // it.
              return api.UpdateNetCreateImageStatus(name, sn, image_id, status);
            },
        // Image captures are not watched.
        .watched = false,
        .poll = nullptr,
        .watch_report = nullptr,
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

}  // namespace vardel::netinstall
