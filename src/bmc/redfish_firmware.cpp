// The firmware of the inventory: the system's BIOS, its manager's firmware, and the members
// of the update service's FirmwareInventory.

#include <algorithm>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/format.h"
#include "bmc/redfish_decode.h"
#include "bmc/redfish_links.h"
#include "bmc/redfish_manager.h"
#include "bmc/redfish_walk.h"

namespace vardel::bmc {

namespace {

constexpr const char* kServiceRootPath = "/redfish/v1";
// A component name or version longer than this is cut: real ones are a few words.
constexpr size_t kMaxFirmwareWordBytes = 128;

// Steps back from byte 128 to the start of the character it falls in, so the result may be up to
// three bytes shorter for valid UTF-8.
std::string Cut(std::string text) {
  if (text.size() <= kMaxFirmwareWordBytes) return text;
  size_t end = kMaxFirmwareWordBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

FirmwareInfo FirmwareFrom(const Json& member) {
  FirmwareInfo f;
  f.Name = Cut(MapGetGeneric(member, "Name"));
  if (f.Name.empty()) f.Name = Cut(MapGetGeneric(member, "Id"));
  f.Version = Cut(MapGetGeneric(member, "Version"));
  auto it = member.is_object() ? member.find("Updateable") : member.end();
  // Only a boolean true counts; a missing member or the string "true" reads as not updateable.
  f.Updateable = it != member.end() && it->is_boolean() && it->get<bool>();
  return f;
}

// Gives three outcomes: a path, an error, or an empty path without an error when the BMC names no
// update service. InventoryMembers treats the last as an empty inventory.
Task<Result<std::string>> UpdateServicePath(RedfishClient& client, const ServiceSystem& system) {
  std::string link;
  // A value that is set but empty is already an answer: it means no service, and the root is not
  // fetched. Only an unset value costs the extra GET.
  if (system.update_service) {
    link = *system.update_service;
  } else {
    Result<Json> root = co_await GetResource(client, kServiceRootPath);
    if (root.err) co_return Result<std::string>{"", std::move(root.err)};
    link = LinkOf(root.value, "UpdateService");
  }
  if (link.empty()) co_return Result<std::string>{"", {}};
  co_return ResolveLink(client.Address, link);
}

// The FirmwareInventory members, all or none.
Task<Error> InventoryMembers(RedfishClient& client, const ServiceSystem& system,
                             std::vector<FirmwareInfo>* out) {
  auto [service_path, err] = co_await UpdateServicePath(client, system);
  // With an empty path err holds no error, so this one return covers both failure and nothing to
  // list.
  if (err || service_path.empty()) co_return err;
  Result<Json> service = co_await GetResource(client, service_path);
  if (service.err) co_return std::move(service.err);
  const std::string link = LinkOf(service.value, "FirmwareInventory");
  if (link.empty()) co_return Error();
  auto [inventory_path, link_err] = ResolveLink(client.Address, link);
  if (link_err) co_return link_err;
  size_t bytes = 0;
  co_return co_await ForEachMember(client, inventory_path, system.expand, true,
                                   [out, &bytes](const Json& member) {
                                     FirmwareInfo f = FirmwareFrom(member);
                                     if (f.Version.empty())
                                       return Error();  // a slot without firmware to show
                                     // The size is measured on the marshalled JSON and summed over
                                     // the members, and the limit is checked before the push.
                                     // bytes lives in this coroutine's frame, so the lambda's
                                     // reference stays valid across the waits.
                                     bytes += JsonMarshal(ToJson(f)).size();
                                     if (bytes > kMaxInventoryBytes) return InventoryTooLarge();
                                     out->push_back(std::move(f));
                                     return Error();
                                   });
}

}  // namespace

// Ordinary read failures go into notes and the remaining sources are still tried. Returned errors
// are an oversized inventory or a refusal by the builder, so the caller must check both places.
Task<Error> ReadFirmware(RedfishClient& client, const ServiceSystem& system,
                         const Json& system_body, InventoryBuilder* builder,
                         InventoryNotes* notes) {
  auto note = [notes](Error e) {
    // The first failure is kept: if the manager and then the inventory cannot be read, the note
    // tells of the manager.
    if (!notes->firmware) notes->firmware = std::move(e);
  };
  // The system's and the manager's own words, left out where a FirmwareInventory member
  // names the same component at the same version (it also says whether it is updateable).
  std::vector<FirmwareInfo> own;
  if (std::string bios = Cut(MapGetGeneric(system_body, "BiosVersion")); !bios.empty()) {
    own.push_back({"BIOS", std::move(bios), false});
  }
  const Json links = system_body.is_object() && system_body.contains("Links") ? system_body["Links"]
                                                                              : Json::object();
  if (std::string manager = FirstLinkOf(links, "ManagedBy"); !manager.empty()) {
    auto [path, err] = ResolveLink(client.Address, manager);
    // Starts out with the link's error, so an unusable link and a failed GET are both noted by the
    // same branch below.
    Result<Json> read{Json::object(), err};
    if (!err) read = co_await GetResource(client, path);
    if (read.err) {
      note(std::move(read.err));
    } else if (std::string version = Cut(MapGetGeneric(read.value, "FirmwareVersion"));
               !version.empty()) {
      own.push_back({"BMC", std::move(version), false});
    }
  }
  std::vector<FirmwareInfo> members;
  if (Error e = co_await InventoryMembers(client, system, &members)) {
    // Tested before the note, since an oversized inventory must end the read and not pass as a
    // missing part.
    if (e.oversized()) co_return e;
    note(std::move(e));
    // Members may have been added before the failure. Left in, they would give a partial list and
    // could push out the BIOS or BMC entry below.
    members.clear();
  }
  for (FirmwareInfo& f : own) {
    // The name need only contain the short one, in any case, but the version must be equal.
    // "System BIOS" at 1.2 replaces the own "BIOS" at 1.2; at 1.3 both are kept.
    const bool listed = std::any_of(members.begin(), members.end(), [&f](const FirmwareInfo& m) {
      return m.Version == f.Version && ToLower(m.Name).find(ToLower(f.Name)) != std::string::npos;
    });
    if (listed) continue;
    if (Error e = builder->AddFirmware(std::move(f))) co_return e;
  }
  for (FirmwareInfo& f : members) {
    if (Error e = builder->AddFirmware(std::move(f))) co_return e;
  }
  co_return Error();
}

}  // namespace vardel::bmc
