#pragma once

// Watchdogs follow install and discard jobs at the install service until they end, and
// report every change of status to the control plane.
//
// Locks: the manager's lock guards its map and is always taken before a watchdog's own
// lock. A pass holds the manager's lock only to copy the map and to remove entries, so a
// slow install service or control plane never blocks pushes, Describe or Clean.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "net/http_client.h"
#include "netinstall/job_kinds.h"
#include "netinstall/netinstall_api.h"

namespace vardel::client {
class VardelAPIClient;
}

namespace vardel::netinstall {

inline constexpr char kWatchInstall[] = "install";
inline constexpr char kWatchDiscard[] = "discard";

inline constexpr char kStatusPending[] = "Pending";
inline constexpr char kStatusFinished[] = "Finished";
inline constexpr char kStatusFailed[] = "Failed";

// Where status changes found by polling go (the control plane).
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual Result<net::HttpResponse> ReportStatus(const JobKindInfo& kind, const std::string& name,
                                                 const std::string& sn,
                                                 const std::string& status) = 0;
};

// Reports through the control-plane client.
std::shared_ptr<StatusReporter> NewVardelAPIReporter(
    std::shared_ptr<client::VardelAPIClient> vardel_api);

// Follows one job.
class WatchDog {
 public:
  // `poll_interval`: how long after the last touch the job is due for a poll.
  WatchDog(const JobKindInfo& kind, std::string server_name, std::string sn,
           std::chrono::milliseconds poll_interval, ClockFn clock = SystemNow);

  const JobKindInfo& Kind;  // a watched kind
  const std::string Type;   // the kind's name
  const std::string ServerName;
  const std::string SN;

  const std::string& Key() const { return SN; }
  // More than the poll interval has passed since the status was last set or confirmed.
  bool Timeout() const;
  void Touch();
  // Ignored once the status is "Finished" or "Failed"; otherwise sets the status and both
  // times, even when the status does not change.
  void UpdateStatus(const std::string& status);
  std::string GetStatus() const;

  struct State {
    std::string Status;
    SysTime UpdatedAt;
    SysTime TouchAt;
  };
  State Read() const;

 private:
  const std::chrono::milliseconds poll_interval_;
  const ClockFn clock_;
  mutable std::mutex lock_;
  std::string status_;
  SysTime updated_at_;
  SysTime touch_at_;
};

struct WatchDogOptions {
  std::chrono::milliseconds pass_period = std::chrono::seconds(60);
  // When set, every kind's instead of its row's own.
  std::optional<std::chrono::milliseconds> poll_interval;
  ClockFn clock = SystemNow;
};

class WatchDogManager {
 public:
  WatchDogManager(std::shared_ptr<JobStatusSource> net_install_api,
                  std::shared_ptr<StatusReporter> vardel_api, WatchDogOptions options = {});
  // Stops and joins the loop.
  ~WatchDogManager();
  WatchDogManager(const WatchDogManager&) = delete;
  WatchDogManager& operator=(const WatchDogManager&) = delete;

  // Starts the loop in a thread of its own: one pass per period. Returns at once.
  void Start();
  // Ends the loop and waits for it; a pass under way finishes first.
  void Stop();

  // Starts a watch unless one of the same type exists for the serial number (that one is
  // kept as it is); a watch of the other type is replaced. Kinds that are not watched are
  // ignored.
  void Watch(const JobKindInfo& kind, const std::string& server_name, const std::string& sn);
  // Records a pushed status in the watch of that serial number when it has that type.
  // Reports nothing: the pusher reports itself.
  void UpdateStatus(const JobKindInfo& kind, const std::string& sn, const std::string& status);
  // Drops every watch silently (the job-end handler still hears of each).
  void Clean();
  // Called, on the thread that saw it, when a watch ends: its job finished, failed or is
  // unknown to the install service, or the watch was replaced or dropped. `status` is the
  // last status seen. Must not call back into the manager.
  using JobEndHandler = std::function<void(const JobKindInfo& kind, const std::string& sn,
                                           const std::string& status)>;
  void SetJobEndHandler(JobEndHandler handler);
  // One map per watch: "type", "server_name", "sn", "status", "updated_at", "touch_at"
  // (RFC 3339 times).
  std::vector<std::map<std::string, std::string>> Describe() const;

  // One pass: polls the due watches, reports changes, removes ended watches. The loop
  // calls it once per period.
  void RunOnce();

 private:
  struct Poll {
    std::string status;
    bool changed = false;
  };
  Poll updateStatus(WatchDog& wd);
  void reportStatus(WatchDog& wd);
  void runWatch();

  void jobEnded(const std::vector<std::shared_ptr<WatchDog>>& ended);

  const std::shared_ptr<JobStatusSource> net_install_api_;
  const std::shared_ptr<StatusReporter> vardel_api_;
  const WatchDogOptions options_;

  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<WatchDog>> watch_dogs_;
  std::mutex end_mu_;  // guards on_end_; never held with lock_
  JobEndHandler on_end_;

  std::mutex run_lock_;  // guards running_, stop_requested_ and the thread handle
  std::condition_variable stop_cv_;
  bool running_ = false;
  bool stop_requested_ = false;
  std::thread loop_;
};

std::shared_ptr<WatchDogManager> NewWatchDogManager(
    std::shared_ptr<NetInstallAPI> net_install_api,
    std::shared_ptr<client::VardelAPIClient> vardel_api, WatchDogOptions options = {});

}  // namespace vardel::netinstall
