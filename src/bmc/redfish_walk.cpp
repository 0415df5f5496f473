/*
 * Walks a BMC's resources with awaited GETs, from the service root to one chosen computer system
 * and on to that system's processors, memory and firmware. DiscoverSystem comes first: the
 * ServiceSystem it returns carries the path and the $expand abilities that ReadInventory needs.
 * Both list collections through ForEachMember, which follows the pages and hands members to a
 * callback. Links found in answers pass through ResolveLink before they are requested here. A
 * failed read ends the walk with an error instead of a partial result, except a failed $expand,
 * which is retried as a plain GET.
 */
#include "bmc/redfish_walk.h"

#include <algorithm>
#include <set>
#include <vector>

#include "base/format.h"
#include "bmc/redfish_links.h"
#include "bmc/redfish_manager.h"

namespace vardel::bmc {

namespace {

constexpr const char* kServiceRootPath = "/redfish/v1";

// Whether a listed member came with its body (more than its link and type annotations).
bool HasBody(const Json& member) {
  // NOLINTNEXTLINE(readability-use-anyofallof): the keys are only seen through items()
  for (const auto& [key, value] : member.items()) {
    // One other key is enough: {"@odata.id": "/x", "Id": "1"} counts as a body, {"@odata.id":
    // "/x", "@odata.type": "T"} does not.
    if (!key.starts_with("@odata.")) return true;
  }
  return false;
}

bool IsVirtual(const std::string& type) {
  return type == "Virtual" || type == "VirtuallyPartitioned";
}

// The last segment of a link, for naming a system whose body was not read.
std::string LastSegment(std::string path) {
  // The query goes first, so that a slash before it is trimmed too: "/redfish/v1/Systems/1/?a=b"
  // gives "1". Without any slash, rfind's npos plus one wraps to 0 and the whole text is returned.
  path = path.substr(0, path.find('?'));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path.substr(path.rfind('/') + 1);
}

// One collection of the inventory: the system's link to it and what a member adds.
struct CollectionStep {
  const char* link;
  Error (*add)(InventoryBuilder&, const Json&);
};

// Walked in this order by ReadInventory. The lambdas capture nothing, so they convert to the plain
// function pointers of `add`; another collection needs only another row.
constexpr CollectionStep kInventoryWalk[] = {
    {"Processors",
     [](InventoryBuilder& b, const Json& m) { return b.AddProcessor(ProcessorInfoFrom(m)); }},
    {"Memory", [](InventoryBuilder& b, const Json& m) { return b.AddMemory(MemoryInfoFrom(m)); }},
};

}  // namespace

// Rebuilds the error with the path in its text. The oversized and out-of-resources marks have
// factories of their own, so each is carried over explicitly, and WithKind then restores the kind;
// Error::Of alone would be given only the kind.
Error NamingPath(const Error& err, const std::string& path) {
  std::string message = Sprintf("%s (GET %s)", err.message(), path);
  const ErrorKind kind = err.kind();
  if (err.oversized()) return Error::Oversized(std::move(message)).WithKind(kind);
  if (err.out_of_resources()) return Error::OutOfResources(std::move(message)).WithKind(kind);
  return Error::Of(kind, std::move(message));
}

// The path is taken by value because a Task starts only when awaited: its frame must own the text.
// Only decoding errors get the path added; a transport error is passed on as it came, with an
// empty object as the value.
Task<Result<Json>> GetResource(RedfishClient& client, std::string path) {
  Result<net::HttpResponse> answer = co_await Send(client, "GET", path);
  if (answer.err) co_return Result<Json>{Json::object(), std::move(answer.err)};
  Result<Json> decoded = DecodeResponse(answer.value);
  if (decoded.err) {
    decoded.err = NamingPath(decoded.err, path);
  }
  co_return decoded;
}

bool ExpandAdvertised(const Json& root) {
  if (!root.is_object()) return false;
  auto features = root.find("ProtocolFeaturesSupported");
  if (features == root.end() || !features->is_object()) return false;
  auto expand = features->find("ExpandQuery");
  if (expand == features->end() || !expand->is_object()) return false;
  auto flag = [&](const char* key) {
    auto it = expand->find(key);
    return it != expand->end() && it->is_boolean() && it->get<bool>();
  };
  // ".($levels=1)" needs the levels form and the expansion of subordinate resources.
  return flag("Levels") && (flag("ExpandAll") || flag("NoLinks"));
}

// "/a" becomes "/a?q" and "/a?x=1" becomes "/a?x=1&q", so a link that already has a query stays
// valid.
std::string WithQuery(const std::string& path, std::string_view query) {
  return path + (path.find('?') == std::string::npos ? "?" : "&") + std::string(query);
}

// One level is the answer whenever MaxLevels is absent or not an integer. The clamp also corrects
// odd values: 0 or -3 gives 1, 20 gives 6.
int ExpandLevels(const Json& root) {
  const Json* expand = nullptr;
  if (root.is_object()) {
    auto features = root.find("ProtocolFeaturesSupported");
    if (features != root.end() && features->is_object()) {
      auto it = features->find("ExpandQuery");
      if (it != features->end() && it->is_object()) expand = &*it;
    }
  }
  if (expand == nullptr) return 1;
  auto max = expand->find("MaxLevels");
  if (max == expand->end() || !max->is_number_integer()) return 1;
  // Deeper than any answer the health reading asks for is of no use.
  return static_cast<int>(std::clamp<int64_t>(max->get<int64_t>(), 1, 6));
}

// Calls `each` in listing order; an error from it stops the walk and is returned. Members of
// earlier pages have been handed over by the time a later page fails, so the caller must discard
// what it gathered on an error. With `fetch` false a member is passed as listed, even if it is
// only a link.
Task<Error> ForEachMember(RedfishClient& client, std::string path, bool expand, bool fetch,
                          std::function<Error(const Json&)> each) {
  Result<Json> page{Json::object(), {}};
  if (expand) {
    page = co_await GetResource(client, WithQuery(path, kExpandQuery));
    // Some controllers advertise $expand and fail it: the plain collection then.
    if (page.err) expand = false;
  }
  if (!expand) page = co_await GetResource(client, path);
  if (page.err) co_return std::move(page.err);

  // Holds the plain path, without the $expand query, so a next link back to the first page is
  // recognised.
  std::set<std::string> seen = {path};
  size_t members = 0;
  for (size_t pages = 1;; ++pages) {
    for (const Json* member : CollectionMembers(page.value)) {
      // Reaching the cap is not an error: exactly kMaxCollectionMembers members are handed over
      // and the rest are left out.
      if (members++ == kMaxCollectionMembers) co_return Error();
      if (!fetch || HasBody(*member)) {
        if (Error e = each(*member)) co_return e;
        continue;
      }
      const std::string link = MapGetGeneric(*member, "@odata.id");
      if (link.empty()) {
        // A member with neither body nor link still reaches `each`, as an empty object, so it is
        // not dropped silently.
        if (Error e = each(Json::object())) co_return e;
        continue;
      }
      auto [target, link_err] = ResolveLink(client.Address, link);
      if (link_err) co_return link_err;
      Result<Json> body = co_await GetResource(client, target);
      if (body.err) co_return std::move(body.err);
      if (Error e = each(body.value)) co_return e;
    }
    const std::string next = MapGetGeneric(page.value, "Members@odata.nextLink");
    if (next.empty() || members >= kMaxCollectionMembers) co_return Error();
    auto [next_path, next_err] = ResolveLink(client.Address, next);
    if (next_err) co_return next_err;
    // A repeated page would otherwise be walked again, handing over its members twice, until one
    // of the caps ended it.
    if (!seen.insert(next_path).second) {
      co_return Error::Of(
          ErrorKind::kDecode,
          Sprintf("the collection at %s links back to its page %s", path, next_path));
    }
    // Checked only when there is a further page: a collection of exactly kMaxCollectionPages pages
    // succeeds.
    if (pages == kMaxCollectionPages) {
      co_return Error::Of(ErrorKind::kDecode, Sprintf("the collection at %s has more than %d pages",
                                                      path, kMaxCollectionPages));
    }
    // Replaces the page only after the loop over its members is done, since that loop holds
    // pointers to them across awaits. The next link is requested as the BMC gave it, with no
    // $expand query added.
    page = co_await GetResource(client, next_path);
    if (page.err) co_return std::move(page.err);
  }
}

Task<Result<ServiceSystem>> DiscoverSystem(RedfishClient& client) {
  using Out = Result<ServiceSystem>;
  Result<Json> root = co_await GetResource(client, kServiceRootPath);
  if (root.err) co_return Out{{}, std::move(root.err)};
  ServiceSystem found;
  found.expand = ExpandAdvertised(root.value);
  found.expand_levels = ExpandLevels(root.value);
  found.update_service = LinkOf(root.value, "UpdateService");
  const Error none = Error::Of(ErrorKind::kUnsupported,
                               Sprintf("the BMC at %s serves no computer system", client.Address));
  const std::string systems_link = LinkOf(root.value, "Systems");
  if (systems_link.empty()) co_return Out{{}, none};
  auto [systems_path, link_err] = ResolveLink(client.Address, systems_link);
  if (link_err) co_return Out{{}, link_err};

  // The members as listed (with their bodies when $expand brought them).
  std::vector<Json> listed;
  // Members are not fetched here, because a lone system needs no choice and later ones may never
  // need reading. The callback may refer to `listed`: this frame stays alive while it awaits the
  // walk.
  Error walk_err =
      co_await ForEachMember(client, systems_path, found.expand, false, [&listed](const Json& m) {
        listed.push_back(m);
        return Error();
      });
  if (walk_err) co_return Out{{}, std::move(walk_err)};
  if (listed.empty()) co_return Out{{}, none};
  found.others = listed.size() - 1;

  // One system needs no choice; with several, the first one that is not virtual.
  std::optional<size_t> chosen;
  std::vector<std::string> ids(listed.size());
  // Stops at the first match: with Virtual, Physical, Physical the second is chosen and the third
  // is never requested. A member without a link is skipped, as it could not be read later.
  for (size_t i = 0; i < listed.size() && !chosen; ++i) {
    const std::string link = MapGetGeneric(listed[i], "@odata.id");
    if (link.empty()) continue;
    Json body = listed[i];
    if (listed.size() > 1 && !HasBody(body)) {
      auto [target, err] = ResolveLink(client.Address, link);
      if (err) co_return Out{{}, err};
      Result<Json> read = co_await GetResource(client, target);
      if (read.err) co_return Out{{}, std::move(read.err)};
      body = std::move(read.value);
    }
    ids[i] = WordOf(body, "Id");
    // A type too long to be one of the standard's words would be read as "not virtual".
    if (auto type = body.is_object() ? body.find("SystemType") : body.end();
        type != body.end() && type->is_string() &&
        type->get_ref<const std::string&>().size() > kMaxWordBytes) {
      co_return Out{
          {},
          Error::Of(ErrorKind::kDecode,
                    Sprintf("the system %s of %s has a SystemType of %d bytes (at most "
                            "%d expected)",
                            link.substr(0, 256), client.Address,
                            static_cast<int64_t>(type->get_ref<const std::string&>().size()),
                            static_cast<int64_t>(kMaxWordBytes)))};
    }
    if (listed.size() == 1 || !IsVirtual(WordOf(body, "SystemType"))) chosen = i;
  }
  // Every linked system was virtual, so the first one with a link is taken rather than reporting
  // that there is none. Its id was already noted in the loop above.
  if (!chosen) {
    for (size_t i = 0; i < listed.size() && !chosen; ++i) {
      if (!MapGetGeneric(listed[i], "@odata.id").empty()) chosen = i;
    }
  }
  if (!chosen) co_return Out{{}, none};
  const std::string link = MapGetGeneric(listed[*chosen], "@odata.id");
  auto [path, err] = ResolveLink(client.Address, link);
  if (err) co_return Out{{}, err};
  found.path = path;
  // A lone system listed only as a link was not read, so its id comes from the path.
  found.id = ids[*chosen].empty() ? LastSegment(path) : ids[*chosen];
  co_return Out{std::move(found), {}};
}

Task<Result<std::unique_ptr<ServerInfo>>> ReadInventory(RedfishClient& client, ServiceSystem system,
                                                        InventoryNotes* notes) {
  InventoryNotes own_notes;
  // Lets the rest use `notes` without a null check; the local lives in the coroutine's frame and
  // so outlasts the awaits.
  if (notes == nullptr) notes = &own_notes;
  using Out = Result<std::unique_ptr<ServerInfo>>;
  Result<Json> read = co_await GetResource(client, system.path);
  if (read.err) co_return Out{nullptr, std::move(read.err)};
  const Json& body = read.value;
  std::unique_ptr<ServerInfo> info = BasicInfoFromSystem(body);

  // Some systems leave their identity to the chassis that holds them.
  if (info->SerialNumber.empty() || info->Manufacturer.empty() || info->Model.empty()) {
    // `body` is const, and operator[] on a const object needs the key to exist, hence the contains
    // test.
    Json links = body.is_object() && body.contains("Links") ? body["Links"] : Json::object();
    if (std::string chassis = FirstLinkOf(links, "Chassis"); !chassis.empty()) {
      auto [target, err] = ResolveLink(client.Address, chassis);
      if (err) co_return Out{nullptr, err};
      Result<Json> held = co_await GetResource(client, target);
      if (held.err) co_return Out{nullptr, std::move(held.err)};
      FillIdentityFromChassis(info.get(), held.value);
    }
  }

  // `info` is empty from here on; the builder owns the result until Finish.
  InventoryBuilder builder(std::move(info));
  if (Error e = builder.Check()) co_return Out{nullptr, e};
  for (const CollectionStep& step : kInventoryWalk) {
    // A collection the system does not link is an empty list.
    const std::string link = LinkOf(body, step.link);
    if (link.empty()) continue;
    auto [target, err] = ResolveLink(client.Address, link);
    if (err) co_return Out{nullptr, err};
    // Here `fetch` is true, so members listed only as links are read one by one before `add` sees
    // them.
    Error walk_err = co_await ForEachMember(
        client, target, system.expand, true,
        [&builder, add = step.add](const Json& member) { return add(builder, member); });
    if (walk_err) co_return Out{nullptr, std::move(walk_err)};
  }
  if (Error e = co_await ReadFirmware(client, system, body, &builder, notes)) {
    co_return Out{nullptr, std::move(e)};
  }
  co_return builder.Finish();
}

}  // namespace vardel::bmc
