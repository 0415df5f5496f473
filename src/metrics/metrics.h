#pragma once

// The agent's metrics in the Prometheus text format: what it sees of every BMC and how well
// it does its own duties. The duties record into one process-wide set (Default()); the
// metrics listener renders it on its I/O thread. Recording only touches memory under short
// locks of this module, never a lock that is held across a BMC or service exchange, so a
// scrape never waits for a BMC and a duty never waits for a scrape's peer.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace prometheus {
class Registry;
class Counter;
class Gauge;
class Histogram;
template <typename T>
class Family;
}  // namespace prometheus

namespace vardel::net {
class HttpServerObserver;
}

namespace vardel::metrics {

class FleetSeries;
class ServerInfoSeries;
class MediaSeries;

// Why a BMC reading failed: from the error's kind, set where it was made. An error of no
// kind (kOther) is read from its text, for the errors whose makers set none (ipmitool's
// output, a driver's own wording around a cause).
enum class ReadCause { kTimeout, kRefused, kTls, kHttpStatus, kAuth, kDecode, kOther };
inline constexpr size_t kReadCauses = 7;
ReadCause CauseOf(const Error& err);
ReadCause ClassifyReadError(std::string_view message);
std::string_view CauseName(ReadCause cause);

// A label value made of outside text: valid UTF-8 (bad bytes become U+FFFD) and at most
// kMaxLabelBytes bytes (longer text is cut at a character boundary). Quotes, backslashes and
// line feeds stay: the text format escapes them.
inline constexpr size_t kMaxLabelBytes = 256;
std::string LabelValue(std::string_view raw);

// The `driver` label of a managed server, from its manufacturer word (the factory's rule).
std::string DriverLabel(std::string_view manufacturer);

// One managed server as the registry lists it.
struct ManagedServer {
  std::string name;
  std::string manufacturer;
  std::string address{};  // its BMC's, as its Redfish client spells it ("" for none)
};

// What the last inventory of a server said about it.
struct ServerInventory {
  std::string serial;
  std::string manufacturer;
  std::string model;
  std::string bios_version;
};

// What a Redfish client meets on a BMC that the readings alone do not show.
enum class BmcEvent {
  kLogin,                // a session login sent (POST to the SessionService)
  kLoginFailed,          // a login sent that failed the requests waiting for it
  kRelogin,              // a new login after the BMC answered 401 to the session's token
  kBusyAnswer,           // an answer 503 (to a request or a login)
  kRetryConnectionLost,  // a read asked once more: its connection ended unanswered
  kRetryBusy,            // a read asked once more after a 503
};
inline constexpr size_t kBmcEvents = 6;

// The Redfish sessions the agent holds open now.
using SessionSource = std::function<size_t()>;

// Series rendered from memory at scrape time (families of their own, in the text format),
// appended to the rest; must not block.
using TextSource = std::function<void(std::string& out)>;

// The watchdogs at this moment: kind ("install", "discard") and status word of each.
using WatchdogSource = std::function<std::vector<std::pair<std::string, std::string>>()>;

class Metrics {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit Metrics(Clock clock = nullptr);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // --- the fleet ---
  // The managed servers now: series of servers no longer listed go, new ones get theirs.
  void SetServers(const std::vector<ManagedServer>& servers);
  // One power reading: `state` is "On", "Off" or another word (unknown); a set `err` is a
  // failed reading. Servers not listed are ignored; a failure for lack of the agent's own
  // resources took no reading and changes nothing.
  void ServerRead(const std::string& name, std::string_view state, const Error& err);
  // One event on the BMC at `address`, counted for the managed server whose BMC that is
  // (the first by name when several share it); other addresses are ignored.
  void CountBmcEvent(std::string_view address, BmcEvent event);
  // The inventories the agent holds now, by server name: vardel_server_info follows them.
  void SetInventories(const std::map<std::string, ServerInventory>& inventories);
  void SetSessionSource(SessionSource source);
  // The health series (worker/health_metrics.h); nullptr for none.
  void SetHealthSource(TextSource source);
  void PowerScanDone(std::chrono::steady_clock::duration took, size_t read, size_t failed);
  void InventoryScanDone(std::chrono::steady_clock::duration took, size_t read, size_t failed);

  // --- reports to the control plane ---
  // A request to the control plane's `path` ended: `ok` when it answered 200.
  void ControlPlaneRequest(std::string_view path, bool ok);
  void RetryQueue(size_t length, size_t capacity);
  // A report given up: "queue_full" or "too_many_attempts".
  void RetryDropped(std::string_view reason);

  // --- provisioning ---
  void SetWatchdogSource(WatchdogSource source);
  void InstallServicePoll(std::string_view kind, bool ok);

  // --- virtual media ---
  // Slots holding media the agent inserted: `held` without an eject owed, `eject_due` with.
  void SetVirtualMediaHeld(size_t held, size_t eject_due);
  // A failed insert or eject, by its cause's word ("image_unreachable", "slot_busy", ...).
  void CountVirtualMediaFailure(std::string_view cause);

  // --- the remote API and the state server ---
  // Counts answers (by route and status class, with latency) and open connections of the
  // server named `server` ("api", "state").
  std::shared_ptr<net::HttpServerObserver> HttpObserver(std::string server);
  void SignatureRefused(std::string_view server);
  void RelayOpened();
  void RelayClosed();
  // Bytes written to the browser (`to_browser`) or to the console.
  void RelayBytes(bool to_browser, size_t bytes);

  // --- the process ---
  void SetBuildInfo(std::string_view version, std::string_view commit);

  // Everything, in the text exposition format (version 0.0.4).
  std::string Render() const;

  // Distinct routes an HTTP server gets series for; further paths share the label "other".
  static constexpr size_t kMaxRoutes = 64;

 private:
  struct Families;
  class Observer;
  friend class Observer;

  double Now() const;

  Clock clock_;
  std::shared_ptr<prometheus::Registry> registry_;
  std::unique_ptr<Families> f_;
  std::unique_ptr<FleetSeries> fleet_;  // the per-server series, kept as plain numbers
  std::unique_ptr<ServerInfoSeries> info_;
  std::unique_ptr<MediaSeries> media_;
  std::mutex fleet_mu_;  // one server list taken at a time

  mutable std::mutex mu_;  // guards watchdogs_, sessions_ and health_
  WatchdogSource watchdogs_;
  SessionSource sessions_;
  TextSource health_;
};

// The set the agent's duties record into.
Metrics& Default();

}  // namespace vardel::metrics
