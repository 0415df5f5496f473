// One HTTP request through the server's parsing and routing to an answer, on the remote
// API's route table or the state server's (the first byte picks). The services the
// handlers call are placed on 127.0.0.1:1, where nothing listens, so every call fails at
// once and nothing leaves the machine; the registry stays empty.

#include <memory>

#include "api/server.h"
#include "api/state_server.h"
#include "client/vardel_api_client.h"
#include "config/config.h"
#include "fuzz_util.h"
#include "net/http_wire.h"
#include "netinstall/netinstall_api.h"
#include "worker/physical_servers_manager.h"
#include "worker/server_list_pull.h"

namespace {

using namespace vardel;

struct Routers {
  config::Config cfg;
  std::shared_ptr<worker::PhysicalServersManager> manager;
  api::Server api;
  api::StateServer state;
  net::Router api_router;
  net::Router state_router;

  Routers() {
    cfg.AccessKey = "fuzz-ak";
    cfg.SecretKey = "fuzz-sk";
    cfg.NetInstallAPIToken = "fuzz-token";
    cfg.VardelAPIHost = "127.0.0.1:1";
    cfg.NetInstallAPI = "http://127.0.0.1:1";
    cfg.BMCTimeout = cfg.VardelAPITimeout = cfg.NetInstallAPITimeout = 1;
    // Never called: servers come only from the control plane, which is unreachable.
    manager = worker::NewPhysicalServersManager(
        cfg,
        [](const std::string&, const std::string&, const std::string&, const std::string&,
           int64_t) -> bmc::BMCManagerPtr { return nullptr; });
    auto vardel_api = client::NewVardelAPIClient(cfg);
    auto net_install = netinstall::NewNetInstallAPI(cfg);
    api.Config = &cfg;
    api.ServerManager = manager;
    api.VardelAPI = vardel_api;
    api.NetInstall = net_install;
    api.Clock = [] { return SysTime(std::chrono::seconds(1700000000)); };
    api.BuildRoutes(api_router);
    state.ServerManager = manager;
    state.VardelAPI = vardel_api;
    state.NetInstallAPI = net_install;
    state.ServerListHandler = worker::NewServerListPullHandler(vardel_api, manager);
    state.BuildRoutes(state_router);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Routers* routers = new Routers();  // lives for the whole run
  if (size == 0) return 0;
  const bool api = data[0] % 2 == 0;
  const net::Router& router = api ? routers->api_router : routers->state_router;
  // The limits each server runs with.
  static const net::HttpServerOptions api_options = api::ApiServerOptions();
  (void)net::HandleRawRequest(fuzz::AsText(data + 1, size - 1), router,
                              api ? api_options : net::HttpServerOptions{});
  return 0;
}
