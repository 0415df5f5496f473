#pragma once

// Client of the install service: prepares network installs, disk discards and image
// captures keyed by a server's serial number, and asks for their status. HTTP or HTTPS as
// the configured address says, JSON bodies, bearer token.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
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
  std::string MAC;
  std::string IP;
  std::string Netmask;
  std::string Family;
  std::string Gateway;
  bool PrimaryIP = false;
  bool operator==(const IPConfig&) const = default;
};

constexpr auto JsonFields(const IPConfig* /*tag*/) {
  using R = IPConfig;
  namespace jr = json_record;
  return jr::Record<R>("IPConfig", jr::Field("MAC", "mac", &R::MAC), jr::Field("IP", "ip", &R::IP),
                       jr::Field("Netmask", "netmask", &R::Netmask),
                       jr::Field("Family", "family", &R::Family, jr::kOmitEmpty),
                       jr::Field("Gateway", "gateway", &R::Gateway, jr::kOmitEmpty),
                       jr::Field("PrimaryIP", "primaryIP", &R::PrimaryIP, jr::kOmitEmpty));
}

struct NetInstallParameter {
  std::string SerialNumber;
  std::string ImageName;
  std::string Password;
  std::string PublicKey;
  std::string InstanceID;
  std::map<std::string, std::string> Metadata;
  std::vector<IPConfig> IPs;
  // kBootVirtualMedia when the server boots the installer from virtual media rather than
  // PXE: the service may then answer the image URL ("mediaUrl"). Omitted when empty.
  std::string BootMedia;
};

inline constexpr char kBootVirtualMedia[] = "virtualMedia";

constexpr auto JsonFields(const NetInstallParameter* /*tag*/) {
  using R = NetInstallParameter;
  namespace jr = json_record;
  return jr::Record<R>("NetInstallParameter",
                       jr::Field("SerialNumber", "serialNumber", &R::SerialNumber),
                       jr::Field("ImageName", "imageName", &R::ImageName),
                       jr::Field("Password", "password", &R::Password, jr::kOmitEmpty),
                       jr::Field("PublicKey", "publicKey", &R::PublicKey, jr::kOmitEmpty),
                       jr::Field("InstanceID", "instanceId", &R::InstanceID, jr::kOmitEmpty),
                       jr::Field("Metadata", "metadata", &R::Metadata, jr::kOmitEmpty),
                       jr::Field("IPs", "ips", &R::IPs),  // [] when there are none
                       jr::Field("BootMedia", "bootMedia", &R::BootMedia, jr::kOmitEmpty));
}

struct NetDiscardParameter {
  std::string SerialNumber;
  std::map<std::string, std::string> Metadata;
};

constexpr auto JsonFields(const NetDiscardParameter* /*tag*/) {
  using R = NetDiscardParameter;
  namespace jr = json_record;
  return jr::Record<R>("NetDiscardParameter",
                       jr::Field("SerialNumber", "serialNumber", &R::SerialNumber),
                       jr::Field("Metadata", "metadata", &R::Metadata, jr::kOmitEmpty));
}

struct NetCreateImageParameter {
  std::string SerialNumber;
  std::string ImageID;
  std::string ImageVersion;
};

constexpr auto JsonFields(const NetCreateImageParameter* /*tag*/) {
  using R = NetCreateImageParameter;
  namespace jr = json_record;
  return jr::Record<R>("NetCreateImageParameter", jr::Field("SerialNumber", "sn", &R::SerialNumber),
                       jr::Field("ImageID", "imageId", &R::ImageID),
                       jr::Field("ImageVersion", "imageVersion", &R::ImageVersion));
}

OrderedJson ToJson(const IPConfig& c);
OrderedJson ToJson(const NetInstallParameter& p);
OrderedJson ToJson(const NetDiscardParameter& p);
OrderedJson ToJson(const NetCreateImageParameter& p);

// A job's status; image captures also name the image.
struct JobStatus {
  std::string Status;
  std::string ImageID;  // image captures only
};

// What the watchdogs need from the install service; tests substitute their own.
class JobStatusSource {
 public:
  virtual ~JobStatusSource() = default;
  // The job's status as the service words it, except that its "no such job" word becomes
  // kStatusNotFound. An empty status is returned as it is.
  virtual Result<JobStatus> GetJobStatus(const JobKindInfo& kind, const std::string& sn) = 0;
};

// Thread-safe: its target is swapped whole (ApplyConfig); its HTTP client carries concurrent
// requests.
class NetInstallAPI : public JobStatusSource {
 public:
  // `server_addr` is scheme, host and optional port; paths are appended to it unchanged.
  NetInstallAPI(std::string server_addr, std::string token, std::shared_ptr<net::HttpClient> http,
                ClockFn clock = SystemNow);

  Error PrepareNetInstall(const NetInstallParameter& p);
  // The same, and the image URL the service's answer names ("mediaUrl"; "" for none).
  Error PrepareNetInstall(const NetInstallParameter& p, std::string* media_url);
  Error PrepareNetDiscard(const NetDiscardParameter& p);
  Error PrepareCreateImage(const NetCreateImageParameter& p);

  // At the kind's status path; the answer is read as the kind's row says.
  Result<JobStatus> GetJobStatus(const JobKindInfo& kind, const std::string& sn) override;

  std::string ServerAddr() const { return target()->server_addr; }
  std::string Token() const { return target()->token; }

  // A reload's new host, token and time-out, for the requests that start from now on.
  void ApplyConfig(const config::Config& cfg);

 private:
  // What one request is sent with, swapped whole by ApplyConfig.
  struct Target {
    std::string server_addr;
    std::string token;
    std::shared_ptr<net::HttpClient> http;
  };
  std::shared_ptr<const Target> target() const;
  static std::string getURL(const Target& t, const std::string& path);
  static std::string getURLWithParams(const Target& t, const std::string& path,
                                      const std::map<std::string, std::string>& params);
  void generateHeader(const Target& t, net::HttpRequest* request) const;
  // POST of `body`; the log line shows `logged` instead when given (the install request's
  // body without its password).
  Result<net::HttpResponse> Post(const std::string& path, const OrderedJson& body,
                                 const OrderedJson* logged = nullptr);
  Result<net::HttpResponse> Get(const std::string& path,
                                const std::map<std::string, std::string>& params);
  Result<net::HttpResponse> send(const Target& t, net::HttpRequest request);
  Error prepare(const JobKindInfo& kind, const OrderedJson& body,
                const OrderedJson* logged = nullptr, std::string* answer = nullptr);

  mutable std::mutex mu_;
  std::shared_ptr<const Target> target_;
  ClockFn clock_;
};

// From the configuration: ServerAddr = NetInstallAPI, Token = NetInstallAPIToken, an HTTP
// client of its own (no proxy, certificates verified against the system's trusted roots,
// overall time-out of NetInstallAPITimeout seconds).
std::shared_ptr<NetInstallAPI> NewNetInstallAPI(const config::Config& cfg);

}  // namespace vardel::netinstall
