#include "worker/power_checker.h"

#include <utility>

#include "logs/logs.h"
#include "metrics/metrics.h"

namespace vardel::worker {

std::vector<std::vector<client::PowerState>> SplitIntoBatches(
    const std::vector<client::PowerState>& list, size_t size) {
  std::vector<std::vector<client::PowerState>> batches;
  if (size == 0) size = 1;
  for (size_t i = 0; i < list.size(); i += size) {
    size_t end = std::min(list.size(), i + size);
    batches.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(i),
                         list.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return batches;
}

ServerPowerCheckerHandler::ServerPowerCheckerHandler(
    std::shared_ptr<client::VardelAPIClient> api_client,
    std::shared_ptr<PhysicalServersManager> manager, std::chrono::milliseconds retry_pause)
    : ApiClient(std::move(api_client)), Manager(std::move(manager)), retry_pause_(retry_pause) {
  retry_thread_ = std::thread([this] { runRetry(); });
}

ServerPowerCheckerHandler::~ServerPowerCheckerHandler() { StopRetry(); }

void ServerPowerCheckerHandler::StopRetry() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> guard(mu_);
    stop_ = true;
    thread = std::move(retry_thread_);
  }
  cv_.notify_all();
  if (thread.joinable()) thread.join();
}

size_t ServerPowerCheckerHandler::RetryQueueLength() {
  std::lock_guard<std::mutex> guard(mu_);
  return retryQueue.size();
}

void ServerPowerCheckerHandler::Handle() {
  PhysicalServersManager::ScanMap scan = Manager->ScanPowerStatus();
  std::vector<client::PowerState> diff = Manager->CheckPowerDiff(scan);
  if (!diff.empty()) {
    logs::Infof("Got power state difference: %v", diff);
    if (!ReportPowerState(diff)) Retry(diff);
    return;
  }
  if (quiet_runs_since_full_report_ > 0) {
    if (quiet_runs_since_full_report_ < kFullReportEvery) {
      ++quiet_runs_since_full_report_;
    } else {
      quiet_runs_since_full_report_ = 0;
    }
    return;
  }
  std::vector<client::PowerState> all = Manager->GetAllPowerState(scan);
  if (!all.empty() && !ReportPowerState(all)) Retry(all);
  ++quiet_runs_since_full_report_;
}

bool ServerPowerCheckerHandler::ReportPowerState(const std::vector<client::PowerState>& list) {
  std::vector<std::vector<client::PowerState>> batches = SplitIntoBatches(list, kBatchSize);
  size_t failed = 0;
  for (const auto& batch : batches) {
    if (!ReportBatchPowerState(batch)) ++failed;
  }
  logs::Infof("Report Power State finished");
  return failed < batches.size();
}

bool ServerPowerCheckerHandler::ReportBatchPowerState(
    const std::vector<client::PowerState>& batch) {
  auto [resp, err] = ApiClient->ReportPowerState(batch);
  if (err) {
    logs::Errorf("Report power status got error: %v", err);
    return false;
  }
  if (resp.status != 200) {
    logs::Errorf("Report power status got error: HTTP %d", resp.status);
    return false;
  }
  return true;
}

void ServerPowerCheckerHandler::Retry(const std::vector<client::PowerState>& list) {
  enqueue(RetryRequest{list, 1});
}

void ServerPowerCheckerHandler::enqueue(RetryRequest request) {
  size_t dropped_records = 0;
  bool dropped = false;
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (stop_) return;
    if (retryQueue.size() >= kRetryQueueCapacity) {
      dropped_records = retryQueue.front().Parameter.size();
      retryQueue.pop_front();
      dropped = true;
    }
    retryQueue.push_back(std::move(request));
    metrics::Default().RetryQueue(retryQueue.size(), kRetryQueueCapacity);
  }
  cv_.notify_all();
  if (dropped) {
    metrics::Default().RetryDropped("queue_full");
    logs::Infof("Retry queue is full, drop the oldest request of %d power states", dropped_records);
  }
}

void ServerPowerCheckerHandler::runRetry() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !retryQueue.empty(); });
    if (stop_) return;
    RetryRequest request = std::move(retryQueue.front());
    retryQueue.pop_front();
    metrics::Default().RetryQueue(retryQueue.size(), kRetryQueueCapacity);
    if (request.RetryTimes > kMaxRetryTimes) {
      lock.unlock();
      metrics::Default().RetryDropped("too_many_attempts");
      logs::Infof("Retry too many times");
      lock.lock();
      continue;
    }
    // The pause ends early only when the handler is being torn down.
    if (cv_.wait_for(lock, retry_pause_, [&] { return stop_; })) return;
    lock.unlock();
    ++request.RetryTimes;
    bool ok = ReportPowerState(request.Parameter);
    if (!ok) enqueue(std::move(request));
    lock.lock();
  }
}

std::shared_ptr<ServerPowerCheckerHandler> NewServerPowerCheckerHandler(
    std::shared_ptr<client::VardelAPIClient> api_client,
    std::shared_ptr<PhysicalServersManager> manager, std::chrono::milliseconds retry_pause) {
  return std::make_shared<ServerPowerCheckerHandler>(std::move(api_client), std::move(manager),
                                                     retry_pause);
}

}  // namespace vardel::worker
