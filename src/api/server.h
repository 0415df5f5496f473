#pragma once

// The remote API: the agent's HTTPS (or plain HTTP) interface on which the control plane
// gives orders. Every /api route is authenticated by APIAuth; /health is open.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/order_queue.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "bmc/bmc_manager.h"
#include "net/http_server.h"
#include "netinstall/job_kinds.h"

namespace vardel::config {
struct Config;
class LiveConfig;
}  // namespace vardel::config
namespace vardel::client {
class VardelAPIClient;
}
namespace vardel::worker {
class PhysicalServersManager;
class Worker;
}  // namespace vardel::worker
namespace vardel::netinstall {
class NetInstallAPI;
class WatchDogManager;
}  // namespace vardel::netinstall

namespace vardel::api {

struct PhysicalServerParameter;
struct ImageUrl;
struct ProvisionMedia;
class MediaKeeper;
struct ChangePowerStateRequest;
struct GetServerInfoRequest;

// Builds a BMC driver from address, user name, password, manufacturer and time-out (seconds).
using BMCFactory = std::function<bmc::BMCManagerPtr(
    const std::string&, const std::string&, const std::string&, const std::string&, int64_t)>;

// The HTTP settings of the remote API: only what a real caller needs is read, and a client
// that has not shown a credential can make the agent hold little (a 16 KiB head, a 4 KiB
// body on the open routes, 10 s to send its first request). Listen adds the caps.
net::HttpServerOptions ApiServerOptions();

// TCP connections served at once unless `api_max_connections` says otherwise: well under
// the descriptor limit, which the BMC connections and the install service need too.
size_t DefaultApiMaxConnections();
// Handler threads unless `api_handler_threads` says otherwise.
inline constexpr size_t kDefaultApiHandlerThreads = 128;

// Holds references only: the server mode owns every object and keeps it alive for the life
// of the process. All fields are set before Start and never change afterwards.
class Server {
 public:
  Server() = default;
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string ListenAddr;
  // Read at the start: listen settings, certificates, pool sizes.
  const config::Config* Config = nullptr;
  // What a reload may change (keys, tokens, vnc_allowed_networks, bmc_timeout), read per
  // request; when absent, *Config.
  std::shared_ptr<const config::LiveConfig> Live;
  worker::Worker* ServerListWorker = nullptr;
  worker::Worker* PowerCheckWorker = nullptr;
  std::shared_ptr<worker::PhysicalServersManager> ServerManager;
  std::shared_ptr<netinstall::NetInstallAPI> NetInstall;
  std::shared_ptr<client::VardelAPIClient> VardelAPI;
  // May be absent: every watchdog step is then skipped.
  std::shared_ptr<netinstall::WatchDogManager> WatchDogMgr;
  // The time signatures are checked against.
  ClockFn Clock = SystemNow;
  // Builds the per-request drivers of the power, inventory and provisioning routes (each
  // carries one order).
  BMCFactory NewBMCManager = bmc::NewOrderBMCManager;
  // max_connections and max_handler_threads 0: from the configuration (or the defaults).
  net::HttpServerOptions Options = ApiServerOptions();
  // Console relay: bound on the TLS handshake with a VNC server.
  std::chrono::milliseconds VNCHandshakeTimeout{10000};
  // How long an order waits for another order for the same BMC to end; 0: the configured
  // BMC time-out.
  std::chrono::milliseconds OrderWait{0};
  // The job kinds whose status routes are served; the rows must outlive the routes.
  std::span<const netinstall::JobKindInfo> Kinds = netinstall::JobKinds();
  // The agent's other TCP listeners ("host:port" as bound, e.g. the metrics listener's),
  // which the console relay never reaches, as it never reaches this server's own.
  std::vector<std::string> OtherListeners;
  // What the agent inserted into virtual media, and the ejects it owes; when absent, one in
  // memory only is made on first use.
  std::shared_ptr<MediaKeeper> Media;

  // Listen, then Serve: returns only when the listener fails (or Shutdown is called).
  Error Start();
  // Builds the routes, logs which protocol is served, sets up TLS and binds ListenAddr.
  // Nothing is served yet, but the port is known.
  Error Listen();
  // Serves until the listener fails (that error) or Shutdown is called (no error).
  Error Serve();
  // Stops serving; callable from any thread. (The power route of the same name takes a
  // request.)
  void Shutdown();
  // The bound TCP port once Listen succeeded, else 0.
  int Port() const;
  // "host:port" of every TCP listener of this server once Listen succeeded.
  std::vector<std::string> Addresses() const;

  // The orderly stop: orders waiting for their BMC are answered 503 "agent stopping, not
  // sent" (and later ones too), running ones have until `deadline` to end and be answered,
  // then serving stops. Blocks; call it from a thread of its own.
  void StopOrderly(std::chrono::steady_clock::time_point deadline);
  // Cuts StopOrderly's wait short (a second stop signal): the connections close unanswered.
  void CutStop();
  // How long an order may wait for its BMC's turn, and how long a stop waits for it.
  std::chrono::milliseconds OrderTimeout() const;
  // Orders waiting for their BMC's turn now.
  size_t OrdersWaiting() { return orders_.Waiting(); }

  // The route table; every route is registered here.
  void BuildRoutes(net::Router& router);
  // TLS settings for the configured files; the CA file is checked here (and the failure
  // logged) so that a bad one opens no port.
  Result<net::TlsSettings> BuildTLSConfig() const;

  // Handlers: each reads the decoded request and writes the answer. Those registered to run
  // on the I/O thread hand what may wait to the pool through
  // ServerResponse::continue_on_pool, so call them through a Router.
  void Health(const net::ServerRequest& req, net::ServerResponse& res);

  // Power and inventory (power_handlers.cpp).
  void PowerOn(const net::ServerRequest& req, net::ServerResponse& res);
  void PowerOff(const net::ServerRequest& req, net::ServerResponse& res);
  void Shutdown(const net::ServerRequest& req, net::ServerResponse& res);
  void Restart(const net::ServerRequest& req, net::ServerResponse& res);
  void RestartFromPxe(const net::ServerRequest& req, net::ServerResponse& res);
  void RestartFromCD(const net::ServerRequest& req, net::ServerResponse& res);
  void GetServerInfo(const net::ServerRequest& req, net::ServerResponse& res);
  // POST /api/health: the BMC's health, sensors and newest event-log entries read now (an
  // order: one at a time per BMC).
  void GetServerHealth(const net::ServerRequest& req, net::ServerResponse& res);
  void UpdateServerList(const net::ServerRequest& req, net::ServerResponse& res);
  void ReportAllServerPowerStates(const net::ServerRequest& req, net::ServerResponse& res);
  void ForceRescanServerInfo(const net::ServerRequest& req, net::ServerResponse& res);

  // Virtual media (virtual_media_handlers.cpp).
  void VirtualMediaBoot(const net::ServerRequest& req, net::ServerResponse& res);
  void VirtualMediaInsert(const net::ServerRequest& req, net::ServerResponse& res);
  void VirtualMediaEject(const net::ServerRequest& req, net::ServerResponse& res);
  void VirtualMediaInfo(const net::ServerRequest& req, net::ServerResponse& res);

  // Provisioning (provision_handlers.cpp).
  void DoNetInstall(const net::ServerRequest& req, net::ServerResponse& res);
  void DoNetDiscard(const net::ServerRequest& req, net::ServerResponse& res);
  void DoCreateImage(const net::ServerRequest& req, net::ServerResponse& res);

  // Provisioning status of every job kind (status_handlers.cpp): the query asks the install
  // service, the update records a pushed status in the watchdogs and forwards it.
  void GetJobStatus(const netinstall::JobKindInfo& kind, const net::ServerRequest& req,
                    net::ServerResponse& res);
  void UpdateJobStatus(const netinstall::JobKindInfo& kind, const net::ServerRequest& req,
                       net::ServerResponse& res);
  // GET /vnc: the console relay, authenticated by its own query signature.
  void VNCProxy(const net::ServerRequest& req, net::ServerResponse& res);

 private:
  // The configuration in effect for this request (Live, else Config).
  std::shared_ptr<const config::Config> liveConfig() const;
  // A fresh driver for one request, from the request's own parameters and the configured
  // BMC time-out; an empty manufacturer becomes "default" in `bmc` itself.
  bmc::BMCManagerPtr getManager(PhysicalServerParameter& bmc) const;
  // Whether the BMC reports "On" (or "PoweringOn"), asked through a fresh driver.
  Result<bool> isServerPowerOn(const PhysicalServerParameter& bmc);
  // The same through a driver the caller holds.
  static Result<bool> isServerPowerOn(bmc::BMCManager& driver);
  // The registry's cached inventory of the managed server with this BMC address.
  std::optional<bmc::ServerInfo> getServerInfoFromCache(const PhysicalServerParameter& bmc);
  // /api/info when the inventory is not cached: asks the BMC (on the handler pool).
  void readServerInfo(net::ServerResponse& res, GetServerInfoRequest& request);
  // One row of the power table: decode, check the mode where asked, act, answer.
  struct PowerAction;
  void changePowerState(const net::ServerRequest& req, net::ServerResponse& res,
                        const PowerAction& action);
  // One provisioning route: decode and check the kind's request, then `provision`.
  template <class Request, class Parameter>
  void provisionRoute(netinstall::JobKind kind, const char* action,
                      Error (netinstall::NetInstallAPI::*prepare)(const Parameter&),
                      const net::ServerRequest& req, net::ServerResponse& res);
  // The sequence the provisioning routes share once the request is decoded and validated:
  // prepare (`prepare` asks the install service), watch where the kind is watched, read the
  // power state, boot from the network once.
  // `action` and `caller` name the order in its audit line.
  // With `media`, the server boots from virtual media instead (bootFromMedia).
  void provision(net::ServerResponse& res, const netinstall::JobKindInfo& kind,
                 const std::function<Error()>& prepare, PhysicalServerParameter& bmc,
                 const std::string& serial_number, const std::string& restart_mode,
                 const char* action, const std::string& caller, ProvisionMedia* media = nullptr);
  // Inserts the order's image (else the install service's) for the job `job`, and restarts
  // the server from it; what was inserted is ejected when the restart fails.
  Error bootFromMedia(bmc::BMCManager& driver, const PhysicalServerParameter& bmc,
                      const ProvisionMedia& media, const std::string& job,
                      const std::string& restart_mode);

  // Virtual media: the keeper (Media, or one made on first use); the image's target and
  // HEAD checks ("image_unreachable: ..." when it does not answer); an insert through
  // `driver`, remembered for `job` ("" for an API order), whose failure ejects what it left.
  MediaKeeper& mediaKeeper();
  Error checkImage(const ImageUrl& url, bool has_credentials);
  Error insertMedia(bmc::BMCManager& driver, const PhysicalServerParameter& bmc,
                    const bmc::MediaImage& image, const std::string& job, std::string* slot);
  void mediaInsertRoute(const net::ServerRequest& req, net::ServerResponse& res, bool boot);

  // Binds ListenAddr for HTTPS with the configured certificate, key and client check.
  Error runTLSServer(net::HttpServer& http) const;
  // The turn of the BMC at `address` among the power, boot and provisioning orders (on the
  // handler pool: it may wait), or why none was given.
  Result<OrderQueue::Turn> takeOrderTurn(const std::string& address);
  // Answers an order the queue refused (nothing was sent): 503, with the route's `failure`
  // text, or just "agent stopping, not sent".
  static void refuseOrder(net::ServerResponse& res, const char* failure, const Error& why);
  // The audit line of an order that ended: the server (when the registry knows the BMC),
  // the BMC, the action, the result, the duration and the caller.
  void auditOrder(const char* action, const std::string& address, const std::string& caller,
                  const Error& err, std::chrono::steady_clock::time_point started) const;
  // The same for a caller that may outlive this server (the console relay).
  static void auditOrder(worker::PhysicalServersManager* manager, const char* action,
                         const std::string& address, const std::string& caller, const Error& err,
                         std::chrono::steady_clock::time_point started);

  OrderQueue orders_;
  std::once_flag media_once_;
  std::once_flag media_turns_once_;

  mutable std::mutex mu_;
  bool shutdown_ = false;
  std::atomic<bool> cut_{false};
  std::shared_ptr<net::HttpServer> http_;
};

}  // namespace vardel::api
