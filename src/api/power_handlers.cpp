// Power and inventory routes of the remote API. Every route that talks to a BMC builds a
// driver of its own from the request's parameters; the registry's drivers are never used,
// so these routes work for any reachable BMC, managed here or not. The nudges only poke the
// agent's background work and answer before it runs.

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "api/power.h"
#include "api/response.h"
#include "api/server.h"
#include "config/config.h"
#include "logs/logs.h"
#include "worker/physical_servers_manager.h"
#include "worker/worker.h"

namespace vardel::api {

namespace {

// Closes a per-request driver when the request ends, whichever way it ends.
class DriverScope {
 public:
  explicit DriverScope(bmc::BMCManagerPtr driver) : driver_(std::move(driver)) {}
  ~DriverScope() {
    if (driver_) (void)driver_->Close();
  }
  DriverScope(const DriverScope&) = delete;
  DriverScope& operator=(const DriverScope&) = delete;
  bmc::BMCManager& operator*() const { return *driver_; }
  bmc::BMCManager* operator->() const { return driver_.get(); }

 private:
  bmc::BMCManagerPtr driver_;
};

}  // namespace

// One row of the power table.
struct Server::PowerAction {
  // PXE and CD restarts refuse unknown modes before the BMC is contacted; the plain restart
  // hands the mode over as received; on, off and shutdown ignore it.
  bool check_mode;
  std::function<Error(bmc::BMCManager&, const std::string& mode)> act;
  const char* failure;  // "%v" is the driver's error
  const char* name;     // for the audit line
};

void Server::auditOrder(const char* action, const std::string& address, const std::string& caller,
                        const Error& err, std::chrono::steady_clock::time_point started) const {
  auditOrder(ServerManager.get(), action, address, caller, err, started);
}

void Server::auditOrder(worker::PhysicalServersManager* manager, const char* action,
                        const std::string& address, const std::string& caller, const Error& err,
                        std::chrono::steady_clock::time_point started) {
  std::string server = "-";
  if (manager != nullptr) {
    auto [name, found] = manager->GetPhysicalServerNameByAddress(address);
    if (found) server = name;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  logs::Infof("Order %s of server %s (BMC %s) from %s: %s in %d ms", action, server, address,
              caller, err ? "failed: " + err.message() : std::string("done"),
              static_cast<int64_t>(ms));
}

bmc::BMCManagerPtr Server::getManager(PhysicalServerParameter& bmc) const {
  bmc.FillDefaults();
  return NewBMCManager(bmc.Address, bmc.Username, bmc.Password, bmc.Manufacturer,
                       liveConfig()->BMCTimeout);
}

std::chrono::milliseconds Server::OrderTimeout() const {
  // The order's own time-out: the BMC's (30 s where none is configured, as the drivers do).
  constexpr int64_t kDefaultSeconds = 30;
  if (OrderWait.count() > 0) return OrderWait;
  const int64_t seconds =
      Config != nullptr && Config->BMCTimeout > 0 ? Config->BMCTimeout : kDefaultSeconds;
  return std::chrono::seconds(seconds);
}

Result<OrderQueue::Turn> Server::takeOrderTurn(const std::string& address) {
  return orders_.Take(address, OrderTimeout());
}

void Server::refuseOrder(net::ServerResponse& res, const char* failure, const Error& why) {
  const std::string message = why.message() == OrderQueue::kStopping
                                  ? std::string(OrderQueue::kStopping)
                                  : Sprintf(failure, why);
  WriteIndentedJson(res, 503, ToJson(NewErrorResponse(message)));
}

Result<bool> Server::isServerPowerOn(const PhysicalServerParameter& bmc) {
  PhysicalServerParameter params = bmc;
  DriverScope driver(getManager(params));
  return isServerPowerOn(*driver);
}

Result<bool> Server::isServerPowerOn(bmc::BMCManager& driver) {
  auto [info, err] = driver.CollectServerBasicInfo();
  if (err) return {false, err};
  if (!info) return {false, Error("no inventory")};
  // A system that is powering on takes a restart: many controllers refuse an "On" reset
  // until it has settled.
  return {info->PowerState == bmc::kPowerOn || info->PowerState == "PoweringOn", Error()};
}

std::optional<bmc::ServerInfo> Server::getServerInfoFromCache(const PhysicalServerParameter& bmc) {
  if (!ServerManager) return std::nullopt;
  auto [name, found] = ServerManager->GetPhysicalServerNameByAddress(bmc.Address);
  if (!found) return std::nullopt;
  return ServerManager->GetServerInfo(name);
}

// Runs on the I/O thread: a request that cannot be carried out is refused there, and only
// the BMC call goes to the handler pool.
void Server::changePowerState(const net::ServerRequest& req, net::ServerResponse& res,
                              const PowerAction& action) {
  ChangePowerStateRequest request;
  if (DecodeRequest(req.body, &request)) {
    ResponseError(res, kInvalidRequestParameter);
    return;
  }
  if (action.check_mode) {
    if (Error err = request.CheckRestartMode()) {
      ResponseError(res, "%v", err);
      return;
    }
  }
  const auto started = std::chrono::steady_clock::now();
  res.continue_on_pool = [this, request = std::move(request), action, started,
                          caller = req.remote_addr](net::ServerResponse& r) mutable {
    auto [turn, busy] = takeOrderTurn(request.BMC.Address);
    if (busy) {
      auditOrder(action.name, request.BMC.Address, caller, busy, started);
      refuseOrder(r, action.failure, busy);
      return;
    }
    DriverScope driver(getManager(request.BMC));
    Error err = action.act(*driver, request.RestartMode);
    auditOrder(action.name, request.BMC.Address, caller, err, started);
    if (err) {
      ResponseError(r, action.failure, err);
      return;
    }
    ResponseOK(r, "Success");
  };
}

void Server::PowerOn(const net::ServerRequest& req, net::ServerResponse& res) {
  changePowerState(req, res,
                   {false, [](bmc::BMCManager& d, const std::string&) { return d.PowerOn(); },
                    "Power On server got error: %v", "power on"});
}

void Server::PowerOff(const net::ServerRequest& req, net::ServerResponse& res) {
  changePowerState(req, res,
                   {false, [](bmc::BMCManager& d, const std::string&) { return d.PowerOff(); },
                    "Power Off server got error: %v", "power off"});
}

void Server::Shutdown(const net::ServerRequest& req, net::ServerResponse& res) {
  changePowerState(req, res,
                   {false, [](bmc::BMCManager& d, const std::string&) { return d.Shutdown(); },
                    "Shutdown server got error: %v", "shutdown"});
}

void Server::Restart(const net::ServerRequest& req, net::ServerResponse& res) {
  changePowerState(
      req, res,
      {false, [](bmc::BMCManager& d, const std::string& mode) { return d.RestartFromHDD(mode); },
       "Restart server got error: %v", "restart"});
}

void Server::RestartFromPxe(const net::ServerRequest& req, net::ServerResponse& res) {
  changePowerState(
      req, res,
      {true, [](bmc::BMCManager& d, const std::string& mode) { return d.RestartFromPxe(mode); },
       "Restart server from PXE got error: %v", "restart from PXE"});
}

void Server::RestartFromCD(const net::ServerRequest& req, net::ServerResponse& res) {
  changePowerState(
      req, res,
      {true, [](bmc::BMCManager& d, const std::string& mode) { return d.RestartFromCD(mode); },
       "Restart server from CD got error: %v", "restart from CD"});
}

// Runs on the I/O thread; only an inventory that is not in memory is read from the BMC on
// the handler pool.
void Server::GetServerInfo(const net::ServerRequest& req, net::ServerResponse& res) {
  GetServerInfoRequest request;
  if (DecodeRequest(req.body, &request)) {
    ResponseError(res, kInvalidRequestParameter);
    return;
  }
  request.BMC.FillDefaults();
  // A managed server's cached inventory wins: the BMC is not asked and the credentials are
  // not tried.
  if (auto cached = getServerInfoFromCache(request.BMC)) {
    WriteIndentedJson(res, 200, ServerInfoAnswer(*cached, request.BasicInfo));
    return;
  }
  res.continue_on_pool = [this, request = std::move(request)](net::ServerResponse& r) mutable {
    readServerInfo(r, request);
  };
}

void Server::readServerInfo(net::ServerResponse& res, GetServerInfoRequest& request) {
  DriverScope driver(getManager(request.BMC));
  auto [info, err] =
      request.BasicInfo ? driver->CollectServerBasicInfo() : driver->CollectServerInfo();
  if (err) {
    ResponseError(res, "%v", err);
    return;
  }
  if (!info) {
    ResponseError(res, "no inventory");
    return;
  }
  WriteIndentedJson(res, 200, ServerInfoAnswer(*info, request.BasicInfo));
}

// The nudges: InstantCall only offers a run (coalescing with a pending one), so the answer
// never waits for the work.
// NOLINTNEXTLINE(readability-make-member-function-const): a route handler (Bind)
void Server::UpdateServerList(const net::ServerRequest& /*req*/, net::ServerResponse& res) {
  if (ServerListWorker != nullptr) ServerListWorker->InstantCall();
  ResponseOK(res, "Success");
}

void Server::ReportAllServerPowerStates(const net::ServerRequest& /*req*/,
                                        net::ServerResponse& res) {
  if (ServerManager) ServerManager->CleanPowerStateCache();
  if (PowerCheckWorker != nullptr) PowerCheckWorker->InstantCall();
  ResponseOK(res, "Success");
}

void Server::ForceRescanServerInfo(const net::ServerRequest& /*req*/, net::ServerResponse& res) {
  if (ServerManager) ServerManager->ScanServerInfosBackground();
  ResponseOK(res, "Success");
}

}  // namespace vardel::api
