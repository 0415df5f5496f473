// The "install-service" module: a simulated install service (see install_service.h for its
// routes).
//
// Options:
//   --install-token=T         bearer token the service accepts (default
//                             "fleet-sim-install-token"; the agent's netinstall_api_token)
//   --install-tls=false       serve plain HTTP instead of HTTPS
//   --install-sequence=A,B    statuses every new install job walks through, one per query
//   --discard-sequence=A,B    the same for discard jobs
//   --image-sequence=A,B      the same for image jobs
//
// Publishes "install-service" (the agent's netinstall_api_host) and shares
// "install-service": {"url", "token"}.
//
// By hand, with the URL printed as ENDPOINT install-service:
//   curl --cacert $STATE/ca.pem $URL/sim/install/jobs
//   curl --cacert $STATE/ca.pem -d '{"sn":"SN1","status":"Installing"}' $URL/sim/install/jobs
//   curl --cacert $STATE/ca.pem -d '{"sn":"SN1","sequence":["Finished"]}' $URL/sim/install/jobs
//   curl --cacert $STATE/ca.pem -d '{"status":500,"count":3}' $URL/sim/install/fail

#include <memory>

#include "install_service.h"
#include "sim_module.h"

namespace vardel::fleetsim {
namespace {

Error StartInstallService(SimContext& ctx) {
  const SimOptions& opts = ctx.options();
  auto [tls, tls_err] = opts.Bool("install-tls", true);
  if (tls_err) return tls_err;
  const std::string token = opts.Str("install-token", kDefaultInstallToken);
  if (token.empty()) return Error("--install-token must not be empty");

  auto service = std::make_shared<InstallService>(token);
  service->SetDefaultSequence("install", opts.List("install-sequence"));
  service->SetDefaultSequence("discard", opts.List("discard-sequence"));
  service->SetDefaultSequence("image", opts.List("image-sequence"));

  auto router = std::make_shared<net::Router>();
  InstallService::RegisterRoutes(*router, service);
  SimServerOptions server_options;
  server_options.tls = tls;
  auto [url, err] = ctx.StartServer(router, server_options);
  if (err) return err;
  ctx.Publish("install-service", url);
  ctx.Share("install-service", Json{{"url", url}, {"token", token}});
  return Error();
}

}  // namespace

FLEET_SIM_MODULE(install_service, kPriorityInstallService, StartInstallService);

}  // namespace vardel::fleetsim
