#pragma once

// The Redfish driver: power through the system's reset action, one-time boot overrides,
// the manager's VNC console password, and the inventory read from the system resource and
// its processor and memory collections.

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
#include "bmc/redfish_path.h"

namespace vardel::bmc {

// The Redfish branch of the factory: builds the client and the driver (which may ask the
// BMC once for its system identifier).
BMCManagerPtr createRedfishManager(const std::string& address, const std::string& username,
                                   const std::string& password, const std::string& manufacturer,
                                   int64_t timeout_seconds);

class RedfishManager : public BMCManager, public std::enable_shared_from_this<RedfishManager> {
 public:
  RedfishManager(std::shared_ptr<RedfishClient> client, std::string manufacturer,
                 std::unique_ptr<PathGenerator> pathgen);

  Error Close() override;
  Result<std::string> CollectPowerState() override;
  Result<std::unique_ptr<ServerInfo>> CollectServerBasicInfo() override;
  Result<std::unique_ptr<ServerInfo>> CollectServerInfo() override;
  // On the event loop: the same requests in the same order as the blocking readings.
  void CollectPowerStateAsync(PowerDone done) override;
  void CollectServerInfoAsync(InfoDone done) override;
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

  // One reset action with the given Redfish ResetType. An "On" refused with 409 while the
  // system powers off or on is asked once more when the power state has settled to "Off"
  // within SettleWait.
  Error UpdatePowerState(const std::string& reset_type);
  std::chrono::milliseconds SettleWait{std::chrono::seconds(60)};
  std::chrono::milliseconds SettlePoll{std::chrono::seconds(2)};
  // One-time boot override; target "CD", "Cd", "HDD", "Hdd", "PXE", "Pxe" or "None",
  // mode "None", "UEFI" or "Legacy". Succeeds only when the resource written reads back
  // with the target and "Once" (and the mode, where one was asked and the BMC shows it).
  Error UpdateNextBootDevice(const std::string& target, const std::string& boot_mode);

  // The reset types the BMC listed in "ResetType@Redfish.AllowableValues" of the system it
  // last answered with; nothing when it never listed them.
  std::optional<std::vector<std::string>> AllowedResetTypes() const;

  // The serial number to report: Dell systems carry the service tag in "SKU".
  static std::string getServerSN(const Json& system);
  Result<std::vector<ProcessorInfo>> collectProcessorInfos();
  Result<std::vector<MemoryInfo>> collectMemoryInfos();
  Result<ProcessorInfo> collectProcessorInfo(const Json& member);
  Result<MemoryInfo> collectMemoryInfo(const Json& member);

  RedfishClient& client() { return *client_; }
  const PathGenerator& pathgen() const { return *pathgen_; }

 private:
  Error restartWithBootDevice(const std::string& first_target, const std::string& second_target,
                              const std::string& boot_mode, const std::function<Error()>& reset);
  Result<Json> getSystem();
  // The system's power state once it no longer reads "PoweringOn" or "PoweringOff" (read
  // every SettlePoll), or "" when it did not settle within SettleWait or could not be read.
  std::string settledPowerState();

  // What the attempts of a boot override ran into, for the fallbacks after them.
  struct BootNotes {
    bool precondition_failed = false;  // a PATCH answered 412
    bool mode_refused = false;         // a refusal that names BootSourceOverrideMode
  };
  Error updateNextBootDevice(const std::string& target, const std::string& boot_mode,
                             BootNotes* notes);
  // The ways around a BMC that refused or did not keep both attempts (see the .cpp).
  Error bootOverrideFallbacks(const std::string& target, const std::string& boot_mode,
                              const BootNotes& notes, Error last);
  // GETs what was written and compares; `mode` "" or "None" is not compared.
  Error verifyBootOverride(const std::string& path, const std::string& target,
                           const std::string& mode);
  // PATCH with the tag as received, then as a strong tag, then none, each after a 412.
  Result<net::HttpResponse> patchWithTagFallback(const std::string& path, const OrderedJson& body,
                                                 const std::string& etag, bool send_received);
  void learnResetTypes(const Json& system);
  Error checkResetType(const std::string& reset_type) const;
  Error refusedReset(const std::string& reset_type, int status);

  std::shared_ptr<RedfishClient> client_;
  std::string manufacturer_;
  std::unique_ptr<PathGenerator> pathgen_;
  mutable std::mutex reset_types_mu_;
  std::optional<std::vector<std::string>> reset_types_;
};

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
  // The inventory with its lists and totals, or InventoryTooLarge().
  Result<std::unique_ptr<ServerInfo>> Finish();

 private:
  Error Grow(size_t record_bytes, bool first, size_t list_bytes);

  std::unique_ptr<ServerInfo> info_;
  std::vector<ProcessorInfo> processors_;
  std::vector<MemoryInfo> memory_;
  size_t bytes_ = 0;  // the serialized size so far, never more than the final one
};

// Builds the path generator (one request to discover the system identifier, unless the
// manufacturer is "nettrix") and the driver.
std::shared_ptr<RedfishManager> NewRedfishManager(std::unique_ptr<RedfishClient> client,
                                                  const std::string& manufacturer);
// The same without waiting for the BMC; `done` runs on the event loop's thread (or at once).
void NewRedfishManagerAsync(std::unique_ptr<RedfishClient> client, const std::string& manufacturer,
                            std::function<void(BMCManagerPtr)> done);

}  // namespace vardel::bmc
