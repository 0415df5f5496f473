#pragma once

// Virtual-media routes: the request record (the BMC as the power routes name it, the image
// and its server's credentials) and the answer of the slot listing.

#include <string>
#include <vector>

#include "api/media_ledger.h"
#include "api/power.h"
#include "base/json.h"
#include "base/json_record.h"
#include "bmc/virtual_media.h"

namespace vardel::api {

struct VirtualMediaRequest {
  PhysicalServerParameter BMC;
  std::string ImageURL;
  std::string RestartMode;
  // The image server's credentials; never logged. Credentials written into the URL are
  // moved here (these members win when both are given).
  std::string ImageUsername;
  std::string ImagePassword;
  // Eject: every slot holding media, not only those the agent inserted into.
  bool All = false;
};

constexpr auto JsonFields(const VirtualMediaRequest* /*tag*/) {
  using R = VirtualMediaRequest;
  namespace jr = json_record;
  return jr::Record<R>("VirtualMediaRequest", jr::Embed("BMC", &R::BMC),
                       jr::Field("ImageURL", "image_url", &R::ImageURL),
                       jr::Field("RestartMode", "restart_mode", &R::RestartMode),
                       jr::Field("ImageUsername", "image_username", &R::ImageUsername),
                       jr::Field("ImagePassword", "image_password", &R::ImagePassword),
                       jr::Field("All", "all", &R::All));
}

// Slots listed in an answer at most (a BMC may list thousands).
inline constexpr size_t kMaxListedSlots = 256;

// The /api/virtual_media/info answer: {"Slots": [...]}, each slot with whether the agent
// holds media in it; images shown without credentials.
OrderedJson SlotsAnswer(const std::vector<bmc::MediaSlot>& slots,
                        const std::vector<HeldMedia>& held);

// The BMC's error texts in answers and logs: at most this many bytes of them.
inline constexpr size_t kMaxMediaMessageBytes = 1024;
std::string BoundedMessage(const std::string& text);

// `text` with each of `secrets` (those not empty) replaced by "***".
std::string Redact(std::string text, const std::vector<std::string>& secrets);

}  // namespace vardel::api
