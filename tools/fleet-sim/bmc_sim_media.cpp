/*
 * Simulates the virtual media slots of a BMC: images are inserted and ejected by action or by
 * PATCH, with switchable deviations. Handle routes a request under Base() to SlotBody, Insert,
 * Eject or Patch, and answers nothing for a path it does not serve. Insert runs its checks first
 * and touches the slot only when they pass. Insert and Eject log through Change, which also moves
 * the generation that SlotBody shows as ETag and Patch compares. OnBoot reads the slots to note
 * what a boot from CD would find, and State gives the whole picture.
 */
#include "bmc_sim_media.h"

#include <algorithm>
#include <utility>

#include "bmc_sim_core.h"

namespace vardel::fleetsim {

namespace {

// Both constants are used to write the targets into a slot's body and to recognise the requests to
// them, so the two cannot drift apart.
constexpr const char* kInsertAction = "/Actions/VirtualMedia.InsertMedia";
constexpr const char* kEjectAction = "/Actions/VirtualMedia.EjectMedia";
constexpr int kManySlots = 10000;
// Bounds the change list of a slot; Change drops the oldest line first.
constexpr size_t kMaxChanges = 32;
constexpr size_t kMaxEvents = 64;

SimAnswer Json(int status, const OrderedJson& body) {
  SimAnswer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"OData-Version", "4.0"}};
  a.body = JsonMarshal(body);
  return a;
}

// A Redfish error with its extended message; `property` ("" for none) is named in
// RelatedProperties, as controllers name the parameter they want or refuse.
SimAnswer Refuse(int status, const std::string& id, const std::string& message,
                 const std::string& property = "") {
  // The message appears twice, in the plain error and in the extended info, so a client that reads
  // only one of them still gets it. A property "Image" is written as "#/Image".
  OrderedJson info = {{"MessageId", id}, {"Message", message}, {"Severity", "Warning"}};
  if (!property.empty()) info["RelatedProperties"] = OrderedJson::array({"#/" + property});
  OrderedJson body;
  body["error"]["code"] = id;
  body["error"]["message"] = message;
  body["error"]["@Message.ExtendedInfo"] = OrderedJson::array({info});
  return Json(status, body);
}

// The answer to a successful insert or eject: 204 without a body, so a client has to read the slot
// to learn what became of it.
SimAnswer Accepted() {
  SimAnswer a;
  a.status = 204;
  return a;
}

bool Has(const OrderedJson& body, const char* key) { return body.contains(key); }

// Gives the scheme in the spelling of TransferProtocolType, so Insert can compare and store it
// directly. The prefix is matched in lower case only; "" means the URL is refused.
std::string SchemeOf(const std::string& url) {
  if (url.starts_with("https://")) return "HTTPS";
  if (url.starts_with("http://")) return "HTTP";
  return "";
}

}  // namespace

// The position in this list is the key: Names and Set pair entry i with entry i of their own
// arrays. A new quirk must go in at the same place in all three.
const std::vector<std::string> kMediaQuirkNames = {
    "system",          "kvm",      "dvd-only",    "no-action",  "odd-target", "minimal-body",
    "inserted-needed", "protocol", "credentials", "slow-eject", "not-kept",   "unreachable",
    "one-at-once",     "stuck",    "many-slots",  "huge-error"};

// Names are padded to 20 characters. "media-inserted-needed" is longer than that, so its text
// starts on the next line.
const char* const kMediaQuirkHelp =
    "media-system        the slots live under the system (Systems/1/VirtualMedia), none under\n"
    "                    the manager\n"
    "media-kvm           two KVM-only slots listed first (CD, DVD): an insert is answered 400,\n"
    "                    then 405; the third slot takes images\n"
    "media-dvd-only      the optical slot lists only DVD\n"
    "media-no-action     no InsertMedia/EjectMedia actions: Image and Inserted are PATCHed,\n"
    "                    with If-Match (428 without, 412 for a stale tag)\n"
    "media-odd-target    the actions' targets are at .../VirtualMedia/EXT<id>/Actions/...; the\n"
    "                    canonical path answers 404\n"
    "media-minimal-body  an insert naming Inserted or WriteProtected is answered 400\n"
    "media-inserted-needed\n"
    "                    an insert without Inserted is answered 400\n"
    "media-protocol      an insert without TransferProtocolType, then without TransferMethod\n"
    "                    \"Stream\", is answered 400 naming it\n"
    "media-credentials   an insert without UserName/Password is answered 400; they must be\n"
    "                    images / image-pw\n"
    "media-slow-eject    an ejected slot reads as still inserted for 2 more reads, and an\n"
    "                    insert meanwhile is answered 409\n"
    "media-not-kept      an insert is answered 204 and changes nothing\n"
    "media-unreachable   an insert is answered 204; the slot then holds the image, not\n"
    "                    inserted, and the event \"remote file location is not accessible\"\n"
    "media-one-at-once   the USB slot holds another image; a second medium is refused (400)\n"
    "media-stuck         the CD slot holds another image and its eject answers 500\n"
    "media-many-slots    the slot collection lists 10,000 slots\n"
    "media-huge-error    an insert is answered 400 with a 1 MiB body\n";

bool MediaQuirks::Any() const { return !Names().empty(); }

std::vector<std::string> MediaQuirks::Names() const {
  // Must follow the order of kMediaQuirkNames and have as many entries: the loop below is bounded
  // by the names and would read past a shorter array.
  const bool all[] = {under_system,         kvm_slots,    dvd_only,          no_action,
                      odd_target,           minimal_body, inserted_required, protocol_required,
                      credentials_required, slow_eject,   not_kept,          unreachable_later,
                      one_at_once,          stuck,        many_slots,        huge_error};
  std::vector<std::string> out;
  for (size_t i = 0; i < kMediaQuirkNames.size(); ++i) {
    // The "media-" prefix is added for reporting only; Set expects the bare word, such as "stuck".
    if (all[i]) out.push_back("media-" + kMediaQuirkNames[i]);
  }
  return out;
}

bool MediaQuirks::Set(const std::string& name) {
  // Pointers to the flags in the order of kMediaQuirkNames, so the index of the matching name is
  // the index of the flag to set. Flags set by earlier calls stay on.
  bool* all[] = {&under_system,         &kvm_slots,    &dvd_only,          &no_action,
                 &odd_target,           &minimal_body, &inserted_required, &protocol_required,
                 &credentials_required, &slow_eject,   &not_kept,          &unreachable_later,
                 &one_at_once,          &stuck,        &many_slots,        &huge_error};
  for (size_t i = 0; i < kMediaQuirkNames.size(); ++i) {
    if (kMediaQuirkNames[i] == name) {
      *all[i] = true;
      return true;
    }
  }
  return false;
}

// Builds the slots in the order the collection lists them: the KVM slots if asked for, then the
// optical one, then USB. A client that takes the first slot with a fitting type meets the KVM
// slots first.
SimMedia::SimMedia(MediaQuirks quirks, std::string system, std::string manager)
    : quirks_(quirks), system_(std::move(system)), manager_(std::move(manager)) {
  auto slot = [&](std::string id, std::vector<std::string> types) {
    Slot s;
    s.id = std::move(id);
    // The id in the action targets is kept apart from the slot's own: with odd_target, slot CD1 is
    // read at .../CD1 and its actions are at .../EXTCD1/Actions/... .
    s.target_id = quirks_.odd_target ? "EXT" + s.id : s.id;
    s.types = std::move(types);
    return s;
  };
  if (quirks_.kvm_slots) {
    for (int i = 1; i <= 2; ++i) {
      Slot kvm = slot("KVM" + std::to_string(i), {"CD", "DVD"});
      // Insert tests this flag before it looks at the slot's state, so a KVM slot never gets an
      // image.
      kvm.network = false;
      // The first slot refuses with 400 and the second with 405, so a client meets both kinds of
      // refusal before it reaches a slot that works.
      kvm.refusal = i == 1 ? 400 : 405;
      slots_.push_back(std::move(kvm));
    }
  }
  slots_.push_back(quirks_.dvd_only ? slot("DVD1", {"DVD"}) : slot("CD1", {"CD", "DVD"}));
  slots_.push_back(slot("USB1", {"USBStick"}));
  if (quirks_.one_at_once || quirks_.stuck) {
    // The optical slot is the last but one, whether or not KVM slots stand before it: index 0 of 2
    // slots, index 2 of 4. With both quirks on, stuck decides and the optical slot holds the
    // image.
    Slot& held = quirks_.stuck ? slots_[slots_.size() - 2] : slots_.back();
    held.image = kSimForeignImage;
    held.inserted = true;
    held.connected_via = "URI";
    held.protocol = "HTTP";
  }
}

// The collection lives under exactly one of the two parents. DecorateSystem and DecorateManager
// test the same flag, so only the parent that has it links to it.
std::string SimMedia::Base() const {
  return (quirks_.under_system ? system_ : manager_) + "/VirtualMedia";
}

void SimMedia::DecorateSystem(OrderedJson* system) const {
  if (quirks_.under_system) (*system)["VirtualMedia"] = {{"@odata.id", Base()}};
}

void SimMedia::DecorateManager(OrderedJson* manager) const {
  if (!quirks_.under_system) (*manager)["VirtualMedia"] = {{"@odata.id", Base()}};
}

// Looks up by the slot's own id, not by the one in its action targets. Null for an unknown id.
SimMedia::Slot* SimMedia::Find(const std::string& id) {
  for (Slot& s : slots_) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// Each recorded change moves the generation and so the ETag: a tag read before an insert or eject
// no longer passes in Patch.
void SimMedia::Change(Slot& s, const std::string& what) {
  if (s.changes.size() >= kMaxChanges) s.changes.erase(s.changes.begin());
  s.changes.push_back(what);
  ++s.generation;
}

// nullopt means that the path is not served here and leaves the answer to the caller; a known path
// with a wrong method gets a 405 instead.
std::optional<SimAnswer> SimMedia::Handle(const SimRequest& request, const std::string& path) {
  const std::string base = Base();
  const std::string& m = request.method;
  if (path == base) {
    if (m != "GET") return Refuse(405, "Base.1.8.ActionNotSupported", "Method not allowed");
    OrderedJson c;
    c["@odata.id"] = base;
    c["Name"] = "Virtual Media Services";
    c["Members"] = OrderedJson::array();
    for (const Slot& s : slots_) c["Members"].push_back({{"@odata.id", SlotPath(s)}});
    if (quirks_.many_slots) {
      // Numbering goes on after the real slots: with 2 of them the spares run from Spare3 to
      // Spare10000, which makes 10,000 members in all.
      for (int i = static_cast<int>(slots_.size()) + 1; i <= kManySlots; ++i) {
        c["Members"].push_back({{"@odata.id", base + "/Spare" + std::to_string(i)}});
      }
    }
    c["Members@odata.count"] = c["Members"].size();
    return Json(200, c);
  }
  if (!path.starts_with(base + "/")) return std::nullopt;
  const std::string rest = path.substr(base.size() + 1);
  // Splits at the first slash: "CD1/Actions/VirtualMedia.InsertMedia" gives the id "CD1" and the
  // tail "/Actions/VirtualMedia.InsertMedia". Without a slash the id is the whole rest and the
  // tail is empty.
  const std::string id = rest.substr(0, rest.find('/'));
  const std::string tail = rest.substr(id.size());
  if (tail.empty()) {
    if (Slot* s = Find(id)) {
      if (m == "GET") return SlotBody(*s);
      // PATCH is accepted only where the actions are missing; in the other shapes it falls through
      // to the 405, so a client has one way to change a slot and not two.
      if (m == "PATCH" && quirks_.no_action) return Patch(*s, request);
      return Refuse(405, "Base.1.8.ActionNotSupported", "Method not allowed");
    }
    // Spare slots are not stored. Their body is made from the id in the path, and they answer GET
    // only.
    if (quirks_.many_slots && id.starts_with("Spare") && m == "GET") {
      OrderedJson spare = {{"@odata.id", path},    {"Id", id},
                           {"MediaTypes", {"CD"}}, {"Image", nullptr},
                           {"Inserted", false},    {"ConnectedVia", "NotConnected"}};
      return Json(200, spare);
    }
    return std::nullopt;
  }
  // With no_action a POST to an action counts as an unknown path, which matches SlotBody leaving
  // the targets out.
  if (m != "POST" || quirks_.no_action || (tail != kInsertAction && tail != kEjectAction)) {
    return std::nullopt;
  }
  for (Slot& s : slots_) {
    // Compares the id used in the targets. With odd_target the plain id matches no slot here, so
    // the loop ends and nothing is answered.
    if (s.target_id != id) continue;
    if (tail == kEjectAction) return Eject(s, "POST " + path);
    return Insert(s, request, false);
  }
  return std::nullopt;
}

// Reading changes the slot: each GET uses up one of the stale reads left by a slow eject, which is
// why the slot is not const.
SimAnswer SimMedia::SlotBody(Slot& s) {
  // Decided before the count goes down, so a count of 2 gives exactly two stale answers; the third
  // read shows the slot empty.
  const bool stale = s.stale_reads > 0;
  if (stale) --s.stale_reads;
  const std::string image = stale ? s.stale_image : s.image;
  OrderedJson b;
  b["@odata.id"] = SlotPath(s);
  b["Id"] = s.id;
  b["Name"] = "Virtual " + s.types.front();
  b["MediaTypes"] = s.types;
  // An empty slot shows null and not an empty string, while ImageName below is "" in that case.
  b["Image"] = image.empty() ? OrderedJson(nullptr) : OrderedJson(image);
  b["ImageName"] = image.empty() ? "" : image.substr(image.rfind('/') + 1);
  b["Inserted"] = stale || s.inserted;
  b["WriteProtected"] = s.write_protected;
  b["ConnectedVia"] = stale ? "URI" : s.connected_via;
  if (!s.protocol.empty()) b["TransferProtocolType"] = s.protocol;
  if (!quirks_.no_action) {
    const std::string at = Base() + "/" + s.target_id;
    b["Actions"]["#VirtualMedia.InsertMedia"]["target"] = at + kInsertAction;
    b["Actions"]["#VirtualMedia.EjectMedia"]["target"] = at + kEjectAction;
  }
  SimAnswer a = Json(200, b);
  // The quoted generation, built the same way as in Patch, which compares the two as text.
  a.headers.emplace_back("ETag", "\"" + std::to_string(s.generation) + "\"");
  return a;
}

// Serves the POST action and the PATCH form; `patch` changes only the wording of the change log.
// The order of the checks decides which error a client sees first: JSON, kind of slot, occupancy,
// unknown keys, then the single parameters.
SimAnswer SimMedia::Insert(Slot& s, const SimRequest& request, bool patch) {
  auto [body, err] = JsonParse(request.body);
  if (err || !body.is_object()) {
    return Refuse(400, "Base.1.8.MalformedJSON", "The request body is not valid JSON");
  }
  if (!s.network) {
    if (s.refusal == 405) return Refuse(405, "Base.1.8.ActionNotSupported", "Method not allowed");
    return Refuse(400, "Base.1.8.ActionNotSupported",
                  "The virtual media slot " + s.id + " serves the KVM console only");
  }
  // Comes after the KVM check, so KVM slots keep their short refusals. The message is 1 MiB of
  // text and Refuse writes it twice, so the body is larger than that.
  if (quirks_.huge_error) {
    SimAnswer a = Refuse(400, "Base.1.8.GeneralError", std::string(size_t{1} << 20, 'x'));
    return a;
  }
  for (const Slot& other : slots_) {
    // Looks at the other slots only; the slot itself is covered by the next check. An image that
    // is held but not connected counts as well.
    if (quirks_.one_at_once && &other != &s && !other.image.empty()) {
      return Refuse(
          400, "Oem.1.0.VirtualMediaInUse",
          "Only one virtual media can be connected at a time; " + other.id + " holds one");
    }
  }
  // An image that is not connected still occupies the slot, and so does a slow eject until its
  // stale reads are used up. A client has to eject, and read the slot until it shows empty, before
  // it inserts.
  if (!s.image.empty() || s.inserted || s.stale_reads > 0) {
    return Refuse(409, "Base.1.8.ResourceInUse",
                  "The virtual media slot " + s.id + " holds an image: eject it first");
  }
  static const char* const kKnown[] = {
      "Image",          "Inserted", "WriteProtected", "TransferProtocolType",
      "TransferMethod", "UserName", "Password"};
  // One unknown key is enough to refuse the insert, and the key is named in the answer so that a
  // client can drop it and try again.
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (std::find(std::begin(kKnown), std::end(kKnown), it.key()) == std::end(kKnown)) {
      return Refuse(400, "Base.1.8.ActionParameterUnknown",
                    "The parameter " + it.key() + " is not known", it.key());
    }
  }
  if (quirks_.minimal_body) {
    for (const char* key : {"Inserted", "WriteProtected"}) {
      if (Has(body, key)) {
        return Refuse(400, "Base.1.8.ActionParameterNotSupported",
                      std::string("The parameter ") + key + " is not supported", key);
      }
    }
  }
  auto image = body.find("Image");
  if (image == body.end() || !image->is_string()) {
    return Refuse(400, "Base.1.8.ActionParameterMissing", "The parameter Image is required",
                  "Image");
  }
  const std::string url = image->get<std::string>();
  const std::string scheme = SchemeOf(url);
  if (scheme.empty()) {
    return Refuse(400, "Base.1.8.PropertyValueFormatError", "The image URL is not HTTP(S)",
                  "Image");
  }
  // Both values are read with get<bool> further down, which throws on another type, so the types
  // are checked here first.
  for (const char* key : {"Inserted", "WriteProtected"}) {
    if (Has(body, key) && !body[key].is_boolean()) {
      return Refuse(400, "Base.1.8.PropertyValueTypeError", std::string(key) + " is no boolean",
                    key);
    }
  }
  if (quirks_.inserted_required && !Has(body, "Inserted")) {
    return Refuse(400, "Base.1.8.ActionParameterMissing", "The parameter Inserted is required",
                  "Inserted");
  }
  if (quirks_.protocol_required) {
    if (!Has(body, "TransferProtocolType")) {
      return Refuse(400, "Base.1.8.ActionParameterMissing",
                    "The parameter TransferProtocolType is required", "TransferProtocolType");
    }
    if (body["TransferProtocolType"] != scheme) {
      return Refuse(400, "Base.1.8.PropertyValueConflict",
                    "TransferProtocolType does not match the image URL", "TransferProtocolType");
    }
    if (!Has(body, "TransferMethod")) {
      return Refuse(400, "Base.1.8.ActionParameterMissing",
                    "The parameter TransferMethod is required", "TransferMethod");
    }
    if (body["TransferMethod"] != "Stream") {
      return Refuse(400, "Base.1.8.PropertyValueNotInList", "TransferMethod must be Stream",
                    "TransferMethod");
    }
  }
  if (quirks_.credentials_required) {
    if (!Has(body, "UserName") || !Has(body, "Password")) {
      return Refuse(400, "Base.1.8.ActionParameterMissing",
                    "The parameters UserName and Password are required", "UserName");
    }
    // Wrong credentials get an error id of their own and no related property, unlike the missing
    // ones above.
    if (body["UserName"] != kSimImageUser || body["Password"] != kSimImagePassword) {
      return Refuse(400, "Oem.1.0.ImageAuthenticationFailed",
                    "The image server refused the credentials");
    }
  }
  const std::string how = (patch ? "PATCH " : "POST ") + request.path;
  // Looks like success to the client: the same 204, but the slot stays empty. The line goes
  // straight into the change list and not through Change, so the ETag stays the same too.
  if (quirks_.not_kept) {
    s.changes.push_back(how + ": accepted, nothing kept");
    return Accepted();
  }
  s.image = url;
  s.protocol = scheme;
  // A UserName that is no string is stored as empty; without credentials_required its type has not
  // been checked before.
  s.user = Has(body, "UserName") && body["UserName"].is_string()
               ? body["UserName"].get<std::string>()
               : "";
  // The slot keeps the image without being connected. It then refuses further inserts with 409
  // until it is ejected, and OnBoot passes over it.
  if (quirks_.unreachable_later) {
    s.inserted = false;
    s.connected_via = "NotConnected";
    // Keeps the newest 64 events: the oldest goes before a new one is added.
    if (events_.size() >= kMaxEvents) events_.erase(events_.begin());
    events_.push_back("remote file location is not accessible: " + url);
    Change(s, how + ": image " + url + " not connected (unreachable)");
    return Accepted();
  }
  // Both values default to true when left out. A POST with Inserted false stores the image but
  // leaves the slot NotConnected; the same in a PATCH is taken as an eject and never gets here.
  s.inserted = !Has(body, "Inserted") || body["Inserted"].get<bool>();
  s.write_protected = !Has(body, "WriteProtected") || body["WriteProtected"].get<bool>();
  s.connected_via = s.inserted ? "URI" : "NotConnected";
  Change(s, how + ": inserted " + url);
  return Accepted();
}

// Ejecting an empty slot succeeds as well, and still logs a change and moves the generation.
SimAnswer SimMedia::Eject(Slot& s, const std::string& why) const {
  // Only the image the slot started with is stuck, and nothing is cleared when the eject is
  // refused.
  if (quirks_.stuck && s.image == kSimForeignImage) {
    return Refuse(500, "Base.1.8.InternalError", "Unable to eject: the virtual media is busy");
  }
  // The old image is copied for SlotBody before it is cleared below. A slot whose image was not
  // connected ejects at once, and a second eject does not start the count again.
  if (quirks_.slow_eject && s.inserted) {
    s.stale_reads = 2;
    s.stale_image = s.image;
  }
  s.image.clear();
  s.inserted = false;
  s.connected_via = "NotConnected";
  s.protocol.clear();
  s.user.clear();
  Change(s, why + ": ejected");
  return Accepted();
}

// The precondition is checked before the body is parsed, so a missing or stale tag is reported
// even when the body is broken.
SimAnswer SimMedia::Patch(Slot& s, const SimRequest& request) {
  const std::string etag = "\"" + std::to_string(s.generation) + "\"";
  const std::string tag = request.Header("If-Match");
  // "*" matches any generation. Otherwise the tag must be the current one, quotes included.
  if (tag.empty() || (tag != etag && tag != "*")) {
    SimAnswer a = tag.empty()
                      ? Refuse(428, "Base.1.8.PreconditionRequired", "If-Match header required")
                      : Refuse(412, "Base.1.8.PreconditionFailed", "ETag does not match");
    // Both refusals carry the current tag, so a client can repeat the PATCH without another GET.
    a.headers.emplace_back("ETag", etag);
    return a;
  }
  auto [body, err] = JsonParse(request.body);
  if (err || !body.is_object()) {
    return Refuse(400, "Base.1.8.MalformedJSON", "The request body is not valid JSON");
  }
  // Either sign is enough: a body with an image URL and Inserted false ejects too. What is left is
  // treated as an insert and goes through all of its checks.
  const bool ejects = (Has(body, "Image") && body["Image"].is_null()) ||
                      (Has(body, "Inserted") && body["Inserted"] == false);
  if (ejects) return Eject(s, "PATCH " + request.path);
  return Insert(s, request, true);
}

// Records a boot only when the override is on and aims at the CD; any `enabled` other than
// "Disabled" counts.
void SimMedia::OnBoot(const std::string& enabled, const std::string& target) {
  if (enabled == "Disabled" || (target != "Cd" && target != "CD")) return;
  for (const Slot& s : slots_) {
    const bool optical = std::find(s.types.begin(), s.types.end(), "CD") != s.types.end() ||
                         std::find(s.types.begin(), s.types.end(), "DVD") != s.types.end();
    // Takes the first optical slot that is really connected. It reads the slot's true state, so an
    // image that a slow eject still shows to readers is not booted.
    if (optical && s.inserted && s.connected_via == "URI" && !s.image.empty()) {
      boots_.push_back(s.image);
      return;
    }
  }
  // A CD boot without a usable image is recorded too, so the number of attempts can be read from
  // the list.
  boots_.emplace_back("(no medium)");
}

// Compares the whole URL. An empty `image` matches the slots that hold none.
std::vector<std::string> SimMedia::SlotsHolding(const std::string& image) const {
  std::vector<std::string> out;
  for (const Slot& s : slots_) {
    if (s.image == image) out.push_back(SlotPath(s));
  }
  return out;
}

// Shows the true state and not the stale one a GET may give, and uses up no stale reads. The spare
// slots of many_slots are not in it, since they are not stored.
OrderedJson SimMedia::State() const {
  OrderedJson out;
  out["slots"] = OrderedJson::array();
  for (const Slot& s : slots_) {
    out["slots"].push_back({{"id", s.id},
                            {"path", SlotPath(s)},
                            {"media_types", s.types},
                            {"image", s.image},
                            {"inserted", s.inserted},
                            {"connected_via", s.connected_via},
                            {"write_protected", s.write_protected},
                            {"transfer_protocol", s.protocol},
                            {"changes", s.changes}});
  }
  out["media_boots"] = boots_;
  out["events"] = events_;
  return out;
}

}  // namespace vardel::fleetsim
