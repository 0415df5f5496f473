/*
 * Vets a console request and turns it into a relay job. VNCProxy runs the steps in a fixed order:
 * CheckVncRequest validates the query and its signature, ResolveVncAddress turns the joined
 * address into a numeric one, and the resulting relay function is stored in res.takeover. A
 * request with a bad signature is refused before any name lookup. JoinHostPort and SplitHostPort
 * form a pair: the first builds the text that the second takes apart, with brackets marking an
 * address that holds colons. No state is kept between requests.
 */
#include "api/vnc_proxy.h"

#include <netdb.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "api/response.h"
#include "api/server.h"
#include "base/format.h"
#include "client/sign.h"
#include "config/config.h"
#include "logs/logs.h"

namespace vardel::api {

namespace {}  // namespace

namespace {

// The time taken does not depend on where the first difference lies, so it gives no hint of how
// much of a guess was right. Only a difference in length returns early.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Host and port of "host:port" or "[host]:port"; false when malformed (missing port, too
// many colons, stray brackets).
bool SplitHostPort(std::string_view joined, std::string* host, std::string* port) {
  std::string_view h;
  std::string_view p;
  // For "[::1]:5900" the bracket closes at index 4 and a colon must follow at 5, which gives host
  // "::1" and port "5900".
  if (!joined.empty() && joined.front() == '[') {
    size_t end = joined.find(']');
    if (end == std::string_view::npos || end + 1 >= joined.size() || joined[end + 1] != ':') {
      return false;
    }
    h = joined.substr(1, end - 1);
    p = joined.substr(end + 2);
  } else {
    size_t colon = joined.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = joined.substr(0, colon);
    // The split is at the last colon, so an unbracketed "::1:5900" leaves "::1" as host and is
    // refused as ambiguous.
    if (h.find(':') != std::string_view::npos) return false;
    p = joined.substr(colon + 1);
  }
  if (h.find_first_of("[]") != std::string_view::npos) return false;
  if (p.find_first_of("[]") != std::string_view::npos) return false;
  *host = std::string(h);
  *port = std::string(p);
  return true;
}

// A decimal port must be 0..65535 (the resolver would otherwise wrap it); other texts are
// service names for the resolver.
bool PortInRange(const std::string& port) {
  if (port.empty()) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  // Five digits are enough for 65535, and the limit keeps stoi from throwing on a long number. It
  // also refuses zero-padded texts such as "000080".
  if (port.size() > 5) return false;
  return std::stoi(port) <= 65535;
}

}  // namespace

// "::1" and "5900" give "[::1]:5900". The address must come without brackets: "[::1]" would become
// "[[::1]]:5900", which SplitHostPort rejects.
std::string JoinHostPort(std::string_view address, std::string_view port) {
  if (address.find(':') != std::string_view::npos) {
    return "[" + std::string(address) + "]:" + std::string(port);
  }
  return std::string(address) + ":" + std::string(port);
}

std::string VncEndpoint::Text() const {
  return v6 ? "[" + ip + "]:" + std::to_string(port) : ip + ":" + std::to_string(port);
}

std::optional<VncRefusal> CheckVncRequest(const ServerRequest& request, const config::Config& cfg,
                                          SysTime now, VncRequest* out) {
  const std::string auth = request.QueryValue("auth");
  const std::string date = request.QueryValue("date");
  const std::string address = request.QueryValue("address");
  const std::string port = request.QueryValue("port");
  std::string protocol = request.QueryValue("protocol");

  // An empty value counts as missing. Only protocol may be left out; it then becomes "tcp".
  if (auth.empty() || date.empty() || address.empty() || port.empty()) {
    return VncRefusal{"Missing parameter", "Invalid request, missing parameter"};
  }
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
      // With access key "ab:c" the candidate "ab:c:12ef" loses five characters and leaves "12ef".
      // The min keeps remove_prefix within a shorter candidate; the empty rest cannot match, as
      // auth is not empty here.
      signature.remove_prefix(std::min(signature.size(), cfg.AccessKey.size() + 1));
      // Accumulated without a break, so every candidate is compared and the timing does not show
      // which one matched.
      authorised |= ConstantTimeEquals(auth, signature);
    }
  }
  if (!authorised) return VncRefusal{"Invalid authorization", "Invalid authorization"};

  // out is written only once all checks have passed; after a refusal it is unchanged.
  out->joined = JoinHostPort(address, port);
  out->protocol = protocol;
  return std::nullopt;
}

Result<VncEndpoint> ResolveVncAddress(const std::string& joined) {
  std::string host;
  std::string port;
  if (!SplitHostPort(joined, &host, &port) || !PortInRange(port)) {
    return {{}, Error("address " + joined + ": invalid address")};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return {{}, Error("lookup " + host + ": " + gai_strerror(rc))};
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);

  const addrinfo* pick = nullptr;
  // The first IPv4 address wins and ends the search; the first IPv6 one is kept only as a
  // fallback. A list of v6 A, v4 B, v4 C yields B.
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
    if (ai->ai_family == AF_INET6 && pick == nullptr) pick = ai;
  }
  if (pick == nullptr) return {{}, Error("lookup " + host + ": no suitable address")};

  char ip[NI_MAXHOST] = {0};
  char serv[NI_MAXSERV] = {0};
  // The numeric flags turn a port given as a service name into digits, so the stoi below gets a
  // number, and they avoid a reverse lookup.
  rc = getnameinfo(pick->ai_addr, pick->ai_addrlen, ip, sizeof ip, serv, sizeof serv,
                   NI_NUMERICHOST | NI_NUMERICSERV);
  if (rc != 0) return {{}, Error(std::string("lookup ") + host + ": " + gai_strerror(rc))};
  VncEndpoint endpoint;
  endpoint.ip = ip;
  endpoint.port = static_cast<uint16_t>(std::stoi(serv));
  endpoint.v6 = pick->ai_family == AF_INET6;
  return {endpoint, Error()};
}

// NOLINTNEXTLINE(readability-make-member-function-const): a route handler (Bind)
void Server::VNCProxy(const ServerRequest& req, ServerResponse& res) {
  VncRequest checked;
  if (auto refusal = CheckVncRequest(req, *Config, Clock(), &checked)) {
    logs::Infof("%s", refusal->log_line);
    ResponseError(res, "%s", refusal->message);
    return;
  }
  // The address comes from the query, so log lines use this escaped copy.
  const std::string shown = EscapeForLog(checked.joined);
  auto [endpoint, err] = ResolveVncAddress(checked.joined);
  if (err) {
    logs::Errorf("Invalid VNC address %s", shown);
    ResponseError(res, "Invalid VNC address %s", checked.joined);
    return;
  }
  logs::Infof("VNC connect to %s, protocol: %s", shown, checked.protocol);
  VncRelayOptions options;
  options.tls_handshake_timeout = VNCHandshakeTimeout;
  options.max_message = VNCMessageLimit;
  // checked and endpoint are moved from here, so whatever needs them must come before.
  res.takeover = VncRelay(std::move(checked), std::move(endpoint), options);
}

}  // namespace vardel::api
