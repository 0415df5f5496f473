// Virtual-media routes of the remote API. Like the power routes, each builds a driver of
// its own from the request and holds the BMC's order turn for the whole order. An image is
// checked (URL, target, a HEAD from here) before anything is sent to the BMC, and whatever
// the agent inserted is remembered until it is ejected (MediaKeeper).

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/image_url.h"
#include "api/media_keeper.h"
#include "api/response.h"
#include "api/server.h"
#include "api/virtual_media.h"
#include "base/format.h"
#include "config/config.h"
#include "logs/logs.h"
#include "metrics/metrics.h"
#include "worker/physical_servers_manager.h"

namespace vardel::api {

namespace {

// One %v takes the error; the same text serves a BMC that is busy with another order and an order
// that failed.
constexpr char kBootFailure[] = "Boot server from virtual media got error: %v";
constexpr char kInsertFailure[] = "Insert virtual media got error: %v";
constexpr char kEjectFailure[] = "Eject virtual media got error: %v";
constexpr char kInfoFailure[] = "List virtual media got error: %v";

// Closes a per-request driver when the request ends.
struct CloseDriver {
  bmc::BMCManagerPtr driver;
  ~CloseDriver() {
    // The result of Close is dropped because the request's answer is already decided when the
    // scope ends.
    if (driver) (void)driver->Close();
  }
};

// The error of a failed insert or eject, its cause in front: "image_unreachable: ...",
// the BMC's text bounded (an answer, a log line and an alert stay small whatever it sent)
// and without the image server's password.
Error WithCause(const bmc::MediaResult& result, const std::vector<std::string>& secrets = {}) {
  const char* cause = bmc::MediaCauseName(result.cause);
  // Redaction has to come before the cut: cutting first could split a password at the limit and
  // leave a part of it that no longer matches.
  const std::string text = BoundedMessage(Redact(result.err.message(), secrets));
  // A cause without a name gives an empty string, and then no "cause: " prefix is written. Either
  // way the kind of the BMC's error is carried over to the new one.
  if (*cause == '\0') return Error(text).WithKind(result.err.kind());
  return Error(std::string(cause) + ": " + text).WithKind(result.err.kind());
}

}  // namespace

std::string BoundedMessage(const std::string& text) {
  if (text.size() <= kMaxMediaMessageBytes) return text;
  // text[cut] is the first byte to be dropped; while it is a continuation byte (10xxxxxx) the cut
  // moves back to the start of its character. With 1500 bytes and a three-byte character starting
  // at 1023, the cut goes from 1024 to 1023 and the suffix reads "477 bytes more". The suffix
  // comes on top of the limit.
  size_t cut = kMaxMediaMessageBytes;
  // Not inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + Sprintf("... (%d bytes more)", text.size() - cut);
}

std::string Redact(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    // An empty secret is found at every position, so the loop below would keep inserting stars
    // without end.
    if (secret.empty()) continue;
    // The search resumes behind the three stars just written. A secret of "*" would otherwise
    // match its own replacement for ever.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

OrderedJson SlotsAnswer(const std::vector<bmc::MediaSlot>& slots,
                        const std::vector<HeldMedia>& held) {
  OrderedJson list = OrderedJson::array();
  for (const bmc::MediaSlot& s : slots) {
    if (list.size() >= kMaxListedSlots) break;
    // Slots are matched by exact path, so `held` must be the ledger's entries for the same BMC
    // that `slots` came from.
    const bool ours =
        std::any_of(held.begin(), held.end(), [&](const HeldMedia& h) { return h.slot == s.path; });
    OrderedJson j;
    j["path"] = s.path;
    j["id"] = s.id;
    j["under_system"] = s.under_system;
    j["media_types"] = s.media_types;
    j["image"] = s.image.empty() ? std::string() : ImageForLog(s.image);
    j["inserted"] = s.inserted;
    j["write_protected"] = s.write_protected;
    j["connected_via"] = s.connected_via;
    j["inserted_by_agent"] = ours;
    list.push_back(std::move(j));
  }
  OrderedJson out;
  out["Slots"] = std::move(list);
  // Truncated holds the total, not the number left out: with 300 slots the list has 256 entries
  // and Truncated is 300. The key is absent when the list is complete.
  if (slots.size() > kMaxListedSlots) out["Truncated"] = slots.size();
  return out;
}

MediaKeeper& Server::mediaKeeper() {
  // The keeper is built on first use, unless Media was already set. The turn runner has a once
  // flag of its own so that a keeper set beforehand gets one too. Both lambdas hold `this`, so the
  // keeper must not call them once the server is gone.
  std::call_once(media_once_, [this] {
    if (Media) return;
    auto factory = [this](const std::string& a, const std::string& u, const std::string& p,
                          const std::string& m) {
      // The time-out is read from the live configuration at each call, so a driver made later uses
      // the value in force then.
      return NewBMCManager(a, u, p, m, liveConfig()->BMCTimeout);
    };
    Media = std::make_shared<MediaKeeper>(std::make_shared<MediaLedger>(), factory, nullptr,
                                          RealWaitClock());
  });
  std::call_once(media_turns_once_, [this] {
    // Never waits: a BMC busy with an order keeps its eject owed for the next retry.
    Media->SetTurnRunner([this](const std::string& address, const std::function<void()>& work) {
      // `turn` stays in scope while work() runs, which keeps other orders off this BMC until the
      // eject is done.
      auto [turn, busy] = orders_.Take(address, std::chrono::milliseconds(0));
      if (busy) return busy;
      work();
      return Error();
    });
  });
  return *Media;
}

// The target is judged by the same policy as a console address, and before the probe, so a refused
// target is never sent a HEAD request. The probe gets the policy as well.
Error Server::checkImage(const ImageUrl& url, bool has_credentials) {
  std::vector<std::string> listeners = Addresses();
  listeners.insert(listeners.end(), OtherListeners.begin(), OtherListeners.end());
  const VncTargetPolicy policy = MakeVncTargetPolicy(liveConfig()->VNCAllowedNetworks, listeners);
  if (Error refused = CheckImageTarget(url, policy)) {
    return NewError("%v (not in vnc_allowed_networks)", refused);
  }
  ImageProbeOptions options;
  // The probe may not outlast the order's own time-out, whichever of the two is shorter.
  options.timeout = std::min<std::chrono::milliseconds>(kImageHeadTimeout, OrderTimeout());
  options.has_credentials = has_credentials;
  if (Error err = ProbeImage(url, policy, options)) {
    // Only a failed probe counts as unreachable; a target refused by policy leaves the metric
    // alone.
    metrics::Default().CountVirtualMediaFailure("image_unreachable");
    return Error("image_unreachable: " + err.message());
  }
  return Error();
}

// Inserts first and records afterwards, since the slot is known only from the BMC's result.
// `*slot` is written on success alone. The callers' order turn must be held, because the insert,
// the ledger entry and a possible eject belong together.
Error Server::insertMedia(bmc::BMCManager& driver, const PhysicalServerParameter& bmc,
                          const bmc::MediaImage& image, const std::string& job, std::string* slot) {
  MediaKeeper& keeper = mediaKeeper();
  const BmcLogin login{bmc.Username, bmc.Password, bmc.Manufacturer};
  bmc::MediaResult result = driver.InsertVirtualMedia(image);
  if (result.err) {
    metrics::Default().CountVirtualMediaFailure(bmc::MediaCauseName(result.cause));
    // A slot that holds this image (inserted or not) is ejected all the same, and a failed
    // eject stays owed; other media in it are not the agent's to take out.
    if (!result.slot.path.empty() && result.slot.image == image.url) {
      if (!keeper.Remember(bmc.Address, login, result.slot, image.url, job)) {
        (void)keeper.Eject(driver, bmc.Address, {result.slot.path});
      }
    }
    return WithCause(result, {image.password});
  }
  if (Error err = keeper.Remember(bmc.Address, login, result.slot, image.url, job)) {
    // Not remembered: not left either.
    (void)driver.EjectVirtualMedia({result.slot.path});
    // The caller gets the ledger's error; the result of the eject is not reported. That eject goes
    // straight to the driver because the ledger has no entry to work from.
    return err;
  }
  logs::Infof("Virtual media %s inserted into %s of BMC %s", image.url, result.slot.path,
              bmc.Address);
  *slot = result.slot.path;
  return Error();
}

void Server::VirtualMediaBoot(const net::ServerRequest& req, net::ServerResponse& res) {
  mediaInsertRoute(req, res, true);
}

void Server::VirtualMediaInsert(const net::ServerRequest& req, net::ServerResponse& res) {
  mediaInsertRoute(req, res, false);
}

// Runs on the I/O thread: what the request alone shows wrong is answered there; the checks
// that resolve or send go to the pool.
void Server::mediaInsertRoute(const net::ServerRequest& req, net::ServerResponse& res, bool boot) {
  // Decoding, restart mode and URL syntax need no network, so their errors are answered at once.
  // Everything after that is put into continue_on_pool, which owns its data by move or copy
  // because `req` and the locals here may be gone when it runs.
  VirtualMediaRequest request;
  if (DecodeRequest(req.body, &request)) {
    ResponseError(res, kInvalidRequestParameter);
    return;
  }
  const char* failure = boot ? kBootFailure : kInsertFailure;
  if (boot) {
    // The mode is passed by pointer before the request is moved into the lambda, so RestartFromCD
    // later gets whatever this check leaves in it.
    if (Error err = CheckRestartMode(&request.RestartMode)) {
      ResponseError(res, "%v", err);
      return;
    }
  }
  auto [url, bad] = ParseImageUrl(request.ImageURL);
  if (bad) {
    ResponseError(res, failure, bad);
    return;
  }
  bmc::MediaImage image{url.url, url.username, url.password};
  // Either member replaces the pair from the URL, so the two sources never mix. A URL with user
  // "a" and password "x" plus an ImageUsername of "b" gives user "b" with an empty password.
  if (!request.ImageUsername.empty() || !request.ImagePassword.empty()) {
    image.username = request.ImageUsername;
    image.password = request.ImagePassword;
  }
  // Taken before the hand-over, so the audited duration includes the wait for a pool thread and
  // for the BMC's turn.
  const auto started = std::chrono::steady_clock::now();
  res.continue_on_pool = [this, request = std::move(request), url = std::move(url),
                          image = std::move(image), boot, failure, started,
                          caller = req.remote_addr](net::ServerResponse& r) mutable {
    const char* action = boot ? "virtual media boot" : "virtual media insert";
    Error err;
    // Writes the audit line on every way out of the lambda. It reads `err` by reference, so a
    // failing path must assign `err` before it returns or it is audited as a success. Being
    // declared before `turn` and `scope`, it is destroyed after both.
    struct Audit {
      const Server& s;
      const char* action;
      const std::string& address;
      const std::string& caller;
      std::chrono::steady_clock::time_point started;
      Error& err;
      ~Audit() { s.auditOrder(action, address, caller, err, started); }
    } audit{*this, action, request.BMC.Address, caller, started, err};

    auto [turn, busy] = takeOrderTurn(request.BMC.Address);
    if (busy) {
      err = busy;
      refuseOrder(r, failure, busy);
      return;
    }
    if ((err = checkImage(url, !image.username.empty() || !image.password.empty()))) {
      ResponseError(r, failure, err);
      return;
    }
    // Declared after `turn`, so the driver is closed before the BMC's turn ends.
    CloseDriver scope{getManager(request.BMC)};
    std::string slot;
    if ((err = insertMedia(*scope.driver, request.BMC, image, "", &slot))) {
      ResponseError(r, failure, err);
      return;
    }
    if (boot) {
      if ((err = scope.driver->RestartFromCD(request.RestartMode))) {
        // The server did not boot from it: not left behind.
        (void)mediaKeeper().Eject(*scope.driver, request.BMC.Address, {slot});
        ResponseError(r, failure, err);
        return;
      }
    }
    // The message of a successful answer is the path of the slot used. It goes through "%s" so
    // that a percent sign in a path is not read as a format.
    ResponseOK(r, "Success", "%s", slot);
  };
}

void Server::VirtualMediaEject(const net::ServerRequest& req, net::ServerResponse& res) {
  VirtualMediaRequest request;
  if (DecodeRequest(req.body, &request)) {
    ResponseError(res, kInvalidRequestParameter);
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  res.continue_on_pool = [this, request = std::move(request), started,
                          caller = req.remote_addr](net::ServerResponse& r) mutable {
    auto [turn, busy] = takeOrderTurn(request.BMC.Address);
    if (busy) {
      auditOrder("virtual media eject", request.BMC.Address, caller, busy, started);
      refuseOrder(r, kEjectFailure, busy);
      return;
    }
    MediaKeeper& keeper = mediaKeeper();
    std::vector<std::string> slots;
    // The slots come from the ledger, so without All an eject with nothing to do is answered
    // without building a driver.
    for (const HeldMedia& m : keeper.ledger().Held(request.BMC.Address)) slots.push_back(m.slot);
    // This return also guards the call below: an empty list tells Eject to empty every slot
    // holding media, which is right only when All was asked for.
    if (slots.empty() && !request.All) {
      auditOrder("virtual media eject", request.BMC.Address, caller, Error(), started);
      ResponseOK(r, "Success", "no virtual media inserted by the agent");
      return;
    }
    CloseDriver scope{getManager(request.BMC)};
    // Clearing the list turns "the agent's slots" into "all slots" even when the ledger has
    // entries.
    if (request.All) slots.clear();  // every slot holding media
    bmc::MediaResult result = keeper.Eject(*scope.driver, request.BMC.Address, slots);
    const Error err = result.err ? WithCause(result) : Error();
    auditOrder("virtual media eject", request.BMC.Address, caller, err, started);
    if (err) {
      ResponseError(r, kEjectFailure, err);
      return;
    }
    ResponseOK(r, "Success");
  };
}

void Server::VirtualMediaInfo(const net::ServerRequest& req, net::ServerResponse& res) {
  VirtualMediaRequest request;
  if (DecodeRequest(req.body, &request)) {
    ResponseError(res, kInvalidRequestParameter);
    return;
  }
  res.continue_on_pool = [this, request = std::move(request)](net::ServerResponse& r) mutable {
    // Listing takes a turn as the orders do, so it does not see a slot halfway through an insert
    // or eject.
    auto [turn, busy] = takeOrderTurn(request.BMC.Address);
    if (busy) {
      refuseOrder(r, kInfoFailure, busy);
      return;
    }
    CloseDriver scope{getManager(request.BMC)};
    auto [slots, err] = scope.driver->ListVirtualMedia();
    if (err) {
      ResponseError(r, kInfoFailure, BoundedMessage(err.message()));
      return;
    }
    // The ledger is read while the turn is still held, so its entries fit the slots just listed.
    WriteIndentedJson(r, 200, SlotsAnswer(slots, mediaKeeper().ledger().Held(request.BMC.Address)));
  };
}

}  // namespace vardel::api
