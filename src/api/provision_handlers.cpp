// Provisioning routes of the remote API: network install, disk discard and image capture.
// The agent only prepares the job at the install service, starts following it, and boots
// the server from the network once; the order is fixed so that the job exists before the
// server asks for it.

#include <chrono>
#include <functional>
#include <string>

#include "api/provision.h"
#include "api/response.h"
#include "api/server.h"
#include "logs/logs.h"
#include "netinstall/job_kinds.h"
#include "netinstall/netinstall_api.h"
#include "netinstall/watchdog.h"
#include "worker/physical_servers_manager.h"

namespace vardel::api {

// Decodes and checks the kind's request, then runs the shared sequence with the install
// service's prepare call for that kind.
template <class Request, class Parameter>
void Server::provisionRoute(netinstall::JobKind kind, const char* action,
                            Error (netinstall::NetInstallAPI::*prepare)(const Parameter&),
                            const net::ServerRequest& req, net::ServerResponse& res) {
  Request request;
  if (DecodeRequest(req.body, &request)) {
    ResponseError(res, kInvalidRequestParameter);
    return;
  }
  if (Error err = request.Validate()) {
    ResponseError(res, "%v", err);
    return;
  }
  const Parameter parameter = ToParameter(request);
  provision(
      res, netinstall::KindInfo(kind), [&] { return std::invoke(prepare, *NetInstall, parameter); },
      request.BMC, request.SerialNumber, request.RestartMode, action, req.remote_addr);
}

void Server::DoNetInstall(const net::ServerRequest& req, net::ServerResponse& res) {
  provisionRoute<NetInstallRequest>(netinstall::JobKind::Install, "network install",
                                    &netinstall::NetInstallAPI::PrepareNetInstall, req, res);
}

void Server::DoNetDiscard(const net::ServerRequest& req, net::ServerResponse& res) {
  provisionRoute<NetDiscardRequest>(netinstall::JobKind::Discard, "discard",
                                    &netinstall::NetInstallAPI::PrepareNetDiscard, req, res);
}

void Server::DoCreateImage(const net::ServerRequest& req, net::ServerResponse& res) {
  provisionRoute<CreateImageRequest>(netinstall::JobKind::CreateImage, "create image",
                                     &netinstall::NetInstallAPI::PrepareCreateImage, req, res);
}

// Steps that succeeded are not undone when a later one fails: the job stays registered and
// the watch active.
void Server::provision(net::ServerResponse& res, const netinstall::JobKindInfo& kind,
                       const std::function<Error()>& prepare, PhysicalServerParameter& bmc,
                       const std::string& serial_number, const std::string& restart_mode,
                       const char* action, const std::string& caller) {
  // One audit line however the order ends.
  struct Audit {
    const Server& server;
    const char* action;
    std::string address;
    const std::string& caller;
    std::chrono::steady_clock::time_point started;
    Error err;
    ~Audit() { server.auditOrder(action, address, caller, err, started); }
  } audit{*this, action, bmc.Address, caller, std::chrono::steady_clock::now(), Error()};
  // The whole order holds the server's turn: a second one for the same BMC neither
  // replaces this job at the install service nor boots the server in the middle of it.
  auto [turn, busy] = takeOrderTurn(bmc.Address);
  if (busy) {
    logs::Errorf("%v", busy);
    audit.err = busy;
    refuseOrder(res, "%v", busy);
    return;
  }
  logs::Infof(kind.prepare_line);
  if (Error err = prepare()) {
    logs::Errorf(kind.prepare_failure, err);
    audit.err = err;
    ResponseError(res, kind.prepare_failure, err);
    return;
  }
  // Only a server whose inventory the registry holds can be found by its serial number.
  if (kind.watched && WatchDogMgr && ServerManager) {
    auto [name, found] = ServerManager->FindServerNameBySerialNumber(serial_number);
    if (found) WatchDogMgr->Watch(kind, name, serial_number);
  }
  logs::Infof(kind.prepared_line);

  logs::Infof("Restart physical server using %s", restart_mode);
  // One driver serves both the power reading and the boot: building a Redfish driver asks
  // the BMC once, so a second driver would cost another round trip (and another time-out
  // on a BMC that hangs).
  bmc::BMCManagerPtr driver = getManager(bmc);
  struct CloseOnExit {
    bmc::BMCManagerPtr& d;
    ~CloseOnExit() { (void)d->Close(); }
  } close_on_exit{driver};

  auto [on, err] = isServerPowerOn(*driver);
  if (err) {
    logs::Errorf("Get server power state got error: %v", err);
    audit.err = err;
    ResponseError(res, "Get server power state got error: %v", err);
    return;
  }
  if (on) {
    logs::Infof("Server %s is already power on", bmc.Address);
    if (Error e = driver->RestartFromPxe(restart_mode)) {
      logs::Errorf("Restart server from PXE got error: %v", e);
      audit.err = e;
      ResponseError(res, "Restart server from PXE got error: %v", e);
      return;
    }
    logs::Infof("Restart physical server using %s success", restart_mode);
  } else {
    logs::Infof("Server %s is power off", bmc.Address);
    if (Error e = driver->StartFromPxe(restart_mode)) {
      logs::Errorf("Start server from PXE got error: %v", e);
      audit.err = e;
      ResponseError(res, "Start server from PXE got error: %v", e);
      return;
    }
    logs::Infof("Start physical server using %s success", restart_mode);
  }
  ResponseOK(res, "Success");
}

}  // namespace vardel::api
