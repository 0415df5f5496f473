/*
 * Simulates the install service with one job per kind and serial number. A prepare request creates
 * or replaces the job, and each status request moves it one step along its scripted sequence. Both
 * first pass admit, which records the request and may refuse it; the /sim/install routes bypass
 * admit and list or steer jobs, requests and failures. The changing state is guarded by mu_, which
 * admit locks and releases by itself, so a handler must call it before taking the lock.
 */
#include "install_service.h"

#include <utility>

#include "netinstall/netinstall_api.h"

namespace vardel::fleetsim {

namespace {

using netinstall::JobKind;
using netinstall::JobKindInfo;
using netinstall::KindInfo;

void answer(net::ServerResponse& res, int status, const OrderedJson& body) {
  res.SetJson(status, JsonMarshal(body));
}

// The body repeats the HTTP status as its code; successful prepare and status answers carry code 0
// instead.
void fail(net::ServerResponse& res, int status, const std::string& msg) {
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
  // A body that is not JSON is kept as a plain JSON string, so the record still shows what was
  // sent.
  if (j.is_discarded()) return body;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      // An empty password stays as it is, so the records still show that it was sent blank.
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

// The kind is part of the key, so one serial number can have jobs of several kinds at once:
// "install/SN1" and "image/SN1" are separate.
std::string InstallService::key(const std::string& kind, const std::string& sn) {
  return kind + "/" + sn;
}

// Takes effect for jobs prepared afterwards. Existing jobs keep the copy they were given, and jobs
// created through ControlJob do not get a default sequence.
void InstallService::SetDefaultSequence(const std::string& kind,
                                        std::vector<std::string> sequence) {
  std::lock_guard lk(mu_);
  default_sequences_[kind] = std::move(sequence);
}

void InstallService::RegisterRoutes(net::Router& router,
                                    const std::shared_ptr<InstallService>& service) {
  // Turns a member function into a route handler that shares ownership of the service, so the
  // service lives as long as its routes.
  auto bind =
      [service](void (InstallService::*fn)(const net::ServerRequest&, net::ServerResponse&)) {
        return [service, fn](const net::ServerRequest& req, net::ServerResponse& res) {
          (service.get()->*fn)(req, res);
        };
      };
  for (const JobKindInfo& kind : netinstall::JobKinds()) {
    // The handlers capture just the enum value and look the kind up again per request, so they
    // hold no reference to the loop variable.
    const JobKind k = kind.kind;
    router.Handle("POST", kind.service_prepare_path,
                  [service, k](const net::ServerRequest& req, net::ServerResponse& res) {
                    service->prepare(KindInfo(k), req, res);
                  });
  }
  for (const JobKindInfo& kind : netinstall::JobKinds()) {
    const JobKind k = kind.kind;
    router.Handle("GET", kind.service_status_path,
                  [service, k](const net::ServerRequest& req, net::ServerResponse& res) {
                    service->status(KindInfo(k), req, res);
                  });
  }
  router.Handle("GET", "/sim/install/jobs", bind(&InstallService::ListJobs));
  router.Handle("POST", "/sim/install/jobs", bind(&InstallService::ControlJob));
  router.Handle("POST", "/sim/install/fail", bind(&InstallService::ControlFail));
  router.Handle("GET", "/sim/install/requests", bind(&InstallService::ListRequests));
}

// Records the request before judging it, so refused ones are listed too, with token_ok telling
// whether the whole header matched. On false the answer is already written and the caller must
// just return.
bool InstallService::admit(const net::ServerRequest& req, net::ServerResponse& res) {
  std::lock_guard lk(mu_);
  OrderedJson r = OrderedJson::object();
  r["method"] = req.method;
  r["path"] = req.path;
  r["query"] = req.query;
  r["token_ok"] = req.Header("Authorization") == "Bearer " + token_;
  if (!req.body.empty()) r["body"] = recorded(req.body);
  const bool token_ok = r["token_ok"].get<bool>();
  requests_.push_back(std::move(r));

  // Comes before the token check, so a request with a wrong token also gets the simulated status
  // and uses up one of the count.
  if (fail_status_ != 0) {
    const int status = fail_status_;
    // A count of 0 sets no limit. With a count of 2, the first request lowers it to 1, the second
    // lowers it to 0 and clears the status, and the third gets through.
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

void InstallService::prepare(const JobKindInfo& kind, const net::ServerRequest& req,
                             net::ServerResponse& res) {
  if (!admit(req, res)) return;
  auto [doc, err] = JsonParse(req.body);
  if (err) return fail(res, 400, err.message());
  if (!doc.is_object()) return fail(res, 400, JsonNotObjectError(doc, "request").message());

  Job job;
  job.kind = kind.name;
  JsonObjectReader r(doc, job.kind + " request");
  // The two request shapes name the serial number differently: "sn" beside the image fields,
  // "serialNumber" beside the metadata.
  if (kind.carries_image) {
    r.Str("sn", &job.sn);
    r.Str("imageId", &job.image_id);
    r.Str("imageVersion", &job.image_version);
  } else {
    r.Str("serialNumber", &job.sn);
    r.StrMap("metadata", &job.metadata);
  }
  // Only an install names the image to put on the disks.
  const bool needs_image_name = kind.kind == JobKind::Install;
  std::string image_name;
  if (needs_image_name) r.Str("imageName", &image_name);
  std::string boot_media;
  if (kind.kind == JobKind::Install) r.Str("bootMedia", &boot_media);
  // One check covers all the reads above, and it must come before the tests for empty fields so
  // that a wrongly typed field is reported as such.
  if (r.err()) return fail(res, 400, r.err().message());
  if (job.sn.empty()) return fail(res, 400, "serial number required");
  if (needs_image_name && image_name.empty()) return fail(res, 400, "imageName required");
  if (kind.carries_image && job.image_id.empty()) return fail(res, 400, "imageId required");

  // Locked only once the request is known to be valid, so a refused one leaves an earlier job
  // untouched.
  std::lock_guard lk(mu_);
  job.status = "Pending";
  if (auto it = default_sequences_.find(job.kind); it != default_sequences_.end()) {
    // Each job gets its own copy to consume. The first status query already takes the first entry,
    // so "Pending" reaches a status caller only when the sequence is empty.
    job.sequence.assign(it->second.begin(), it->second.end());
  }
  job.id = next_id_++;
  job.body = recorded(req.body);
  job.created = job.modified = clock_();
  // Copied because the job is moved into the map on the next line and mediaUrl still needs the
  // number.
  const std::string sn = job.sn;
  // Preparing the same kind and serial number again replaces the job, with a new id and the
  // sequence from its start.
  jobs_[key(job.kind, job.sn)] = std::move(job);
  OrderedJson ok = OrderedJson::object();
  ok["code"] = 0;
  ok["msg"] = "success";
  // Needs both a virtual media request and a configured base; for SN1 the URL is the base followed
  // by "/SN1.iso".
  if (boot_media == netinstall::kBootVirtualMedia && !media_base_.empty()) {
    ok["mediaUrl"] = media_base_ + "/" + sn + ".iso";
  }
  answer(res, 200, ok);
}

// An empty base turns mediaUrl off in later prepare answers.
void InstallService::SetMediaBase(std::string base) {
  std::lock_guard lk(mu_);
  media_base_ = std::move(base);
}

// The caller must hold mu_ and keep it while using the pointer, which points into jobs_. Looking a
// job up changes it: with the sequence A, B the queries see A, B, B and so on, since the last
// status stays once the sequence is used up.
InstallService::Job* InstallService::query(const std::string& kind, const std::string& sn) {
  auto it = jobs_.find(key(kind, sn));
  if (it == jobs_.end()) return nullptr;
  Job& job = it->second;
  ++job.queries;
  if (!job.sequence.empty()) {
    job.status = job.sequence.front();
    job.sequence.pop_front();
    // Set only when a step is taken, so modifiedOn stands still after the sequence has run out.
    job.modified = clock_();
  }
  return &job;
}

void InstallService::status(const JobKindInfo& kind, const net::ServerRequest& req,
                            net::ServerResponse& res) {
  if (!admit(req, res)) return;
  const std::string sn = req.QueryValue("serialNumber");
  // Held until the answer is built, because job points into the map and another request could
  // replace or erase it.
  std::lock_guard lk(mu_);
  const Job* job = query(std::string(kind.name), sn);
  OrderedJson j = OrderedJson::object();
  j["code"] = 0;
  // An unknown serial number is no HTTP error in either shape: the answer is 200 with code 0 and
  // the kind's own not-found status.
  if (!kind.status_in_data) {
    // The install answer: the status beside code and msg.
    if (job != nullptr) {
      j["status"] = job->status;
      j["msg"] = "success";
    } else {
      j["status"] = kind.service_not_found;
      j["msg"] = "no install job for " + sn;
    }
    return answer(res, 200, j);
  }
  OrderedJson data = OrderedJson::object();
  j["data"] = nullptr;  // keeps the member order code, data, msg
  if (job != nullptr) {
    data["id"] = job->id;
    data["status"] = job->status;
    data["serialNumber"] = job->sn;
    if (kind.carries_image) {
      data["imageId"] = job->image_id;
      data["imageVersion"] = job->image_version;
    } else {
      data["metadata"] = strMap(job->metadata);
    }
    data["createdOn"] = Rfc3339Local(job->created);
    data["modifiedOn"] = Rfc3339Local(job->modified);
    j["msg"] = "success";
  } else {
    data["status"] = kind.service_not_found;
    data["serialNumber"] = sn;
    j["msg"] = "not found";
  }
  j["data"] = std::move(data);
  answer(res, 200, j);
}

// Reads the jobs without query(), so listing neither advances a sequence nor counts as a query.
// The sequence shown is what is still to come.
void InstallService::ListJobs(const net::ServerRequest& /*unused*/, net::ServerResponse& res) {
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

void InstallService::ControlJob(const net::ServerRequest& req, net::ServerResponse& res) {
  auto [doc, err] = JsonParse(req.body);
  if (err) return fail(res, 400, err.message());
  // Without a "kind" in the body the command applies to an install job.
  std::string kind(KindInfo(JobKind::Install).name);
  std::string sn;
  std::string status;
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
  if (netinstall::FindJobKind(kind) == nullptr) {
    return fail(res, 400, "kind must be install, discard or image");
  }
  if (sn.empty()) return fail(res, 400, "sn required");

  std::lock_guard lk(mu_);
  // Removal wins over any status or sequence in the same body, and removing a job that does not
  // exist also answers 200.
  if (remove) {
    jobs_.erase(key(kind, sn));
    return answer(res, 200, OrderedJson{{"removed", sn}});
  }
  // A job that was never prepared is created here, so a test can script its statuses ahead of any
  // prepare. A later prepare replaces it, script included.
  auto [it, created] = jobs_.try_emplace(key(kind, sn));
  Job& job = it->second;
  if (created) {
    job.kind = kind;
    job.sn = sn;
    job.status = "Pending";
    job.id = next_id_++;
    job.created = job.modified = clock_();
  }
  // Applies at once, but if sequence entries are left, the next status query overwrites it with
  // the first of them.
  if (!status.empty()) {
    job.status = status;
    job.modified = clock_();
  }
  // Asks whether the key was sent, not whether the list is empty: "sequence":[] clears the
  // remaining steps, while leaving the key out keeps them.
  if (r.Find("sequence") != nullptr) job.sequence.assign(sequence.begin(), sequence.end());
  OrderedJson j = OrderedJson::object();
  j["kind"] = job.kind;
  j["sn"] = job.sn;
  j["status"] = job.status;
  j["sequence"] = OrderedJson(std::vector<std::string>(job.sequence.begin(), job.sequence.end()));
  answer(res, 200, j);
}

void InstallService::ControlFail(const net::ServerRequest& req, net::ServerResponse& res) {
  auto [doc, err] = JsonParse(req.body);
  if (err) return fail(res, 400, err.message());
  // With these defaults an empty object makes every prepare and status request fail with 500 until
  // this route is called again. A status of 0 switches failures off, which is why the range check
  // lets it pass.
  int64_t status = 500;
  int64_t count = 0;
  JsonObjectReader r(doc, "failure control");
  r.Int("status", &status);
  r.Int("count", &count);
  if (r.err()) return fail(res, 400, r.err().message());
  if (status != 0 && (status < 100 || status > 599)) return fail(res, 400, "status out of range");
  if (count < 0) return fail(res, 400, "count must not be negative");
  std::lock_guard lk(mu_);
  // The range check above guarantees that the value fits an int.
  fail_status_ = static_cast<int>(status);
  fail_left_ = count;
  OrderedJson j = OrderedJson::object();
  j["status"] = fail_status_;
  j["count"] = fail_left_;
  answer(res, 200, j);
}

// Lists what admit recorded, in order of arrival; calls to the /sim/install routes do not appear.
void InstallService::ListRequests(const net::ServerRequest& /*unused*/, net::ServerResponse& res) {
  std::lock_guard lk(mu_);
  OrderedJson list = OrderedJson::array();
  for (const auto& r : requests_) list.push_back(r);
  answer(res, 200, list);
}

}  // namespace vardel::fleetsim
