// One HTTP request through the server's parsing and routing to an answer, on the remote
// API's route table or the state server's (the first byte picks). The services the
// handlers call are placed on 127.0.0.1:1, where nothing listens, so every call fails at
// once and nothing leaves the machine; the registry stays empty.
//
// The answer must be one a client can read: a status from the set the two servers give,
// encoded as an HTTP/1.x answer with that status and a Content-Length its body matches, and
// a 200 only for a route of the table.

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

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

constexpr char kTarget[] = "http_request";

// 0: the bytes ended before a whole request; 101 never comes (the console route wants a
// signature made with the secret key).
const std::set<int> kStatuses = {0, 200, 400, 403, 404, 413, 431, 500, 503};

// "METHOD /path" of the request line, the path decoded as the router sees it; empty when
// there is no such line.
std::string RouteOf(std::string_view bytes) {
  const size_t eol = bytes.find("\r\n");
  const std::string_view line = bytes.substr(0, eol);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return "";
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  target = target.substr(0, target.find('?'));
  bool ok = true;
  std::string path = net::DecodeRequestPath(target, &ok);
  return ok ? std::string(line.substr(0, sp1)) + " " + path : "";
}

void CheckAnswer(std::string_view request, const net::WireAnswer& answer, const net::Router& router) {
  if (!kStatuses.count(answer.status)) {
    fuzz::Fail(kTarget, "status outside the expected set: " + std::to_string(answer.status));
  }
  if (answer.bytes.empty()) {
    // The bare refusals a connection writes itself, or no answer at all.
    if (answer.status == 200 || answer.status == 403 || answer.status == 404) {
      fuzz::Fail(kTarget, "a handler's status without an answer: " + std::to_string(answer.status));
    }
    return;
  }
  const std::string status_line = " " + std::to_string(answer.status) + " ";
  if ((answer.bytes.rfind("HTTP/1.1", 0) != 0 && answer.bytes.rfind("HTTP/1.0", 0) != 0) ||
      answer.bytes.compare(8, status_line.size(), status_line) != 0) {
    fuzz::Fail(kTarget, "answer does not start with its status line: " + answer.bytes);
  }
  const size_t head_end = answer.bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) fuzz::Fail(kTarget, "answer head never ends");
  const std::string head = answer.bytes.substr(0, head_end + 2);
  const size_t length_at = head.find("\r\nContent-Length: ");
  if (length_at == std::string::npos) fuzz::Fail(kTarget, "answer without Content-Length");
  const size_t length = std::stoul(head.substr(length_at + 18));
  const size_t body = answer.bytes.size() - head_end - 4;
  const bool head_request = request.rfind("HEAD ", 0) == 0;
  if (body != (head_request ? 0 : length)) {
    fuzz::Fail(kTarget, "body of " + std::to_string(body) + " bytes under Content-Length " +
                            std::to_string(length));
  }
  if (answer.status == 200) {
    const std::vector<std::string> routes = router.Routes();
    const std::string route = RouteOf(request);
    if (std::find(routes.begin(), routes.end(), route) == routes.end()) {
      fuzz::Fail(kTarget, "200 for a route not in the table: " + route);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Routers* routers = new Routers();  // lives for the whole run
  if (size == 0) return 0;
  const bool api = data[0] % 2 == 0;
  const net::Router& router = api ? routers->api_router : routers->state_router;
  // The limits each server runs with.
  static const net::HttpServerOptions api_options = api::ApiServerOptions();
  const std::string_view request = fuzz::AsText(data + 1, size - 1);
  CheckAnswer(request, net::HandleRawRequest(request, router, api ? api_options : net::HttpServerOptions{}),
              router);
  return 0;
}
