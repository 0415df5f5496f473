#pragma once

// Client of the install service: prepares network installs, disk discards and image
// captures keyed by a server's serial number, and asks for their status. HTTP or HTTPS as
// the configured address says, JSON bodies, bearer token.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "net/http_client.h"
#include "netinstall/job_kinds.h"

namespace vardel::config {
struct Config;
}

namespace vardel::netinstall {

// The agent's word for a serial number the install service has no job for.
inline constexpr char kStatusNotFound[] = "NotFound";

// One network interface of the installed system.
struct IPConfig {
  std::string MAC;         // "mac"
  std::string IP;          // "ip"
  std::string Netmask;     // "netmask"
  std::string Family;      // "family", omitted when empty
  std::string Gateway;     // "gateway", omitted when empty
  bool PrimaryIP = false;  // "primaryIP", omitted when false
  bool operator==(const IPConfig&) const = default;
};

struct NetInstallParameter {
  std::string SerialNumber;                     // "serialNumber"
  std::string ImageName;                        // "imageName"
  std::string Password;                         // "password", omitted when empty
  std::string PublicKey;                        // "publicKey", omitted when empty
  std::string InstanceID;                       // "instanceId", omitted when empty
  std::map<std::string, std::string> Metadata;  // "metadata", omitted when empty
  std::vector<IPConfig> IPs;                    // "ips", always a list
};

struct NetDiscardParameter {
  std::string SerialNumber;                     // "serialNumber"
  std::map<std::string, std::string> Metadata;  // "metadata", omitted when empty
};

struct NetCreateImageParameter {
  std::string SerialNumber;  // "sn"
  std::string ImageID;       // "imageId"
  std::string ImageVersion;  // "imageVersion"
};

OrderedJson ToJson(const IPConfig& c);
OrderedJson ToJson(const NetInstallParameter& p);
OrderedJson ToJson(const NetDiscardParameter& p);
OrderedJson ToJson(const NetCreateImageParameter& p);

// A job's status; image captures also name the image.
struct JobStatus {
  std::string Status;
  std::string ImageID;  // image captures only
};
using CreateImageStatus = JobStatus;

// What the watchdogs need from the install service; tests substitute their own.
class JobStatusSource {
 public:
  virtual ~JobStatusSource() = default;
  virtual Result<std::string> GetNetInstallStatus(const std::string& sn) = 0;
  virtual Result<std::string> GetNetDiscardStatus(const std::string& sn) = 0;
};

// Thread-safe: holds no mutable state; its HTTP client carries concurrent requests.
class NetInstallAPI : public JobStatusSource {
 public:
  // `server_addr` is scheme, host and optional port; paths are appended to it unchanged.
  NetInstallAPI(std::string server_addr, std::string token, std::shared_ptr<HttpClient> http,
                ClockFn clock = SystemNow);

  Error PrepareNetInstall(const NetInstallParameter& p);
  Error PrepareNetDiscard(const NetDiscardParameter& p);
  Error PrepareCreateImage(const NetCreateImageParameter& p);

  // The job's status as the service words it, except that its "no such job" word becomes
  // kStatusNotFound. An empty status is returned as it is.
  Result<JobStatus> GetJobStatus(JobKind kind, const std::string& sn);
  Result<std::string> GetNetInstallStatus(const std::string& sn) override;
  Result<std::string> GetNetDiscardStatus(const std::string& sn) override;
  Result<CreateImageStatus> GetNetCreateImageStatus(const std::string& sn);

  const std::string& ServerAddr() const { return server_addr_; }
  const std::string& Token() const { return token_; }

 private:
  std::string getURL(const std::string& path) const;
  std::string getURLWithParams(const std::string& path,
                               const std::map<std::string, std::string>& params) const;
  void generateHeader(HttpRequest* request) const;
  // POST of `body`; the log line shows `logged` instead when given (the install request's
  // body without its password).
  Result<HttpResponse> Post(const std::string& path, const OrderedJson& body,
                            const OrderedJson* logged = nullptr);
  Result<HttpResponse> Get(const std::string& path,
                           const std::map<std::string, std::string>& params);
  Result<HttpResponse> send(HttpRequest request);
  Error prepare(JobKind kind, const OrderedJson& body, const OrderedJson* logged = nullptr);

  std::string server_addr_;
  std::string token_;
  std::shared_ptr<HttpClient> http_;
  ClockFn clock_;
};

// From the configuration: ServerAddr = NetInstallAPI, Token = NetInstallAPIToken, an HTTP
// client of its own (no proxy, certificates verified against the system's trusted roots,
// overall time-out of NetInstallAPITimeout seconds).
std::shared_ptr<NetInstallAPI> NewNetInstallAPI(const config::Config& cfg);

}  // namespace vardel::netinstall
