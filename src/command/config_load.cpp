#include "command/config_load.h"

#include <iostream>

#include "bmc/redfish_client.h"
#include "command/commands.h"

namespace vardel::command {

LoadedConfig LoadServerConfig(const std::string& config_path, const std::string& ca_file,
                              const std::string& cert_file, const std::string& key_file) {
  LoadedConfig out;
  out.cfg = config::NewConfig(config_path);
  config::Config& cfg = out.cfg;
  Error err = cfg.Reload();
  out.warnings = cfg.Warnings;
  if (err) {
    // A file that cannot be read or decoded has nothing more worth checking.
    out.problems.push_back(err.message());
    return out;
  }
  if (!cert_file.empty() && !key_file.empty()) {
    cfg.CertificateFile = cert_file;
    cfg.KeyFile = key_file;
  }
  if (!ca_file.empty()) cfg.CACertificateFile = ca_file;
  if (auto [auth, auth_err] = bmc::ParseRedfishAuth(cfg.RedfishAuth); auth_err) {
    out.problems.push_back(auth_err.message());
  }
  for (std::string& p : config::Problems(cfg)) out.problems.push_back(std::move(p));
  return out;
}

bool checkConfig(const std::string& config_path, const std::string& ca_file,
                 const std::string& cert_file, const std::string& key_file) {
  LoadedConfig loaded = LoadServerConfig(config_path, ca_file, cert_file, key_file);
  // An unknown key is most often a misspelt one: the check fails on it, the start only
  // warns.
  if (loaded.warnings.empty() && loaded.problems.empty()) {
    std::cout << "OK\n" << std::flush;
    return true;
  }
  for (const std::string& w : loaded.warnings) std::cout << config_path << ": " << w << "\n";
  for (const std::string& p : loaded.problems) std::cout << config_path << ": " << p << "\n";
  std::cout << std::flush;
  return false;
}

}  // namespace vardel::command
