#pragma once

#include <cstdint>
#include <string>

#include "bmc/bmc_manager.h"

namespace vardel::bmc {

// The Redfish branch of the factory: builds the client and the driver (which may ask the
// BMC once for its system identifier).
BMCManagerPtr createRedfishManager(const std::string& address, const std::string& username,
                                   const std::string& password, const std::string& manufacturer,
                                   int64_t timeout_seconds);

}  // namespace vardel::bmc
