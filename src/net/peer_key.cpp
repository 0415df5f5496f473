#include "net/peer_key.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/ascii.h"

namespace vardel::net {

namespace {

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string V4Text(in_addr a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::string V6Text(const in6_addr& a) {
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    in_addr v4{};
    std::memcpy(&v4, &a.s6_addr[12], 4);
    return V4Text(v4);
  }
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &a, buf, sizeof buf);
  return buf;
}

// inet_aton's forms only: it also takes "1.2.3.4 anything", which is no address.
std::optional<in_addr> NumericV4(std::string_view host) {
  if (host.empty() || host.size() > 64) return std::nullopt;
  const bool plain = std::all_of(host.begin(), host.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == '.' || c == 'x' || c == 'X';
  });
  if (!plain || std::isdigit(static_cast<unsigned char>(host.front())) == 0) return std::nullopt;
  in_addr a{};
  if (inet_aton(std::string(host).c_str(), &a) == 0) return std::nullopt;
  return a;
}

uint16_t DefaultPort(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  return 0;
}

// "1".."65535", leading zeros allowed.
std::optional<uint16_t> PortNumber(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

std::string CanonicalHost(std::string_view host, bool* numeric) {
  if (numeric != nullptr) *numeric = true;
  if (auto v4 = NumericV4(host)) return V4Text(*v4);
  // A zone ("fe80::1%eth0", "%25" in URLs) stays, in lower case, after the address.
  std::string_view zone;
  std::string_view address = host;
  if (size_t pct = host.find('%'); pct != std::string_view::npos) {
    address = host.substr(0, pct);
    zone = host.substr(pct + (host.substr(pct, 3) == "%25" ? 3 : 1));
  }
  in6_addr v6{};
  if (address.find(':') != std::string_view::npos && address.size() < INET6_ADDRSTRLEN &&
      inet_pton(AF_INET6, std::string(address).c_str(), &v6) == 1) {
    std::string text = V6Text(v6);
    if (!zone.empty() && !IN6_IS_ADDR_V4MAPPED(&v6)) text.append("%").append(ToLower(zone));
    return text;
  }
  if (numeric != nullptr) *numeric = false;
  std::string name = ToLower(host);
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  return name;
}

std::string PeerAddress::HostPort() const {
  const std::string shown =
      numeric && host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port == 0 ? shown : shown + ":" + std::to_string(port);
}

PeerAddress ParsePeer(std::string_view url) {
  PeerAddress out;
  std::string_view rest = Trim(url);
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    out.scheme = ToLower(rest.substr(0, scheme));
    rest.remove_prefix(scheme + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);

  std::string_view host = rest;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close != std::string_view::npos) {
      host = rest.substr(1, close - 1);
      std::string_view after = rest.substr(close + 1);
      if (!after.empty() && after.front() == ':') port = after.substr(1);
    }
  } else if (size_t colon = rest.find(':'); colon != std::string_view::npos &&
                                            rest.find(':', colon + 1) == std::string_view::npos) {
    // One colon: "host:port". Several: a bare IPv6 address, which has no port.
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  out.host = CanonicalHost(host, &out.numeric);
  out.port = DefaultPort(out.scheme);
  if (auto written = PortNumber(port)) {
    out.port = *written;
    out.port_written = true;
  } else if (!port.empty()) {
    // No port the agent could dial: kept in the host, so it matches only itself.
    out.host.append(":").append(ToLower(port));
    out.numeric = false;
  }
  return out;
}

std::string CanonicalPeer(std::string_view url) {
  PeerAddress peer = ParsePeer(url);
  return peer.scheme.empty() ? peer.HostPort() : peer.scheme + "://" + peer.HostPort();
}

std::string CanonicalUrl(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t end = url.find_first_of("/?#", scheme + 3);
  const std::string_view authority = url.substr(scheme + 3, end - std::min(end, scheme + 3));
  PeerAddress peer = ParsePeer(url);
  if (!peer.numeric || peer.port == 0 || authority.find('@') != std::string_view::npos ||
      Trim(url).size() != url.size()) {
    return std::string(url);
  }
  std::string out = peer.scheme + "://" + peer.HostPort();
  if (end != std::string_view::npos) out += url.substr(end);
  return out;
}

namespace {

struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<std::string> result;
};

Result<std::string> LookUpNow(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list); rc != 0) {
    return {"", Error("lookup " + name + ": " + gai_strerror(rc))};
  }
  std::vector<std::string> v4;
  std::vector<std::array<unsigned char, 16>> v6;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      v4.push_back(V4Text(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr));
    } else if (ai->ai_family == AF_INET6) {
      const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&a)) {
        v4.push_back(V6Text(a));
      } else {
        std::array<unsigned char, 16> bytes{};
        std::memcpy(bytes.data(), &a, 16);
        v6.push_back(bytes);
      }
    }
  }
  freeaddrinfo(list);
  if (!v4.empty()) {
    // Numerically lowest, so round-robin answers give one key.
    auto value = [](const std::string& text) {
      in_addr a{};
      inet_pton(AF_INET, text.c_str(), &a);
      return ntohl(a.s_addr);
    };
    return {*std::min_element(v4.begin(), v4.end(),
                              [&](const auto& a, const auto& b) { return value(a) < value(b); }),
            Error()};
  }
  if (!v6.empty()) {
    in6_addr a{};
    std::memcpy(&a, std::min_element(v6.begin(), v6.end())->data(), 16);
    return {V6Text(a), Error()};
  }
  return {"", Error("lookup " + name + ": no address")};
}

}  // namespace

struct PeerLookups::Cached {
  std::shared_ptr<Lookup> lookup;
  // Until when the answer is used; max() while the lookup runs.
  std::chrono::steady_clock::time_point until;
  bool done() const { return until != std::chrono::steady_clock::time_point::max(); }
};

struct PeerLookups::State {
  std::mutex mu;
  int running = 0;
  std::unordered_map<std::string, Cached> names;
};

PeerLookups::PeerLookups(LookupFn lookup, int max_at_once, size_t max_names)
    : lookup_(std::move(lookup)),
      max_at_once_(max_at_once),
      max_names_(max_names),
      state_(std::make_shared<State>()) {}

PeerLookups::~PeerLookups() = default;

Result<std::string> PeerLookups::Resolve(const std::string& name,
                                         std::chrono::milliseconds timeout) {
  bool numeric = false;
  std::string host = CanonicalHost(name, &numeric);
  if (numeric) return {host, Error()};
  // A burst of orders to one BMC by name shares one lookup (and its answer for a while):
  // were each to look up on its own, those past the limit would keep the name as their key
  // and go to the BMC beside the others.
  std::shared_ptr<Lookup> lookup;
  {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(state_->mu);
    auto& cache = state_->names;
    auto it = cache.find(host);
    if (it != cache.end() && (!it->second.done() || now < it->second.until)) {
      lookup = it->second.lookup;
    } else {
      if (state_->running >= max_at_once_) {
        return {"",
                Error::Of(ErrorKind::kTimeout, "lookup " + host + ": too many lookups at once")};
      }
      if (cache.size() >= max_names_) {
        std::erase_if(cache,
                      [&](const auto& e) { return e.second.done() && now >= e.second.until; });
        if (cache.size() >= max_names_) {
          return {"",
                  Error::Of(ErrorKind::kTimeout, "lookup " + host + ": too many names at once")};
        }
      }
      lookup = std::make_shared<Lookup>();
      // getaddrinfo has no time-out of its own: it runs on a thread that may outlive the wait
      // (and this object: it holds the state it reports to).
      try {
        std::thread([state = state_, fn = lookup_, lookup, host] {
          Result<std::string> r = fn(host);
          const bool failed = static_cast<bool>(r.err);
          {
            // Its slot is free before anyone is told: a caller told may look up another name.
            std::lock_guard state_lock(state->mu);
            --state->running;
            auto entry = state->names.find(host);
            if (entry != state->names.end() && entry->second.lookup == lookup) {
              // A failed lookup is not kept: the next order asks again.
              entry->second.until = failed ? std::chrono::steady_clock::time_point{}
                                           : std::chrono::steady_clock::now() + kKept;
            }
          }
          {
            std::lock_guard lock(lookup->mu);
            lookup->result = std::move(r);
            lookup->done = true;
          }
          lookup->cv.notify_all();
        }).detach();
      } catch (const std::system_error&) {
        return {"", Error::OutOfResources("lookup " + host + ": cannot start a thread")};
      }
      ++state_->running;
      cache[host] = Cached{lookup, std::chrono::steady_clock::time_point::max()};
    }
  }
  std::unique_lock lock(lookup->mu);
  if (!lookup->cv.wait_for(lock, timeout, [&] { return lookup->done; })) {
    return {"", Error::Of(ErrorKind::kTimeout, "lookup " + host + ": timed out")};
  }
  return lookup->result;
}

Result<std::string> ResolvePeerHost(const std::string& name, std::chrono::milliseconds timeout) {
  // Never destroyed: lookup threads may still end while the process exits.
  static auto* lookups = new PeerLookups(LookUpNow);
  return lookups->Resolve(name, timeout);
}

std::string ResolvedPeer(std::string_view url, std::chrono::milliseconds timeout,
                         const PeerResolver& resolver) {
  PeerAddress peer = ParsePeer(url);
  if (!peer.numeric && !peer.host.empty() && resolver) {
    auto [ip, err] = resolver(peer.host, timeout);
    if (!err) {
      peer.host = CanonicalHost(ip, &peer.numeric);
    }
  }
  return peer.scheme.empty() ? peer.HostPort() : peer.scheme + "://" + peer.HostPort();
}

}  // namespace vardel::net
