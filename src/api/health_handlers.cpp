// The health route of the remote API: one BMC's health read now, as an order.

#include <chrono>
#include <utility>

#include "api/power.h"
#include "api/response.h"
#include "api/server.h"
#include "worker/health_read.h"

namespace vardel::api {

// Runs on the I/O thread: a body that cannot be read is refused there; the readings wait for
// the BMC's turn and run on the handler pool.
void Server::GetServerHealth(const net::ServerRequest& req, net::ServerResponse& res) {
  GetServerInfoRequest request;
  if (DecodeRequest(req.body, &request)) {
    ResponseError(res, kInvalidRequestParameter);
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  res.continue_on_pool = [this, request = std::move(request), started,
                          caller = req.remote_addr](net::ServerResponse& r) mutable {
    constexpr const char* kFailure = "Collect server health got error: %v";
    auto [turn, busy] = takeOrderTurn(request.BMC.Address);
    if (busy) {
      auditOrder("health", request.BMC.Address, caller, busy, started);
      refuseOrder(r, kFailure, busy);
      return;
    }
    bmc::BMCManagerPtr driver = getManager(request.BMC);
    // Each of the two readings is a sequence of requests, each bounded by the BMC time-out.
    const worker::HealthNow now = worker::ReadHealthNow(*driver, 8 * OrderTimeout());
    (void)driver->Close();
    auditOrder("health", request.BMC.Address, caller, now.health.err, started);
    if (now.health.err && now.log.err) {
      ResponseError(r, kFailure, now.health.err);
      return;
    }
    WriteIndentedJson(r, 200, worker::ToJson(now, worker::kShownLogEntries));
  };
}

}  // namespace vardel::api
