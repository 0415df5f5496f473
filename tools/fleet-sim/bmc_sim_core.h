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

#include "base/json.h"
#include "bmc_sim_health.h"
#include "bmc_sim_layout.h"
#include "bmc_sim_logs.h"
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
  SimHealthOptions health;  // the chassis' sensors, drives and links (bmc_sim_health.h)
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

// The rude behaviours of real controllers, each switched on per BMC (see kQuirkHelp).
struct BmcQuirks {
  bool sessions = false;        // a SessionService with a small session table; Basic is slow
  bool no_basic = false;        // sessions, and Basic answered 401
  bool drop_keepalive = false;  // every k-th answer ends its connection without a word
  bool idle_reset = false;      // idle connections reset after a short while
  bool busy = false;            // every k-th request answered 503, some 500s in HTML
  bool slow = false;            // answers take 3 to 30 s
  bool conn_cap = false;        // more than 2 concurrent connections are refused
  bool reboot = false;          // the controller restarts on request
  bool transition = false;      // PoweringOn/PoweringOff for a while after a reset; "On" 409
  // Boot and power quirks: what a board does with a boot override or a reset.
  bool boot_reverts = false;      // 200 to a boot override, keeps only the target
  bool boot_reverts_all = false;  // 200 to a boot override, keeps nothing
  bool boot_no_mode = false;      // a PATCH writing BootSourceOverrideMode: 400
  bool settings_object = false;   // boot properties writable only through @Redfish.Settings
  bool weak_etag = false;         // weak (some -gzip) ETags; If-Match on an action: 412
  bool reset_types = false;       // only On, ForceOff and ForceRestart allowed
  BmcLayout layout;               // the service's shape (bmc_sim_layout.h)

  // Settings shared by every BMC that has the quirk.
  int max_sessions = 8;
  std::chrono::milliseconds session_idle{std::chrono::seconds(60)};
  std::chrono::milliseconds basic_cost{300};
  int drop_every = 3;
  int busy_every = 4;
  int busy_retry_in = 30;   // the seconds a busy answer's body names
  int busy_html_every = 5;  // every n-th busy answer to a collection member: an HTML 500 (0: never)
  std::chrono::milliseconds idle_reset_after{std::chrono::seconds(2)};
  std::chrono::milliseconds reboot_down{std::chrono::seconds(60)};
  std::chrono::milliseconds reboot_busy{std::chrono::seconds(10)};
  std::chrono::milliseconds transition_for{std::chrono::seconds(30)};
  int conn_cap_limit = 2;

  bool Any() const {
    return sessions || no_basic || drop_keepalive || idle_reset || busy || slow || conn_cap ||
           reboot || transition || boot_reverts || boot_reverts_all || boot_no_mode ||
           settings_object || weak_etag || reset_types || layout.Any();
  }
  std::vector<std::string> Names() const;
};

// One line per quirk: "name  what it does".
extern const char* const kQuirkHelp;

// What one BMC saw of its clients (all since start).
struct BmcCounters {
  int64_t requests = 0;
  int64_t basic_requests = 0;
  int64_t sessions_open = 0;
  int64_t sessions_made = 0;
  int64_t sessions_max_open = 0;
  int64_t sessions_deleted = 0;
  int64_t sessions_expired = 0;
  int64_t logins_refused = 0;  // 503: session table full
  int64_t answered_401 = 0;
  int64_t answered_503 = 0;
  int64_t answered_500 = 0;
  int64_t connections = 0;  // accepted and served
  int64_t connections_open = 0;
  int64_t connections_max_open = 0;
  int64_t connections_refused = 0;
  int64_t connections_dropped = 0;  // closed by drop-keepalive or idle-reset
};

// One reset the BMC was asked for, with its answer and, when refused, why.
struct ResetRecord {
  std::string type;
  int status = 0;
  std::string why;
};

struct SimRequest {
  std::string method;
  std::string path;
  net::HeaderMap headers;  // canonical names
  std::string body;
  std::string query;  // after the "?", as sent
  std::string Header(const std::string& name) const;
};

struct SimAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Extra time the transport waits before answering (the slow PAM check of Basic auth).
  std::chrono::milliseconds delay{0};
};

class SimBmc {
 public:
  using Clock = std::chrono::steady_clock;

  SimBmc(std::string username, std::string password, BmcInventory inventory, BmcFaults faults,
         BmcQuirks quirks = {});

  // Thread-safe. Latency and hanging are the transport's business (see faults()).
  SimAnswer Handle(const SimRequest& request);

  const BmcFaults& faults() const { return faults_; }
  const BmcQuirks& quirks() const { return quirks_; }
  BmcCounters Counters() const;

  // The transport's side of the quirks. Whether a new connection is refused now (counted),
  // and the bookkeeping of connections served.
  bool RefuseConnection();
  void ConnectionOpened();
  void ConnectionClosed(bool dropped);
  // Whether the connection that just carried an answer is to be dropped (drop-keepalive).
  bool DropAfterAnswer();
  // How long the next answer takes (slow); deterministic per BMC and request.
  std::chrono::milliseconds SlowDelay();
  // The controller restarts: connections refused, then 503, then well again.
  void Reboot();
  // Every session ends on the BMC's side, as when a controller drops them itself.
  void ForgetSessions();
  // "up", "down" (refusing connections) or "starting" (answering 503).
  std::string RebootPhase() const;
  const BmcInventory& inventory() const { return inventory_; }
  // The hardware health it serves, changed through the sim endpoint.
  SimHealth& health() { return health_; }
  // The event log (grown, wrapped and cleared on request) and the firmware inventory.
  SimLogs& logs() { return logs_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }

  // Observed state, for tests and the demo.
  std::string PowerState() const;
  std::string BootTarget() const;  // "" until an override was set
  std::string BootMode() const;
  std::string BootEnabled() const;  // "Once", "Continuous" or "Disabled"
  std::string VncPassword() const;
  std::vector<std::string> ResetLog() const;  // ResetType of every accepted reset
  // Every reset asked for, accepted or refused (the last kMaxResetRecords).
  std::vector<ResetRecord> ResetRecords() const;
  static constexpr size_t kMaxResetRecords = 64;
  // Keeps the last `max` requests (at most kMaxRequestRecords; 0, the default, keeps none):
  // method, path, the If-Match header alone and the body cut at 512 bytes. For tests: a
  // large fleet would pay for it in memory.
  void KeepRequestLog(size_t max);
  std::vector<SimRequest> RequestLog() const;
  static constexpr size_t kMaxRequestRecords = 256;
  // Starts of the system while the override it held was Pxe, once or continuous.
  int64_t NetworkBoots() const;
  // The boot override waiting in the settings object (settings-object), "" when none.
  std::string PendingBootTarget() const;
  std::string PendingBootEnabled() const;
  std::string PendingBootMode() const;
  // What each start of the system booted from: the override target with its mode, such as
  // "Pxe (UEFI)", or "Hdd" without an override.
  std::vector<std::string> BootLog() const;
  std::string ETag() const;
  // As if someone pressed the power button.
  void SetPowerState(const std::string& state);
  // The port of the BMC's console, as its VncService shows it (5900 until one is set).
  void SetConsolePort(int port);
  // "https://127.0.0.1:PORT", for the layouts that write absolute links.
  void SetOrigin(const std::string& origin);

 private:
  SimAnswer HandleLocked(const SimRequest& request);
  SimAnswer System() const;
  SimAnswer PatchSystem(const SimRequest& request);
  SimAnswer Settings() const;
  SimAnswer PatchSettings(const SimRequest& request);
  // Reads a boot override body into the three words (unchanged members keep their value);
  // an answer when it is refused.
  bool ReadBootPatch(const SimRequest& request, std::string* enabled, std::string* target,
                     std::string* mode, SimAnswer* refused) const;
  // Refuses an If-Match this BMC does not take (require_if_match, weak-etag).
  bool CheckIfMatch(const SimRequest& request, bool action, SimAnswer* refused) const;
  std::string EtagLocked() const;
  SimAnswer RecordReset(const std::string& type, SimAnswer answer, const std::string& why);
  SimAnswer Reset(const SimRequest& request);
  SimAnswer PatchVnc(const SimRequest& request);
  SimAnswer HandleAuthorized(const SimRequest& request, const std::string& path);
  // The layout's side (bmc_sim_layout.cpp): the answer in the layout's shape.
  SimAnswer HandleLaidOut(const SimRequest& request, const std::string& path);
  // An answer's links replaced by their resources, as $expand asks (layout expand).
  void Expand(const SimRequest& request, SimAnswer* answer);
  void Reshape(const SimRequest& request, const std::string& path, OrderedJson* body);
  std::string External(const std::string& canonical) const;
  std::string Canonical(const std::string& external) const;
  SimAnswer Login(const SimRequest& request);
  SimAnswer Logout(const std::string& id);
  // Checks the request's credentials; an answer when they are refused.
  bool Authorized(const SimRequest& request, SimAnswer* refused);
  void ExpireSessions(Clock::time_point now);
  void Settle(Clock::time_point now);
  std::string RebootPhaseLocked(Clock::time_point now) const;
  void Bump() { ++generation_; }

  struct Session {
    std::string id;
    std::string token;
    Clock::time_point last_used;
  };

  const std::string username_;
  const std::string password_;
  const BmcInventory inventory_;
  const BmcFaults faults_;
  const BmcQuirks quirks_;
  SimLogs logs_;

  mutable std::mutex mu_;
  BmcCounters counters_;
  std::vector<Session> sessions_;
  uint64_t next_session_ = 1;
  uint64_t answers_ = 0;   // answers written, for drop-keepalive
  uint64_t slow_seq_ = 0;  // requests delayed, for slow
  uint64_t busy_seq_ = 0;  // authenticated requests, for busy
  Clock::time_point reboot_at_{};
  bool rebooted_ = false;
  std::string settle_to_;  // the state a transition ends in
  Clock::time_point settle_at_{};
  std::string power_ = "On";
  std::string boot_enabled_ = "Disabled";
  std::string boot_target_;
  std::string boot_mode_ = "Legacy";
  std::string vnc_password_;
  int console_port_ = 5900;
  std::string origin_;
  std::vector<std::string> resets_;
  std::vector<std::string> boots_;
  std::vector<ResetRecord> reset_records_;
  std::vector<SimRequest> request_log_;
  size_t request_log_max_ = 0;
  int64_t network_boots_ = 0;
  // The settings object's pending override, applied at the next start of the system.
  bool pending_ = false;
  std::string pending_enabled_;
  std::string pending_target_;
  std::string pending_mode_;
  uint64_t generation_ = 1;
  SimHealth health_;
};

}  // namespace vardel::fleetsim
