#pragma once

// The power checker: reads every server's power state each run, reports the differences
// (or, every eleventh quiet run, the complete list) in batches of 10, and retries failed
// reports from a bounded queue in a task of its own.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client/vardel_api_client.h"
#include "worker/physical_servers_manager.h"
#include "worker/worker.h"

namespace vardel::worker {

struct RetryRequest {
  std::vector<client::PowerState> Parameter;
  int RetryTimes = 1;
};

class ServerPowerCheckerHandler : public WorkerHandler {
 public:
  static constexpr size_t kRetryQueueCapacity = 100;
  static constexpr int kMaxRetryTimes = 10;
  static constexpr size_t kBatchSize = 10;
  static constexpr int kFullReportEvery = 10;

  // Starts the retry task. `retry_pause` is the wait before each further attempt.
  ServerPowerCheckerHandler(std::shared_ptr<client::VardelAPIClient> api_client,
                            std::shared_ptr<PhysicalServersManager> manager,
                            std::chrono::milliseconds retry_pause = std::chrono::seconds(5));
  // Stops the retry task.
  ~ServerPowerCheckerHandler() override;

  void Handle() override;

  // Ends the retry task (a pause in progress is cut short) and waits for it; waiting
  // requests are dropped. Safe to call more than once.
  void StopRetry();

  // Sends the list in batches; true when at least one batch was accepted.
  bool ReportPowerState(const std::vector<client::PowerState>& list);
  bool ReportBatchPowerState(const std::vector<client::PowerState>& batch);
  // Queues the list for another attempt. When the queue is full the oldest request gives
  // way, so that neither the worker nor the retry task ever waits for room.
  void Retry(const std::vector<client::PowerState>& list);

  // Requests waiting for another attempt.
  size_t RetryQueueLength();

 private:
  void runRetry();
  void enqueue(RetryRequest request);

  std::shared_ptr<client::VardelAPIClient> ApiClient;
  std::shared_ptr<PhysicalServersManager> Manager;
  const std::chrono::milliseconds retry_pause_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<RetryRequest> retryQueue;
  bool stop_ = false;
  std::thread retry_thread_;

  // A counter: quiet runs (no difference) since the last complete report, that one
  // included; at 0 the next quiet run reports the complete list. Touched only by Handle,
  // which the worker never runs twice at once.
  int quiet_runs_since_full_report_ = 0;
};

std::shared_ptr<ServerPowerCheckerHandler> NewServerPowerCheckerHandler(
    std::shared_ptr<client::VardelAPIClient> api_client,
    std::shared_ptr<PhysicalServersManager> manager,
    std::chrono::milliseconds retry_pause = std::chrono::seconds(5));

// Cuts a list into batches of at most `size` records, keeping the order.
std::vector<std::vector<client::PowerState>> SplitIntoBatches(
    const std::vector<client::PowerState>& list, size_t size);

}  // namespace vardel::worker
