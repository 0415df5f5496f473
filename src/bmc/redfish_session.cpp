#include "bmc/redfish_session.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "base/ascii.h"
#include "base/format.h"
#include "bmc/redfish_ciphers.h"
#include "bmc/redfish_client.h"
#include "bmc/redfish_decode.h"
#include "logs/logs.h"
#include "net/peer_key.h"

namespace vardel::bmc {

namespace {

std::atomic<RedfishAuth> g_default_auth{RedfishAuth::kBasic};

// Every live client, so that the agent's stop can end their sessions. Never destroyed: the
// BMC loop's thread may still let go of clients while the process's statics are destroyed.
std::mutex g_clients_mu;
std::set<RedfishClient*>& Clients() {
  static auto* clients = new std::set<RedfishClient*>();
  return *clients;
}

// The BMCs whose login gave no usable session, and when (on which clock). As many entries
// as BMCs at most; past the bound the oldest are forgotten.
struct Unusable {
  WaitClock* clock = nullptr;
  WaitClock::Clock::time_point at{};
  std::string why;  // what was wrong with the session, for the requests refused meanwhile
};
constexpr size_t kMaxUnusable = 65536;
std::mutex g_unusable_mu;
std::map<std::string, Unusable>& UnusableLogins() {
  static auto* logins = new std::map<std::string, Unusable>();
  return *logins;
}

// "scheme://host[:port]" of a URL, lower-cased; "" when it names none.
std::string OriginOf(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "";
  const size_t end = url.find_first_of("/?#", scheme_end + 3);
  return ToLower(url.substr(0, end));
}

bool PrintableToken(std::string_view token) {
  return std::all_of(token.begin(), token.end(),
                     [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

// A URL on the BMC's own address for a location the BMC gave: a path, or an absolute URL on
// that address; "" for anything else (another host, a scheme-relative "//host").
std::string OnOwnAddress(const std::string& location, const std::string& address) {
  if (location.empty() || location.size() > 2048) return "";
  if (location.front() == '/' && !location.starts_with("//")) return address + location;
  if (OriginOf(location) == OriginOf(address) && !OriginOf(location).empty()) return location;
  return "";
}

// The session's id: its "Id", else the last segment of the path it was given at.
std::string SessionId(const Json& doc, std::string_view location) {
  std::string id = MapGetGeneric(doc, "Id");
  if (id.empty()) {
    std::string_view path = location.substr(0, location.find_first_of("?#"));
    if (const size_t scheme = path.find("://"); scheme != std::string_view::npos) {
      const size_t start = path.find('/', scheme + 3);
      path = start == std::string_view::npos ? std::string_view() : path.substr(start);
    }
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (const size_t slash = path.rfind('/'); slash != std::string_view::npos) {
      id = std::string(path.substr(slash + 1));
    }
  }
  return id.size() > 256 ? "" : id;
}

// A path segment: what is not unreserved is percent-encoded, so an id cannot leave the
// sessions collection ("..", "/", "?").
std::string SegmentEscape(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) {
    const bool dots = id == "." || id == "..";
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '~' || (c == '.' && !dots)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

Result<RedfishAuth> ParseRedfishAuth(std::string_view word) {
  if (word == "basic" || word.empty()) return {RedfishAuth::kBasic, {}};
  if (word == "session") return {RedfishAuth::kSession, {}};
  if (word == "auto") return {RedfishAuth::kAuto, {}};
  return {RedfishAuth::kBasic,
          Error("redfish_auth: \"" + std::string(word) + "\" is not basic, session or auto")};
}

void SetDefaultRedfishAuth(RedfishAuth auth) { g_default_auth.store(auth); }
RedfishAuth DefaultRedfishAuth() { return g_default_auth.load(); }

LoginAnswer ReadLoginAnswer(const net::HttpResponse& answer, const std::string& address) {
  LoginAnswer out;
  const std::string token = answer.Header("X-Auth-Token");
  const bool token_ok =
      !token.empty() && token.size() <= kMaxSessionTokenBytes && PrintableToken(token);
  const std::string location = answer.Header("Location");
  Json doc = Json::object();
  if (answer.body.size() <= size_t{64} * 1024) {
    auto [parsed, err] = JsonParse(answer.body, kRedfishJsonLimits);
    if (!err && parsed.is_object()) doc = std::move(parsed);
  }
  const std::string odata_id = MapGetGeneric(doc, "@odata.id");
  const std::string id = SessionId(doc, location.empty() ? odata_id : location);
  const std::string by_id = id.empty() ? "" : address + kSessionsPath + "/" + SegmentEscape(id);
  // Where the session lives: its Location, which must be on the BMC (the token goes
  // nowhere else); without one, its "@odata.id", then its Id.
  std::string own = OnOwnAddress(location, address);
  if (location.empty()) own = OnOwnAddress(odata_id, address);
  if (own.empty() && location.empty() && odata_id.empty()) own = by_id;
  if (token_ok && !own.empty()) {
    out.token = token;
    out.url = own;
    return out;
  }
  if (token_ok && location.empty() && odata_id.empty() && id.empty()) {
    out.unusable =
        Error::Of(ErrorKind::kAuth, Sprintf("Redfish login to %s named no session (no Location, "
                                            "@odata.id or Id); not used",
                                            address));
  } else if (!token_ok) {
    out.unusable = Error::Of(ErrorKind::kAuth,
                             Sprintf("Redfish login to %s got no usable X-Auth-Token (%d bytes)",
                                     address, static_cast<int64_t>(token.size())));
  } else {
    // A session that could not be ended would hold one of the BMC's few slots until it
    // expires.
    out.unusable = Error::Of(
        ErrorKind::kAuth,
        Sprintf("Redfish login to %s: the session's location %q is not on the BMC; not used",
                address, EscapeForLog(location.substr(0, 256))));
  }
  // Ended on the BMC's own address whatever it named.
  out.end_url = !own.empty() ? own : by_id;
  if (token_ok) out.end_token = token;
  return out;
}

void SendLogout(const std::string& url, std::pair<std::string, std::string> auth,
                const std::string& host, std::chrono::milliseconds timeout,
                std::function<void()> done) {
  net::HttpRequest req;
  req.method = "DELETE";
  req.url = url;
  req.headers = {{"User-Agent", "vardel-client"}, {"Accept", "*/*"}, std::move(auth)};
  if (!host.empty()) req.headers.emplace_back("Host", host);
  net::HttpClientOptions options;
  options.timeout = timeout;
  options.verify_peer = false;
  net::ApplyBmcCA(&options);  // bmc_ca_file, when set
  options.cipher_list = BmcCipherList();
  options.tls13_ciphers = BmcTls13Ciphers();
  options.signature_algorithms = BmcSignatureAlgorithms();
  options.max_body_bytes = size_t{64} * 1024;
  net::BmcHttpLoop().Submit(
      std::move(req), options, [url, done = std::move(done)](const Result<net::HttpResponse>& r) {
        if (r.err) {
          logs::Infof("End Redfish session %s got error: %v", url, r.err);
        } else if (r.value.status >= 300 && r.value.status != 404 && r.value.status != 401) {
          logs::Infof("End Redfish session %s got HTTP %d", url, r.value.status);
        }
        if (done) done();
      });
}

void AddLiveClient(RedfishClient* client) {
  std::lock_guard<std::mutex> lock(g_clients_mu);
  Clients().insert(client);
}

void RemoveLiveClient(RedfishClient* client) {
  std::lock_guard<std::mutex> lock(g_clients_mu);
  Clients().erase(client);
}

size_t EndAllRedfishSessions(std::chrono::milliseconds limit) {
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;
  };
  auto pending = std::make_shared<Pending>();
  std::vector<std::tuple<std::string, std::string, std::string>> sessions;
  {
    std::lock_guard<std::mutex> lock(g_clients_mu);
    for (RedfishClient* c : Clients()) {
      // Taken from the client: a request still in flight that needs a session logs in again
      // and ends that one when it is done.
      std::string url;
      std::string token;
      c->takeSession(&url, &token);
      if (!token.empty()) sessions.emplace_back(url, token, c->getHost());
    }
  }
  pending->left = sessions.size();
  for (auto& [url, token, host] : sessions) {
    SendLogout(url, {"X-Auth-Token", token}, host, limit, [pending] {
      std::lock_guard<std::mutex> lock(pending->mu);
      if (--pending->left == 0) pending->cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(pending->mu);
  pending->cv.wait_for(lock, limit, [&] { return pending->left == 0; });
  return sessions.size();
}

size_t OpenRedfishSessions() {
  std::lock_guard<std::mutex> lock(g_clients_mu);
  return static_cast<size_t>(std::count_if(Clients().begin(), Clients().end(),
                                           [](RedfishClient* c) { return c->HasSession(); }));
}

void NoteUnusableLogin(const std::string& written, WaitClock& clock, std::string why) {
  // One BMC whatever the spelling of its address (numeric forms, "::ffff:", the default port).
  const std::string address = net::CanonicalPeer(written);
  const auto now = clock.Now();
  std::lock_guard<std::mutex> lock(g_unusable_mu);
  auto& logins = UnusableLogins();
  if (logins.size() >= kMaxUnusable && !logins.contains(address)) {
    std::erase_if(logins, [&](const auto& e) {
      return e.second.clock != &clock || now - e.second.at >= kNoSessionPause;
    });
    if (logins.size() >= kMaxUnusable) logins.erase(logins.begin());
  }
  logins[address] = Unusable{&clock, now, std::move(why)};
}

std::optional<std::chrono::milliseconds> UnusableLoginRest(const std::string& address,
                                                           WaitClock& clock, std::string* why) {
  std::lock_guard<std::mutex> lock(g_unusable_mu);
  auto it = UnusableLogins().find(net::CanonicalPeer(address));
  if (it == UnusableLogins().end() || it->second.clock != &clock) return std::nullopt;
  const auto left = it->second.at + kNoSessionPause - clock.Now();
  if (left <= WaitClock::Clock::duration::zero()) return std::nullopt;
  if (why != nullptr) *why = it->second.why;
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

bool GaveUnusableSession(const std::string& address) {
  std::lock_guard<std::mutex> lock(g_unusable_mu);
  return UnusableLogins().contains(net::CanonicalPeer(address));
}

}  // namespace vardel::bmc
