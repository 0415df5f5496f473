#pragma once

// The server-list pull: fetches the managed servers from the control plane, hands them to
// the registry, keeps the inventory cache in step and reports the inventories.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/timefmt.h"
#include "client/vardel_api_client.h"
#include "worker/physical_servers_manager.h"
#include "worker/worker.h"

namespace vardel::worker {

class ServerListPullHandler : public WorkerHandler {
 public:
  static constexpr size_t kBatchSize = 10;
  // A batch also ends before it passes this many bytes of inventories: four inventories at
  // their bound (bmc::kMaxInventoryBytes) fill one, and a report this size is one that any
  // receiver takes.
  static constexpr size_t kBatchBytes = size_t{1024} * 1024;

  // `report_interval`: how long a periodic inventory report stays fresh.
  ServerListPullHandler(std::shared_ptr<client::VardelAPIClient> api_client,
                        std::shared_ptr<PhysicalServersManager> manager,
                        std::chrono::milliseconds report_interval = std::chrono::minutes(30),
                        ClockFn clock = SystemNow);

  // One pull. Safe to run from the worker and from a reload at the same time.
  void Handle() override { (void)Pull(); }
  // The same, returning the control plane's error when the list could not be fetched.
  Error Pull();
  // Makes the next run with an unchanged list report at once.
  void CleanFullReportInterval();

  // Reports every cached inventory in batches of 10.
  void ReportServerInfo();
  void ReportBatchServerInfo(const std::map<std::string, bmc::ServerInfo>& batch);

  // For inspection: when the last periodic report went out, and whether the first changed
  // list is still to be scanned.
  std::optional<SysTime> LastReportTime();
  bool FirstRun();

 private:
  std::shared_ptr<client::VardelAPIClient> ApiClient;
  std::shared_ptr<PhysicalServersManager> Manager;
  const std::chrono::milliseconds report_interval_;
  const ClockFn clock_;

  // Guards lastReportTime and firstRun; never held while scanning or reporting.
  std::mutex mu_;
  std::optional<SysTime> lastReportTime;
  bool firstRun = true;
};

std::shared_ptr<ServerListPullHandler> NewServerListPullHandler(
    std::shared_ptr<client::VardelAPIClient> api_client,
    std::shared_ptr<PhysicalServersManager> manager,
    std::chrono::milliseconds report_interval = std::chrono::minutes(30),
    const ClockFn& clock = SystemNow);

// Cuts a map into maps of at most `size` entries, in key order; a map also ends before its
// inventories (as reported) pass `max_bytes`, though each holds at least one.
std::vector<std::map<std::string, bmc::ServerInfo>> splitServerInfoBatchs(
    const std::map<std::string, bmc::ServerInfo>& infos, size_t size, size_t max_bytes = SIZE_MAX);

}  // namespace vardel::worker
