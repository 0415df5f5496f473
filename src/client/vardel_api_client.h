#pragma once

// The control-plane ("vardel-api") client: seven signed POST endpoints under /api/agent/.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/timefmt.h"
#include "bmc/server_info.h"
#include "net/http_client.h"

namespace vardel::config {
struct Config;
}

namespace vardel::client {

struct PhysicalServerConfig {
  std::string PhysicalServerName;
  std::string BMCAddress;
  std::string BMCUsername;
  std::string BMCPassword;
  std::string Manufacturer;

  // An empty manufacturer becomes "default" (the Redfish driver).
  void UpdateDefaults();
  bool operator==(const PhysicalServerConfig&) const = default;
};

constexpr auto JsonFields(const PhysicalServerConfig* /*tag*/) {
  using R = PhysicalServerConfig;
  namespace jr = json_record;
  return jr::Record<R>(
             "PhysicalServerConfig",
             jr::Field("PhysicalServerName", "physical_server_name", &R::PhysicalServerName),
             jr::Field("BMCAddress", "bmc_address", &R::BMCAddress),
             jr::Field("BMCUsername", "bmc_username", &R::BMCUsername),
             jr::Field("BMCPassword", "bmc_password", &R::BMCPassword),
             jr::Field("Manufacturer", "manufacturer", &R::Manufacturer, jr::kOmitEmpty))
      .NullReadsAsEmpty();
}

struct PowerState {
  std::string PhysicalServerName;
  std::string State;
  bool operator==(const PowerState&) const = default;
};

constexpr auto JsonFields(const PowerState* /*tag*/) {
  using R = PowerState;
  namespace jr = json_record;
  return jr::Record<R>(
             "PowerState",
             jr::Field("PhysicalServerName", "physical_server_name", &R::PhysicalServerName),
             jr::Field("PowerState", "power_state", &R::State))
      .NullReadsAsEmpty();
}

struct NetInstallStatus {
  std::string PhysicalServerName;
  std::string SerialNumber;
  std::string Status;
};

constexpr auto JsonFields(const NetInstallStatus* /*tag*/) {
  using R = NetInstallStatus;
  namespace jr = json_record;
  return jr::Record<R>(
      "NetInstallStatus", jr::Field("PhysicalServerName", "name", &R::PhysicalServerName),
      jr::Field("SerialNumber", "sn", &R::SerialNumber), jr::Field("Status", "status", &R::Status));
}

struct NetCreateImageStatus {
  std::string PhysicalServerName;
  std::string SerialNumber;
  std::string ImageID;
  std::string Status;
};

constexpr auto JsonFields(const NetCreateImageStatus* /*tag*/) {
  using R = NetCreateImageStatus;
  namespace jr = json_record;
  return jr::Record<R>(
      "NetCreateImageStatus", jr::Field("PhysicalServerName", "name", &R::PhysicalServerName),
      jr::Field("SerialNumber", "sn", &R::SerialNumber),
      jr::Field("ImageID", "image_id", &R::ImageID), jr::Field("Status", "status", &R::Status));
}

OrderedJson ToJson(const PhysicalServerConfig& c);
Error FromJson(const Json& j, PhysicalServerConfig* out);
OrderedJson ToJson(const PowerState& p);
Error FromJson(const Json& j, PowerState* out);
OrderedJson ToJson(const NetInstallStatus& s);
OrderedJson ToJson(const NetCreateImageStatus& s);

std::vector<FmtField> FmtFields(const PhysicalServerConfig& c);
std::vector<FmtField> FmtFields(const PowerState& p);

// The operations are virtual so that the workers' tests can record reports without a peer.
class VardelAPIClient {
 public:
  // `http` sends HTTPS with the configured overall time-out; `clock` stamps and signs.
  VardelAPIClient(std::string server_addr, std::string access_key, std::string secret_key,
                  std::shared_ptr<net::HttpClient> http, ClockFn clock = SystemNow);
  virtual ~VardelAPIClient() = default;
  VardelAPIClient(const VardelAPIClient&) = delete;
  VardelAPIClient& operator=(const VardelAPIClient&) = delete;

  // Raw HTTP answers (or transport errors) for the caller to judge.
  virtual Result<net::HttpResponse> ReportHealth();
  virtual Result<net::HttpResponse> ReportPowerState(const std::vector<PowerState>& states);
  virtual Result<net::HttpResponse> ReportPhysicalServerInfo(
      const std::map<std::string, bmc::ServerInfo>& infos);
  // A provisioning job's status under the server's name, to the job kind's `path`: a
  // NetInstallStatus, or a NetCreateImageStatus when `image_id` is given.
  virtual Result<net::HttpResponse> UpdateJobStatus(const std::string& path,
                                                    const std::string& name, const std::string& sn,
                                                    const std::string* image_id,
                                                    const std::string& status);
  // The managed servers; a status other than 200 fails with DescribeRefusal's text.
  virtual Result<std::vector<PhysicalServerConfig>> ListPhysicalServers();

  // One signed POST of `body` (already JSON, or none) to `path`.
  Result<net::HttpResponse> Post(const std::string& path, const OrderedJson* body);

  std::string ServerAddr() const { return target()->server_addr; }

  // A reload's new host, keys and time-out, for the requests that start from now on (those
  // under way end with what they started with). Thread-safe.
  void ApplyConfig(const config::Config& cfg);

  // "https://" + ServerAddr + path, with a "/" put in front of a path that lacks one.
  std::string GetURL(std::string path) const;
  // GetURL plus "?k=v&..." for a text map, entries escaped and sorted; other values add nothing.
  std::string GetURLWithParams(const std::string& path, const OrderedJson* params) const;

 private:
  Result<net::HttpResponse> request(const std::string& method, const std::string& path,
                                    const OrderedJson* body);
  // What one request is sent with, swapped whole by ApplyConfig.
  struct Target {
    std::string server_addr;
    std::string access_key;
    std::string secret_key;
    std::shared_ptr<net::HttpClient> http;
  };
  std::shared_ptr<const Target> target() const;
  static std::string urlOf(const Target& t, std::string path);
  void generateHeader(const Target& t, net::HttpRequest* req, const std::string& method,
                      const std::string& path) const;

  mutable std::mutex mu_;
  std::shared_ptr<const Target> target_;
  ClockFn clock_;
};

// An answer other than 200, for a log line: "HTTP 403: <the body, escaped and bounded>",
// and for 401 and 403 what to check: the keys and the clock (`now` shown as local time).
std::string DescribeRefusal(int status, std::string_view body, SysTime now);

// Built from the configuration: HTTPS verified against the system's roots, overall
// time-out of VardelAPITimeout seconds.
std::shared_ptr<VardelAPIClient> NewVardelAPIClient(const config::Config& cfg);

}  // namespace vardel::client
