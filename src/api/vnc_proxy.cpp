/*
 * Checks a console request, resolves its address and decides which of the resulting endpoints may
 * be dialled, then hands those to the relay. Control runs through VNCProxy: CheckVncRequest
 * verifies the parameters and signature, ResolveVncAddress gives numeric endpoints, and
 * RefuseVncTarget tests each against a policy built from the live configuration and the agent's
 * listeners. Addresses are compared as 16 bytes, with IPv4 in its mapped IPv6 form, so one
 * comparison covers both families. The order matters: nothing is looked up before the signature
 * holds, and nothing is dialled before the policy has passed it.
 */
#include "api/vnc_proxy.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "api/auth.h"
#include "api/response.h"
#include "api/server.h"
#include "base/format.h"
#include "client/sign.h"
#include "config/config.h"
#include "logs/logs.h"
#include "metrics/metrics.h"

namespace vardel::api {

namespace {

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp needs equal lengths. Its running time does not depend on where the contents
  // differ, so a wrong signature gives no hint of how much of it was right; the length itself is
  // not hidden.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Host and port of "host:port" or "[host]:port"; false when malformed (missing port, too
// many colons, stray brackets).
bool SplitHostPort(std::string_view joined, std::string* host, std::string* port) {
  std::string_view h;
  std::string_view p;
  // For "[::1]:5900" the bracket closes at index 4, so the host is "::1" and the port starts at
  // index 6. An empty port as in "[::1]:" passes here and is turned down by PortInRange.
  if (!joined.empty() && joined.front() == '[') {
    size_t end = joined.find(']');
    if (end == std::string_view::npos || end + 1 >= joined.size() || joined[end + 1] != ':') {
      return false;
    }
    h = joined.substr(1, end - 1);
    p = joined.substr(end + 2);
  } else {
    // Splitting at the last colon and then refusing another one in the host rejects a bare IPv6
    // address: "::1:5900" could be read in two ways.
    size_t colon = joined.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = joined.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return false;
    p = joined.substr(colon + 1);
  }
  // Applies to both forms. The outputs are untouched until these checks have passed.
  if (h.find_first_of("[]") != std::string_view::npos) return false;
  if (p.find_first_of("[]") != std::string_view::npos) return false;
  *host = std::string(h);
  *port = std::string(p);
  return true;
}

// A resolver answer is bounded; no real console has more addresses.
constexpr size_t kMaxVncAddresses = 16;

// The IPv6 address "::".
constexpr std::array<unsigned char, 16> kUnspecified{};

std::array<unsigned char, 16> MapV4(in_addr v4) {
  std::array<unsigned char, 16> out{};
  out[10] = out[11] = 0xff;
  std::memcpy(&out[12], &v4, 4);
  return out;
}

std::array<unsigned char, 16> MappedV4Unspecified() { return MapV4(in_addr{}); }

// A numeric address as IPv6 (IPv4 ones mapped), or nothing.
std::optional<std::array<unsigned char, 16>> Mapped(const std::string& ip) {
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return MapV4(v4);
  std::array<unsigned char, 16> v6{};
  if (inet_pton(AF_INET6, ip.c_str(), v6.data()) == 1) return v6;
  return std::nullopt;
}

struct RefusedRange {
  config::IpNetwork net;
  std::string_view what;
};

// The ranges a relay never reaches unless allowed. "::/96" holds the unspecified and
// loopback addresses and the obsolete IPv4-compatible ones, which Linux does not route.
const std::vector<RefusedRange> kRefusedRanges = [] {
  // The first matching row supplies the wording, so the order counts: ::1 lies in "::/96" too, but
  // is called loopback because that row comes earlier. Mapped IPv4 addresses are outside "::/96"
  // because of their ff bytes.
  const std::pair<const char*, std::string_view> table[] = {
      {"127.0.0.0/8", "a loopback address"},         {"::1/128", "a loopback address"},
      {"169.254.0.0/16", "a link-local address"},    {"fe80::/10", "a link-local address"},
      {"0.0.0.0/8", "an unspecified address"},       {"::/96", "an unspecified address"},
      {"224.0.0.0/4", "a multicast address"},        {"ff00::/8", "a multicast address"},
      {"255.255.255.255/32", "a broadcast address"},
  };
  std::vector<RefusedRange> out;
  // The parse result is dereferenced unchecked during static initialisation, so each row must be a
  // valid network.
  for (const auto& [cidr, what] : table) out.push_back({*config::ParseNetwork(cidr), what});
  return out;
}();

// A decimal port must be 0..65535 (the resolver would otherwise wrap it); other texts are
// service names for the resolver.
bool PortInRange(const std::string& port) {
  if (port.empty()) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  // The length test keeps std::stoi from overflowing on a long digit string. "70000" has five
  // digits and fails the comparison below, while "000080" is refused for its length.
  if (port.size() > 5) return false;
  return std::stoi(port) <= 65535;
}

}  // namespace

std::string JoinHostPort(std::string_view address, std::string_view port) {
  // Expects an address without brackets. "[::1]" would become "[[::1]]:5900", which SplitHostPort
  // rejects.
  if (address.find(':') != std::string_view::npos) {
    return "[" + std::string(address) + "]:" + std::string(port);
  }
  return std::string(address) + ":" + std::string(port);
}

std::string VncEndpoint::Text() const {
  return v6 ? "[" + ip + "]:" + std::to_string(port) : ip + ":" + std::to_string(port);
}

// `out` is filled only when nothing is returned. A refusal keeps two texts apart: the log line
// gives the detail, the message to the caller stays general.
std::optional<VncRefusal> CheckVncRequest(const net::ServerRequest& request,
                                          const config::Config& cfg, SysTime now, VncRequest* out) {
  const std::string auth = request.QueryValue("auth");
  const std::string date = request.QueryValue("date");
  const std::string address = request.QueryValue("address");
  const std::string port = request.QueryValue("port");
  std::string protocol = request.QueryValue("protocol");

  if (auth.empty() || date.empty() || address.empty() || port.empty()) {
    return VncRefusal{"Missing parameter", "Invalid request, missing parameter"};
  }
  // The protocol is the one optional parameter; leaving it out means plain TCP.
  if (protocol.empty()) protocol = "tcp";
  if (protocol != "tcp" && protocol != "tls" && protocol != "ssl") {
    return VncRefusal{Sprintf("Bad protocol parameter: %s", EscapeForLog(protocol)),
                      "Invalid request, bad parameter protocol"};
  }

  // Without a secret key anybody could compute the signature: refuse everything.
  bool authorised = false;
  if (!cfg.SecretKey.empty()) {
    auto candidates = client::generateAuthorizations(request.method, request.path, date,
                                                     cfg.AccessKey, cfg.SecretKey, now);
    // The signature is what follows the access key and its colon; taking the text after
    // the key (not after the key's own first colon) keeps a colon in the access key from
    // turning part of the key into an accepted "signature".
    for (const auto& candidate : candidates) {
      std::string_view signature(candidate);
      // A candidate has the form "accesskey:signature", so the key's length plus one is dropped.
      // The std::min keeps a shorter candidate from running past its end; what is left is then
      // empty and cannot match, since an empty `auth` was refused above.
      signature.remove_prefix(std::min(signature.size(), cfg.AccessKey.size() + 1));
      // All candidates are compared without stopping at a match, so the time taken does not show
      // which one fitted.
      authorised |= ConstantTimeEquals(auth, signature);
    }
  }
  if (!authorised) {
    metrics::Default().SignatureRefused("api");
    // As the API's refusals: an information line saying why, never a secret.
    const std::string why = cfg.SecretKey.empty() ? std::string("no secret_key is configured")
                                                  : SignatureMismatchReason(date, now);
    return VncRefusal{
        Sprintf("Refused %s /vnc from %s: %s", request.method, request.remote_addr, why),
        "Invalid authorization"};
  }

  out->joined = JoinHostPort(address, port);
  out->protocol = protocol;
  return std::nullopt;
}

Result<std::vector<VncEndpoint>> ResolveVncAddress(const std::string& joined) {
  std::string host;
  std::string port;
  if (!SplitHostPort(joined, &host, &port) || !PortInRange(port)) {
    return {{}, Error("address " + joined + ": invalid address")};
  }
  addrinfo hints{};
  // Both families are asked for, and fixing the socket type avoids getting each address once per
  // type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty host (":5900") becomes a null node, which getaddrinfo answers with loopback
  // addresses; the target policy then judges them like others.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return {{}, Error("lookup " + host + ": " + gai_strerror(rc))};
  // Frees the resolver's list on every return below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);

  std::vector<VncEndpoint> out;
  // The limit counts endpoints kept, so skipped and duplicate entries do not use it up. It applies
  // in the resolver's order, before IPv4 is moved to the front.
  for (const addrinfo* ai = res; ai != nullptr && out.size() < kMaxVncAddresses; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    char ip[NI_MAXHOST] = {0};
    char serv[NI_MAXSERV] = {0};
    // The numeric flags give the address and port as digits without another lookup. A service name
    // given as the port has become a number by now, so std::stoi below can read it.
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, ip, sizeof ip, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      continue;
    }
    VncEndpoint endpoint;
    endpoint.ip = ip;
    endpoint.port = static_cast<uint16_t>(std::stoi(serv));
    endpoint.v6 = ai->ai_family == AF_INET6;
    const bool seen = std::any_of(out.begin(), out.end(), [&](const VncEndpoint& e) {
      return e.ip == endpoint.ip && e.port == endpoint.port;
    });
    if (!seen) out.push_back(std::move(endpoint));
  }
  // Callers can rely on this: a result without an error holds at least one endpoint.
  if (out.empty()) return {{}, Error("lookup " + host + ": no suitable address")};
  // Stable, so within each family the resolver's order of preference is kept.
  std::stable_partition(out.begin(), out.end(), [](const VncEndpoint& e) { return !e.v6; });
  return {out, Error()};
}

VncTargetPolicy MakeVncTargetPolicy(const std::vector<std::string>& allowed_networks,
                                    const std::vector<std::string>& listeners) {
  VncTargetPolicy policy;
  for (const auto& text : allowed_networks) {
    if (auto net = config::ParseNetwork(text)) policy.allowed.push_back(*net);
  }
  bool any_everywhere = false;
  for (const std::string& listener : listeners) {
    std::string host;
    std::string port;
    // PortInRange lets service names through, so the digits are tested again here before std::stoi
    // reads the port. An entry that fails is skipped.
    if (!SplitHostPort(listener, &host, &port) || !PortInRange(port) ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    VncTargetPolicy::OwnListener own;
    own.port = static_cast<uint16_t>(std::stoi(port));
    auto ip = Mapped(host);
    own.everywhere = host.empty() || !ip || *ip == kUnspecified || *ip == MappedV4Unspecified();
    if (!own.everywhere) own.addresses.push_back(*ip);
    any_everywhere = any_everywhere || own.everywhere;
    policy.own.push_back(std::move(own));
  }
  // The interfaces are read only when some listener needs them; a listener bound to one address
  // carries it itself.
  if (!any_everywhere) return policy;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
      // getifaddrs lists interfaces without an address too, with a null pointer here, and entries
      // of other families, which are skipped further down.
      if (ifa->ifa_addr == nullptr) continue;
      std::array<unsigned char, 16> ip{};
      if (ifa->ifa_addr->sa_family == AF_INET) {
        ip = MapV4(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr);
      } else if (ifa->ifa_addr->sa_family == AF_INET6) {
        std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr,
                    16);
      } else {
        continue;
      }
      policy.local_addresses.push_back(ip);
    }
    freeifaddrs(list);
  }
  return policy;
}

namespace {

// Whether `ip` on `port` reaches one of the agent's listeners.
bool IsOwnListener(const std::array<unsigned char, 16>& ip, uint16_t port,
                   const VncTargetPolicy& policy) {
  // Parsed once, on the first call.
  static const config::IpNetwork kLoopback4 = *config::ParseNetwork("127.0.0.0/8");
  static const config::IpNetwork kLoopback6 = *config::ParseNetwork("::1/128");
  // The unspecified address dials the host itself.
  const bool unspecified = ip == kUnspecified || ip == MappedV4Unspecified();
  // Every loopback address reaches a listener on every address, not only the interface's
  // own 127.0.0.1.
  const bool loopback = kLoopback4.Contains(ip) || kLoopback6.Contains(ip);
  return std::ranges::any_of(policy.own, [&](const VncTargetPolicy::OwnListener& own) {
    if (own.port != port) return false;
    if (unspecified || (own.everywhere && loopback)) return true;
    const auto& where = own.everywhere ? policy.local_addresses : own.addresses;
    return std::find(where.begin(), where.end(), ip) != where.end();
  });
}

}  // namespace

std::optional<std::string> RefuseVncTarget(const VncEndpoint& endpoint,
                                           const VncTargetPolicy& policy) {
  auto ip = Mapped(endpoint.ip);
  if (!ip) return "not a numeric address";
  if (IsOwnListener(*ip, endpoint.port, policy)) return "the agent's own listener";
  for (const auto& net : policy.allowed) {
    if (net.Contains(*ip)) return std::nullopt;
  }
  for (const auto& range : kRefusedRanges) {
    if (range.net.Contains(*ip)) return std::string(range.what);
  }
  return std::nullopt;
}

// NOLINTNEXTLINE(readability-make-member-function-const): a route handler (Bind)
void Server::VNCProxy(const net::ServerRequest& req, net::ServerResponse& res) {
  // Refusals are the caller's mistakes (or an outsider's probing), not the agent's faults:
  // information lines, which raise no alert.
  const auto started = std::chrono::steady_clock::now();
  VncRequest checked;
  if (auto refusal = CheckVncRequest(req, *liveConfig(), Clock(), &checked)) {
    logs::Infof("%s", refusal->log_line);
    ResponseError(res, "%s", refusal->message);
    return;
  }
  // The address comes from the query, so the log lines use this escaped form.
  const std::string shown = EscapeForLog(checked.joined);
  auto [endpoints, err] = ResolveVncAddress(checked.joined);
  if (err) {
    logs::Infof("Invalid VNC address %s", shown);
    ResponseError(res, "Invalid VNC address %s", checked.joined);
    return;
  }
  // A refused address is answered as one that does not resolve; the log says why.
  std::vector<std::string> listeners = Addresses();
  listeners.insert(listeners.end(), OtherListeners.begin(), OtherListeners.end());
  const VncTargetPolicy policy = MakeVncTargetPolicy(liveConfig()->VNCAllowedNetworks, listeners);
  std::vector<VncEndpoint> allowed;
  std::string refused;
  // Each address is judged by itself: a name with one loopback and one ordinary address goes on
  // with the ordinary one. Only the first reason is kept for the log.
  for (auto& endpoint : endpoints) {
    if (auto why = RefuseVncTarget(endpoint, policy)) {
      if (refused.empty()) refused = endpoint.Text() + " is " + *why;
    } else {
      allowed.push_back(std::move(endpoint));
    }
  }
  // At least one endpoint was resolved, so when none is allowed `refused` holds a reason.
  if (allowed.empty()) {
    logs::Infof("Invalid VNC address %s: %s (not in vnc_allowed_networks)", shown, refused);
    ResponseError(res, "Invalid VNC address %s", checked.joined);
    return;
  }
  logs::Infof("VNC connect to %s, protocol: %s", shown, checked.protocol);
  VncRelayOptions options;
  options.tls_handshake_timeout = VNCHandshakeTimeout;
  options.started = started;
  // The relay may outlive this server's handlers: it holds the registry, not the server.
  options.audit = [manager = ServerManager, address = checked.joined, caller = req.remote_addr](
                      const char* action, const Error& err,
                      std::chrono::steady_clock::time_point since) {
    auditOrder(manager.get(), action, address, caller, err, since);
  };
  // The relay gets the endpoints that passed, not just the name, so a later lookup with a
  // different result cannot change where it connects. No answer is written here; from now on the
  // relay gives it.
  res.takeover = VncRelay(std::move(checked), std::move(allowed), options);
}

}  // namespace vardel::api
