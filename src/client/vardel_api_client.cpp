#include "client/vardel_api_client.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/format.h"
#include "base/timefmt.h"
#include "client/sign.h"
#include "config/config.h"
#include "metrics/metrics.h"

namespace vardel::client {

// ListPhysicalServers makes no call to this, so the default is applied by whoever takes its
// records.
void PhysicalServerConfig::UpdateDefaults() {
  if (Manufacturer.empty()) Manufacturer = "default";
}

OrderedJson ToJson(const PhysicalServerConfig& c) { return json_record::Write(c); }
Error FromJson(const Json& j, PhysicalServerConfig* out) { return json_record::Read(j, out); }
OrderedJson ToJson(const PowerState& p) { return json_record::Write(p); }
Error FromJson(const Json& j, PowerState* out) { return json_record::Read(j, out); }
OrderedJson ToJson(const NetInstallStatus& s) { return json_record::Write(s); }
OrderedJson ToJson(const NetCreateImageStatus& s) { return json_record::Write(s); }

std::vector<FmtField> FmtFields(const PhysicalServerConfig& c) { return json_record::Fmt(c); }
std::vector<FmtField> FmtFields(const PowerState& p) { return json_record::Fmt(p); }

VardelAPIClient::VardelAPIClient(std::string server_addr, std::string access_key,
                                 std::string secret_key, std::shared_ptr<net::HttpClient> http,
                                 ClockFn clock)
    : target_(std::make_shared<const Target>(Target{std::move(server_addr), std::move(access_key),
                                                    std::move(secret_key), std::move(http)})),
      clock_(clock ? std::move(clock) : ClockFn(SystemNow)) {}

std::shared_ptr<const VardelAPIClient::Target> VardelAPIClient::target() const {
  std::lock_guard lock(mu_);
  return target_;
}

std::string VardelAPIClient::urlOf(const Target& t, std::string path) {
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return Sprintf("https://%s%s", t.server_addr, path);
}

std::string VardelAPIClient::GetURL(std::string path) const {
  return urlOf(*target(), std::move(path));
}

std::string VardelAPIClient::GetURLWithParams(const std::string& path,
                                              const OrderedJson* params) const {
  std::string url = GetURL(path);
  if (params == nullptr || !params->is_object()) return url;
  std::vector<std::string> entries;
  for (const auto& [key, value] : params->items()) {
    // Only a map from text to text becomes a query.
    if (!value.is_string()) return url;
    entries.push_back(Sprintf("%s=%s", net::QueryEscape(key),
                              net::QueryEscape(value.get_ref<const std::string&>())));
  }
  if (entries.empty()) return url;
  std::sort(entries.begin(), entries.end());
  std::string query;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) query += "&";
    query += entries[i];
  }
  return url + "?" + query;
}

void VardelAPIClient::generateHeader(const Target& t, net::HttpRequest* req,
                                     const std::string& method, const std::string& path) const {
  std::string date = UnixDate(clock_());
  std::string sign = GenerateSign(method, path, date, t.secret_key, clock_());
  req->headers.emplace_back("User-Agent", "vardel-client");
  req->headers.emplace_back("Accept", "*/*");
  req->headers.emplace_back("Date", date);
  req->headers.emplace_back("Content-Type", "application/json");
  req->headers.emplace_back("Authorization", Sprintf("%s:%s", t.access_key, sign));
}

Result<net::HttpResponse> VardelAPIClient::request(const std::string& method,
                                                   const std::string& path,
                                                   const OrderedJson* body) {
  // One snapshot for the whole request: its host, keys and client belong together.
  const std::shared_ptr<const Target> t = target();
  net::HttpRequest req;
  req.method = method;
  if (body == nullptr) {
    req.url = urlOf(*t, path);
  } else if (method == "GET") {
    req.url = GetURLWithParams(path, body);
  } else {
    req.url = urlOf(*t, path);
    req.body = JsonMarshal(*body);
    req.has_body = true;
  }
  // The path argument is signed, never the URL with its query.
  generateHeader(*t, &req, method, path);
  return t->http->Do(req);
}

Result<net::HttpResponse> VardelAPIClient::Post(const std::string& path, const OrderedJson* body) {
  Result<net::HttpResponse> result = request("POST", path, body);
  metrics::Default().ControlPlaneRequest(path, !result.err && result.value.status == 200);
  return result;
}

Result<net::HttpResponse> VardelAPIClient::ReportHealth() {
  return Post("/api/agent/health", nullptr);
}

Result<net::HttpResponse> VardelAPIClient::ReportPowerState(const std::vector<PowerState>& states) {
  OrderedJson body = OrderedJson::array();
  for (const PowerState& s : states) body.push_back(ToJson(s));
  return Post("/api/agent/power", &body);
}

Result<net::HttpResponse> VardelAPIClient::ReportPhysicalServerInfo(
    const std::map<std::string, bmc::ServerInfo>& infos) {
  OrderedJson body = OrderedJson::object();
  for (const auto& [name, info] : infos) body[name] = bmc::ToJson(info);
  return Post("/api/agent/server_infos", &body);
}

Result<net::HttpResponse> VardelAPIClient::UpdateJobStatus(const std::string& path,
                                                           const std::string& name,
                                                           const std::string& sn,
                                                           const std::string* image_id,
                                                           const std::string& status) {
  OrderedJson body = image_id != nullptr ? ToJson(NetCreateImageStatus{name, sn, *image_id, status})
                                         : ToJson(NetInstallStatus{name, sn, status});
  return Post(path, &body);
}

namespace {

// A record the agent cannot manage: no name to report it under, or no BMC to read. Named
// by its position and whatever it has of name and address (never its credentials).
Error checkRecord(const PhysicalServerConfig& c, size_t index) {
  const char* missing = c.PhysicalServerName.empty() ? "physical_server_name"
                        : c.BMCAddress.empty()       ? "bmc_address"
                                                     : nullptr;
  if (missing == nullptr) return Error();
  auto shown = [](const std::string& text) { return text.substr(0, 80); };
  return NewError(
      "cannot use server list record %d (physical_server_name \"%s\", bmc_address \"%s\"): "
      "no %s",
      index, shown(c.PhysicalServerName), shown(c.BMCAddress), missing);
}

}  // namespace

Result<std::vector<PhysicalServerConfig>> VardelAPIClient::ListPhysicalServers() {
  Result<std::vector<PhysicalServerConfig>> out;
  auto [resp, err] = Post("/api/agent/physical_servers", nullptr);
  if (err) {
    out.err = err;
    return out;
  }
  if (resp.status != 200) {
    out.err = Error(DescribeRefusal(resp.status, resp.body, clock_()));
    return out;
  }
  auto [doc, perr] = JsonParse(resp.body);
  if (perr) {
    out.err = perr;
    return out;
  }
  // `null` is no list: taken as one, it would end every session and drop every series. An
  // empty list is written `[]`.
  if (!doc.is_array()) {
    out.err = NewError("cannot decode %s into a list of PhysicalServerConfig", JsonTypeName(doc));
    return out;
  }
  out.value.reserve(std::min<size_t>(doc.size(), 1024));
  for (size_t i = 0; i < doc.size(); ++i) {
    PhysicalServerConfig c;
    if (Error e = FromJson(doc[i], &c)) {
      out.err = e;
      out.value.clear();
      return out;
    }
    if (Error e = checkRecord(c, i)) {
      out.err = e;
      out.value.clear();
      return out;
    }
    out.value.push_back(std::move(c));
  }
  return out;
}

std::string DescribeRefusal(int status, std::string_view body, SysTime now) {
  // The control plane's own words say most; a page of HTML says nothing in a log line.
  constexpr size_t kMaxBody = 300;
  std::string text = "HTTP " + std::to_string(status);
  std::string_view shown = body.substr(0, kMaxBody);
  while (!shown.empty() && (shown.back() == '\n' || shown.back() == ' ')) shown.remove_suffix(1);
  if (!shown.empty()) {
    text += ": " + EscapeForLog(shown);
    if (body.size() > kMaxBody) text += "...";
  }
  if (status == 401 || status == 403) {
    text += " (check access_key and secret_key, and the clock (local time " + LocalDateTime(now) +
            "): the signature is valid only near the control plane's time)";
  }
  return text;
}

namespace {

net::HttpClientOptions ClientOptions(const config::Config& cfg) {
  net::HttpClientOptions options;
  int64_t seconds = cfg.VardelAPITimeout > 0 ? cfg.VardelAPITimeout : 10;
  options.timeout = std::chrono::seconds(seconds);
  options.verify_peer = true;
  options.ca_file = cfg.VardelAPICAFile;
  return options;
}

}  // namespace

void VardelAPIClient::ApplyConfig(const config::Config& cfg) {
  const net::HttpClientOptions options = ClientOptions(cfg);
  std::lock_guard lock(mu_);
  // A new HTTP client only for a new time-out or CA: the idle connections stay otherwise.
  std::shared_ptr<net::HttpClient> http = target_->http;
  if (!http || http->options().timeout != options.timeout ||
      http->options().ca_file != options.ca_file) {
    http = std::make_shared<net::HttpClient>(options);
  }
  target_ = std::make_shared<const Target>(
      Target{cfg.VardelAPIHost, cfg.AccessKey, cfg.SecretKey, std::move(http)});
}

std::shared_ptr<VardelAPIClient> NewVardelAPIClient(const config::Config& cfg) {
  return std::make_shared<VardelAPIClient>(cfg.VardelAPIHost, cfg.AccessKey, cfg.SecretKey,
                                           std::make_shared<net::HttpClient>(ClientOptions(cfg)));
}

}  // namespace vardel::client
