#pragma once

// Virtual media as the drivers see it: the BMC's slots, an image put into one, and what an
// insert or eject ran into, by cause, for the metrics and the answers.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace vardel::bmc {

struct MediaSlot {
  std::string path;  // the slot resource's path on the BMC
  std::string id;
  bool under_system = false;             // listed under the system rather than a manager
  std::vector<std::string> media_types;  // "CD", "DVD", "USBStick", ...
  std::string image;                     // "" when none
  bool inserted = false;
  bool write_protected = false;
  std::string connected_via;  // "URI", "Applet", "NotConnected", ...
  bool operator==(const MediaSlot&) const = default;
};

// An image to insert. The credentials are the image server's, never logged.
struct MediaImage {
  std::string url;
  std::string username;
  std::string password;
};

// Why an insert or eject failed; the metrics count by it.
enum class MediaCause {
  kNone,
  kImageUnreachable,  // the image URL does not answer (from here, or as the BMC says)
  kSlotBusy,          // the slot holds other media and would not let it go
  kUnsupported,       // no slot takes the image (or the driver has no virtual media)
  kRefused,           // the BMC refused every form of the request
  kNotKept,           // the BMC accepted it and the slot does not show it
  kOther,             // the BMC could not be reached or answered unreadably
};

// "image_unreachable", "slot_busy", "unsupported", "refused", "not_kept", "other", "" for kNone.
inline const char* MediaCauseName(MediaCause cause) {
  switch (cause) {
    case MediaCause::kNone:
      return "";
    case MediaCause::kImageUnreachable:
      return "image_unreachable";
    case MediaCause::kSlotBusy:
      return "slot_busy";
    case MediaCause::kUnsupported:
      return "unsupported";
    case MediaCause::kRefused:
      return "refused";
    case MediaCause::kNotKept:
      return "not_kept";
    case MediaCause::kOther:
      return "other";
  }
  return "other";
}

// What an insert or eject did: the slot it acted on (as read back), or the error with its
// cause and the BMC's own message where it gave one.
struct MediaResult {
  Error err;
  MediaCause cause = MediaCause::kNone;
  MediaSlot slot;
  uint32_t requests = 0;
};

}  // namespace vardel::bmc
