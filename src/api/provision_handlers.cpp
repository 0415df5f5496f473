// Provisioning routes of the remote API: network install, disk discard and image capture.
// The agent only prepares the job at the install service, starts following it, and boots
// the server from the network once; the order is fixed so that the job exists before the
// server asks for it.

#include <functional>
#include <string>

#include "api/provision.h"
#include "api/response.h"
#include "api/server.h"
#include "logs/logs.h"
#include "netinstall/netinstall_api.h"
#include "netinstall/watchdog.h"
#include "worker/physical_servers_manager.h"

namespace vardel::api {

struct Server::ProvisionSteps {
  const char* prepare_line;
  std::function<Error()> prepare;
  const char* prepare_failure;  // "%v" is the install service's error
  // Starts the watch for a managed server's name; empty for jobs that are not watched.
  std::function<void(netinstall::WatchDogManager&, const std::string& name)> watch;
  const char* success_line;
};

void Server::DoNetInstall(const ServerRequest& req, ServerResponse& res) {
  NetInstallRequest request;
  if (DecodeRequest(req.body, &request)) {
    ResponseError(res, kInvalidRequestParameter);
    return;
  }
  if (Error err = request.Validate()) {
    ResponseError(res, "%v", err);
    return;
  }
  const netinstall::NetInstallParameter parameter = ToParameter(request);
  provision(res,
            {"Prepare net install ...", [&] { return NetInstall->PrepareNetInstall(parameter); },
             "Prepare net install configuration got error: %v",
             [&](netinstall::WatchDogManager& m, const std::string& name) {
               m.WatchNetInstall(name, request.SerialNumber);
             },
             "Prepare net install success"},
            request.BMC, request.SerialNumber, request.RestartMode);
}

void Server::DoNetDiscard(const ServerRequest& req, ServerResponse& res) {
  NetDiscardRequest request;
  if (DecodeRequest(req.body, &request)) {
    ResponseError(res, kInvalidRequestParameter);
    return;
  }
  if (Error err = request.Validate()) {
    ResponseError(res, "%v", err);
    return;
  }
  const netinstall::NetDiscardParameter parameter = ToParameter(request);
  provision(res,
            {"Prepare net discard ...", [&] { return NetInstall->PrepareNetDiscard(parameter); },
             "Prepare net discard configuration got error: %v",
             [&](netinstall::WatchDogManager& m, const std::string& name) {
               m.WatchNetDiscard(name, request.SerialNumber);
             },
             "Prepare net discard success"},
            request.BMC, request.SerialNumber, request.RestartMode);
}

void Server::DoCreateImage(const ServerRequest& req, ServerResponse& res) {
  CreateImageRequest request;
  if (DecodeRequest(req.body, &request)) {
    ResponseError(res, kInvalidRequestParameter);
    return;
  }
  if (Error err = request.Validate()) {
    ResponseError(res, "%v", err);
    return;
  }
  const netinstall::NetCreateImageParameter parameter = ToParameter(request);
  // Image captures are not watched.
  provision(
      res,
      {"Prepare net create image...", [&] { return NetInstall->PrepareCreateImage(parameter); },
       "Prepare net create image configuration got error: %v", nullptr,
       "Prepare net create image success"},
      request.BMC, request.SerialNumber, request.RestartMode);
}

// Steps that succeeded are not undone when a later one fails: the job stays registered and
// the watch active.
void Server::provision(ServerResponse& res, const ProvisionSteps& steps,
                       PhysicalServerParameter& bmc, const std::string& serial_number,
                       const std::string& restart_mode) {
  logs::Infof(steps.prepare_line);
  if (Error err = steps.prepare()) {
    logs::Errorf(steps.prepare_failure, err);
    ResponseError(res, steps.prepare_failure, err);
    return;
  }
  // Only a server whose inventory the registry holds can be found by its serial number.
  if (steps.watch && WatchDogMgr && ServerManager) {
    auto [name, found] = ServerManager->FindServerNameBySerialNumber(serial_number);
    if (found) steps.watch(*WatchDogMgr, name);
  }
  logs::Infof(steps.success_line);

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
    ResponseError(res, "Get server power state got error: %v", err);
    return;
  }
  if (on) {
    logs::Infof("Server %s is already power on", bmc.Address);
    if (Error e = driver->RestartFromPxe(restart_mode)) {
      logs::Errorf("Restart server from PXE got error: %v", e);
      ResponseError(res, "Restart server from PXE got error: %v", e);
      return;
    }
    logs::Infof("Restart physical server using %s success", restart_mode);
  } else {
    logs::Infof("Server %s is power off", bmc.Address);
    if (Error e = driver->StartFromPxe(restart_mode)) {
      logs::Errorf("Start server from PXE got error: %v", e);
      ResponseError(res, "Start server from PXE got error: %v", e);
      return;
    }
    logs::Infof("Start physical server using %s success", restart_mode);
  }
  ResponseOK(res, "Success");
}

}  // namespace vardel::api
