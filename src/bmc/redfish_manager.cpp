#include "bmc/redfish_manager.h"

#include "base/ascii.h"
#include "base/format.h"
#include "bmc/redfish_links.h"
#include "logs/logs.h"

namespace vardel::bmc {

namespace {

// The range includes 203, which UpdatePowerState does not accept in its own list.
bool Succeeded(int status) { return status >= 200 && status <= 204; }

// Without a tag the map is empty, so the request carries no If-Match header at all instead of an
// empty one.
std::map<std::string, std::string> IfMatch(const std::string& etag) {
  if (etag.empty()) return {};
  return {{"If-Match", etag}};
}

// "nettrix" controllers name their one system "Self" and are not asked.
std::optional<ServiceSystem> KnownFor(const std::string& manufacturer) {
  if (!EqualFold(manufacturer, "nettrix")) return std::nullopt;
  return SystemAt("/redfish/v1/Systems/Self", "Self");
}

}  // namespace

RedfishManager::RedfishManager(std::shared_ptr<RedfishClient> client, std::string manufacturer,
                               std::unique_ptr<PathGenerator> pathgen)
    : client_(std::move(client)), manufacturer_(std::move(manufacturer)) {
  if (pathgen) {
    system_ = SystemAt(RedfishClient::getRedfishPath(pathgen->Systems("")), pathgen->GetSelfID());
  }
}

RedfishManager::RedfishManager(std::shared_ptr<RedfishClient> client, std::string manufacturer,
                               std::optional<ServiceSystem> system)
    : client_(std::move(client)),
      manufacturer_(std::move(manufacturer)),
      system_(std::move(system)) {}

namespace {

void LogDiscovery(const RedfishClient& client, const Result<ServiceSystem>& found) {
  if (found.err) {
    logs::Errorf("Collect self ID for %s got error: %v", client.Address, found.err);
  } else if (found.value.others > 0) {
    logs::Infof("%s serves %d computer systems: %s chosen", client.Address,
                static_cast<int64_t>(found.value.others + 1), found.value.id);
  }
}

}  // namespace

std::shared_ptr<RedfishManager> NewRedfishManager(std::unique_ptr<RedfishClient> client,
                                                  const std::string& manufacturer) {
  std::optional<ServiceSystem> system = KnownFor(manufacturer);
  if (!system) {
    Result<ServiceSystem> found = RunBlocking(DiscoverSystem(*client));
    LogDiscovery(*client, found);
    if (!found.err) system = std::move(found.value);
  }
  return std::make_shared<RedfishManager>(std::move(client), manufacturer, std::move(system));
}

void NewRedfishManagerAsync(std::unique_ptr<RedfishClient> client, const std::string& manufacturer,
                            std::function<void(BMCManagerPtr)> done) {
  std::shared_ptr<RedfishClient> holder(std::move(client));
  if (auto known = KnownFor(manufacturer)) {
    done(std::make_shared<RedfishManager>(std::move(holder), manufacturer, std::move(known)));
    return;
  }
  RedfishClient& ref = *holder;
  Spawn(
      DiscoverSystem(ref),
      [holder, manufacturer, done = std::move(done)](Result<ServiceSystem> found) mutable {
        LogDiscovery(*holder, found);
        std::optional<ServiceSystem> system;
        if (!found.err) system = std::move(found.value);
        done(std::make_shared<RedfishManager>(std::move(holder), manufacturer, std::move(system)));
      },
      holder);
}

BMCManagerPtr createRedfishManager(const std::string& address, const std::string& username,
                                   const std::string& password, const std::string& manufacturer,
                                   int64_t timeout_seconds) {
  return NewRedfishManager(NewRedfishClient(address, username, password, timeout_seconds),
                           manufacturer);
}

std::optional<ServiceSystem> RedfishManager::KnownSystem() const {
  std::lock_guard lock(system_mu_);
  return system_;
}

Task<Result<ServiceSystem>> RedfishManager::chosenSystem() {
  if (auto known = KnownSystem()) co_return Result<ServiceSystem>{std::move(*known), {}};
  Result<ServiceSystem> found = co_await DiscoverSystem(*client_);
  if (!found.err) {
    std::lock_guard lock(system_mu_);
    system_ = found.value;
  }
  co_return found;
}

DescribeMap RedfishManager::Describe() {
  const auto system = KnownSystem();
  DescribeMap out = {
      {"address", client_->Address},
      {"manufacturer", manufacturer_},
      {kDescribeDriverKey, "redfish"},
      {"selfID", system ? system->id : ""},
  };
  if (system && system->others > 0) out["otherSystems"] = std::to_string(system->others);
  return out;
}

// The client's result is dropped because its Close never fails; it ends the Redfish session if
// there is one.
Error RedfishManager::Close() {
  (void)client_->Close();
  return {};
}

Task<Result<std::string>> RedfishManager::updateVnc(std::string password) {
  using Out = Result<std::string>;
  auto [system, err] = co_await chosenSystem();
  if (err) co_return Out{"", err};
  Result<Json> read = co_await GetResource(*client_, system.path);
  if (read.err) co_return Out{"", std::move(read.err)};
  // The console belongs to the manager the system names, whatever its id.
  const Json links =
      read.value.is_object() && read.value.contains("Links") ? read.value["Links"] : Json::object();
  const std::string manager = FirstLinkOf(links, "ManagedBy");
  if (manager.empty()) {
    co_return Out{"", Error::Of(ErrorKind::kUnsupported,
                                Sprintf("the system at %s%s names no manager (Links.ManagedBy)",
                                        client_->Address, system.path))};
  }
  auto [manager_path, link_err] = ResolveLink(client_->Address, manager);
  if (link_err) co_return Out{"", link_err};
  std::string path = manager_path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  path += "/VncService";

  // The body carries the password: it is never logged.
  const OrderedJson body = {{"Password", password}};
  net::HttpResponse failed;
  {
    Result<net::HttpResponse> first = co_await Send(*client_, "PATCH", path, body);
    if (first.err) co_return Out{"", std::move(first.err)};
    if (Succeeded(first.value.status)) co_return Out{std::move(first.value.body), {}};
    failed = std::move(first.value);
  }
  if (failed.status == 412) {
    Result<net::HttpResponse> second =
        co_await Send(*client_, "PATCH", path, body, IfMatch(failed.Header("ETag")));
    if (second.err) co_return Out{"", std::move(second.err)};
    if (Succeeded(second.value.status)) co_return Out{std::move(second.value.body), {}};
    failed = std::move(second.value);
  }
  logs::Errorf("%d: %s", failed.status, failed.body);
  co_return Out{"", NewError("Update VNC password got error: %d, %s", failed.status, failed.body)};
}

Result<std::string> RedfishManager::UpdateVNCPassword(const std::string& password) {
  return RunBlocking(updateVnc(password));
}

}  // namespace vardel::bmc
