#include "install_service.h"

#include <utility>

namespace vardel::fleetsim {

namespace {

constexpr char kInstall[] = "install";
constexpr char kDiscard[] = "discard";
constexpr char kImage[] = "image";

void answer(ServerResponse& res, int status, const OrderedJson& body) {
  res.SetJson(status, JsonMarshal(body));
}

void fail(ServerResponse& res, int status, const std::string& msg) {
  OrderedJson j = OrderedJson::object();
  j["code"] = status;
  j["msg"] = msg;
  answer(res, status, j);
}

OrderedJson strMap(const std::map<std::string, std::string>& m) {
  OrderedJson j = OrderedJson::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

// The body as JSON for the records; a password never appears in them.
OrderedJson recorded(const std::string& body) {
  OrderedJson j = OrderedJson::parse(body, nullptr, false);
  if (j.is_discarded()) return body;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "password" && it.value().is_string() &&
          !it.value().get<std::string>().empty()) {
        it.value() = "******";
      }
    }
  }
  return j;
}

}  // namespace

InstallService::InstallService(std::string token, ClockFn clock)
    : token_(std::move(token)), clock_(std::move(clock)) {}

std::string InstallService::key(const std::string& kind, const std::string& sn) {
  return kind + "/" + sn;
}

void InstallService::SetDefaultSequence(const std::string& kind,
                                        std::vector<std::string> sequence) {
  std::lock_guard lk(mu_);
  default_sequences_[kind] = std::move(sequence);
}

void InstallService::RegisterRoutes(Router& router,
                                    const std::shared_ptr<InstallService>& service) {
  auto bind = [service](void (InstallService::*fn)(const ServerRequest&, ServerResponse&)) {
    return [service, fn](const ServerRequest& req, ServerResponse& res) {
      (service.get()->*fn)(req, res);
    };
  };
  router.Handle("POST", "/api/v1/vardel/", bind(&InstallService::PrepareInstall));
  router.Handle("POST", "/api/v1/vardel/discard/", bind(&InstallService::PrepareDiscard));
  router.Handle("POST", "/api/v1/imagebuilds/", bind(&InstallService::PrepareImage));
  router.Handle("GET", "/api/v1/vardel/status", bind(&InstallService::InstallStatus));
  router.Handle("GET", "/api/v1/vardel/discard/status", bind(&InstallService::DiscardStatus));
  router.Handle("GET", "/api/v1/imagebuilds/status", bind(&InstallService::ImageStatus));
  router.Handle("GET", "/sim/install/jobs", bind(&InstallService::ListJobs));
  router.Handle("POST", "/sim/install/jobs", bind(&InstallService::ControlJob));
  router.Handle("POST", "/sim/install/fail", bind(&InstallService::ControlFail));
  router.Handle("GET", "/sim/install/requests", bind(&InstallService::ListRequests));
}

bool InstallService::admit(const ServerRequest& req, ServerResponse& res) {
  std::lock_guard lk(mu_);
  OrderedJson r = OrderedJson::object();
  r["method"] = req.method;
  r["path"] = req.path;
  r["query"] = req.query;
  r["token_ok"] = req.Header("Authorization") == "Bearer " + token_;
  if (!req.body.empty()) r["body"] = recorded(req.body);
  const bool token_ok = r["token_ok"].get<bool>();
  requests_.push_back(std::move(r));

  if (fail_status_ != 0) {
    const int status = fail_status_;
    if (fail_left_ > 0 && --fail_left_ == 0) fail_status_ = 0;
    fail(res, status, "simulated failure");
    return false;
  }
  if (!token_ok) {
    fail(res, 401, "invalid token");
    return false;
  }
  return true;
}

void InstallService::prepare(const std::string& kind, const ServerRequest& req,
                             ServerResponse& res) {
  if (!admit(req, res)) return;
  auto [doc, err] = JsonParse(req.body);
  if (err) return fail(res, 400, err.message());
  if (!doc.is_object()) return fail(res, 400, JsonNotObjectError(doc, "request").message());

  Job job;
  job.kind = kind;
  JsonObjectReader r(doc, kind + " request");
  if (kind == kImage) {
    r.Str("sn", &job.sn);
    r.Str("imageId", &job.image_id);
    r.Str("imageVersion", &job.image_version);
  } else {
    r.Str("serialNumber", &job.sn);
    r.StrMap("metadata", &job.metadata);
  }
  std::string image_name;
  if (kind == kInstall) r.Str("imageName", &image_name);
  if (r.err()) return fail(res, 400, r.err().message());
  if (job.sn.empty()) return fail(res, 400, "serial number required");
  if (kind == kInstall && image_name.empty()) return fail(res, 400, "imageName required");
  if (kind == kImage && job.image_id.empty()) return fail(res, 400, "imageId required");

  std::lock_guard lk(mu_);
  job.status = "Pending";
  if (auto it = default_sequences_.find(kind); it != default_sequences_.end()) {
    job.sequence.assign(it->second.begin(), it->second.end());
  }
  job.id = next_id_++;
  job.body = recorded(req.body);
  job.created = job.modified = clock_();
  jobs_[key(kind, job.sn)] = std::move(job);
  OrderedJson ok = OrderedJson::object();
  ok["code"] = 0;
  ok["msg"] = "success";
  answer(res, 200, ok);
}

void InstallService::PrepareInstall(const ServerRequest& req, ServerResponse& res) {
  prepare(kInstall, req, res);
}
void InstallService::PrepareDiscard(const ServerRequest& req, ServerResponse& res) {
  prepare(kDiscard, req, res);
}
void InstallService::PrepareImage(const ServerRequest& req, ServerResponse& res) {
  prepare(kImage, req, res);
}

InstallService::Job* InstallService::query(const std::string& kind, const std::string& sn) {
  auto it = jobs_.find(key(kind, sn));
  if (it == jobs_.end()) return nullptr;
  Job& job = it->second;
  ++job.queries;
  if (!job.sequence.empty()) {
    job.status = job.sequence.front();
    job.sequence.pop_front();
    job.modified = clock_();
  }
  return &job;
}

void InstallService::InstallStatus(const ServerRequest& req, ServerResponse& res) {
  if (!admit(req, res)) return;
  const std::string sn = req.QueryValue("serialNumber");
  std::lock_guard lk(mu_);
  OrderedJson j = OrderedJson::object();
  j["code"] = 0;
  if (Job* job = query(kInstall, sn)) {
    j["status"] = job->status;
    j["msg"] = "success";
  } else {
    j["status"] = "NoInstall";
    j["msg"] = "no install job for " + sn;
  }
  answer(res, 200, j);
}

void InstallService::DiscardStatus(const ServerRequest& req, ServerResponse& res) {
  if (!admit(req, res)) return;
  const std::string sn = req.QueryValue("serialNumber");
  std::lock_guard lk(mu_);
  OrderedJson data = OrderedJson::object();
  OrderedJson j = OrderedJson::object();
  j["code"] = 0;
  j["data"] = nullptr;  // keeps the member order code, data, msg
  if (Job* job = query(kDiscard, sn)) {
    data["id"] = job->id;
    data["status"] = job->status;
    data["serialNumber"] = job->sn;
    data["metadata"] = strMap(job->metadata);
    data["createdOn"] = Rfc3339Local(job->created);
    data["modifiedOn"] = Rfc3339Local(job->modified);
    j["msg"] = "success";
  } else {
    data["status"] = "not_found";
    data["serialNumber"] = sn;
    j["msg"] = "not found";
  }
  j["data"] = std::move(data);
  answer(res, 200, j);
}

void InstallService::ImageStatus(const ServerRequest& req, ServerResponse& res) {
  if (!admit(req, res)) return;
  const std::string sn = req.QueryValue("serialNumber");
  std::lock_guard lk(mu_);
  OrderedJson data = OrderedJson::object();
  OrderedJson j = OrderedJson::object();
  j["code"] = 0;
  j["data"] = nullptr;  // keeps the member order code, data, msg
  if (Job* job = query(kImage, sn)) {
    data["id"] = job->id;
    data["status"] = job->status;
    data["serialNumber"] = job->sn;
    data["imageId"] = job->image_id;
    data["imageVersion"] = job->image_version;
    data["createdOn"] = Rfc3339Local(job->created);
    data["modifiedOn"] = Rfc3339Local(job->modified);
    j["msg"] = "success";
  } else {
    data["status"] = "not_found";
    data["serialNumber"] = sn;
    j["msg"] = "not found";
  }
  j["data"] = std::move(data);
  answer(res, 200, j);
}

void InstallService::ListJobs(const ServerRequest&, ServerResponse& res) {
  std::lock_guard lk(mu_);
  OrderedJson list = OrderedJson::array();
  for (const auto& [k, job] : jobs_) {
    OrderedJson j = OrderedJson::object();
    j["kind"] = job.kind;
    j["sn"] = job.sn;
    j["status"] = job.status;
    j["sequence"] = OrderedJson(std::vector<std::string>(job.sequence.begin(), job.sequence.end()));
    j["queries"] = job.queries;
    j["request"] = job.body;
    list.push_back(std::move(j));
  }
  answer(res, 200, list);
}

void InstallService::ControlJob(const ServerRequest& req, ServerResponse& res) {
  auto [doc, err] = JsonParse(req.body);
  if (err) return fail(res, 400, err.message());
  std::string kind = kInstall, sn, status;
  bool remove = false;
  std::vector<std::string> sequence;
  JsonObjectReader r(doc, "job control");
  r.Str("kind", &kind);
  r.Str("sn", &sn);
  r.Str("status", &status);
  r.Bool("remove", &remove);
  r.Array<std::string>("sequence", &sequence, [](const Json& e, std::string* out) {
    if (!e.is_string()) return Error("sequence entries must be texts");
    *out = e.get<std::string>();
    return Error();
  });
  if (r.err()) return fail(res, 400, r.err().message());
  if (kind != kInstall && kind != kDiscard && kind != kImage) {
    return fail(res, 400, "kind must be install, discard or image");
  }
  if (sn.empty()) return fail(res, 400, "sn required");

  std::lock_guard lk(mu_);
  if (remove) {
    jobs_.erase(key(kind, sn));
    return answer(res, 200, OrderedJson{{"removed", sn}});
  }
  auto [it, created] = jobs_.try_emplace(key(kind, sn));
  Job& job = it->second;
  if (created) {
    job.kind = kind;
    job.sn = sn;
    job.status = "Pending";
    job.id = next_id_++;
    job.created = job.modified = clock_();
  }
  if (!status.empty()) {
    job.status = status;
    job.modified = clock_();
  }
  if (r.Find("sequence") != nullptr) job.sequence.assign(sequence.begin(), sequence.end());
  OrderedJson j = OrderedJson::object();
  j["kind"] = job.kind;
  j["sn"] = job.sn;
  j["status"] = job.status;
  j["sequence"] = OrderedJson(std::vector<std::string>(job.sequence.begin(), job.sequence.end()));
  answer(res, 200, j);
}

void InstallService::ControlFail(const ServerRequest& req, ServerResponse& res) {
  auto [doc, err] = JsonParse(req.body);
  if (err) return fail(res, 400, err.message());
  int64_t status = 500, count = 0;
  JsonObjectReader r(doc, "failure control");
  r.Int("status", &status);
  r.Int("count", &count);
  if (r.err()) return fail(res, 400, r.err().message());
  if (status != 0 && (status < 100 || status > 599)) return fail(res, 400, "status out of range");
  if (count < 0) return fail(res, 400, "count must not be negative");
  std::lock_guard lk(mu_);
  fail_status_ = static_cast<int>(status);
  fail_left_ = count;
  OrderedJson j = OrderedJson::object();
  j["status"] = fail_status_;
  j["count"] = fail_left_;
  answer(res, 200, j);
}

void InstallService::ListRequests(const ServerRequest&, ServerResponse& res) {
  std::lock_guard lk(mu_);
  OrderedJson list = OrderedJson::array();
  for (const auto& r : requests_) list.push_back(r);
  answer(res, 200, list);
}

}  // namespace vardel::fleetsim
