#pragma once

// Provisioning routes: the install, discard and create-image request records, their
// validation and what each hands to the install service.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/power.h"
#include "base/error.h"
#include "base/json_record.h"
#include "netinstall/netinstall_api.h"

namespace vardel::api {

// One network interface of the system to install, as the control plane sends it.
struct IPConfig {
  std::string MAC;      // required
  std::string IP;       // required, an IPv4 or IPv6 address
  std::string Netmask;  // required, written as an address
  std::string Gateway;  // optional address
  std::string Family;   // passed through
  bool PrimaryIP = false;

  // First failing rule wins: MAC, IP, netmask present; IP, netmask, gateway (when given)
  // textual addresses.
  Error Validate() const;
};

// A null entry of "ips" reads as an empty interface, which validation then drops.
constexpr auto JsonFields(const IPConfig* /*tag*/) {
  using R = IPConfig;
  namespace jr = json_record;
  return jr::Record<R>("IPConfig", jr::Field("MAC", "mac", &R::MAC), jr::Field("IP", "ip", &R::IP),
                       jr::Field("Netmask", "netmask", &R::Netmask),
                       jr::Field("Gateway", "gateway", &R::Gateway),
                       jr::Field("Family", "family", &R::Family),
                       jr::Field("PrimaryIP", "primaryIP", &R::PrimaryIP))
      .NullReadsAsEmpty();
}

struct NetInstallRequest {
  PhysicalServerParameter BMC;
  std::string RootPassword;
  std::string PublicKey;
  std::string SerialNumber;
  std::string Image;
  std::string RestartMode;
  std::string InstanceID;
  std::map<std::string, std::string> Metadata;
  std::vector<IPConfig> IPs;
  // Boot the installer from virtual media rather than PXE: the image at MediaURL, else the
  // one the install service's answer names. The credentials are the image server's.
  bool VirtualMedia = false;
  std::string MediaURL;
  std::string MediaUsername;
  std::string MediaPassword;

  // Checks the restart mode (empty becomes "Legacy"), then drops every invalid interface
  // with the line "Invalid IP [<position>] <reason>" (the first kInvalidInterfacesShown of
  // them; one more line counts the rest); bad interfaces never fail the request.
  Error Validate();
};

inline constexpr size_t kInvalidInterfacesShown = 5;

constexpr auto JsonFields(const NetInstallRequest* /*tag*/) {
  using R = NetInstallRequest;
  namespace jr = json_record;
  return jr::Record<R>(
      "NetInstallRequest", jr::Embed("BMC", &R::BMC),
      jr::Field("RootPassword", "password", &R::RootPassword),
      jr::Field("PublicKey", "public_key", &R::PublicKey),
      jr::Field("SerialNumber", "sn", &R::SerialNumber), jr::Field("Image", "image", &R::Image),
      jr::Field("RestartMode", "restart_mode", &R::RestartMode),
      jr::Field("InstanceID", "instance_id", &R::InstanceID),
      jr::Field("Metadata", "metadata", &R::Metadata), jr::Field("IPs", "ips", &R::IPs),
      jr::Field("VirtualMedia", "virtual_media", &R::VirtualMedia),
      jr::Field("MediaURL", "image_url", &R::MediaURL),
      jr::Field("MediaUsername", "image_username", &R::MediaUsername),
      jr::Field("MediaPassword", "image_password", &R::MediaPassword));
}

struct NetDiscardRequest {
  PhysicalServerParameter BMC;
  std::string SerialNumber;
  std::string RestartMode;
  std::map<std::string, std::string> Metadata;

  Error Validate();
};

constexpr auto JsonFields(const NetDiscardRequest* /*tag*/) {
  using R = NetDiscardRequest;
  namespace jr = json_record;
  return jr::Record<R>("NetDiscardRequest", jr::Embed("BMC", &R::BMC),
                       jr::Field("SerialNumber", "sn", &R::SerialNumber),
                       jr::Field("RestartMode", "restart_mode", &R::RestartMode),
                       jr::Field("Metadata", "metadata", &R::Metadata));
}

struct CreateImageRequest {
  PhysicalServerParameter BMC;
  std::string SerialNumber;
  std::string RestartMode;
  std::string ImageID;                          // required
  std::string ImageVersion;                     // required
  std::map<std::string, std::string> Metadata;  // accepted and not forwarded

  Error Validate();
};

constexpr auto JsonFields(const CreateImageRequest* /*tag*/) {
  using R = CreateImageRequest;
  namespace jr = json_record;
  return jr::Record<R>("CreateImageRequest", jr::Embed("BMC", &R::BMC),
                       jr::Field("SerialNumber", "sn", &R::SerialNumber),
                       jr::Field("RestartMode", "restart_mode", &R::RestartMode),
                       jr::Field("ImageID", "image_id", &R::ImageID),
                       jr::Field("ImageVersion", "image_version", &R::ImageVersion),
                       jr::Field("Metadata", "metadata", &R::Metadata));
}

// The image a provisioning order boots from, when it asks for virtual media.
struct ProvisionMedia {
  std::string url;  // the order's; "" leaves it to the install service
  std::string username;
  std::string password;
  std::string service_url;  // what the install service's answer named
};

// True for a textual IPv4 or IPv6 address (no zone, no prefix length).
bool IsIPAddress(std::string_view text);

// What each route hands to the install service.
netinstall::NetInstallParameter ToParameter(const NetInstallRequest& r);
netinstall::NetDiscardParameter ToParameter(const NetDiscardRequest& r);
netinstall::NetCreateImageParameter ToParameter(const CreateImageRequest& r);

}  // namespace vardel::api
