/*
 * Splits an image URL into its parts, refuses hosts the target policy forbids, and asks the server
 * with a HEAD whether it answers. ParseImageUrl comes first, since the target check and the probe
 * rely on the host, port and cleaned URL it fills in. ProbeImage checks the target before each
 * request and sends each redirect back through Resolve and ParseImageUrl, so a later hop meets the
 * same rules as the first URL. Nothing is kept between calls.
 */
#include "api/image_url.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/format.h"
#include "net/http_client.h"

namespace vardel::api {

namespace {

// Gives -1 for anything but a hex digit, which the decoder takes as a bad escape; 'b' and 'B' both
// give 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "p%40ss" to "p@ss". A '+' stays a '+', and a broken escape fails the whole text instead
// of being copied through.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two characters must follow the '%': "%4" fails here (0 + 2 >= 2), "%40" goes on.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Steps over the two digits; the loop's own increment then moves to the next character.
    i += 2;
  }
  return out;
}

// The cast matters: isalnum is undefined for negative values, which a plain char above 0x7f may
// have.
bool HostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

bool V6Char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
}

// "host:port" as the resolver takes it.
std::string Joined(const ImageUrl& url) {
  // A colon in the host can only come from a bracketed address, as HostChar refuses it. Host
  // "fe80::1" with port 443 gives "[fe80::1]:443".
  const bool v6 = url.host.find(':') != std::string::npos;
  return (v6 ? "[" + url.host + "]" : url.host) + ":" + url.port;
}

std::string Origin(const ImageUrl& url) { return url.scheme + "://" + Joined(url); }

// The next URL of a redirect: absolute, absolute-path or relative to the current one.
std::string Resolve(const ImageUrl& base, const std::string& location) {
  const std::string lower = ToLower(location.substr(0, 8));
  if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0) return location;
  // Must come before the single-slash test, which would otherwise take "//other/x" for a path on
  // the current host.
  if (location.rfind("//", 0) == 0) return base.scheme + ":" + location;
  if (!location.empty() && location.front() == '/') return Origin(base) + location;
  std::string path = base.url.substr(base.url.find("://") + 3);
  const size_t slash = path.find('/');
  path = slash == std::string::npos ? "/" : path.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  path = path.substr(0, path.rfind('/') + 1);
  return Origin(base) + path + location;
}

}  // namespace

Result<ImageUrl> ParseImageUrl(std::string_view text) {
  if (text.empty()) return {{}, Error("no image URL")};
  if (text.size() > kMaxImageUrlBytes) {
    return {{}, NewError("image URL of %d bytes, more than %d", text.size(), kMaxImageUrlBytes)};
  }
  for (char c : text) {
    // Unsigned, so that bytes from 0x80 up do not turn negative and count as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return {{}, Error("image URL holds spaces or control characters")};
  }
  ImageUrl out;
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return {{}, Error("image URL is not an http(s) URL")};
  out.scheme = ToLower(text.substr(0, sep));
  if (out.scheme != "http" && out.scheme != "https") {
    return {{}, NewError("image URL scheme %s is not http or https", EscapeForLog(out.scheme))};
  }
  std::string_view rest = text.substr(sep + 3);
  // The authority ends here, so an '@' in the path or query is never taken for the end of user
  // information.
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  const std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  // The last '@' ends the user information: passwords may hold a raw '@'.
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // The first colon splits the pair: "bob:a:b" is user "bob" with password "a:b". Without a
    // colon the whole text is the user name and the password is empty.
    const size_t colon = userinfo.find(':');
    auto user = PercentDecode(userinfo.substr(0, colon));
    auto pass = PercentDecode(colon == std::string_view::npos ? "" : userinfo.substr(colon + 1));
    if (!user || !pass) return {{}, Error("image URL credentials are badly encoded")};
    out.username = std::move(*user);
    out.password = std::move(*pass);
  }
  std::string_view port;
  // Brackets are handled apart because the colons inside would read as a port separator. In
  // "[::1]:8080" the closing bracket is at 4, so the host is "::1" and the port "8080".
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return {{}, Error("image URL host is malformed")};
    out.host = std::string(authority.substr(1, close - 1));
    if (out.host.empty() || !std::all_of(out.host.begin(), out.host.end(), V6Char)) {
      return {{}, Error("image URL host is malformed")};
    }
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return {{}, Error("image URL host is malformed")};
    if (!after.empty()) port = after.substr(1);
  } else {
    // An IPv6 address without brackets does not get through: "fe80::1" splits into host "fe80" and
    // port ":1", which the port check refuses.
    const size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (!std::all_of(out.host.begin(), out.host.end(), HostChar)) {
      return {{}, Error("image URL host is malformed")};
    }
  }
  // all_of accepts an empty range, so an empty host outside brackets is caught only here.
  if (out.host.empty()) return {{}, Error("image URL has no host")};
  if (!port.empty()) {
    // The limit of five digits keeps stoi within range, so it cannot throw. An empty port, as in
    // "host:", takes the scheme's default instead.
    const bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
                          return c >= '0' && c <= '9';
                        });
    if (!digits || std::stoi(std::string(port)) == 0 || std::stoi(std::string(port)) > 65535) {
      return {{}, Error("image URL port is invalid")};
    }
    out.port = std::string(port);
  } else {
    out.port = out.scheme == "https" ? "443" : "80";
  }
  // Handed on as written, without the user information.
  const std::string_view shown_host = authority;
  out.url = out.scheme + "://" + std::string(shown_host) + std::string(tail);
  return {std::move(out), Error()};
}

// One refused address refuses the host, even when its others are allowed. The policy's answer is a
// phrase that completes "is" in the message.
Error CheckImageTarget(const ImageUrl& url, const VncTargetPolicy& policy) {
  auto [endpoints, err] = ResolveVncAddress(Joined(url));
  if (err) return NewError("image URL host %s does not resolve: %v", url.host, err);
  if (endpoints.empty()) return NewError("image URL host %s has no address", url.host);
  // Every address counts: the BMC may pick any of them.
  for (const auto& endpoint : endpoints) {
    if (auto why = RefuseVncTarget(endpoint, policy)) {
      return NewError("image URL host %s: %s is %s", url.host, endpoint.Text(), *why);
    }
  }
  return Error();
}

Error ProbeImage(const ImageUrl& url, const VncTargetPolicy& policy,
                 const ImageProbeOptions& options) {
  net::HttpClientOptions http_options;
  http_options.timeout = options.timeout;
  // Reachability only: the BMC fetches the image itself, with its own trust.
  http_options.verify_peer = false;
  http_options.keep_alive = false;
  http_options.max_body_bytes = size_t{64} * 1024;  // a HEAD has none; bound it anyway
  net::HttpClient http(http_options);
  // Fixed once before the loop: a redirect that arrives after it is not followed.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;

  // `at` moves along the redirects while `url` stays the one asked for, which the probe's own
  // messages name.
  ImageUrl at = url;
  // The loop has no end condition because each pass returns or follows a redirect. With a limit of
  // 3, hops 0 to 2 may redirect and a redirect on hop 3 is an error, so at most four HEADs are
  // sent.
  for (size_t hop = 0;; ++hop) {
    if (Error e = CheckImageTarget(at, policy)) return e;
    net::HttpRequest request;
    request.method = "HEAD";
    request.url = at.url;
    auto [res, err] = http.Do(request);
    if (err)
      return NewError("image URL %s does not answer a HEAD from the agent: %v", url.url, err);
    const int status = res.status;
    if (status >= 200 && status < 300) return Error();
    // A server that does not take HEAD is there all the same.
    if (status == 405 || status == 501) return Error();
    // Without credentials these two fall through to the error at the end, since the fetch would
    // have nothing to log in with.
    if ((status == 401 || status == 403) && options.has_credentials) return Error();
    if (status >= 300 && status < 400) {
      const std::string location = res.Header("Location");
      if (location.empty()) {
        return NewError("image URL %s answered %d without a Location", url.url, status);
      }
      if (hop >= options.max_redirects) {
        return NewError("image URL %s redirects more than %d times", url.url,
                        options.max_redirects);
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return NewError("image URL %s does not answer a HEAD from the agent in time", url.url);
      }
      // Resolved against the current hop, not the first URL, as a relative location refers to the
      // page that sent it. Parsing also strips any credentials the location carries.
      auto [next, bad] = ParseImageUrl(Resolve(at, location));
      if (bad) return NewError("image URL %s redirects to a bad URL: %v", url.url, bad);
      at = std::move(next);
      continue;
    }
    return NewError("image URL %s answered a HEAD from the agent with %d", url.url, status);
  }
}

}  // namespace vardel::api
