#pragma once

// The reading path of the Redfish driver: the service root, the computer system chosen
// among those the BMC serves, and collections read to their end through the links the
// service gives. Every step is a coroutine over the BMC event loop (bmc/redfish_task.h).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "bmc/redfish_client.h"
#include "bmc/redfish_task.h"
#include "bmc/server_info.h"

namespace vardel::bmc {

// Pages followed per collection (Members@odata.nextLink): a real collection has one or a few.
inline constexpr size_t kMaxCollectionPages = 64;
// The query that asks a collection for its members' bodies in the same answer.
inline constexpr const char* kExpandQuery = "$expand=.($levels=1)";

// The computer system a driver acts on, as the BMC linked it.
struct ServiceSystem {
  std::string path;     // its request path on the BMC
  std::string id;       // its "Id" (or the last segment of its link when the body was not read)
  size_t others = 0;    // the other systems the BMC serves
  bool expand = false;  // the service root advertises $expand
  // The deepest $expand levels the service root advertises (MaxLevels; 1 when it names none).
  int expand_levels = 1;
  // The service root's UpdateService link ("" without one); nothing while the root was not
  // read (a system known without discovery: each inventory then reads the root).
  std::optional<std::string> update_service;
};

// The error with the request path it came from, its kind and flags kept.
Error NamingPath(const Error& err, const std::string& path);
// GET of a request path, decoded; a failure names the path.
Task<Result<Json>> GetResource(RedfishClient& client, std::string path);

// Whether a service root advertises ProtocolFeaturesSupported.ExpandQuery with levels.
bool ExpandAdvertised(const Json& root);
// ProtocolFeaturesSupported.ExpandQuery.MaxLevels, between 1 and 6 (1 when not given).
int ExpandLevels(const Json& root);
// `path` with `query` added to whatever query it has.
std::string WithQuery(const std::string& path, std::string_view query);

// Each member of the collection at `path`, to its last page (at most kMaxCollectionPages
// pages and kMaxCollectionMembers members; a page linked twice is refused). With `expand`
// the collection is asked with kExpandQuery first; a failed expanded answer is read again
// without it. `each` gets the member's body: the one the answer carried, or, with
// `fetch`, the one read from its link (a member without a link reads as {}); without
// `fetch`, the member object as listed. The first error of either ends the walk.
Task<Error> ForEachMember(RedfishClient& client, std::string path, bool expand, bool fetch,
                          std::function<Error(const Json&)> each);

// The service root and the system to act on: the first one whose SystemType is not virtual
// (the first of all when every one is). "the BMC at ... serves no computer system" when it
// lists none.
Task<Result<ServiceSystem>> DiscoverSystem(RedfishClient& client);

// What an inventory read learnt besides the inventory.
struct InventoryNotes {
  Error firmware;  // why the firmware list is short (the inventory stands without it)
};

class InventoryBuilder;
// The firmware of the system whose resource is `system_body`: its BiosVersion ("BIOS"), its
// manager's FirmwareVersion ("BMC"), and the members of UpdateService/FirmwareInventory. A
// service without UpdateService gives no members; a resource of these that fails leaves its
// part out (noted in `notes`) and fails nothing, except an inventory grown past its bound.
Task<Error> ReadFirmware(RedfishClient& client, const ServiceSystem& system,
                         const Json& system_body, InventoryBuilder* builder, InventoryNotes* notes);

// The inventory of the system at `system.path`: identity (from its first chassis where the
// system leaves it empty), power state, each collection of the walk, and the firmware.
Task<Result<std::unique_ptr<ServerInfo>>> ReadInventory(RedfishClient& client, ServiceSystem system,
                                                        InventoryNotes* notes = nullptr);

}  // namespace vardel::bmc
