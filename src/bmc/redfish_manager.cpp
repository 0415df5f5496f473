#include "bmc/redfish_manager.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <string_view>
#include <thread>

#include "base/format.h"
#include "logs/logs.h"

namespace vardel::bmc {

namespace {

constexpr std::array<std::string_view, 7> kBootTargets = {"CD",  "Cd",  "HDD", "Hdd",
                                                          "PXE", "Pxe", "None"};
constexpr std::array<std::string_view, 3> kBootModes = {"None", "UEFI", "Legacy"};

bool Succeeded(int status) { return status >= 200 && status <= 204; }

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::map<std::string, std::string> IfMatch(const std::string& etag) {
  if (etag.empty()) return {};
  return {{"If-Match", etag}};
}

bool SameWord(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

OrderedJson BootBody(const std::string& target, const std::string& boot_mode, bool with_mode) {
  OrderedJson boot = OrderedJson::object();
  boot["BootSourceOverrideEnabled"] = "Once";
  boot["BootSourceOverrideTarget"] = target;
  if (with_mode) boot["BootSourceOverrideMode"] = boot_mode;
  OrderedJson body = OrderedJson::object();
  body["Boot"] = boot;
  return body;
}

// The override a resource shows; each word empty when the BMC does not show it.
struct HeldOverride {
  std::string enabled;
  std::string target;
  std::string mode;
};

std::string BootWord(const Json& boot, const char* key) {
  auto it = boot.find(key);
  if (it == boot.end() || !it->is_string()) return "";
  // Bounded for the messages that quote it.
  return it->get<std::string>().substr(0, 64);
}

HeldOverride HeldOverrideOf(const Json& resource) {
  HeldOverride held;
  auto boot = resource.find("Boot");
  if (boot == resource.end() || !boot->is_object()) return held;
  held.enabled = BootWord(*boot, "BootSourceOverrideEnabled");
  held.target = BootWord(*boot, "BootSourceOverrideTarget");
  held.mode = BootWord(*boot, "BootSourceOverrideMode");
  return held;
}

std::string Shown(const std::string& word) { return word.empty() ? "(none)" : word; }

// A failure answer that names the boot mode: the BMC will not have it written.
bool NamesBootMode(const net::HttpResponse& response) {
  return response.status >= 400 && response.status <= 499 &&
         response.body.find("BootSourceOverrideMode") != std::string::npos;
}

// The tag without its weak marker: W/"5" becomes "5".
std::string StrongTag(const std::string& etag) {
  if (etag.size() > 2 && (etag[0] == 'W' || etag[0] == 'w') && etag[1] == '/') {
    return etag.substr(2);
  }
  return etag;
}

// The system's settings object as a path under /redfish/v1, "" when none is advertised or
// its link is not a plain path on this BMC (it is never followed elsewhere).
std::string SettingsPath(const Json& system) {
  auto settings = system.find("@Redfish.Settings");
  if (settings == system.end() || !settings->is_object()) return "";
  auto object = settings->find("SettingsObject");
  if (object == settings->end() || !object->is_object()) return "";
  auto id = object->find("@odata.id");
  if (id == object->end() || !id->is_string()) return "";
  const std::string link = id->get<std::string>();
  constexpr std::string_view kRoot = "/redfish/v1/";
  if (!link.starts_with(kRoot) || link.size() > 256 || link.find("..") != std::string::npos ||
      link.find("//") != std::string::npos) {
    return "";
  }
  for (char c : link) {
    const bool plain = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '/' || c == '.' ||
                       c == '_' || c == '-';
    if (!plain) return "";
  }
  return link.substr(kRoot.size() - 1);
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

// Reset types kept from one system resource: more than any BMC lists.
constexpr size_t kMaxResetTypes = 32;

}  // namespace

RedfishManager::RedfishManager(std::shared_ptr<RedfishClient> client, std::string manufacturer,
                               std::unique_ptr<PathGenerator> pathgen)
    : client_(std::move(client)),
      manufacturer_(std::move(manufacturer)),
      pathgen_(std::move(pathgen)) {}

std::shared_ptr<RedfishManager> NewRedfishManager(std::unique_ptr<RedfishClient> client,
                                                  const std::string& manufacturer) {
  auto pathgen = NewPathGenerator(*client, manufacturer);
  return std::make_shared<RedfishManager>(std::move(client), manufacturer, std::move(pathgen));
}

void NewRedfishManagerAsync(std::unique_ptr<RedfishClient> client, const std::string& manufacturer,
                            std::function<void(BMCManagerPtr)> done) {
  // The client must outlive its own request; the completion hands it on to the driver.
  std::shared_ptr<RedfishClient> holder(std::move(client));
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
      {kDescribeDriverKey, "redfish"},
      {"selfID", pathgen_->GetSelfID()},
  };
}

Error RedfishManager::Close() {
  (void)client_->Close();
  return {};
}

std::optional<std::vector<std::string>> RedfishManager::AllowedResetTypes() const {
  std::lock_guard lock(reset_types_mu_);
  return reset_types_;
}

void RedfishManager::learnResetTypes(const Json& system) {
  auto actions = system.find("Actions");
  if (actions == system.end() || !actions->is_object()) return;
  auto reset = actions->find("#ComputerSystem.Reset");
  if (reset == actions->end() || !reset->is_object()) return;
  auto allowed = reset->find("ResetType@Redfish.AllowableValues");
  if (allowed == reset->end() || !allowed->is_array()) return;
  std::vector<std::string> types;
  for (const auto& v : *allowed) {
    if (types.size() >= kMaxResetTypes) break;
    if (v.is_string()) types.push_back(v.get<std::string>().substr(0, 64));
  }
  std::lock_guard lock(reset_types_mu_);
  reset_types_ = std::move(types);
}

Error RedfishManager::checkResetType(const std::string& reset_type) const {
  auto allowed = AllowedResetTypes();
  if (!allowed || std::find(allowed->begin(), allowed->end(), reset_type) != allowed->end()) {
    return {};
  }
  return NewError("Reset type %s is not allowed by the BMC (allowed: %s)", reset_type,
                  JoinWords(*allowed));
}

// The failure of a refused reset when the refusal says more than its status: a type the BMC
// does not allow, or "On" while the system changes its power state. Nothing otherwise.
Error RedfishManager::refusedReset(const std::string& reset_type, int status) {
  if (status == 400) {
    // The refusal may be of the type: the system says which ones it takes.
    if (!AllowedResetTypes()) {
      if (auto [system, get_err] = getSystem(); !get_err) learnResetTypes(system);
    }
    if (Error refused = checkResetType(reset_type)) {
      return NewError("Update power state request got error: %d: %v", status, refused);
    }
  }
  if (status == 409 && reset_type == "On") {
    // Controllers refuse to start a system that is still powering off or on; ordering again
    // once the power state has settled is the caller's call.
    return NewError(
        "Update power state request got error: %d: the BMC refused On while the system "
        "changes its power state; try again once the power state has settled",
        status);
  }
  return {};
}

std::string RedfishManager::settledPowerState() {
  const auto deadline = std::chrono::steady_clock::now() + SettleWait;
  // The BMC has just said the state is changing: the first look is after one pause.
  while (std::chrono::steady_clock::now() + SettlePoll <= deadline) {
    std::this_thread::sleep_for(SettlePoll);
    auto [system, err] = getSystem();
    if (err) return "";
    auto it = system.find("PowerState");
    std::string state = it != system.end() && it->is_string() ? it->get<std::string>() : "";
    if (state != "PoweringOn" && state != "PoweringOff") return state;
  }
  return "";
}

Error RedfishManager::UpdatePowerState(const std::string& reset_type) {
  // No other reset type stands in for the one asked: the caller hears which ones there are.
  if (Error refused = checkResetType(reset_type)) {
    logs::Errorf("%v", refused);
    return refused;
  }
  OrderedJson body = {{"ResetType", reset_type}};
  const std::string action = pathgen_->Systems("Actions/ComputerSystem.Reset");
  auto [response, err] = client_->Post(action, body);
  if (err) return err;
  logs::Infof("Status Code: %d, %s", response.status, response.body);
  if (auto pause = client_->ResendAfter(response)) {
    // A 503 refuses the request without carrying it out, and the BMC asks to be asked
    // later: an order waits what it asks (busy controllers say "Retry in 30 seconds") and
    // sends the same reset once more. Other drivers fail on the 503.
    logs::Infof("%s answered 503 to reset %s: sent again in %d s", client_->Address, reset_type,
                static_cast<int64_t>(std::chrono::ceil<std::chrono::seconds>(*pause).count()));
    std::this_thread::sleep_for(*pause);
    auto again = client_->Post(action, body);
    if (again.err) return again.err;
    response = std::move(again.value);
    logs::Infof("Status Code: %d, %s", response.status, response.body);
  }
  if (response.status == 409 && reset_type == "On") {
    // Controllers refuse to start a system that is still powering off (some for up to a
    // minute): once it reads "Off", the same "On" is asked once more. Nothing was done by
    // the refusal, so asking again repeats no action.
    if (settledPowerState() == kPowerOff) {
      auto again = client_->Post(action, body);
      if (again.err) return again.err;
      response = std::move(again.value);
      logs::Infof("Status Code: %d, %s", response.status, response.body);
    }
  }
  if (Error refused = refusedReset(reset_type, response.status)) return refused;
  // Stricter than Succeeded on purpose: a 203 (Non-Authoritative Information) need not come
  // from the BMC itself, and a power order counts as done only on the BMC's word.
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
Error RedfishManager::PowerOff() { return UpdatePowerState("ForceOff"); }
Error RedfishManager::Shutdown() { return UpdatePowerState("GracefulShutdown"); }
Error RedfishManager::Restart() { return UpdatePowerState("ForceRestart"); }

Error RedfishManager::UpdateNextBootDevice(const std::string& target,
                                           const std::string& boot_mode) {
  BootNotes notes;
  return updateNextBootDevice(target, boot_mode, &notes);
}

Error RedfishManager::verifyBootOverride(const std::string& path, const std::string& target,
                                         const std::string& mode) {
  // Some boards answer 200 and keep nothing, or only part: only what reads back counts.
  auto [response, err] = client_->Get(path);
  if (err) return NewError("Reading back the boot override failed: %v", err);
  auto [resource, decode_err] = DecodeResponse(response);
  if (decode_err) return NewError("Reading back the boot override failed: %v", decode_err);
  const HeldOverride held = HeldOverrideOf(resource);
  const bool mode_kept =
      mode.empty() || mode == "None" || held.mode.empty() || SameWord(held.mode, mode);
  if (SameWord(held.target, target) && SameWord(held.enabled, "Once") && mode_kept) {
    logs::Infof("Boot override read back as set at %s%s: %s, %s, %s", client_->Address,
                RedfishClient::getRedfishPath(path), held.target, held.enabled, Shown(held.mode));
    return {};
  }
  Error not_kept = NewError(
      "The BMC did not keep the boot override (asked %s, Once, %s): it holds "
      "BootSourceOverrideTarget %s, BootSourceOverrideEnabled %s, BootSourceOverrideMode %s",
      target, mode, Shown(held.target), Shown(held.enabled), Shown(held.mode));
  logs::Errorf("%v", not_kept);
  return not_kept;
}

Result<net::HttpResponse> RedfishManager::patchWithTagFallback(const std::string& path,
                                                               const OrderedJson& body,
                                                               const std::string& etag,
                                                               bool send_received) {
  std::vector<std::string> tags;
  if (!etag.empty()) {
    if (send_received) tags.push_back(etag);
    if (StrongTag(etag) != etag) tags.push_back(StrongTag(etag));
  }
  tags.emplace_back();  // no If-Match at all
  Result<net::HttpResponse> last;
  for (const std::string& tag : tags) {
    last = client_->PatchWithHeaders(path, body, IfMatch(tag));
    if (last.err || last.value.status != 412) break;
    logs::Infof("Headers: %+v", last.value.headers);
  }
  return last;
}

Error RedfishManager::updateNextBootDevice(const std::string& target, const std::string& boot_mode,
                                           BootNotes* notes) {
  if (!OneOf(kBootModes, boot_mode)) return NewError("Invalid boot mode %s", boot_mode);
  if (!OneOf(kBootTargets, target)) return NewError("Invalid target device %s", target);

  const OrderedJson body = BootBody(target, boot_mode, true);

  const std::string system_path = pathgen_->Systems("");
  auto [system, err] = client_->Get(system_path);
  if (err) return err;
  if (!Succeeded(system.status)) {
    logs::Errorf("Get system info failed: %d: %s", system.status, system.body);
    return NewError("Update next boot device request got error: %d", system.status);
  }
  logs::Infof("Headers: %+v", system.headers);
  if (auto [doc, doc_err] = DecodeResponse(system); !doc_err) learnResetTypes(doc);
  std::string etag = system.Header("ETag");

  auto [first, patch_err] = client_->PatchWithHeaders(system_path, body, IfMatch(etag));
  if (patch_err) return patch_err;
  if (Succeeded(first.status)) return verifyBootOverride(system_path, target, boot_mode);

  net::HttpResponse failed = std::move(first);
  notes->mode_refused = notes->mode_refused || NamesBootMode(failed);
  if (failed.status == 412 || failed.status == 428) {
    notes->precondition_failed = notes->precondition_failed || failed.status == 412;
    // The BMC wants the entity tag; one more try with the best tag we have.
    logs::Infof("Headers: %+v", failed.headers);
    if (etag.empty()) etag = failed.Header("ETag");
    auto [second, retry_err] = client_->PatchWithHeaders(system_path, body, IfMatch(etag));
    if (retry_err) return retry_err;
    if (Succeeded(second.status)) return verifyBootOverride(system_path, target, boot_mode);
    failed = std::move(second);
    notes->precondition_failed = notes->precondition_failed || failed.status == 412;
  } else if (failed.status >= 400 && failed.status <= 499) {
    // Some BMCs keep the boot settings in a sub-resource of the system.
    const std::string sd_path = pathgen_->Systems("SD");
    auto [sd, sd_err] = client_->Get(sd_path);
    if (sd_err) return sd_err;
    logs::Infof("Headers: %+v", sd.headers);
    auto [third, sd_patch_err] =
        client_->PatchWithHeaders(sd_path, body, IfMatch(sd.Header("ETag")));
    if (sd_patch_err) return sd_patch_err;
    if (Succeeded(third.status)) return verifyBootOverride(sd_path, target, boot_mode);
    failed = std::move(third);
  }
  notes->mode_refused = notes->mode_refused || NamesBootMode(failed);
  logs::Errorf("%d: %s", failed.status, failed.body);
  return NewError("Update next boot device request got error: %d", failed.status);
}

// After both attempts failed, in this order: the system's settings object, where it
// advertises one; the tag as a strong one and then none, where a PATCH was answered 412;
// the override without its mode, only where the BMC already boots in the mode asked.
Error RedfishManager::bootOverrideFallbacks(const std::string& target, const std::string& boot_mode,
                                            const BootNotes& notes, Error last) {
  const std::string system_path = pathgen_->Systems("");
  auto [answer, err] = client_->Get(system_path);
  if (err) return last;
  auto [system, decode_err] = DecodeResponse(answer);
  if (decode_err) return last;
  learnResetTypes(system);
  const std::string etag = answer.Header("ETag");
  const OrderedJson full = BootBody(target, boot_mode, true);

  auto judged = [&](const std::string& path, const Result<net::HttpResponse>& sent,
                    const std::string& mode) -> Error {
    if (sent.err) return sent.err;
    if (Succeeded(sent.value.status)) return verifyBootOverride(path, target, mode);
    logs::Errorf("%d: %s", sent.value.status, sent.value.body);
    return NewError("Update next boot device request got error: %d", sent.value.status);
  };

  if (const std::string settings = SettingsPath(system); !settings.empty()) {
    auto [current, get_err] = client_->Get(settings);
    const std::string tag = get_err ? "" : current.Header("ETag");
    last = judged(settings, patchWithTagFallback(settings, full, tag, true), boot_mode);
    if (!last) return last;
  }
  if (notes.precondition_failed && !etag.empty()) {
    // The tag as received was sent by the attempts.
    last = judged(system_path, patchWithTagFallback(system_path, full, etag, false), boot_mode);
    if (!last) return last;
  }
  const std::string held_mode = HeldOverrideOf(system).mode;
  if (boot_mode != "None" && !SameWord(held_mode, boot_mode)) {
    // Leaving the mode out would boot the server in another mode than asked.
    if (notes.mode_refused) {
      Error refused = NewError(
          "The BMC refuses to write BootSourceOverrideMode and boots in mode %s, not the %s "
          "asked: boot override not set",
          Shown(held_mode), boot_mode);
      logs::Errorf("%v", refused);
      return refused;
    }
    return last;
  }
  return judged(system_path,
                patchWithTagFallback(system_path, BootBody(target, boot_mode, false), etag, true),
                held_mode);
}

Error RedfishManager::restartWithBootDevice(const std::string& first_target,
                                            const std::string& second_target,
                                            const std::string& boot_mode,
                                            const std::function<Error()>& reset) {
  const std::string mode = boot_mode.empty() ? "Legacy" : boot_mode;
  // Vendors disagree on the letter case of the target words: try both.
  BootNotes notes;
  if (Error first = updateNextBootDevice(first_target, mode, &notes)) {
    if (Error second = updateNextBootDevice(second_target, mode, &notes)) {
      // Invalid words send nothing, and nothing follows them.
      if (!OneOf(kBootModes, mode) || !OneOf(kBootTargets, second_target)) return second;
      if (Error fallback = bootOverrideFallbacks(first_target, mode, notes, second)) {
        return fallback;
      }
    }
  }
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

Error RedfishManager::StartFromPxe(const std::string& boot_mode) {
  return restartWithBootDevice("Pxe", "PXE", boot_mode, [this] { return PowerOn(); });
}

Result<std::string> RedfishManager::UpdateVNCPassword(const std::string& password) {
  // The body carries the password: it is never logged.
  OrderedJson body = {{"Password", password}};
  const std::string path = pathgen_->Managers("VncService");
  auto [first, err] = client_->Patch(path, body);
  if (err) return {"", err};
  if (Succeeded(first.status)) return {std::move(first.body), {}};

  net::HttpResponse failed = std::move(first);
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
