#pragma once

// Never leaving media behind: every insert the agent makes is remembered (MediaLedger),
// ejected when its order fails or its provisioning job ends, and an eject that failed is
// tried again on a retry task until it succeeds, across agent restarts too.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/media_ledger.h"
#include "base/wait_clock.h"
#include "bmc/bmc_manager.h"
#include "worker/retry_task.h"

namespace vardel::api {

inline constexpr std::chrono::milliseconds kMediaEjectRetryPause = std::chrono::minutes(2);
// Media a provisioning job inserted are ejected once this old even when no watch saw the
// job end (its server is not in the registry, or its status never came).
inline constexpr std::chrono::seconds kJobMediaTimeLimit = std::chrono::hours(12);

class MediaKeeper {
 public:
  // A driver for a BMC: address, user name, password, manufacturer.
  using DriverFactory = std::function<bmc::BMCManagerPtr(const std::string&, const std::string&,
                                                         const std::string&, const std::string&)>;
  // The login of a BMC the agent manages (the registry's), for ejects owed after a restart.
  using LoginLookup = std::function<std::optional<BmcLogin>(const std::string& address)>;

  MediaKeeper(std::shared_ptr<MediaLedger> ledger, DriverFactory factory, LoginLookup managed,
              WaitClock& clock, std::chrono::milliseconds pause = kMediaEjectRetryPause,
              std::chrono::seconds job_limit = kJobMediaTimeLimit);
  ~MediaKeeper();
  MediaKeeper(const MediaKeeper&) = delete;
  MediaKeeper& operator=(const MediaKeeper&) = delete;

  MediaLedger& ledger() { return *ledger_; }

  // Runs `work` holding the BMC's order turn, or answers why it could not have it then.
  using TurnRunner =
      std::function<Error(const std::string& address, const std::function<void()>& work)>;
  // The ejects owed (retries, job ends) go through `runner` when set, so that they never
  // cut into an order to the same BMC; a busy BMC keeps its eject owed. Setting another
  // (or none) waits for a call in progress.
  void SetTurnRunner(TurnRunner runner);

  // Starts retrying what the ledger already owes (after Load).
  void Start();
  // Ends the retry task; an eject in progress finishes first.
  void Stop();

  // Records an insert the agent made into `slot` of the BMC at `address` through `login`;
  // `job` is the provisioning job's serial number, "" for an API order.
  Error Remember(const std::string& address, const BmcLogin& login, const bmc::MediaSlot& slot,
                 const std::string& image, const std::string& job);
  // Ejects `slot_paths` through `driver` (every slot the BMC shows holding media when empty);
  // the slots ejected are forgotten, the others owed and retried.
  bmc::MediaResult Eject(bmc::BMCManager& driver, const std::string& address,
                         const std::vector<std::string>& slot_paths);
  // The job of serial number `sn` ended (finished, failed, timed out): its media are ejected.
  void JobEnded(const std::string& sn);
  // One pass over the ejects owed (the retry task runs it), job media past the time limit
  // first made owed.
  void RetryDue();

 private:
  void ejectOwed(const std::vector<HeldMedia>& owed);
  void kick();

  const std::shared_ptr<MediaLedger> ledger_;
  const DriverFactory factory_;
  const LoginLookup managed_;
  const std::chrono::seconds job_limit_;
  std::mutex turn_mu_;  // held while the runner is used
  TurnRunner turns_;
  worker::RetryTask retry_;
};

// The image URL as a log line may show it: the user information replaced by "***".
std::string ImageForLog(const std::string& url);

}  // namespace vardel::api
