// Virtual media orders over Redfish: an insert as a short ladder of request forms into the
// slot that fits, read back before it counts; an eject read back the same way. Each
// request is counted for the caller; the image server's credentials are never logged nor
// carried in an error.

#include <algorithm>

#include "base/format.h"
#include "bmc/redfish_decode.h"
#include "bmc/redfish_links.h"
#include "bmc/redfish_manager.h"
#include "bmc/redfish_media.h"
#include "logs/logs.h"

namespace vardel::bmc {

namespace {

// Counts 200 to 204 as done; a 206, a redirect or anything from 400 up is handled as a refusal by
// the callers.
bool Succeeded(int status) { return status >= 200 && status <= 204; }

// Drops the weak mark, so W/"5" becomes "5". Any other tag comes back unchanged, and patchTagged
// relies on that: a result equal to the input means there is no second form to try.
std::string StrongTag(const std::string& etag) {
  if (etag.size() > 2 && (etag[0] == 'W' || etag[0] == 'w') && etag[1] == '/') {
    return etag.substr(2);
  }
  return etag;
}

std::string Shown(const std::string& image) { return image.empty() ? "no image" : image; }

// Some controllers show only the file name of what they hold.
bool SameImage(const std::string& shown, const std::string& url) {
  // Without this, an empty Image would become the suffix "/" and match any URL that ends in a
  // slash.
  if (shown.empty()) return false;
  // The slash keeps the match to a whole file name: "boot.iso" fits a URL ending in "/boot.iso",
  // "oot.iso" does not.
  return shown == url || (url.size() > shown.size() && url.ends_with("/" + shown));
}

// Either sign is enough: an image named but not connected still occupies the slot, and so does a
// medium inserted without a name. Waiting for an eject therefore means waiting for both to clear.
bool HoldsMedia(const MediaSlot& slot) { return slot.inserted || !slot.image.empty(); }

// Leaves the slot and the request count at their defaults; callers that know the slot set it
// afterwards, and the count is filled in by the finish lambda of the order.
MediaResult Failed(MediaCause cause, std::string text, ErrorKind kind = ErrorKind::kOther) {
  MediaResult r;
  r.cause = cause;
  r.err = Error::Of(kind, std::move(text));
  return r;
}

// What one slot made of the insert: done, or why not and whether another slot may do.
struct SlotOutcome {
  MediaResult result;
  // Read only when result.err is set: InsertMedia returns a success before it looks here.
  bool try_next = false;
};

// The state of one order: each request its methods make is added to the one count, and the image's
// password is at hand to be blanked out of error texts. The client and the clock are held by
// reference and must outlive every coroutine started here.
class MediaOrder {
 public:
  MediaOrder(RedfishClient& client, WaitClock& clock, MediaTiming timing, MediaImage image)
      : client_(client), clock_(clock), timing_(timing), image_(std::move(image)) {}

  Task<Result<net::HttpResponse>> send(std::string method, std::string path,
                                       std::optional<OrderedJson> body,
                                       std::map<std::string, std::string> headers = {}) {
    // Counted before the send, so a request that fails on the way is in the total too.
    ++count.n;
    co_return co_await Send(client_, std::move(method), std::move(path), std::move(body),
                            std::move(headers));
  }

  // PATCH with the tag as read, then the tag the refusal gave, its strong form, and none,
  // each after a 412 or 428 (the boot override's rules).
  Task<Result<net::HttpResponse>> patchTagged(std::string path, OrderedJson body,
                                              std::string etag) {
    std::vector<std::string> tried;
    // A queue that grows while it is walked. With W/"5" as read and 412 answers that carry no
    // ETag, the PATCH goes out with W/"5", then "5", then without If-Match. The limit of 4 holds
    // however many tags the refusals bring.
    std::vector<std::string> tags = {etag};
    Result<net::HttpResponse> last;
    for (size_t i = 0; i < tags.size() && i < 4; ++i) {
      // A copy, not a reference: add() below pushes into tags, which may move its elements.
      const std::string tag = tags[i];
      tried.push_back(tag);
      std::map<std::string, std::string> headers;
      if (!tag.empty()) headers["If-Match"] = tag;
      last = co_await send("PATCH", path, body, headers);
      // Only 412 and 428 are about the tag. Any other answer, success or refusal, goes back to the
      // caller as it is, as does the last refusal when the tags run out.
      if (last.err || (last.value.status != 412 && last.value.status != 428)) break;
      auto add = [&](const std::string& t) {
        // A tag is queued only if it was neither sent nor is still waiting, so a BMC that keeps
        // giving the same ETag cannot make the loop repeat a request.
        if (std::find(tried.begin(), tried.end(), t) == tried.end() &&
            std::find(tags.begin() + static_cast<std::ptrdiff_t>(i) + 1, tags.end(), t) ==
                tags.end()) {
          tags.push_back(t);
        }
      };
      const std::string given = last.value.Header("ETag");
      if (!given.empty()) add(given);
      if (!given.empty() && StrongTag(given) != given) add(StrongTag(given));
      if (StrongTag(tag) != tag) add(StrongTag(tag));
      // A 428 asks for a precondition, so dropping the tag could not satisfy it; only a 412 leads
      // to a try without one.
      if (last.value.status == 412) add("");
    }
    co_return last;
  }

  // The eject request alone: the slot's action, or the PATCH that empties it.
  Task<Result<net::HttpResponse>> sendEject(const MediaSlotView& view) {
    if (!view.eject_target.empty()) {
      co_return co_await send("POST", view.eject_target, OrderedJson::object());
    }
    OrderedJson body = {{"Image", nullptr}, {"Inserted", false}};
    co_return co_await patchTagged(view.slot.path, std::move(body), view.etag);
  }

  // Reads the slot until `shown` holds for it or the window ends; the last reading.
  template <class Pred>
  Task<Result<MediaSlotView>> readUntil(const MediaSlot& slot, Pred shown) {
    // With a wait of 10 s, a pause of 1 s and instant answers, the slot is read at 0, 1, up to 10
    // s: 11 readings. A shorter client time-out shortens the window.
    const auto wait = std::min<std::chrono::milliseconds>(timing_.wait, client_.Timeout);
    const auto deadline = clock_.Now() + wait;
    for (;;) {
      Result<MediaSlotView> read =
          co_await ReadMediaSlot(client_, slot.path, slot.under_system, &count);
      // A failed reading ends the wait at once and is not retried.
      if (read.err || shown(read.value.slot)) co_return read;
      // The window may end with the condition still unmet and no error set, so callers must test
      // the returned slot again. There is always one reading, and a pause of zero or less makes it
      // the only one.
      if (timing_.poll.count() <= 0 || clock_.Now() + timing_.poll > deadline) co_return read;
      co_await Pause(clock_, timing_.poll);
    }
  }

  std::string said(const net::HttpResponse& answer) const {
    return Said(ReadBmcMessage(answer.body), image_.password);
  }

  Task<SlotOutcome> insertInto(MediaSlotView view);
  // Takes the view by reference across its awaits: the caller keeps it alive until the eject has
  // finished.
  Task<MediaResult> ejectOne(const MediaSlotView& view);

  RequestCount count;

 private:
  RedfishClient& client_;
  WaitClock& clock_;
  MediaTiming timing_;
  MediaImage image_;
};

// Works in three steps: empty the slot, walk the request forms, read the slot back. Refusals that
// belong to this slot set try_next; a failed request, missing credentials, or anything that goes
// wrong after the BMC accepted the image ends the whole order.
Task<SlotOutcome> MediaOrder::insertInto(MediaSlotView view) {
  const MediaSlot& slot = view.slot;
  const std::string where = client_.Address + slot.path;
  if (HoldsMedia(slot)) {
    // Ejecting first raises the rate of inserts that take; the slot may even show our own
    // image, left from before, and only a fresh insert says it is really there.
    Result<net::HttpResponse> out = co_await sendEject(view);
    if (out.err) co_return SlotOutcome{Failed(MediaCause::kOther, out.err.message()), false};
    if (!Succeeded(out.value.status)) {
      co_return SlotOutcome{
          Failed(MediaCause::kSlotBusy,
                 Sprintf("the slot %s holds %s and would not let it go: HTTP %d%s", where,
                         Shown(slot.image), out.value.status, said(out.value))),
          true};
    }
    // Some controllers show the old medium for a while after an eject and refuse a new one
    // meanwhile: the insert waits until the slot reads empty.
    Result<MediaSlotView> emptied =
        co_await readUntil(slot, [](const MediaSlot& s) { return !HoldsMedia(s); });
    if (emptied.err) {
      co_return SlotOutcome{Failed(MediaCause::kOther, emptied.err.message()), false};
    }
    // readUntil also returns when its window runs out, so the slot may still be full here.
    if (HoldsMedia(emptied.value.slot)) {
      co_return SlotOutcome{
          Failed(MediaCause::kSlotBusy, Sprintf("the slot %s still holds %s after its eject", where,
                                                Shown(emptied.value.slot.image))),
          true};
    }
    view.etag = emptied.value.etag;  // the eject changed the slot's tag
  }

  // The ladder starts with the smallest request: Image alone for the action, Image and Inserted
  // for the PATCH. Further members come only from what a refusal asks for.
  InsertForm form;
  form.inserted = view.insert_target.empty();  // the PATCH names what it changes
  const bool have_credentials = !image_.username.empty() || !image_.password.empty();
  net::HttpResponse refused;
  bool taken = false;
  // Counts forms, not requests: by PATCH each form may go out with up to 4 tags, so 4 forms can
  // cost 16 requests.
  for (int tries = 0; tries < kMaxInsertTries && !taken; ++tries) {
    const OrderedJson body = InsertBody(form, image_);
    // Not a conditional expression: GCC mishandles co_await in one.
    Result<net::HttpResponse> sent;
    if (view.insert_target.empty()) {
      sent = co_await patchTagged(slot.path, body, view.etag);
    } else {
      sent = co_await send("POST", view.insert_target, body);
    }
    if (sent.err) co_return SlotOutcome{Failed(MediaCause::kOther, sent.err.message()), false};
    if (Succeeded(sent.value.status)) {
      taken = true;
      break;
    }
    // Kept outside the loop because the final error quotes the last refusal.
    refused = std::move(sent.value);
    const BmcMessage message = ReadBmcMessage(refused.body);
    // Checked before the ladder, since another form of the request would not free the slot.
    if (SaysInUse(message, refused.status)) {
      co_return SlotOutcome{
          Failed(MediaCause::kSlotBusy,
                 Sprintf("the BMC refused the image for %s: another medium is in the way: "
                         "HTTP %d%s",
                         where, refused.status, Said(message, image_.password))),
          true};
    }
    bool wants_credentials = false;
    // Only a 4xx can be about the request's members, and 404 and 405 speak of the target instead.
    // So a 400 may lead to another form, while a 500 or a 404 ends the ladder for this slot.
    std::optional<InsertForm> next =
        refused.status >= 400 && refused.status <= 499 && refused.status != 404 &&
                refused.status != 405
            ? NextInsertForm(form, message, have_credentials, &wants_credentials)
            : std::nullopt;
    // Other slots are not tried: they would be sent the same image, still without credentials.
    if (wants_credentials) {
      co_return SlotOutcome{
          Failed(MediaCause::kRefused,
                 Sprintf("the BMC asks for the image server's user name and password to insert "
                         "into %s, and none were given%s",
                         where, Said(message, image_.password))),
          false};
    }
    if (!next) break;
    form = *next;
  }
  // Reached with no success either because nothing was left to change or because all the tries
  // were used.
  if (!taken) {
    // A slot that cannot take a network image (a KVM one, 400 or 405) leaves the next one.
    co_return SlotOutcome{
        Failed(MediaCause::kRefused, Sprintf("the BMC refused the image for %s: HTTP %d%s", where,
                                             refused.status, said(refused))),
        true};
  }

  // The lambda refers to this local, which lives in the coroutine's frame until the readings are
  // over.
  const std::string url = image_.url;
  Result<MediaSlotView> back = co_await readUntil(
      slot, [&url](const MediaSlot& s) { return s.inserted && SameImage(s.image, url); });
  if (back.err) co_return SlotOutcome{Failed(MediaCause::kOther, back.err.message()), false};
  const MediaSlot& now = back.value.slot;
  // An accepted request is not yet a success: the slot must show both the connection and the
  // image. The result carries the slot as read back, not as first listed.
  if (now.inserted && SameImage(now.image, url)) {
    MediaResult done;
    done.slot = now;
    logs::Infof("Virtual media inserted at %s: %s", where, url);
    co_return SlotOutcome{std::move(done), false};
  }
  MediaResult failed;
  // The image matches here only with Inserted false, as the case with true has returned above. A
  // slot that shows another image, or none, is reported as kNotKept, whatever its Inserted says.
  if (SameImage(now.image, url)) {
    // Holding the image without connecting it is how controllers show a URL they cannot
    // reach; their event log says so later.
    failed = Failed(MediaCause::kImageUnreachable,
                    Sprintf("the BMC took the image for %s but did not connect it (Inserted "
                            "false, ConnectedVia %s): the image server is likely not reachable "
                            "from the BMC",
                            where, now.connected_via.empty() ? "(none)" : now.connected_via));
    // Nothing is left behind: the half-inserted image goes.
    MediaResult cleared = co_await ejectOne(back.value);
    // A failed clean-up only adds its text; the cause stays kImageUnreachable, which is what the
    // caller has to act on.
    if (cleared.err) {
      failed.err =
          Error::Of(ErrorKind::kOther, failed.err.message() + "; " + cleared.err.message());
    }
  } else {
    failed = Failed(MediaCause::kNotKept,
                    Sprintf("the BMC accepted the insert into %s but did not keep it: the slot "
                            "holds %s (Inserted %s)",
                            where, Shown(now.image), now.inserted ? "true" : "false"));
  }
  // This is the reading from before the clean-up eject, so it still shows the image even when that
  // eject worked.
  failed.slot = now;
  co_return SlotOutcome{std::move(failed), false};
}

// Ejects one slot and reads it back until it shows nothing (a while on some controllers).
Task<MediaResult> MediaOrder::ejectOne(const MediaSlotView& view) {
  const std::string where = client_.Address + view.slot.path;
  MediaResult r;
  r.slot = view.slot;
  // An empty slot counts as ejected without a request being sent.
  if (!HoldsMedia(view.slot)) co_return r;
  Result<net::HttpResponse> out = co_await sendEject(view);
  if (out.err) {
    co_return Failed(MediaCause::kOther,
                     Sprintf("ejecting %s failed: %s", where, out.err.message()));
  }
  if (!Succeeded(out.value.status)) {
    MediaResult failed =
        Failed(MediaCause::kRefused,
               Sprintf("ejecting %s failed: HTTP %d%s", where, out.value.status, said(out.value)));
    failed.slot = view.slot;
    co_return failed;
  }
  Result<MediaSlotView> back =
      co_await readUntil(view.slot, [](const MediaSlot& s) { return !HoldsMedia(s); });
  if (back.err) {
    co_return Failed(MediaCause::kOther,
                     Sprintf("reading %s after the eject failed: %s", where, back.err.message()));
  }
  r.slot = back.value.slot;
  // Acceptance alone does not count: a slot still holding its medium when the window ends makes
  // the eject a failure.
  if (HoldsMedia(r.slot)) {
    MediaResult kept =
        Failed(MediaCause::kSlotBusy,
               Sprintf("the slot %s still holds %s (Inserted %s) after the eject", where,
                       Shown(r.slot.image), r.slot.inserted ? "true" : "false"));
    kept.slot = r.slot;
    co_return kept;
  }
  logs::Infof("Virtual media ejected at %s", where);
  co_return r;
}

}  // namespace

Task<MediaResult> InsertMedia(RedfishClient& client, WaitClock& clock, ServiceSystem system,
                              MediaImage image, MediaTiming timing) {
  // Runs before the order exists, so a bad URL costs no request and the count stays at its
  // default.
  if (std::string problem = ImageUrlProblem(image.url); !problem.empty()) {
    co_return Failed(MediaCause::kUnsupported, problem + ": nothing was sent",
                     ErrorKind::kUnsupported);
  }
  MediaOrder order(client, clock, timing, image);
  // Every exit from here on goes through finish, which stamps the request count and logs the error
  // once.
  auto finish = [&order](MediaResult r) {
    r.requests = order.count.n;
    if (r.err) logs::Errorf("%v", r.err);
    return r;
  };
  Result<MediaListing> listing = co_await ReadMediaSlots(client, system, &order.count);
  if (listing.err) co_return finish(Failed(MediaCause::kOther, listing.err.message()));
  std::vector<MediaSlotView> fitting;
  std::vector<std::string> ids;
  for (const MediaSlotView& v : listing.value.slots) {
    ids.push_back(v.slot.id.empty() ? v.slot.path : v.slot.id);
    if (OpticalRank(v.slot) > 0) fitting.push_back(v);
  }
  // CD slots go before DVD ones, and equal ranks keep the BMC's order: DVD a, CD b, CD c are tried
  // as b, c, a.
  std::stable_sort(fitting.begin(), fitting.end(), [](const auto& a, const auto& b) {
    return OpticalRank(a.slot) > OpticalRank(b.slot);
  });
  if (fitting.empty()) {
    co_return finish(
        Failed(MediaCause::kUnsupported,
               Sprintf("the BMC at %s has no CD or DVD virtual media slot (slots: %s)%s",
                       client.Address, ids.empty() ? "none" : JoinWords(ids),
                       listing.value.truncated ? "; only the first slots listed were read" : ""),
               ErrorKind::kUnsupported));
  }
  std::vector<std::string> notes;
  bool busy = false;
  for (MediaSlotView& view : fitting) {
    SlotOutcome outcome = co_await order.insertInto(std::move(view));
    if (!outcome.result.err) co_return finish(std::move(outcome.result));
    if (!outcome.try_next) co_return finish(std::move(outcome.result));
    // One busy slot decides the overall cause, even if the others refused outright: busy then
    // refused gives kSlotBusy.
    busy = busy || outcome.result.cause == MediaCause::kSlotBusy;
    notes.push_back(outcome.result.err.message());
  }
  // At least one note exists here, as each slot tried either returned or left one. A single note
  // stands as it is; several are joined behind the prefix.
  std::string text = notes.size() == 1 ? notes.front() : "no slot took the image: ";
  if (notes.size() > 1) {
    for (size_t i = 0; i < notes.size(); ++i) text += (i > 0 ? "; " : "") + notes[i];
  }
  co_return finish(Failed(busy ? MediaCause::kSlotBusy : MediaCause::kRefused, std::move(text)));
}

Task<MediaResult> EjectMedia(RedfishClient& client, WaitClock& clock, ServiceSystem system,
                             std::vector<std::string> paths, MediaTiming timing) {
  // An eject needs no image, so the order gets an empty one and there is no password to blank out.
  MediaOrder order(client, clock, timing, {});
  auto finish = [&order](MediaResult r) {
    r.requests = order.count.n;
    if (r.err) logs::Errorf("%v", r.err);
    return r;
  };
  Result<MediaListing> listing = co_await ReadMediaSlots(client, system, &order.count);
  if (listing.err) co_return finish(Failed(MediaCause::kOther, listing.err.message()));
  // Points into listing.value.slots, which must not be changed until the last eject is done.
  std::vector<const MediaSlotView*> targets;
  std::vector<std::string> notes;
  // No paths means every slot that holds something; if none does, the order succeeds with only the
  // listing read.
  if (paths.empty()) {
    for (const MediaSlotView& v : listing.value.slots) {
      if (HoldsMedia(v.slot)) targets.push_back(&v);
    }
  }
  for (const std::string& path : paths) {
    auto it = std::find_if(listing.value.slots.begin(), listing.value.slots.end(),
                           [&](const MediaSlotView& v) { return v.slot.path == path; });
    if (it == listing.value.slots.end()) {
      // An unknown path is noted and the others are still ejected. The path comes from the caller,
      // so its length is cut for the message.
      notes.push_back(Sprintf("the BMC at %s lists no virtual media slot %s", client.Address,
                              path.substr(0, kMaxLinkBytes)));
    } else {
      targets.push_back(&*it);
    }
  }
  MediaResult out;
  MediaCause cause = notes.empty() ? MediaCause::kNone : MediaCause::kUnsupported;
  for (const MediaSlotView* view : targets) {
    MediaResult one = co_await order.ejectOne(*view);
    if (one.err) {
      notes.push_back(one.err.message());
      // The first failed eject sets the cause and outranks an unlisted path: one unknown path plus
      // one refused eject gives kRefused. Later failures add only their text.
      if (cause == MediaCause::kNone || cause == MediaCause::kUnsupported) cause = one.cause;
    }
    // With several targets the result shows the slot of the last one handled.
    out.slot = one.slot;
  }
  // One note is enough to make the order an error, even when other slots were ejected.
  if (!notes.empty()) {
    std::string text;
    for (size_t i = 0; i < notes.size(); ++i) text += (i > 0 ? "; " : "") + notes[i];
    out.err = Error::Of(ErrorKind::kOther, std::move(text));
    out.cause = cause;
  }
  co_return finish(std::move(out));
}

Task<Result<std::vector<MediaSlot>>> RedfishManager::listMedia() {
  using Out = Result<std::vector<MediaSlot>>;
  auto [system, err] = co_await chosenSystem();
  if (err) co_return Out{{}, std::move(err)};
  // ReadMediaSlots needs a counter, but a plain listing does not report it.
  RequestCount count;
  Result<MediaListing> listing = co_await ReadMediaSlots(*client_, system, &count);
  if (listing.err) co_return Out{{}, std::move(listing.err)};
  std::vector<MediaSlot> slots;
  slots.reserve(listing.value.slots.size());
  for (MediaSlotView& v : listing.value.slots) slots.push_back(std::move(v.slot));
  co_return Out{std::move(slots), {}};
}

Task<MediaResult> RedfishManager::insertMedia(MediaImage image) {
  auto [system, err] = co_await chosenSystem();
  // Keeps the kind of the original error. Whatever choosing the system costs is not in the order's
  // count, which starts in InsertMedia.
  if (err) co_return Failed(MediaCause::kOther, err.message(), err.kind());
  co_return co_await InsertMedia(*client_, clock(), system, std::move(image), MediaWaits);
}

Task<MediaResult> RedfishManager::ejectMedia(std::vector<std::string> paths) {
  auto [system, err] = co_await chosenSystem();
  if (err) co_return Failed(MediaCause::kOther, err.message(), err.kind());
  co_return co_await EjectMedia(*client_, clock(), system, std::move(paths), MediaWaits);
}

Result<std::vector<MediaSlot>> RedfishManager::ListVirtualMedia() {
  return RunBlocking(listMedia());
}

MediaResult RedfishManager::InsertVirtualMedia(const MediaImage& image) {
  return RunBlocking(insertMedia(image));
}

MediaResult RedfishManager::EjectVirtualMedia(const std::vector<std::string>& slot_paths) {
  return RunBlocking(ejectMedia(slot_paths));
}

}  // namespace vardel::bmc
