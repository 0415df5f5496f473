#pragma once

// A simulated control plane ("vardel-api"): the seven signed POST endpoints under
// /api/agent/ that the agent calls, plus loopback-only /sim/ routes to read what it received
// and to steer it.
//
//   POST /api/agent/physical_servers   the managed-server list (JSON array)
//   POST /api/agent/{health,power,server_infos,netinstall/update_status,
//                    netdiscard/update_status,netcreateimage/update_status}
//                                      recorded, answered 200 "ok"
//   GET  /sim/received[?kind=K&since=N] what was received: {"received":[...],"rejected":N}
//   GET  /sim/servers                  the list served now
//   POST /sim/servers                  replace the list (JSON array of records); "null" goes
//                                      back to the simulated BMCs
//   POST /sim/fail                     {"path":"/api/agent/power","status":503,"count":3}:
//                                      answer the next requests to that path with a status
//   POST /sim/outage                   {"mode":"hang"}: every /api/agent/ request is taken
//                                      and never answered (nor recorded) until the mode
//                                      changes; {"mode":"drop"}: each is closed unanswered;
//                                      {"mode":"none"}: answered again, held ones closed
//
// Every /api/agent/ request must carry a valid "Date" and "Authorization" (the agent's
// signature); otherwise 400 {"Message":"Invalid request"} or 403
// {"Message":"Invalid authorization"}, counted as rejected.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/timefmt.h"
#include "net/http_server.h"

namespace vardel::net {
struct HijackedConnection;
}

namespace vardel::fleetsim {

inline constexpr const char* kDefaultAccessKey = "fleet-sim-access-key";
inline constexpr const char* kDefaultSecretKey = "fleet-sim-secret-key";

class ControlPlane : public std::enable_shared_from_this<ControlPlane> {
 public:
  // `default_servers` gives the list when none was set through /sim/servers.
  ControlPlane(std::string access_key, std::string secret_key,
               std::function<Json()> default_servers, ClockFn clock = SystemNow);

  static void RegisterRoutes(net::Router& router, const std::shared_ptr<ControlPlane>& cp);

  // Everything received so far, as served by GET /sim/received.
  OrderedJson Received(const std::string& kind, int64_t since) const;

  // Kept entries; older ones are dropped beyond this.
  static constexpr size_t kMaxEntries = 10000;
  // Connections a hang holds at most; the oldest is closed beyond this.
  static constexpr size_t kMaxHeld = 256;

 private:
  bool checkSignature(const net::ServerRequest& req, net::ServerResponse& res);
  void record(const std::string& kind, const net::ServerRequest& req);
  // A scripted failure for this path, if one is left.
  std::optional<int> takeFailure(const std::string& path);
  // True when an outage takes the request: its answer is then never written.
  bool takenByOutage(net::ServerResponse& res);
  Json servers() const;

  void handleServers(const net::ServerRequest& req, net::ServerResponse& res);
  void handleReport(const std::string& kind, const net::ServerRequest& req,
                    net::ServerResponse& res);
  void handleSimReceived(const net::ServerRequest& req, net::ServerResponse& res) const;
  void handleSimServers(const net::ServerRequest& req, net::ServerResponse& res);
  void handleSimFail(const net::ServerRequest& req, net::ServerResponse& res);
  void handleSimOutage(const net::ServerRequest& req, net::ServerResponse& res);

  const std::string access_key_;
  const std::string secret_key_;
  const std::function<Json()> default_servers_;
  const ClockFn clock_;

  mutable std::mutex mu_;
  std::deque<OrderedJson> received_;
  int64_t next_seq_ = 1;
  int64_t rejected_ = 0;
  std::optional<Json> servers_override_;
  std::map<std::string, std::pair<int, int64_t>> failures_;  // path -> (status, count)
  std::string outage_ = "none";
  std::deque<std::shared_ptr<net::HijackedConnection>> held_;
};

// Turns the simulated BMCs shared by the BMC module into control-plane records.
Json ServersFromBmcs(const Json& bmcs);

}  // namespace vardel::fleetsim
