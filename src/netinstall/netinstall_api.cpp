#include "netinstall/netinstall_api.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "config/config.h"
#include "logs/logs.h"

namespace vardel::netinstall {

namespace {

struct netInstallStatusResp {
  int64_t Code = 0;
  std::string Status;
  std::string Message;
};

struct netDiscardStatusRespData {
  int64_t ID = 0;
  std::string Status;
  std::string SerialNumber;
  std::map<std::string, std::string> Metadata;
  std::string CreatedAt;
  std::string ModifiedAt;
};

struct netDiscardStatusResp {
  int64_t Code = 0;
  netDiscardStatusRespData Data;
  std::string Message;
};

struct netCreateImageStatusRespData {
  int64_t ID = 0;
  std::string Status;
  std::string SerialNumber;
  std::string ImageID;
  std::string ImageVersion;
  std::string CreatedAt;
  std::string ModifiedAt;
};

struct netCreateImageStatusResp {
  int64_t Code = 0;
  netCreateImageStatusRespData Data;
  std::string Message;
};

// A JSON null decodes to an untouched record, like an absent member; any other non-object
// is an error.
Error decodeObject(std::string_view body, std::string_view record,
                   const std::function<Error(const Json&)>& decode) {
  auto [doc, err] = JsonParse(body);
  if (err) return err;
  if (doc.is_null()) return Error();
  if (!doc.is_object()) return JsonNotObjectError(doc, record);
  return decode(doc);
}

Error decode(const Json& j, netInstallStatusResp* out) {
  JsonObjectReader r(j, "netInstallStatusResp");
  r.Int("code", &out->Code);
  r.Str("status", &out->Status);
  r.Str("msg", &out->Message);
  return r.err();
}

Error decode(const Json& j, netDiscardStatusRespData* out) {
  JsonObjectReader r(j, "netDiscardStatusRespData");
  r.Int("id", &out->ID);
  r.Str("status", &out->Status);
  r.Str("serialNumber", &out->SerialNumber);
  r.StrMap("metadata", &out->Metadata);
  r.Str("createdOn", &out->CreatedAt);
  r.Str("modifiedOn", &out->ModifiedAt);
  return r.err();
}

Error decode(const Json& j, netDiscardStatusResp* out) {
  JsonObjectReader r(j, "netDiscardStatusResp");
  r.Int("code", &out->Code);
  r.Object("data", [out](const Json& d) { return decode(d, &out->Data); });
  r.Str("msg", &out->Message);
  return r.err();
}

Error decode(const Json& j, netCreateImageStatusRespData* out) {
  JsonObjectReader r(j, "netCreateImageStatusRespData");
  r.Int("id", &out->ID);
  r.Str("status", &out->Status);
  r.Str("serialNumber", &out->SerialNumber);
  r.Str("imageId", &out->ImageID);
  r.Str("imageVersion", &out->ImageVersion);
  r.Str("createdOn", &out->CreatedAt);
  r.Str("modifiedOn", &out->ModifiedAt);
  return r.err();
}

Error decode(const Json& j, netCreateImageStatusResp* out) {
  JsonObjectReader r(j, "netCreateImageStatusResp");
  r.Int("code", &out->Code);
  r.Object("data", [out](const Json& d) { return decode(d, &out->Data); });
  r.Str("msg", &out->Message);
  return r.err();
}

template <class Resp>
Error decodeResp(std::string_view body, std::string_view record, Resp* out) {
  return decodeObject(body, record, [out](const Json& j) { return decode(j, out); });
}

// The status answer of the kind's own record.
Result<JobStatus> decodeStatus(JobKind kind, std::string_view body) {
  switch (kind) {
    case JobKind::Install: {
      netInstallStatusResp resp;
      Error e = decodeResp(body, "netInstallStatusResp", &resp);
      return {{resp.Status, ""}, e};
    }
    case JobKind::Discard: {
      netDiscardStatusResp resp;
      Error e = decodeResp(body, "netDiscardStatusResp", &resp);
      return {{resp.Data.Status, ""}, e};
    }
    case JobKind::CreateImage: {
      netCreateImageStatusResp resp;
      Error e = decodeResp(body, "netCreateImageStatusResp", &resp);
      return {{resp.Data.Status, resp.Data.ImageID}, e};
    }
  }
  return {{}, Error("unknown job kind")};
}

OrderedJson strMap(const std::map<std::string, std::string>& m) {
  OrderedJson j = OrderedJson::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

}  // namespace

OrderedJson ToJson(const IPConfig& c) {
  OrderedJson j = OrderedJson::object();
  j["mac"] = c.MAC;
  j["ip"] = c.IP;
  j["netmask"] = c.Netmask;
  if (!c.Family.empty()) j["family"] = c.Family;
  if (!c.Gateway.empty()) j["gateway"] = c.Gateway;
  if (c.PrimaryIP) j["primaryIP"] = true;
  return j;
}

OrderedJson ToJson(const NetInstallParameter& p) {
  OrderedJson j = OrderedJson::object();
  j["serialNumber"] = p.SerialNumber;
  j["imageName"] = p.ImageName;
  if (!p.Password.empty()) j["password"] = p.Password;
  if (!p.PublicKey.empty()) j["publicKey"] = p.PublicKey;
  if (!p.InstanceID.empty()) j["instanceId"] = p.InstanceID;
  if (!p.Metadata.empty()) j["metadata"] = strMap(p.Metadata);
  OrderedJson ips = OrderedJson::array();
  for (const auto& ip : p.IPs) ips.push_back(ToJson(ip));
  j["ips"] = std::move(ips);
  return j;
}

OrderedJson ToJson(const NetDiscardParameter& p) {
  OrderedJson j = OrderedJson::object();
  j["serialNumber"] = p.SerialNumber;
  if (!p.Metadata.empty()) j["metadata"] = strMap(p.Metadata);
  return j;
}

OrderedJson ToJson(const NetCreateImageParameter& p) {
  OrderedJson j = OrderedJson::object();
  j["sn"] = p.SerialNumber;
  j["imageId"] = p.ImageID;
  j["imageVersion"] = p.ImageVersion;
  return j;
}

NetInstallAPI::NetInstallAPI(std::string server_addr, std::string token,
                             std::shared_ptr<HttpClient> http, ClockFn clock)
    : server_addr_(std::move(server_addr)),
      token_(std::move(token)),
      http_(std::move(http)),
      clock_(std::move(clock)) {}

std::string NetInstallAPI::getURL(const std::string& path) const {
  if (path.empty() || path.front() != '/') return server_addr_ + "/" + path;
  return server_addr_ + path;
}

std::string NetInstallAPI::getURLWithParams(
    const std::string& path, const std::map<std::string, std::string>& params) const {
  std::string url = getURL(path);
  if (params.empty()) return url;
  std::vector<std::string> entries;
  entries.reserve(params.size());
  for (const auto& [k, v] : params) entries.push_back(QueryEscape(k) + "=" + QueryEscape(v));
  std::sort(entries.begin(), entries.end());
  url += "?";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) url += "&";
    url += entries[i];
  }
  return url;
}

void NetInstallAPI::generateHeader(HttpRequest* request) const {
  request->headers.emplace_back("User-Agent", "vardel-client");
  request->headers.emplace_back("Accept", "*/*");
  request->headers.emplace_back("Date", UnixDate(clock_()));
  request->headers.emplace_back("Content-Type", "application/json");
  request->headers.emplace_back("Authorization", "Bearer " + token_);
}

Result<HttpResponse> NetInstallAPI::send(HttpRequest request) {
  generateHeader(&request);
  return http_->Do(request);
}

Result<HttpResponse> NetInstallAPI::Post(const std::string& path, const OrderedJson& body,
                                         const OrderedJson* logged) {
  HttpRequest req;
  req.method = "POST";
  req.url = getURL(path);
  req.body = JsonMarshal(body);
  req.has_body = true;
  logs::RawInfof("NetInstallAPI POST %s %s", req.url,
                 logged != nullptr ? JsonMarshal(*logged) : req.body);
  return send(std::move(req));
}

Result<HttpResponse> NetInstallAPI::Get(const std::string& path,
                                        const std::map<std::string, std::string>& params) {
  HttpRequest req;
  req.method = "GET";
  req.url = getURLWithParams(path, params);
  logs::RawInfof("NetInstallAPI GET %s %v", req.url, params);
  return send(std::move(req));
}

Error NetInstallAPI::prepare(JobKind kind, const OrderedJson& body, const OrderedJson* logged) {
  const JobKindInfo& info = KindInfo(kind);
  auto res = Post(std::string(info.service_prepare_path), body, logged);
  if (res.err) return res.err;
  if (res.value.status == 200) {
    logs::RawInfof(info.prepare_success_line, res.value.status, res.value.body);
    return Error();
  }
  return NewError(info.prepare_error, res.value.body);
}

Error NetInstallAPI::PrepareNetInstall(const NetInstallParameter& p) {
  NetInstallParameter without_password = p;
  without_password.Password.clear();
  const OrderedJson logged = ToJson(without_password);
  return prepare(JobKind::Install, ToJson(p), &logged);
}

Error NetInstallAPI::PrepareNetDiscard(const NetDiscardParameter& p) {
  return prepare(JobKind::Discard, ToJson(p));
}

Error NetInstallAPI::PrepareCreateImage(const NetCreateImageParameter& p) {
  return prepare(JobKind::CreateImage, ToJson(p));
}

Result<JobStatus> NetInstallAPI::GetJobStatus(JobKind kind, const std::string& sn) {
  const JobKindInfo& info = KindInfo(kind);
  auto res = Get(std::string(info.service_status_path), {{"serialNumber", sn}});
  if (res.err) return {{}, res.err};
  if (res.value.status != 200) return {{}, NewError(info.status_error, res.value.body)};
  auto [out, err] = decodeStatus(kind, res.value.body);
  if (err) return {{}, err};
  logs::RawInfof(info.status_line, sn, out.Status);
  if (out.Status == info.service_not_found) out.Status = kStatusNotFound;
  return {out, Error()};
}

Result<std::string> NetInstallAPI::GetNetInstallStatus(const std::string& sn) {
  auto [status, err] = GetJobStatus(JobKind::Install, sn);
  return {std::move(status.Status), err};
}

Result<std::string> NetInstallAPI::GetNetDiscardStatus(const std::string& sn) {
  auto [status, err] = GetJobStatus(JobKind::Discard, sn);
  return {std::move(status.Status), err};
}

Result<CreateImageStatus> NetInstallAPI::GetNetCreateImageStatus(const std::string& sn) {
  return GetJobStatus(JobKind::CreateImage, sn);
}

std::shared_ptr<NetInstallAPI> NewNetInstallAPI(const config::Config& cfg) {
  HttpClientOptions options;
  // A zero time-out would let a silent service hold a caller forever.
  const int64_t seconds = cfg.NetInstallAPITimeout > 0 ? cfg.NetInstallAPITimeout : 10;
  options.timeout = std::chrono::seconds(seconds);
  options.verify_peer = true;
  return std::make_shared<NetInstallAPI>(cfg.NetInstallAPI, cfg.NetInstallAPIToken,
                                         std::make_shared<HttpClient>(options));
}

}  // namespace vardel::netinstall
