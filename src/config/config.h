#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vardel::config {

// The longest time-out a configuration may set, in seconds.
inline constexpr int64_t kMaxTimeoutSeconds = 3600;
// The health sweep's period by default, and the longest one a configuration may set.
inline constexpr int64_t kDefaultHealthIntervalSeconds = 300;
inline constexpr int64_t kMaxHealthIntervalSeconds = 86400;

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
  // Networks the console relay may reach besides its default (every address but loopback,
  // link-local, unspecified and multicast ones): "vnc_allowed_networks", a list of CIDRs.
  std::vector<std::string> VNCAllowedNetworks;
  // "host:port" of the Prometheus metrics listener; empty: no listener.
  std::string MetricsListen;
  // Connections the metrics listener serves at once; 0 (or less): 16.
  int64_t MetricsMaxConnections = 0;
  // Caps of the remote API; 0 (or less) takes the built-in default.
  int64_t APIMaxConnections = 0;
  int64_t APIHandlerThreads = 0;
  // How the Redfish drivers authenticate: "basic" (every request, the default), "session"
  // (one Redfish session per driver) or "auto" (a session where the BMC offers one).
  std::string RedfishAuth;
  // "vardel_api_ca_file": CA bundle the control plane's and the install service's
  // certificates are verified against; empty: the system's roots.
  std::string VardelAPICAFile;
  // "bmc_ca_file": CA bundle BMC certificates are verified against; empty: BMC certificates
  // are not verified (most BMCs carry self-signed ones).
  std::string BMCCAFile;
  // "health_interval": seconds between two health sweeps of every BMC (sensors, drives,
  // links, event log); 0 turns the sweep off.
  int64_t HealthInterval = kDefaultHealthIntervalSeconds;

  // Filled by Reload: one line per key the agent does not know (ignored), with the closest
  // known key when one is near.
  std::vector<std::string> Warnings;

  // Reads `fname` (at most 1 MiB), applies the defaults (30/10/10 for zero time-outs) and
  // returns the read or decode error. A value of the wrong type leaves that field alone and
  // is reported, while the other keys still load. A time-out outside 1 to
  // kMaxTimeoutSeconds (negative, or absurdly long) is an error too.
  Error Reload();
};

Config NewConfig(const std::string& path);

// One warning line for each file with secrets (the configuration file and the TLS key) that
// every local user may read; files that cannot be looked at are left to their readers.
std::vector<std::string> ReadableSecretWarnings(const Config& c);

// Step two of Reload: decodes YAML text into `c` (keys absent from the text leave their
// fields alone; no defaults are applied). A syntax error, or a key given twice, leaves `c`
// unchanged. Unknown keys add a line each to `warnings` when given.
Error DecodeConfig(const std::string& content, Config* c,
                   std::vector<std::string>* warnings = nullptr);

// What a loaded configuration (with the command line's overrides) cannot run with: empty
// required keys, a client CA without the API's own certificate and key, CA files that
// cannot be read. One line each; empty when there is none.
std::vector<std::string> Problems(const Config& c);

// The known key closest to `key` within a few edits, or empty.
std::string ClosestKey(std::string_view key);

// One network of vnc_allowed_networks: "10.1.0.0/16", "fd00::/8", or a single address.
// IPv4 networks are held as IPv4-mapped IPv6 ones, so one comparison covers both kinds.
struct IpNetwork {
  std::array<unsigned char, 16> address{};
  int prefix = 0;  // 0..128
  bool Contains(const std::array<unsigned char, 16>& ip) const;
};
std::optional<IpNetwork> ParseNetwork(std::string_view text);

}  // namespace vardel::config
