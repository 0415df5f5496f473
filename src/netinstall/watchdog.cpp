#include "netinstall/watchdog.h"

#include <utility>

#include "client/vardel_api_client.h"
#include "logs/logs.h"

namespace vardel::netinstall {

namespace {

bool isFinal(const std::string& status) {
  return status == kStatusFinished || status == kStatusFailed;
}

class vardelAPIReporter : public StatusReporter {
 public:
  explicit vardelAPIReporter(std::shared_ptr<client::VardelAPIClient> api) : api_(std::move(api)) {}
  Result<HttpResponse> UpdateNetInstallStatus(const std::string& name, const std::string& sn,
                                              const std::string& status) override {
    return api_->UpdateNetInstallStatus(name, sn, status);
  }
  Result<HttpResponse> UpdateNetDiscardStatus(const std::string& name, const std::string& sn,
                                              const std::string& status) override {
    return api_->UpdateNetDiscardStatus(name, sn, status);
  }

 private:
  std::shared_ptr<client::VardelAPIClient> api_;
};

}  // namespace

std::shared_ptr<StatusReporter> NewVardelAPIReporter(
    std::shared_ptr<client::VardelAPIClient> vardel_api) {
  return std::make_shared<vardelAPIReporter>(std::move(vardel_api));
}

// ---- WatchDog ----

WatchDog::WatchDog(std::string type, std::string server_name, std::string sn,
                   std::chrono::milliseconds poll_interval, ClockFn clock)
    : Type(std::move(type)),
      ServerName(std::move(server_name)),
      SN(std::move(sn)),
      poll_interval_(poll_interval),
      clock_(std::move(clock)),
      status_(kStatusPending) {
  updated_at_ = touch_at_ = clock_();
}

bool WatchDog::Timeout() const {
  SysTime touched;
  {
    std::lock_guard lk(lock_);
    touched = touch_at_;
  }
  return clock_() - touched > poll_interval_;
}

void WatchDog::Touch() {
  std::lock_guard lk(lock_);
  touch_at_ = clock_();
}

void WatchDog::UpdateStatus(const std::string& status) {
  std::lock_guard lk(lock_);
  if (isFinal(status_)) return;
  status_ = status;
  updated_at_ = touch_at_ = clock_();
}

std::string WatchDog::GetStatus() const {
  std::lock_guard lk(lock_);
  return status_;
}

WatchDog::State WatchDog::Read() const {
  std::lock_guard lk(lock_);
  return State{status_, updated_at_, touch_at_};
}

// ---- WatchDogManager ----

WatchDogManager::WatchDogManager(std::shared_ptr<JobStatusSource> net_install_api,
                                 std::shared_ptr<StatusReporter> vardel_api,
                                 WatchDogOptions options)
    : net_install_api_(std::move(net_install_api)),
      vardel_api_(std::move(vardel_api)),
      options_(std::move(options)) {}

WatchDogManager::~WatchDogManager() { Stop(); }

void WatchDogManager::Start() {
  std::lock_guard lk(run_lock_);
  if (running_) return;
  running_ = true;
  stop_requested_ = false;
  logs::Infof("Start net install status watch dog manager");
  loop_ = std::thread([this] { runWatch(); });
}

void WatchDogManager::Stop() {
  std::thread loop;
  {
    std::lock_guard lk(run_lock_);
    stop_requested_ = true;
    loop = std::move(loop_);
  }
  stop_cv_.notify_all();
  if (loop.joinable() && loop.get_id() != std::this_thread::get_id()) loop.join();
  if (loop.joinable()) loop.detach();
}

void WatchDogManager::runWatch() {
  using Clock = std::chrono::steady_clock;
  const auto period = options_.pass_period;
  auto tick = Clock::now() + period;
  for (;;) {
    {
      std::unique_lock lk(run_lock_);
      stop_cv_.wait_until(lk, tick, [this] { return stop_requested_; });
      if (stop_requested_) break;
    }
    runOnce();
    // Ticks that fell due during a long pass collapse into one, taken at once; later ticks
    // stay on the original grid.
    const auto now = Clock::now();
    auto next = tick + period;
    while (next + period <= now) next += period;
    tick = next;
  }
  {
    std::lock_guard lk(run_lock_);
    running_ = false;
  }
  logs::Infof("Net install status watch dog manager stopped");
}

void WatchDogManager::watch(const std::string& type, const std::string& server_name,
                            const std::string& sn) {
  const auto interval =
      type == kWatchDiscard ? options_.discard_poll_interval : options_.install_poll_interval;
  auto wd = std::make_shared<WatchDog>(type, server_name, sn, interval, options_.clock);
  std::lock_guard lk(lock_);
  auto it = watch_dogs_.find(sn);
  if (it != watch_dogs_.end() && it->second->Type == type) return;
  watch_dogs_[sn] = std::move(wd);
}

void WatchDogManager::WatchNetInstall(const std::string& server_name, const std::string& sn) {
  watch(kWatchInstall, server_name, sn);
}

void WatchDogManager::WatchNetDiscard(const std::string& server_name, const std::string& sn) {
  watch(kWatchDiscard, server_name, sn);
}

void WatchDogManager::push(const std::string& type, const std::string& sn,
                           const std::string& status) {
  std::lock_guard lk(lock_);
  auto it = watch_dogs_.find(sn);
  if (it == watch_dogs_.end() || it->second->Type != type) return;
  it->second->UpdateStatus(status);
}

void WatchDogManager::UpdateNetInstallStatus(const std::string& sn, const std::string& status) {
  push(kWatchInstall, sn, status);
}

void WatchDogManager::UpdateNetDiscardStatus(const std::string& sn, const std::string& status) {
  push(kWatchDiscard, sn, status);
}

void WatchDogManager::Clean() {
  std::lock_guard lk(lock_);
  watch_dogs_.clear();
}

std::vector<std::map<std::string, std::string>> WatchDogManager::Describe() const {
  std::vector<std::map<std::string, std::string>> out;
  std::lock_guard lk(lock_);
  out.reserve(watch_dogs_.size());
  for (const auto& [sn, wd] : watch_dogs_) {
    const WatchDog::State st = wd->Read();
    out.push_back({{"type", wd->Type},
                   {"server_name", wd->ServerName},
                   {"sn", wd->SN},
                   {"status", st.Status},
                   {"updated_at", Rfc3339Local(st.UpdatedAt)},
                   {"touch_at", Rfc3339Local(st.TouchAt)}});
  }
  return out;
}

void WatchDogManager::runOnce() {
  std::map<std::string, std::shared_ptr<WatchDog>> snapshot;
  {
    std::lock_guard lk(lock_);
    snapshot = watch_dogs_;
  }

  std::vector<std::shared_ptr<WatchDog>> ended;
  for (const auto& [sn, wd] : snapshot) {
    if (isFinal(wd->GetStatus())) {
      ended.push_back(wd);
      continue;
    }
    if (!wd->Timeout()) continue;
    const Poll poll = updateStatus(*wd);
    if (isFinal(poll.status) || poll.status == kStatusNotFound) ended.push_back(wd);
    if (poll.changed) reportStatus(*wd);
  }

  std::lock_guard lk(lock_);
  for (const auto& wd : ended) {
    auto it = watch_dogs_.find(wd->SN);
    // Only the very watch this pass saw ending goes: a watch started for the serial number
    // in the meantime (after a replacement or Clean) belongs to a newer job.
    if (it == watch_dogs_.end() || it->second != wd) continue;
    logs::Infof("Watchdog for server [%s] net %s is out", wd->SN, wd->Type);
    watch_dogs_.erase(it);
  }
}

WatchDogManager::Poll WatchDogManager::updateStatus(WatchDog& wd) {
  Result<std::string> res;
  if (wd.Type == kWatchDiscard) {
    res = net_install_api_->GetNetDiscardStatus(wd.SN);
  } else if (wd.Type == kWatchInstall) {
    res = net_install_api_->GetNetInstallStatus(wd.SN);
  } else {
    return {};
  }
  if (res.err) {
    logs::Errorf("Get net %s status got error: %v", wd.Type, res.err);
    return {};
  }
  const std::string& status = res.value;
  if (status.empty()) return {wd.GetStatus(), false};
  if (status == kStatusNotFound) {
    wd.UpdateStatus(status);
    return {status, false};
  }
  if (status == wd.GetStatus()) {
    wd.Touch();
    return {status, false};
  }
  wd.UpdateStatus(status);
  return {status, true};
}

void WatchDogManager::reportStatus(WatchDog& wd) {
  const std::string status = wd.GetStatus();
  if (wd.Type == kWatchDiscard) {
    reportNetDiscardStatus(wd, status);
  } else if (wd.Type == kWatchInstall) {
    reportNetInstallStatus(wd, status);
  }
}

void WatchDogManager::reportNetInstallStatus(WatchDog& wd, const std::string& status) {
  auto res = vardel_api_->UpdateNetInstallStatus(wd.ServerName, wd.SN, status);
  if (res.err) {
    logs::Errorf("Update install status [%s] to vardel-api got error: %v\n", status, res.err);
  } else if (res.value.status == 200) {
    logs::Errorf("Update install status [%s] to vardel-api success: %d, %s", status,
                 res.value.status, res.value.body);
  } else {
    logs::Errorf("Update install status [%s] to vardel-api got error: %d %s", status,
                 res.value.status, res.value.body);
  }
}

void WatchDogManager::reportNetDiscardStatus(WatchDog& wd, const std::string& status) {
  auto res = vardel_api_->UpdateNetDiscardStatus(wd.ServerName, wd.SN, status);
  if (res.err) {
    logs::Errorf("Update discard status [%s] to vardel-api got error: %v\n", status, res.err);
  } else if (res.value.status == 200) {
    logs::Errorf("Update discard status [%s] to vardel-api success: %d, %s", status,
                 res.value.status, res.value.body);
  } else {
    logs::Errorf("Update discard status [%s] to vardel-api got error: %d %s", status,
                 res.value.status, res.value.body);
  }
}

std::shared_ptr<WatchDogManager> NewWatchDogManager(
    std::shared_ptr<NetInstallAPI> net_install_api,
    std::shared_ptr<client::VardelAPIClient> vardel_api, WatchDogOptions options) {
  return std::make_shared<WatchDogManager>(
      std::move(net_install_api), NewVardelAPIReporter(std::move(vardel_api)), std::move(options));
}

}  // namespace vardel::netinstall
