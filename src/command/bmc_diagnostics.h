#pragma once

// One-shot BMC calls from the console: -C, -I, -H and -V.

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "bmc/bmc_manager.h"

namespace vardel::command {

// Time-out of the BMC driver a console diagnostic builds, in seconds.
inline constexpr int64_t kBMCDiagnosticTimeout = 30;

// Builds the driver: address, user name, password, manufacturer, time-out in seconds.
using BMCFactory = std::function<bmc::BMCManagerPtr(
    const std::string&, const std::string&, const std::string&, const std::string&, int64_t)>;

// Where a diagnostic gets its driver and prints its result.
struct DiagnosticEnv {
  BMCFactory factory;
  std::ostream* out;
  int64_t timeout = kBMCDiagnosticTimeout;
};
// The factory of the BMC package, the standard output and the -timeout given, if any.
DiagnosticEnv DefaultDiagnosticEnv();

// Each returns false when the BMC could not be read or answered with an error.
// Full inventory as tab-indented JSON.
bool collectBMCInfo(const std::string& address, const std::string& username,
                    const std::string& password, const std::string& manufacturer,
                    const DiagnosticEnv& env = DefaultDiagnosticEnv());
// Basic inventory with the power state as tab-indented JSON.
bool collectBMCPowerInfo(const std::string& address, const std::string& username,
                         const std::string& password, const std::string& manufacturer,
                         const DiagnosticEnv& env = DefaultDiagnosticEnv());
// Health, sensors and event log read once, as tab-indented JSON (a reading that failed is
// named in it, and an error line follows on standard output); false when either failed.
bool collectBMCHealth(const std::string& address, const std::string& username,
                      const std::string& password, const std::string& manufacturer,
                      const DiagnosticEnv& env = DefaultDiagnosticEnv());
// Sets the BMC's VNC console password and prints the BMC's answer.
bool updateVNCPassword(const std::string& address, const std::string& username,
                       const std::string& password, const std::string& manufacturer,
                       const std::string& vnc_password,
                       const DiagnosticEnv& env = DefaultDiagnosticEnv());

// The answer text as printed by updateVNCPassword: a JSON object re-indented with one tab
// per level and sorted keys, anything else unchanged.
std::string RenderVNCAnswer(const std::string& answer);

}  // namespace vardel::command
