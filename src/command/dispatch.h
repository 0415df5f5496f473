#pragma once

// Option table and the dispatch of the command line onto the operations.

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vardel::command {

// The build's package version ("1.1.8-1") and git commit ("unknown" for a build outside
// git), and both as -v prints them and the log's first line shows them.
extern const char* const kPackageVersion;
extern const char* const kCommit;
extern const char* const kVersion;

// The BMC password of -C, -I, -H and -V when -P is not given.
inline constexpr const char* kPasswordVariable = "VARDEL_BMC_PASSWORD";

// The operations a command line can end in. Each returns whether it succeeded: false when
// the BMC or the agent answered with an error or could not be reached (exit status 1).
struct Operations {
  std::function<bool(const std::string& address, const std::string& protocol)> testVNCServer;
  std::function<bool(const std::string& address, const std::string& username,
                     const std::string& password, const std::string& manufacturer)>
      collectBMCInfo;
  std::function<bool(const std::string& address, const std::string& username,
                     const std::string& password, const std::string& manufacturer)>
      collectBMCPowerInfo;
  // -H: the BMC's health, sensors and event log read once.
  std::function<bool(const std::string& address, const std::string& username,
                     const std::string& password, const std::string& manufacturer)>
      collectBMCHealth;
  std::function<bool(const std::string& address, const std::string& username,
                     const std::string& password, const std::string& manufacturer,
                     const std::string& vnc_password)>
      updateVNCPassword;
  std::function<bool(const std::string& socket_path)> showServerStates;
  std::function<bool(const std::string& socket_path)> reloadServer;
  std::function<bool(const std::string& socket_path, const std::string& name)> reportServer;
  std::function<bool(const std::string& socket_path, const std::string& sn,
                     const std::string& status)>
      updateNetInstallStatus;
  std::function<bool(const std::string& socket_path, const std::string& sn,
                     const std::string& status)>
      updateNetDiscardStatus;
  std::function<bool(const std::string& listen_addr, const std::string& config_path,
                     const std::string& ca_file, const std::string& cert_file,
                     const std::string& key_file, const std::string& socket_path)>
      runServer;
  // -S -check: loads and checks the configuration, prints "OK" or every problem.
  std::function<bool(const std::string& config_path, const std::string& ca_file,
                     const std::string& cert_file, const std::string& key_file)>
      checkConfig;
  // -timeout: the one-shot commands' time-out in seconds, when given.
  std::function<void(int64_t seconds)> setTimeout;
};

// The operations of this program.
Operations DefaultOperations();

// Exit statuses: success, a command that failed, a usage error (unknown or missing option).
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Parses `args` (without the program name) and runs the chosen command. Announcements and
// missing-option lines go to `out`, usage listings to `err`. Returns the exit status.
int Dispatch(const std::vector<std::string>& args, const std::string& program,
             const Operations& ops, std::ostream& out, std::ostream& err);

}  // namespace vardel::command
