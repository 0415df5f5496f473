#include "bmc/redfish_client.h"

#include <cmath>
#include <limits>

#include "base/format.h"
#include "bmc/redfish_ciphers.h"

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

RedfishClient::RedfishClient(std::string address, std::string username, std::string password,
                             int64_t timeout_seconds)
    : Address(TrimOneSlash(std::move(address))),
      Username(std::move(username)),
      Password(std::move(password)),
      Timeout(std::chrono::seconds(timeout_seconds > 0 ? timeout_seconds : 0)) {
  getClient();
  BmcHttpLoop().AddUser();
}

RedfishClient::~RedfishClient() { BmcHttpLoop().RemoveUser(); }

std::unique_ptr<RedfishClient> NewRedfishClient(const std::string& address,
                                                const std::string& username,
                                                const std::string& password,
                                                int64_t timeout_seconds) {
  return std::make_unique<RedfishClient>(address, username, password, timeout_seconds);
}

HttpClient& RedfishClient::getClient() {
  std::call_once(client_once_, [this] {
    HttpClientOptions options;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(Timeout);
    // BMC certificates are self-signed and carry whatever name the vendor chose.
    options.verify_peer = false;
    options.cipher_list = BmcCipherList();
    options.tls13_ciphers = BmcTls13Ciphers();
    options.keep_alive = true;
    options.max_body_bytes = kRedfishMaxBodyBytes;
    client_ = std::make_unique<HttpClient>(options);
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
  return Sprintf("Basic %s", Base64Encode(Sprintf("%s:%s", Username, Password)));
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

HttpRequest RedfishClient::buildRequest(std::string_view method, std::string_view full_path,
                                        const OrderedJson* body,
                                        const std::map<std::string, std::string>& headers) const {
  HttpRequest req;
  req.method = std::string(method);
  req.url = getURL(full_path);
  req.headers = generateHeader();
  // Actions are judged by their status even when the answer's body is lost; readers of a
  // body see the loss in DecodeResponse.
  req.keep_status_on_body_error = true;
  for (const auto& [name, value] : headers)
    req.headers.emplace_back(CanonicalHeaderKey(name), value);
  if (body != nullptr) {
    req.body = JsonMarshal(*body);
    req.has_body = true;
  }
  return req;
}

Result<HttpResponse> RedfishClient::request(std::string_view method, std::string_view full_path,
                                            const OrderedJson* body,
                                            const std::map<std::string, std::string>& headers) {
  return BmcHttpLoop().Do(buildRequest(method, full_path, body, headers), getClient().options());
}

void RedfishClient::requestAsync(std::string_view method, std::string_view full_path,
                                 const OrderedJson* body,
                                 const std::map<std::string, std::string>& headers, Done done) {
  BmcHttpLoop().Submit(buildRequest(method, full_path, body, headers), getClient().options(),
                       std::move(done));
}

void RedfishClient::GetAsync(std::string_view path, Done done) {
  GetRawPathAsync(getRedfishPath(path), std::move(done));
}

void RedfishClient::GetRawPathAsync(std::string_view path, Done done) {
  requestAsync("GET", path, nullptr, {}, std::move(done));
}

Result<HttpResponse> RedfishClient::Get(std::string_view path) {
  return GetRawPath(getRedfishPath(path));
}

Result<HttpResponse> RedfishClient::GetRawPath(std::string_view path) {
  return request("GET", path, nullptr, {});
}

Result<HttpResponse> RedfishClient::Post(std::string_view path, const OrderedJson& body) {
  return request("POST", getRedfishPath(path), &body, {});
}

Result<HttpResponse> RedfishClient::Patch(std::string_view path, const OrderedJson& body) {
  return request("PATCH", getRedfishPath(path), &body, {});
}

Result<HttpResponse> RedfishClient::PatchWithHeaders(
    std::string_view path, const OrderedJson& body,
    const std::map<std::string, std::string>& headers) {
  return request("PATCH", getRedfishPath(path), &body, headers);
}

Error RedfishClient::Close() {
  getClient().CloseIdle();
  return {};
}

Result<Json> DecodeResponse(const HttpResponse& response) {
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
