#pragma once

// Virtual media over Redfish: the slots a system's BMC lists (under the system and under its
// managers), and the insert that tries the fewest forms of the request a controller takes.
// The coroutines are the driver's (redfish_media.cpp, redfish_media_insert.cpp); the pure
// half is here for the tests.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "bmc/redfish_client.h"
#include "bmc/redfish_task.h"
#include "bmc/redfish_walk.h"
#include "bmc/virtual_media.h"

namespace vardel::bmc {

// Slots read per system: real controllers list 2 to 8; those past it are never asked for.
inline constexpr size_t kMaxMediaSlots = 16;
// Managers followed from the system's Links.ManagedBy.
inline constexpr size_t kMaxMediaManagers = 4;
// Forms of one insert request sent to one slot.
inline constexpr int kMaxInsertTries = 4;
// An image URL longer than this is not sent (real ones are well under 1 KiB).
inline constexpr size_t kMaxImageUrlBytes = 4096;
// The BMC's own words carried in an error, at most.
inline constexpr size_t kMaxBmcMessageBytes = 512;

// One slot as listed, with what an order needs to act on it.
struct MediaSlotView {
  MediaSlot slot;
  std::string insert_target;  // the InsertMedia action's request path, "" without one
  std::string eject_target;
  std::string etag;
};

struct MediaListing {
  std::vector<MediaSlotView> slots;
  size_t listed = 0;       // slots the BMC listed (may be more than were read)
  bool truncated = false;  // more than kMaxMediaSlots: the rest were not read
};

// Counts the requests of one virtual media order.
struct RequestCount {
  uint32_t n = 0;
};

// The slot a resource describes; its action targets resolved on `origin` ("" when missing
// or off the BMC).
Result<MediaSlotView> MediaSlotFrom(std::string_view origin, const Json& body,
                                    const std::string& path, bool under_system,
                                    const std::string& etag);

// Whether a slot can take an image for a CD boot: it lists CD (first choice) or DVD.
// 2 for CD, 1 for DVD, 0 for neither.
int OpticalRank(const MediaSlot& slot);

// The image URL's TransferProtocolType: "HTTP", "HTTPS", "" for any other scheme.
std::string TransferProtocolOf(std::string_view url);
// Why the driver will not send this image, "" when it will: not http(s), too long, or with
// credentials in it (they would show in the slot's Image).
std::string ImageUrlProblem(std::string_view url);

// Which optional members an insert request carries (Image always does).
struct InsertForm {
  bool inserted = false;
  bool write_protected = false;
  bool protocol = false;     // TransferProtocolType from the URL's scheme
  bool method = false;       // TransferMethod "Stream"
  bool credentials = false;  // UserName and Password of the image server
  bool operator==(const InsertForm&) const = default;
};
OrderedJson InsertBody(const InsertForm& form, const MediaImage& image);

// What a refusal says: its message ids, the properties it names (RelatedProperties, else the
// ladder's property names found in its messages) and its first message, bounded; nothing
// of a body past the decoder's bound.
struct BmcMessage {
  std::vector<std::string> ids;
  std::vector<std::string> properties;
  std::string text;
};
BmcMessage ReadBmcMessage(std::string_view body);
// " (the BMC said: <id>: <text>)" or "" when it said nothing; `secret` is blanked out.
std::string Said(const BmcMessage& said, const std::string& secret);

// The next form after a refusal: the properties the refusal names added when it asks for
// them (missing, required) and dropped when it refuses them (unknown, not supported, not
// writable). Nothing when it names nothing the ladder can change; `wants_credentials` is set
// when it asks for the image server's credentials and `have_credentials` is false.
std::optional<InsertForm> NextInsertForm(const InsertForm& sent, const BmcMessage& said,
                                         bool have_credentials, bool* wants_credentials);
// A refusal that says the slot or the BMC is taken by other media.
bool SaysInUse(const BmcMessage& said, int status);

// The slots of the system at `system_path` and of the managers it links, in that order, each
// slot once. Requests are counted in `count`.
Task<Result<MediaListing>> ReadMediaSlots(RedfishClient& client, ServiceSystem system,
                                          RequestCount* count);
// How long an order waits for a slot to show what it did (never past the client's
// time-out), and the pause between two readings.
struct MediaTiming {
  std::chrono::milliseconds wait{std::chrono::seconds(10)};
  std::chrono::milliseconds poll{std::chrono::seconds(1)};
};

// The orders behind RedfishManager's InsertVirtualMedia and EjectVirtualMedia.
Task<MediaResult> InsertMedia(RedfishClient& client, WaitClock& clock, ServiceSystem system,
                              MediaImage image, MediaTiming timing);
Task<MediaResult> EjectMedia(RedfishClient& client, WaitClock& clock, ServiceSystem system,
                             std::vector<std::string> paths, MediaTiming timing);

// GET of one slot, decoded, counted.
Task<Result<MediaSlotView>> ReadMediaSlot(RedfishClient& client, std::string path,
                                          bool under_system, RequestCount* count);

}  // namespace vardel::bmc
