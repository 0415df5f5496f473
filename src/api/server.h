#pragma once

// The remote API: the agent's HTTPS (or plain HTTP) interface on which the control plane
// gives orders. Every /api route is authenticated by APIAuth; /health is open.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/http_server.h"
#include "base/timefmt.h"

namespace vardel::config {
struct Config;
}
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

// Holds references only: the server mode owns every object and keeps it alive for the life
// of the process. All fields are set before Start and never change afterwards.
class Server {
 public:
  Server() = default;
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string ListenAddr;
  const config::Config* Config = nullptr;
  worker::Worker* ServerListWorker = nullptr;
  worker::Worker* PowerCheckWorker = nullptr;
  std::shared_ptr<worker::PhysicalServersManager> ServerManager;
  std::shared_ptr<netinstall::NetInstallAPI> NetInstall;
  std::shared_ptr<client::VardelAPIClient> VardelAPI;
  // May be absent: every watchdog step is then skipped.
  std::shared_ptr<netinstall::WatchDogManager> WatchDogMgr;
  // The time signatures are checked against.
  ClockFn Clock = SystemNow;
  HttpServerOptions Options;
  // Console relay: bound on the TLS handshake with a VNC server, and the largest browser
  // message relayed (a larger one ends the relay).
  std::chrono::milliseconds VNCHandshakeTimeout{10000};
  size_t VNCMessageLimit = 8 * 1024 * 1024;

  // Listen, then Serve: returns only when the listener fails (or Shutdown is called).
  Error Start();
  // Builds the routes, logs which protocol is served, sets up TLS and binds ListenAddr.
  // Nothing is served yet, but the port is known.
  Error Listen();
  // Serves until the listener fails (that error) or Shutdown is called (no error).
  Error Serve();
  // Stops serving; callable from any thread.
  void Shutdown();
  // The bound TCP port once Listen succeeded, else 0.
  int Port() const;

  // The route table; every route is registered here.
  void buildRoute(Router& router);
  // TLS settings for the configured files; the CA file is checked here (and the failure
  // logged) so that a bad one opens no port.
  Result<TlsSettings> buildTLSConfig() const;

  // Handlers: each reads the decoded request and writes the answer.
  void Health(const ServerRequest& req, ServerResponse& res);
  void GetNetInstallStatus(const ServerRequest& req, ServerResponse& res);
  void GetNetDiscardStatus(const ServerRequest& req, ServerResponse& res);
  void GetNetCreateImageStatus(const ServerRequest& req, ServerResponse& res);
  void UpdateNetInstallStatus(const ServerRequest& req, ServerResponse& res);
  void UpdateNetDiscardStatus(const ServerRequest& req, ServerResponse& res);
  void UpdateNetCreateImageStatus(const ServerRequest& req, ServerResponse& res);
  // GET /vnc: the console relay, authenticated by its own query signature.
  void VNCProxy(const ServerRequest& req, ServerResponse& res);

 private:
  // Binds ListenAddr for HTTPS with the configured certificate, key and client check.
  Error runTLSServer(HttpServer& http);

  mutable std::mutex mu_;
  bool shutdown_ = false;
  std::shared_ptr<HttpServer> http_;
};

}  // namespace vardel::api
