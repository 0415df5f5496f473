// The virtual media slots a BMC lists for its system, read on the reading path (links
// resolved and kept on the BMC, collections paged, $expand where the service advertises it),
// and the pure rules of the insert's forms.

#include "bmc/redfish_media.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/format.h"
#include "bmc/redfish_decode.h"
#include "bmc/redfish_links.h"
#include "logs/logs.h"

namespace vardel::bmc {

namespace {

constexpr std::array<std::string_view, 6> kLadderProperties = {
    "Inserted", "WriteProtected", "TransferProtocolType", "TransferMethod", "UserName", "Password"};
// Message ids (or their last part) that ask for a parameter, and those that refuse one.
constexpr std::array<std::string_view, 3> kAsks = {"Missing", "Required", "Needed"};
constexpr std::array<std::string_view, 5> kRefuses = {"NotSupported", "Unknown", "NotWritable",
                                                      "ReadOnly", "NotAllowed"};
// Messages read from one refusal.
constexpr size_t kMaxMessages = 8;

bool Contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

bool BoolOf(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A string member of any length up to `max`; "" when missing, mistyped or longer.
std::string StringOf(const Json& object, const char* key, size_t max) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  const auto& s = it->get_ref<const std::string&>();
  return s.size() <= max ? s : "";
}

Result<std::string> ActionTarget(std::string_view origin, const Json& body, const char* action) {
  auto actions = body.find("Actions");
  if (actions == body.end() || !actions->is_object()) return {"", {}};
  auto it = actions->find(action);
  if (it == actions->end() || !it->is_object()) return {"", {}};
  const std::string target = StringOf(*it, "target", kMaxLinkBytes);
  if (target.empty()) return {"", {}};
  return ResolveLink(origin, target);
}

bool HasBody(const Json& member) {
  // NOLINTNEXTLINE(readability-use-anyofallof): the keys are only seen through items()
  for (const auto& [key, value] : member.items()) {
    if (!key.starts_with("@odata.")) return true;
  }
  return false;
}

Task<Result<Json>> CountedGet(RedfishClient& client, std::string path, RequestCount* count) {
  ++count->n;
  co_return co_await GetResource(client, std::move(path));
}

// The property a RelatedProperties entry names: "#/Inserted" -> "Inserted".
std::string PropertyOfPointer(std::string pointer) {
  if (pointer.starts_with("#")) pointer.erase(0, 1);
  while (pointer.starts_with("/")) pointer.erase(0, 1);
  return pointer.substr(pointer.rfind('/') + 1);
}

}  // namespace

Result<MediaSlotView> MediaSlotFrom(std::string_view origin, const Json& body,
                                    const std::string& path, bool under_system,
                                    const std::string& etag) {
  MediaSlotView view;
  view.etag = etag;
  MediaSlot& s = view.slot;
  s.path = path;
  s.id = WordOf(body, "Id");
  s.under_system = under_system;
  s.media_types = WordList(body, "MediaTypes").value_or(std::vector<std::string>{});
  s.image = StringOf(body, "Image", kMaxImageUrlBytes);
  s.inserted = BoolOf(body, "Inserted");
  s.write_protected = BoolOf(body, "WriteProtected");
  s.connected_via = WordOf(body, "ConnectedVia");
  auto [insert, e1] = ActionTarget(origin, body, "#VirtualMedia.InsertMedia");
  if (e1) return {{}, NamingPath(e1, path)};
  auto [eject, e2] = ActionTarget(origin, body, "#VirtualMedia.EjectMedia");
  if (e2) return {{}, NamingPath(e2, path)};
  view.insert_target = std::move(insert);
  view.eject_target = std::move(eject);
  return {std::move(view), {}};
}

int OpticalRank(const MediaSlot& slot) {
  auto has = [&](const char* type) {
    return std::find(slot.media_types.begin(), slot.media_types.end(), type) !=
           slot.media_types.end();
  };
  if (has("CD")) return 2;
  if (has("DVD")) return 1;
  return 0;
}

std::string TransferProtocolOf(std::string_view url) {
  auto starts = [&](std::string_view scheme) {
    return url.size() > scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
             return a == std::tolower(static_cast<unsigned char>(b));
           });
  };
  if (starts("https://")) return "HTTPS";
  if (starts("http://")) return "HTTP";
  return "";
}

std::string ImageUrlProblem(std::string_view url) {
  if (url.empty()) return "no image URL given";
  if (url.size() > kMaxImageUrlBytes) {
    return Sprintf("the image URL has %d bytes (at most %d)", static_cast<int64_t>(url.size()),
                   static_cast<int64_t>(kMaxImageUrlBytes));
  }
  if (TransferProtocolOf(url).empty()) return "the image URL is not http:// or https://";
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return "the image URL holds white space or control characters";
    }
  }
  const size_t start = url.find("://") + 3;
  const std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  if (authority.find('@') != std::string_view::npos) {
    return "the image URL carries credentials: give them as the image server's user name and "
           "password instead";
  }
  if (authority.empty()) return "the image URL names no host";
  return "";
}

OrderedJson InsertBody(const InsertForm& form, const MediaImage& image) {
  OrderedJson body = OrderedJson::object();
  body["Image"] = image.url;
  if (form.inserted) body["Inserted"] = true;
  if (form.write_protected) body["WriteProtected"] = true;
  if (form.protocol) body["TransferProtocolType"] = TransferProtocolOf(image.url);
  if (form.method) body["TransferMethod"] = "Stream";
  if (form.credentials) {
    body["UserName"] = image.username;
    body["Password"] = image.password;
  }
  return body;
}

BmcMessage ReadBmcMessage(std::string_view body) {
  BmcMessage out;
  // Past the decoder's own bound for errors the body is not read at all.
  if (body.empty() || body.size() > kRedfishMaxBodyBytes) return out;
  auto [doc, err] = JsonParse(body, kRedfishJsonLimits);
  if (err || !doc.is_object()) return out;
  const Json* error = &doc;
  if (auto e = doc.find("error"); e != doc.end() && e->is_object()) error = &*e;
  auto add_property = [&](std::string p) {
    if (p.empty() || p.size() > kMaxWordBytes) return;
    if (std::find(out.properties.begin(), out.properties.end(), p) == out.properties.end()) {
      out.properties.push_back(std::move(p));
    }
  };
  std::vector<std::string> texts;
  std::vector<std::string> extended;  // the extended messages go first
  if (std::string code = WordOf(*error, "code"); !code.empty()) out.ids.push_back(code);
  if (std::string m = StringOf(*error, "message", kMaxBmcMessageBytes); !m.empty()) {
    texts.push_back(m);
  }
  if (auto info = error->find("@Message.ExtendedInfo"); info != error->end() && info->is_array()) {
    size_t read = 0;
    for (const Json& entry : *info) {
      if (++read > kMaxMessages) break;
      if (!entry.is_object()) continue;
      if (std::string id = WordOf(entry, "MessageId"); !id.empty()) out.ids.push_back(id);
      if (std::string m = StringOf(entry, "Message", kMaxBmcMessageBytes); !m.empty()) {
        extended.push_back(m);
      }
      for (const std::string& p :
           WordList(entry, "RelatedProperties").value_or(std::vector<std::string>{})) {
        add_property(PropertyOfPointer(p));
      }
      for (const std::string& p :
           WordList(entry, "MessageArgs").value_or(std::vector<std::string>{})) {
        if (std::find(kLadderProperties.begin(), kLadderProperties.end(), p) !=
            kLadderProperties.end()) {
          add_property(p);
        }
      }
    }
  }
  texts.insert(texts.begin(), extended.begin(), extended.end());
  if (out.properties.empty()) {
    for (const std::string& t : texts) {
      for (std::string_view p : kLadderProperties) {
        if (Contains(t, p)) add_property(std::string(p));
      }
    }
  }
  if (!texts.empty()) out.text = texts.front();
  return out;
}

std::string Said(const BmcMessage& said, const std::string& secret) {
  if (said.ids.empty() && said.text.empty()) return "";
  std::string text = said.ids.empty()    ? said.text
                     : said.text.empty() ? said.ids.back()
                                         : said.ids.back() + ": " + said.text;
  if (!secret.empty()) {
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return " (the BMC said: " + text + ")";
}

std::optional<InsertForm> NextInsertForm(const InsertForm& sent, const BmcMessage& said,
                                         bool have_credentials, bool* wants_credentials) {
  auto any_id = [&](const auto& words) {
    return std::any_of(said.ids.begin(), said.ids.end(), [&](const std::string& id) {
      return std::any_of(words.begin(), words.end(),
                         [&](std::string_view w) { return Contains(id, w); });
    });
  };
  const bool asks = any_id(kAsks);
  const bool refuses = any_id(kRefuses);
  InsertForm next = sent;
  for (const std::string& p : said.properties) {
    bool* member = p == "Inserted"                      ? &next.inserted
                   : p == "WriteProtected"              ? &next.write_protected
                   : p == "TransferProtocolType"        ? &next.protocol
                   : p == "TransferMethod"              ? &next.method
                   : p == "UserName" || p == "Password" ? &next.credentials
                                                        : nullptr;
    if (member == nullptr) continue;
    const bool was = *member;
    // A refusal of a value sent drops it; of one not sent, asks for it.
    bool want = asks ? true : refuses ? false : !was;
    if (member == &next.credentials && want && !have_credentials) {
      *wants_credentials = true;
      want = false;
    }
    *member = want;
  }
  if (next == sent) return std::nullopt;
  return next;
}

bool SaysInUse(const BmcMessage& said, int status) {
  if (status == 409) return true;
  return std::any_of(said.ids.begin(), said.ids.end(), [](const std::string& id) {
    return Contains(id, "InUse") || Contains(id, "Busy") || Contains(id, "AlreadyAttached");
  });
}

Task<Result<MediaSlotView>> ReadMediaSlot(RedfishClient& client, std::string path,
                                          bool under_system, RequestCount* count) {
  ++count->n;
  Result<net::HttpResponse> answer = co_await Send(client, "GET", path);
  if (answer.err) co_return Result<MediaSlotView>{{}, NamingPath(answer.err, path)};
  Result<Json> decoded = DecodeResponse(answer.value);
  if (decoded.err) co_return Result<MediaSlotView>{{}, NamingPath(decoded.err, path)};
  co_return MediaSlotFrom(client.Address, decoded.value, path, under_system,
                          answer.value.Header("ETag"));
}

namespace {

// Reads the slots of the collection at `path` into `out` (its bounds kept).
Task<Error> ReadSlotCollection(RedfishClient& client, std::string path, bool expand,
                               bool under_system, RequestCount* count, MediaListing* out,
                               std::set<std::string>* seen_slots) {
  Result<Json> page{Json::object(), {}};
  if (expand) {
    page = co_await CountedGet(client, path + "?$expand=.($levels=1)", count);
    if (page.err) expand = false;  // advertised and failed: the plain collection
  }
  if (!expand) page = co_await CountedGet(client, path, count);
  if (page.err) co_return std::move(page.err);
  std::set<std::string> pages = {path};
  for (size_t n = 1;; ++n) {
    auto members = page.value.find("Members");
    if (members != page.value.end() && members->is_array()) {
      out->listed += members->size();
      for (const Json& member : *members) {
        if (!member.is_object()) continue;
        if (out->slots.size() >= kMaxMediaSlots) {
          out->truncated = true;
          break;
        }
        auto [link, link_err] = ResolveLink(client.Address, MapGetGeneric(member, "@odata.id"));
        if (link_err) co_return NamingPath(link_err, path);
        if (!seen_slots->insert(link).second) continue;
        Result<MediaSlotView> slot{{}, {}};
        if (HasBody(member)) {
          slot = MediaSlotFrom(client.Address, member, link, under_system, "");
        } else {
          slot = co_await ReadMediaSlot(client, link, under_system, count);
        }
        if (slot.err) co_return std::move(slot.err);
        out->slots.push_back(std::move(slot.value));
      }
    }
    const std::string next = MapGetGeneric(page.value, "Members@odata.nextLink");
    if (next.empty() || out->truncated) co_return Error();
    auto [next_path, next_err] = ResolveLink(client.Address, next);
    if (next_err) co_return next_err;
    if (!pages.insert(next_path).second || n == kMaxCollectionPages) {
      co_return Error::Of(ErrorKind::kDecode,
                          Sprintf("the slot collection at %s pages without end", path));
    }
    page = co_await CountedGet(client, next_path, count);
    if (page.err) co_return std::move(page.err);
  }
}

}  // namespace

Task<Result<MediaListing>> ReadMediaSlots(RedfishClient& client, ServiceSystem system,
                                          RequestCount* count) {
  using Out = Result<MediaListing>;
  MediaListing out;
  Result<Json> body = co_await CountedGet(client, system.path, count);
  if (body.err) co_return Out{{}, std::move(body.err)};
  std::set<std::string> seen_slots;
  // Newer controllers list the slots under the system (a link of its own or in its Links).
  std::string own = LinkOf(body.value, "VirtualMedia");
  const Json& links = body.value.contains("Links") && body.value["Links"].is_object()
                          ? body.value["Links"]
                          : Json::object();
  if (own.empty()) own = LinkOf(links, "VirtualMedia");
  if (!own.empty()) {
    auto [path, err] = ResolveLink(client.Address, own);
    if (err) co_return Out{{}, NamingPath(err, system.path)};
    if (Error e = co_await ReadSlotCollection(client, path, system.expand, true, count, &out,
                                              &seen_slots)) {
      co_return Out{{}, std::move(e)};
    }
  }
  std::vector<std::string> managers;
  if (auto by = links.find("ManagedBy"); by != links.end() && by->is_array()) {
    for (const Json& m : *by) {
      if (managers.size() >= kMaxMediaManagers) break;
      if (std::string link = MapGetGeneric(m, "@odata.id"); !link.empty()) {
        auto [path, err] = ResolveLink(client.Address, link);
        if (err) co_return Out{{}, NamingPath(err, system.path)};
        managers.push_back(std::move(path));
      }
    }
  }
  for (const std::string& manager : managers) {
    if (out.truncated) break;
    Result<Json> read = co_await CountedGet(client, manager, count);
    if (read.err) {
      // Slots found under the system do not need the manager.
      if (!out.slots.empty()) continue;
      co_return Out{{}, std::move(read.err)};
    }
    const std::string link = LinkOf(read.value, "VirtualMedia");
    if (link.empty()) continue;
    auto [path, err] = ResolveLink(client.Address, link);
    if (err) co_return Out{{}, NamingPath(err, manager)};
    if (Error e = co_await ReadSlotCollection(client, path, system.expand, false, count, &out,
                                              &seen_slots)) {
      co_return Out{{}, std::move(e)};
    }
  }
  if (out.truncated) {
    logs::Infof("the BMC at %s lists %d virtual media slots: only the first %d were read",
                client.Address, static_cast<int64_t>(out.listed),
                static_cast<int64_t>(kMaxMediaSlots));
  }
  co_return Out{std::move(out), {}};
}

}  // namespace vardel::bmc
