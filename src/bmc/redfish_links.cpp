/*
 * Turns the links a BMC publishes into request paths on that same BMC, and reads links and short
 * words out of its JSON. ResolveLink screens the raw text, compares the origin of an absolute link
 * with the BMC's own, then reduces the rest to a path that starts with a slash. The JSON readers
 * answer a missing or mistyped member with an empty result instead of an error; an empty link
 * passed on to ResolveLink is refused there. No state is kept between calls.
 */
#include "bmc/redfish_links.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/format.h"

namespace vardel::bmc {

namespace {

constexpr std::string_view kServiceRoot = "/redfish/v1/";

// Held in normalised form so that two origins can be compared field by field as plain strings.
// When `ok` is false the other fields may be partly filled and mean nothing.
struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case, brackets kept for IPv6
  std::string port;    // the default port of the scheme when none is written
  bool ok = false;
};

std::string DefaultPort(std::string_view scheme) { return scheme == "http" ? "80" : "443"; }

// "scheme://authority" with no path; `ok` false when it is not one.
Origin ParseOrigin(std::string_view scheme, std::string_view authority) {
  Origin o;
  o.scheme = ToLower(scheme);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return o;
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address has colons of its own, so a port is looked for only after the bracket:
  // "[fe80::1]:8443" gives host "[fe80::1]" and port "8443".
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return o;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return o;
      port = rest.substr(1);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return o;
  // An empty port passes this test, so "bmc:" is accepted and gets the default port below.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return o;
  }
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  o.host = ToLower(host);
  o.port = port.empty() ? DefaultPort(o.scheme) : std::string(port);
  o.ok = true;
  return o;
}

Origin OriginOfUrl(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view rest = url.substr(sep + 3);
  return ParseOrigin(url.substr(0, sep), rest.substr(0, rest.find_first_of("/?#")));
}

// RFC 3986, 5.2.4.
std::string RemoveDotSegments(std::string_view path) {
  // `path` must begin with a slash, because each round skips the byte at `pos` as the separator;
  // ResolveLink ensures it. The segments are views into `path`.
  std::vector<std::string_view> out;
  size_t pos = 0;
  const bool trailing = path.ends_with("/") || path.ends_with("/.") || path.ends_with("/..");
  while (pos < path.size()) {
    size_t next = path.find('/', pos + 1);
    if (next == std::string_view::npos) next = path.size();
    std::string_view seg = path.substr(pos + 1, next - pos - 1);
    // A ".." with nothing left to remove is ignored, so a path cannot climb above the root:
    // "/a/../../b" becomes "/b". Empty segments inside the path are kept ("/a//b" stays), while an
    // empty last one is dropped here and its slash put back through `trailing`.
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (seg != "." && !(seg.empty() && next == path.size())) {
      out.push_back(seg);
    }
    pos = next;
  }
  std::string result;
  for (auto seg : out) {
    result += '/';
    result += seg;
  }
  if (result.empty() || trailing) result += '/';
  return result;
}

// Quotes at most 128 bytes of the link, which keeps the message short whatever the BMC sent.
Error Refused(std::string_view origin, std::string_view link, std::string_view why) {
  const std::string shown(link.substr(0, 128));
  return Error::Of(ErrorKind::kUnsupported,
                   Sprintf("the BMC at %s gave the link \"%s\"%s: %s, not followed", origin, shown,
                           link.size() > 128 ? "..." : "", why));
}

}  // namespace

Result<std::string> ResolveLink(std::string_view origin, std::string_view link) {
  if (link.empty()) return {"", Refused(origin, link, "empty")};
  if (link.size() > kMaxLinkBytes) return {"", Refused(origin, link, "too long")};
  // Runs before any parsing, so a line break can never reach the request line. The unsigned type
  // matters: with a signed char, bytes from 0x80 up would be negative and miss the upper test.
  for (unsigned char c : link) {
    if (c <= 0x20 || c >= 0x7f || c == '\\') {
      return {"", Refused(origin, link, "not a plain link")};
    }
  }
  link = link.substr(0, link.find('#'));
  const Origin own = OriginOfUrl(origin);
  std::string_view rest = link;
  const size_t scheme_end = link.find("://");
  const size_t first_slash = link.find('/');
  if (link.starts_with("//") ||
      (scheme_end != std::string_view::npos && scheme_end < first_slash)) {
    const std::string_view scheme =
        link.starts_with("//") ? std::string_view(own.scheme) : link.substr(0, scheme_end);
    rest = link.substr(link.starts_with("//") ? 2 : scheme_end + 3);
    const size_t path_start = std::min(rest.find_first_of("/?"), rest.size());
    const Origin theirs = ParseOrigin(scheme, rest.substr(0, path_start));
    if (!theirs.ok || !own.ok || theirs.scheme != own.scheme || theirs.host != own.host ||
        theirs.port != own.port) {
      return {"", Refused(origin, link, "another host, scheme or port")};
    }
    rest = rest.substr(path_start);
    if (rest.empty() || rest.front() == '?') {
      return {"/" + std::string(rest), {}};
    }
  }
  std::string target =
      rest.starts_with("/") ? std::string(rest) : std::string(kServiceRoot) + std::string(rest);
  // The query is set aside first, so dots and slashes inside it are left as they are.
  const size_t query = target.find('?');
  std::string path = RemoveDotSegments(std::string_view(target).substr(0, query));
  if (query != std::string::npos) path += target.substr(query);
  return {path, {}};
}

std::string LinkOf(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return "";
  auto id = it->find("@odata.id");
  if (id == it->end() || !id->is_string()) return "";
  return id->get<std::string>();
}

// Only the first entry is looked at: when it carries no link the result is "", even if a later one
// has one.
std::string FirstLinkOf(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || !it->is_array() || it->empty()) return "";
  const Json& first = it->front();
  if (!first.is_object()) return "";
  auto id = first.find("@odata.id");
  return id != first.end() && id->is_string() ? id->get<std::string>() : "";
}

// An over-long text is dropped, not cut, since a cut one could pass for a different word.
std::string WordOf(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  const auto& s = it->get_ref<const std::string&>();
  return s.size() <= kMaxWordBytes ? s : "";
}

// An array without usable strings gives an empty list, which callers can tell from the nullopt of
// a missing array. The limit counts the words kept, not the entries passed over.
std::optional<std::vector<std::string>> WordList(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> words;
  for (const auto& v : *it) {
    if (words.size() == kMaxAllowableValues) break;
    if (v.is_string() && v.get_ref<const std::string&>().size() <= kMaxWordBytes) {
      words.push_back(v.get<std::string>());
    }
  }
  return words;
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

}  // namespace vardel::bmc
