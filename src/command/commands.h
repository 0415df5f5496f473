#pragma once

// The operations the command line dispatches to.

#include <string>
#include <vector>

namespace vardel::command {

// Entry point: parses the arguments (without the program name) and runs the command.
void Main(const std::vector<std::string>& args);

// VNC reachability test (-T).
void testVNCServer(const std::string& address, const std::string& protocol);

// Local control commands over the state server's Unix socket.
void showServerStates(const std::string& socket_path);
void reloadServer(const std::string& socket_path);
void reportServer(const std::string& socket_path, const std::string& name);
void updateNetInstallStatus(const std::string& socket_path, const std::string& sn,
                            const std::string& status);
void updateNetDiscardStatus(const std::string& socket_path, const std::string& sn,
                            const std::string& status);

// Server mode (-S); returns when the remote API server has stopped.
void runServer(const std::string& listen_addr, const std::string& config_path,
               const std::string& ca_file, const std::string& cert_file,
               const std::string& key_file, const std::string& socket_path);

}  // namespace vardel::command
