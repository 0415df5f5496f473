/*
 * Each pull compares the fetched list with the registry: a changed list starts a scan that reports
 * when it calls back, an unchanged one may trigger the periodic report. Both reports, and the
 * retry thread, go through sendInventories, which looks up the cached inventories, sends them in
 * batches and replaces pending_ with what was not accepted. send_mu_ covers that whole sequence,
 * while mu_ and pending_mu_ guard only brief accesses to their fields.
 */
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
    // Without a byte limit the inventories need not be measured at all.
    const size_t info_bytes = max_bytes == SIZE_MAX ? 0 : bmc::InventoryBytes(info);
    // Compares with the room left instead of adding, so the sum cannot overflow. With a limit of
    // 1048576 and 900000 bytes used, the room is 148576 and an inventory of 200000 starts a new
    // map. An inventory above the limit gets a map of its own; min then makes the room 0 rather
    // than letting the subtraction wrap.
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
                                             ClockFn clock, std::chrono::milliseconds retry_pause,
                                             WaitClock& wait_clock)
    : ApiClient(std::move(api_client)),
      Manager(std::move(manager)),
      report_interval_(report_interval),
      clock_(clock ? std::move(clock) : ClockFn(SystemNow)),
      retry_(wait_clock, retry_pause, [this] { SendPendingServerInfo(); }) {}

ServerListPullHandler::~ServerListPullHandler() {
  // Joined before send_mu_ is taken, as the retry thread may need that lock to finish its send.
  retry_.Stop();
  std::lock_guard<std::mutex> send(send_mu_);
  std::lock_guard<std::mutex> guard(pending_mu_);
  if (pending_.empty()) return;
  logs::Errorf("Drop unreported inventories at stop: %s",
               NameList(std::vector<std::string>(pending_.begin(), pending_.end())));
}

std::set<std::string> ServerListPullHandler::PendingServerInfo() {
  std::lock_guard<std::mutex> guard(pending_mu_);
  return pending_;
}

void ServerListPullHandler::setPending(std::set<std::string> pending) {
  // Read before the set is moved away.
  const bool any = !pending.empty();
  {
    std::lock_guard<std::mutex> guard(pending_mu_);
    // Replaces the whole set. That loses no entry because sendInventories, the only caller, holds
    // send_mu_ and has already merged the old names into its work.
    pending_ = std::move(pending);
  }
  retry_.SetPending(any);
}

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
      // The first completed scan only clears the flag. lastReportTime is left alone, so while it
      // is unset the next pull with an unchanged list sends the report.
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
      // Expiry only clears the time; the next unchanged run does the report. With a 30-minute
      // interval and a pull every 5 minutes, a report at 0:00 is cleared at 0:30 and repeated at
      // 0:35.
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
  std::set<std::string> names;
  // Only names are passed on: the inventories are looked up once send_mu_ is held, so a report
  // that waited behind another send still uses the newest cache.
  for (const auto& [name, info] : *infos) names.insert(name);
  sendInventories(std::move(names));
}

bool ServerListPullHandler::SendPendingServerInfo() {
  if (PendingServerInfo().empty()) return true;
  // An empty set is enough, since sendInventories adds the pending names itself.
  return sendInventories({});
}

bool ServerListPullHandler::sendInventories(std::set<std::string> names) {
  std::lock_guard<std::mutex> send(send_mu_);
  // Every pending server goes too: its newest inventory is what the control plane lacks.
  for (const std::string& name : PendingServerInfo()) names.insert(name);
  std::shared_ptr<const PhysicalServersManager::ServerInfoMap> infos = Manager->ServerInfoCache();
  std::shared_ptr<const PhysicalServersManager::ServerMap> servers = Manager->Servers();
  std::map<std::string, bmc::ServerInfo> wanted;
  std::vector<std::string> gone;
  std::set<std::string> pending;
  for (const std::string& name : names) {
    auto it = infos->find(name);
    if (it != infos->end()) {
      wanted.emplace(name, it->second);
    } else if (servers->count(name) == 0) {
      gone.push_back(name);
    } else {
      // Still managed, its inventory not collected now: sent once it is.
      pending.insert(name);
    }
  }
  if (!gone.empty()) {
    logs::Errorf("Drop unreported inventories of servers no longer managed: %s", NameList(gone));
  }
  // Stays true once set, so later batches become pending without a request. With 25 small
  // inventories in batches of 10, 10 and 5, a transport error on the second leaves 15 pending; any
  // answer other than 200 would leave only that batch's 10.
  bool unreachable = false;
  for (const auto& batch : splitServerInfoBatchs(wanted, kBatchSize, kBatchBytes)) {
    if (unreachable || !ReportBatchServerInfo(batch, &unreachable)) {
      for (const auto& [name, info] : batch) pending.insert(name);
    }
  }
  const bool done = pending.empty();
  // Also wakes or rests the retry task, depending on whether names are left.
  setPending(std::move(pending));
  return done;
}

bool ServerListPullHandler::ReportBatchServerInfo(
    const std::map<std::string, bmc::ServerInfo>& batch, bool* unreachable) {
  auto [resp, err] = ApiClient->ReportPhysicalServerInfo(batch);
  if (err) {
    logs::Errorf("Report physical server infos got error: %v", err);
    if (unreachable != nullptr) *unreachable = true;
    return false;
  }
  if (resp.status == 200) {
    logs::Infof("Report physical server infos success");
    return true;
  }
  logs::Errorf("Report physical server infos failed: %d %s", resp.status, resp.body);
  return false;
}

std::shared_ptr<ServerListPullHandler> NewServerListPullHandler(
    std::shared_ptr<client::VardelAPIClient> api_client,
    std::shared_ptr<PhysicalServersManager> manager, std::chrono::milliseconds report_interval,
    const ClockFn& clock, std::chrono::milliseconds retry_pause, WaitClock& wait_clock) {
  return std::make_shared<ServerListPullHandler>(std::move(api_client), std::move(manager),
                                                 report_interval, clock, retry_pause, wait_clock);
}

}  // namespace vardel::worker
