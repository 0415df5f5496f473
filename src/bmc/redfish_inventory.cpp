// The reading half of the Redfish driver: power state, identity and the full inventory.

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <string_view>

#include "base/ascii.h"
#include "bmc/redfish_links.h"
#include "bmc/redfish_manager.h"
#include "bmc/redfish_power_state.h"
#include "bmc/redfish_walk.h"
#include "logs/logs.h"

namespace vardel::bmc {

namespace {

// A PowerState that is missing, null or not a text reads as kPowerUnknown; a text is passed on
// exactly as the BMC wrote it.
std::string PowerStateOf(const Json& system) {
  auto it = system.find("PowerState");
  if (it == system.end() || !it->is_string()) return kPowerUnknown;
  return it->get<std::string>();
}

// a + b, held at the int64 limits instead of wrapping: a BMC may report any numbers.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum overflows only when both operands have the same sign, so the sign of b alone tells which
  // limit was passed: max + 1 gives max, min + (-1) gives min.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// The member's Status.State, "" when it gives none.
std::string StateOf(const Json& resource) {
  auto status = resource.find("Status");
  if (status == resource.end() || !status->is_object()) return "";
  return WordOf(*status, "State");
}

}  // namespace

// The pointers lead into `collection`, which must outlive the result unchanged. Members that are
// not objects are skipped and do not count towards kMaxCollectionMembers.
std::vector<const Json*> CollectionMembers(const Json& collection) {
  std::vector<const Json*> out;
  if (!collection.is_object()) return out;
  auto members = collection.find("Members");
  if (members == collection.end() || !members->is_array()) return out;
  for (const auto& member : *members) {
    if (out.size() == kMaxCollectionMembers) break;
    if (member.is_object()) out.push_back(&member);
  }
  return out;
}

std::unique_ptr<ServerInfo> BasicInfoFromSystem(const Json& system) {
  auto info = std::make_unique<ServerInfo>();
  info->SerialNumber = RedfishManager::getServerSN(system);
  info->Manufacturer = MapGetGeneric(system, "Manufacturer");
  info->Model = MapGetGeneric(system, "Model");
  info->UUID = MapGetGeneric(system, "UUID");
  info->PowerState = PowerStateOf(system);
  info->BiosVersion = MapGetGeneric(system, "BiosVersion");
  return info;
}

// WordOf turns a missing, mistyped or over-long State or ProcessorType into "", and SetInventory
// counts such a processor as a present CPU.
ProcessorInfo ProcessorInfoFrom(const Json& processor) {
  ProcessorInfo info;
  info.Manufacturer = MapGetGeneric(processor, "Manufacturer");
  info.Model = MapGetGeneric(processor, "Model");
  info.Cores = MapGetInt(processor, "TotalCores");
  info.Threads = MapGetInt(processor, "TotalThreads");
  info.State = StateOf(processor);
  info.ProcessorType = WordOf(processor, "ProcessorType");
  return info;
}

// Name is taken from the module's "Id" member, not from its "Name".
MemoryInfo MemoryInfoFrom(const Json& module) {
  MemoryInfo info;
  info.Name = MapGetGeneric(module, "Id");
  info.SerialNumber = MapGetGeneric(module, "SerialNumber");
  info.Manufacturer = MapGetGeneric(module, "Manufacturer");
  info.DeviceType = MapGetGeneric(module, "MemoryDeviceType");
  info.CapacityMiB = MapGetInt(module, "CapacityMiB");
  info.OperatingSpeed = MapGetInt(module, "OperatingSpeedMhz");
  info.State = StateOf(module);
  return info;
}

// The totals restart from zero, so a second call replaces them rather than adding to them. Absent
// parts and accelerators are left out of the totals only: both lists are stored whole.
void SetInventory(ServerInfo* info, std::vector<ProcessorInfo> processors,
                  std::vector<MemoryInfo> memory) {
  info->TotalCores = 0;
  info->TotalThreads = 0;
  for (const auto& p : processors) {
    // GPUs and other accelerators have cores of their own; an absent socket has none.
    if (p.State == "Absent" || (!p.ProcessorType.empty() && p.ProcessorType != "CPU")) continue;
    // Two 32-core CPUs beside a GPU that reports 4096 cores give 64 here, not 4160.
    info->TotalCores = SaturatingAdd(info->TotalCores, p.Cores);
    info->TotalThreads = SaturatingAdd(info->TotalThreads, p.Threads);
  }
  int64_t total_mib = 0;
  for (const auto& m : memory) {
    if (m.State != "Absent") total_mib = SaturatingAdd(total_mib, m.CapacityMiB);
  }
  // Dividing after the sum keeps modules below 1 GiB: two of 512 MiB make 1024 / 1024 = 1, where
  // dividing each one first would give 0. A remainder is dropped, so 1536 MiB also gives 1.
  info->MemorySizeGiB = total_mib / 1024;
  info->Processors = std::move(processors);
  info->Memory = std::move(memory);
}

// `basic` must not be null, as its size is taken at once. bytes_ starts from that size and grows
// with each record, so the limit is noticed while records arrive and not only once the whole
// inventory is held. The reserved sizes are only hints.
InventoryBuilder::InventoryBuilder(std::unique_ptr<ServerInfo> basic) : info_(std::move(basic)) {
  processors_.reserve(2);
  memory_.reserve(24);
  bytes_ = InventoryBytes(*info_);
}

// An inventory of exactly kMaxInventoryBytes still passes.
Error InventoryBuilder::Check() const {
  return bytes_ > kMaxInventoryBytes ? InventoryTooLarge() : Error();
}

// The bytes stay counted even when the record is refused, so after one refusal later additions and
// Finish fail as well. `list_bytes` covers the comma, name and brackets: `,"memory":[]` is 12
// bytes, so a first module of 500 bytes adds 512 and a second one 501.
Error InventoryBuilder::Grow(size_t record_bytes, bool first, size_t list_bytes) {
  // The first record brings its list's member name and brackets, every other one a comma.
  bytes_ += record_bytes + (first ? list_bytes : 1);
  return Check();
}

// The record is measured as marshalled JSON and stored only if it fits; AddMemory and AddFirmware
// follow the same steps with their own list name.
Error InventoryBuilder::AddProcessor(ProcessorInfo processor) {
  constexpr size_t kList = std::string_view(R"(,"processors":[])").size();
  if (Error e = Grow(JsonMarshal(ToJson(processor)).size(), processors_.empty(), kList)) return e;
  processors_.push_back(std::move(processor));
  return {};
}

Error InventoryBuilder::AddMemory(MemoryInfo module) {
  constexpr size_t kList = std::string_view(R"(,"memory":[])").size();
  if (Error e = Grow(JsonMarshal(ToJson(module)).size(), memory_.empty(), kList)) return e;
  memory_.push_back(std::move(module));
  return {};
}

Error InventoryBuilder::AddFirmware(FirmwareInfo firmware) {
  constexpr size_t kList = std::string_view(R"(,"firmware":[])").size();
  if (Error e = Grow(JsonMarshal(ToJson(firmware)).size(), firmware_.empty(), kList)) return e;
  firmware_.push_back(std::move(firmware));
  return {};
}

// Call it once, as the last step: it moves the lists and info_ out, and a further call would work
// on a null info_. The check at the start also catches a basic record that was too large by itself
// and an earlier refusal the caller ignored.
Result<std::unique_ptr<ServerInfo>> InventoryBuilder::Finish() {
  if (Error e = Check()) return {nullptr, e};
  SetInventory(info_.get(), std::move(processors_), std::move(memory_));
  info_->Firmware = std::move(firmware_);
  // The totals may have added a few digits to what was counted.
  if (InventoryBytes(*info_) > kMaxInventoryBytes) return {nullptr, InventoryTooLarge()};
  return {std::move(info_), {}};
}

// For the manufacturer matched here, in upper or lower case, a SKU that is not empty wins over
// SerialNumber; without one the plain serial is returned. The same rule serves system and chassis
// resources.
std::string RedfishManager::getServerSN(const Json& system) {
  std::string serial = MapGetGeneric(system, "SerialNumber");
  std::string manufacturer = MapGetGeneric(system, "Manufacturer");
  if (ToLower(manufacturer).find("dell inc") != std::string::npos) {
    std::string sku = MapGetGeneric(system, "SKU");
    if (!sku.empty()) return sku;
  }
  return serial;
}

// Each field is filled on its own and only when empty, so what the system resource gave is kept.
// The choice between SKU and serial looks at the chassis' own Manufacturer, not at the one already
// in `info`.
void FillIdentityFromChassis(ServerInfo* info, const Json& chassis) {
  if (info->SerialNumber.empty()) info->SerialNumber = RedfishManager::getServerSN(chassis);
  if (info->Manufacturer.empty()) info->Manufacturer = MapGetGeneric(chassis, "Manufacturer");
  if (info->Model.empty()) info->Model = MapGetGeneric(chassis, "Model");
}

Task<Result<std::string>> RedfishManager::readPowerState() {
  auto [system, err] = co_await chosenSystem();
  if (err) co_return Result<std::string>{"", err};
  // A reading needs two members of the system resource: read as a stream, no document built.
  Result<net::HttpResponse> answer = co_await Send(*client_, "GET", system.path);
  if (answer.err) {
    // Without an answer the status of an earlier reading is cleared, so LastSystemHealth does not
    // present it as current.
    setLastHealth(std::nullopt);
    co_return Result<std::string>{"", std::move(answer.err)};
  }
  Result<PowerReading> reading = PowerReadingFromAnswer(answer.value);
  // Stored ahead of the error check, so a status that was decoded is kept even when the power
  // state was not.
  setLastHealth(std::move(reading.value.status));
  if (reading.err) co_return Result<std::string>{"", NamingPath(reading.err, system.path)};
  co_return Result<std::string>{std::move(reading.value.state), {}};
}

void RedfishManager::setLastHealth(std::optional<StatusHealth> status) {
  std::lock_guard lock(health_mu_);
  last_health_ = std::move(status);
}

// Returns a copy made under the lock, since a reading on another thread may replace last_health_
// at any moment.
std::optional<StatusHealth> RedfishManager::LastSystemHealth() const {
  std::lock_guard lock(health_mu_);
  return last_health_;
}

// Reads the system resource alone: processors, memory and firmware are left to readServerInfo, and
// the stored health is not touched.
Task<Result<std::unique_ptr<ServerInfo>>> RedfishManager::readBasicInfo() {
  using Out = Result<std::unique_ptr<ServerInfo>>;
  auto [system, err] = co_await chosenSystem();
  if (err) co_return Out{nullptr, err};
  Result<Json> read = co_await GetResource(*client_, system.path);
  if (read.err) co_return Out{nullptr, std::move(read.err)};
  co_return Out{BasicInfoFromSystem(read.value), {}};
}

Task<Result<std::unique_ptr<ServerInfo>>> RedfishManager::readServerInfo() {
  auto [system, err] = co_await chosenSystem();
  if (err) co_return Result<std::unique_ptr<ServerInfo>>{nullptr, err};
  InventoryNotes notes;
  Result<std::unique_ptr<ServerInfo>> read = co_await ReadInventory(*client_, system, &notes);
  // The list is an addition: a BMC that fails it keeps its inventory, and says so once.
  if (notes.firmware && !read.err && !firmware_failure_logged_.exchange(true)) {
    logs::Infof("Firmware of %s read in part: %v", client_->Address, notes.firmware);
  }
  co_return read;
}

// Runs the same coroutine as CollectPowerStateAsync, so it updates the stored health in the same
// way, but returns the result to the caller instead of passing it to a callback.
Result<std::string> RedfishManager::CollectPowerState() { return RunBlocking(readPowerState()); }

Result<std::unique_ptr<ServerInfo>> RedfishManager::CollectServerBasicInfo() {
  return RunBlocking(readBasicInfo());
}

Result<std::unique_ptr<ServerInfo>> RedfishManager::CollectServerInfo() {
  return RunBlocking(readServerInfo());
}

// weak_from_this().lock() gives an owning pointer, or null when no shared_ptr owns the manager,
// where shared_from_this() would throw. The coroutine uses `this` until it ends, so the manager
// must live that long.
void RedfishManager::CollectPowerStateAsync(PowerDone done) {
  Spawn(readPowerState(), std::move(done), weak_from_this().lock());
}

void RedfishManager::CollectServerInfoAsync(InfoDone done) {
  Spawn(readServerInfo(), std::move(done), weak_from_this().lock());
}

}  // namespace vardel::bmc
