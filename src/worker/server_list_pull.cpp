#include "worker/server_list_pull.h"

#include <algorithm>
#include <utility>

#include "logs/logs.h"

namespace vardel::worker {

std::vector<std::map<std::string, bmc::ServerInfo>> splitServerInfoBatchs(
    const std::map<std::string, bmc::ServerInfo>& infos, size_t size, size_t max_bytes) {
  std::vector<std::map<std::string, bmc::ServerInfo>> batches;
  if (size == 0) size = 1;
  size_t bytes = 0;  // of the last batch
  for (const auto& [name, info] : infos) {
    const size_t info_bytes = max_bytes == SIZE_MAX ? 0 : bmc::InventoryBytes(info);
    if (batches.empty() || batches.back().size() >= size ||
        info_bytes > max_bytes - std::min(bytes, max_bytes)) {
      batches.emplace_back();
      bytes = 0;
    }
    batches.back().emplace(name, info);
    bytes += info_bytes;
  }
  return batches;
}

ServerListPullHandler::ServerListPullHandler(std::shared_ptr<client::VardelAPIClient> api_client,
                                             std::shared_ptr<PhysicalServersManager> manager,
                                             std::chrono::milliseconds report_interval,
                                             ClockFn clock)
    : ApiClient(std::move(api_client)),
      Manager(std::move(manager)),
      report_interval_(report_interval),
      clock_(clock ? std::move(clock) : ClockFn(SystemNow)) {}

Error ServerListPullHandler::Pull() {
  auto [list, err] = ApiClient->ListPhysicalServers();
  if (err) {
    logs::Errorf("Get physical server list got error: %v", err);
    return err;
  }
  if (Manager->UpdateServerConfigs(list)) {
    Manager->ScanServerInfos([this](PhysicalServersManager&) {
      bool first = false;
      {
        std::lock_guard<std::mutex> guard(mu_);
        first = firstRun;
        firstRun = false;
      }
      if (!first) ReportServerInfo();
    });
    return {};
  }

  if (Manager->NeedRescanServerInfos()) Manager->ScanServerInfos();
  SysTime now = clock_();
  bool report = false;
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (!lastReportTime) {
      // Claimed before reporting, so that a run overlapping this one does not send the
      // same report again.
      lastReportTime = now;
      report = true;
    } else if (now - *lastReportTime >= report_interval_) {
      lastReportTime.reset();
    }
  }
  if (report) ReportServerInfo();
  return {};
}

void ServerListPullHandler::CleanFullReportInterval() {
  std::lock_guard<std::mutex> guard(mu_);
  lastReportTime.reset();
}

std::optional<SysTime> ServerListPullHandler::LastReportTime() {
  std::lock_guard<std::mutex> guard(mu_);
  return lastReportTime;
}

bool ServerListPullHandler::FirstRun() {
  std::lock_guard<std::mutex> guard(mu_);
  return firstRun;
}

void ServerListPullHandler::ReportServerInfo() {
  std::shared_ptr<const PhysicalServersManager::ServerInfoMap> infos = Manager->ServerInfoCache();
  if (infos->empty()) return;
  for (const auto& batch : splitServerInfoBatchs(*infos, kBatchSize, kBatchBytes)) {
    ReportBatchServerInfo(batch);
  }
}

void ServerListPullHandler::ReportBatchServerInfo(
    const std::map<std::string, bmc::ServerInfo>& batch) {
  auto [resp, err] = ApiClient->ReportPhysicalServerInfo(batch);
  if (err) {
    logs::Errorf("Report physical server infos got error: %v", err);
    return;
  }
  if (resp.status == 200) {
    logs::Infof("Report physical server infos success");
    return;
  }
  logs::Errorf("Report physical server infos failed: %d %s", resp.status, resp.body);
}

std::shared_ptr<ServerListPullHandler> NewServerListPullHandler(
    std::shared_ptr<client::VardelAPIClient> api_client,
    std::shared_ptr<PhysicalServersManager> manager, std::chrono::milliseconds report_interval,
    const ClockFn& clock) {
  return std::make_shared<ServerListPullHandler>(std::move(api_client), std::move(manager),
                                                 report_interval, clock);
}

}  // namespace vardel::worker
