#include "netinstall/watchdog.h"

#include <utility>

#include "base/ticker.h"
#include "client/vardel_api_client.h"
#include "logs/logs.h"
#include "metrics/metrics.h"

namespace vardel::netinstall {

namespace {

// The match is exact, case included. kStatusNotFound is left out because runOnce tests for it
// apart: it ends a watch without a report.
bool isFinal(const std::string& status) {
  return status == kStatusFinished || status == kStatusFailed;
}

class vardelAPIReporter : public StatusReporter {
 public:
  explicit vardelAPIReporter(std::shared_ptr<client::VardelAPIClient> api) : api_(std::move(api)) {}
  Result<net::HttpResponse> ReportStatus(const JobKindInfo& kind, const std::string& name,
                                         const std::string& sn,
                                         const std::string& status) override {
    return ReportJobStatus(*api_, kind, name, sn, "", status);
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

WatchDog::WatchDog(const JobKindInfo& kind, std::string server_name, std::string sn,
                   std::chrono::milliseconds poll_interval, ClockFn clock)
    : Kind(kind),
      Type(kind.name),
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
  // The comparison is strict: with a 60 s interval, a watch touched exactly 60 s ago is not due,
  // and one touched 60.001 s ago is.
  return clock_() - touched > poll_interval_;
}

void WatchDog::Touch() {
  std::lock_guard lk(lock_);
  // The clock runs with lock_ held here and in UpdateStatus, so an injected clock must not call
  // back into the same watch: the mutex is not recursive.
  touch_at_ = clock_();
}

void WatchDog::UpdateStatus(const std::string& status) {
  std::lock_guard lk(lock_);
  // Keeps a late poll answer from overwriting a final status that was pushed while the poll was
  // under way.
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
    // Moving the handle out under the lock gives it to just one of several concurrent callers. The
    // join waits until the lock is released, because runWatch needs run_lock_ to end.
    loop = std::move(loop_);
  }
  stop_cv_.notify_all();
  // A thread cannot join itself, so a Stop from the loop's own thread detaches the handle instead;
  // destroying a joinable std::thread would terminate the program.
  if (loop.joinable() && loop.get_id() != std::this_thread::get_id()) loop.join();
  if (loop.joinable()) loop.detach();
}

void WatchDogManager::runWatch() {
  // Ticks that fell due during a long pass collapse into one, taken at once; later ticks
  // stay on the original grid.
  Ticker ticker(Ticker::Clock::now(), options_.pass_period);
  for (;;) {
    {
      std::unique_lock lk(run_lock_);
      stop_cv_.wait_until(lk, ticker.Next(), [this] { return stop_requested_; });
      if (stop_requested_) break;
    }
    if (!ticker.Take(Ticker::Clock::now())) continue;  // woken early
    RunOnce();
  }
  {
    std::lock_guard lk(run_lock_);
    running_ = false;
  }
  logs::Infof("Net install status watch dog manager stopped");
}

void WatchDogManager::Watch(const JobKindInfo& kind, const std::string& server_name,
                            const std::string& sn) {
  if (!kind.watched) return;
  auto wd = std::make_shared<WatchDog>(
      kind, server_name, sn, options_.poll_interval.value_or(kind.poll_interval), options_.clock);
  std::shared_ptr<WatchDog> replaced;
  {
    std::lock_guard lk(lock_);
    auto it = watch_dogs_.find(sn);
    if (it != watch_dogs_.end() && it->second->Type == wd->Type) return;
    if (it != watch_dogs_.end()) replaced = it->second;
    watch_dogs_[sn] = std::move(wd);
  }
  if (replaced) jobEnded({replaced});
}

void WatchDogManager::SetJobEndHandler(JobEndHandler handler) {
  std::lock_guard lk(end_mu_);
  on_end_ = std::move(handler);
}

void WatchDogManager::jobEnded(const std::vector<std::shared_ptr<WatchDog>>& ended) {
  JobEndHandler handler;
  {
    std::lock_guard lk(end_mu_);
    handler = on_end_;
  }
  if (!handler) return;
  for (const auto& wd : ended) handler(wd->Kind, wd->SN, wd->GetStatus());
}

void WatchDogManager::UpdateStatus(const JobKindInfo& kind, const std::string& sn,
                                   const std::string& status) {
  if (!kind.watched) return;
  std::lock_guard lk(lock_);
  auto it = watch_dogs_.find(sn);
  if (it == watch_dogs_.end() || it->second->Type != kind.name) return;
  it->second->UpdateStatus(status);
}

void WatchDogManager::Clean() {
  std::vector<std::shared_ptr<WatchDog>> dropped;
  {
    std::lock_guard lk(lock_);
    for (auto& [sn, wd] : watch_dogs_) dropped.push_back(wd);
    watch_dogs_.clear();
  }
  jobEnded(dropped);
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

void WatchDogManager::RunOnce() {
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

  std::vector<std::shared_ptr<WatchDog>> removed;
  {
    std::lock_guard lk(lock_);
    for (const auto& wd : ended) {
      auto it = watch_dogs_.find(wd->SN);
      // Only the very watch this pass saw ending goes: a watch started for the serial number
      // in the meantime (after a replacement or Clean) belongs to a newer job.
      if (it == watch_dogs_.end() || it->second != wd) continue;
      logs::Infof("Watchdog for server [%s] net %s is out", wd->SN, wd->Type);
      watch_dogs_.erase(it);
      removed.push_back(wd);
    }
  }
  jobEnded(removed);
}

WatchDogManager::Poll WatchDogManager::updateStatus(WatchDog& wd) {
  Result<JobStatus> res = net_install_api_->GetJobStatus(wd.Kind, wd.SN);
  metrics::Default().InstallServicePoll(wd.Type, !res.err);
  if (res.err) {
    logs::Errorf("Get net %s status got error: %v", wd.Type, res.err);
    return {};
  }
  const std::string& status = res.value.Status;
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

// Every line goes out at error level, the success line too, so that each change of a
// job's status reaches the alert sinks.
void WatchDogManager::reportStatus(WatchDog& wd) {
  const JobKindInfo& kind = wd.Kind;
  const std::string status = wd.GetStatus();
  auto res = vardel_api_->ReportStatus(kind, wd.ServerName, wd.SN, status);
  if (res.err) {
    logs::Errorf(kind.report_transport_line, status, res.err);
  } else if (res.value.status == 200) {
    logs::Errorf(kind.report_success_line, status, res.value.status, res.value.body);
  } else {
    logs::Errorf(kind.report_failure_line, status, res.value.status, res.value.body);
  }
}

std::shared_ptr<WatchDogManager> NewWatchDogManager(
    std::shared_ptr<NetInstallAPI> net_install_api,
    std::shared_ptr<client::VardelAPIClient> vardel_api, WatchDogOptions options) {
  return std::make_shared<WatchDogManager>(
      std::move(net_install_api), NewVardelAPIReporter(std::move(vardel_api)), std::move(options));
}

}  // namespace vardel::netinstall
