// The Redfish driver's orders: what the system publishes is read and checked before the
// first write; a reset, after a boot override where the order asks for one.

#include <algorithm>

#include "base/format.h"
#include "bmc/redfish_links.h"
#include "bmc/redfish_manager.h"
#include "logs/logs.h"

namespace vardel::bmc {

namespace {

bool Listed(const std::vector<std::string>& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

const Json* MemberObject(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

// The reset types an action's @Redfish.ActionInfo lists for its ResetType parameter.
std::optional<std::vector<std::string>> ResetTypesOfActionInfo(const Json& info) {
  auto params = info.find("Parameters");
  if (!info.is_object() || params == info.end() || !params->is_array()) return std::nullopt;
  size_t looked = 0;
  for (const auto& p : *params) {
    if (++looked > kMaxAllowableValues) break;
    if (p.is_object() && WordOf(p, "Name") == "ResetType") return WordList(p, "AllowableValues");
  }
  return std::nullopt;
}

}  // namespace

Task<Result<RedfishManager::SystemView>> RedfishManager::readSystemView() {
  using Out = Result<SystemView>;
  auto [system, err] = co_await chosenSystem();
  if (err) co_return Out{{}, err};
  Result<net::HttpResponse> answer = co_await Send(*client_, "GET", system.path);
  if (answer.err) co_return Out{{}, std::move(answer.err)};
  const int status = answer.value.status;
  if (status < 200 || status > 204) {
    logs::Errorf("Get system info failed: %d: %s", status, answer.value.body);
    co_return Out{
        {},
        Error::Of(ErrorKind::kHttpStatus,
                  Sprintf("Get system info got error: %d (GET %s)", status, system.path))};
  }
  logs::Infof("Headers: %+v", answer.value.headers);
  // An empty answer shows nothing: no action, no lists, no override held. A body that
  // cannot be read (garbage, too many values) fails the order.
  Result<Json> decoded = DecodeResponse(answer.value);
  if (decoded.err && !answer.value.body.empty()) {
    co_return Out{{}, NamingPath(decoded.err, system.path)};
  }
  if (decoded.err) decoded.value = Json::object();
  SystemView view;
  view.path = system.path;
  view.body = std::move(decoded.value);
  view.etag = answer.value.Header("ETag");
  const Json* actions = MemberObject(view.body, "Actions");
  const Json* action =
      actions != nullptr ? MemberObject(*actions, "#ComputerSystem.Reset") : nullptr;
  if (action == nullptr) co_return Out{std::move(view), {}};
  std::string target = MapGetGeneric(*action, "target");
  if (target.empty()) target = view.path + "/Actions/ComputerSystem.Reset";
  auto [resolved, link_err] = ResolveLink(client_->Address, target);
  if (link_err) co_return Out{{}, link_err};
  view.reset_target = resolved;
  view.reset_types = WordList(*action, "ResetType@Redfish.AllowableValues");
  if (!view.reset_types) {
    if (std::string info = MapGetGeneric(*action, "@Redfish.ActionInfo"); !info.empty()) {
      auto [info_path, info_err] = ResolveLink(client_->Address, info);
      if (info_err) co_return Out{{}, info_err};
      Result<Json> read = co_await GetResource(*client_, info_path);
      if (read.err) co_return Out{{}, std::move(read.err)};
      view.reset_types = ResetTypesOfActionInfo(read.value);
    }
  }
  co_return Out{std::move(view), {}};
}

Task<Error> RedfishManager::order(std::string reset_type, std::vector<std::string> targets,
                                  std::string boot_mode) {
  // Words no system takes send nothing, not even the read.
  if (Error e = CheckBootWords(targets, boot_mode)) co_return e;
  auto [view, err] = co_await readSystemView();
  if (err) co_return err;
  const char* unset = targets.empty() ? "" : "; the boot override was not set";
  // No other reset type stands in for the one asked: the caller hears which ones there are.
  if (view.reset_target.empty()) {
    Error none = Error::Of(ErrorKind::kUnsupported,
                           Sprintf("the system at %s%s has no reset action: %s not sent%s",
                                   client_->Address, view.path, reset_type, unset));
    logs::Errorf("%v", none);
    co_return none;
  }
  if (view.reset_types && !Listed(*view.reset_types, reset_type)) {
    Error refused = Error::Of(ErrorKind::kUnsupported,
                              Sprintf("Reset type %s is not allowed by the BMC (allowed: %s)%s",
                                      reset_type, JoinWords(*view.reset_types), unset));
    logs::Errorf("%v", refused);
    co_return refused;
  }
  if (targets.empty()) co_return co_await reset(view, reset_type);

  BootNotes notes;
  if (Error e = co_await setBootOverride(view, targets, boot_mode, &notes, BootTries::kAll))
    co_return e;
  Error failed = co_await reset(view, reset_type);
  if (!failed || notes.written.empty()) co_return failed;
  // The override would make the next ordinary start boot from it: it goes back.
  const std::string restored = co_await restoreBootOverride(view, notes);
  Error told = Error::Of(failed.kind(), failed.message() + "; " + restored);
  logs::Errorf("%v", told);
  co_return told;
}

Task<std::string> RedfishManager::settledPowerState(std::string path) {
  WaitClock& waits = clock();
  const auto deadline = waits.Now() + SettleWait;
  // The BMC has just said the state is changing: the first look is after one pause.
  while (waits.Now() + SettlePoll <= deadline) {
    co_await Pause(waits, SettlePoll);
    Result<Json> system = co_await GetResource(*client_, path);
    if (system.err) co_return "";
    const std::string state = MapGetGeneric(system.value, "PowerState");
    if (state != "PoweringOn" && state != "PoweringOff") co_return state;
  }
  co_return "";
}

Task<Error> RedfishManager::reset(const SystemView& view, std::string reset_type) {
  const OrderedJson body = {{"ResetType", reset_type}};
  const std::string action = view.reset_target;
  Result<net::HttpResponse> sent = co_await Send(*client_, "POST", action, body);
  if (sent.err) co_return std::move(sent.err);
  logs::Infof("Status Code: %d, %s", sent.value.status, sent.value.body);
  if (auto pause = client_->ResendAfter(sent.value)) {
    // A 503 refuses the request without carrying it out, and the BMC asks to be asked
    // later: an order waits what it asks (busy controllers say "Retry in 30 seconds") and
    // sends the same reset once more. Other drivers fail on the 503.
    logs::Infof("%s answered 503 to reset %s: sent again in %d s", client_->Address, reset_type,
                static_cast<int64_t>(std::chrono::ceil<std::chrono::seconds>(*pause).count()));
    co_await Pause(clock(), *pause);
    sent = co_await Send(*client_, "POST", action, body);
    if (sent.err) co_return std::move(sent.err);
    logs::Infof("Status Code: %d, %s", sent.value.status, sent.value.body);
  }
  if (sent.value.status == 409 && reset_type == "On") {
    // Controllers refuse to start a system that is still powering off (some for up to a
    // minute): once it reads "Off", the same "On" is asked once more. Nothing was done by
    // the refusal, so asking again repeats no action.
    if (co_await settledPowerState(view.path) == kPowerOff) {
      sent = co_await Send(*client_, "POST", action, body);
      if (sent.err) co_return std::move(sent.err);
      logs::Infof("Status Code: %d, %s", sent.value.status, sent.value.body);
    }
  }
  const int status = sent.value.status;
  if (status == 409 && reset_type == "On") {
    co_return NewError(
        "Update power state request got error: %d: the BMC refused On while the system "
        "changes its power state; try again once the power state has settled",
        status);
  }
  // Stricter than a 2xx on purpose: a 203 (Non-Authoritative Information) need not come
  // from the BMC itself, and a power order counts as done only on the BMC's word.
  switch (status) {
    case 200:
    case 201:
    case 202:
    case 204:
      co_return Error();
    default:
      co_return Error::Of(ErrorKind::kHttpStatus,
                          Sprintf("Update power state request got error: %d", status));
  }
}

Error RedfishManager::UpdatePowerState(const std::string& reset_type) {
  return RunBlocking(order(reset_type, {}, ""));
}

Error RedfishManager::PowerOn() { return UpdatePowerState("On"); }
Error RedfishManager::PowerOff() { return UpdatePowerState("ForceOff"); }
Error RedfishManager::Shutdown() { return UpdatePowerState("GracefulShutdown"); }
Error RedfishManager::Restart() { return UpdatePowerState("ForceRestart"); }

// Vendors disagree on the letter case of the target words: both are tried, unless the
// system lists the ones it takes.
Error RedfishManager::RestartFromHDD(const std::string& boot_mode) {
  return RunBlocking(order("ForceRestart", {"Hdd", "HDD"}, boot_mode));
}

Error RedfishManager::RestartFromPxe(const std::string& boot_mode) {
  return RunBlocking(order("ForceRestart", {"Pxe", "PXE"}, boot_mode));
}

Error RedfishManager::RestartFromCD(const std::string& boot_mode) {
  return RunBlocking(order("ForceRestart", {"Cd", "CD"}, boot_mode));
}

Error RedfishManager::StartFromPxe(const std::string& boot_mode) {
  return RunBlocking(order("On", {"Pxe", "PXE"}, boot_mode));
}

}  // namespace vardel::bmc
