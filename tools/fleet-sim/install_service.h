#pragma once

// The simulated install service: accepts the three prepare requests (bearer token),
// answers the three status queries, and lets a test or a person drive a job through its
// statuses or make the service fail.
//
// Service routes (bearer token required):
//   POST /api/v1/vardel/                 install   {"serialNumber","imageName",...}
//   POST /api/v1/vardel/discard/         discard   {"serialNumber","metadata"}
//   POST /api/v1/imagebuilds/            image     {"sn","imageId","imageVersion"}
//   GET  /api/v1/vardel/status?serialNumber=SN          {"code","status","msg"}
//   GET  /api/v1/vardel/discard/status?serialNumber=SN  {"code","data":{...},"msg"}
//   GET  /api/v1/imagebuilds/status?serialNumber=SN     {"code","data":{...},"msg"}
// Unknown serial numbers answer 200 with the service's own words: "NoInstall" (install),
// "not_found" (discard, image).
//
// Control routes (no token; the simulator listens on loopback only):
//   GET  /sim/install/jobs    every job: kind, sn, status, pending sequence, queries, body
//   POST /sim/install/jobs    {"kind":"install"|"discard"|"image", "sn":SN,
//                              "status":S (set now), "sequence":[S1,S2,...] (one step per
//                              status query), "remove":true (forget the job)}
//   POST /sim/install/fail    {"status":500, "count":N}: the next N service requests (all
//                             while N is 0 or absent) answer that status; {"status":0} ends it
//   GET  /sim/install/requests  the service requests received, in order

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "net/http_server.h"
#include "netinstall/job_kinds.h"

namespace vardel::fleetsim {

inline constexpr char kDefaultInstallToken[] = "fleet-sim-install-token";

class InstallService {
 public:
  explicit InstallService(std::string token, ClockFn clock = SystemNow);

  // Adds the service and control routes; the routes keep the service alive.
  static void RegisterRoutes(net::Router& router, const std::shared_ptr<InstallService>& service);

  // Statuses every new job of `kind` walks through, one per status query.
  void SetDefaultSequence(const std::string& kind, std::vector<std::string> sequence);
  // An install asking for "bootMedia":"virtualMedia" is answered "mediaUrl":
  // `base` + "/" + serial number + ".iso" (no member while `base` is empty).
  void SetMediaBase(std::string base);

  // Control handlers, also callable without sockets.
  void ListJobs(const net::ServerRequest& req, net::ServerResponse& res);
  void ControlJob(const net::ServerRequest& req, net::ServerResponse& res);
  void ControlFail(const net::ServerRequest& req, net::ServerResponse& res);
  void ListRequests(const net::ServerRequest& req, net::ServerResponse& res);

 private:
  struct Job {
    std::string kind;  // install, discard, image
    std::string sn;
    std::string status;
    std::deque<std::string> sequence;  // next statuses, one per status query
    int64_t id = 0;
    int64_t queries = 0;
    std::string image_id;
    std::string image_version;
    std::map<std::string, std::string> metadata;
    OrderedJson body;  // the prepare request as received (password masked)
    SysTime created;
    SysTime modified;
  };

  // Checks token and failure mode, and records the request. False: `res` is filled.
  bool admit(const net::ServerRequest& req, net::ServerResponse& res);
  // The prepare request and the status query of one job kind.
  void prepare(const netinstall::JobKindInfo& kind, const net::ServerRequest& req,
               net::ServerResponse& res);
  void status(const netinstall::JobKindInfo& kind, const net::ServerRequest& req,
              net::ServerResponse& res);
  // The job after one status query (advancing its sequence), or nullptr.
  Job* query(const std::string& kind, const std::string& sn);
  static std::string key(const std::string& kind, const std::string& sn);

  const std::string token_;
  const ClockFn clock_;

  std::mutex mu_;
  std::map<std::string, Job> jobs_;                                    // "kind/sn"
  std::map<std::string, std::vector<std::string>> default_sequences_;  // by kind
  int64_t next_id_ = 1;
  std::string media_base_;
  int fail_status_ = 0;
  int64_t fail_left_ = 0;  // 0: every request while fail_status_ is set
  std::vector<OrderedJson> requests_;
};

}  // namespace vardel::fleetsim
