#include "api/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <utility>

#include "api/auth.h"
#include "api/media_keeper.h"
#include "api/response.h"
#include "api/vnc_proxy.h"
#include "config/config.h"
#include "config/live_config.h"
#include "logs/logs.h"

namespace vardel::api {

namespace {

// Binds a member handler; the Server outlives its router.
net::Handler Bind(Server* s, void (Server::*fn)(const net::ServerRequest&, net::ServerResponse&)) {
  return [s, fn](const net::ServerRequest& req, net::ServerResponse& res) { (s->*fn)(req, res); };
}

// GET /vnc carries its signature in the query: checked on the head like the /api routes,
// so that a refused browser costs no body and no handler thread. A refusal is an outsider's
// doing, not the agent's failure: an info line, not an alert.
net::Middleware VncSignature(ConfigSource source, const ClockFn& clock) {
  return
      [source = std::move(source), clock](const net::ServerRequest& req, net::ServerResponse& res) {
        VncRequest unused;
        if (auto refusal = CheckVncRequest(req, *source(), clock(), &unused)) {
          logs::Infof("%s", refusal->log_line);
          ResponseError(res, "%s", refusal->message);
          return false;
        }
        return true;
      };
}

}  // namespace

net::HttpServerOptions ApiServerOptions() {
  net::HttpServerOptions options;
  options.header_limit = size_t{16} * 1024;
  options.open_body_limit = size_t{4} * 1024;
  options.header_timeout = std::chrono::seconds(10);
  return options;
}

size_t DefaultApiMaxConnections() {
  constexpr size_t kCeiling = 1024;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kCeiling;
  // A quarter of the descriptors at most: the rest are the BMCs', the tools', the logs'.
  return std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur) / 4, 16, kCeiling);
}

Server::~Server() {
  // The keeper may outlive this server (a watchdog's job end holds it): it no longer takes
  // this server's order turns.
  if (Media) Media->SetTurnRunner(nullptr);
  std::shared_ptr<net::HttpServer> http;
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    http = std::move(http_);
  }
  // Destroying the core stops it and waits for handlers still running.
  http.reset();
}

// Where each handler runs: RunOn::kIoThread for those that never wait (answers from
// memory, nudges of background work, and the power routes, which refuse a bad request at
// once and hand only the BMC call to the pool); the default pool for everything that waits
// on a BMC, the install service or the control plane. The signature check and the 404
// answer always run on the I/O thread.
void Server::BuildRoutes(net::Router& router) {
  constexpr net::RunOn kIo = net::RunOn::kIoThread;
  const ConfigSource live = [this] { return liveConfig(); };
  router.Group("/vnc", VncSignature(live, Clock)).Handle("GET", "", Bind(this, &Server::VNCProxy));
  router.Handle("GET", "/health", Bind(this, &Server::Health), kIo);

  net::RouteGroup api = router.Group("/api", APIAuth(live, Clock));
  api.Handle("POST", "/power/on", Bind(this, &Server::PowerOn), kIo);
  api.Handle("POST", "/power/off", Bind(this, &Server::PowerOff), kIo);
  api.Handle("POST", "/power/shutdown", Bind(this, &Server::Shutdown), kIo);
  api.Handle("POST", "/power/restart", Bind(this, &Server::Restart), kIo);
  api.Handle("POST", "/power/restart_from_pxe", Bind(this, &Server::RestartFromPxe), kIo);
  api.Handle("POST", "/power/restart_from_cd", Bind(this, &Server::RestartFromCD), kIo);
  api.Handle("POST", "/info", Bind(this, &Server::GetServerInfo), kIo);
  api.Handle("POST", "/virtual_media/boot", Bind(this, &Server::VirtualMediaBoot), kIo);
  api.Handle("POST", "/virtual_media/insert", Bind(this, &Server::VirtualMediaInsert), kIo);
  api.Handle("POST", "/virtual_media/eject", Bind(this, &Server::VirtualMediaEject), kIo);
  api.Handle("POST", "/virtual_media/info", Bind(this, &Server::VirtualMediaInfo), kIo);
  api.Handle("POST", "/health", Bind(this, &Server::GetServerHealth), kIo);
  api.Handle("POST", "/notify/update_servers", Bind(this, &Server::UpdateServerList), kIo);
  api.Handle("POST", "/notify/power_state", Bind(this, &Server::ReportAllServerPowerStates), kIo);
  // Starts a thread for the scan: kept off the I/O thread.
  api.Handle("POST", "/cache/rescan", Bind(this, &Server::ForceRescanServerInfo));
  // Provisioning: each kind reads a request record of its own.
  api.Handle("POST", "/netinstall/install", Bind(this, &Server::DoNetInstall));
  api.Handle("POST", "/netdiscard/discard", Bind(this, &Server::DoNetDiscard));
  api.Handle("POST", "/netcreateimage/create", Bind(this, &Server::DoCreateImage));
  // Provisioning status, at the routes the kind's row names (the state server serves the
  // same update routes).
  for (const netinstall::JobKindInfo& kind : Kinds) {
    api.Handle("POST", kind.status_route,
               [this, &kind](const net::ServerRequest& req, net::ServerResponse& res) {
                 GetJobStatus(kind, req, res);
               });
    api.Handle("POST", kind.update_route,
               [this, &kind](const net::ServerRequest& req, net::ServerResponse& res) {
                 UpdateJobStatus(kind, req, res);
               });
  }
}

std::shared_ptr<const config::Config> Server::liveConfig() const {
  if (Live) return Live->Get();
  return {std::shared_ptr<void>(), Config};
}

Result<net::TlsSettings> Server::BuildTLSConfig() const {
  net::TlsSettings tls{Config->CertificateFile, Config->KeyFile, ""};
  if (Config->CACertificateFile.empty()) return {tls, Error()};

  auto [pem, err] = net::ReadCaFile(Config->CACertificateFile);
  if (err) {
    logs::Errorf("Load CA Root certificate file %s got error: %v", Config->CACertificateFile, err);
    return {{}, err};
  }
  if (net::CountPemCertificates(pem) == 0) {
    logs::Error("Add CA Root certificate to certificate pool failed");
    return {{}, Error(std::string(net::kCaPoolError))};
  }
  tls.ca_file = Config->CACertificateFile;
  return {tls, Error()};
}

Error Server::runTLSServer(net::HttpServer& http) const {
  auto [tls, err] = BuildTLSConfig();
  if (err) return err;
  return http.ListenTcpTls(ListenAddr, tls);
}

Error Server::Listen() {
  auto router = std::make_shared<net::Router>();
  BuildRoutes(*router);
  // The ejects the keeper owes take this server's order turns from now on.
  (void)mediaKeeper();
  net::HttpServerOptions options = Options;
  if (options.max_connections == 0) {
    options.max_connections = Config->APIMaxConnections > 0
                                  ? static_cast<size_t>(Config->APIMaxConnections)
                                  : DefaultApiMaxConnections();
  }
  if (options.max_handler_threads == 0) {
    options.max_handler_threads = Config->APIHandlerThreads > 0
                                      ? static_cast<size_t>(Config->APIHandlerThreads)
                                      : kDefaultApiHandlerThreads;
  }
  // Orders hold their threads while they wait for their BMC: they get half the pool, so
  // slow BMCs leave the rest to the other routes.
  orders_.SetLimits(OrderLimits::ForPool(options.max_handler_threads));
  auto http = std::make_shared<net::HttpServer>(router, options);
  if (Config->SecretKey.empty()) {
    logs::Errorf("No secret key is configured: every signed request is refused");
  }

  Error err;
  if (!Config->CertificateFile.empty() && !Config->KeyFile.empty()) {
    logs::Infof("Start HTTPS API server on %s", ListenAddr);
    err = runTLSServer(*http);
  } else {
    logs::Infof("Start HTTP API server on %s", ListenAddr);
    err = http->ListenTcp(ListenAddr);
  }
  if (err) return err;

  std::lock_guard lock(mu_);
  if (shutdown_) return Error("http: Server closed");
  http_ = std::move(http);
  return Error();
}

Error Server::Serve() {
  std::shared_ptr<net::HttpServer> http;
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return Error("http: Server closed");
    http = http_;
  }
  if (!http) return Error("http: Server is not listening");
  return http->Serve();
}

Error Server::Start() {
  if (Error err = Listen()) return err;
  return Serve();
}

void Server::Shutdown() {
  std::lock_guard lock(mu_);
  shutdown_ = true;
  if (http_) http_->Shutdown();
}

int Server::Port() const {
  std::lock_guard lock(mu_);
  return http_ ? http_->port() : 0;
}

std::vector<std::string> Server::Addresses() const {
  std::lock_guard lock(mu_);
  return http_ ? http_->addresses() : std::vector<std::string>{};
}

void Server::StopOrderly(std::chrono::steady_clock::time_point deadline) {
  orders_.Stop();
  orders_.WaitIdle(deadline);
  std::shared_ptr<net::HttpServer> http;
  {
    std::lock_guard lock(mu_);
    http = http_;
  }
  // The answers of the orders that ended (and of any other request being handled) are
  // written before the connections close.
  if (http && !cut_) http->Drain(deadline);
  Shutdown();
}

void Server::CutStop() {
  cut_ = true;
  orders_.Cut();
  Shutdown();
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): a route handler (Bind)
void Server::Health(const net::ServerRequest& /*req*/, net::ServerResponse& res) {
  ResponseOK(res, "OK");
}

}  // namespace vardel::api
