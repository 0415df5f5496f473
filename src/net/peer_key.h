#pragma once

// One name for one peer, whatever its spelling: "https://127.1:8443", "https://2130706433:8443"
// and "https://[::ffff:127.0.0.1]:8443" are the same BMC, and the agent's per-peer limits
// (one order at a time, two connections) must count them together. The numeric forms are
// those the resolver and libcurl accept (inet_aton's: one to four parts, each decimal, octal
// with a leading 0 or hexadecimal with 0x); names are left as names (lower case, without a
// trailing dot) and resolved only where a caller may wait (ResolvePeerHost).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vardel::net {

struct PeerAddress {
  std::string scheme;  // lower case; "" when the text has none
  // Dotted-quad IPv4, IPv6 in its canonical text (no brackets, "::ffff:" IPv4 addresses
  // as IPv4), or a lower-case name.
  std::string host;
  // The written port, else the scheme's (http 80, https 443), else 0.
  uint16_t port = 0;
  bool port_written = false;
  bool numeric = false;  // host is an address, not a name

  // "host:port" ("[v6]:port"); just the host when the port is 0.
  std::string HostPort() const;
};

// Reads "scheme://user@host:port/path", "host:port", "[v6]:port" or a bare host (a bare
// IPv6 address has no port). Never fails: a text that is no address is kept as its
// lower-case host part, which only equals itself.
PeerAddress ParsePeer(std::string_view url);

// A host's canonical text as in PeerAddress::host (brackets already removed).
std::string CanonicalHost(std::string_view host, bool* numeric = nullptr);

// "scheme://host:port" of a URL, with the default port filled in.
std::string CanonicalPeer(std::string_view url);

// The URL with a numeric host in its canonical spelling (and the scheme's default port
// written), so that a connection cache keyed by the host's text shares one peer's
// connections; other URLs (names, user information, no scheme) as they are.
std::string CanonicalUrl(std::string_view url);

// Looks up `name` and answers one address of it in canonical text: the lowest IPv4 address,
// else the lowest IPv6 one, so that the answer does not depend on the resolver's order. The
// lookup is abandoned (an error) after `timeout`; a numeric host is answered as it is.
Result<std::string> ResolvePeerHost(const std::string& name, std::chrono::milliseconds timeout);

// Looks names up on threads of their own, at most `max_at_once` different names at a time;
// callers asking for a name being looked up wait for that lookup, and a found address is
// kept for kKept. What ResolvePeerHost runs on (with getaddrinfo).
class PeerLookups {
 public:
  using LookupFn = std::function<Result<std::string>(const std::string& name)>;
  static constexpr std::chrono::seconds kKept{30};

  explicit PeerLookups(LookupFn lookup, int max_at_once = 16, size_t max_names = 4096);
  ~PeerLookups();
  PeerLookups(const PeerLookups&) = delete;
  PeerLookups& operator=(const PeerLookups&) = delete;

  // As ResolvePeerHost.
  Result<std::string> Resolve(const std::string& name, std::chrono::milliseconds timeout);

 private:
  struct Cached;
  struct State;
  LookupFn lookup_;
  int max_at_once_;
  size_t max_names_;
  std::shared_ptr<State> state_;
};

using PeerResolver =
    std::function<Result<std::string>(const std::string& name, std::chrono::milliseconds)>;

// CanonicalPeer with a name replaced by its address (ResolvePeerHost within `timeout`; a name
// that does not resolve stays itself): the key of a registry of one BMC's sessions or
// connections, where the caller may wait for a lookup.
std::string ResolvedPeer(std::string_view url, std::chrono::milliseconds timeout,
                         const PeerResolver& resolver = ResolvePeerHost);

}  // namespace vardel::net
