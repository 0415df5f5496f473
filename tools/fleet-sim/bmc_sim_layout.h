#pragma once

// The shapes of Redfish services other than the simulator's own, each switched on per BMC
// ("--bmc-layout-<name>=LIST"): where the collections are, how links are written, what the
// system publishes. The simulated BMC answers in its own shape and the layout reshapes the
// answer (bmc_sim_layout.cpp).

#include <string>
#include <vector>

namespace vardel::fleetsim {

struct BmcLayout {
  bool virtual_first = false;       // a virtual system listed before the physical one
  bool no_processors_link = false;  // the system links no Processors collection
  bool no_memory_link = false;      // ... no Memory collection
  bool own_paths = false;           // collections at /redfish/v1/Inventory/{CPUs,DIMMs}
  bool paged = false;               // collections in pages of 2 (Members@odata.nextLink)
  bool absolute_links = false;      // member links as absolute URLs on the BMC's origin
  bool relative_links = false;      // member links relative to the service root
  bool trailing_slash = false;      // member links end in "/"
  bool gpus_absent = false;         // 2 GPUs, an empty CPU socket, 2 empty DIMM slots
  bool chassis_identity = false;    // serial, maker and model only on the chassis
  bool login_204 = false;           // the session login answered 204 (token in the header)
  bool login_204_no_token = false;  // ... 204 with its Location and no token
  bool expand = false;              // $expand advertised and served
  bool expand_wrong = false;        // $expand advertised, members answered without bodies
  bool no_reset = false;            // the system has no reset action
  bool short_lists = false;         // few reset types and boot targets published
  bool action_info = false;         // the reset types behind @Redfish.ActionInfo
  bool uefi_only = false;           // the system boots UEFI and allows only that mode
  bool no_system = false;           // no computer system at all (a PDU, an enclosure)

  bool Any() const;
  std::vector<std::string> Names() const;
  // Switches on the layout `name` (one of kLayoutNames); false for an unknown name.
  bool Set(const std::string& name);
};

// "name  what it does", one line each.
extern const char* const kLayoutHelp;
extern const std::vector<std::string> kLayoutNames;

// The short lists of the short-lists and action-info layouts.
inline const std::vector<std::string> kShortResetTypes = {"ForceRestart", "ForceOff", "PowerCycle"};
inline const std::vector<std::string> kShortBootTargets = {"None", "Pxe", "Hdd"};

}  // namespace vardel::fleetsim
