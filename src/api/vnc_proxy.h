#pragma once

// The console relay: GET /vnc checks its own signature (from the query), resolves the VNC
// server, and hands the connection to an asynchronous relay that dials the VNC server,
// upgrades the browser's connection to a WebSocket and copies bytes both ways.
//
// The checks are plain functions so tests can drive them without sockets; the relay
// itself (vnc_relay.cpp) is the only code here that includes Beast.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "net/http_server.h"

namespace vardel::api {

// Dial time-out for the VNC server.
inline constexpr std::chrono::milliseconds kVncDialTimeout{3000};

// A refused console request: the error line and the 400 answer's message.
struct VncRefusal {
  std::string log_line;
  std::string message;
};

// The checked parameters of a console request.
struct VncRequest {
  std::string joined;    // "host:port" or "[v6]:port"
  std::string protocol;  // "tcp", "tls" or "ssl"
};

// Parameters, protocol and signature, in that order. The signature is the hexadecimal part
// of one of the three acceptable authorizations for GET /vnc with the query's "date".
// With no secret key configured every request is refused as unauthorised.
std::optional<VncRefusal> CheckVncRequest(const net::ServerRequest& request,
                                          const config::Config& cfg, SysTime now, VncRequest* out);

// "[address]:port" when the address holds a colon, else "address:port".
std::string JoinHostPort(std::string_view address, std::string_view port);

// One resolved address of the VNC server.
struct VncEndpoint {
  std::string ip;  // numeric, without brackets
  uint16_t port = 0;
  bool v6 = false;
  // "ip:port" or "[ip]:port", as dial errors show it.
  std::string Text() const;
};

// Resolves a joined "host:port" (host names are looked up, ports may be service names) to
// every address of the name, IPv4 ones first, each once.
Result<std::vector<VncEndpoint>> ResolveVncAddress(const std::string& joined);

// Where a signed console URL may not lead: the agent's own listeners, and unless a network
// of `allowed` holds it, loopback, link-local, unspecified and multicast addresses (IPv4 and
// IPv6; an IPv4-mapped IPv6 address counts as its IPv4 address).
struct VncTargetPolicy {
  std::vector<config::IpNetwork> allowed;
  // One of the agent's TCP listeners: its port, and the addresses it answers on. A listener
  // on every address answers on each address of the host, every loopback one included.
  struct OwnListener {
    uint16_t port = 0;
    bool everywhere = false;
    std::vector<std::array<unsigned char, 16>> addresses;  // when not everywhere
  };
  std::vector<OwnListener> own;
  // The host's addresses, for the listeners on every address.
  std::vector<std::array<unsigned char, 16>> local_addresses;
};

// The policy for an agent listening at `listeners` ("host:port" as bound: "0.0.0.0:7443",
// "[::]:9464", ":7443" for every address); invalid entries of `allowed_networks` are left
// out (the configuration refuses them at load).
VncTargetPolicy MakeVncTargetPolicy(const std::vector<std::string>& allowed_networks,
                                    const std::vector<std::string>& listeners);

// Why the endpoint is refused ("loopback address", ...), or nothing when it may be dialled.
std::optional<std::string> RefuseVncTarget(const VncEndpoint& endpoint,
                                           const VncTargetPolicy& policy);

struct VncRelayOptions {
  std::chrono::milliseconds dial_timeout = kVncDialTimeout;
  // A VNC server that accepts TCP but never completes the TLS handshake fails after this.
  std::chrono::milliseconds tls_handshake_timeout{10000};
  // The audit lines: "console start" once the relay runs or could not be set up (with the
  // error), measured from `started`; "console end" when it ends, measured from its start.
  std::function<void(const char* action, const Error& err,
                     std::chrono::steady_clock::time_point since)>
      audit;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// The takeover function for a checked, resolved request: dials the endpoints in turn until
// one answers, answers 400 when none does or the upgrade fails, otherwise relays until
// either side ends. Runs on the connection's I/O executor and never blocks.
std::function<void(std::shared_ptr<net::HijackedConnection>)> VncRelay(
    VncRequest request, std::vector<VncEndpoint> endpoints, VncRelayOptions options);

}  // namespace vardel::api
