// The "control-plane" module: a simulated control plane that lists the simulated BMCs as
// the agent's managed servers and records every report (see control_plane_service.h).
//
// Options:
//   --access-key=K   the key pair the agent signs with (its access_key / secret_key);
//   --secret-key=S   defaults "fleet-sim-access-key" / "fleet-sim-secret-key"
//   --cp-servers=F   a JSON file with the server list to serve instead of the BMCs
//
// Publishes "control-plane" (https://127.0.0.1:PORT; the agent's vardel_api_host is the
// host:port part) and shares "control-plane": {"url", "host", "access_key", "secret_key"}.
// On stop, what it received is written to control-plane-received.json in the state dir.
//
// By hand, with the URL printed as ENDPOINT control-plane:
//   curl --cacert $STATE/ca.pem $URL/sim/received
//   curl --cacert $STATE/ca.pem "$URL/sim/received?kind=power&since=10"
//   curl --cacert $STATE/ca.pem -d '[]' $URL/sim/servers
//   curl --cacert $STATE/ca.pem -d '{"path":"/api/agent/power","status":503}' $URL/sim/fail
//   curl --cacert $STATE/ca.pem -d '{"mode":"hang"}' $URL/sim/outage

#include <fstream>
#include <memory>
#include <sstream>

#include "control_plane_service.h"
#include "sim_module.h"

namespace vardel::fleetsim {
namespace {

Error StartControlPlane(SimContext& ctx) {
  const SimOptions& opts = ctx.options();
  const std::string access_key = opts.Str("access-key", kDefaultAccessKey);
  const std::string secret_key = opts.Str("secret-key", kDefaultSecretKey);
  if (access_key.empty() || secret_key.empty()) {
    return Error("--access-key and --secret-key must not be empty");
  }

  std::shared_ptr<Json> fixed_list;
  if (std::string file = opts.Str("cp-servers"); !file.empty()) {
    std::ifstream in(file);
    if (!in) return Error("open " + file + ": cannot read");
    std::stringstream text;
    text << in.rdbuf();
    auto [list, err] = JsonParse(text.str());
    if (err) return Error("parse " + file + ": " + err.message());
    if (!list.is_array()) return Error("parse " + file + ": a JSON array is expected");
    fixed_list = std::make_shared<Json>(list);
  }

  SimContext* context = &ctx;
  auto cp = std::make_shared<ControlPlane>(access_key, secret_key, [context, fixed_list] {
    if (fixed_list) return *fixed_list;
    return ServersFromBmcs(context->Shared("bmcs"));
  });
  auto router = std::make_shared<net::Router>();
  ControlPlane::RegisterRoutes(*router, cp);
  auto [url, err] = ctx.StartServer(router);
  if (err) return err;

  ctx.Publish("control-plane", url);
  std::string host = url.substr(url.find("://") + 3);
  ctx.Share(
      "control-plane",
      Json{{"url", url}, {"host", host}, {"access_key", access_key}, {"secret_key", secret_key}});
  const std::string dump = ctx.state_dir() + "/control-plane-received.json";
  ctx.OnStop([cp, dump] {
    std::ofstream out(dump, std::ios::trunc);
    out << JsonMarshal(cp->Received("", 0), 4) << "\n";
  });
  return Error();
}

}  // namespace

FLEET_SIM_MODULE(control_plane, kPriorityControlPlane, StartControlPlane);

}  // namespace vardel::fleetsim
