#pragma once

// The requests of the Redfish health reading, shared by its system half (drives, network
// links: redfish_health.cpp) and its chassis half (redfish_health_chassis.cpp): resources
// followed through their links, the bodies an expanded answer already carried taken as
// they came, every request counted. One request at a time.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "bmc/redfish_client.h"
#include "bmc/redfish_health_decode.h"
#include "bmc/redfish_task.h"
#include "bmc/redfish_walk.h"

namespace vardel::bmc::health_walk {

// Chassis read per system: far above the enclosures, boards and sleds of any real one.
inline constexpr size_t kMaxChassis = 32;

struct Walk {
  RedfishClient& client;
  ServiceSystem system;
  HealthCollector out;
};

// A linked resource: `given` false when the holder names no such link (an empty list, not a
// failure).
struct Linked {
  bool given = false;
  Json body;
  bool embedded = false;  // carried by the holder's (expanded) answer, not read on its own
};

// GET of a request path (with `levels` of $expand when the service advertises it and
// levels > 0; an expanded answer that fails is asked again without), counted.
Task<Result<Json>> Read(Walk& w, std::string path, int levels);
// holder[key]: the body the answer carried when it was expanded, else read from its link
// (refused when it leads off the BMC). {} for a link given with no "@odata.id".
Task<Result<Linked>> Follow(Walk& w, const Json& holder, std::string key, int levels);
// The members of a collection read to its last page. `records`: at most as many as the
// report still has room for, those listed past that counted as dropped and never read;
// else at most kMaxCollectionMembers. `reask`: a page that lists its members without their
// bodies is asked once more with $expand (for a collection an answer carried too shallow).
Task<Result<std::vector<Json>>> Members(Walk& w, const Json& collection, bool records, bool reask);
// The same for an array of links (a Storage's "Drives").
Task<Result<std::vector<Json>>> LinkedArray(Walk& w, const Json& holder, std::string key);

// The "@odata.id" of a body ("" when it has none).
std::string SelfLink(const Json& body);

// The chassis at `path`: its status, both thermal/power schemas where linked.
Task<Error> ReadChassis(Walk& w, std::string path);

}  // namespace vardel::bmc::health_walk
