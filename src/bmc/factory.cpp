#include <cctype>

#include "bmc/bmc_manager.h"
#include "bmc/ipmi_manager.h"
#include "bmc/redfish_manager.h"

namespace vardel::bmc {

BMCManagerPtr NewBMCManager(const std::string& address, const std::string& username,
                            const std::string& password, const std::string& manufacturer,
                            int64_t timeout_seconds) {
  std::string word = manufacturer;
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word == "ipmi" || word == "gooxin") {
    return createIPMIManager(address, username, password, manufacturer, timeout_seconds);
  }
  return createRedfishManager(address, username, password, manufacturer, timeout_seconds);
}

}  // namespace vardel::bmc
