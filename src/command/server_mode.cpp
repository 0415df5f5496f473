// Server mode: loads the configuration, builds every long-lived object once, starts the
// background work in a fixed order and serves the remote API until it stops.

#include "command/server_mode.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "api/server.h"
#include "api/state_server.h"
#include "base/process.h"
#include "bmc/redfish_client.h"
#include "client/vardel_api_client.h"
#include "command/commands.h"
#include "command/dispatch.h"
#include "command/state_socket_watch.h"
#include "config/config.h"
#include "logs/logs.h"
#include "metrics/metrics.h"
#include "metrics/metrics_server.h"
#include "net/access_log.h"
#include "netinstall/netinstall_api.h"
#include "netinstall/watchdog.h"
#include "worker/healthy_handler.h"
#include "worker/physical_servers_manager.h"
#include "worker/power_checker.h"
#include "worker/server_list_pull.h"
#include "worker/worker.h"

namespace vardel::command {

namespace {

// The command line overrides the file: the certificate and key only as a pair.
void applyOverrides(config::Config& cfg, const std::string& ca_file, const std::string& cert_file,
                    const std::string& key_file) {
  if (!cert_file.empty() && !key_file.empty()) {
    cfg.CertificateFile = cert_file;
    cfg.KeyFile = key_file;
  }
  if (!ca_file.empty()) cfg.CACertificateFile = ca_file;
}

// Standard error, then standard output for a moment: it may be a pipe nobody reads, and
// the process must still end. (Not std::cerr.flush(): it flushes std::cout first.)
void flushStandardStreams() {
  std::fflush(stderr);
  auto flushed = std::make_shared<std::promise<void>>();
  std::future<void> done = flushed->get_future();
  try {
    std::thread([flushed] {
      std::fflush(stdout);
      flushed->set_value();
    }).detach();
  } catch (const std::system_error&) {
    return;
  }
  done.wait_for(std::chrono::seconds(1));
}

// The process ends with the remote API. Workers, watchdogs and the state server may be in
// the middle of calls to BMCs or services, so nothing is torn down: the streams are flushed
// and the process leaves at once, without running destructors under their feet.
[[noreturn]] void endProcess() {
  net::AccessLog::FlushAll();  // the state server's lines still buffered
  flushStandardStreams();
  std::_Exit(0);
}

// The Prometheus listener, when an address is configured. A listener that cannot start is
// logged and the agent goes on without it: its duties matter more than their metrics.
std::unique_ptr<metrics::MetricsServer> startMetrics(const std::string& address,
                                                     int64_t max_connections) {
  metrics::Default().SetBuildInfo(kVersion);
  metrics::Default().SetSessionSource(bmc::OpenRedfishSessions);
  if (address.empty()) return nullptr;
  auto server = std::make_unique<metrics::MetricsServer>(
      metrics::Default(), max_connections > 0 ? static_cast<size_t>(max_connections) : 0);
  if (Error err = server->Start(address)) {
    logs::Errorf("Start metrics server on %s got error: %v", address, err);
    return nullptr;
  }
  logs::Infof("Start metrics server on %s", address);
  return server;
}

// SIGTERM and SIGINT end the Redfish sessions the drivers hold before the process ends (a
// BMC keeps only a few, and a session left open holds one until it expires), then end the
// process as the signal would have.
int g_stop_pipe[2] = {-1, -1};

void onStopSignal(int signo) {
  const auto b = static_cast<unsigned char>(signo);
  const ssize_t n = write(g_stop_pipe[1], &b, 1);
  (void)n;
}

void endSessionsOnStop() {
  if (pipe2(g_stop_pipe, O_CLOEXEC) != 0) return;
  try {
    std::thread([] {
      unsigned char signo = 0;
      while (read(g_stop_pipe[0], &signo, 1) < 0 && errno == EINTR) {
      }
      const size_t ended = bmc::EndAllRedfishSessions(std::chrono::seconds(5));
      logs::Infof("Stopping on signal %d: ended %d Redfish sessions", static_cast<int>(signo),
                  static_cast<int64_t>(ended));
      net::AccessLog::FlushAll();
      flushStandardStreams();
      std::signal(signo, SIG_DFL);
      std::raise(signo);
      std::_Exit(128 + signo);
    }).detach();
  } catch (const std::system_error&) {
    return;  // the signals keep their default action
  }
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

ServerMode::ServerMode(ServerModeOptions options) : options_(std::move(options)) {}

ServerMode::~ServerMode() {
  state_watch_.reset();  // before anything it may touch
  Shutdown();
  // The API servers hold the watchdogs too; their loop ends here all the same.
  if (watchdogs_) watchdogs_->Stop();
}

Error ServerMode::Start() {
  logs::Infof("vardel-agent version: %s", kVersion);
  // Every connection and BMC session takes a descriptor; a low soft limit would starve them.
  if (Error err = RaiseOpenFileLimit()) {
    logs::Infof("Raise the open file limit got error: %v", err);
  }

  cfg_ = std::make_unique<config::Config>(config::NewConfig(options_.config_path));
  config::Config& cfg = *cfg_;
  if (Error err = cfg.Reload()) {
    logs::Infof("Load config file got error: %v", err);
    return err;
  }
  applyOverrides(cfg, options_.ca_file, options_.cert_file, options_.key_file);
  auto [redfish_auth, auth_err] = bmc::ParseRedfishAuth(cfg.RedfishAuth);
  if (auth_err) {
    logs::Infof("Load config file got error: %v", auth_err);
    return auth_err;
  }
  bmc::SetDefaultRedfishAuth(redfish_auth);
  for (const std::string& warning : config::ReadableSecretWarnings(cfg)) {
    logs::Errorf("%s", warning);
  }
  metrics_server_ = startMetrics(cfg.MetricsListen, cfg.MetricsMaxConnections);

  const ServerModePeriods& periods = options_.periods;
  auto manager = worker::NewPhysicalServersManager(cfg);
  auto vardel_api = client::NewVardelAPIClient(cfg);
  auto net_install = netinstall::NewNetInstallAPI(cfg);

  watchdogs_ = netinstall::NewWatchDogManager(net_install, vardel_api, periods.watchdog);
  watchdogs_->Start();
  metrics::Default().SetWatchdogSource([weak = std::weak_ptr(watchdogs_)] {
    std::vector<std::pair<std::string, std::string>> out;
    if (auto w = weak.lock()) {
      for (auto& d : w->Describe()) out.emplace_back(d["type"], d["status"]);
    }
    return out;
  });

  health_worker_ = worker::NewWorker(periods.health, worker::NewHealthyHandler(vardel_api));

  auto list_handler = worker::NewServerListPullHandler(vardel_api, manager);
  list_worker_ = worker::NewWorker(periods.server_list, list_handler);
  list_worker_->InstantCall();

  auto power_handler = worker::NewServerPowerCheckerHandler(vardel_api, manager);
  power_worker_ = worker::NewWorker(periods.power_check, power_handler);
  power_worker_->InstantCall();

  auto start_state_server = [this, manager, vardel_api, list_handler, net_install] {
    auto state = std::make_unique<api::StateServer>();
    state->SocketFile = options_.socket_path;
    state->ServerManager = manager;
    state->VardelAPI = vardel_api;
    state->ServerListHandler = list_handler;
    state->NetInstallAPI = net_install;
    state->WatchDogMgr = watchdogs_;
    state->Options.observer = metrics::Default().HttpObserver("state");
    state->Start();
    return state;
  };
  state_server_ = start_state_server();
  // A new state server on the path again; the one whose socket went is stopped after.
  state_watch_ = std::make_unique<StateSocketWatch>(
      options_.socket_path, periods.state_socket_check, [this, start_state_server] {
        std::unique_ptr<api::StateServer> gone = std::exchange(state_server_, start_state_server());
      });

  server_ = std::make_unique<api::Server>();
  server_->ListenAddr = options_.listen_addr;
  server_->Config = &cfg;
  server_->ServerListWorker = list_worker_.get();
  server_->PowerCheckWorker = power_worker_.get();
  server_->ServerManager = manager;
  server_->NetInstall = net_install;
  server_->VardelAPI = vardel_api;
  server_->WatchDogMgr = watchdogs_;
  server_->Options.observer = metrics::Default().HttpObserver("api");
  return Error();
}

void ServerMode::Serve() {
  if (!server_) return;
  std::promise<void> stopped;
  std::thread api_task([this, &stopped] {
    if (Error err = server_->Start()) logs::Infof("Start API server got error: %v", err);
    stopped.set_value();
  });
  stopped.get_future().wait();
  logs::Infof("Server Stopped");
  api_task.join();
}

void ServerMode::Shutdown() {
  if (server_) server_->Shutdown();
}

void runServer(const std::string& listen_addr, const std::string& config_path,
               const std::string& ca_file, const std::string& cert_file,
               const std::string& key_file, const std::string& socket_path) {
  auto mode = std::make_unique<ServerMode>(ServerModeOptions{
      listen_addr, config_path, ca_file, cert_file, key_file, socket_path, ServerModePeriods{}});
  // Before anything opens a Redfish session.
  endSessionsOnStop();
  if (mode->Start()) return;  // nothing was started
  mode->Serve();
  // Never destroyed: nothing is torn down (see endProcess).
  endProcess();
}

}  // namespace vardel::command
