/*
 * Collects power states in pending_, keyed by server name, and drains that map to the API in
 * batches. Handle picks what joins the map: a difference, the complete list, or nothing new.
 * ReportPowerState and the retry thread both end in SendPending, which holds send_mu_ across its
 * requests and takes mu_ only for short reads and edits of the map. Where both locks are needed,
 * send_mu_ is taken first. publish then passes the map's size to the metrics and to the retry
 * task, whose thread calls SendPending again.
 */
#include "worker/power_checker.h"

#include <utility>

#include "logs/logs.h"
#include "metrics/metrics.h"

namespace vardel::worker {

std::vector<std::vector<client::PowerState>> SplitIntoBatches(
    const std::vector<client::PowerState>& list, size_t size) {
  std::vector<std::vector<client::PowerState>> batches;
  // With a step of zero the loop below would never advance.
  if (size == 0) size = 1;
  for (size_t i = 0; i < list.size(); i += size) {
    // Clamps the last batch: 23 states with size 10 give the ranges 0-10, 10-20 and 20-23.
    size_t end = std::min(list.size(), i + size);
    batches.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(i),
                         list.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return batches;
}

ServerPowerCheckerHandler::ServerPowerCheckerHandler(
    std::shared_ptr<client::VardelAPIClient> api_client,
    std::shared_ptr<PhysicalServersManager> manager, std::chrono::milliseconds retry_pause,
    WaitClock& clock)
    : ApiClient(std::move(api_client)),
      Manager(std::move(manager)),
      retry_(clock, retry_pause, [this] { SendPending(); }) {
  publish(0);
}

ServerPowerCheckerHandler::~ServerPowerCheckerHandler() { StopRetry(); }

void ServerPowerCheckerHandler::StopRetry() {
  // Must come before send_mu_ is taken: Stop joins the retry thread, which may itself be waiting
  // for send_mu_ inside SendPending.
  retry_.Stop();
  // A send in progress ends first, so that what it has delivered is not called lost.
  std::lock_guard<std::mutex> send(send_mu_);
  std::vector<std::string> dropped;
  {
    std::lock_guard<std::mutex> guard(mu_);
    for (const auto& [name, state] : pending_) dropped.push_back(name);
    pending_.clear();
  }
  // A repeated call finds the map empty and ends here, so nothing is counted or logged twice.
  if (dropped.empty()) return;
  for (size_t i = 0; i < dropped.size(); ++i) metrics::Default().RetryDropped("stopping");
  publish(0);
  logs::Errorf("Drop unreported power states at stop: %s", NameList(dropped));
}

size_t ServerPowerCheckerHandler::RetryQueueLength() {
  std::lock_guard<std::mutex> guard(mu_);
  return pending_.size();
}

std::map<std::string, std::string> ServerPowerCheckerHandler::PendingStates() {
  std::lock_guard<std::mutex> guard(mu_);
  return pending_;
}

void ServerPowerCheckerHandler::Handle() {
  PhysicalServersManager::ScanMap scan = Manager->ScanPowerStatus();
  std::vector<client::PowerState> diff = Manager->CheckPowerDiff(scan);
  if (!diff.empty()) {
    logs::Infof("Got power state difference: %v", diff);
    ReportPowerState(diff);
    return;
  }
  // The counter goes to 1 with a complete report, climbs to 10 over nine quiet runs, and the tenth
  // sets it back to 0, so the eleventh reports everything again. Runs that found a difference
  // return above and leave it unchanged.
  if (quiet_runs_since_full_report_ > 0) {
    if (quiet_runs_since_full_report_ < kFullReportEvery) {
      ++quiet_runs_since_full_report_;
    } else {
      quiet_runs_since_full_report_ = 0;
    }
    SendPending();
    return;
  }
  std::vector<client::PowerState> all = Manager->GetAllPowerState(scan);
  if (!all.empty()) {
    ReportPowerState(all);
  } else {
    SendPending();
  }
  // Counts the run even if the report failed, since its states stay pending and need no second
  // complete list.
  ++quiet_runs_since_full_report_;
}

void ServerPowerCheckerHandler::pend(const std::vector<client::PowerState>& list) {
  size_t pending = 0;
  {
    std::lock_guard<std::mutex> guard(mu_);
    for (const client::PowerState& s : list) pending_[s.PhysicalServerName] = s.State;
    pending = pending_.size();
  }
  publish(pending);
}

void ServerPowerCheckerHandler::publish(size_t pending) {
  metrics::Default().RetryQueue(pending, Manager->Servers()->size());
  retry_.SetPending(pending > 0);
}

bool ServerPowerCheckerHandler::ReportPowerState(const std::vector<client::PowerState>& list) {
  // Stored before sending, so a failed request loses nothing. The result covers the whole map: an
  // older state still unsent makes it false even if this list got through.
  pend(list);
  return SendPending();
}

bool ServerPowerCheckerHandler::SendPending() {
  std::lock_guard<std::mutex> send(send_mu_);
  std::shared_ptr<const PhysicalServersManager::ServerMap> servers = Manager->Servers();
  // A copy, so that mu_ is free during the requests and other threads can still add states.
  std::vector<client::PowerState> list;
  std::vector<std::string> gone;
  {
    std::lock_guard<std::mutex> guard(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (servers->count(it->first) == 0) {
        gone.push_back(it->first);
        it = pending_.erase(it);
        continue;
      }
      list.push_back(client::PowerState{it->first, it->second});
      ++it;
    }
  }
  if (!gone.empty()) {
    for (size_t i = 0; i < gone.size(); ++i) metrics::Default().RetryDropped("server_removed");
    logs::Errorf("Drop unreported power states of servers no longer managed: %s", NameList(gone));
  }
  if (list.empty()) {
    publish(0);  // the room follows the list
    return true;
  }
  for (const auto& batch : SplitIntoBatches(list, kBatchSize)) {
    bool unreachable = false;
    if (ReportBatchPowerState(batch, &unreachable)) {
      std::lock_guard<std::mutex> guard(mu_);
      for (const client::PowerState& s : batch) {
        auto it = pending_.find(s.PhysicalServerName);
        // The state may have changed during the request: if "on" was sent and "off" has since
        // replaced it, the entry stays for the next send.
        if (it != pending_.end() && it->second == s.State) pending_.erase(it);
      }
    } else if (unreachable) {
      // Only a transport error stops the loop; after an answer other than 200 the remaining
      // batches still get their turn.
      break;
    }
  }
  logs::Infof("Report Power State finished");
  // Counted afresh, because states may have been added while the batches were going out.
  size_t left = RetryQueueLength();
  publish(left);
  return left == 0;
}

bool ServerPowerCheckerHandler::ReportBatchPowerState(const std::vector<client::PowerState>& batch,
                                                      bool* unreachable) {
  auto [resp, err] = ApiClient->ReportPowerState(batch);
  if (err) {
    logs::Errorf("Report power status got error: %v", err);
    // Set but never cleared here, so the caller has to start it at false.
    if (unreachable != nullptr) *unreachable = true;
    return false;
  }
  if (resp.status != 200) {
    logs::Errorf("Report power status got error: HTTP %d", resp.status);
    return false;
  }
  return true;
}

std::shared_ptr<ServerPowerCheckerHandler> NewServerPowerCheckerHandler(
    std::shared_ptr<client::VardelAPIClient> api_client,
    std::shared_ptr<PhysicalServersManager> manager, std::chrono::milliseconds retry_pause,
    WaitClock& clock) {
  return std::make_shared<ServerPowerCheckerHandler>(std::move(api_client), std::move(manager),
                                                     retry_pause, clock);
}

}  // namespace vardel::worker
