#pragma once

// The server-list pull: fetches the managed servers from the control plane, hands them to
// the registry, keeps the inventory cache in step and reports the inventories.
//
// A server whose inventory report failed stays pending (one entry per server) until a
// report of its inventory is answered 200: a task of its own sends the newest cached
// inventory of every pending server again after a pause, until the control plane takes
// them. A server that left the list drops its entry.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/timefmt.h"
#include "base/wait_clock.h"
#include "client/vardel_api_client.h"
#include "worker/physical_servers_manager.h"
#include "worker/retry_task.h"
#include "worker/worker.h"

namespace vardel::worker {

class ServerListPullHandler : public WorkerHandler {
 public:
  static constexpr size_t kBatchSize = 10;
  // A batch also ends before it passes this many bytes of inventories: four inventories at
  // their bound (bmc::kMaxInventoryBytes) fill one, and a report this size is one that any
  // receiver takes.
  static constexpr size_t kBatchBytes = size_t{1024} * 1024;

  static constexpr std::chrono::milliseconds kRetryPause = std::chrono::seconds(15);

  // `report_interval`: how long a periodic inventory report stays fresh. `retry_pause`,
  // timed on `wait_clock`: the wait before each further attempt while inventories are
  // pending. Starts the retry task.
  ServerListPullHandler(std::shared_ptr<client::VardelAPIClient> api_client,
                        std::shared_ptr<PhysicalServersManager> manager,
                        std::chrono::milliseconds report_interval = std::chrono::minutes(30),
                        ClockFn clock = SystemNow,
                        std::chrono::milliseconds retry_pause = kRetryPause,
                        WaitClock& wait_clock = RealWaitClock());
  // Stops the retry task; inventories still pending are dropped with an error line.
  ~ServerListPullHandler() override;
  ServerListPullHandler(const ServerListPullHandler&) = delete;
  ServerListPullHandler& operator=(const ServerListPullHandler&) = delete;

  // One pull. Safe to run from the worker and from a reload at the same time.
  void Handle() override { (void)Pull(); }
  // The same, returning the control plane's error when the list could not be fetched.
  Error Pull();
  // Makes the next run with an unchanged list report at once.
  void CleanFullReportInterval();

  // Reports every cached inventory in batches of 10; the servers of a batch that fails
  // become pending. A transport error ends the report (the rest become pending).
  void ReportServerInfo();
  // Sends the newest cached inventory of every pending server; true when none is left.
  bool SendPendingServerInfo();
  // One request; true when answered 200. `unreachable` is set on a transport error.
  bool ReportBatchServerInfo(const std::map<std::string, bmc::ServerInfo>& batch,
                             bool* unreachable = nullptr);
  // Servers whose inventory waits to be taken by the control plane.
  std::set<std::string> PendingServerInfo();

  // For inspection: when the last periodic report went out, and whether the first changed
  // list is still to be scanned.
  std::optional<SysTime> LastReportTime();
  bool FirstRun();

 private:
  // Sends the cached inventories of `names` and of every pending server in batches; what
  // is not answered 200 stays pending, servers no longer managed are dropped (logged).
  bool sendInventories(std::set<std::string> names);
  void setPending(std::set<std::string> pending);

  std::shared_ptr<client::VardelAPIClient> ApiClient;
  std::shared_ptr<PhysicalServersManager> Manager;
  const std::chrono::milliseconds report_interval_;
  const ClockFn clock_;

  // Guards lastReportTime and firstRun; never held while scanning or reporting.
  std::mutex mu_;
  std::optional<SysTime> lastReportTime;
  bool firstRun = true;

  // Held for a whole inventory send, so sends never overlap.
  std::mutex send_mu_;
  std::mutex pending_mu_;
  std::set<std::string> pending_;
  // Last: its thread sends through the members above.
  RetryTask retry_;
};

std::shared_ptr<ServerListPullHandler> NewServerListPullHandler(
    std::shared_ptr<client::VardelAPIClient> api_client,
    std::shared_ptr<PhysicalServersManager> manager,
    std::chrono::milliseconds report_interval = std::chrono::minutes(30),
    const ClockFn& clock = SystemNow,
    std::chrono::milliseconds retry_pause = ServerListPullHandler::kRetryPause,
    WaitClock& wait_clock = RealWaitClock());

// Cuts a map into maps of at most `size` entries, in key order; a map also ends before its
// inventories (as reported) pass `max_bytes`, though each holds at least one.
std::vector<std::map<std::string, bmc::ServerInfo>> splitServerInfoBatchs(
    const std::map<std::string, bmc::ServerInfo>& infos, size_t size, size_t max_bytes = SIZE_MAX);

}  // namespace vardel::worker
