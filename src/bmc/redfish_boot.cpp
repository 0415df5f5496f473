// The Redfish driver's one-time boot override: checked against the lists the system
// publishes, written, read back, and the ways around boards that refuse or drop it.

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "base/format.h"
#include "bmc/redfish_links.h"
#include "bmc/redfish_manager.h"
#include "logs/logs.h"

namespace vardel::bmc {

namespace {

constexpr std::array<std::string_view, 7> kBootTargets = {"CD",  "Cd",  "HDD", "Hdd",
                                                          "PXE", "Pxe", "None"};

bool Succeeded(int status) { return status >= 200 && status <= 204; }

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

// `mode` "" leaves the mode out: the system keeps the one it has.
OrderedJson BootBody(const std::string& target, const std::string& mode) {
  OrderedJson boot = OrderedJson::object();
  boot["BootSourceOverrideEnabled"] = "Once";
  boot["BootSourceOverrideTarget"] = target;
  if (!mode.empty()) boot["BootSourceOverrideMode"] = mode;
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

const Json& BootOf(const Json& resource) {
  static const Json kNone = Json::object();
  if (!resource.is_object()) return kNone;
  auto boot = resource.find("Boot");
  return boot != resource.end() && boot->is_object() ? *boot : kNone;
}

HeldOverride HeldOverrideOf(const Json& resource) {
  const Json& boot = BootOf(resource);
  return {WordOf(boot, "BootSourceOverrideEnabled"), WordOf(boot, "BootSourceOverrideTarget"),
          WordOf(boot, "BootSourceOverrideMode")};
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

// The request path of the system's settings object, "" when none is advertised or its link
// leads off the BMC (it is never followed elsewhere).
std::string SettingsPath(const std::string& origin, const Json& system) {
  if (!system.is_object()) return "";
  auto settings = system.find("@Redfish.Settings");
  if (settings == system.end() || !settings->is_object()) return "";
  auto [path, err] = ResolveLink(origin, LinkOf(*settings, "SettingsObject"));
  return err ? "" : path;
}

Error Refusal(std::string text) {
  Error e = Error::Of(ErrorKind::kUnsupported, std::move(text));
  logs::Errorf("%v", e);
  return e;
}

}  // namespace

Error CheckBootWords(const std::vector<std::string>& targets, const std::string& boot_mode) {
  if (!boot_mode.empty() && boot_mode != "UEFI" && boot_mode != "Legacy") {
    return Refusal(Sprintf("Invalid boot mode %s", boot_mode));
  }
  for (const auto& t : targets) {
    if (std::find(kBootTargets.begin(), kBootTargets.end(), t) == kBootTargets.end()) {
      return Refusal(Sprintf("Invalid target device %s", t));
    }
  }
  return {};
}

Task<Error> RedfishManager::setBootOverride(const SystemView& view,
                                            std::vector<std::string> targets, std::string boot_mode,
                                            BootNotes* notes, BootTries tries) {
  const Json& boot = BootOf(view.body);
  // No mode asked: the system keeps the one it reports (none written where it shows none).
  const std::string mode = boot_mode.empty() ? HeldOverrideOf(view.body).mode : boot_mode;
  if (!boot_mode.empty()) {
    auto modes = WordList(boot, "BootSourceOverrideMode@Redfish.AllowableValues");
    if (modes && std::find(modes->begin(), modes->end(), mode) == modes->end()) {
      co_return Refusal(Sprintf("the system allows the boot modes %s, not %s: nothing was sent",
                                JoinWords(*modes), mode));
    }
  }
  if (auto listed = WordList(boot, "BootSourceOverrideTarget@Redfish.AllowableValues")) {
    auto it = std::find_if(listed->begin(), listed->end(),
                           [&](const std::string& w) { return SameWord(w, targets.front()); });
    if (it == listed->end()) {
      co_return Refusal(Sprintf("the system allows the boot targets %s, not %s: nothing was sent",
                                JoinWords(*listed), targets.front()));
    }
    targets = {*it};  // as the system spells it
  }

  Error last = co_await updateNextBootDevice(view, targets.front(), mode, notes);
  if (!last || tries == BootTries::kOne) co_return last;
  // The later attempts read the system again (its tag may have changed).
  const SystemView unread;
  for (size_t i = 1; i < targets.size(); ++i) {
    last = co_await updateNextBootDevice(unread, targets[i], mode, notes);
    if (!last) co_return last;
  }
  co_return co_await bootOverrideFallbacks(view, targets.front(), mode, notes, last);
}

Task<Error> RedfishManager::bootOnly(std::string target, std::string boot_mode) {
  if (Error e = CheckBootWords({target}, boot_mode)) co_return e;
  Result<SystemView> view = co_await readSystemView();
  if (view.err) co_return std::move(view.err);
  BootNotes notes;
  std::vector<std::string> targets = {std::move(target)};
  co_return co_await setBootOverride(view.value, std::move(targets), std::move(boot_mode), &notes,
                                     BootTries::kOne);
}

Error RedfishManager::UpdateNextBootDevice(const std::string& target,
                                           const std::string& boot_mode) {
  return RunBlocking(bootOnly(target, boot_mode));
}

Task<Error> RedfishManager::verifyBootOverride(std::string path, std::string target,
                                               std::string mode) {
  // Some boards answer 200 and keep nothing, or only part: only what reads back counts.
  Result<net::HttpResponse> answer = co_await Send(*client_, "GET", path);
  if (answer.err) co_return NewError("Reading back the boot override failed: %v", answer.err);
  auto [resource, decode_err] = DecodeResponse(answer.value);
  if (decode_err) co_return NewError("Reading back the boot override failed: %v", decode_err);
  const HeldOverride held = HeldOverrideOf(resource);
  const bool mode_kept = mode.empty() || held.mode.empty() || SameWord(held.mode, mode);
  if (SameWord(held.target, target) && SameWord(held.enabled, "Once") && mode_kept) {
    logs::Infof("Boot override read back as set at %s%s: %s, %s, %s", client_->Address, path,
                held.target, held.enabled, Shown(held.mode));
    co_return Error();
  }
  Error not_kept = NewError(
      "The BMC did not keep the boot override (asked %s, Once, %s): it holds "
      "BootSourceOverrideTarget %s, BootSourceOverrideEnabled %s, BootSourceOverrideMode %s",
      target, Shown(mode), Shown(held.target), Shown(held.enabled), Shown(held.mode));
  logs::Errorf("%v", not_kept);
  co_return not_kept;
}

Task<Result<net::HttpResponse>> RedfishManager::patchWithTagFallback(std::string path,
                                                                     OrderedJson body,
                                                                     std::string etag,
                                                                     bool send_received) {
  std::vector<std::string> tags;
  if (!etag.empty()) {
    if (send_received) tags.push_back(etag);
    if (StrongTag(etag) != etag) tags.push_back(StrongTag(etag));
  }
  tags.emplace_back();  // no If-Match at all
  Result<net::HttpResponse> last;
  for (const std::string& tag : tags) {
    last = co_await Send(*client_, "PATCH", path, body, IfMatch(tag));
    if (last.err || last.value.status != 412) break;
    logs::Infof("Headers: %+v", last.value.headers);
  }
  co_return last;
}

// One attempt: the system as `fresh` shows it (read again when it has no path), a PATCH,
// one more with the tag after a 412/428 or on the system's "SD" sub-resource after another
// 4xx, and the read-back.
Task<Error> RedfishManager::updateNextBootDevice(const SystemView& fresh, std::string target,
                                                 std::string boot_mode, BootNotes* notes) {
  const OrderedJson body = BootBody(target, boot_mode);
  const auto system = KnownSystem();
  if (!system) co_return NewError("no computer system known");
  const std::string system_path = system->path;
  std::string etag = fresh.etag;
  if (fresh.path.empty()) {
    Result<net::HttpResponse> got = co_await Send(*client_, "GET", system_path);
    if (got.err) co_return std::move(got.err);
    if (!Succeeded(got.value.status)) {
      logs::Errorf("Get system info failed: %d: %s", got.value.status, got.value.body);
      co_return NewError("Update next boot device request got error: %d", got.value.status);
    }
    logs::Infof("Headers: %+v", got.value.headers);
    etag = got.value.Header("ETag");
  }
  auto judged = [&](const std::string& path, Result<net::HttpResponse>& sent) -> bool {
    if (!sent.err && Succeeded(sent.value.status)) {
      notes->written = path;
      notes->written_target = target;
    }
    return !sent.err && Succeeded(sent.value.status);
  };

  Result<net::HttpResponse> sent =
      co_await Send(*client_, "PATCH", system_path, body, IfMatch(etag));
  if (sent.err) co_return std::move(sent.err);
  if (judged(system_path, sent))
    co_return co_await verifyBootOverride(system_path, target, boot_mode);
  net::HttpResponse failed = std::move(sent.value);
  notes->mode_refused = notes->mode_refused || NamesBootMode(failed);
  if (failed.status == 412 || failed.status == 428) {
    notes->precondition_failed = notes->precondition_failed || failed.status == 412;
    // The BMC wants the entity tag; one more try with the best tag we have.
    logs::Infof("Headers: %+v", failed.headers);
    if (etag.empty()) etag = failed.Header("ETag");
    sent = co_await Send(*client_, "PATCH", system_path, body, IfMatch(etag));
    if (sent.err) co_return std::move(sent.err);
    if (judged(system_path, sent))
      co_return co_await verifyBootOverride(system_path, target, boot_mode);
    failed = std::move(sent.value);
    notes->precondition_failed = notes->precondition_failed || failed.status == 412;
  } else if (failed.status >= 400 && failed.status <= 499) {
    // Some BMCs keep the boot settings in a sub-resource of the system.
    const std::string sd_path = system_path + "/SD";
    Result<net::HttpResponse> sd = co_await Send(*client_, "GET", sd_path);
    if (sd.err) co_return std::move(sd.err);
    logs::Infof("Headers: %+v", sd.value.headers);
    sent = co_await Send(*client_, "PATCH", sd_path, body, IfMatch(sd.value.Header("ETag")));
    if (sent.err) co_return std::move(sent.err);
    if (judged(sd_path, sent)) co_return co_await verifyBootOverride(sd_path, target, boot_mode);
    failed = std::move(sent.value);
  }
  notes->mode_refused = notes->mode_refused || NamesBootMode(failed);
  logs::Errorf("%d: %s", failed.status, failed.body);
  co_return NewError("Update next boot device request got error: %d", failed.status);
}

// After both attempts failed, in this order: the system's settings object, where it
// advertises one; the tag as a strong one and then none, where a PATCH was answered 412;
// the override without its mode, only where the BMC already boots in the mode asked.
Task<Error> RedfishManager::bootOverrideFallbacks(const SystemView& view, std::string target,
                                                  std::string boot_mode, BootNotes* notes,
                                                  Error last) {
  Result<net::HttpResponse> answer = co_await Send(*client_, "GET", view.path);
  if (answer.err) co_return last;
  auto [system, decode_err] = DecodeResponse(answer.value);
  if (decode_err) co_return last;
  const std::string etag = answer.value.Header("ETag");
  const OrderedJson full = BootBody(target, boot_mode);

  auto judged = [&](const std::string& path, Result<net::HttpResponse> sent,
                    std::string mode) -> Task<Error> {
    if (sent.err) co_return std::move(sent.err);
    if (Succeeded(sent.value.status)) {
      notes->written = path;
      notes->written_target = target;
      co_return co_await verifyBootOverride(path, target, mode);
    }
    logs::Errorf("%d: %s", sent.value.status, sent.value.body);
    co_return NewError("Update next boot device request got error: %d", sent.value.status);
  };

  if (const std::string settings = SettingsPath(client_->Address, system); !settings.empty()) {
    Result<net::HttpResponse> current = co_await Send(*client_, "GET", settings);
    const std::string tag = current.err ? "" : current.value.Header("ETag");
    Result<net::HttpResponse> sent = co_await patchWithTagFallback(settings, full, tag, true);
    last = co_await judged(settings, std::move(sent), boot_mode);
    if (!last) co_return last;
  }
  if (notes->precondition_failed && !etag.empty()) {
    // The tag as received was sent by the attempts.
    Result<net::HttpResponse> sent = co_await patchWithTagFallback(view.path, full, etag, false);
    last = co_await judged(view.path, std::move(sent), boot_mode);
    if (!last) co_return last;
  }
  const std::string held_mode = HeldOverrideOf(system).mode;
  if (!boot_mode.empty() && !SameWord(held_mode, boot_mode)) {
    // Leaving the mode out would boot the server in another mode than asked.
    if (notes->mode_refused) {
      co_return Refusal(Sprintf(
          "The BMC refuses to write BootSourceOverrideMode and boots in mode %s, not the %s "
          "asked: boot override not set",
          Shown(held_mode), boot_mode));
    }
    co_return last;
  }
  const OrderedJson bare = BootBody(target, "");
  Result<net::HttpResponse> sent = co_await patchWithTagFallback(view.path, bare, etag, true);
  co_return co_await judged(view.path, std::move(sent), held_mode);
}

Task<std::string> RedfishManager::restoreBootOverride(const SystemView& before, BootNotes notes) {
  const std::string written = notes.written;
  const HeldOverride held = HeldOverrideOf(before.body);
  OrderedJson boot = OrderedJson::object();
  boot["BootSourceOverrideEnabled"] = held.enabled.empty() ? "Disabled" : held.enabled;
  if (!held.target.empty()) boot["BootSourceOverrideTarget"] = held.target;
  if (!held.mode.empty()) boot["BootSourceOverrideMode"] = held.mode;
  OrderedJson body = OrderedJson::object();
  body["Boot"] = boot;
  Result<net::HttpResponse> current = co_await Send(*client_, "GET", written);
  const std::string tag = current.err ? "" : current.value.Header("ETag");
  const HeldOverride now = current.err ? HeldOverride{} : HeldOverrideOf([&] {
    auto decoded = DecodeResponse(current.value);
    return decoded.err ? Json::object() : decoded.value;
  }());
  Result<net::HttpResponse> sent = co_await patchWithTagFallback(written, body, tag, true);
  if (!sent.err && Succeeded(sent.value.status)) {
    co_return Sprintf("the boot device was restored (BootSourceOverrideTarget %s, %s)",
                      Shown(held.target), Shown(held.enabled));
  }
  // What the BMC shows, or, when it could not be read, what was written.
  const bool seen = !now.target.empty();
  co_return Sprintf("the boot override is still set (BootSourceOverrideTarget %s, %s)",
                    seen ? now.target : notes.written_target, seen ? Shown(now.enabled) : "Once");
}

}  // namespace vardel::bmc
