#include "api/server.h"

#include <utility>

#include "api/auth.h"
#include "api/response.h"
#include "config/config.h"
#include "logs/logs.h"

namespace vardel::api {

namespace {

// Binds a member handler; the Server outlives its router.
Handler Bind(Server* s, void (Server::*fn)(const ServerRequest&, ServerResponse&)) {
  return [s, fn](const ServerRequest& req, ServerResponse& res) { (s->*fn)(req, res); };
}

}  // namespace

Server::~Server() {
  std::shared_ptr<HttpServer> http;
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    http = std::move(http_);
  }
  // Destroying the core stops it and waits for handlers still running.
  http.reset();
}

void Server::buildRoute(Router& router) {
  router.Handle("GET", "/vnc", Bind(this, &Server::VNCProxy));
  router.Handle("GET", "/health", Bind(this, &Server::Health));

  RouteGroup api = router.Group("/api", APIAuth(*Config, Clock));
  api.Handle("POST", "/power/on", Bind(this, &Server::PowerOn));
  api.Handle("POST", "/power/off", Bind(this, &Server::PowerOff));
  api.Handle("POST", "/power/shutdown", Bind(this, &Server::Shutdown));
  api.Handle("POST", "/power/restart", Bind(this, &Server::Restart));
  api.Handle("POST", "/power/restart_from_pxe", Bind(this, &Server::RestartFromPxe));
  api.Handle("POST", "/power/restart_from_cd", Bind(this, &Server::RestartFromCD));
  api.Handle("POST", "/info", Bind(this, &Server::GetServerInfo));
  api.Handle("POST", "/notify/update_servers", Bind(this, &Server::UpdateServerList));
  api.Handle("POST", "/notify/power_state", Bind(this, &Server::ReportAllServerPowerStates));
  api.Handle("POST", "/cache/rescan", Bind(this, &Server::ForceRescanServerInfo));
  api.Handle("POST", "/netinstall/install", Bind(this, &Server::DoNetInstall));
  api.Handle("POST", "/netinstall/status", Bind(this, &Server::GetNetInstallStatus));
  api.Handle("POST", "/netinstall/update_status", Bind(this, &Server::UpdateNetInstallStatus));
  api.Handle("POST", "/netdiscard/discard", Bind(this, &Server::DoNetDiscard));
  api.Handle("POST", "/netdiscard/status", Bind(this, &Server::GetNetDiscardStatus));
  api.Handle("POST", "/netdiscard/update_status", Bind(this, &Server::UpdateNetDiscardStatus));
  api.Handle("POST", "/netcreateimage/create", Bind(this, &Server::DoCreateImage));
  api.Handle("POST", "/netcreateimage/status", Bind(this, &Server::GetNetCreateImageStatus));
  api.Handle("POST", "/netcreateimage/update_status",
             Bind(this, &Server::UpdateNetCreateImageStatus));
}

Result<TlsSettings> Server::buildTLSConfig() const {
  TlsSettings tls{Config->CertificateFile, Config->KeyFile, ""};
  if (Config->CACertificateFile.empty()) return {tls, Error()};

  auto [pem, err] = ReadCaFile(Config->CACertificateFile);
  if (err) {
    logs::Errorf("Load CA Root certificate file %s got error: %v", Config->CACertificateFile, err);
    return {{}, err};
  }
  if (CountPemCertificates(pem) == 0) {
    logs::Error("Add CA Root certificate to certificate pool failed");
    return {{}, Error(std::string(kCaPoolError))};
  }
  tls.ca_file = Config->CACertificateFile;
  return {tls, Error()};
}

Error Server::runTLSServer(HttpServer& http) {
  auto [tls, err] = buildTLSConfig();
  if (err) return err;
  return http.ListenTcpTls(ListenAddr, tls);
}

Error Server::Listen() {
  auto router = std::make_shared<Router>();
  buildRoute(*router);
  auto http = std::make_shared<HttpServer>(router, Options);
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
  std::shared_ptr<HttpServer> http;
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

void Server::Health(const ServerRequest& /*req*/, ServerResponse& res) { ResponseOK(res, "OK"); }

}  // namespace vardel::api
