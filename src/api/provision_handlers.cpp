// Provisioning routes of the remote API: network install, disk discard and image capture.
// The agent only prepares the job at the install service, starts following it, and boots
// the server from the network once; the order is fixed so that the job exists before the
// server asks for it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "api/image_url.h"
#include "api/media_keeper.h"
#include "api/provision.h"
#include "api/response.h"
#include "api/server.h"
#include "logs/logs.h"
#include "netinstall/job_kinds.h"
#include "netinstall/netinstall_api.h"
#include "netinstall/watchdog.h"
#include "worker/physical_servers_manager.h"

namespace vardel::api {

namespace {

std::optional<ProvisionMedia> MediaOf(const NetInstallRequest& r) {
  if (!r.VirtualMedia) return std::nullopt;
  return ProvisionMedia{r.MediaURL, r.MediaUsername, r.MediaPassword, ""};
}
template <class Request>
std::optional<ProvisionMedia> MediaOf(const Request& /*r*/) {
  return std::nullopt;
}

}  // namespace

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
  std::optional<ProvisionMedia> media = MediaOf(request);
  auto ask = [&]() -> Error {
    if constexpr (std::is_same_v<Parameter, netinstall::NetInstallParameter>) {
      if (media) return NetInstall->PrepareNetInstall(parameter, &media->service_url);
    }
    return std::invoke(prepare, *NetInstall, parameter);
  };
  provision(res, netinstall::KindInfo(kind), ask, request.BMC, request.SerialNumber,
            request.RestartMode, action, req.remote_addr, media ? &*media : nullptr);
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
                       const char* action, const std::string& caller, ProvisionMedia* media) {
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

  if (media != nullptr) {
    if (Error e = bootFromMedia(*driver, bmc, *media, serial_number, restart_mode)) {
      logs::Errorf("Boot server from virtual media got error: %v", e);
      audit.err = e;
      ResponseError(res, "Boot server from virtual media got error: %v", e);
      return;
    }
    logs::Infof("Restart physical server from virtual media using %s success", restart_mode);
    ResponseOK(res, "Success");
    return;
  }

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

Error Server::bootFromMedia(bmc::BMCManager& driver, const PhysicalServerParameter& bmc,
                            const ProvisionMedia& media, const std::string& job,
                            const std::string& restart_mode) {
  const std::string& text = media.url.empty() ? media.service_url : media.url;
  if (text.empty())
    return Error("no image URL: neither the order nor the install service named one");
  auto [url, bad] = ParseImageUrl(text);
  if (bad) return bad;
  bmc::MediaImage image{url.url, url.username, url.password};
  if (!media.username.empty() || !media.password.empty()) {
    image.username = media.username;
    image.password = media.password;
  }
  if (Error err = checkImage(url, !image.username.empty() || !image.password.empty())) return err;
  std::string slot;
  if (Error err = insertMedia(driver, bmc, image, job, &slot)) return err;
  if (Error err = driver.RestartFromCD(restart_mode)) {
    (void)mediaKeeper().Eject(driver, bmc.Address, {slot});
    return err;
  }
  return Error();
}

}  // namespace vardel::api
