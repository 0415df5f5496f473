#pragma once

// The simulator's control routes for its BMCs: their state, the changes asked through the sim
// endpoint (power, reboot, health, event log) and the counters.

#include <memory>
#include <string>
#include <vector>

#include "bmc_sim_core.h"
#include "net/http_server.h"

namespace vardel::fleetsim {

struct SimBmcEntry {
  std::string name;
  std::string url;
  std::string vendor;
  std::shared_ptr<SimBmc> bmc;
  int console_port = 0;  // 0: no console
};

void RegisterControlRoutes(net::Router& router,
                           const std::shared_ptr<const std::vector<SimBmcEntry>>& bmcs);

}  // namespace vardel::fleetsim
