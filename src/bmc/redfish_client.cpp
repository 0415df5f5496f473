/*
 * Builds authorized HTTP requests to one BMC and offers them as blocking and callback calls. The
 * blocking calls pass through request(), which waits on requestAsync, while the Async ones hand it
 * their callback directly. Get, Post and Patch put the Redfish root before the path; the RawPath
 * calls take it as given. The session's token and URL, the busy time and the closed flag are
 * shared between threads under mu_. Close and the destructor both end a session that is still
 * held.
 */
#include "bmc/redfish_client.h"

#include <algorithm>
#include <future>
#include <memory>
#include <utility>

#include "base/format.h"
#include "bmc/redfish_ciphers.h"
#include "bmc/redfish_op.h"

namespace vardel::bmc {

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

RedfishClient::RedfishClient(std::string address, std::string username, std::string password,
                             int64_t timeout_seconds)
    : Address(TrimOneSlash(std::move(address))),
      Username(std::move(username)),
      Password(std::move(password)),
      Timeout(std::chrono::seconds(timeout_seconds > 0 ? timeout_seconds : 0)),
      auth_(DefaultRedfishAuth()) {
  // Reads Timeout, so it has to run after the initializers; a negative timeout has become 0 by
  // then.
  getClient();
  net::BmcHttpLoop().AddUser();
  AddLiveClient(this);
}

RedfishClient::~RedfishClient() {
  // Taken off the live list first, so that the list does not name a client that is being torn
  // down.
  RemoveLiveClient(this);
  // A session nobody ended stays on the BMC until it expires, taking one of its few slots.
  std::string url;
  std::string token;
  takeSession(&url, &token);
  if (!token.empty()) {
    // Waits at least 5 seconds: a Timeout of 2 s becomes 5 s, one of 30 s stays.
    SendLogout(url, {"X-Auth-Token", token}, getHost(),
               std::max<std::chrono::milliseconds>(Timeout, std::chrono::seconds(5)), nullptr);
  }
  // Last, so this client still counts as a user of the loop while the logout is handed over.
  net::BmcHttpLoop().RemoveUser();
}

// Moves the session out under the lock, so only one caller gets a given token and it is not logged
// out twice.
void RedfishClient::takeSession(std::string* url, std::string* token) {
  std::lock_guard<std::mutex> lock(mu_);
  *url = std::move(session_url_);
  *token = std::move(token_);
  // A moved-from string has no guaranteed content, and HasSession and Close tell a session by a
  // non-empty token.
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
  // Built once, whichever thread comes first; the options are fixed from then on.
  std::call_once(client_once_, [this] {
    net::HttpClientOptions options;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(Timeout);
    // BMC certificates are self-signed and carry whatever name the vendor chose, unless
    // bmc_ca_file names the CA that signed them.
    options.verify_peer = false;
    // Must follow the verify_peer default, which would otherwise overwrite what this call sets.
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

// "Systems/1" becomes "/redfish/v1/Systems/1". A path that already starts with the root would get
// it twice, so such paths belong in the RawPath calls.
std::string RedfishClient::getRedfishPath(std::string_view path) {
  return "/redfish/v1" + WithLeadingSlash(path);
}

std::string RedfishClient::getHost() const {
  const size_t scheme_end = Address.find("://");
  if (scheme_end == std::string::npos) return "";
  std::string_view rest = std::string_view(Address).substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user part, so "user:p@ss@bmc" leaves "bmc". This comes before the port
  // split, which would trip over the colon in the user part.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.find(':') == std::string_view::npos) return std::string(authority);
  // Split host and port; a malformed pair leaves the Host header to the HTTP client.
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return "";
    // After the bracket a port must follow: "[::1]:443" gives "::1", while "[::1]" alone gives "".
    if (close + 1 >= authority.size() || authority[close + 1] != ':') return "";
    if (authority.find(':', close + 2) != std::string_view::npos) return "";
    return std::string(authority.substr(1, close - 1));
  }
  const size_t colon = authority.find(':');
  // A second colon, as in an IPv6 address without brackets, makes the split ambiguous.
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
  // The empty token selects the Basic header.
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
      // Replaced in place, so a request never carries both the password and the token.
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
  // Appended after the standard headers: a caller's header of the same name is added beside the
  // existing one and does not replace it.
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
  // Shared because a promise can only be moved, while a callback may need to be copied.
  auto promise = std::make_shared<std::promise<Result<net::HttpResponse>>>();
  std::future<Result<net::HttpResponse>> answer = promise->get_future();
  requestAsync(method, full_path, body, headers,
               [promise](Result<net::HttpResponse> r) { promise->set_value(std::move(r)); });
  // Has no time limit of its own: it relies on requestAsync calling back, and exactly once, since
  // a second set_value would throw.
  return answer.get();
}

void RedfishClient::setBusy(const net::HttpResponse& answer, Clock::time_point since) {
  const std::chrono::seconds rest = BusyRest(answer, std::chrono::system_clock::now());
  std::lock_guard<std::mutex> lock(mu_);
  // Counted from `since`, not from now: a rest of 10 s for an answer 3 s old leaves 7 s. The
  // latest answer wins, even when it shortens the rest.
  busy_until_ = since + rest;
}

std::optional<std::chrono::milliseconds> RedfishClient::ResendAfter(
    const net::HttpResponse& refused) {
  if (!serves_order_) return std::nullopt;
  std::chrono::milliseconds rest_left{0};
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (const auto now = clock_->Now(); busy_until_ > now) {
      // Rounded up, so that 1.2 ms left counts as 2 ms and the rest is not cut short.
      rest_left = std::chrono::ceil<std::chrono::milliseconds>(busy_until_ - now);
    }
  }
  return ResendPause(refused, rest_left, std::chrono::system_clock::now());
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
    // With requests still in flight the session stays, as they may be using its token. The fields
    // are moved by hand here because takeSession locks mu_, which is already held.
    if (in_flight_ == 0) {
      url = std::move(session_url_);
      token = std::move(token_);
      session_url_.clear();
      token_.clear();
    }
  }
  if (!token.empty()) {
    // Sent after the lock is released. Close returns no error whatever becomes of the logout.
    SendLogout(url, {"X-Auth-Token", token}, getHost(), std::chrono::seconds(5), nullptr);
  }
  return {};
}

}  // namespace vardel::bmc
