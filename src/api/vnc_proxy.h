#pragma once

// The console relay: GET /vnc checks its own signature (from the query), resolves the VNC
// server, and hands the connection to an asynchronous relay that dials the VNC server,
// upgrades the browser's connection to a WebSocket and copies bytes both ways.
//
// The checks are plain functions so tests can drive them without sockets; the relay
// itself (vnc_relay.cpp) is the only code here that includes Beast.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"
#include "net/http_server.h"

namespace vardel::config {
struct Config;
}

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
std::optional<VncRefusal> CheckVncRequest(const ServerRequest& request, const config::Config& cfg,
                                          SysTime now, VncRequest* out);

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

// Resolves a joined "host:port" (host names are looked up, ports may be service names);
// an IPv4 address is preferred when the name has both kinds.
Result<VncEndpoint> ResolveVncAddress(const std::string& joined);

struct VncRelayOptions {
  std::chrono::milliseconds dial_timeout = kVncDialTimeout;
  // A VNC server that accepts TCP but never completes the TLS handshake fails after this.
  std::chrono::milliseconds tls_handshake_timeout{10000};
  // A browser message larger than this ends the relay. Viewers send key and pointer
  // events of a few bytes and clipboard text well under a MiB (TigerVNC caps it at
  // 256 KiB by default); the cap only bounds what one hostile client can make us hold.
  size_t max_message = size_t{8} * 1024 * 1024;
};

// The takeover function for a checked, resolved request: dials the VNC server, answers
// 400 on a failed dial or upgrade, otherwise relays until either side ends. Runs on the
// connection's I/O executor and never blocks.
std::function<void(std::shared_ptr<HijackedConnection>)> VncRelay(VncRequest request,
                                                                  VncEndpoint endpoint,
                                                                  VncRelayOptions options);

}  // namespace vardel::api
