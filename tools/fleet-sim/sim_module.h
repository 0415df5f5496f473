#pragma once

// The fleet simulator's module registry. A module (simulated BMCs, control plane, install
// service, ...) registers a start function with FLEET_SIM_MODULE; main runs the start
// functions in priority order with one shared SimContext, prints the published endpoints
// and "READY", and serves until it is told to stop. Everything listens on loopback only.
//
//   Error StartBmcs(fleetsim::SimContext& ctx) {
//     auto router = std::make_shared<Router>();
//     ... router->Handle("GET", "/redfish/v1", ...);
//     auto [url, err] = ctx.StartServer(router, {.tls = true});
//     if (err) return err;
//     ctx.Publish("bmc-0", url);
//     ctx.Share("bmcs", Json::array({{{"address", url}, {"username", "admin"}}}));
//     return Error();
//   }
//   FLEET_SIM_MODULE(bmc, fleetsim::kPriorityBmc, StartBmcs)

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "net/http_server.h"
#include "support/x509_gen.h"

namespace vardel::fleetsim {

// Start order: lower first. BMCs exist before the control plane lists them.
inline constexpr int kPriorityBmc = 100;
inline constexpr int kPriorityInstallService = 200;
inline constexpr int kPriorityControlPlane = 300;
inline constexpr int kPriorityLast = 1000;

// "--key=value" options ("--flag" alone means "true"). Keys are given without dashes.
class SimOptions {
 public:
  // Fails on an argument that does not start with "--".
  static Result<SimOptions> Parse(const std::vector<std::string>& args);

  bool Has(const std::string& key) const;
  std::string Str(const std::string& key, const std::string& fallback = "") const;
  Result<int64_t> Int(const std::string& key, int64_t fallback) const;
  // "true"/"false"/"1"/"0"/"yes"/"no".
  Result<bool> Bool(const std::string& key, bool fallback) const;
  // "250ms", "3s", "2m", or a plain number of milliseconds.
  Result<std::chrono::milliseconds> Duration(const std::string& key,
                                             std::chrono::milliseconds fallback) const;
  // Comma-separated list; empty items dropped.
  std::vector<std::string> List(const std::string& key) const;

  void Set(const std::string& key, const std::string& value) { values_[key] = value; }
  const std::map<std::string, std::string>& values() const { return values_; }

 private:
  std::map<std::string, std::string> values_;
};

struct SimServerOptions {
  bool tls = true;
  // With tls: clients must present a certificate signed by the simulator's CA.
  bool require_client_cert = false;
  // Loopback address to bind; port 0 lets the system choose.
  std::string listen = "127.0.0.1:0";
};

class SimContext {
 public:
  SimContext(SimOptions options, std::string state_dir, vardel::testing::CertFiles certs,
             bool access_log);
  ~SimContext();  // stops every server, then runs the stop hooks in reverse order
  SimContext(const SimContext&) = delete;
  SimContext& operator=(const SimContext&) = delete;

  const SimOptions& options() const { return options_; }
  // Directory for files the simulator shares with its users (certificates, endpoints.json).
  const std::string& state_dir() const { return state_dir_; }
  // ca.pem, server.pem / server-key.pem (127.0.0.1, ::1, localhost), client.pem /
  // client-key.pem in the state directory. Clients trust the CA via SSL_CERT_FILE.
  const vardel::testing::CertFiles& certs() const { return certs_; }

  // Starts serving `router` at once and keeps the server until the simulator stops.
  // Returns the base URL, "https://127.0.0.1:PORT" or "http://127.0.0.1:PORT".
  Result<std::string> StartServer(std::shared_ptr<const net::Router> router,
                                  const SimServerOptions& server_options = {});

  // Endpoints are printed as "ENDPOINT <name> <url>" and written to endpoints.json, in
  // publishing order. Publishing a name again replaces its URL.
  void Publish(const std::string& name, const std::string& url);
  std::vector<std::pair<std::string, std::string>> Endpoints() const;

  // Data one module hands to others (for example the BMC list the control plane serves).
  // Safe to use from handlers while serving.
  void Share(const std::string& key, Json value);
  // The value shared under `key`, or null.
  Json Shared(const std::string& key) const;

  // Runs when the simulator stops (servers are already stopped then).
  void OnStop(std::function<void()> hook);

 private:
  SimOptions options_;
  std::string state_dir_;
  vardel::testing::CertFiles certs_;
  bool access_log_;

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> endpoints_;
  std::map<std::string, Json> shared_;
  std::vector<std::function<void()>> stop_hooks_;
  std::vector<std::unique_ptr<net::HttpServer>> servers_;
};

using StartFn = std::function<Error(SimContext&)>;

struct ModuleInfo {
  std::string name;
  int priority = kPriorityLast;
  StartFn start;
};

// Called through FLEET_SIM_MODULE during static initialisation.
bool RegisterModule(std::string name, int priority, StartFn start);
// Registered modules sorted by priority, then name.
std::vector<ModuleInfo> Modules();

// "fleet-sim NAME args..." runs a registered subcommand instead of the simulator; its
// return value is the exit status.
using SubcommandFn = std::function<int(const std::vector<std::string>& args)>;
struct SubcommandInfo {
  std::string name;
  std::string summary;
  SubcommandFn run;
};
bool RegisterSubcommand(std::string name, std::string summary, SubcommandFn run);
std::vector<SubcommandInfo> Subcommands();

}  // namespace vardel::fleetsim

#define FLEET_SIM_MODULE(name, priority, start_fn)                \
  [[maybe_unused]] static const bool fleet_sim_module_##name##_ = \
      ::vardel::fleetsim::RegisterModule(#name, (priority), (start_fn))

#define FLEET_SIM_SUBCOMMAND(name, summary, run_fn)                   \
  [[maybe_unused]] static const bool fleet_sim_subcommand_##name##_ = \
      ::vardel::fleetsim::RegisterSubcommand(#name, (summary), (run_fn))
