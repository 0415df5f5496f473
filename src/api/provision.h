#pragma once

// Provisioning routes: the install, discard and create-image request records, their
// validation and what each hands to the install service.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/power.h"
#include "base/error.h"
#include "netinstall/netinstall_api.h"

namespace vardel::api {

// One network interface of the system to install, as the control plane sends it.
struct IPConfig {
  std::string MAC;         // "mac", required
  std::string IP;          // "ip", required, an IPv4 or IPv6 address
  std::string Netmask;     // "netmask", required, written as an address
  std::string Gateway;     // "gateway", optional address
  std::string Family;      // "family", passed through
  bool PrimaryIP = false;  // "primaryIP"

  // First failing rule wins: MAC, IP, netmask present; IP, netmask, gateway (when given)
  // textual addresses.
  Error Validate() const;
};

struct NetInstallRequest {
  PhysicalServerParameter BMC;                  // at the top level of the body
  std::string RootPassword;                     // "password"
  std::string PublicKey;                        // "public_key"
  std::string SerialNumber;                     // "sn"
  std::string Image;                            // "image"
  std::string RestartMode;                      // "restart_mode"
  std::string InstanceID;                       // "instance_id"
  std::map<std::string, std::string> Metadata;  // "metadata"
  std::vector<IPConfig> IPs;                    // "ips"

  // Checks the restart mode (empty becomes "Legacy"), then drops every invalid interface
  // with the line "Invalid IP [<position>] <reason>"; bad interfaces never fail the request.
  Error Validate();
};

struct NetDiscardRequest {
  PhysicalServerParameter BMC;
  std::string SerialNumber;                     // "sn"
  std::string RestartMode;                      // "restart_mode"
  std::map<std::string, std::string> Metadata;  // "metadata"

  Error Validate();
};

struct CreateImageRequest {
  PhysicalServerParameter BMC;
  std::string SerialNumber;                     // "sn"
  std::string RestartMode;                      // "restart_mode"
  std::string ImageID;                          // "image_id", required
  std::string ImageVersion;                     // "image_version", required
  std::map<std::string, std::string> Metadata;  // "metadata", accepted and not forwarded

  Error Validate();
};

// True for a textual IPv4 or IPv6 address (no zone, no prefix length).
bool IsIPAddress(std::string_view text);

Error DecodeRequest(std::string_view body, NetInstallRequest* out);
Error DecodeRequest(std::string_view body, NetDiscardRequest* out);
Error DecodeRequest(std::string_view body, CreateImageRequest* out);

// What each route hands to the install service.
netinstall::NetInstallParameter ToParameter(const NetInstallRequest& r);
netinstall::NetDiscardParameter ToParameter(const NetDiscardRequest& r);
netinstall::NetCreateImageParameter ToParameter(const CreateImageRequest& r);

}  // namespace vardel::api
