// The Redfish health reading: the system's status, its chassis (redfish_health_chassis.cpp),
// the drives under its Storage and its EthernetInterfaces, one request after another.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "bmc/redfish_health_decode.h"
#include "bmc/redfish_health_walk.h"
#include "bmc/redfish_links.h"
#include "bmc/redfish_manager.h"

namespace vardel::bmc {

namespace health_walk {

namespace {

// Starting point of the fallback in ChassisPaths, read when the system object yields no usable
// chassis link.
constexpr const char* kServiceRoot = "/redfish/v1";

// Whether an object came with its body (more than its link and type annotations).
bool HasBody(const Json& object) {
  // A null, a string or an array has no body, so callers go on to look for a link and find none
  // there either.
  if (!object.is_object()) return false;
  // NOLINTNEXTLINE(readability-use-anyofallof): the keys are only seen through items()
  for (const auto& [key, value] : object.items()) {
    if (!key.starts_with("@odata.")) return true;
  }
  return false;
}

// ExpandQuery(2) gives "$expand=.($levels=2)".
std::string ExpandQuery(int levels) { return Sprintf("$expand=.($levels=%d)", levels); }

// The members array of a collection page (nullptr when it has none).
const Json* MembersOf(const Json& page) {
  if (!page.is_object()) return nullptr;
  auto it = page.find("Members");
  // The pointer leads into the page itself, so it is valid only until that page is destroyed or
  // assigned over.
  return it != page.end() && it->is_array() ? &*it : nullptr;
}

// Judges the page by its first member. A page that mixes both forms is still read correctly,
// because Members checks each entry again. An empty list is not bare, so it causes no second
// request.
bool BareMembers(const Json& page) {
  const Json* members = MembersOf(page);
  return members != nullptr && !members->empty() && !HasBody(members->front());
}

}  // namespace

// An empty string stands for "no link" throughout the walk: a missing, null or non-string
// @odata.id all end up here as "".
std::string SelfLink(const Json& body) {
  if (!body.is_object()) return "";
  auto it = body.find("@odata.id");
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// Reads one resource with as many levels below it as the service can expand. The wish is capped
// first: 4 levels against expand_levels of 2 asks for 2, and 0 goes straight to the plain read.
// Callers therefore can't count on the depth they asked for and must go through Follow and
// Members, which fetch whatever is still a bare link.
Task<Result<Json>> Read(Walk& w, std::string path, int levels) {
  levels = std::min(levels, w.system.expand_levels);
  if (w.system.expand && levels > 0) {
    ++w.out.report().requests;
    Result<Json> expanded = co_await GetResource(w.client, WithQuery(path, ExpandQuery(levels)));
    // Some controllers advertise $expand and fail it: the plain resource then.
    if (!expanded.err) co_return expanded;
  }
  // Counted apart from the failed expansion above, so a resource that needed both attempts adds
  // two to the request total.
  ++w.out.report().requests;
  co_return co_await GetResource(w.client, path);
}

// Gets the resource that holder[key] refers to, from the holder itself or by a request. A missing
// key, a non-object or an object without a link gives an empty Linked and no error, which lets
// callers skip optional resources by testing given. A link that can't be resolved or read is an
// error.
Task<Result<Linked>> Follow(Walk& w, const Json& holder, std::string key, int levels) {
  using Out = Result<Linked>;
  if (!holder.is_object()) co_return Out{};
  auto it = holder.find(key);
  if (it == holder.end() || !it->is_object()) co_return Out{};
  // The last field marks a body that came inside the holder. Callers hand it to Members as reask,
  // since an expansion that ran out of levels may have left such a collection with bare links.
  if (HasBody(*it)) co_return Out{Linked{true, *it, true}, {}};
  const std::string link = SelfLink(*it);
  if (link.empty()) co_return Out{};
  auto [path, link_err] = ResolveLink(w.client.Address, link);
  if (link_err) co_return Out{{}, link_err};
  Result<Json> body = co_await Read(w, path, levels);
  if (body.err) co_return Out{{}, std::move(body.err)};
  co_return Out{Linked{true, std::move(body.value), false}, {}};
}

// Collects the member bodies of a collection across its pages, from inline bodies or one read per
// link. The result is complete or an error: one member that fails to resolve or read discards
// those already gathered.
Task<Result<std::vector<Json>>> Members(Walk& w, const Json& collection, bool records, bool reask) {
  using Out = Result<std::vector<Json>>;
  std::vector<Json> out;
  // Taken once, before the caller adds anything, so callers must store one result before asking
  // for the next. With records set, the members will take up places in the report and the surplus
  // is counted as dropped; otherwise a fixed cap applies and the surplus is skipped silently.
  const size_t room = records ? w.out.Room() : kMaxCollectionMembers;
  Json page = collection;
  // An answer that listed the members without their bodies is asked once for them all.
  if (reask && BareMembers(page) && w.system.expand && !SelfLink(page).empty()) {
    // One request here can replace one per member: 40 bare links become a single read. If the
    // service fails the expansion, Read returns the plain page and the loop below follows the
    // links singly.
    auto [path, link_err] = ResolveLink(w.client.Address, SelfLink(page));
    if (link_err) co_return Out{{}, link_err};
    Result<Json> expanded = co_await Read(w, path, 1);
    if (expanded.err) co_return Out{{}, std::move(expanded.err)};
    page = std::move(expanded.value);
  }
  // Remembers the pages visited, so that a next link leading back to one of them ends the walk
  // instead of looping.
  std::set<std::string> seen = {SelfLink(collection)};
  for (size_t pages = 1;; ++pages) {
    if (const Json* members = MembersOf(page)) {
      for (const Json& member : *members) {
        if (!member.is_object()) continue;
        // Past the cap nothing more is fetched for members, but the loop goes on so that the
        // dropped count covers the rest. With room for 10 and 12 objects listed, 10 are kept and 2
        // counted.
        if (out.size() >= room) {
          if (records) w.out.CountDropped(1);
          continue;
        }
        if (HasBody(member)) {
          out.push_back(member);
          continue;
        }
        const std::string link = SelfLink(member);
        if (link.empty()) continue;
        auto [path, link_err] = ResolveLink(w.client.Address, link);
        if (link_err) co_return Out{{}, link_err};
        Result<Json> body = co_await Read(w, path, 0);
        if (body.err) co_return Out{{}, std::move(body.err)};
        out.push_back(std::move(body.value));
      }
    }
    const std::string next = MapGetGeneric(page, "Members@odata.nextLink");
    if (next.empty()) co_return Out{std::move(out), {}};
    auto [next_path, next_err] = ResolveLink(w.client.Address, next);
    if (next_err) co_return Out{{}, next_err};
    // Tested after the page's members were taken and a further page was announced, so a collection
    // of exactly kMaxCollectionPages pages still succeeds.
    if (!seen.insert(next_path).second || pages == kMaxCollectionPages) {
      co_return Out{
          {},
          Error::Of(ErrorKind::kDecode, Sprintf("the collection at %s pages without end (at %s)",
                                                SelfLink(collection).substr(0, 256), next_path))};
    }
    // Later pages are read without expansion; members listed there as bare links cost one read
    // each.
    Result<Json> read = co_await Read(w, next_path, 0);
    if (read.err) co_return Out{{}, std::move(read.err)};
    page = std::move(read.value);
  }
}

// Wraps an inline array of links as a one-page collection, so that Members applies the same cap,
// dropped count and link following to it. The wrapper has no link of its own, so there is nothing
// to ask again. A missing or non-array key gives an empty list.
Task<Result<std::vector<Json>>> LinkedArray(Walk& w, const Json& holder, std::string key) {
  Json listing = Json::object();
  if (holder.is_object()) {
    auto it = holder.find(key);
    if (it != holder.end() && it->is_array()) listing["Members"] = *it;
  }
  co_return co_await Members(w, listing, true, false);
}

namespace {

// The chassis the system links, else those of the service's Chassis collection.
Task<Result<std::vector<std::string>>> ChassisPaths(Walk& w, const Json& system) {
  using Out = Result<std::vector<std::string>>;
  // Links are gathered as written and resolved together at the end, whichever source they came
  // from.
  std::vector<std::string> links;
  if (system.is_object() && system.contains("Links") && system["Links"].is_object()) {
    const Json& held = system["Links"];
    auto it = held.find("Chassis");
    if (it != held.end() && it->is_array()) {
      for (const Json& c : *it) {
        if (std::string link = SelfLink(c); !link.empty()) links.push_back(std::move(link));
      }
    }
  }
  // Also taken when the system has a Chassis array but none of its entries carries a link.
  if (links.empty()) {
    Result<Json> root = co_await Read(w, kServiceRoot, 0);
    if (root.err) co_return Out{{}, std::move(root.err)};
    Result<Linked> all = co_await Follow(w, root.value, "Chassis", 0);
    if (all.err) co_return Out{{}, std::move(all.err)};
    if (const Json* members = MembersOf(all.value.body)) {
      for (const Json& m : *members) {
        if (std::string link = SelfLink(m); !link.empty()) links.push_back(std::move(link));
      }
    }
  }
  std::vector<std::string> paths;
  for (const std::string& link : links) {
    // Repeats are removed after resolving and don't use up the limit: links A, A, B give two
    // paths. The first occurrence sets the order in which the chassis are read.
    if (paths.size() == kMaxChassis) break;
    auto [path, err] = ResolveLink(w.client.Address, link);
    if (err) co_return Out{{}, err};
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  }
  co_return Out{std::move(paths), {}};
}

Task<Error> ReadDrives(Walk& w, const Json& system) {
  // Storage (1), its members (2) and their drives (3) in one expanded answer where served.
  Result<Linked> storage = co_await Follow(w, system, "Storage", 2);
  if (storage.err) co_return std::move(storage.err);
  if (!storage.value.given) co_return Error();
  // Controllers take no place in the report, hence records is false here; their drives do, and
  // LinkedArray counts those.
  Result<std::vector<Json>> controllers =
      co_await Members(w, storage.value.body, false, storage.value.embedded);
  if (controllers.err) co_return std::move(controllers.err);
  for (const Json& controller : controllers.value) {
    Result<std::vector<Json>> drives = co_await LinkedArray(w, controller, "Drives");
    if (drives.err) co_return std::move(drives.err);
    // Stored before the next controller is read, because Members measures the remaining room at
    // its start.
    for (const Json& drive : drives.value) w.out.AddDrive(DriveFrom(drive));
  }
  co_return Error();
}

Task<Error> ReadNics(Walk& w, const Json& system) {
  Result<Linked> nics = co_await Follow(w, system, "EthernetInterfaces", 1);
  if (nics.err) co_return std::move(nics.err);
  if (!nics.value.given) co_return Error();
  Result<std::vector<Json>> members =
      co_await Members(w, nics.value.body, true, nics.value.embedded);
  if (members.err) co_return std::move(members.err);
  for (const Json& nic : members.value) w.out.AddNic(NicFrom(nic));
  co_return Error();
}

}  // namespace

}  // namespace health_walk

// Builds the whole report or fails: the first error from a step below ends the reading and no
// partial report is returned. The order also decides who gets the shared places when the cap is
// reached: chassis sensors and supplies first, then drives, then network interfaces.
Task<Result<HealthReport>> RedfishManager::readHealth() {
  using Out = Result<HealthReport>;
  auto [system, err] = co_await chosenSystem();
  if (err) co_return Out{{}, err};
  health_walk::Walk w{*client_, system, {}};
  // The system with its Storage, drives and EthernetInterfaces in one answer where the
  // service expands that deep.
  Result<Json> body = co_await health_walk::Read(w, system.path, 3);
  if (body.err) co_return Out{{}, std::move(body.err)};
  w.out.report().system = StatusFrom(body.value).value_or(StatusHealth{});
  // Has to come before the chassis are read, since AddSensor consults the host's power when it
  // stores a standby sensor.
  w.out.SetHostPower(HealthWord(body.value, "PowerState"));

  Result<std::vector<std::string>> chassis = co_await health_walk::ChassisPaths(w, body.value);
  if (chassis.err) co_return Out{{}, std::move(chassis.err)};
  for (const std::string& path : chassis.value) {
    if (Error e = co_await health_walk::ReadChassis(w, path)) co_return Out{{}, std::move(e)};
  }
  if (Error e = co_await health_walk::ReadDrives(w, body.value)) co_return Out{{}, std::move(e)};
  if (Error e = co_await health_walk::ReadNics(w, body.value)) co_return Out{{}, std::move(e)};
  co_return Out{std::move(w.out.report()), {}};
}

void RedfishManager::CollectHealthAsync(HealthDone done) {
  // lock() gives a strong reference to this manager, or null when no shared_ptr owns it, where
  // shared_from_this() would throw.
  Spawn(readHealth(), std::move(done), weak_from_this().lock());
}

}  // namespace vardel::bmc
