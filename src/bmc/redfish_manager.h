#pragma once

// The Redfish driver: power through the system's reset action, one-time boot overrides,
// the manager's VNC console password, and the inventory read from the system resource and
// the collections it links. Every operation is one coroutine (bmc/redfish_task.h); the
// blocking ones wait for it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bmc/bmc_manager.h"
#include "bmc/redfish_client.h"
#include "bmc/redfish_event_log.h"
#include "bmc/redfish_path.h"
#include "bmc/redfish_task.h"
#include "bmc/redfish_walk.h"

namespace vardel::bmc {

// The Redfish branch of the factory: builds the client and the driver (which may ask the
// BMC once for its system identifier).
BMCManagerPtr createRedfishManager(const std::string& address, const std::string& username,
                                   const std::string& password, const std::string& manufacturer,
                                   int64_t timeout_seconds);

class RedfishManager : public BMCManager, public std::enable_shared_from_this<RedfishManager> {
 public:
  // A driver for the system the path generator names (its path is not discovered).
  RedfishManager(std::shared_ptr<RedfishClient> client, std::string manufacturer,
                 std::unique_ptr<PathGenerator> pathgen);
  // A driver for the system the BMC linked; with nothing, the system is discovered by the
  // first operation that needs it (and again by the next one while that failed).
  RedfishManager(std::shared_ptr<RedfishClient> client, std::string manufacturer,
                 std::optional<ServiceSystem> system);

  Error Close() override;
  Result<std::string> CollectPowerState() override;
  Result<std::unique_ptr<ServerInfo>> CollectServerBasicInfo() override;
  Result<std::unique_ptr<ServerInfo>> CollectServerInfo() override;
  // The same readings on the event loop: one coroutine each, shared with the blocking ones.
  void CollectPowerStateAsync(PowerDone done) override;
  void CollectServerInfoAsync(InfoDone done) override;
  // The chassis' sensors, power supplies and draw (both thermal/power schemas, merged), the
  // system's drives and network links (bmc/redfish_health.cpp).
  void CollectHealthAsync(HealthDone done) override;
  // The system's Status as the last power reading read it.
  std::optional<StatusHealth> LastSystemHealth() const override;
  // The entries the system's and its managers' SEL and Event logs gained since `marks`.
  void CollectEventLogAsync(LogWatermarks marks, EventLogDone done) override;
  // "selfID" is the chosen system's id ("" while unknown); "otherSystems" how many more the
  // BMC serves, once known.
  DescribeMap Describe() override;
  Error PowerOff() override;
  Error PowerOn() override;
  Error Restart() override;
  Error RestartFromCD(const std::string& boot_mode) override;
  Error RestartFromHDD(const std::string& boot_mode) override;
  Error RestartFromPxe(const std::string& boot_mode) override;
  Error Shutdown() override;
  Error StartFromPxe(const std::string& boot_mode) override;
  Result<std::string> UpdateVNCPassword(const std::string& password) override;

  // One reset action with the given Redfish ResetType, checked first against what the
  // system publishes. An "On" refused with 409 while the system powers off or on is asked
  // once more when the power state has settled to "Off" within SettleWait.
  Error UpdatePowerState(const std::string& reset_type);
  std::chrono::milliseconds SettleWait{std::chrono::seconds(60)};
  std::chrono::milliseconds SettlePoll{std::chrono::seconds(2)};
  // One-time boot override; target "CD", "Cd", "HDD", "Hdd", "PXE", "Pxe" or "None",
  // mode "", "UEFI" or "Legacy" ("" keeps the system's). Succeeds only when the resource
  // written reads back with the target and "Once" (and the mode, where one was asked and
  // the BMC shows it).
  Error UpdateNextBootDevice(const std::string& target, const std::string& boot_mode);

  // Where the driver's pauses are timed: its client's clock, so one clock a test steps
  // times the client's rests and the driver's polls alike.
  void SetClock(WaitClock* clock) { client_->SetClock(clock); }
  WaitClock& clock() { return client_->clock(); }

  // The serial number to report: Dell systems carry the service tag in "SKU".
  static std::string getServerSN(const Json& system);

  RedfishClient& client() { return *client_; }
  // The system acted on, once known.
  std::optional<ServiceSystem> KnownSystem() const;

 private:
  Task<Result<ServiceSystem>> chosenSystem();
  Task<Result<std::string>> readPowerState();
  Task<Result<std::unique_ptr<ServerInfo>>> readBasicInfo();
  Task<Result<std::unique_ptr<ServerInfo>>> readServerInfo();
  Task<Result<HealthReport>> readHealth();
  void setLastHealth(std::optional<StatusHealth> status);
  Task<Result<EventLogReport>> readEventLog(LogWatermarks marks);

  // What one order reads of the system before it writes anything.
  struct SystemView {  // NOLINT(bugprone-exception-escape): its members' own rules
    std::string path;
    Json body;
    std::string etag;
    std::string reset_target;  // the reset action's request path, "" without one
    std::optional<std::vector<std::string>> reset_types;  // what it allows, when it says
  };
  Task<Result<SystemView>> readSystemView();
  // An order: a reset of `reset_type`, after a boot override when `targets` names one
  // (tried in that order when the system publishes no list of targets).
  Task<Error> order(std::string reset_type, std::vector<std::string> targets,
                    std::string boot_mode);
  Task<Error> reset(const SystemView& view, std::string reset_type);
  Task<Error> bootOnly(std::string target, std::string boot_mode);
  // The system's power state once it no longer reads "PoweringOn" or "PoweringOff" (read
  // every SettlePoll), or "" when it did not settle within SettleWait or could not be read.
  Task<std::string> settledPowerState(std::string path);

  // What the attempts of a boot override ran into, for the fallbacks after them.
  struct BootNotes {
    bool precondition_failed = false;  // a PATCH answered 412
    bool mode_refused = false;         // a refusal that names BootSourceOverrideMode
    std::string written;               // the path that took the override
    std::string written_target;        // and the target it took
  };
  Task<Error> updateNextBootDevice(const SystemView& fresh, std::string target,
                                   std::string boot_mode, BootNotes* notes);
  Task<Error> bootOverrideFallbacks(const SystemView& view, std::string target,
                                    std::string boot_mode, BootNotes* notes, Error last);
  // Checks the words against what the system lists, then the attempts: one (kOne) or each
  // target's and the fallbacks after them (kAll).
  enum class BootTries { kOne, kAll };
  Task<Error> setBootOverride(const SystemView& view, std::vector<std::string> targets,
                              std::string boot_mode, BootNotes* notes, BootTries tries);
  // GETs what was written and compares; `mode` "" is not compared.
  Task<Error> verifyBootOverride(std::string path, std::string target, std::string mode);
  // PATCH with the tag as received, then as a strong tag, then none, each after a 412.
  Task<Result<net::HttpResponse>> patchWithTagFallback(std::string path, OrderedJson body,
                                                       std::string etag, bool send_received);
  // After a failed reset: the override the system held before, written back.
  Task<std::string> restoreBootOverride(const SystemView& before, BootNotes notes);
  Task<Result<std::string>> updateVnc(std::string password);

  std::shared_ptr<RedfishClient> client_;
  std::string manufacturer_;
  mutable std::mutex system_mu_;
  std::optional<ServiceSystem> system_;
  mutable std::mutex health_mu_;
  std::optional<StatusHealth> last_health_;
  std::atomic<bool> firmware_failure_logged_{false};
  // The event logs found by the last discovery (under system_mu_): the next reads go
  // straight to their entries.
  std::optional<std::vector<LogSource>> log_sources_;
};

// The refusal of a boot target or mode word no system takes ("" keeps the system's mode).
Error CheckBootWords(const std::vector<std::string>& targets, const std::string& boot_mode);

// Identity members the system left empty, from its chassis.
void FillIdentityFromChassis(ServerInfo* info, const Json& chassis);

// The pure half of the inventory: what the driver makes of the decoded resources.

// Members followed per collection: far above the processors or memory modules of any real
// system. Those past it are ignored and never asked for.
inline constexpr size_t kMaxCollectionMembers = 1024;

// The objects among a collection's "Members" (none when it has no such array), at most
// kMaxCollectionMembers of them.
std::vector<const Json*> CollectionMembers(const Json& collection);
// Identity and power state from the system resource.
std::unique_ptr<ServerInfo> BasicInfoFromSystem(const Json& system);
ProcessorInfo ProcessorInfoFrom(const Json& processor);
MemoryInfo MemoryInfoFrom(const Json& module);
// Stores the lists and their totals; the sums stop at the int64 limits.
void SetInventory(ServerInfo* info, std::vector<ProcessorInfo> processors,
                  std::vector<MemoryInfo> memory);

// Puts one inventory together record by record and stops as soon as it passes
// kMaxInventoryBytes: the walk then asks for no further member.
class InventoryBuilder {
 public:
  explicit InventoryBuilder(std::unique_ptr<ServerInfo> basic);

  // InventoryTooLarge() once what was added passes the bound (the identity alone may).
  Error Check() const;
  Error AddProcessor(ProcessorInfo processor);
  Error AddMemory(MemoryInfo module);
  Error AddFirmware(FirmwareInfo firmware);
  // The inventory with its lists and totals, or InventoryTooLarge().
  Result<std::unique_ptr<ServerInfo>> Finish();

 private:
  Error Grow(size_t record_bytes, bool first, size_t list_bytes);

  std::unique_ptr<ServerInfo> info_;
  std::vector<ProcessorInfo> processors_;
  std::vector<MemoryInfo> memory_;
  std::vector<FirmwareInfo> firmware_;
  size_t bytes_ = 0;  // the serialized size so far, never more than the final one
};

// Builds the driver after discovering its system (the service root and the Systems
// collection; "nettrix" names its system "Self" without asking). A failed discovery is
// logged and tried again by the driver's first operation.
std::shared_ptr<RedfishManager> NewRedfishManager(std::unique_ptr<RedfishClient> client,
                                                  const std::string& manufacturer);
// The same without waiting for the BMC; `done` runs on the event loop's thread (or at once).
void NewRedfishManagerAsync(std::unique_ptr<RedfishClient> client, const std::string& manufacturer,
                            std::function<void(BMCManagerPtr)> done);

}  // namespace vardel::bmc
