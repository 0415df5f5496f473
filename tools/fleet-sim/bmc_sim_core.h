#pragma once

// The simulated Redfish BMC, without sockets: one BMC's state (power, one-time boot
// override, entity tag, VNC password) and the answer to one decoded request. The transport
// in bmc_sim.cpp serves many of these on loopback HTTPS ports.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/http_client.h"  // HeaderMap

namespace vardel::fleetsim {

struct BmcInventory {
  std::string manufacturer = "Contoso";  // the system's "Manufacturer"
  std::string model = "CX-2000";
  std::string serial;
  std::string sku;
  std::string uuid;
  std::string bios_version = "1.4.2";
  std::string system_id = "1";
  int processors = 2;
  int64_t cores = 16;
  int64_t threads = 32;
  int dimms = 8;
  int64_t dimm_mib = 16384;
};

struct BmcFaults {
  bool hang = false;                // accept, read, never answer
  bool stall = false;               // answer the header and part of the body, then nothing
  bool huge = false;                // every JSON answer led by 10 MiB of white space
  bool errors_500 = false;          // every authenticated request answers 500
  bool require_if_match = false;    // PATCH without If-Match: 428; stale tag: 412
  bool upper_case_targets = false;  // "Pxe"/"Hdd"/"Cd" refused (400), "PXE"/"HDD"/"CD" taken
  std::chrono::milliseconds latency{0};
};

struct SimRequest {
  std::string method;
  std::string path;
  HeaderMap headers;  // canonical names
  std::string body;
  std::string Header(const std::string& name) const;
};

struct SimAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class SimBmc {
 public:
  SimBmc(std::string username, std::string password, BmcInventory inventory, BmcFaults faults);

  // Thread-safe. Latency and hanging are the transport's business (see faults()).
  SimAnswer Handle(const SimRequest& request);

  const BmcFaults& faults() const { return faults_; }
  const BmcInventory& inventory() const { return inventory_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }

  // Observed state, for tests and the demo.
  std::string PowerState() const;
  std::string BootTarget() const;  // "" until an override was set
  std::string BootMode() const;
  std::string BootEnabled() const;  // "Once", "Continuous" or "Disabled"
  std::string VncPassword() const;
  std::vector<std::string> ResetLog() const;  // ResetType of every accepted reset
  // What each start of the system booted from: the override target with its mode, such as
  // "Pxe (UEFI)", or "Hdd" without an override.
  std::vector<std::string> BootLog() const;
  std::string ETag() const;
  // As if someone pressed the power button.
  void SetPowerState(const std::string& state);
  // The port of the BMC's console, as its VncService shows it (5900 until one is set).
  void SetConsolePort(int port);

 private:
  SimAnswer HandleLocked(const SimRequest& request);
  SimAnswer System() const;
  SimAnswer PatchSystem(const SimRequest& request);
  SimAnswer Reset(const SimRequest& request);
  SimAnswer PatchVnc(const SimRequest& request);
  void Bump() { ++generation_; }

  const std::string username_;
  const std::string password_;
  const BmcInventory inventory_;
  const BmcFaults faults_;

  mutable std::mutex mu_;
  std::string power_ = "On";
  std::string boot_enabled_ = "Disabled";
  std::string boot_target_;
  std::string boot_mode_ = "Legacy";
  std::string vnc_password_;
  int console_port_ = 5900;
  std::vector<std::string> resets_;
  std::vector<std::string> boots_;
  uint64_t generation_ = 1;
};

}  // namespace vardel::fleetsim
