/*
 * Turns the address a BMC was given into the bare IP or host that is handed on, and separately
 * finds a non-default port in it. NormalizeIPMIAddress first reads the text as a URL reference
 * through URLHostPort, then passes the host-and-port part, or the whole text when it is no such
 * reference, to a resolver. When nothing resolves, an IP literal from the URL is put in standard
 * form, and failing that the input comes back unchanged, so a caller gets no error. IPMIPortOf
 * works on the raw text and shares no state with the rest.
 */
#include "bmc/ipmi_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace vardel::bmc {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The bytes are compared as unsigned char: where plain char is signed, a UTF-8 byte of 0x80 or
// more would be negative and count as below 0x20.
bool HasControlByte(std::string_view s) {
  return std::ranges::any_of(s, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Splits off a scheme: letters first, then letters, digits, "+", "-", "." up to a colon.
// Text that does not start that way has no scheme.
Error SplitScheme(std::string_view raw, std::string_view* scheme, std::string_view* rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      // A leading colon, as in ":623", is an error and not an absent scheme; the two outputs are
      // left unset then.
      if (i == 0) return Error("missing protocol scheme");
      *scheme = raw.substr(0, i);
      *rest = raw.substr(i + 1);
      return {};
    }
    break;
  }
  *scheme = {};
  *rest = raw;
  return {};
}

// Checks and decodes %XX escapes; in a host, only the characters a host may hold.
Result<std::string> Unescape(std::string_view s, bool host) {
  Result<std::string> r;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // The length test comes first, so the two look-ahead reads stay inside the view. Checking
      // both digits here also means std::stoi below gets valid hex and cannot throw.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        r.err = Error("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
        return r;
      }
      r.value.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
      continue;
    }
    // Bytes from 0x80 up pass, so a UTF-8 host name is kept as it is; among ASCII, a space or a
    // slash, for example, is refused.
    if (host && static_cast<unsigned char>(c) < 0x80 && !IsAlpha(c) && !IsDigit(c) &&
        std::strchr("!$&'()*+,;=:[]<>\"-_.~", c) == nullptr) {
      r.err = Error("invalid character \"" + std::string(1, c) + "\" in host name");
      return r;
    }
    r.value.push_back(c);
  }
  return r;
}

// `port` includes its colon: "" and ":" both pass, ":623" passes, ":http" does not. The range of
// the number is not looked at here but in ResolveTCPHostPort.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::ranges::all_of(port.substr(1), IsDigit);
}

// The explicit test for '\0' is needed because std::strchr also matches the terminator of its
// list, which would let a NUL byte through.
bool ValidUserinfo(std::string_view s) {
  return std::ranges::all_of(s, [](char c) {
    return IsAlpha(c) || IsDigit(c) ||
           (c != '\0' && std::strchr("-._:~!$&'()*+,;=%@", c) != nullptr);
  });
}

// The port is checked but not cut off, and brackets stay too: "[2001:db8::1]:443" is returned
// whole, in the form SplitHostPort expects.
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // Colons inside the brackets belong to the IPv6 address, so the port is looked for only after
    // the closing one.
    size_t end = host.rfind(']');
    if (end == std::string_view::npos) return {"", Error("missing ']' in host")};
    std::string_view port = host.substr(end + 1);
    if (!ValidOptionalPort(port)) {
      return {"", Error("invalid port \"" + std::string(port) + "\" after host")};
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) {
      return {"", Error("invalid port \"" + std::string(port) + "\" after host")};
    }
  }
  return Unescape(host, true);
}

Result<std::string> ParseAuthority(std::string_view authority) {
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return ParseHost(authority);
  Result<std::string> host = ParseHost(authority.substr(at + 1));
  if (host.err) return host;
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return {"", Error("net/url: invalid userinfo")};
  // The user part is decoded just to find bad escapes; the result is dropped and the credentials
  // do not reach the caller.
  if (Result<std::string> u = Unescape(userinfo, false); u.err) return {"", u.err};
  return host;
}

// Takes 16 bytes in network order. For 2001:db8:0:0:0:0:0:1 the zero run starts at group 2 with
// length 5, and the result is "2001:db8::1".
std::string FormatIPv6(const uint8_t* b) {
  std::array<uint16_t, 8> w{};
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of two or more zero groups (the first on a tie) becomes "::".
  int best = -1;
  int best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    // The strict comparison keeps the first of two equal runs, and the minimum of 2 leaves a lone
    // zero group written as "0".
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Skips the rest of the run; the loop's own increment makes up the one subtracted.
      i += best_len - 1;
      continue;
    }
    // No separator at the start or straight after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof(buf), "%x", w[i]);
    out += buf;
  }
  return out;
}

// The family must be AF_INET or AF_INET6, since whatever is not the first is read as the second.
// Both callers make sure of that.
std::string FormatIP(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    return buf;
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  const uint8_t* b = in6->sin6_addr.s6_addr;
  static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMappedPrefix, sizeof(kMappedPrefix)) == 0) {
    inet_ntop(AF_INET, b + 12, buf, sizeof(buf));
    return buf;
  }
  return FormatIPv6(b);
}

// Splits "host:port", "[v6]:port"; the port must be present.
Error SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  auto fail = [&](const char* why) {
    return Error("address " + std::string(hostport) + ": " + why);
  };
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  size_t host_begin = 0;
  size_t host_end = colon;
  // Where to look for stray brackets: after "[" and after "]" of a bracketed host.
  size_t open_from = 0;
  size_t close_from = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    // The closing bracket must sit right before the last colon. "[::1]:80:90" has more than one
    // colon after it, while "[::1]x:80" has no port where one is expected.
    if (end + 1 != colon) {
      return fail(hostport[end + 1] == ':' ? "too many colons in address"
                                           : "missing port in address");
    }
    host_begin = 1;
    host_end = end;
    open_from = 1;
    close_from = end + 1;
  } else if (hostport.substr(0, colon).find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  // Without brackets both searches cover the whole text; with them, the opening and closing ones
  // already accounted for are skipped.
  if (hostport.substr(open_from).find('[') != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (hostport.substr(close_from).find(']') != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  *host = std::string(hostport.substr(host_begin, host_end - host_begin));
  *port = std::string(hostport.substr(colon + 1));
  return {};
}

}  // namespace

Result<std::string> URLHostPort(const std::string& raw_in) {
  std::string_view raw = raw_in;
  std::string_view fragment;
  // The fragment is set aside before the control-byte check, so it is tested for bad escapes
  // alone, at the end.
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    fragment = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
  }
  if (HasControlByte(raw)) return {"", Error("net/url: invalid control character in URL")};
  if (raw == "*") return {"", {}};
  std::string_view scheme;
  std::string_view rest;
  if (Error e = SplitScheme(raw, &scheme, &rest)) return {"", e};
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  std::string host;
  if (rest.empty() || rest[0] != '/') {
    if (!scheme.empty()) return {"", {}};  // opaque: mailto:x, host:623
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return {"", Error("first path segment in URL cannot contain colon")};
    }
  }
  // Without a scheme, "///x" is a path and leaves the host empty. With one, the third slash ends
  // an empty authority, which gives an empty host as well.
  if ((!scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    Result<std::string> h = ParseAuthority(authority);
    if (h.err) return h;
    host = std::move(h.value);
  }
  // Path and fragment are decoded for their errors alone: a bad escape anywhere in them rejects
  // the whole reference.
  if (Result<std::string> path = Unescape(rest, false); path.err) return {"", path.err};
  if (Result<std::string> frag = Unescape(fragment, false); frag.err) return {"", frag.err};
  return {host, {}};
}

Result<std::string> ResolveTCPHostPort(const std::string& hostport, bool numeric_only) {
  std::string host;
  std::string port;
  if (Error e = SplitHostPort(hostport, &host, &port)) return {"", e};
  if (host.empty()) return {"", Error("address " + hostport + ": missing host")};
  bool numeric_port = !port.empty();
  for (char c : port) numeric_port = numeric_port && IsDigit(c);
  // The length is tested first so that std::stoi stays in range; an empty port or a service name
  // is not numeric and skips this test.
  if (numeric_port && (port.size() > 5 || std::stoi(port) > 65535)) {
    return {"", Error("address " + hostport + ": invalid port")};
  }
  if (port.empty()) port = "0";

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (numeric_only) hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    return {"", Error("lookup " + host + ": " + gai_strerror(rc))};
  }
  const addrinfo* pick = nullptr;
  // The first IPv4 entry ends the search; the first IPv6 one is held in case no IPv4 follows.
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
    if (pick == nullptr && a->ai_family == AF_INET6) pick = a;
  }
  Result<std::string> r;
  if (pick == nullptr) {
    r.err = Error("lookup " + host + ": no suitable address");
  } else {
    r.value = FormatIP(pick->ai_addr);
  }
  // `pick` points into the list, so it is freed only after FormatIP has copied the text out.
  freeaddrinfo(list);
  return r;
}

std::optional<std::string> CanonicalIP(const std::string& text) {
  sockaddr_in in{};
  if (inet_pton(AF_INET, text.c_str(), &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    return FormatIP(reinterpret_cast<const sockaddr*>(&in));
  }
  sockaddr_in6 in6{};
  if (inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    return FormatIP(reinterpret_cast<const sockaddr*>(&in6));
  }
  return std::nullopt;
}

std::string NormalizeIPMIAddress(const std::string& address) {
  return NormalizeIPMIAddress(
      address, [](const std::string& hostport) { return ResolveTCPHostPort(hostport); });
}

std::string NormalizeIPMIAddress(const std::string& address, const HostPortResolver& resolve) {
  Result<std::string> hostport = URLHostPort(address);
  if (hostport.err) {
    Result<std::string> ip = resolve(address);
    return ip.err ? address : ip.value;
  }
  // A plain name like "bmc-1" parses as a path, so the value here is empty; ResolveTCPHostPort
  // refuses that for its missing port, CanonicalIP finds nothing, and the name is returned as
  // given.
  if (Result<std::string> ip = resolve(hostport.value); !ip.err) return ip.value;
  if (std::optional<std::string> ip = CanonicalIP(hostport.value)) return *ip;
  return address;
}

std::string IPMIPortOf(const std::string& address) {
  // A URL's port is a web port (a Redfish address handed to the IPMI driver), never IPMI's.
  if (address.find("//") != std::string::npos) return "";
  const std::string& hostport = address;
  std::string port;
  if (!hostport.empty() && hostport.front() == '[') {
    // "[2001:db8::1]:6230" gives "6230"; a bracketed address with nothing after it leaves the port
    // empty.
    const size_t close = hostport.find("]:");
    if (close != std::string::npos) port = hostport.substr(close + 2);
  } else if (const size_t colon = hostport.find(':');
             colon != std::string::npos && hostport.find(':', colon + 1) == std::string::npos) {
    port = hostport.substr(colon + 1);  // one colon: not a bare IPv6 address
  }
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return "";
  }
  // At most five digits remain, so the conversion cannot overflow. Comparing and printing the
  // number drops leading zeros: "0623" counts as 623, and "0624" becomes "624".
  const int number = std::stoi(port);
  if (number < 1 || number > 65535 || number == 623) return "";
  return std::to_string(number);
}

}  // namespace vardel::bmc
