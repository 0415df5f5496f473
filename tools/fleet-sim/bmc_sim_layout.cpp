// The layouts of the simulated BMC: the same system served in the shapes other Redfish
// services give it. The core answers in its own shape at its own paths; here requests are
// mapped to those paths and the answers reshaped.

#include <algorithm>
#include <optional>

#include "bmc_sim_core.h"

namespace vardel::fleetsim {

namespace {

// External, Canonical and Reshape build and compare paths from this prefix. The relative-links
// layout also cuts it, plus one slash, off the member links, so it must not end in "/".
const std::string kRoot = "/redfish/v1";
const std::string kInventory = "/redfish/v1/Inventory";

OrderedJson Link(const std::string& path) { return OrderedJson{{"@odata.id", path}}; }

// Used for the answers the layout makes up itself: a 200 for the extra resources and a 404 through
// Missing. OrderedJson keeps the keys in the order they were set.
SimAnswer JsonOf(int status, const OrderedJson& body) {
  SimAnswer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"OData-Version", "4.0"}};
  a.body = JsonMarshal(body);
  return a;
}

// Callers pass the path as the client asked for it, so under own-paths the message never reveals
// the canonical one.
SimAnswer Missing(const std::string& path) {
  OrderedJson body;
  body["error"]["code"] = "Base.1.8.ResourceMissingAtURI";
  body["error"]["message"] = "The resource at the URI " + path + " was not found.";
  return JsonOf(404, body);
}

// Reads the digits after the first "$skip=" and stops at the first other character, so
// "$skip=4&x=1" gives 4. No "$skip=" or no digits gives 0.
size_t SkipOf(const std::string& query) {
  const size_t at = query.find("$skip=");
  if (at == std::string::npos) return 0;
  size_t n = 0;
  // The bound is tested before each digit is added, so n ends at 999999 at most and a long run of
  // digits cannot overflow it. Reshape then cuts the value to the number of members.
  for (size_t i = at + 6; i < query.size() && query[i] >= '0' && query[i] <= '9' && n < 100000;
       ++i) {
    n = n * 10 + static_cast<size_t>(query[i] - '0');
  }
  return n;
}

constexpr size_t kPageSize = 2;

}  // namespace

// The same words are spelled again in Members(), which is the table Set searches. A new layout
// needs an entry in both, or it is listed here and refused by Set.
const std::vector<std::string> kLayoutNames = {
    "virtual-first",  "no-processors-link", "no-memory-link", "own-paths",    "paged",
    "absolute-links", "relative-links",     "trailing-slash", "gpus-absent",  "chassis-identity",
    "login-204",      "login-204-no-token", "expand",         "expand-wrong", "no-reset",
    "short-lists",    "action-info",        "uefi-only",      "no-system"};

// Names are padded to a column of 20 characters and continuation lines are indented to the same
// column, which keeps the printed help aligned.
const char* const kLayoutHelp =
    "virtual-first       the Systems collection lists a virtual system (SystemType Virtual) first\n"
    "no-processors-link  the system links no Processors collection\n"
    "no-memory-link      the system links no Memory collection\n"
    "own-paths           the collections live at /redfish/v1/Inventory/CPUs and .../DIMMs\n"
    "paged               collections answer 2 members a page, with Members@odata.nextLink\n"
    "absolute-links      member links are absolute URLs on the BMC's own origin\n"
    "relative-links      member links are relative to the service root (\"Systems/1\")\n"
    "trailing-slash      member links end in \"/\"\n"
    "gpus-absent         2 GPUs among the processors, an empty CPU socket, 2 empty DIMM slots\n"
    "chassis-identity    the system's serial number, manufacturer and model are empty; its\n"
    "                    chassis has them\n"
    "login-204           the session login is answered 204 with the token\n"
    "login-204-no-token  the session login is answered 204 with its Location and no token\n"
    "expand              the root advertises $expand and collections serve it\n"
    "expand-wrong        the root advertises $expand; members come back without bodies\n"
    "no-reset            the system has no reset action\n"
    "short-lists         reset types ForceRestart, ForceOff, PowerCycle; boot targets None,\n"
    "                    Pxe, Hdd\n"
    "action-info         the same reset types, behind the action's @Redfish.ActionInfo\n"
    "uefi-only           the system boots UEFI and allows only that mode\n"
    "no-system           no computer system (as a PDU or an enclosure)\n";

namespace {

// The one table that ties a flag to its word, as pointers to members, so Any, Names and Set can
// loop over it with `this->*member`. A flag left out of it can be neither switched on by name nor
// reported, and its order is the order Names answers in.
std::vector<std::pair<bool BmcLayout::*, const char*>> Members() {
  return {{&BmcLayout::virtual_first, "virtual-first"},
          {&BmcLayout::no_processors_link, "no-processors-link"},
          {&BmcLayout::no_memory_link, "no-memory-link"},
          {&BmcLayout::own_paths, "own-paths"},
          {&BmcLayout::paged, "paged"},
          {&BmcLayout::absolute_links, "absolute-links"},
          {&BmcLayout::relative_links, "relative-links"},
          {&BmcLayout::trailing_slash, "trailing-slash"},
          {&BmcLayout::gpus_absent, "gpus-absent"},
          {&BmcLayout::chassis_identity, "chassis-identity"},
          {&BmcLayout::login_204, "login-204"},
          {&BmcLayout::login_204_no_token, "login-204-no-token"},
          {&BmcLayout::expand, "expand"},
          {&BmcLayout::expand_wrong, "expand-wrong"},
          {&BmcLayout::no_reset, "no-reset"},
          {&BmcLayout::short_lists, "short-lists"},
          {&BmcLayout::action_info, "action-info"},
          {&BmcLayout::uefi_only, "uefi-only"},
          {&BmcLayout::no_system, "no-system"}};
}

}  // namespace

// False for a default BmcLayout, where each flag is off; one flag is enough to make it true.
bool BmcLayout::Any() const {
  return std::ranges::any_of(Members(), [this](const auto& m) { return this->*m.first; });
}

std::vector<std::string> BmcLayout::Names() const {
  std::vector<std::string> out;
  for (const auto& [member, name] : Members()) {
    // The reported name carries a "layout-" prefix that Set does not take: Set("paged") switches
    // the flag on, and Names then gives "layout-paged".
    if (this->*member) out.emplace_back(std::string("layout-") + name);
  }
  return out;
}

// Flags add up over several calls: one call switches on one layout and leaves the others as they
// were. Nothing here switches a flag off again, and an unknown name changes nothing.
bool BmcLayout::Set(const std::string& name) {
  // NOLINTNEXTLINE(readability-use-anyofallof): it also switches the layout on
  for (const auto& [member, word] : Members()) {
    if (name == word) {
      this->*member = true;
      return true;
    }
  }
  return false;
}

// Turns a path of the core into the one the client sees. With system id 1,
// /redfish/v1/Systems/1/Processors/CPU.1 becomes /redfish/v1/Inventory/CPUs/CPU.1; the collection
// itself has an empty rest and becomes /redfish/v1/Inventory/CPUs. Other paths, and all paths
// without own-paths, come back unchanged.
std::string SimBmc::External(const std::string& canonical) const {
  if (!quirks_.layout.own_paths) return canonical;
  const std::string sys = kRoot + "/Systems/" + inventory_.system_id;
  for (const auto& [own, theirs] : {std::pair{sys + "/Processors", kInventory + "/CPUs"},
                                    std::pair{sys + "/Memory", kInventory + "/DIMMs"}}) {
    if (canonical.starts_with(own)) return theirs + canonical.substr(own.size());
  }
  return canonical;
}

// The inverse of External, with the same two pairs read the other way. The pairs must stay equal
// in both functions, or a link handed out by Reshape would lead to a path the core does not know.
std::string SimBmc::Canonical(const std::string& external) const {
  if (!quirks_.layout.own_paths) return external;
  const std::string sys = kRoot + "/Systems/" + inventory_.system_id;
  for (const auto& [own, theirs] : {std::pair{sys + "/Processors", kInventory + "/CPUs"},
                                    std::pair{sys + "/Memory", kInventory + "/DIMMs"}}) {
    if (external.starts_with(theirs)) return own + external.substr(theirs.size());
  }
  return external;
}

// Works in three steps: refuse the paths this layout does not have, take the answer from a made-up
// resource or from the core at the canonical path, then reshape it if it is a successful GET.
// Reshape calls back into this method for each member when it expands a collection.
SimAnswer SimBmc::HandleLaidOut(const SimRequest& request, const std::string& path) {
  const BmcLayout& l = quirks_.layout;
  const std::string systems = kRoot + "/Systems";
  const std::string sys = systems + "/" + inventory_.system_id;
  const bool get = request.method == "GET";
  // The prefix test covers the collection, the system and what lies below it, including its
  // actions, for each request method.
  if (l.no_system && path.starts_with(systems)) return Missing(path);
  // Reshape takes the action out of the system's body; this refuses a client that posts to the
  // usual target without having read it there.
  if (l.no_reset && path == sys + "/Actions/ComputerSystem.Reset") return Missing(path);
  // Collections at paths of their own are not also at the simulator's.
  if (l.own_paths && (path.starts_with(sys + "/Processors") || path.starts_with(sys + "/Memory"))) {
    return Missing(path);
  }

  // Must come after the own-paths refusal above: once translated, a request for the Inventory path
  // and one for the core's own path look the same.
  const std::string canonical = Canonical(path);
  // Holds the body of a resource that exists only in the layout. While it stays empty the request
  // goes to the core.
  std::optional<OrderedJson> own;
  // Only a GET is answered here; another method on vm0 goes on to the core like any other path.
  if (get && l.virtual_first && path == systems + "/vm0") {
    own = OrderedJson{{"@odata.id", path},       {"Id", "vm0"},        {"Name", "Virtual machine"},
                      {"SystemType", "Virtual"}, {"PowerState", "On"}, {"SerialNumber", "VM-0"}};
  } else if (get && l.action_info && path == sys + "/ResetActionInfo") {
    own =
        OrderedJson{{"@odata.id", path},
                    {"Id", "ResetActionInfo"},
                    {"Parameters", OrderedJson::array({{{"Name", "ResetType"},
                                                        {"Required", true},
                                                        {"DataType", "String"},
                                                        {"AllowableValues", kShortResetTypes}}})}};
  } else if (get && l.gpus_absent) {
    // The empty socket is numbered after the real ones: with 2 processors it is CPU.3. Reshape
    // adds the same path to the collection's members, so the numbering has to match there.
    const std::string cpu = "/Processors/CPU." + std::to_string(inventory_.processors + 1);
    if (canonical == sys + cpu) {
      own = OrderedJson{{"@odata.id", canonical},
                        {"Id", "CPU.absent"},
                        {"ProcessorType", "CPU"},
                        {"Status", {{"State", "Absent"}}}};
    }
    // The comparison uses the canonical path, so the GPUs are found under the Inventory paths too.
    // The canonical @odata.id written here is turned into the client's one by Reshape.
    for (int g = 1; g <= 2; ++g) {
      if (canonical == sys + "/Processors/GPU." + std::to_string(g)) {
        own = OrderedJson{{"@odata.id", canonical}, {"Id", "GPU." + std::to_string(g)},
                          {"ProcessorType", "GPU"}, {"Manufacturer", "NVIDIA"},
                          {"Model", "A100"},        {"TotalCores", 6912},
                          {"TotalThreads", 6912},   {"Status", {{"State", "Enabled"}}}};
      }
    }
    // Empty slots continue the DIMM numbers: with 8 DIMMs they are DIMM.9 and DIMM.10, the paths
    // Reshape lists.
    for (int d = 1; d <= 2; ++d) {
      if (canonical == sys + "/Memory/DIMM." + std::to_string(inventory_.dimms + d)) {
        own = OrderedJson{{"@odata.id", canonical},
                          {"Id", "DIMM.absent." + std::to_string(d)},
                          {"CapacityMiB", 0},
                          {"Status", {{"State", "Absent"}}}};
      }
    }
  }
  SimAnswer a = own ? JsonOf(200, *own) : HandleAuthorized(request, canonical);
  // Errors, empty bodies and answers to other methods pass through as they are; only what a client
  // reads is given another shape.
  if (!get || a.status != 200 || a.body.empty()) return a;
  // Parsing without exceptions turns a body that is not JSON into a discarded value, which is no
  // object, so such an answer is returned untouched.
  OrderedJson body = OrderedJson::parse(a.body, nullptr, false);
  if (!body.is_object()) return a;
  Reshape(request, canonical, &body);
  a.body = JsonMarshal(body);
  return a;
}

// Edits the body in place. `path` is the canonical one, so the comparisons below hold under
// own-paths as well; links are translated with External only when they are written.
void SimBmc::Reshape(const SimRequest& request, const std::string& path, OrderedJson* body) {
  const BmcLayout& l = quirks_.layout;
  const std::string systems = kRoot + "/Systems";
  const std::string sys = systems + "/" + inventory_.system_id;
  OrderedJson& b = *body;
  // A resource names itself by the path the client knows. The test keeps the key from being added
  // to bodies that have none.
  if (b.contains("@odata.id") && b["@odata.id"].is_string()) b["@odata.id"] = External(path);

  if (path == kRoot) {
    // Both expand layouts advertise the same support; they differ only further down, where expand
    // alone puts the members' bodies in.
    if (l.expand || l.expand_wrong) {
      b["ProtocolFeaturesSupported"]["ExpandQuery"] = {{"ExpandAll", true},
                                                       {"Levels", true},
                                                       {"Links", true},
                                                       {"NoLinks", true},
                                                       {"MaxLevels", 6}};
    }
    if (l.no_system) b.erase("Systems");
    return;
  }
  if (path == sys) {
    // Set whatever the layout, so that a client can tell this system from vm0, whose type is
    // Virtual.
    b["SystemType"] = "Physical";
    for (const char* key : {"Processors", "Memory"}) {
      if (b.contains(key)) b[key] = Link(External(b[key]["@odata.id"].get<std::string>()));
    }
    // Only the link goes. The collection still answers at its path, so a client that guesses the
    // path finds it and one that follows links does not.
    if (l.no_processors_link) b.erase("Processors");
    if (l.no_memory_link) b.erase("Memory");
    if (l.chassis_identity) {
      // The keys stay, with empty strings, so a client has to treat an empty value like an absent
      // one and look at the chassis.
      for (const char* key : {"SerialNumber", "Manufacturer", "Model", "SKU"}) b[key] = "";
    }
    // operator[] creates the action if the core's body has none. The reference points into the
    // body, so the entry may be erased only after the last use of `action`, as no-reset does
    // below.
    OrderedJson& action = b["Actions"]["#ComputerSystem.Reset"];
    if (l.short_lists) {
      action["ResetType@Redfish.AllowableValues"] = kShortResetTypes;
      b["Boot"]["BootSourceOverrideTarget@Redfish.AllowableValues"] = kShortBootTargets;
    }
    if (l.action_info) {
      // The direct list has to go, or a client would find the values without following the link.
      // This comes after short-lists, so with both layouts on the ActionInfo link wins.
      action.erase("ResetType@Redfish.AllowableValues");
      action["@Redfish.ActionInfo"] = sys + "/ResetActionInfo";
    }
    if (l.no_reset) b["Actions"].erase("#ComputerSystem.Reset");
    if (l.uefi_only) b["Boot"]["BootSourceOverrideMode@Redfish.AllowableValues"] = {"UEFI"};
    return;
  }
  // Only these three collections are rebuilt; other resources are done once their @odata.id is
  // set.
  const bool collection = path == systems || path == sys + "/Processors" || path == sys + "/Memory";
  if (!collection || !b.contains("Members")) return;

  std::vector<std::string> links;
  // Takes the core's members as canonical paths, so the extra ones can be added before paging and
  // translation. Each member must have a string "@odata.id"; get throws on another type.
  for (const auto& m : b["Members"]) links.push_back(m["@odata.id"].get<std::string>());
  // Put at the front so that a client that simply takes the first member gets the virtual system.
  if (path == systems && l.virtual_first) links.insert(links.begin(), systems + "/vm0");
  if (l.gpus_absent && path == sys + "/Processors") {
    links.push_back(sys + "/Processors/CPU." + std::to_string(inventory_.processors + 1));
    links.push_back(sys + "/Processors/GPU.1");
    links.push_back(sys + "/Processors/GPU.2");
  }
  if (l.gpus_absent && path == sys + "/Memory") {
    for (int d = 1; d <= 2; ++d) {
      links.push_back(sys + "/Memory/DIMM." + std::to_string(inventory_.dimms + d));
    }
  }
  // Counts all members, the extra ones included, and not just those on the page.
  b["Members@odata.count"] = links.size();
  size_t first = 0;
  size_t last = links.size();
  if (l.paged) {
    // A skip past the end is cut to the size and gives an empty page without a next link. With 5
    // members, $skip=2 answers members 2 and 3 and links to $skip=4; that page holds member 4
    // alone and is the last.
    first = std::min(SkipOf(request.query), links.size());
    last = std::min(first + kPageSize, links.size());
    if (last < links.size()) {
      b["Members@odata.nextLink"] = External(path) + "?$skip=" + std::to_string(last);
    }
  }
  // Looks for the bare word, so a query with the "$" percent-encoded counts too. Without the
  // expand layout the query has no effect here.
  const bool expanded = l.expand && request.query.find("expand") != std::string::npos;
  OrderedJson members = OrderedJson::array();
  for (size_t i = first; i < last; ++i) {
    const std::string external = External(links[i]);
    if (expanded) {
      // The member is fetched as if the client had asked for it, so it gets the same layout. Its
      // empty query ends the recursion: a member's own links are not expanded.
      SimRequest member{"GET", external, {}, "", ""};
      SimAnswer a = HandleLaidOut(member, external);
      members.push_back(OrderedJson::parse(a.body, nullptr, false));
      continue;
    }
    // The order matters: the slash is appended, then the root is cut off the front.
    // /redfish/v1/Systems/1 becomes "Systems/1" with relative-links alone and "Systems/1/" with
    // trailing-slash as well.
    std::string written = external;
    if (l.trailing_slash) written += "/";
    if (l.relative_links) written = written.substr(kRoot.size() + 1);
    if (l.absolute_links) written.insert(0, origin_);
    members.push_back(Link(written));
  }
  b["Members"] = std::move(members);
}

}  // namespace vardel::fleetsim
