/*
 * Simulates one Redfish BMC in memory and turns each parsed request into an answer, without doing
 * any network I/O itself. Handle takes the lock, logs the request and calls HandleLocked, which
 * first brings time-dependent state up to date, then applies the reboot phase, authentication and
 * the faults, and at last routes the request to a resource. Boot, power, session and counter state
 * share the mutex mu_, which the public accessors take as well, so the helpers reached from Handle
 * rely on its lock. Patches change the boot override or store a pending one, and a reset that
 * starts the system consumes it. ETags come from generation_, and state changes are followed by
 * Bump.
 */
#include "bmc_sim_core.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "base/json.h"

namespace vardel::fleetsim {

namespace {

// Has no trailing slash, because HandleLocked cuts one from the request path before comparing and
// the other paths are built by appending "/...".
constexpr std::string_view kRoot = "/redfish/v1";

// The body is turned into text here, so code that alters an answer later must clear that text, as
// Login does for a 204, or parse it again, as Expand does.
SimAnswer JsonAnswer(int status, const OrderedJson& body) {
  SimAnswer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"OData-Version", "4.0"}};
  a.body = JsonMarshal(body);
  return a;
}

// The code is given without its registry prefix: "InternalError" becomes "Base.1.8.InternalError".
SimAnswer RedfishError(int status, const std::string& code, const std::string& message) {
  OrderedJson body;
  body["error"]["code"] = "Base.1.8." + code;
  body["error"]["message"] = message;
  return JsonAnswer(status, body);
}

// 200 with the message real controllers send for a change they took.
SimAnswer Completed() {
  OrderedJson ok;
  ok["@Message.ExtendedInfo"] = OrderedJson::array();
  ok["@Message.ExtendedInfo"].push_back(
      {{"MessageId", "Base.1.8.Success"}, {"Message", "Successfully Completed Request"}});
  return JsonAnswer(200, ok);
}

SimAnswer NoContent() {
  SimAnswer a;
  a.status = 204;
  return a;
}

OrderedJson Link(const std::string& path) { return OrderedJson{{"@odata.id", path}}; }

// The count is taken from the member list itself, so the two cannot disagree; an empty list gives
// a count of 0 and an empty array rather than null.
OrderedJson Collection(const std::string& path, const std::string& name,
                       const std::vector<std::string>& members) {
  OrderedJson c;
  c["@odata.id"] = path;
  c["Name"] = name;
  c["Members@odata.count"] = members.size();
  c["Members"] = OrderedJson::array();
  for (const auto& m : members) c["Members"].push_back(Link(m));
  return c;
}

// The index after `prefix` + "." in a member name such as "CPU.2"; 0 when it is not one.
int MemberIndex(std::string_view name, std::string_view prefix, int count) {
  // The size test also turns away "CPU." with nothing after the dot, and it runs before the index
  // into name, which keeps that access within the string.
  if (!name.starts_with(prefix) || name.size() <= prefix.size() + 1 || name[prefix.size()] != '.') {
    return 0;
  }
  int n = 0;
  for (char c : name.substr(prefix.size() + 1)) {
    // The bound is tested before the multiplication, so n stays below about a million and cannot
    // overflow an int, however many digits a client sends.
    if (c < '0' || c > '9' || n > 100000) return 0;
    n = n * 10 + (c - '0');
  }
  // Members count from 1, so 0 is free to mean "no such member". With a count of 2, "CPU.2" gives
  // 2, while "CPU.0" and "CPU.3" give 0 and the caller goes on to its 404.
  return n >= 1 && n <= count ? n : 0;
}

// Compares whole words with case, which is what makes "Pxe" and "PXE" different targets in
// ReadBootPatch.
bool OneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

// The name is brought to canonical form for the lookup but the stored keys are not, so whoever
// fills headers must store canonical keys. A missing header and one with no values both give an
// empty string; of several values the first counts.
std::string SimRequest::Header(const std::string& name) const {
  auto it = headers.find(net::CanonicalHeaderKey(name));
  return it == headers.end() || it->second.empty() ? "" : it->second.front();
}

// Printed for --bmc-quirks=help. The defaults and statuses in this text are written by hand, so a
// change to a quirk's behaviour or default has to be repeated here.
const char* const kQuirkHelp =
    "sessions        a SessionService (POST .../Sessions -> 201, X-Auth-Token, Location; DELETE\n"
    "                ends it) with at most 8 open sessions: the 9th login is answered 503 naming\n"
    "                the full session table; a session unused for --bmc-session-idle (60s)\n"
    "                expires and its token then gets 401; Basic auth costs 300 ms more\n"
    "no-basic        as sessions, and Basic auth is answered 401\n"
    "drop-keepalive  after every --bmc-drop-every (3rd) answer the connection is kept open\n"
    "                without Connection: close, and the next request on it is read and the\n"
    "                connection closed unanswered\n"
    "idle-reset      idle connections are reset after 2 s\n"
    "busy            every --bmc-busy-every (4th) request is answered 503 with the delay only in\n"
    "                the body (\"Retry in 30 seconds\"; a reset so refused is recorded);\n"
    "                every --bmc-busy-html-every (5th) of those a 500 with an HTML body for a\n"
    "                member of a collection\n"
    "slow            answers take between 3 and 30 s (deterministic per BMC and request)\n"
    "conn-cap        more than 2 concurrent connections from the client are refused\n"
    "reboot          POST /sim/bmcs/reboot {\"index\": N}: connections refused for 60 s\n"
    "                (--bmc-reboot-down), then 503 for 10 s (--bmc-reboot-busy), then well\n"
    "transition      after a reset PowerState reads PoweringOn/PoweringOff for 30 s\n"
    "                (--bmc-transition-for) before it settles; \"On\" meanwhile is answered\n"
    "                409 ActionParameterValueConflict\n"
    "boot-reverts    a boot override PATCH is answered 200, but only its target is kept (not\n"
    "                the mode, not Once)\n"
    "boot-reverts-all\n"
    "                a boot override PATCH is answered 200 and nothing of it is kept\n"
    "boot-no-mode    a PATCH that writes BootSourceOverrideMode is answered 400\n"
    "                PropertyNotWritable\n"
    "settings-object\n"
    "                the boot properties are writable only through the system's\n"
    "                @Redfish.Settings object (.../Settings), applied at the next start; a\n"
    "                PATCH of Boot on the system is answered 400 PropertyNotWritable\n"
    "weak-etag       ETags are weak (W/\"n\", some W/\"n-gzip\"); an If-Match other than the\n"
    "                strong current tag is answered 412, and so is any If-Match on an action\n"
    "reset-types     the reset action allows only On, ForceOff and ForceRestart (listed in\n"
    "                ResetType@Redfish.AllowableValues); others: 400\n"
    "                ActionParameterNotSupported\n";

// The words are the ones the option parser takes after "--bmc-". A new quirk needs its word in
// that parser's list, in the code that sets the flag, in the help text and in this table.
std::vector<std::string> BmcQuirks::Names() const {
  std::vector<std::string> out;
  const std::pair<bool, const char*> all[] = {{sessions, "sessions"},
                                              {no_basic, "no-basic"},
                                              {drop_keepalive, "drop-keepalive"},
                                              {idle_reset, "idle-reset"},
                                              {busy, "busy"},
                                              {slow, "slow"},
                                              {conn_cap, "conn-cap"},
                                              {reboot, "reboot"},
                                              {transition, "transition"},
                                              {boot_reverts, "boot-reverts"},
                                              {boot_reverts_all, "boot-reverts-all"},
                                              {boot_no_mode, "boot-no-mode"},
                                              {settings_object, "settings-object"},
                                              {weak_etag, "weak-etag"},
                                              {reset_types, "reset-types"}};
  for (const auto& [on, name] : all) {
    if (on) out.emplace_back(name);
  }
  for (auto& name : layout.Names()) out.push_back(std::move(name));
  return out;
}

// logs_ and health_ are built from the member inventory_, since the parameter has been moved from
// by then. Members are initialised in the order the class declares them, so inventory_ has to stay
// declared before both. The manager shares the system's identifier, as HandleAuthorized expects.
SimBmc::SimBmc(std::string username, std::string password, BmcInventory inventory, BmcFaults faults,
               BmcQuirks quirks)
    : username_(std::move(username)),
      password_(std::move(password)),
      inventory_(std::move(inventory)),
      faults_(faults),
      quirks_(quirks),
      logs_(std::string(kRoot) + "/Systems/" + inventory_.system_id,
            std::string(kRoot) + "/Managers/" + inventory_.system_id, inventory_.bios_version),
      health_(inventory_.health, inventory_.system_id) {
  // Done before any request can come in, so the first GET of the system already shows the mode of
  // a board that knows UEFI alone.
  if (quirks_.layout.uefi_only) boot_mode_ = "UEFI";
  logs_.Write(3, "OK", "The system started.");
}

void SimBmc::SetOrigin(const std::string& origin) {
  std::lock_guard lock(mu_);
  origin_ = origin;
}

BmcCounters SimBmc::Counters() const {
  std::lock_guard lock(mu_);
  BmcCounters c = counters_;
  // The number of open sessions is filled in from the list at the time of the copy instead of
  // being counted up and down, so it needs no upkeep where sessions are removed.
  c.sessions_open = static_cast<int64_t>(sessions_.size());
  return c;
}

// Asked before a connection is counted as open: with a limit of 2, two open connections make the
// test 2 >= 2 and the third is refused. The check and ConnectionOpened take the lock separately,
// so the two are not one atomic step.
bool SimBmc::RefuseConnection() {
  std::lock_guard lock(mu_);
  const bool down = RebootPhaseLocked(Clock::now()) == "down";
  const bool capped = quirks_.conn_cap && counters_.connections_open >= quirks_.conn_cap_limit;
  if (down || capped) ++counters_.connections_refused;
  return down || capped;
}

void SimBmc::ConnectionOpened() {
  std::lock_guard lock(mu_);
  ++counters_.connections;
  ++counters_.connections_open;
  counters_.connections_max_open =
      std::max(counters_.connections_max_open, counters_.connections_open);
}

// Needs exactly one call for each ConnectionOpened. A missed call would leave connections_open too
// high, and under the conn-cap quirk that slot would stay taken.
void SimBmc::ConnectionClosed(bool dropped) {
  std::lock_guard lock(mu_);
  --counters_.connections_open;
  if (dropped) ++counters_.connections_dropped;
}

// Has a side effect: each call counts one answer, so it must be called once per answer sent. With
// drop_every at 3 it returns true for answers 3, 6 and 9. The test for a positive drop_every keeps
// the modulo from dividing by zero.
bool SimBmc::DropAfterAnswer() {
  std::lock_guard lock(mu_);
  ++answers_;
  return quirks_.drop_keepalive && quirks_.drop_every > 0 &&
         answers_ % static_cast<uint64_t>(quirks_.drop_every) == 0;
}

std::chrono::milliseconds SimBmc::SlowDelay() {
  std::lock_guard lock(mu_);
  if (!quirks_.slow) return std::chrono::milliseconds(0);
  // A small mix of the serial number and the request's number: the same run of delays every
  // time for a BMC, different runs for different BMCs.
  uint64_t h = 1469598103934665603ULL;
  // The arithmetic is unsigned on purpose, as it wraps around many times; the cast stops
  // characters from being sign-extended where char is signed.
  for (char c : inventory_.serial) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  h = (h ^ ++slow_seq_) * 1099511628211ULL;
  h ^= h >> 29;
  // The remainder lies in 0 to 27000, so the delay lies between 3000 and 30000 ms, both ends
  // included.
  return std::chrono::milliseconds(3000 + static_cast<int64_t>(h % 27001));
}

// Stores just the starting time; RebootPhaseLocked works out the phase from it whenever asked, so
// no timer is needed. A second call during a reboot starts the sequence over. Power state and boot
// override are left alone, as the controller restarts and not the host.
void SimBmc::Reboot() {
  std::lock_guard lock(mu_);
  reboot_at_ = Clock::now();
  rebooted_ = true;
  // A restarted controller has forgotten its sessions.
  sessions_.clear();
}

// Drops all sessions while the controller stays up, so clients find their tokens answered with
// 401. Unlike Reboot, it counts the sessions as expired.
void SimBmc::ForgetSessions() {
  std::lock_guard lock(mu_);
  counters_.sessions_expired += static_cast<int64_t>(sessions_.size());
  sessions_.clear();
}

std::string SimBmc::RebootPhase() const {
  std::lock_guard lock(mu_);
  return RebootPhaseLocked(Clock::now());
}

// The caller holds mu_. With 60 s down and 10 s busy, the phase is "down" before second 60,
// "starting" from 60 until just before 70, and "up" from 70 on. The flag is tested first because
// reboot_at_ means nothing until Reboot has run.
std::string SimBmc::RebootPhaseLocked(Clock::time_point now) const {
  if (!rebooted_) return "up";
  if (now < reboot_at_ + quirks_.reboot_down) return "down";
  if (now < reboot_at_ + quirks_.reboot_down + quirks_.reboot_busy) return "starting";
  return "up";
}

// Runs when a request is handled, not on a timer, so a session past its limit stays in the list,
// and in the open count, until the next request. A session idle for exactly the limit is kept, as
// the comparison is strict.
void SimBmc::ExpireSessions(Clock::time_point now) {
  auto gone = std::remove_if(sessions_.begin(), sessions_.end(), [&](const Session& s) {
    return now - s.last_used > quirks_.session_idle;
  });
  // The count has to be taken between remove_if and erase, because erase invalidates the iterator
  // gone.
  counters_.sessions_expired += sessions_.end() - gone;
  sessions_.erase(gone, sessions_.end());
}

// Finishes a power transition begun by Reset once its time has come. An empty settle_to_ means
// that none is under way. HandleLocked calls it before routing, so a request sees the settled
// state even if nobody asked in between.
void SimBmc::Settle(Clock::time_point now) {
  if (!settle_to_.empty() && now >= settle_at_) {
    power_ = settle_to_;
    settle_to_.clear();
  }
}

// On success under the session quirks, refused may still carry a delay, which the caller must save
// and add to the real answer. On failure refused holds the complete 401. The caller holds mu_.
bool SimBmc::Authorized(const SimRequest& request, SimAnswer* refused) {
  const bool sessions = quirks_.sessions || quirks_.no_basic;
  const std::string token = request.Header("X-Auth-Token");
  // Once a token is sent to a BMC with sessions, it alone decides: a stale token gets 401 even
  // when valid Basic credentials come with it. Without the session quirks the header is ignored.
  if (sessions && !token.empty()) {
    for (Session& s : sessions_) {
      if (s.token == token) {
        // Using a session keeps it alive, since ExpireSessions measures idle time from here.
        s.last_used = Clock::now();
        return true;
      }
    }
    *refused = RedfishError(401, "NoValidSession", "The session is no longer valid");
    ++counters_.answered_401;
    return false;
  }
  const bool basic_ok =
      request.Header("Authorization") == "Basic " + net::Base64Encode(username_ + ":" + password_);
  // With no-basic even the right credentials fall through to the 401 below, so the client has to
  // log in for a session.
  if (basic_ok && !quirks_.no_basic) {
    ++counters_.basic_requests;
    if (sessions) refused->delay = quirks_.basic_cost;  // carried over to the answer
    return true;
  }
  *refused = RedfishError(401, "NoValidSession", "Invalid username or password");
  refused->headers.emplace_back("WWW-Authenticate", "Basic realm=\"Redfish\"");
  ++counters_.answered_401;
  return false;
}

// Reached before Authorized, as the credentials are in the body. HandleLocked has already removed
// expired sessions, so they take no place in the session limit. The checks go from body shape to
// credentials to free places, so a wrong password gets 401 even when the table is full.
SimAnswer SimBmc::Login(const SimRequest& request) {
  auto [body, err] = JsonParse(request.body);
  if (err || !body.is_object() || !body.contains("UserName") || !body.contains("Password") ||
      !body["UserName"].is_string() || !body["Password"].is_string()) {
    return RedfishError(400, "MalformedJSON", "UserName and Password are required");
  }
  if (body["UserName"].get<std::string>() != username_ ||
      body["Password"].get<std::string>() != password_) {
    ++counters_.answered_401;
    return RedfishError(401, "NoValidSession", "Invalid username or password");
  }
  // The limit is tested before adding, so with 8 allowed the ninth login is refused, and a limit
  // of 0 refuses each login.
  if (static_cast<int>(sessions_.size()) >= quirks_.max_sessions) {
    ++counters_.logins_refused;
    ++counters_.answered_503;
    return RedfishError(503, "SessionLimitExceeded",
                        "RAC0218: The maximum number of user sessions is reached.");
  }
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  static const char* hex = "0123456789abcdef";
  std::string token;
  for (unsigned char b : raw) {
    // Each byte gives two digits, high half first: 0xA7 becomes "a7", and 16 bytes make a token of
    // 32 characters.
    token += hex[b >> 4U];
    token += hex[b & 15U];
  }
  Session s{std::to_string(next_session_++), token, Clock::now()};
  sessions_.push_back(s);
  ++counters_.sessions_made;
  counters_.sessions_max_open =
      std::max(counters_.sessions_max_open, static_cast<int64_t>(sessions_.size()));
  const std::string location = std::string(kRoot) + "/SessionService/Sessions/" + s.id;
  OrderedJson out;
  out["@odata.id"] = location;
  out["Id"] = s.id;
  out["UserName"] = username_;
  SimAnswer a = JsonAnswer(201, out);
  // Both layouts answer without a body, so the client has to find the session through the headers.
  // In the variant without a token the session still exists and takes up a place, but its token is
  // not told to the client.
  if (quirks_.layout.login_204 || quirks_.layout.login_204_no_token) {
    a.status = 204;
    a.body.clear();
  }
  if (!quirks_.layout.login_204_no_token) a.headers.emplace_back("X-Auth-Token", token);
  a.headers.emplace_back("Location", location);
  return a;
}

// Takes the session's Id, the last part of the Location that Login returned, and not the token. An
// id already deleted or expired gets 404, so a repeated DELETE does not look like a success.
SimAnswer SimBmc::Logout(const std::string& id) {
  auto it = std::find_if(sessions_.begin(), sessions_.end(),
                         [&](const Session& s) { return s.id == id; });
  if (it == sessions_.end()) {
    return RedfishError(404, "ResourceMissingAtURI", "No such session");
  }
  sessions_.erase(it);
  ++counters_.sessions_deleted;
  return NoContent();
}

std::string SimBmc::PowerState() const {
  std::lock_guard lock(mu_);
  return power_;
}
std::string SimBmc::BootTarget() const {
  std::lock_guard lock(mu_);
  return boot_target_;
}
std::string SimBmc::BootMode() const {
  std::lock_guard lock(mu_);
  return boot_mode_;
}
std::string SimBmc::BootEnabled() const {
  std::lock_guard lock(mu_);
  return boot_enabled_;
}
void SimBmc::SetPowerState(const std::string& state) {
  std::lock_guard lock(mu_);
  power_ = state;
  Bump();
}
void SimBmc::SetConsolePort(int port) {
  std::lock_guard lock(mu_);
  console_port_ = port;
}
std::string SimBmc::VncPassword() const {
  std::lock_guard lock(mu_);
  return vnc_password_;
}
std::vector<std::string> SimBmc::ResetLog() const {
  std::lock_guard lock(mu_);
  return resets_;
}
std::vector<std::string> SimBmc::BootLog() const {
  std::lock_guard lock(mu_);
  return boots_;
}
std::string SimBmc::ETag() const {
  std::lock_guard lock(mu_);
  return EtagLocked();
}
std::vector<ResetRecord> SimBmc::ResetRecords() const {
  std::lock_guard lock(mu_);
  return reset_records_;
}
// A value of 0 stops the recording, and entries recorded before remain readable; larger values are
// held to kMaxRequestRecords so the log cannot grow without bound.
void SimBmc::KeepRequestLog(size_t max) {
  std::lock_guard lock(mu_);
  request_log_max_ = std::min(max, kMaxRequestRecords);
}
std::vector<SimRequest> SimBmc::RequestLog() const {
  std::lock_guard lock(mu_);
  return request_log_;
}
int64_t SimBmc::NetworkBoots() const {
  std::lock_guard lock(mu_);
  return network_boots_;
}
// Empty when no settings are waiting, because the pending_ fields mean something only while
// pending_ is set. The next two accessors follow the same rule.
std::string SimBmc::PendingBootTarget() const {
  std::lock_guard lock(mu_);
  return pending_ ? pending_target_ : "";
}
std::string SimBmc::PendingBootEnabled() const {
  std::lock_guard lock(mu_);
  return pending_ ? pending_enabled_ : "";
}
std::string SimBmc::PendingBootMode() const {
  std::lock_guard lock(mu_);
  return pending_ ? pending_mode_ : "";
}

// The tag depends on generation_ and the serial alone, so repeated reads of an unchanged BMC
// agree. For a serial ending in '2' (character code 50), generation 3 sums to 53, which is odd,
// and gives W/"3-gzip"; generation 4 gives W/"4".
std::string SimBmc::EtagLocked() const {
  std::string tag = std::to_string(generation_);
  // Compressed answers of some controllers carry the tag with a suffix.
  if (quirks_.weak_etag &&
      (generation_ + (inventory_.serial.empty() ? 0 : inventory_.serial.back())) % 2 == 1) {
    tag += "-gzip";
  }
  return "W/\"" + tag + "\"";
}

// Holds mu_ for the whole request, so requests to one BMC are handled one after another and each
// sees a consistent state. Delays are not slept here but returned in the answer, so they do not
// hold the lock.
SimAnswer SimBmc::Handle(const SimRequest& request) {
  std::lock_guard lock(mu_);
  ++counters_.requests;
  // Logged before handling, so refused requests appear too. At the limit the oldest entry makes
  // room. Body and query are cut to 512 and 256 bytes, and of the headers only If-Match is kept.
  if (request_log_max_ > 0) {
    if (request_log_.size() >= request_log_max_) request_log_.erase(request_log_.begin());
    SimRequest seen{request.method,
                    request.path,
                    {},
                    request.body.substr(0, 512),
                    request.query.substr(0, 256)};
    if (std::string tag = request.Header("If-Match"); !tag.empty()) {
      seen.headers[net::CanonicalHeaderKey("If-Match")] = {tag};
    }
    request_log_.push_back(std::move(seen));
  }
  SimAnswer a = HandleLocked(request);
  if (a.status == 503) ++counters_.answered_503;
  if (a.status == 500) ++counters_.answered_500;
  return a;
}

SimAnswer SimBmc::HandleLocked(const SimRequest& request) {
  std::string path = request.path;
  // Makes "/redfish/v1/" and "/redfish/v1" the same resource; the size test leaves a lone "/" as
  // it is.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string& m = request.method;
  const auto now = Clock::now();
  const bool sessions = quirks_.sessions || quirks_.no_basic;
  // Expiry and settling come before everything else, so that an idle session's token is refused by
  // this very request and the power state read below is current.
  if (sessions) ExpireSessions(now);
  Settle(now);
  // Covers "down" as well as "starting": RefuseConnection turns away new connections, but a
  // request may still arrive on one that was already open. Even the service root and logins get
  // 503 here.
  if (RebootPhaseLocked(now) != "up") {
    return RedfishError(503, "ServiceTemporarilyUnavailable",
                        "The service is starting. Retry in 10 seconds.");
  }

  // The service root answers without credentials, as Redfish services do.
  if (m == "GET" && path == kRoot) {
    OrderedJson root;
    root["@odata.id"] = std::string(kRoot);
    root["Id"] = "RootService";
    root["Name"] = "Root Service";
    root["RedfishVersion"] = "1.6.0";
    root["Systems"] = Link(std::string(kRoot) + "/Systems");
    root["Managers"] = Link(std::string(kRoot) + "/Managers");
    root["Chassis"] = Link(std::string(kRoot) + "/Chassis");
    root["UpdateService"] = Link(SimLogs::kUpdateService);
    // Sessions are announced in the root just when a session quirk is on, so a client that follows
    // the links learns from here whether it can log in.
    if (sessions) {
      root["SessionService"] = Link(std::string(kRoot) + "/SessionService");
      root["Links"]["Sessions"] = Link(std::string(kRoot) + "/SessionService/Sessions");
    }
    if (quirks_.layout.Any()) Reshape(request, path, &root);
    return JsonAnswer(200, root);
  }
  const std::string sessions_path = std::string(kRoot) + "/SessionService/Sessions";
  // A login needs no credentials but those in its body.
  if (sessions && m == "POST" && path == sessions_path) return Login(request);
  SimAnswer refused;
  if (!Authorized(request, &refused)) return refused;
  // Saved now because refused is not the answer that goes out; the delay is added to the routed
  // answer at the end. The simulated 500 and the busy answers leave without it.
  const std::chrono::milliseconds auth_delay = refused.delay;
  // Comes after authentication, so a request with bad credentials still gets 401, and the root and
  // logins keep working on a BMC with this fault.
  if (faults_.errors_500) return RedfishError(500, "InternalError", "Simulated failure");
  // The sequence counts only authenticated requests, and only while the quirk is on, as the
  // increment is the last operand. With busy_every at 4, requests 4, 8 and 12 are refused.
  if (quirks_.busy && quirks_.busy_every > 0 &&
      ++busy_seq_ % static_cast<uint64_t>(quirks_.busy_every) == 0) {
    const bool member = path.find("/Processors/") != std::string::npos ||
                        path.find("/Memory/") != std::string::npos;
    // Tests for multiples of both settings together: with 4 and 5, request 20 is the first that
    // can get the HTML page, and only if it asks for a processor or memory module; for other paths
    // it gets the usual 503.
    if (member && quirks_.busy_html_every > 0 &&
        busy_seq_ % (static_cast<uint64_t>(quirks_.busy_html_every) *
                     static_cast<uint64_t>(quirks_.busy_every)) ==
            0) {
      SimAnswer a;
      a.status = 500;
      a.headers = {{"Content-Type", "text/html"}};
      a.body = "<html><body><h1>500 Internal Server Error</h1></body></html>";
      return a;
    }
    // The delay is given only in the body, as some controllers do.
    SimAnswer busy = RedfishError(503, "ServiceTemporarilyUnavailable",
                                  "SYS518: The service is busy. Retry in " +
                                      std::to_string(quirks_.busy_retry_in) + " seconds.");
    // A reset refused as busy never reaches Reset, so it is recorded here with whatever type the
    // body names, or an empty one. Otherwise ResetRecords would not show that the client had
    // tried.
    if (m == "POST" && path == std::string(kRoot) + "/Systems/" + inventory_.system_id +
                                   "/Actions/ComputerSystem.Reset") {
      auto [body, err] = JsonParse(request.body);
      std::string type;
      if (!err && body.is_object() && body.contains("ResetType") && body["ResetType"].is_string()) {
        type = body["ResetType"].get<std::string>();
      }
      return RecordReset(type, std::move(busy), "busy");
    }
    return busy;
  }
  SimAnswer answer =
      quirks_.layout.Any() ? HandleLaidOut(request, path) : HandleAuthorized(request, path);
  // The Systems collection is left out and is answered without this expansion. The service root
  // has already returned above.
  if (m == "GET" && quirks_.layout.expand && path != std::string(kRoot) + "/Systems") {
    Expand(request, &answer);
  }
  answer.delay += auth_delay;
  return answer;
}

// The caller has authenticated the request, holds mu_ and has removed a trailing slash. Branches
// that do not recognise the path or member fall through, so the 404 at the end covers unknown
// paths, member numbers out of range and methods with no route of their own.
SimAnswer SimBmc::HandleAuthorized(const SimRequest& request, const std::string& path) {
  const std::string& m = request.method;
  if (quirks_.sessions || quirks_.no_basic) {
    const std::string prefix = std::string(kRoot) + "/SessionService/Sessions/";
    // Without a session quirk this path is not routed and ends as a 404, like the rest of the
    // session service.
    if (m == "DELETE" && path.starts_with(prefix)) return Logout(path.substr(prefix.size()));
  }

  const std::string systems = std::string(kRoot) + "/Systems";
  const std::string system = systems + "/" + inventory_.system_id;
  const std::string managers = std::string(kRoot) + "/Managers";
  const std::string manager = managers + "/" + inventory_.system_id;

  if (m == "GET" && path == systems) return JsonAnswer(200, Collection(path, "Systems", {system}));
  if (m == "GET" && path == managers)
    return JsonAnswer(200, Collection(path, "Managers", {manager}));
  // The logs are asked before the fixed resources below and given the query too; an empty result
  // means the path is not theirs and routing goes on.
  if (m == "GET") {
    if (auto body = logs_.Get(path, request.query)) return JsonAnswer(200, *body);
  }
  if (path == system) {
    if (m == "GET") return System();
    if (m == "PATCH") return PatchSystem(request);
    return RedfishError(405, "ActionNotSupported", "Method not allowed");
  }
  // Without the quirk the settings path does not exist and falls through to the 404, in step with
  // System, which then leaves out the link to it.
  if (quirks_.settings_object && path == system + "/Settings") {
    if (m == "GET") return Settings();
    if (m == "PATCH") return PatchSettings(request);
    return RedfishError(405, "ActionNotSupported", "Method not allowed");
  }
  if (m == "POST" && path == system + "/Actions/ComputerSystem.Reset") return Reset(request);
  if (m == "GET" && path == system + "/Processors") {
    std::vector<std::string> members;
    for (int i = 1; i <= inventory_.processors; ++i) {
      members.push_back(path + "/CPU." + std::to_string(i));
    }
    return JsonAnswer(200, Collection(path, "Processors Collection", members));
  }
  if (m == "GET" && path == system + "/Memory") {
    std::vector<std::string> members;
    for (int i = 1; i <= inventory_.dimms; ++i) {
      members.push_back(path + "/DIMM." + std::to_string(i));
    }
    return JsonAnswer(200, Collection(path, "Memory Collection", members));
  }
  const std::string processors_prefix = system + "/Processors/";
  if (m == "GET" && path.starts_with(processors_prefix)) {
    std::string id = path.substr(processors_prefix.size());
    if (int n = MemberIndex(id, "CPU", inventory_.processors); n > 0) {
      OrderedJson p;
      p["@odata.id"] = path;
      p["Id"] = id;
      p["Socket"] = "CPU " + std::to_string(n);
      p["ProcessorType"] = "CPU";
      p["Manufacturer"] = "Intel(R) Corporation";
      p["Model"] = "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz";
      p["TotalCores"] = inventory_.cores;
      p["TotalThreads"] = inventory_.threads;
      p["Status"] = {{"State", "Enabled"}, {"Health", "OK"}};
      return JsonAnswer(200, p);
    }
  }
  const std::string memory_prefix = system + "/Memory/";
  if (m == "GET" && path.starts_with(memory_prefix)) {
    std::string id = path.substr(memory_prefix.size());
    if (int n = MemberIndex(id, "DIMM", inventory_.dimms); n > 0) {
      OrderedJson d;
      d["@odata.id"] = path;
      d["Id"] = id;
      d["Name"] = "DIMM " + std::to_string(n);
      d["Manufacturer"] = "Samsung";
      d["SerialNumber"] = inventory_.serial + "-M" + std::to_string(n);
      d["MemoryDeviceType"] = "DDR4";
      d["CapacityMiB"] = inventory_.dimm_mib;
      d["OperatingSpeedMhz"] = 2933;
      d["Status"] = {{"State", "Enabled"}, {"Health", "OK"}};
      return JsonAnswer(200, d);
    }
  }
  if (m == "GET" && path == std::string(kRoot) + "/Chassis/" + inventory_.system_id) {
    OrderedJson c;
    c["@odata.id"] = path;
    c["Id"] = inventory_.system_id;
    c["Manufacturer"] = inventory_.manufacturer;
    c["Model"] = inventory_.model;
    c["SerialNumber"] = inventory_.serial;
    c["SKU"] = inventory_.sku;
    health_.AddToChassis(&c);
    return JsonAnswer(200, c);
  }
  if (path == manager + "/VncService") {
    if (m == "PATCH") return PatchVnc(request);
    if (m == "GET") {
      OrderedJson v;
      v["@odata.id"] = path;
      v["Id"] = "VncService";
      v["Enabled"] = true;
      v["Port"] = console_port_;
      SimAnswer a = JsonAnswer(200, v);
      // Built without EtagLocked, so it never has the "-gzip" suffix; PatchVnc builds its tag in
      // the same way, and the two must stay alike.
      a.headers.emplace_back("ETag", "W/\"" + std::to_string(generation_) + "\"");
      return a;
    }
  }
  // Asked last, so the paths handled above win. Power is passed as on for exactly "On", so the
  // transitional state PoweringOn counts as off here.
  if (m == "GET") {
    if (auto body = health_.Resource(path, power_ == "On")) return JsonAnswer(200, *body);
  }
  return RedfishError(404, "ResourceMissingAtURI",
                      "The resource at the URI " + path + " was not found.");
}

// Replaces links in a finished answer by the resources they point to. Anything but a 200, a query
// without "expand" or a body that is not a JSON object leaves the answer unchanged; parsing is
// told not to throw.
void SimBmc::Expand(const SimRequest& request, SimAnswer* answer) {
  if (answer->status != 200 || request.query.find("expand") == std::string::npos) return;
  OrderedJson body = OrderedJson::parse(answer->body, nullptr, false);
  if (!body.is_object()) return;
  ExpandLinks(&body, ExpandLevelsOf(request.query),
              [this](const std::string& link) -> std::optional<OrderedJson> {
                // Members are fetched through HandleLaidOut and not Handle: mu_ is already held,
                // and the inner fetches must not count as requests, advance the busy sequence or
                // need credentials. One that fails gives nullopt instead of ending the whole
                // expansion.
                SimRequest member{"GET", link, {}, "", ""};
                SimAnswer a = HandleLaidOut(member, link);
                if (a.status != 200) return std::nullopt;
                OrderedJson parsed = OrderedJson::parse(a.body, nullptr, false);
                if (!parsed.is_object()) return std::nullopt;
                return parsed;
              });
  answer->body = JsonMarshal(body);
}

SimAnswer SimBmc::System() const {
  const auto& inv = inventory_;
  OrderedJson s;
  s["@odata.id"] = std::string(kRoot) + "/Systems/" + inv.system_id;
  s["Id"] = inv.system_id;
  s["Name"] = "System";
  s["Manufacturer"] = inv.manufacturer;
  s["Model"] = inv.model;
  s["SKU"] = inv.sku;
  s["SerialNumber"] = inv.serial;
  s["UUID"] = inv.uuid;
  s["BiosVersion"] = inv.bios_version;
  s["PowerState"] = power_;
  s["Boot"]["BootSourceOverrideEnabled"] = boot_enabled_;
  // An empty target is how the simulator holds "no override"; clients see the Redfish word "None".
  // Reset treats both the same way.
  s["Boot"]["BootSourceOverrideTarget"] = boot_target_.empty() ? "None" : boot_target_;
  s["Boot"]["BootSourceOverrideMode"] = boot_mode_;
  s["ProcessorSummary"] = {{"Count", inv.processors}};
  // Converted from MiB to whole GiB: 8 modules of 16384 MiB make 131072 MiB, shown as 128. The
  // division drops any remainder.
  s["MemorySummary"] = {{"TotalSystemMemoryGiB", inv.dimms * inv.dimm_mib / 1024}};
  s["Processors"] = Link(s["@odata.id"].get<std::string>() + "/Processors");
  s["Memory"] = Link(s["@odata.id"].get<std::string>() + "/Memory");
  s["LogServices"] = Link(s["@odata.id"].get<std::string>() + "/LogServices");
  s["Actions"]["#ComputerSystem.Reset"]["target"] =
      s["@odata.id"].get<std::string>() + "/Actions/ComputerSystem.Reset";
  s["Links"]["ManagedBy"] =
      OrderedJson::array({Link(std::string(kRoot) + "/Managers/" + inv.system_id)});
  s["Links"]["Chassis"] =
      OrderedJson::array({Link(std::string(kRoot) + "/Chassis/" + inv.system_id)});
  if (quirks_.reset_types) {
    s["Actions"]["#ComputerSystem.Reset"]["ResetType@Redfish.AllowableValues"] = {"On", "ForceOff",
                                                                                  "ForceRestart"};
  }
  if (quirks_.settings_object) {
    s["@Redfish.Settings"]["@odata.type"] = "#Settings.v1_3_0.Settings";
    s["@Redfish.Settings"]["SettingsObject"] =
        Link(s["@odata.id"].get<std::string>() + "/Settings");
  }
  health_.AddToSystem(&s);
  SimAnswer a = JsonAnswer(200, s);
  a.headers.emplace_back("ETag", EtagLocked());
  return a;
}

// Until something is pending, shows the values in force, so a client reads the same starting point
// that PatchSettings would build on.
SimAnswer SimBmc::Settings() const {
  OrderedJson s;
  s["@odata.id"] = std::string(kRoot) + "/Systems/" + inventory_.system_id + "/Settings";
  s["Id"] = "Settings";
  s["Name"] = "System settings applied at the next start";
  s["Boot"]["BootSourceOverrideEnabled"] = pending_ ? pending_enabled_ : boot_enabled_;
  const std::string target = pending_ ? pending_target_ : boot_target_;
  s["Boot"]["BootSourceOverrideTarget"] = target.empty() ? "None" : target;
  s["Boot"]["BootSourceOverrideMode"] = pending_ ? pending_mode_ : boot_mode_;
  SimAnswer a = JsonAnswer(200, s);
  a.headers.emplace_back("ETag", EtagLocked());
  return a;
}

SimAnswer SimBmc::PatchSettings(const SimRequest& request) {
  SimAnswer refused;
  if (!CheckIfMatch(request, false, &refused)) return refused;
  // Starts from the pending values if there are any, so partial patches add up: a target of "Pxe"
  // in one request and "Once" in the next leave both waiting. Working on copies means a refused
  // patch changes nothing.
  std::string enabled = pending_ ? pending_enabled_ : boot_enabled_;
  std::string target = pending_ ? pending_target_ : boot_target_;
  std::string mode = pending_ ? pending_mode_ : boot_mode_;
  if (!ReadBootPatch(request, &enabled, &target, &mode, &refused)) return refused;
  // The values in force stay untouched; Reset copies these over when the system next starts.
  pending_ = true;
  pending_enabled_ = enabled;
  pending_target_ = target;
  pending_mode_ = mode;
  Bump();
  return NoContent();
}

static SimAnswer PropertyNotWritable(const std::string& property) {
  OrderedJson body;
  body["error"]["code"] = "Base.1.8.PropertyNotWritable";
  body["error"]["message"] =
      "The property " + property + " is a read only property and cannot be assigned a value.";
  body["error"]["@Message.ExtendedInfo"] = OrderedJson::array();
  body["error"]["@Message.ExtendedInfo"].push_back(
      {{"MessageId", "Base.1.8.PropertyNotWritable"},
       {"RelatedProperties", {"#/" + property}},
       {"Message", "The property " + property + " is a read only property."}});
  return JsonAnswer(400, body);
}

// Returns true if the request may go on; otherwise refused holds the answer, with the current tag
// in its ETag header so the client can retry. The weak-etag quirk is decided first and, when a tag
// was sent, alone.
bool SimBmc::CheckIfMatch(const SimRequest& request, bool action, SimAnswer* refused) const {
  const std::string etag = EtagLocked();
  const std::string tag = request.Header("If-Match");
  if (quirks_.weak_etag && !tag.empty()) {
    // A weak tag never matches in If-Match; nor does a tag with the compression suffix.
    const std::string strong = "\"" + std::to_string(generation_) + "\"";
    // At generation 7 the system shows W/"7" or W/"7-gzip", but only "7" in plain quotes passes,
    // so a client has to strip the prefix and suffix. Even "*" is refused, and on an action any
    // tag is.
    if (action || tag != strong) {
      *refused =
          action ? RedfishError(412, "PreconditionFailed", "If-Match is not supported on actions")
                 : RedfishError(412, "PreconditionFailed", "ETag does not match");
      refused->headers.emplace_back("ETag", etag);
      return false;
    }
    return true;
  }
  if (action || !faults_.require_if_match) return true;
  // A missing header gives 428 and a stale tag 412, so a client can tell "send a tag" from "read
  // again"; "*" matches any state.
  if (tag.empty() || (tag != etag && tag != "*")) {
    *refused = tag.empty() ? RedfishError(428, "PreconditionRequired", "If-Match header required")
                           : RedfishError(412, "PreconditionFailed", "ETag does not match");
    refused->headers.emplace_back("ETag", etag);
    return false;
  }
  return true;
}

SimAnswer SimBmc::PatchSystem(const SimRequest& request) {
  SimAnswer refused;
  if (!CheckIfMatch(request, false, &refused)) return refused;
  // Refuses just a body that has Boot; a malformed one goes on to ReadBootPatch, which answers
  // with its own error.
  if (quirks_.settings_object) {
    auto [body, err] = JsonParse(request.body);
    if (!err && body.is_object() && body.contains("Boot")) return PropertyNotWritable("Boot");
  }
  // ReadBootPatch writes into these copies as it goes and may fail at a later property. Assigning
  // the members only after it succeeds makes the patch all or nothing, and properties not sent
  // keep their values.
  std::string enabled = boot_enabled_;
  std::string target = boot_target_;
  std::string mode = boot_mode_;
  if (!ReadBootPatch(request, &enabled, &target, &mode, &refused)) return refused;
  // The body has been checked by now, so an invalid patch still gets its 400 under these quirks.
  // The client sees the loss only by reading the system again.
  if (quirks_.boot_reverts || quirks_.boot_reverts_all) {
    // Answered as a success; the board keeps what it keeps.
    if (quirks_.boot_reverts) boot_target_ = target;
    Bump();
    return Completed();
  }
  boot_enabled_ = enabled;
  boot_target_ = target;
  boot_mode_ = mode;
  Bump();
  return NoContent();
}

// The outputs come in holding the current values, and only those named in the patch are replaced.
// After a false return they may be partly changed and must be thrown away. An empty Boot object is
// accepted and changes nothing.
bool SimBmc::ReadBootPatch(const SimRequest& request, std::string* enabled, std::string* target,
                           std::string* mode, SimAnswer* refused) const {
  auto [body, err] = JsonParse(request.body);
  if (err || !body.is_object()) {
    *refused = RedfishError(400, "MalformedJSON", "Malformed JSON body");
    return false;
  }
  auto boot = body.find("Boot");
  if (boot == body.end() || !boot->is_object()) {
    *refused = RedfishError(400, "PropertyMissing", "Only Boot can be changed");
    return false;
  }
  for (auto it = boot->begin(); it != boot->end(); ++it) {
    // The type is checked before the name, so an unknown property with a number in it is reported
    // as a type error and not as unknown.
    if (!it->is_string()) {
      *refused = RedfishError(400, "PropertyValueTypeError", it.key());
      return false;
    }
    const std::string v = it->get<std::string>();
    if (it.key() == "BootSourceOverrideEnabled") {
      if (!OneOf(v, {"Once", "Continuous", "Disabled"})) {
        *refused = RedfishError(400, "PropertyValueNotInList", v);
        return false;
      }
      *enabled = v;
    } else if (it.key() == "BootSourceOverrideTarget") {
      // The accepted spelling is stored as it came, so with the upper-case fault the target is
      // held as "PXE"; code that tests for a network boot has to know both forms.
      bool known =
          faults_.upper_case_targets
              ? OneOf(v, {"None", "PXE", "HDD", "CD", "USB", "BIOSSETUP"})
              : OneOf(v, {"None", "Pxe", "Hdd", "Cd", "Usb", "BiosSetup", "Floppy", "Utilities",
                          "Diags", "UefiShell", "UefiTarget", "SDCard", "UefiHttp", "RemoteDrive"});
      if (!known) {
        *refused = RedfishError(400, "PropertyValueNotInList", v);
        return false;
      }
      *target = v;
    } else if (it.key() == "BootSourceOverrideMode") {
      if (quirks_.boot_no_mode) {
        *refused = PropertyNotWritable("Boot/BootSourceOverrideMode");
        return false;
      }
      // "None" leaves the mode as it is.
      if (!OneOf(v, {"Legacy", "UEFI", "None"})) {
        *refused = RedfishError(400, "PropertyValueNotInList", v);
        return false;
      }
      if (v != "None") *mode = v;
    } else {
      *refused = RedfishError(400, "PropertyUnknown", it.key());
      return false;
    }
  }
  return true;
}

// Passes the answer through, so each exit of Reset can record and return in one statement. The
// oldest record is dropped at the limit. Requests turned away earlier, by authentication, the 500
// fault or a reboot, are not recorded.
SimAnswer SimBmc::RecordReset(const std::string& type, SimAnswer answer, const std::string& why) {
  if (reset_records_.size() >= kMaxResetRecords) reset_records_.erase(reset_records_.begin());
  reset_records_.push_back({type, answer.status, why});
  return answer;
}

SimAnswer SimBmc::Reset(const SimRequest& request) {
  // The type is read before any check, so that a reset refused for its If-Match header is still
  // recorded under the type it asked for.
  auto [body, err] = JsonParse(request.body);
  std::string t;
  if (!err && body.is_object()) {
    if (auto type = body.find("ResetType"); type != body.end() && type->is_string()) {
      t = type->get<std::string>();
    }
  }
  SimAnswer refused;
  if (!CheckIfMatch(request, true, &refused)) {
    return RecordReset(t, refused, "If-Match on an action");
  }
  if (err || !body.is_object()) {
    return RecordReset(t, RedfishError(400, "MalformedJSON", "Malformed JSON body"),
                       "malformed body");
  }
  // Stands for a missing ResetType, one that is not a string and an empty one, as t is left empty
  // in each case.
  if (t.empty()) {
    return RecordReset(t, RedfishError(400, "ActionParameterMissing", "ResetType"), "no ResetType");
  }
  if (quirks_.reset_types && !OneOf(t, {"On", "ForceOff", "ForceRestart"})) {
    return RecordReset(
        t,
        RedfishError(400, "ActionParameterNotSupported",
                     "The parameter ResetType with the value " + t + " is not supported."),
        "not among the allowed reset types");
  }
  // Only a start is refused while the power is changing; a power-off or restart is accepted and
  // begins a new transition in place of the old one.
  if (quirks_.transition && OneOf(t, {"On", "ForceOn"}) &&
      (power_ == "PoweringOn" || power_ == "PoweringOff")) {
    return RecordReset(t,
                       RedfishError(409, "ActionParameterValueConflict",
                                    "The system is " + power_ + "; " + t + " is not possible now."),
                       "the system is " + power_);
  }
  bool boots = false;  // the system starts, from the override or its disk
  if (OneOf(t, {"On", "ForceOn"})) {
    // Must be read before power_ is overwritten. "On" for a running system is accepted and logged
    // but starts nothing, so it does not use up a one-time override. A restart, by contrast,
    // counts as a start even from "Off".
    boots = power_ != "On";
    power_ = "On";
  } else if (OneOf(t, {"ForceOff", "GracefulShutdown"})) {
    power_ = "Off";
  } else if (OneOf(t, {"ForceRestart", "GracefulRestart", "PowerCycle"})) {
    boots = true;
    power_ = "On";
  } else {
    return RecordReset(t, RedfishError(400, "ActionParameterValueNotInList", t),
                       "unknown reset type");
  }
  if (quirks_.transition) {
    // The system passes through a transitional state before it reads its new one.
    const std::string to = power_;
    // Replaces the final state set above by a passing one: after ForceOff, power_ reads
    // "PoweringOff" while "Off" waits in settle_to_ until settle_at_, when Settle puts it in
    // place.
    power_ = to == "On" ? "PoweringOn" : "PoweringOff";
    settle_to_ = to;
    settle_at_ = Clock::now() + quirks_.transition_for;
  }
  // The order matters: pending settings are taken over first so that this start uses them, the
  // source is logged next, and the one-time override is cleared last. With Once, Pxe and UEFI
  // pending, the log gets "Pxe (UEFI)" and network_boots_ goes up by one; the target stays "Pxe"
  // but is disabled, so the following start logs "Hdd".
  if (boots) {
    if (pending_) {
      // The settings object takes effect as the system starts.
      boot_enabled_ = pending_enabled_;
      boot_target_ = pending_target_;
      boot_mode_ = pending_mode_;
      pending_ = false;
    }
    // All three tests are needed: a disabled override may still hold a target, and the target may
    // be empty or the word "None".
    const bool overridden =
        boot_enabled_ != "Disabled" && !boot_target_.empty() && boot_target_ != "None";
    boots_.push_back(overridden ? boot_target_ + " (" + boot_mode_ + ")" : "Hdd");
    if (overridden && (boot_target_ == "Pxe" || boot_target_ == "PXE")) ++network_boots_;
    // A boot uses up a one-time override.
    if (boot_enabled_ == "Once") boot_enabled_ = "Disabled";
  }
  // Holds accepted resets alone, while reset_records_ also has the refused ones with their status
  // and reason; an accepted one has an empty reason.
  resets_.push_back(t);
  Bump();
  return RecordReset(t, NoContent(), "");
}

SimAnswer SimBmc::PatchVnc(const SimRequest& request) {
  const std::string etag = "W/\"" + std::to_string(generation_) + "\"";
  if (faults_.require_if_match) {
    const std::string tag = request.Header("If-Match");
    // A missing header counts as a mismatch and gets 412 here, where CheckIfMatch would give 428.
    // The weak-etag quirk plays no part in this resource.
    if (tag != etag && tag != "*") {
      SimAnswer a = RedfishError(412, "PreconditionFailed", "ETag does not match");
      a.headers.emplace_back("ETag", etag);
      return a;
    }
  }
  auto [body, err] = JsonParse(request.body);
  if (err || !body.is_object()) return RedfishError(400, "MalformedJSON", "Malformed JSON body");
  auto password = body.find("Password");
  if (password == body.end() || !password->is_string()) {
    return RedfishError(400, "PropertyMissing", "Password");
  }
  // Takes effect without restarting the console, which fetches the password through VncPassword at
  // each connection.
  vnc_password_ = password->get<std::string>();
  Bump();
  return Completed();
}

}  // namespace vardel::fleetsim
