#pragma once

// The local state server: plain HTTP on a Unix-domain socket for the agent's own console
// commands and other local callers. No authentication of its own: whoever may open the
// socket file may use it.

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/json_record.h"
#include "net/http_server.h"
#include "netinstall/job_kinds.h"

namespace vardel::client {
class VardelAPIClient;
}
namespace vardel::worker {
class PhysicalServersManager;
class ServerListPullHandler;
}  // namespace vardel::worker
namespace vardel::netinstall {
class NetInstallAPI;
class WatchDogManager;
}  // namespace vardel::netinstall

namespace vardel::api {

struct ReportServerInfoRequest {
  std::string Name;
};

constexpr auto JsonFields(const ReportServerInfoRequest* /*tag*/) {
  using R = ReportServerInfoRequest;
  namespace jr = json_record;
  return jr::Record<R>("ReportServerInfoRequest", jr::Field("Name", "name", &R::Name));
}

class StateServer {
 public:
  StateServer() = default;
  // Stops serving and waits for the background task.
  ~StateServer();
  StateServer(const StateServer&) = delete;
  StateServer& operator=(const StateServer&) = delete;

  std::string SocketFile;
  std::shared_ptr<worker::PhysicalServersManager> ServerManager;
  std::shared_ptr<client::VardelAPIClient> VardelAPI;
  std::shared_ptr<worker::ServerListPullHandler> ServerListHandler;
  std::shared_ptr<netinstall::NetInstallAPI> NetInstallAPI;
  // May be absent: every watchdog step is then skipped.
  std::shared_ptr<netinstall::WatchDogManager> WatchDogMgr;
  net::HttpServerOptions Options;
  // The job kinds whose update routes are served; the rows must outlive the routes.
  std::span<const netinstall::JobKindInfo> Kinds = netinstall::JobKinds();

  // Runs Run in a background task and returns at once. A second call does nothing.
  void Start();
  // Prepares the socket path and serves; a failure is logged and ends the server.
  void Run();
  // Removes a stale socket, listens, serves until serving fails (or Shutdown).
  Error ListenAndServe();
  // Stops serving; callable from any thread.
  void Shutdown();

  // The route table; every route is registered here.
  void BuildRoutes(net::Router& router);

  // Handlers: each reads the decoded request and writes the answer.
  void Info(const net::ServerRequest& req, net::ServerResponse& res);
  void Reload(const net::ServerRequest& req, net::ServerResponse& res);
  // POST /api/<kind's route>/update_status for every job kind: a push, or with an empty
  // status the install service's current one, recorded and forwarded.
  void UpdateStatus(const netinstall::JobKindInfo& kind, const net::ServerRequest& req,
                    net::ServerResponse& res);
  void ReportServerInfo(const net::ServerRequest& req, net::ServerResponse& res);

 private:
  std::mutex mu_;
  bool started_ = false;
  bool shutdown_ = false;
  std::shared_ptr<net::HttpServer> http_;
  std::thread thread_;
};

// Removes the entry at `path` when it is a socket left over from an earlier run, that is,
// one that nobody answers on. A socket a running agent still serves, and any other kind of
// entry, is left alone (listening then reports the path as taken). Failures are ignored.
void RemoveStaleSocket(const std::string& path);

}  // namespace vardel::api
