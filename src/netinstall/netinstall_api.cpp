#include "netinstall/netinstall_api.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "config/config.h"
#include "logs/logs.h"

namespace vardel::netinstall {

namespace {

// The install answer has its status at the top level; the other two kinds nest theirs in a data
// record.
struct netInstallStatusResp {
  int64_t Code = 0;
  std::string Status;
  std::string Message;
};

// A null answer reads as an untouched record, like an absent member.
constexpr auto JsonFields(const netInstallStatusResp* /*tag*/) {
  using R = netInstallStatusResp;
  namespace jr = json_record;
  return jr::Record<R>("netInstallStatusResp", jr::Field("Code", "code", &R::Code),
                       jr::Field("Status", "status", &R::Status),
                       jr::Field("Message", "msg", &R::Message))
      .NullReadsAsEmpty();
}

struct netDiscardStatusRespData {
  int64_t ID = 0;
  std::string Status;
  std::string SerialNumber;
  std::map<std::string, std::string> Metadata;
  std::string CreatedAt;
  std::string ModifiedAt;
};

constexpr auto JsonFields(const netDiscardStatusRespData* /*tag*/) {
  using R = netDiscardStatusRespData;
  namespace jr = json_record;
  // The first name is the member, the second the JSON key, and they can differ: CreatedAt is read
  // from "createdOn", ModifiedAt from "modifiedOn".
  return jr::Record<R>("netDiscardStatusRespData", jr::Field("ID", "id", &R::ID),
                       jr::Field("Status", "status", &R::Status),
                       jr::Field("SerialNumber", "serialNumber", &R::SerialNumber),
                       jr::Field("Metadata", "metadata", &R::Metadata),
                       jr::Field("CreatedAt", "createdOn", &R::CreatedAt),
                       jr::Field("ModifiedAt", "modifiedOn", &R::ModifiedAt));
}

struct netDiscardStatusResp {
  int64_t Code = 0;
  netDiscardStatusRespData Data;
  std::string Message;
};

// A null answer reads as an untouched record, like an absent member.
constexpr auto JsonFields(const netDiscardStatusResp* /*tag*/) {
  using R = netDiscardStatusResp;
  namespace jr = json_record;
  return jr::Record<R>("netDiscardStatusResp", jr::Field("Code", "code", &R::Code),
                       jr::Field("Data", "data", &R::Data),
                       jr::Field("Message", "msg", &R::Message))
      .NullReadsAsEmpty();
}

struct netCreateImageStatusRespData {
  int64_t ID = 0;
  std::string Status;
  std::string SerialNumber;
  std::string ImageID;
  std::string ImageVersion;
  std::string CreatedAt;
  std::string ModifiedAt;
};

constexpr auto JsonFields(const netCreateImageStatusRespData* /*tag*/) {
  using R = netCreateImageStatusRespData;
  namespace jr = json_record;
  // Same keys as the discard data, except that "imageId" and "imageVersion" take the place of
  // "metadata".
  return jr::Record<R>("netCreateImageStatusRespData", jr::Field("ID", "id", &R::ID),
                       jr::Field("Status", "status", &R::Status),
                       jr::Field("SerialNumber", "serialNumber", &R::SerialNumber),
                       jr::Field("ImageID", "imageId", &R::ImageID),
                       jr::Field("ImageVersion", "imageVersion", &R::ImageVersion),
                       jr::Field("CreatedAt", "createdOn", &R::CreatedAt),
                       jr::Field("ModifiedAt", "modifiedOn", &R::ModifiedAt));
}

struct netCreateImageStatusResp {
  int64_t Code = 0;
  netCreateImageStatusRespData Data;
  std::string Message;
};

// A null answer reads as an untouched record, like an absent member.
constexpr auto JsonFields(const netCreateImageStatusResp* /*tag*/) {
  using R = netCreateImageStatusResp;
  namespace jr = json_record;
  return jr::Record<R>("netCreateImageStatusResp", jr::Field("Code", "code", &R::Code),
                       jr::Field("Data", "data", &R::Data),
                       jr::Field("Message", "msg", &R::Message))
      .NullReadsAsEmpty();
}

// `Resp` needs a JsonFields overload. When the body isn't valid JSON, `*out` keeps its defaults.
template <class Resp>
Error decodeResp(std::string_view body, Resp* out) {
  auto [doc, err] = JsonParse(body);
  if (err) return err;
  return json_record::Read(doc, out);
}

// The status answer, in the record the row's shape calls for: the status at the top, or
// under "data" (with the image where the kind carries one).
Result<JobStatus> decodeStatus(const JobKindInfo& kind, std::string_view body) {
  if (!kind.status_in_data) {
    netInstallStatusResp resp;
    Error e = decodeResp(body, &resp);
    return {{resp.Status, ""}, e};
  }
  if (kind.carries_image) {
    netCreateImageStatusResp resp;
    Error e = decodeResp(body, &resp);
    return {{resp.Data.Status, resp.Data.ImageID}, e};
  }
  netDiscardStatusResp resp;
  Error e = decodeResp(body, &resp);
  return {{resp.Data.Status, ""}, e};
}

}  // namespace

// The JsonFields tables in the header decide the output. Members marked kOmitEmpty vanish when
// empty, so a discard without metadata is sent with "serialNumber" alone.
OrderedJson ToJson(const IPConfig& c) { return json_record::Write(c); }
OrderedJson ToJson(const NetInstallParameter& p) { return json_record::Write(p); }
OrderedJson ToJson(const NetDiscardParameter& p) { return json_record::Write(p); }
OrderedJson ToJson(const NetCreateImageParameter& p) { return json_record::Write(p); }

NetInstallAPI::NetInstallAPI(std::string server_addr, std::string token,
                             std::shared_ptr<net::HttpClient> http, ClockFn clock)
    : target_(std::make_shared<const Target>(
          Target{std::move(server_addr), std::move(token), std::move(http)})),
      clock_(std::move(clock)) {}

std::shared_ptr<const NetInstallAPI::Target> NetInstallAPI::target() const {
  std::lock_guard lock(mu_);
  return target_;
}

std::string NetInstallAPI::getURL(const Target& t, const std::string& path) {
  if (path.empty() || path.front() != '/') return t.server_addr + "/" + path;
  return t.server_addr + path;
}

std::string NetInstallAPI::getURLWithParams(const Target& t, const std::string& path,
                                            const std::map<std::string, std::string>& params) {
  std::string url = getURL(t, path);
  if (params.empty()) return url;
  std::vector<std::string> entries;
  entries.reserve(params.size());
  for (const auto& [k, v] : params)
    entries.push_back(net::QueryEscape(k) + "=" + net::QueryEscape(v));
  std::sort(entries.begin(), entries.end());
  url += "?";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) url += "&";
    url += entries[i];
  }
  return url;
}

void NetInstallAPI::generateHeader(const Target& t, net::HttpRequest* request) const {
  request->headers.emplace_back("User-Agent", "vardel-client");
  request->headers.emplace_back("Accept", "*/*");
  request->headers.emplace_back("Date", UnixDate(clock_()));
  request->headers.emplace_back("Content-Type", "application/json");
  request->headers.emplace_back("Authorization", "Bearer " + t.token);
}

Result<net::HttpResponse> NetInstallAPI::send(const Target& t, net::HttpRequest request) {
  generateHeader(t, &request);
  return t.http->Do(request);
}

Result<net::HttpResponse> NetInstallAPI::Post(const std::string& path, const OrderedJson& body,
                                              const OrderedJson* logged) {
  const std::shared_ptr<const Target> t = target();
  net::HttpRequest req;
  req.method = "POST";
  req.url = getURL(*t, path);
  req.body = JsonMarshal(body);
  req.has_body = true;
  logs::RawInfof("NetInstallAPI POST %s %s", req.url,
                 logged != nullptr ? JsonMarshal(*logged) : req.body);
  return send(*t, std::move(req));
}

Result<net::HttpResponse> NetInstallAPI::Get(const std::string& path,
                                             const std::map<std::string, std::string>& params) {
  const std::shared_ptr<const Target> t = target();
  net::HttpRequest req;
  req.method = "GET";
  req.url = getURLWithParams(*t, path, params);
  logs::RawInfof("NetInstallAPI GET %s %v", req.url, params);
  return send(*t, std::move(req));
}

Error NetInstallAPI::prepare(const JobKindInfo& kind, const OrderedJson& body,
                             const OrderedJson* logged, std::string* answer) {
  auto res = Post(std::string(kind.service_prepare_path), body, logged);
  if (res.err) return res.err;
  if (res.value.status == 200) {
    logs::RawInfof(kind.prepare_success_line, res.value.status, res.value.body);
    if (answer != nullptr) *answer = std::move(res.value.body);
    return Error();
  }
  return NewError(kind.prepare_error, res.value.body);
}

Error NetInstallAPI::PrepareNetInstall(const NetInstallParameter& p) {
  NetInstallParameter without_password = p;
  without_password.Password.clear();
  const OrderedJson logged = ToJson(without_password);
  return prepare(KindInfo(JobKind::Install), ToJson(p), &logged);
}

Error NetInstallAPI::PrepareNetInstall(const NetInstallParameter& p, std::string* media_url) {
  NetInstallParameter without_password = p;
  without_password.Password.clear();
  const OrderedJson logged = ToJson(without_password);
  std::string answer;
  if (Error err = prepare(KindInfo(JobKind::Install), ToJson(p), &logged, &answer)) return err;
  media_url->clear();
  // An answer that is not an object, or names no URL, leaves it to the order's own.
  auto [doc, bad] = JsonParse(answer);
  if (!bad && doc.is_object()) {
    auto it = doc.find("mediaUrl");
    if (it != doc.end() && it->is_string()) *media_url = it->get<std::string>();
  }
  return Error();
}

Error NetInstallAPI::PrepareNetDiscard(const NetDiscardParameter& p) {
  return prepare(KindInfo(JobKind::Discard), ToJson(p));
}

Error NetInstallAPI::PrepareCreateImage(const NetCreateImageParameter& p) {
  return prepare(KindInfo(JobKind::CreateImage), ToJson(p));
}

Result<JobStatus> NetInstallAPI::GetJobStatus(const JobKindInfo& kind, const std::string& sn) {
  auto res = Get(std::string(kind.service_status_path), {{"serialNumber", sn}});
  if (res.err) return {{}, res.err};
  if (res.value.status != 200) return {{}, NewError(kind.status_error, res.value.body)};
  auto [out, err] = decodeStatus(kind, res.value.body);
  if (err) return {{}, err};
  logs::RawInfof(kind.status_line, sn, out.Status);
  if (out.Status == kind.service_not_found) out.Status = kStatusNotFound;
  return {out, Error()};
}

namespace {

net::HttpClientOptions ClientOptions(const config::Config& cfg) {
  net::HttpClientOptions options;
  // A zero time-out would let a silent service hold a caller forever.
  const int64_t seconds = cfg.NetInstallAPITimeout > 0 ? cfg.NetInstallAPITimeout : 10;
  options.timeout = std::chrono::seconds(seconds);
  options.verify_peer = true;
  // Both services usually sit behind the same site CA.
  options.ca_file = cfg.VardelAPICAFile;
  return options;
}

}  // namespace

void NetInstallAPI::ApplyConfig(const config::Config& cfg) {
  const net::HttpClientOptions options = ClientOptions(cfg);
  std::lock_guard lock(mu_);
  // A new HTTP client only for a new time-out or CA: the idle connections stay otherwise.
  std::shared_ptr<net::HttpClient> http = target_->http;
  if (!http || http->options().timeout != options.timeout ||
      http->options().ca_file != options.ca_file) {
    http = std::make_shared<net::HttpClient>(options);
  }
  target_ = std::make_shared<const Target>(
      Target{cfg.NetInstallAPI, cfg.NetInstallAPIToken, std::move(http)});
}

std::shared_ptr<NetInstallAPI> NewNetInstallAPI(const config::Config& cfg) {
  return std::make_shared<NetInstallAPI>(cfg.NetInstallAPI, cfg.NetInstallAPIToken,
                                         std::make_shared<net::HttpClient>(ClientOptions(cfg)));
}

}  // namespace vardel::netinstall
