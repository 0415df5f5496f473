#pragma once

// Server mode's assembly: every long-lived object built once, the background work started
// in a fixed order, and the remote API served. `runServer` runs it with the agent's own
// periods for the life of the process; the end-to-end tests run it in their own process
// with shorter ones.

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "netinstall/watchdog.h"

namespace vardel::config {
class Config;
class LiveConfig;
}  // namespace vardel::config
namespace vardel::metrics {
class MetricsServer;
}
namespace vardel::api {
class Server;
class StateServer;
}  // namespace vardel::api
namespace vardel::client {
class VardelAPIClient;
}
namespace vardel::netinstall {
class NetInstallAPI;
}
namespace vardel::worker {
class Worker;
class PhysicalServersManager;
class HealthSweep;
}  // namespace vardel::worker

namespace vardel::command {

class StateSocketWatch;

// How often the duties run.
struct ServerModePeriods {
  std::chrono::milliseconds health = std::chrono::seconds(60);
  std::chrono::milliseconds server_list = std::chrono::hours(24);
  std::chrono::milliseconds power_check = std::chrono::seconds(60);
  // How often the state socket's path is looked at (a removed socket is made again).
  std::chrono::milliseconds state_socket_check = std::chrono::seconds(5);
  // The watchdogs' pass and poll intervals.
  netinstall::WatchDogOptions watchdog;
};

struct ServerModeOptions {
  std::string listen_addr;
  std::string config_path;
  // -ca, -cert and -key (the certificate and key only as a pair); empty: the file's.
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  std::string socket_path;
  ServerModePeriods periods;
};

class ServerMode {
 public:
  explicit ServerMode(ServerModeOptions options);
  // Stops what Start started, the remote API first, and waits for each part.
  ~ServerMode();
  ServerMode(const ServerMode&) = delete;
  ServerMode& operator=(const ServerMode&) = delete;

  // Loads the configuration and builds and starts everything up to the state server. An
  // unusable configuration, or another agent holding the socket's or the configuration's
  // lock, is logged and returned; nothing is started then.
  Error Start();
  // Serves the remote API from a task of its own until it stops, which is logged; the
  // server's error when it failed.
  Error Serve();
  // Reads the configuration again (SIGHUP): applies what can change while running and logs
  // what needs a restart. A configuration with problems changes nothing.
  void ReloadConfig();
  // Makes Serve return; callable from any thread.
  void Shutdown();
  // The orderly stop (a stop signal): the API answers the orders waiting "agent stopping,
  // not sent" and lets a running one end within its time-out; blocks until then. CutStop
  // (the second signal) ends that wait.
  void StopOrderly();
  void CutStop();

 private:
  // Takes the socket's and the configuration's locks.
  Error LockInstance();
  // The virtual-media keeper, its state file beside the state socket, and the watchdogs'
  // job ends that eject a provisioning job's media.
  void startMediaKeeper(const std::shared_ptr<worker::PhysicalServersManager>& manager);

  ServerModeOptions options_;
  std::unique_ptr<config::Config> cfg_;
  // The configuration as last applied, for the next reload to compare with.
  std::unique_ptr<config::Config> applied_;
  // The instance locks (see instance_lock.h), held for the life of the process.
  int socket_lock_fd_ = -1;
  int config_lock_fd_ = -1;
  std::shared_ptr<worker::PhysicalServersManager> manager_;
  // What a reload changes in place: the API's per-request configuration and both clients.
  std::shared_ptr<config::LiveConfig> live_;
  std::shared_ptr<client::VardelAPIClient> vardel_api_;
  std::shared_ptr<netinstall::NetInstallAPI> net_install_;
  std::unique_ptr<metrics::MetricsServer> metrics_server_;
  std::shared_ptr<netinstall::WatchDogManager> watchdogs_;
  std::unique_ptr<worker::Worker> health_worker_;
  std::unique_ptr<worker::Worker> list_worker_;
  std::unique_ptr<worker::Worker> power_worker_;
  std::shared_ptr<worker::HealthSweep> health_sweep_;
  std::unique_ptr<api::StateServer> state_server_;
  std::unique_ptr<StateSocketWatch> state_watch_;  // replaces state_server_ when its socket goes
  std::unique_ptr<api::Server> server_;
};

}  // namespace vardel::command
