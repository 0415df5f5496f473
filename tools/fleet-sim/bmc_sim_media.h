#pragma once

// The simulated BMC's virtual media: slots with the image they hold and who changed it, and
// the ways real controllers differ, each switched on per BMC ("--bmc-media-<name>=LIST").
// The BMC (bmc_sim_core.cpp) hands it the requests under its slots and tells it each start
// of the system, so a start with the override Cd and media inserted is recorded as a boot
// from that image.

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace vardel::fleetsim {

struct SimRequest;
struct SimAnswer;

struct MediaQuirks {
  bool under_system = false;          // slots under the system, none under the manager
  bool kvm_slots = false;             // two KVM-only slots first: insert answered 400, then 405
  bool dvd_only = false;              // no slot lists CD, one lists DVD
  bool no_action = false;             // no InsertMedia/EjectMedia: PATCH with If-Match
  bool odd_target = false;            // the actions' targets are not at the canonical path
  bool minimal_body = false;          // Inserted or WriteProtected in the body: 400
  bool inserted_required = false;     // an insert without Inserted: 400
  bool protocol_required = false;     // TransferProtocolType, then TransferMethod required
  bool credentials_required = false;  // UserName and Password of the image server required
  bool slow_eject = false;            // an ejected slot reads as before for 2 more reads (409)
  bool not_kept = false;              // an insert answered 204 that changes nothing
  bool unreachable_later = false;     // 204; the slot then holds the image, not inserted
  bool one_at_once = false;           // another slot holds media; a second one is refused
  bool stuck = false;                 // the CD slot holds an image, its eject answers 500
  bool many_slots = false;            // 10,000 slots listed
  bool huge_error = false;            // an insert answered 400 with a 1 MiB body

  bool Any() const;
  std::vector<std::string> Names() const;  // "media-<name>" each
  bool Set(const std::string& name);       // one of kMediaQuirkNames; false otherwise
};

extern const std::vector<std::string> kMediaQuirkNames;
extern const char* const kMediaQuirkHelp;

// The image server's credentials the credentials-required BMCs take.
inline constexpr const char* kSimImageUser = "images";
inline constexpr const char* kSimImagePassword = "image-pw";
// What the other slot holds on one-at-once BMCs, and the stuck slot on stuck ones.
inline constexpr const char* kSimForeignImage = "http://192.0.2.7/tools/firmware.img";

class SimMedia {
 public:
  // The slots hang under `system` or `manager` (request paths) as the quirks say.
  SimMedia(MediaQuirks quirks, std::string system, std::string manager);

  // The answer to a request for a slot, its collection or its actions; nothing for other
  // paths. Not thread-safe: the BMC calls it under its own lock.
  std::optional<SimAnswer> Handle(const SimRequest& request, const std::string& path);
  // Adds the link to the slots to the system's or the manager's body.
  void DecorateSystem(OrderedJson* system) const;
  void DecorateManager(OrderedJson* manager) const;
  // The system started with this override held.
  void OnBoot(const std::string& enabled, const std::string& target);

  // Each slot with its image, whether inserted, and the requests that changed it; the boots
  // from media and the events the BMC logged.
  OrderedJson State() const;
  std::vector<std::string> MediaBoots() const { return boots_; }
  // Paths of the slots that hold `image` (inserted or not), as the slots really are.
  std::vector<std::string> SlotsHolding(const std::string& image) const;

 private:
  struct Slot {
    std::string id;
    std::string target_id;  // the id in the actions' targets (odd-target: "EXT" + id)
    std::vector<std::string> types;
    bool network = true;  // takes a network image
    int refusal = 400;    // what a slot that does not answers
    std::string image;
    bool inserted = false;
    bool write_protected = true;
    std::string connected_via = "NotConnected";
    std::string protocol;
    std::string user;
    // slow-eject: reads left that still show what was ejected.
    int stale_reads = 0;
    std::string stale_image;
    uint64_t generation = 1;
    std::vector<std::string> changes;
  };

  std::string Base() const;
  std::string SlotPath(const Slot& s) const { return Base() + "/" + s.id; }
  Slot* Find(const std::string& id);
  SimAnswer SlotBody(Slot& s);
  SimAnswer Insert(Slot& s, const SimRequest& request, bool patch);
  SimAnswer Eject(Slot& s, const std::string& why) const;
  SimAnswer Patch(Slot& s, const SimRequest& request);
  static void Change(Slot& s, const std::string& what);

  MediaQuirks quirks_;
  std::string system_;
  std::string manager_;
  std::vector<Slot> slots_;
  std::vector<std::string> boots_;
  std::vector<std::string> events_;
};

}  // namespace vardel::fleetsim
