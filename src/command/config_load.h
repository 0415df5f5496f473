#pragma once

// Loading server mode's configuration: the file, the command line's overrides and every
// check, for the start, for SIGHUP and for -check alike.

#include <string>
#include <vector>

#include "config/config.h"

namespace vardel::command {

struct LoadedConfig {
  config::Config cfg;
  // Unknown keys: the start goes on without them.
  std::vector<std::string> warnings;
  // Anything the agent cannot run with; empty when the configuration is usable.
  std::vector<std::string> problems;
};

// -ca, -cert and -key override the file (the certificate and key only as a pair).
LoadedConfig LoadServerConfig(const std::string& config_path, const std::string& ca_file,
                              const std::string& cert_file, const std::string& key_file);

}  // namespace vardel::command
