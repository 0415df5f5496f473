#include "api/provision.h"

#include <arpa/inet.h>

#include <utility>

#include "api/image_url.h"
#include "api/response.h"
#include "base/format.h"
#include "logs/logs.h"

namespace vardel::api {

bool IsIPAddress(std::string_view text) {
  // inet_pton reads up to the first NUL, so a text holding one is refused here; an address
  // is short, anything long is not one.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) {
    return false;
  }
  // inet_pton needs a terminated string, which a string_view does not promise. The 16 bytes fit an
  // IPv6 result; IPv4 fills only 4.
  const std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

Error IPConfig::Validate() const {
  if (MAC.empty()) return Error("require MAC address");
  if (IP.empty()) return Error("require IP address");
  if (Netmask.empty()) return Error("require network mask");
  if (!IsIPAddress(IP)) return Error(Sprintf("Invalid IP address %s", IP));
  if (!IsIPAddress(Netmask)) return Error(Sprintf("Invalid network mask %s", Netmask));
  if (!Gateway.empty() && !IsIPAddress(Gateway))
    return Error(Sprintf("Invalid gateway %s", Gateway));
  return Error();
}

Error NetInstallRequest::Validate() {
  if (Error err = CheckRestartMode(&RestartMode)) return err;
  // The order's image URL is refused here, before the install service is asked; the
  // service's own is checked when it comes.
  if (VirtualMedia && !MediaURL.empty()) {
    if (Error err = ParseImageUrl(MediaURL).err) return err;
  }
  std::vector<IPConfig> valid;
  valid.reserve(IPs.size());
  // Every error line is an alert: a request with thousands of bad entries names the first
  // few and counts the rest in one line.
  size_t invalid = 0;
  for (size_t i = 0; i < IPs.size(); ++i) {
    if (Error err = IPs[i].Validate()) {
      if (++invalid <= kInvalidInterfacesShown) {
        logs::Errorf("Invalid IP [%d] %v", static_cast<int64_t>(i), err);
      }
      continue;
    }
    valid.push_back(std::move(IPs[i]));
  }
  if (invalid > kInvalidInterfacesShown) {
    logs::Errorf("Invalid IP: %d more invalid interfaces dropped, %d of %d kept",
                 static_cast<int64_t>(invalid - kInvalidInterfacesShown),
                 static_cast<int64_t>(valid.size()), static_cast<int64_t>(IPs.size()));
  }
  IPs = std::move(valid);
  return Error();
}

Error NetDiscardRequest::Validate() { return CheckRestartMode(&RestartMode); }

Error CreateImageRequest::Validate() {
  if (Error err = CheckRestartMode(&RestartMode)) return err;
  if (ImageID.empty()) return Error("Invalid image_id parameter");
  if (ImageVersion.empty()) return Error("Invalid image_version parameter");
  return Error();
}

netinstall::NetInstallParameter ToParameter(const NetInstallRequest& r) {
  netinstall::NetInstallParameter p;
  p.SerialNumber = r.SerialNumber;
  p.ImageName = r.Image;
  p.Password = r.RootPassword;
  p.PublicKey = r.PublicKey;
  p.InstanceID = r.InstanceID;
  p.Metadata = r.Metadata;
  if (r.VirtualMedia) p.BootMedia = netinstall::kBootVirtualMedia;
  p.IPs.reserve(r.IPs.size());
  for (const IPConfig& ip : r.IPs) {
    p.IPs.push_back(
        netinstall::IPConfig{ip.MAC, ip.IP, ip.Netmask, ip.Family, ip.Gateway, ip.PrimaryIP});
  }
  return p;
}

netinstall::NetDiscardParameter ToParameter(const NetDiscardRequest& r) {
  return netinstall::NetDiscardParameter{r.SerialNumber, r.Metadata};
}

netinstall::NetCreateImageParameter ToParameter(const CreateImageRequest& r) {
  return netinstall::NetCreateImageParameter{r.SerialNumber, r.ImageID, r.ImageVersion};
}

}  // namespace vardel::api
