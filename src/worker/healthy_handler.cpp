/*
 * Sends one health report for each Handle call and logs the outcome as an error, a success on
 * status 200, or a failure with the status and body; the caller gets no result, so the log alone
 * tells.
 */
#include "worker/healthy_handler.h"

#include <utility>

#include "logs/logs.h"

namespace vardel::worker {

HealthyHandler::HealthyHandler(std::shared_ptr<client::VardelAPIClient> api_client)
    : ApiClient(std::move(api_client)) {}

void HealthyHandler::Handle() {
  auto [resp, err] = ApiClient->ReportHealth();
  if (err) {
    logs::Errorf("Report health got error: %v", err);
    return;
  }
  if (resp.status == 200) {
    logs::Infof("Report health success");
    return;
  }
  logs::Errorf("Report health failed: %d %s", resp.status, resp.body);
}

std::shared_ptr<HealthyHandler> NewHealthyHandler(
    std::shared_ptr<client::VardelAPIClient> api_client) {
  return std::make_shared<HealthyHandler>(std::move(api_client));
}

}  // namespace vardel::worker
