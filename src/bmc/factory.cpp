#include <cctype>
#include <exception>
#include <utility>

#include "base/ascii.h"
#include "bmc/bmc_manager.h"
#include "bmc/ipmi_manager.h"
#include "bmc/ipmi_operator.h"
#include "bmc/redfish_manager.h"

namespace vardel::bmc {

namespace {

// "ipmi" and "gooxin", in any letter case, pick the IPMI driver; every other word Redfish.
bool PicksIPMI(const std::string& manufacturer) {
  const std::string word = ToLower(manufacturer);
  return word == "ipmi" || word == "gooxin";
}

}  // namespace

BoundedRunner& BlockingReadings() {
  static BoundedRunner runner(IPMIRunSlots().capacity());
  return runner;
}

void BMCManager::CollectPowerStateAsync(PowerDone done) {
  BlockingReadings().Post([this, done = std::move(done)]() mutable {
    Result<std::string> r;
    // A std::exception becomes an ordinary error, so the callback still hears of the reading.
    // `done` is called outside the try, so an exception of its own cannot lead to a second call.
    try {
      r = CollectPowerState();
    } catch (const std::exception& e) {
      r = {"", Error(e.what())};
    }
    done(std::move(r));
  });
}

void BMCManager::CollectServerInfoAsync(InfoDone done) {
  BlockingReadings().Post([this, done = std::move(done)]() mutable {
    Result<std::unique_ptr<ServerInfo>> r;
    try {
      r = CollectServerInfo();
    } catch (const std::exception& e) {
      r = {nullptr, Error(e.what())};
    }
    done(std::move(r));
  });
}

void BMCManager::CollectHealthAsync(HealthDone done) {
  done({{}, Error::Of(ErrorKind::kUnsupported, "health readings are not offered by this driver")});
}

void BMCManager::CollectEventLogAsync(LogWatermarks /*marks*/, EventLogDone done) {
  done({{}, Error::Of(ErrorKind::kUnsupported, "event logs are not offered by this driver")});
}

namespace {
Error NoVirtualMedia() {
  return Error::Of(ErrorKind::kUnsupported, "virtual media needs the Redfish driver");
}
}  // namespace

Result<std::vector<MediaSlot>> BMCManager::ListVirtualMedia() { return {{}, NoVirtualMedia()}; }

MediaResult BMCManager::InsertVirtualMedia(const MediaImage& /*image*/) {
  return {NoVirtualMedia(), MediaCause::kUnsupported, {}, 0};
}

MediaResult BMCManager::EjectVirtualMedia(const std::vector<std::string>& /*slot_paths*/) {
  return {NoVirtualMedia(), MediaCause::kUnsupported, {}, 0};
}

void NewBMCManagerAsync(const std::string& address, const std::string& username,
                        const std::string& password, const std::string& manufacturer,
                        int64_t timeout_seconds, std::function<void(BMCManagerPtr)> done) {
  if (PicksIPMI(manufacturer)) {
    done(createIPMIManager(address, username, password, manufacturer, timeout_seconds));
    return;
  }
  NewRedfishManagerAsync(NewRedfishClient(address, username, password, timeout_seconds),
                         manufacturer, std::move(done));
}

BMCManagerPtr NewBMCManager(const std::string& address, const std::string& username,
                            const std::string& password, const std::string& manufacturer,
                            int64_t timeout_seconds) {
  if (PicksIPMI(manufacturer)) {
    return createIPMIManager(address, username, password, manufacturer, timeout_seconds);
  }
  return createRedfishManager(address, username, password, manufacturer, timeout_seconds);
}

BMCManagerPtr NewOrderBMCManager(const std::string& address, const std::string& username,
                                 const std::string& password, const std::string& manufacturer,
                                 int64_t timeout_seconds) {
  if (PicksIPMI(manufacturer)) {
    return createIPMIManager(address, username, password, manufacturer, timeout_seconds);
  }
  auto client = NewRedfishClient(address, username, password, timeout_seconds);
  client->ServeOneOrder();
  return NewRedfishManager(std::move(client), manufacturer);
}

}  // namespace vardel::bmc
