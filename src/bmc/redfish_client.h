#pragma once

// One BMC's Redfish service: its base address, credentials and the HTTP settings (fixed
// headers, the BMC cipher list, the driver's time-out) of every request. Requests travel on
// the process-wide BMC event loop (BmcHttpLoop), whose connection cache keeps this BMC's
// keep-alive connection: the blocking senders wait for their answer, the ...Async ones call
// back on the loop's thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"
#include "net/http_loop.h"

namespace vardel::bmc {

// Typed reads of a decoded JSON object. A missing member or one of another JSON type reads
// as "" or 0; numbers are truncated toward zero (and clamped to the 64-bit range).
std::string MapGetGeneric(const Json& object, std::string_view key);
int64_t MapGetInt(const Json& object, std::string_view key);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// How a Redfish client proves who it is. kBasic: the Basic header on every request. kSession:
// one Redfish session per client (login once, the token on every request, one new login after
// a 401, the session ended when the client is closed). kAuto: a session where the service
// root links a SessionService, else Basic; Basic too when the login is refused with
// 401/403/404/405.
enum class RedfishAuth { kBasic, kSession, kAuto };
// "basic", "session" or "auto".
Result<RedfishAuth> ParseRedfishAuth(std::string_view word);
// What new clients use (kBasic until set); server mode sets it from its configuration.
void SetDefaultRedfishAuth(RedfishAuth auth);
RedfishAuth DefaultRedfishAuth();
// Ends the open session of every client still alive (a DELETE each), waiting at most
// `limit` for the answers. For the agent's stop. Returns how many sessions it ended.
size_t EndAllRedfishSessions(std::chrono::milliseconds limit);
// The sessions the live clients hold now (for the metrics).
size_t OpenRedfishSessions();

// A session token longer than this is refused: real ones are a few dozen characters.
inline constexpr size_t kMaxSessionTokenBytes = 1024;
// After a 503 that its retry did not cure, a client asks its BMC nothing for this long at
// least (or as long as the BMC's Retry-After asks, up to the most below): a scan of the
// fleet does not ask a busy BMC again, the next scan (a minute later) does.
inline constexpr std::chrono::seconds kBusyPauseMin{5};
inline constexpr std::chrono::seconds kBusyPauseMax{50};
// Without a Retry-After, a read answered 503 is asked again after this pause (if it fits),
// or after the delay its body names when the time-out holds that.
inline constexpr std::chrono::milliseconds kRetryPause{1000};
// How many more times a read answered 503 is asked, each only where the time-out holds the
// pause: a controller that restarts answers 503 for several seconds.
inline constexpr int kBusyRetries = 2;

// The delay a Retry-After value asks for: whole seconds or an HTTP date (against `now`);
// nothing for an empty or malformed value. Dates in the past ask for no delay.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);
// The delay that a 503's body names in words ("Retry in 10 seconds", "retry the operation
// after 30 seconds"), looked for in its first 4 KiB; nothing when it names none.
std::optional<std::chrono::seconds> RetryDelayInBody(std::string_view body);

class RedfishClient {
 public:
  RedfishClient(std::string address, std::string username, std::string password,
                int64_t timeout_seconds);
  ~RedfishClient();
  RedfishClient(const RedfishClient&) = delete;
  RedfishClient& operator=(const RedfishClient&) = delete;

  std::string Address;  // scheme://host[:port], one trailing "/" removed
  std::string Username;
  std::string Password;
  std::chrono::seconds Timeout;

  // GET of "/redfish/v1" + path.
  Result<net::HttpResponse> Get(std::string_view path);
  // GET of the path as given ("/redfish/v1/Systems", "@odata.id" links).
  Result<net::HttpResponse> GetRawPath(std::string_view path);
  Result<net::HttpResponse> Post(std::string_view path, const OrderedJson& body);
  Result<net::HttpResponse> Patch(std::string_view path, const OrderedJson& body);
  // Extra headers go after the fixed ones, each under its canonical name.
  Result<net::HttpResponse> PatchWithHeaders(std::string_view path, const OrderedJson& body,
                                             const std::map<std::string, std::string>& headers);
  // Ends the client's Redfish session, if it has one (at once, or when the requests still
  // in flight have ended). The connection cache is shared by every BMC and keeps at most two
  // connections per BMC; the idle ones of a client that is gone expire. Never fails. A closed
  // client may still be used: a request that needs a session then logs in, and the session
  // ends again when no request is in flight.
  Error Close();

  // Before the first request only (tests; the factory takes DefaultRedfishAuth()).
  void SetAuth(RedfishAuth auth) { auth_ = auth; }
  // Before the first request only: the client carries one API order. A request that finds
  // the BMC resting after a 503 waits the rest out when it ends a second before the
  // request's time-out, instead of failing; and each request goes before the agent's other
  // requests still waiting for one of the BMC's two connections, its time-out starting
  // when it has one.
  void ServeOneOrder() { serves_order_ = true; }
  bool ServesOrder() const { return serves_order_; }
  // For an order only (ServeOneOrder): an action refused with 503 was not carried out, and
  // the BMC asks to be asked later. How long from now to wait before sending it again: what
  // the answer asks (Retry-After, else the delay its body names), and no less than the rest
  // the client keeps from this BMC; at most kBusyPauseMax. Nothing for another status or a
  // client that does not serve an order.
  std::optional<std::chrono::milliseconds> ResendAfter(const net::HttpResponse& refused);
  RedfishAuth auth() const { return auth_; }
  // Whether the client holds a session now (never its token).
  bool HasSession();
  // Moves the session out of the client (for ending it elsewhere); empty when none.
  void takeSession(std::string* url, std::string* token);

  // The same requests without waiting: `done` runs on the event loop's thread and must not
  // block (in particular, it must not call a blocking sender).
  using Done = net::HttpLoop::Done;
  void GetAsync(std::string_view path, Done done);
  void GetRawPathAsync(std::string_view path, Done done);
  void requestAsync(std::string_view method, std::string_view full_path, const OrderedJson* body,
                    const std::map<std::string, std::string>& headers, Done done);

  // Request building, exposed for tests.
  Result<net::HttpResponse> request(std::string_view method, std::string_view full_path,
                                    const OrderedJson* body,
                                    const std::map<std::string, std::string>& headers);
  HeaderList generateHeader() const;
  std::string generateHttpBasicHeader() const;
  static std::string getRedfishPath(std::string_view path);
  std::string getURL(std::string_view path) const;
  // Host part of Address without port, or "" when it cannot be told (HTTP client default).
  std::string getHost() const;
  // Holds the settings every request is sent with.
  net::HttpClient& getClient();

 private:
  net::HttpRequest buildRequest(std::string_view method, std::string_view full_path,
                                const OrderedJson* body,
                                const std::map<std::string, std::string>& headers) const;

  struct Op;
  using OpPtr = std::shared_ptr<Op>;
  using Clock = std::chrono::steady_clock;
  void start(const OpPtr& op);
  void authorize(const OpPtr& op);
  void send(const OpPtr& op, const std::string& token, std::chrono::milliseconds delay);
  // What is left of the wait before the op's first try (once: later tries do not wait it).
  static std::chrono::milliseconds firstDelay(Op& op);
  void onAnswer(const OpPtr& op, const std::string& token, Result<net::HttpResponse> answer);
  void finish(const OpPtr& op, Result<net::HttpResponse> answer);
  void startLogin(Clock::time_point deadline);
  void login(Clock::time_point deadline);
  void onLogin(const Result<net::HttpResponse>& answer);
  // Hands the outcome of a login to the requests that waited for it.
  void settleLogin(const Error& err, const std::string& token);
  // The BMC rests from `since` (its first 503) on.
  void setBusy(const net::HttpResponse& answer, Clock::time_point since);
  net::HttpRequest buildAuthorized(const Op& op, const std::string& token) const;
  // The settings of one request on the event loop.
  net::HttpClientOptions loopOptions();
  std::string sessionURL(const net::HttpResponse& answer) const;

  std::once_flag client_once_;
  std::unique_ptr<net::HttpClient> client_;
  RedfishAuth auth_;
  bool serves_order_ = false;

  // Session state; `mu_` guards it.
  std::mutex mu_;
  std::string token_;
  std::string session_url_;    // where the session is ended (on the BMC's own address)
  bool basic_chosen_ = false;  // kAuto: the BMC offers no session, or refused the login
  bool logging_in_ = false;
  bool login_sent_ = false;  // the pending login's POST went out (it counts in the metrics)
  std::vector<std::function<void(const Error&, const std::string&)>> login_waiters_;
  int in_flight_ = 0;
  bool closed_ = false;
  Clock::time_point busy_until_{};
};

std::unique_ptr<RedfishClient> NewRedfishClient(const std::string& address,
                                                const std::string& username,
                                                const std::string& password,
                                                int64_t timeout_seconds);

// Answers larger than this are refused: Redfish resources are small JSON documents.
inline constexpr size_t kRedfishMaxBodyBytes = size_t{16} * 1024 * 1024;

// What a decoded answer may hold: a real resource has a few hundred values, and at some 100
// bytes each the bound keeps one answer under about 7 MB once decoded, however it is built.
inline constexpr JsonLimits kRedfishJsonLimits{kMaxJsonDepth, 65536};

// Status 200 and a JSON object body, or an error ("Request Error: %d" for another status).
Result<Json> DecodeResponse(const net::HttpResponse& response);

}  // namespace vardel::bmc
