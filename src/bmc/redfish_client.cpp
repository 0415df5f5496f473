#include "bmc/redfish_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <future>
#include <limits>
#include <set>
#include <utility>

#include "base/ascii.h"
#include "base/format.h"
#include "bmc/redfish_ciphers.h"
#include "logs/logs.h"
#include "metrics/metrics.h"

namespace vardel::bmc {

std::string MapGetGeneric(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

int64_t MapGetInt(const Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0;
  // Redfish numbers are read as doubles, like every JSON number, then truncated.
  const double d = it->get<double>();
  if (std::isnan(d)) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (d >= kLimit) return std::numeric_limits<int64_t>::max();
  if (d < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

namespace {

std::string TrimOneSlash(std::string address) {
  if (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

std::string WithLeadingSlash(std::string_view path) {
  if (path.empty() || path.front() != '/') return "/" + std::string(path);
  return std::string(path);
}

}  // namespace

namespace {

constexpr const char* kSessionsPath = "/redfish/v1/SessionService/Sessions";

std::atomic<RedfishAuth> g_default_auth{RedfishAuth::kBasic};

// Every live client, so that the agent's stop can end their sessions. Never destroyed: the
// BMC loop's thread may still let go of clients while the process's statics are destroyed.
std::mutex g_clients_mu;
std::set<RedfishClient*>& Clients() {
  static auto* clients = new std::set<RedfishClient*>();
  return *clients;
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

// Ends one session; nothing waits for the answer unless `done` does. The token goes in
// the header only, never in a log line.
void SendLogout(const std::string& url, const std::string& token, const std::string& host,
                std::chrono::milliseconds timeout, std::function<void()> done) {
  net::HttpRequest req;
  req.method = "DELETE";
  req.url = url;
  req.headers = {{"User-Agent", "vardel-client"}, {"Accept", "*/*"}, {"X-Auth-Token", token}};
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

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty() || value.size() > 64) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Anything past ten digits is longer than any time-out anyway.
    if (value.size() > 10) return std::chrono::seconds(std::numeric_limits<int32_t>::max());
    return std::chrono::seconds(std::stoll(std::string(value)));
  }
  // An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
  std::tm tm{};
  const std::string text(value);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  const time_t when = timegm(&tm);
  if (when == static_cast<time_t>(-1)) return std::nullopt;
  const auto at = std::chrono::system_clock::from_time_t(when);
  if (at <= now) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(at - now);
}

std::optional<std::chrono::seconds> RetryDelayInBody(std::string_view body) {
  std::string text(body.substr(0, 4096));
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto in_words = [&](size_t i) {
    return i < text.size() && ((text[i] >= 'a' && text[i] <= 'z') || text[i] == ' ');
  };
  const auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  for (size_t i = text.find("retry"); i != std::string::npos; i = text.find("retry", i + 1)) {
    // A few words ("in", "the operation after"), then the number and its unit.
    size_t digits = i + 5;
    const size_t words_end = std::min(text.size(), digits + 32);
    while (digits < words_end && in_words(digits)) ++digits;
    size_t unit = digits;
    while (digit(unit)) ++unit;
    if (unit == digits || unit - digits > 6) continue;
    const int64_t value = std::stoll(text.substr(digits, unit - digits));
    while (unit < text.size() && text[unit] == ' ') ++unit;
    if (text.compare(unit, 3, "sec") == 0) return std::chrono::seconds(value);
  }
  return std::nullopt;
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
    SendLogout(url, token, host, limit, [pending] {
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

struct RedfishClient::Op {
  std::string method;
  std::string path;
  std::optional<std::string> body;
  std::map<std::string, std::string> headers;
  Done done;
  Clock::time_point deadline;
  bool resent = false;    // the one more try of a read after a lost connection is used
  int busy_retries = 0;   // tries of a read after 503s
  bool relogged = false;  // the one new login after a 401 is used
  bool fresh = false;     // the next try goes on a new connection
  // The first try goes no sooner (the end of a busy BMC's rest): a time, not a pause, so
  // a login on the way does not add its own time to the wait.
  Clock::time_point not_before{};

  // When the first 503 came.
  std::optional<Clock::time_point> first_busy;
};

RedfishClient::RedfishClient(std::string address, std::string username, std::string password,
                             int64_t timeout_seconds)
    : Address(TrimOneSlash(std::move(address))),
      Username(std::move(username)),
      Password(std::move(password)),
      Timeout(std::chrono::seconds(timeout_seconds > 0 ? timeout_seconds : 0)),
      auth_(DefaultRedfishAuth()) {
  getClient();
  net::BmcHttpLoop().AddUser();
  std::lock_guard<std::mutex> lock(g_clients_mu);
  Clients().insert(this);
}

RedfishClient::~RedfishClient() {
  {
    std::lock_guard<std::mutex> lock(g_clients_mu);
    Clients().erase(this);
  }
  // A session nobody ended stays on the BMC until it expires, taking one of its few slots.
  std::string url;
  std::string token;
  takeSession(&url, &token);
  if (!token.empty()) {
    SendLogout(url, token, getHost(),
               std::max<std::chrono::milliseconds>(Timeout, std::chrono::seconds(5)), nullptr);
  }
  net::BmcHttpLoop().RemoveUser();
}

void RedfishClient::takeSession(std::string* url, std::string* token) {
  std::lock_guard<std::mutex> lock(mu_);
  *url = std::move(session_url_);
  *token = std::move(token_);
  session_url_.clear();
  token_.clear();
}

bool RedfishClient::HasSession() {
  std::lock_guard<std::mutex> lock(mu_);
  return !token_.empty();
}

std::unique_ptr<RedfishClient> NewRedfishClient(const std::string& address,
                                                const std::string& username,
                                                const std::string& password,
                                                int64_t timeout_seconds) {
  return std::make_unique<RedfishClient>(address, username, password, timeout_seconds);
}

net::HttpClient& RedfishClient::getClient() {
  std::call_once(client_once_, [this] {
    net::HttpClientOptions options;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(Timeout);
    // BMC certificates are self-signed and carry whatever name the vendor chose, unless
    // bmc_ca_file names the CA that signed them.
    options.verify_peer = false;
    net::ApplyBmcCA(&options);
    options.cipher_list = BmcCipherList();
    options.tls13_ciphers = BmcTls13Ciphers();
    options.signature_algorithms = BmcSignatureAlgorithms();
    options.keep_alive = true;
    options.max_body_bytes = kRedfishMaxBodyBytes;
    client_ = std::make_unique<net::HttpClient>(options);
  });
  return *client_;
}

std::string RedfishClient::getURL(std::string_view path) const {
  return Address + WithLeadingSlash(path);
}

std::string RedfishClient::getRedfishPath(std::string_view path) {
  return "/redfish/v1" + WithLeadingSlash(path);
}

std::string RedfishClient::getHost() const {
  const size_t scheme_end = Address.find("://");
  if (scheme_end == std::string::npos) return "";
  std::string_view rest = std::string_view(Address).substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.find(':') == std::string_view::npos) return std::string(authority);
  // Split host and port; a malformed pair leaves the Host header to the HTTP client.
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return "";
    if (close + 1 >= authority.size() || authority[close + 1] != ':') return "";
    if (authority.find(':', close + 2) != std::string_view::npos) return "";
    return std::string(authority.substr(1, close - 1));
  }
  const size_t colon = authority.find(':');
  if (authority.find(':', colon + 1) != std::string_view::npos) return "";
  return std::string(authority.substr(0, colon));
}

std::string RedfishClient::generateHttpBasicHeader() const {
  return Sprintf("Basic %s", net::Base64Encode(Sprintf("%s:%s", Username, Password)));
}

HeaderList RedfishClient::generateHeader() const {
  HeaderList headers = {
      {"User-Agent", "vardel-client"},
      {"Accept", "*/*"},
      {"Content-Type", "application/json"},
      {"Authorization", generateHttpBasicHeader()},
  };
  if (std::string host = getHost(); !host.empty()) headers.emplace_back("Host", host);
  return headers;
}

net::HttpRequest RedfishClient::buildRequest(
    std::string_view method, std::string_view full_path, const OrderedJson* body,
    const std::map<std::string, std::string>& headers) const {
  Op op;
  op.method = std::string(method);
  op.path = std::string(full_path);
  if (body != nullptr) op.body = JsonMarshal(*body);
  op.headers = headers;
  return buildAuthorized(op, "");
}

net::HttpRequest RedfishClient::buildAuthorized(const Op& op, const std::string& token) const {
  net::HttpRequest req;
  req.method = op.method;
  req.url = getURL(op.path);
  req.headers = generateHeader();
  if (!token.empty()) {
    // The session's token instead of the password.
    for (auto& [name, value] : req.headers) {
      if (name == "Authorization") {
        name = "X-Auth-Token";
        value = token;
      }
    }
  }
  // Actions are judged by their status even when the answer's body is lost; readers of a
  // body see the loss in DecodeResponse.
  req.keep_status_on_body_error = true;
  req.fresh_connect = op.fresh;
  for (const auto& [name, value] : op.headers)
    req.headers.emplace_back(net::CanonicalHeaderKey(name), value);
  if (op.body) {
    req.body = *op.body;
    req.has_body = true;
  }
  return req;
}

Result<net::HttpResponse> RedfishClient::request(
    std::string_view method, std::string_view full_path, const OrderedJson* body,
    const std::map<std::string, std::string>& headers) {
  if (net::BmcHttpLoop().OnLoopThread()) {
    // Waiting here would wait for itself.
    return {{}, Error("HTTP request made on the event loop's own thread")};
  }
  auto promise = std::make_shared<std::promise<Result<net::HttpResponse>>>();
  std::future<Result<net::HttpResponse>> answer = promise->get_future();
  requestAsync(method, full_path, body, headers,
               [promise](Result<net::HttpResponse> r) { promise->set_value(std::move(r)); });
  return answer.get();
}

void RedfishClient::requestAsync(std::string_view method, std::string_view full_path,
                                 const OrderedJson* body,
                                 const std::map<std::string, std::string>& headers, Done done) {
  auto op = std::make_shared<Op>();
  op->method = std::string(method);
  op->path = std::string(full_path);
  if (body != nullptr) op->body = JsonMarshal(*body);
  op->headers = headers;
  op->done = std::move(done);
  op->deadline = Timeout.count() > 0 ? Clock::now() + Timeout : Clock::time_point::max();
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++in_flight_;
  }
  start(op);
}

void RedfishClient::start(const OpPtr& op) {
  Clock::time_point busy_until;
  {
    std::lock_guard<std::mutex> lock(mu_);
    busy_until = busy_until_;
  }
  if (const auto now = Clock::now(); now < busy_until) {
    if (serves_order_ && (op->deadline == Clock::time_point::max() ||
                          busy_until + std::chrono::seconds(1) < op->deadline)) {
      op->not_before = busy_until;
      return authorize(op);
    }
    const auto left = std::chrono::ceil<std::chrono::seconds>(busy_until - now);
    return finish(op, {{},
                       NewError("%s answered 503 (busy) a moment ago: not asked again for %d s",
                                Address, static_cast<int64_t>(left.count()))});
  }
  authorize(op);
}

net::HttpClientOptions RedfishClient::loopOptions() {
  net::HttpClientOptions options = getClient().options();
  options.first_in_line = serves_order_;
  return options;
}

std::chrono::milliseconds RedfishClient::firstDelay(Op& op) {
  const auto until = std::exchange(op.not_before, Clock::time_point{});
  const auto now = Clock::now();
  if (until <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(until - now);
}

void RedfishClient::authorize(const OpPtr& op) {
  if (auth_ == RedfishAuth::kBasic) return send(op, "", firstDelay(*op));
  std::string token;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (basic_chosen_) {
      // Sent outside the lock below.
    } else if (!token_.empty()) {
      token = token_;
    } else {
      login_waiters_.emplace_back([this, op](const Error& err, const std::string& got) {
        if (err) return finish(op, {{}, err});
        send(op, got, firstDelay(*op));
      });
      first = !logging_in_;
      logging_in_ = true;
      token = "\n";  // waiting
    }
  }
  if (token == "\n") {
    if (first) startLogin(op->deadline);
    return;
  }
  send(op, token, firstDelay(*op));
}

void RedfishClient::startLogin(Clock::time_point deadline) {
  if (auth_ != RedfishAuth::kAuto) return login(deadline);
  // Does the service root offer sessions? It answers without credentials.
  net::HttpClientOptions options = loopOptions();
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (deadline != Clock::time_point::max())
    options.timeout = std::max(left, std::chrono::milliseconds(1));
  Op root;
  root.method = "GET";
  root.path = "/redfish/v1";
  net::HttpRequest req = buildAuthorized(root, "");
  std::erase_if(req.headers, [](const auto& h) { return h.first == "Authorization"; });
  net::BmcHttpLoop().Submit(
      std::move(req), options, [this, deadline](const Result<net::HttpResponse>& answer) {
        if (answer.err) {
          return settleLogin(
              NewError("Redfish service root of %s got error: %v", Address, answer.err), "");
        }
        auto [doc, err] = DecodeResponse(answer.value);
        if (err) {
          return settleLogin(NewError("Redfish service root of %s got error: %v", Address, err),
                             "");
        }
        const bool offers =
            doc.contains("SessionService") || (doc.contains("Links") && doc["Links"].is_object() &&
                                               doc["Links"].contains("Sessions"));
        if (!offers) {
          {
            std::lock_guard<std::mutex> lock(mu_);
            basic_chosen_ = true;
          }
          return settleLogin(Error(), "");
        }
        login(deadline);
      });
}

void RedfishClient::login(Clock::time_point deadline) {
  net::HttpClientOptions options = loopOptions();
  options.max_body_bytes = size_t{64} * 1024;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (deadline != Clock::time_point::max())
    options.timeout = std::max(left, std::chrono::milliseconds(1));
  Op op;
  op.method = "POST";
  op.path = kSessionsPath;
  OrderedJson body = OrderedJson::object();
  body["UserName"] = Username;
  body["Password"] = Password;
  op.body = JsonMarshal(body);
  net::HttpRequest req = buildAuthorized(op, "");
  std::erase_if(req.headers, [](const auto& h) { return h.first == "Authorization"; });
  req.keep_status_on_body_error = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    login_sent_ = true;
  }
  metrics::Default().CountBmcEvent(Address, metrics::BmcEvent::kLogin);
  // A login is never sent twice: a second one would take a second slot of the BMC's table.
  net::BmcHttpLoop().Submit(std::move(req), options,
                            [this](const Result<net::HttpResponse>& answer) { onLogin(answer); });
}

std::string RedfishClient::sessionURL(const net::HttpResponse& answer) const {
  // The Location header, resolved against the BMC's own address; an absolute one counts only
  // when it names that address: the token goes nowhere else. Then the session's "@odata.id".
  std::vector<std::string> candidates = {answer.Header("Location")};
  auto [doc, err] = JsonParse(answer.body);
  if (!err && doc.is_object()) candidates.push_back(MapGetGeneric(doc, "@odata.id"));
  for (const std::string& location : candidates) {
    if (location.empty() || location.size() > 2048) continue;
    if (location.front() == '/' && !location.starts_with("//")) return Address + location;
    if (OriginOf(location) == OriginOf(Address)) return location;
  }
  return "";
}

void RedfishClient::onLogin(const Result<net::HttpResponse>& answer) {
  if (answer.err) {
    return settleLogin(NewError("Redfish login to %s got error: %v", Address, answer.err), "");
  }
  const net::HttpResponse& r = answer.value;
  if (r.status == 200 || r.status == 201) {
    std::string token = r.Header("X-Auth-Token");
    if (token.empty() || token.size() > kMaxSessionTokenBytes || !PrintableToken(token)) {
      return settleLogin(NewError("Redfish login to %s got no usable X-Auth-Token (%d bytes)",
                                  Address, static_cast<int64_t>(token.size())),
                         "");
    }
    std::string url = sessionURL(r);
    if (url.empty()) {
      // A session that could not be ended would hold one of the BMC's few slots until it
      // expires; the token is never sent to another host.
      return settleLogin(
          NewError("Redfish login to %s: the session's location %q is not on the BMC; not used",
                   Address, r.Header("Location").substr(0, 256)),
          "");
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      token_ = token;
      session_url_ = url;
    }
    return settleLogin(Error(), token);
  }
  if (auth_ == RedfishAuth::kAuto &&
      (r.status == 401 || r.status == 403 || r.status == 404 || r.status == 405)) {
    logs::Infof("Redfish login to %s refused with HTTP %d: using Basic authentication", Address,
                r.status);
    {
      std::lock_guard<std::mutex> lock(mu_);
      basic_chosen_ = true;
    }
    return settleLogin(Error(), "");
  }
  if (r.status == 503) {
    metrics::Default().CountBmcEvent(Address, metrics::BmcEvent::kBusyAnswer);
    setBusy(r, Clock::now());
  }
  settleLogin(NewError("Redfish login to %s got error: HTTP %d", Address, r.status), "");
}

void RedfishClient::settleLogin(const Error& err, const std::string& token) {
  std::vector<std::function<void(const Error&, const std::string&)>> waiters;
  bool sent = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    waiters.swap(login_waiters_);
    logging_in_ = false;
    sent = std::exchange(login_sent_, false);
  }
  if (err) {
    logs::Errorf("%v", err);
    // Before the waiters: the last of them may let go of the client.
    if (sent) metrics::Default().CountBmcEvent(Address, metrics::BmcEvent::kLoginFailed);
  }
  for (auto& w : waiters) w(err, token);
}

void RedfishClient::setBusy(const net::HttpResponse& answer, Clock::time_point since) {
  auto pause = ParseRetryAfter(answer.Header("Retry-After"), std::chrono::system_clock::now())
                   .value_or(std::chrono::seconds(0));
  pause = std::clamp<std::chrono::seconds>(pause, kBusyPauseMin, kBusyPauseMax);
  std::lock_guard<std::mutex> lock(mu_);
  busy_until_ = since + pause;
}

std::optional<std::chrono::milliseconds> RedfishClient::ResendAfter(
    const net::HttpResponse& refused) {
  if (!serves_order_ || refused.status != 503) return std::nullopt;
  std::optional<std::chrono::seconds> asked =
      ParseRetryAfter(refused.Header("Retry-After"), std::chrono::system_clock::now());
  if (!asked) asked = RetryDelayInBody(refused.body);
  std::chrono::milliseconds pause = asked.value_or(std::chrono::seconds(0));
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (const auto now = Clock::now(); busy_until_ > now) {
      pause = std::max(pause, std::chrono::ceil<std::chrono::milliseconds>(busy_until_ - now));
    }
  }
  return std::min<std::chrono::milliseconds>(pause, kBusyPauseMax);
}

void RedfishClient::send(const OpPtr& op, const std::string& token,
                         std::chrono::milliseconds delay) {
  net::HttpClientOptions options = loopOptions();
  if (op->deadline != Clock::time_point::max()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(op->deadline - Clock::now()) - delay;
    if (left.count() <= 0) {
      return finish(op, {{},
                         NewError("%s \"%s\": time-out spent before the request was sent",
                                  op->method, getURL(op->path))});
    }
    options.timeout = left;
  }
  net::HttpRequest req = buildAuthorized(*op, token);
  auto on_answer = [this, op, token](Result<net::HttpResponse> answer) {
    onAnswer(op, token, std::move(answer));
  };
  if (delay.count() > 0) {
    net::BmcHttpLoop().SubmitAfter(delay, std::move(req), options, std::move(on_answer));
  } else {
    net::BmcHttpLoop().Submit(std::move(req), options, std::move(on_answer));
  }
}

void RedfishClient::onAnswer(const OpPtr& op, const std::string& token,
                             Result<net::HttpResponse> answer) {
  const bool read = op->method == "GET";
  const auto left = op->deadline == Clock::time_point::max()
                        ? std::chrono::milliseconds::max()
                        : std::chrono::ceil<std::chrono::milliseconds>(op->deadline - Clock::now());
  if (answer.err) {
    // A kept-alive connection that the BMC had closed: nothing was read, so a read is asked
    // once more on a new connection. Actions are never sent twice.
    if (read && !op->resent && answer.value.connection_lost && left.count() > 0) {
      op->resent = true;
      op->fresh = true;
      metrics::Default().CountBmcEvent(Address, metrics::BmcEvent::kRetryConnectionLost);
      return send(op, token, std::chrono::milliseconds(0));
    }
    return finish(op, std::move(answer));
  }
  const int status = answer.value.status;
  if (status == 503) metrics::Default().CountBmcEvent(Address, metrics::BmcEvent::kBusyAnswer);
  if (status == 401 && !token.empty() && !op->relogged) {
    // The session ended on the BMC's side (expired, or the BMC restarted): one new login.
    op->relogged = true;
    metrics::Default().CountBmcEvent(Address, metrics::BmcEvent::kRelogin);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (token_ == token) {
        token_.clear();
        session_url_.clear();
      }
    }
    logs::Infof("Redfish session on %s is no longer valid: logging in again", Address);
    return authorize(op);
  }
  if (status == 503 && !op->first_busy) op->first_busy = Clock::now();
  if (status == 503 && read && op->busy_retries < kBusyRetries) {
    const std::string header = answer.value.Header("Retry-After");
    auto asked = ParseRetryAfter(header, std::chrono::system_clock::now());
    std::chrono::milliseconds pause = asked ? std::chrono::milliseconds(*asked) : kRetryPause;
    // Room is left for the answer itself.
    const auto fits = [&](std::chrono::milliseconds p) {
      return p + std::chrono::milliseconds(500) < left;
    };
    // A delay named only in words is a hint: taken where it fits, else the short pause. A
    // BMC that names one needs time (a controller restarting): its last try goes as late
    // as the time-out allows, a second before its end.
    if (auto named = asked ? std::nullopt : RetryDelayInBody(answer.value.body)) {
      if (fits(*named)) pause = *named;
      if (op->busy_retries + 1 == kBusyRetries && op->deadline != Clock::time_point::max()) {
        pause = std::max(pause, left - std::chrono::milliseconds(1000));
      }
    }
    if (fits(pause)) {
      // The connection carried a whole answer and stays usable: a new one next to it could
      // take a third slot on a BMC that keeps only two.
      ++op->busy_retries;
      metrics::Default().CountBmcEvent(Address, metrics::BmcEvent::kRetryBusy);
      return send(op, token, pause);
    }
    logs::Infof(
        "Redfish GET %s answered 503 and asks to wait %s s, more than the time-out "
        "leaves: not asked again",
        getURL(op->path), asked ? std::to_string(asked->count()) : std::string("?"));
  }
  // Counted from the first 503: tries that already spent the pause waiting need no more.
  if (status == 503) setBusy(answer.value, op->first_busy.value_or(Clock::now()));
  finish(op, std::move(answer));
}

void RedfishClient::finish(const OpPtr& op, Result<net::HttpResponse> answer) {
  std::string url;
  std::string token;
  {
    std::lock_guard<std::mutex> lock(mu_);
    --in_flight_;
    if (closed_ && in_flight_ == 0) {
      url = std::move(session_url_);
      token = std::move(token_);
      session_url_.clear();
      token_.clear();
    }
  }
  // Before `done`, which may let go of the client.
  if (!token.empty()) SendLogout(url, token, getHost(), std::chrono::seconds(5), nullptr);
  Done done = std::move(op->done);
  done(std::move(answer));
}

void RedfishClient::GetAsync(std::string_view path, Done done) {
  GetRawPathAsync(getRedfishPath(path), std::move(done));
}

void RedfishClient::GetRawPathAsync(std::string_view path, Done done) {
  requestAsync("GET", path, nullptr, {}, std::move(done));
}

Result<net::HttpResponse> RedfishClient::Get(std::string_view path) {
  return GetRawPath(getRedfishPath(path));
}

Result<net::HttpResponse> RedfishClient::GetRawPath(std::string_view path) {
  return request("GET", path, nullptr, {});
}

Result<net::HttpResponse> RedfishClient::Post(std::string_view path, const OrderedJson& body) {
  return request("POST", getRedfishPath(path), &body, {});
}

Result<net::HttpResponse> RedfishClient::Patch(std::string_view path, const OrderedJson& body) {
  return request("PATCH", getRedfishPath(path), &body, {});
}

Result<net::HttpResponse> RedfishClient::PatchWithHeaders(
    std::string_view path, const OrderedJson& body,
    const std::map<std::string, std::string>& headers) {
  return request("PATCH", getRedfishPath(path), &body, headers);
}

Error RedfishClient::Close() {
  getClient().CloseIdle();
  std::string url;
  std::string token;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    if (in_flight_ == 0) {
      url = std::move(session_url_);
      token = std::move(token_);
      session_url_.clear();
      token_.clear();
    }
  }
  if (!token.empty()) SendLogout(url, token, getHost(), std::chrono::seconds(5), nullptr);
  return {};
}

Result<Json> DecodeResponse(const net::HttpResponse& response) {
  if (response.status != 200) {
    return {Json::object(), NewError("Request Error: %d", response.status)};
  }
  if (response.body_err) return {Json::object(), response.body_err};
  auto [value, err] = JsonParse(response.body, kRedfishJsonLimits);
  if (err) return {Json::object(), err};
  if (!value.is_object()) return {Json::object(), JsonNotObjectError(value, "map")};
  return {std::move(value), {}};
}

}  // namespace vardel::bmc
