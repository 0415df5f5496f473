/*
 * Builds the Redfish driver and carries out its changes on a server: power resets, a one-time boot
 * device and the VNC password. Creation goes from client to path generator to manager, either
 * blocking or with a callback. Each action takes its path from the generator, sends a JSON body
 * through the shared client and judges the HTTP status itself, since a client error and a refused
 * request are separate outcomes. Settings guarded by an entity tag are tried again with If-Match.
 * The boot actions set the device first and reset the machine only after that was accepted.
 */
#include "bmc/redfish_manager.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/format.h"
#include "logs/logs.h"

namespace vardel::bmc {

namespace {

// The comparison is case-sensitive, and both spellings are listed because restartWithBootDevice
// tries one after the other.
constexpr std::array<std::string_view, 7> kBootTargets = {"CD",  "Cd",  "HDD", "Hdd",
                                                          "PXE", "Pxe", "None"};
constexpr std::array<std::string_view, 3> kBootModes = {"None", "UEFI", "Legacy"};

// The range includes 203, which UpdatePowerState does not accept in its own list.
bool Succeeded(int status) { return status >= 200 && status <= 204; }

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Without a tag the map is empty, so the request carries no If-Match header at all instead of an
// empty one.
std::map<std::string, std::string> IfMatch(const std::string& etag) {
  if (etag.empty()) return {};
  return {{"If-Match", etag}};
}

}  // namespace

RedfishManager::RedfishManager(std::shared_ptr<RedfishClient> client, std::string manufacturer,
                               std::unique_ptr<PathGenerator> pathgen)
    : client_(std::move(client)),
      manufacturer_(std::move(manufacturer)),
      pathgen_(std::move(pathgen)) {}

std::shared_ptr<RedfishManager> NewRedfishManager(std::unique_ptr<RedfishClient> client,
                                                  const std::string& manufacturer) {
  // This has to be a statement of its own, before the client is moved into the manager: the
  // generator is made from `*client`.
  auto pathgen = NewPathGenerator(*client, manufacturer);
  return std::make_shared<RedfishManager>(std::move(client), manufacturer, std::move(pathgen));
}

void NewRedfishManagerAsync(std::unique_ptr<RedfishClient> client, const std::string& manufacturer,
                            std::function<void(BMCManagerPtr)> done) {
  // The client must outlive its own request; the completion hands it on to the driver.
  std::shared_ptr<RedfishClient> holder(std::move(client));
  // The reference stays valid during the request because the callback below holds its own copy of
  // `holder`. The lambda is mutable so that it can move that copy into the new manager.
  RedfishClient& ref = *holder;
  NewPathGeneratorAsync(
      ref, manufacturer,
      [holder, manufacturer,
       done = std::move(done)](std::unique_ptr<PathGenerator> pathgen) mutable {
        done(std::make_shared<RedfishManager>(std::move(holder), manufacturer, std::move(pathgen)));
      });
}

BMCManagerPtr createRedfishManager(const std::string& address, const std::string& username,
                                   const std::string& password, const std::string& manufacturer,
                                   int64_t timeout_seconds) {
  return NewRedfishManager(NewRedfishClient(address, username, password, timeout_seconds),
                           manufacturer);
}

DescribeMap RedfishManager::Describe() {
  return {
      {"address", client_->Address},
      {"manufacturer", manufacturer_},
      {"dirver", "redfish"},
      {"selfID", pathgen_->GetSelfID()},
  };
}

// The client's result is dropped because its Close never fails; it ends the Redfish session if
// there is one.
Error RedfishManager::Close() {
  (void)client_->Close();
  return {};
}

// Success means that the BMC took the request, not that the power state has changed: 202 only says
// it was accepted. A caller that needs the new state has to read it afterwards.
Error RedfishManager::UpdatePowerState(const std::string& reset_type) {
  OrderedJson body = {{"ResetType", reset_type}};
  auto [response, err] = client_->Post(pathgen_->Systems("Actions/ComputerSystem.Reset"), body);
  if (err) return err;
  logs::Infof("Status Code: %d, %s", response.status, response.body);
  switch (response.status) {
    case 200:
    case 201:
    case 202:
    case 204:
      return {};
    default:
      return NewError("Update power state request got error: %d", response.status);
  }
}

Error RedfishManager::PowerOn() { return UpdatePowerState("On"); }
// ForceOff cuts the power without waiting for the operating system, whereas Shutdown asks it to
// stop in an orderly way.
Error RedfishManager::PowerOff() { return UpdatePowerState("ForceOff"); }
Error RedfishManager::Shutdown() { return UpdatePowerState("GracefulShutdown"); }
Error RedfishManager::Restart() { return UpdatePowerState("ForceRestart"); }

// Reads the system for its entity tag, patches it, and makes at most one further patch, chosen by
// the status: 412 or 428 repeats the same resource, another 4xx goes to the "SD" resource, and
// anything else, such as 500, fails at once.
Error RedfishManager::UpdateNextBootDevice(const std::string& target,
                                           const std::string& boot_mode) {
  // Both words are checked before anything is sent, so a wrong one costs no request.
  if (!OneOf(kBootModes, boot_mode)) return NewError("Invalid boot mode %s", boot_mode);
  if (!OneOf(kBootTargets, target)) return NewError("Invalid target device %s", target);

  OrderedJson boot = OrderedJson::object();
  // "Once" limits the override to the next boot; later boots use the normal order again.
  boot["BootSourceOverrideEnabled"] = "Once";
  boot["BootSourceOverrideTarget"] = target;
  boot["BootSourceOverrideMode"] = boot_mode;
  OrderedJson body = OrderedJson::object();
  body["Boot"] = boot;

  const std::string system_path = pathgen_->Systems("");
  auto [system, err] = client_->Get(system_path);
  if (err) return err;
  if (!Succeeded(system.status)) {
    logs::Errorf("Get system info failed: %d: %s", system.status, system.body);
    return NewError("Update next boot device request got error: %d", system.status);
  }
  logs::Infof("Headers: %+v", system.headers);
  std::string etag = system.Header("ETag");

  auto [first, patch_err] = client_->PatchWithHeaders(system_path, body, IfMatch(etag));
  if (patch_err) return patch_err;
  if (Succeeded(first.status)) return {};

  HttpResponse failed = std::move(first);
  if (failed.status == 412 || failed.status == 428) {
    // The BMC wants the entity tag; one more try with the best tag we have.
    logs::Infof("Headers: %+v", failed.headers);
    // The tag of the refusal is used only when the GET gave none. For example, a GET without ETag
    // and a 428 that carries one lead to a second patch with that tag in If-Match.
    if (etag.empty()) etag = failed.Header("ETag");
    auto [second, retry_err] = client_->PatchWithHeaders(system_path, body, IfMatch(etag));
    if (retry_err) return retry_err;
    if (Succeeded(second.status)) return {};
    failed = std::move(second);
  } else if (failed.status >= 400 && failed.status <= 499) {
    // Some BMCs keep the boot settings in a sub-resource of the system.
    const std::string sd_path = pathgen_->Systems("SD");
    // The sub-resource has a tag of its own, so it is read here; the system's tag would not match
    // it.
    auto [sd, sd_err] = client_->Get(sd_path);
    if (sd_err) return sd_err;
    logs::Infof("Headers: %+v", sd.headers);
    auto [third, sd_patch_err] =
        client_->PatchWithHeaders(sd_path, body, IfMatch(sd.Header("ETag")));
    if (sd_patch_err) return sd_patch_err;
    if (Succeeded(third.status)) return {};
    failed = std::move(third);
  }
  logs::Errorf("%d: %s", failed.status, failed.body);
  // `failed` holds the last answer: a 400 from the system followed by a 404 from "SD" is reported
  // as 404.
  return NewError("Update next boot device request got error: %d", failed.status);
}

// An empty mode means "Legacy". Any failure of the first spelling leads to the second, and only
// the second one's error is returned. One spelling can take four requests (GET, PATCH, GET,
// PATCH), so the pair can take eight before the reset.
Error RedfishManager::restartWithBootDevice(const std::string& first_target,
                                            const std::string& second_target,
                                            const std::string& boot_mode,
                                            const std::function<Error()>& reset) {
  const std::string mode = boot_mode.empty() ? "Legacy" : boot_mode;
  // Vendors disagree on the letter case of the target words: try both.
  if (Error first = UpdateNextBootDevice(first_target, mode)) {
    if (Error second = UpdateNextBootDevice(second_target, mode)) return second;
  }
  // Reached only when one spelling was accepted; otherwise the machine would be reset without the
  // wanted boot device.
  return reset();
}

Error RedfishManager::RestartFromHDD(const std::string& boot_mode) {
  return restartWithBootDevice("Hdd", "HDD", boot_mode, [this] { return Restart(); });
}

Error RedfishManager::RestartFromPxe(const std::string& boot_mode) {
  return restartWithBootDevice("Pxe", "PXE", boot_mode, [this] { return Restart(); });
}

Error RedfishManager::RestartFromCD(const std::string& boot_mode) {
  return restartWithBootDevice("Cd", "CD", boot_mode, [this] { return Restart(); });
}

// Uses PowerOn where RestartFromPxe uses Restart, so it suits a machine that is switched off.
Error RedfishManager::StartFromPxe(const std::string& boot_mode) {
  return restartWithBootDevice("Pxe", "PXE", boot_mode, [this] { return PowerOn(); });
}

// The first patch goes without If-Match, which saves a GET when the BMC asks for no tag. Success
// returns the body of the answer.
Result<std::string> RedfishManager::UpdateVNCPassword(const std::string& password) {
  // The body carries the password: it is never logged.
  OrderedJson body = {{"Password", password}};
  const std::string path = pathgen_->Managers("VncService");
  auto [first, err] = client_->Patch(path, body);
  if (err) return {"", err};
  if (Succeeded(first.status)) return {std::move(first.body), {}};

  HttpResponse failed = std::move(first);
  // The refusal itself supplies the tag for the single retry. Unlike in UpdateNextBootDevice, 428
  // is not retried here.
  if (failed.status == 412) {
    auto [second, retry_err] =
        client_->PatchWithHeaders(path, body, IfMatch(failed.Header("ETag")));
    if (retry_err) return {"", retry_err};
    if (Succeeded(second.status)) return {std::move(second.body), {}};
    failed = std::move(second);
  }
  logs::Errorf("%d: %s", failed.status, failed.body);
  return {"", NewError("Update VNC password got error: %d, %s", failed.status, failed.body)};
}

}  // namespace vardel::bmc
