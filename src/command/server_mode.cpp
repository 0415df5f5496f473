// Server mode: loads the configuration, builds every long-lived object once, starts the
// background work in a fixed order and serves the remote API until it stops.

#include "command/server_mode.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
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

#include "api/media_keeper.h"
#include "api/server.h"
#include "api/state_server.h"
#include "base/process.h"
#include "bmc/redfish_client.h"
#include "client/vardel_api_client.h"
#include "command/commands.h"
#include "command/config_load.h"
#include "command/dispatch.h"
#include "command/instance_lock.h"
#include "command/state_socket_watch.h"
#include "config/config.h"
#include "config/live_config.h"
#include "logs/logs.h"
#include "metrics/metrics.h"
#include "metrics/metrics_server.h"
#include "net/access_log.h"
#include "net/http_client.h"
#include "netinstall/netinstall_api.h"
#include "netinstall/watchdog.h"
#include "worker/health_metrics.h"
#include "worker/health_sweep.h"
#include "worker/healthy_handler.h"
#include "worker/physical_servers_manager.h"
#include "worker/power_checker.h"
#include "worker/server_list_pull.h"
#include "worker/worker.h"

namespace vardel::command {

namespace {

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
[[noreturn]] void endProcess(int status) {
  net::AccessLog::FlushAll();  // the state server's lines still buffered
  flushStandardStreams();
  std::_Exit(status);
}

// The Prometheus listener, when an address is configured. A listener that cannot start is
// logged and the agent goes on without it: its duties matter more than their metrics.
std::unique_ptr<metrics::MetricsServer> startMetrics(const std::string& address,
                                                     int64_t max_connections) {
  metrics::Default().SetBuildInfo(kPackageVersion, kCommit);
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

// SIGTERM and SIGINT stop the agent in order: the orders waiting for their BMC are answered
// 503 "agent stopping, not sent", a running one gets up to its time-out to end and be
// answered (a second signal cuts that short), then the Redfish sessions the drivers hold
// are ended (a BMC keeps only a few, and a session left open holds one until it expires),
// and the process ends as the signal would have.
int g_stop_pipe[2] = {-1, -1};
std::atomic<ServerMode*> g_serving{nullptr};
std::atomic<bool> g_stopping{false};

void onStopSignal(int signo) {
  const auto b = static_cast<unsigned char>(signo);
  const ssize_t n = write(g_stop_pipe[1], &b, 1);
  (void)n;
}

unsigned char readStopSignal() {
  unsigned char signo = 0;
  while (read(g_stop_pipe[0], &signo, 1) < 0 && errno == EINTR) {
  }
  return signo;
}

void stopOnSignal() {
  const unsigned char signo = readStopSignal();
  g_stopping = true;
  if (ServerMode* mode = g_serving.load()) {
    logs::Infof("Stopping on signal %d: answering the orders", static_cast<int>(signo));
    // The second signal; this thread never ends, the process does.
    std::thread([mode] {
      readStopSignal();
      mode->CutStop();
    }).detach();
    mode->StopOrderly();
  }
  const size_t ended = bmc::EndAllRedfishSessions(std::chrono::seconds(5));
  logs::Infof("Stopping on signal %d: ended %d Redfish sessions", static_cast<int>(signo),
              static_cast<int64_t>(ended));
  net::AccessLog::FlushAll();
  flushStandardStreams();
  std::signal(signo, SIG_DFL);
  std::raise(signo);
  std::_Exit(128 + signo);
}

void endSessionsOnStop() {
  if (pipe2(g_stop_pipe, O_CLOEXEC) != 0) return;
  try {
    std::thread(stopOnSignal).detach();
  } catch (const std::system_error&) {
    return;  // the signals keep their default action
  }
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

// The metrics listener as bound: its configured host and the port it got.
std::string boundAddress(const std::string& configured, int port) {
  const size_t colon = configured.rfind(':');
  return (colon == std::string::npos ? std::string() : configured.substr(0, colon)) + ":" +
         std::to_string(port);
}

// SIGHUP reads the configuration again, on a thread of its own: a reload logs and may wait
// on the file, which a signal handler must not.
int g_hangup_pipe[2] = {-1, -1};

void onHangup(int /*signo*/) {
  const unsigned char b = 1;
  const ssize_t n = write(g_hangup_pipe[1], &b, 1);
  (void)n;
}

void reloadOnHangup(ServerMode* mode) {
  if (pipe2(g_hangup_pipe, O_CLOEXEC) != 0) return;
  try {
    std::thread([mode] {
      for (;;) {
        unsigned char b = 0;
        const ssize_t n = read(g_hangup_pipe[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        mode->ReloadConfig();
      }
    }).detach();
  } catch (const std::system_error&) {
    return;  // SIGHUP keeps its default action
  }
  struct sigaction sa {};
  sa.sa_handler = onHangup;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &sa, nullptr);
}

// The health sweep over the registry's servers, and its series on the metrics listener (from
// memory: the store's records, the inventories, the sweep's last pace).
std::shared_ptr<worker::HealthSweep> startHealthSweep(
    const std::shared_ptr<worker::PhysicalServersManager>& manager, int64_t interval_seconds) {
  std::weak_ptr<worker::PhysicalServersManager> weak = manager;
  worker::HealthSweep::Hooks hooks;
  hooks.targets = [weak] {
    auto m = weak.lock();
    return m ? m->SweepTargets() : std::vector<worker::SweepTarget>{};
  };
  hooks.driver = [weak](const std::string& name) -> bmc::BMCManagerPtr {
    auto m = weak.lock();
    return m ? m->PeekManager(name) : nullptr;
  };
  hooks.power_busy = [weak](const std::string& name) {
    auto m = weak.lock();
    return m && m->ReadingInFlight(name);
  };
  auto sweep = std::make_shared<worker::HealthSweep>(manager->Health(), std::move(hooks));
  std::weak_ptr<worker::HealthSweep> weak_sweep = sweep;
  metrics::Default().SetHealthSource([weak, weak_sweep](std::string& out) {
    auto m = weak.lock();
    auto s = weak_sweep.lock();
    if (!m) return;
    const worker::HealthMap health = m->Health()->Snapshot();
    const auto inventories = m->ServerInfoCache();
    const worker::SweepPace pace = s ? s->LastPace() : worker::SweepPace{};
    worker::RenderHealthMetrics(
        {&health, inventories.get(), &pace, s ? s->Period() : std::chrono::milliseconds(0)}, out);
  });
  sweep->SetPeriod(std::chrono::seconds(interval_seconds));
  return sweep;
}

std::string JoinProblems(const std::vector<std::string>& problems) {
  std::string out;
  for (const std::string& p : problems) out += (out.empty() ? "" : "; ") + p;
  return out;
}

}  // namespace

ServerMode::ServerMode(ServerModeOptions options) : options_(std::move(options)) {}

ServerMode::~ServerMode() {
  state_watch_.reset();  // before anything it may touch
  Shutdown();
  if (health_sweep_) health_sweep_->Stop();
  metrics::Default().SetHealthSource(nullptr);
  // The API servers hold the watchdogs too; their loop ends here all the same.
  if (watchdogs_) watchdogs_->Stop();
  for (int fd : {socket_lock_fd_, config_lock_fd_}) {
    if (fd >= 0) close(fd);
  }
}

Error ServerMode::LockInstance() {
  auto [socket_fd, socket_err] = LockSocket(options_.socket_path);
  if (socket_err) return socket_err;
  socket_lock_fd_ = socket_fd;
  auto [config_fd, config_err] = LockConfig(options_.config_path);
  if (config_err) return config_err;
  config_lock_fd_ = config_fd;
  return {};
}

void ServerMode::ReloadConfig() {
  if (!applied_ || !manager_) return;
  logs::Infof("Reload config file %s on SIGHUP", options_.config_path);
  LoadedConfig loaded = LoadServerConfig(options_.config_path, options_.ca_file, options_.cert_file,
                                         options_.key_file);
  for (const std::string& warning : loaded.warnings) {
    logs::Errorf("Config file %s: %s", options_.config_path, warning);
  }
  if (!loaded.problems.empty()) {
    logs::Errorf("Reload config file got error: %s; the running configuration stays",
                 JoinProblems(loaded.problems));
    return;
  }
  const config::Config& now = loaded.cfg;
  config::Config& was = *applied_;
  // What the running agent takes at once.
  if (now.BMCTimeout != was.BMCTimeout) {
    logs::Infof(
        "Reload config file: bmc_timeout is now %d s (was %d s), for BMC drivers built "
        "from now on",
        now.BMCTimeout, was.BMCTimeout);
    manager_->SetBMCTimeout(now.BMCTimeout);
    was.BMCTimeout = now.BMCTimeout;
  }
  if (now.HealthInterval != was.HealthInterval) {
    logs::Infof("Reload config file: health_interval is now %d s (was %d s), from the next sweep",
                now.HealthInterval, was.HealthInterval);
    if (health_sweep_) health_sweep_->SetPeriod(std::chrono::seconds(now.HealthInterval));
    was.HealthInterval = now.HealthInterval;
  }
  if (now.RedfishAuth != was.RedfishAuth) {
    logs::Infof("Reload config file: redfish_auth is now %s (was %s)", now.RedfishAuth,
                was.RedfishAuth);
    bmc::SetDefaultRedfishAuth(bmc::ParseRedfishAuth(now.RedfishAuth).value);
    was.RedfishAuth = now.RedfishAuth;
  }
  if (now.BMCCAFile != was.BMCCAFile) {
    logs::Infof(
        "Reload config file: bmc_ca_file is now \"%s\" (was \"%s\"), for BMC drivers "
        "built from now on",
        now.BMCCAFile, was.BMCCAFile);
    net::SetBmcCAFile(now.BMCCAFile);
    was.BMCCAFile = now.BMCCAFile;
  }
  // Swapped whole for the requests that start from now on: the API's signature check and
  // console relay, the control-plane and install-service clients. Never a value here: the
  // keys and the token are secrets.
  const std::pair<const char*, bool> live[] = {
      {"access_key", now.AccessKey != was.AccessKey},
      {"secret_key", now.SecretKey != was.SecretKey},
      {"vardel_api_host", now.VardelAPIHost != was.VardelAPIHost},
      {"vardel_api_timeout", now.VardelAPITimeout != was.VardelAPITimeout},
      {"netinstall_api_host", now.NetInstallAPI != was.NetInstallAPI},
      {"netinstall_api_timeout", now.NetInstallAPITimeout != was.NetInstallAPITimeout},
      {"netinstall_api_token", now.NetInstallAPIToken != was.NetInstallAPIToken},
      {"vnc_allowed_networks", now.VNCAllowedNetworks != was.VNCAllowedNetworks},
  };
  std::string changed_live;
  for (const auto& [key, changed] : live) {
    if (changed) changed_live += std::string(changed_live.empty() ? "" : ", ") + key;
  }
  was.AccessKey = now.AccessKey;
  was.SecretKey = now.SecretKey;
  was.VardelAPIHost = now.VardelAPIHost;
  was.VardelAPITimeout = now.VardelAPITimeout;
  was.NetInstallAPI = now.NetInstallAPI;
  was.NetInstallAPITimeout = now.NetInstallAPITimeout;
  was.NetInstallAPIToken = now.NetInstallAPIToken;
  was.VNCAllowedNetworks = now.VNCAllowedNetworks;
  if (live_) live_->Set(was);
  if (vardel_api_) vardel_api_->ApplyConfig(was);
  if (net_install_) net_install_->ApplyConfig(was);
  if (!changed_live.empty()) {
    logs::Infof("Reload config file: %s changed, in effect for requests from now on", changed_live);
  }
  for (const std::string& warning : config::ReadableSecretWarnings(was)) {
    logs::Errorf("%s", warning);
  }
  // The rest is held by objects built at the start.
  const std::pair<const char*, bool> restart[] = {
      {"vardel_api_ca_file", now.VardelAPICAFile != was.VardelAPICAFile},
      {"cert_file", now.CertificateFile != was.CertificateFile},
      {"key_file", now.KeyFile != was.KeyFile},
      {"ca_cert_file", now.CACertificateFile != was.CACertificateFile},
      {"metrics_listen", now.MetricsListen != was.MetricsListen},
      {"api_max_connections", now.APIMaxConnections != was.APIMaxConnections},
      {"api_handler_threads", now.APIHandlerThreads != was.APIHandlerThreads},
  };
  for (const auto& [key, changed] : restart) {
    if (changed)
      logs::Infof("Reload config file: %s changed, it takes effect after a restart", key);
  }
}

Error ServerMode::Start() {
  logs::Infof("vardel-agent version: %s", kVersion);
  // Every connection and BMC session takes a descriptor; a low soft limit would starve them.
  if (Error err = RaiseOpenFileLimit()) {
    logs::Infof("Raise the open file limit got error: %v", err);
  }

  LoadedConfig loaded = LoadServerConfig(options_.config_path, options_.ca_file, options_.cert_file,
                                         options_.key_file);
  for (const std::string& warning : loaded.warnings) {
    logs::Errorf("Config file %s: %s", options_.config_path, warning);
  }
  if (!loaded.problems.empty()) {
    Error err(JoinProblems(loaded.problems));
    logs::Errorf("Load config file got error: %v", err);
    return err;
  }
  if (Error err = LockInstance()) {
    logs::Errorf("Start got error: %v", err);
    return err;
  }
  cfg_ = std::make_unique<config::Config>(loaded.cfg);
  applied_ = std::make_unique<config::Config>(loaded.cfg);
  config::Config& cfg = *cfg_;
  bmc::SetDefaultRedfishAuth(bmc::ParseRedfishAuth(cfg.RedfishAuth).value);
  net::SetBmcCAFile(cfg.BMCCAFile);
  for (const std::string& warning : config::ReadableSecretWarnings(cfg)) {
    logs::Errorf("%s", warning);
  }
  metrics_server_ = startMetrics(cfg.MetricsListen, cfg.MetricsMaxConnections);

  const ServerModePeriods& periods = options_.periods;
  auto manager = worker::NewPhysicalServersManager(cfg);
  manager_ = manager;
  auto vardel_api = client::NewVardelAPIClient(cfg);
  auto net_install = netinstall::NewNetInstallAPI(cfg);
  vardel_api_ = vardel_api;
  net_install_ = net_install;
  live_ = std::make_shared<config::LiveConfig>(cfg);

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

  health_sweep_ = startHealthSweep(manager, cfg.HealthInterval);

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
  server_->Live = live_;
  server_->ServerListWorker = list_worker_.get();
  server_->PowerCheckWorker = power_worker_.get();
  server_->ServerManager = manager;
  server_->NetInstall = net_install;
  server_->VardelAPI = vardel_api;
  server_->WatchDogMgr = watchdogs_;
  server_->Options.observer = metrics::Default().HttpObserver("api");
  if (metrics_server_) {
    server_->OtherListeners.push_back(boundAddress(cfg.MetricsListen, metrics_server_->port()));
  }
  startMediaKeeper(manager);
  return Error();
}

// The media inserted and not yet ejected, kept in a small file: an earlier run's are
// ejected at the next chance with the registry's logins.
void ServerMode::startMediaKeeper(const std::shared_ptr<worker::PhysicalServersManager>& manager) {
  // systemd's StateDirectory= (kept across restarts, unlike the runtime directory that
  // holds the packaged socket); else the socket's folder.
  std::string folder;
  if (const char* state = std::getenv("STATE_DIRECTORY"); state != nullptr && *state != '\0') {
    folder = state;
    folder = folder.substr(0, folder.find(':'));
  } else {
    const std::string& socket = options_.socket_path;
    const size_t slash = socket.rfind('/');
    folder = slash == std::string::npos ? "." : socket.substr(0, slash);
  }
  auto ledger = std::make_shared<api::MediaLedger>(folder + "/" + api::kMediaStateFile);
  if (Error err = ledger->Load()) logs::Errorf("Virtual media state not read: %v", err);
  auto factory = [live = live_](const std::string& a, const std::string& u, const std::string& p,
                                const std::string& m) {
    return bmc::NewOrderBMCManager(a, u, p, m, live->Get()->BMCTimeout);
  };
  auto managed = [manager](const std::string& address) -> std::optional<api::BmcLogin> {
    for (const auto& [name, record] : *manager->Servers()) {
      if (record.BMCAddress == address) {
        return api::BmcLogin{record.BMCUsername, record.BMCPassword, record.Manufacturer};
      }
    }
    return std::nullopt;
  };
  auto keeper = std::make_shared<api::MediaKeeper>(ledger, factory, managed, RealWaitClock());
  watchdogs_->SetJobEndHandler([weak = std::weak_ptr(keeper)](const netinstall::JobKindInfo&,
                                                              const std::string& sn,
                                                              const std::string&) {
    if (auto k = weak.lock()) k->JobEnded(sn);
  });
  keeper->Start();
  server_->Media = std::move(keeper);
}

Error ServerMode::Serve() {
  if (!server_) return Error("server mode was not started");
  std::promise<void> stopped;
  Error failure;
  std::thread api_task([this, &stopped, &failure] {
    if (Error err = server_->Start()) {
      logs::Errorf("Start API server got error: %v", err);
      failure = std::move(err);
    }
    stopped.set_value();
  });
  stopped.get_future().wait();
  api_task.join();
  if (failure) {
    logs::Errorf("Server Stopped");
  } else {
    logs::Infof("Server Stopped");
  }
  return failure;
}

void ServerMode::Shutdown() {
  if (server_) server_->Shutdown();
}

void ServerMode::StopOrderly() {
  if (server_) server_->StopOrderly(std::chrono::steady_clock::now() + server_->OrderTimeout());
}

void ServerMode::CutStop() {
  if (server_) server_->CutStop();
}

bool runServer(const std::string& listen_addr, const std::string& config_path,
               const std::string& ca_file, const std::string& cert_file,
               const std::string& key_file, const std::string& socket_path) {
  auto mode = std::make_unique<ServerMode>(ServerModeOptions{
      listen_addr, config_path, ca_file, cert_file, key_file, socket_path, ServerModePeriods{}});
  // Before anything opens a Redfish session.
  endSessionsOnStop();
  if (mode->Start()) return false;  // nothing was started
  reloadOnHangup(mode.get());
  g_serving = mode.get();
  const Error err = mode->Serve();
  // A stop signal's thread ends the process once the orders are answered.
  while (g_stopping) pause();
  // Never destroyed: nothing is torn down (see endProcess). A server that stopped by
  // itself is a failure for a service meant to run for ever.
  (void)mode.release();
  endProcess(err ? kExitFailed : kExitOK);
}

}  // namespace vardel::command
