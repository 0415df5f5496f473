#pragma once

// The operations the command line dispatches to.

#include <cstdint>
#include <string>
#include <vector>

namespace vardel::command {

// Entry point: parses the arguments (without the program name), runs the command and
// returns the exit status.
int Main(const std::vector<std::string>& args);

// VNC reachability test (-T).
bool testVNCServer(const std::string& address, const std::string& protocol);

// Local control commands over the state server's Unix socket. Each returns false when the
// agent could not be reached or answered with an error.
bool showServerStates(const std::string& socket_path);
bool reloadServer(const std::string& socket_path);
bool reportServer(const std::string& socket_path, const std::string& name);
bool updateNetInstallStatus(const std::string& socket_path, const std::string& sn,
                            const std::string& status);
bool updateNetDiscardStatus(const std::string& socket_path, const std::string& sn,
                            const std::string& status);

// Server mode (-S); returns false when it could not start. Once started, it ends the
// process when the remote API server stops (status 1 when the server failed).
bool runServer(const std::string& listen_addr, const std::string& config_path,
               const std::string& ca_file, const std::string& cert_file,
               const std::string& key_file, const std::string& socket_path);

// -S -check: loads the configuration with the command line's overrides and prints "OK" or
// every problem; true when there is none.
bool checkConfig(const std::string& config_path, const std::string& ca_file,
                 const std::string& cert_file, const std::string& key_file);

// The state socket the local commands dial: `given`, unless it was not given explicitly,
// does not exist and the packaged agent's socket does.
std::string LocalSocketPath(const std::string& given, bool given_explicitly);
// Where the package's agent puts its state socket.
inline constexpr const char* kPackagedSocket = "/run/vardel-agent/vardel-agent.socket";

// The one-shot commands' time-out in seconds (-timeout); each command has its own default.
void SetConsoleTimeout(int64_t seconds);
// 0 when not set.
int64_t ConsoleTimeout();

}  // namespace vardel::command
