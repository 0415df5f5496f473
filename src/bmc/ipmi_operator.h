#pragma once

// Runs the external ipmitool against one BMC and reads its output.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "bmc/bmc_manager.h"

namespace vardel::bmc {

// The IPMI protocol version; picks the tool's interface.
using IPMIVersion = std::string;
inline constexpr const char* kIPMIv15 = "ipmiv15";  // interface "lan"
inline constexpr const char* kIPMIv2 = "ipmiv2";    // interface "lanplus"

// Where the tool is looked for, in order of preference.
std::vector<std::string> DefaultIPMIToolPaths();

// The slots every IPMI driver's tool runs share: at most 64 runs at once (fewer under a low
// descriptor limit), so a large IPMI fleet cannot exhaust processes or descriptors, while a
// scan of up to that many BMCs still takes about one run's time.
ProcessSlots& IPMIRunSlots();

// The first candidate that exists; the first candidate when none does, so that a missing
// tool shows up as a failed run.
std::string findBinary(const std::vector<std::string>& candidates);

// One run of the tool: its output and error as `exec` decides them, and the first bytes of
// what it printed on standard error, which says why a run failed.
struct IPMIRun {
  std::string output;
  Error err;
  std::string error_output;
};

// The cipher suite tried when the BMC offers none that matches the tool's own choice (17 on
// current tools): older controllers lack 17 and offer 3.
inline constexpr const char* kFallbackCipherSuite = "3";

// Whether the tool's standard error says the BMC refused the session's cipher suite (or one
// of its algorithms), as opposed to any other failure.
bool IsCipherSuiteRefusal(std::string_view error_output);

struct IPMIOperator {
  std::string BinPath;
  std::string Address;
  // The BMC's UDP port when the address named one other than 623 ("-p"); empty: 623.
  std::string Port;
  std::string Username;
  std::string Password;
  int64_t Timeout = 0;  // seconds; bounds every tool run
  IPMIVersion ipmiVer;
  // Bounds the runs of this operator together with every other operator sharing it.
  ProcessSlots* slots = &IPMIRunSlots();

  // Runs the tool with the connection arguments followed by `words`; returns its standard
  // output. A run that the BMC refused for its cipher suite is made once more with
  // "-C 3" (lanplus only).
  Result<std::string> IPMI(const std::vector<std::string>& words) const;
  // The same, with what the tool printed on standard error.
  IPMIRun Run(const std::vector<std::string>& words) const;
  // Runs `path` directly; the output, not the exit status, decides the result.
  Result<std::string> exec(const std::string& path, const std::vector<std::string>& args) const;
  IPMIRun execRun(const std::string& path, const std::vector<std::string>& args) const;
  // "On", "Off" or "Unknown".
  Result<std::string> GetPowerStatus() const;
  // FRU identity and controller GUID; the power state is left "Unknown".
  Result<std::unique_ptr<ServerInfo>> CollectServerInfo() const;
};

// The argument list of a run, without the program path.
// The tool's output as the driver reads it: the power-state word of "power status"
// ("off" is looked for first), the identity lines of "fru" and the GUID of "mc guid" (the
// first non-empty value of each field wins; fields already set stay).
std::string PowerStateFromOutput(std::string_view output);
void ReadFRUOutput(std::string_view output, ServerInfo* info);
void ReadGUIDOutput(std::string_view output, ServerInfo* info);

// `cipher_suite`, when not empty, is passed as "-C" after the interface.
std::vector<std::string> IPMIArgs(const IPMIOperator& oper, const std::vector<std::string>& words,
                                  const std::string& cipher_suite = "");

// The reason in ipmitool's standard error: its last few lines, escaped and bounded; empty
// when it wrote nothing.
std::string IPMIToolReason(std::string_view error_output);

std::unique_ptr<IPMIOperator> NewIPMIOperator(
    const std::string& address, const std::string& username, const std::string& password,
    int64_t timeout_seconds, const std::vector<std::string>& tool_paths = DefaultIPMIToolPaths());

}  // namespace vardel::bmc
