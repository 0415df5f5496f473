// The reading half of the Redfish driver: power state, identity and the full inventory.

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <string_view>

#include "base/ascii.h"
#include "bmc/redfish_manager.h"
#include "bmc/redfish_power_state.h"

namespace vardel::bmc {

namespace {

std::string PowerStateOf(const Json& system) {
  auto it = system.find("PowerState");
  if (it == system.end() || !it->is_string()) return kPowerUnknown;
  return it->get<std::string>();
}

// a + b, held at the int64 limits instead of wrapping: a BMC may report any numbers.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Runs `collect` over the objects of the collection's "Members" and hands each record to
// `add`; the first failure of either ends the walk.
template <class Collect, class Add>
Error WalkCollection(RedfishClient& client, const std::string& path, Collect collect, Add add) {
  auto [response, err] = client.Get(path);
  if (err) return err;
  auto [collection, decode_err] = DecodeResponse(response);
  if (decode_err) return decode_err;
  for (const Json* member : CollectionMembers(collection)) {
    auto [item, item_err] = collect(*member);
    if (item_err) return item_err;
    if (Error e = add(std::move(item))) return e;
  }
  return {};
}

template <class T>
auto AppendTo(std::vector<T>* items) {
  return [items](T item) -> Error {
    items->push_back(std::move(item));
    return {};
  };
}

}  // namespace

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

ProcessorInfo ProcessorInfoFrom(const Json& processor) {
  ProcessorInfo info;
  info.Manufacturer = MapGetGeneric(processor, "Manufacturer");
  info.Model = MapGetGeneric(processor, "Model");
  info.Cores = MapGetInt(processor, "TotalCores");
  info.Threads = MapGetInt(processor, "TotalThreads");
  return info;
}

MemoryInfo MemoryInfoFrom(const Json& module) {
  MemoryInfo info;
  info.Name = MapGetGeneric(module, "Id");
  info.SerialNumber = MapGetGeneric(module, "SerialNumber");
  info.Manufacturer = MapGetGeneric(module, "Manufacturer");
  info.DeviceType = MapGetGeneric(module, "MemoryDeviceType");
  info.CapacityMiB = MapGetInt(module, "CapacityMiB");
  info.OperatingSpeed = MapGetInt(module, "OperatingSpeedMhz");
  return info;
}

void SetInventory(ServerInfo* info, std::vector<ProcessorInfo> processors,
                  std::vector<MemoryInfo> memory) {
  info->TotalCores = 0;
  info->TotalThreads = 0;
  for (const auto& p : processors) {
    info->TotalCores = SaturatingAdd(info->TotalCores, p.Cores);
    info->TotalThreads = SaturatingAdd(info->TotalThreads, p.Threads);
  }
  int64_t total_mib = 0;
  for (const auto& m : memory) total_mib = SaturatingAdd(total_mib, m.CapacityMiB);
  info->MemorySizeGiB = total_mib / 1024;
  info->Processors = std::move(processors);
  info->Memory = std::move(memory);
}

InventoryBuilder::InventoryBuilder(std::unique_ptr<ServerInfo> basic) : info_(std::move(basic)) {
  processors_.reserve(2);
  memory_.reserve(24);
  bytes_ = InventoryBytes(*info_);
}

Error InventoryBuilder::Check() const {
  return bytes_ > kMaxInventoryBytes ? InventoryTooLarge() : Error();
}

Error InventoryBuilder::Grow(size_t record_bytes, bool first, size_t list_bytes) {
  // The first record brings its list's member name and brackets, every other one a comma.
  bytes_ += record_bytes + (first ? list_bytes : 1);
  return Check();
}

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

Result<std::unique_ptr<ServerInfo>> InventoryBuilder::Finish() {
  if (Error e = Check()) return {nullptr, e};
  SetInventory(info_.get(), std::move(processors_), std::move(memory_));
  // The totals may have added a few digits to what was counted.
  if (InventoryBytes(*info_) > kMaxInventoryBytes) return {nullptr, InventoryTooLarge()};
  return {std::move(info_), {}};
}

Result<Json> RedfishManager::getSystem() {
  auto [response, err] = client_->Get(pathgen_->Systems(""));
  if (err) return {Json::object(), err};
  auto decoded = DecodeResponse(response);
  if (!decoded.err) learnResetTypes(decoded.value);
  return decoded;
}

Result<std::string> RedfishManager::CollectPowerState() {
  auto [system, err] = getSystem();
  if (err) return {"", err};
  return {PowerStateOf(system), {}};
}

std::string RedfishManager::getServerSN(const Json& system) {
  std::string serial = MapGetGeneric(system, "SerialNumber");
  std::string manufacturer = MapGetGeneric(system, "Manufacturer");
  if (ToLower(manufacturer).find("dell inc") != std::string::npos) {
    std::string sku = MapGetGeneric(system, "SKU");
    if (!sku.empty()) return sku;
  }
  return serial;
}

Result<std::unique_ptr<ServerInfo>> RedfishManager::CollectServerBasicInfo() {
  auto [system, err] = getSystem();
  if (err) return {nullptr, err};
  return {BasicInfoFromSystem(system), {}};
}

Result<std::unique_ptr<ServerInfo>> RedfishManager::CollectServerInfo() {
  auto [info, err] = CollectServerBasicInfo();
  if (err) return {nullptr, err};
  InventoryBuilder builder(std::move(info));
  if (Error e = builder.Check()) return {nullptr, e};
  if (Error e = WalkCollection(
          *client_, pathgen_->Systems("Processors"),
          [this](const Json& m) { return collectProcessorInfo(m); },
          [&builder](ProcessorInfo p) { return builder.AddProcessor(std::move(p)); })) {
    return {nullptr, e};
  }
  if (Error e = WalkCollection(
          *client_, pathgen_->Systems("Memory"),
          [this](const Json& m) { return collectMemoryInfo(m); },
          [&builder](MemoryInfo m) { return builder.AddMemory(std::move(m)); })) {
    return {nullptr, e};
  }
  return builder.Finish();
}

Result<std::vector<ProcessorInfo>> RedfishManager::collectProcessorInfos() {
  std::vector<ProcessorInfo> items;
  items.reserve(2);
  if (Error e = WalkCollection(
          *client_, pathgen_->Systems("Processors"),
          [this](const Json& m) { return collectProcessorInfo(m); }, AppendTo(&items))) {
    return {{}, e};
  }
  return {std::move(items), {}};
}

Result<std::vector<MemoryInfo>> RedfishManager::collectMemoryInfos() {
  std::vector<MemoryInfo> items;
  items.reserve(24);
  if (Error e = WalkCollection(
          *client_, pathgen_->Systems("Memory"),
          [this](const Json& m) { return collectMemoryInfo(m); }, AppendTo(&items))) {
    return {{}, e};
  }
  return {std::move(items), {}};
}

Result<ProcessorInfo> RedfishManager::collectProcessorInfo(const Json& member) {
  ProcessorInfo info;
  std::string link = MapGetGeneric(member, "@odata.id");
  if (link.empty()) return {info, {}};
  auto [response, err] = client_->GetRawPath(link);
  if (err) return {{}, err};
  auto [processor, decode_err] = DecodeResponse(response);
  if (decode_err) return {{}, decode_err};
  return {ProcessorInfoFrom(processor), {}};
}

Result<MemoryInfo> RedfishManager::collectMemoryInfo(const Json& member) {
  MemoryInfo info;
  std::string link = MapGetGeneric(member, "@odata.id");
  if (link.empty()) return {info, {}};
  auto [response, err] = client_->GetRawPath(link);
  if (err) return {{}, err};
  auto [module, decode_err] = DecodeResponse(response);
  if (decode_err) return {{}, decode_err};
  return {MemoryInfoFrom(module), {}};
}

namespace {

// One inventory read on the event loop: the system, then the processor collection and each
// processor in member order, then the memory collection and each module: the requests and
// order of CollectServerInfo, one at a time.
class InventoryWalk : public std::enable_shared_from_this<InventoryWalk> {
 public:
  using Done = BMCManager::InfoDone;

  InventoryWalk(std::shared_ptr<RedfishClient> client, std::string processors_path,
                std::string memory_path, Done done)
      : client_(std::move(client)),
        processors_path_(std::move(processors_path)),
        memory_path_(std::move(memory_path)),
        done_(std::move(done)) {}

  void Start(const std::string& system_path) {
    auto self = shared_from_this();
    client_->GetAsync(system_path, [self](const Result<net::HttpResponse>& answer) {
      auto [system, err] = Decode(answer);
      if (err) return self->Fail(err);
      self->builder_.emplace(BasicInfoFromSystem(system));
      if (Error e = self->builder_->Check()) return self->Fail(e);
      self->StartCollection(self->processors_path_, false);
    });
  }

 private:
  static Result<Json> Decode(const Result<net::HttpResponse>& answer) {
    if (answer.err) return {Json::object(), answer.err};
    return DecodeResponse(answer.value);
  }

  void Fail(const Error& err) { done_({nullptr, err}); }

  Error Add(bool memory, const Json& resource) {
    if (memory) return builder_->AddMemory(MemoryInfoFrom(resource));
    return builder_->AddProcessor(ProcessorInfoFrom(resource));
  }

  // Reads a collection; `memory` tells which of the two.
  void StartCollection(const std::string& path, bool memory) {
    auto self = shared_from_this();
    client_->GetAsync(path, [self, memory](const Result<net::HttpResponse>& answer) {
      auto [collection, err] = Decode(answer);
      if (err) return self->Fail(err);
      self->links_.clear();
      for (const Json* member : CollectionMembers(collection)) {
        self->links_.push_back(MapGetGeneric(*member, "@odata.id"));
      }
      self->next_ = 0;
      self->NextMember(memory);
    });
  }

  // Reads the members one after the other; a member without a link counts as empty.
  void NextMember(bool memory) {
    while (next_ < links_.size() && links_[next_].empty()) {
      if (Error e = Add(memory, Json::object())) return Fail(e);
      ++next_;
    }
    if (next_ == links_.size()) {
      if (!memory) return StartCollection(memory_path_, true);
      done_(builder_->Finish());
      return;
    }
    auto self = shared_from_this();
    client_->GetRawPathAsync(links_[next_++],
                             [self, memory](const Result<net::HttpResponse>& answer) {
                               auto [member, err] = Decode(answer);
                               if (err) return self->Fail(err);
                               if (Error e = self->Add(memory, member)) return self->Fail(e);
                               self->NextMember(memory);
                             });
  }

  std::shared_ptr<RedfishClient> client_;
  const std::string processors_path_, memory_path_;
  Done done_;
  std::optional<InventoryBuilder> builder_;
  std::vector<std::string> links_;
  size_t next_ = 0;
};

}  // namespace

void RedfishManager::CollectPowerStateAsync(PowerDone done) {
  client_->GetAsync(pathgen_->Systems(""),
                    [done = std::move(done)](const Result<net::HttpResponse>& answer) {
                      if (answer.err) return done({"", answer.err});
                      done(PowerStateFromAnswer(answer.value));
                    });
}

void RedfishManager::CollectServerInfoAsync(InfoDone done) {
  auto walk = std::make_shared<InventoryWalk>(client_, pathgen_->Systems("Processors"),
                                              pathgen_->Systems("Memory"), std::move(done));
  walk->Start(pathgen_->Systems(""));
}

}  // namespace vardel::bmc
