#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace vardel::config {

// The configuration file: credentials, service addresses, time-outs and TLS files.
// Read once at server start and shared read-only afterwards.
struct Config {
  std::string fname;
  std::string AccessKey;
  std::string SecretKey;
  int64_t BMCTimeout = 0;
  std::string CertificateFile;
  std::string KeyFile;
  std::string CACertificateFile;
  std::string VardelAPIHost;
  int64_t VardelAPITimeout = 0;
  std::string NetInstallAPI;
  int64_t NetInstallAPITimeout = 0;
  std::string NetInstallAPIToken;
  // How the Redfish drivers authenticate: "basic" (every request, the default), "session"
  // (one Redfish session per driver) or "auto" (a session where the BMC offers one).
  std::string RedfishAuth;

  // Reads `fname`, applies the defaults (30/10/10 for zero time-outs) and returns the read
  // or decode error. A value of the wrong type leaves that field alone and is reported,
  // while the other keys still load.
  Error Reload();
};

Config NewConfig(const std::string& path);

// Step two of Reload: decodes YAML text into `c` (keys absent from the text leave their
// fields alone; no defaults are applied). A syntax error leaves `c` unchanged.
Error DecodeConfig(const std::string& content, Config* c);

}  // namespace vardel::config
