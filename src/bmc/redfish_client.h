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
#include "base/wait_clock.h"
#include "bmc/redfish_decode.h"
#include "bmc/redfish_retry.h"
#include "bmc/redfish_session.h"
#include "net/http_client.h"
#include "net/http_loop.h"

namespace vardel::bmc {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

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
  // Before the first request only: where every wait of the client is timed (the rest after
  // a 503, a Retry-After, the pause before a read is asked again, an order's wait for the
  // end of a rest) and its time-outs counted; RealWaitClock() unless set. A driver times its
  // own pauses on the same clock.
  void SetClock(WaitClock* clock) { clock_ = clock != nullptr ? clock : &RealWaitClock(); }
  WaitClock& clock() const { return *clock_; }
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
  std::chrono::milliseconds firstDelay(Op& op) const;
  void onAnswer(const OpPtr& op, const std::string& token, Result<net::HttpResponse> answer);
  void finish(const OpPtr& op, Result<net::HttpResponse> answer);
  void startLogin(Clock::time_point deadline);
  void login(Clock::time_point deadline);
  void onLogin(const Result<net::HttpResponse>& answer);
  // A login answered 200, 201 or 204: the session is taken, or ended on the BMC.
  void onLoginAccepted(const net::HttpResponse& answer);
  // Hands the outcome of a login to the requests that waited for it.
  void settleLogin(const Error& err, const std::string& token);
  // The BMC rests from `since` (its first 503) on.
  void setBusy(const net::HttpResponse& answer, Clock::time_point since);
  net::HttpRequest buildAuthorized(const Op& op, const std::string& token) const;
  // The settings of one request on the event loop, its time-out what is left until
  // `deadline` (less `delay`, the wait before it is sent).
  net::HttpClientOptions loopOptions();
  // What is left of a time-out ending at `deadline`; nothing when there is none.
  std::optional<std::chrono::milliseconds> leftUntil(Clock::time_point deadline) const;
  // Sends on the event loop, after `delay` on the client's clock.
  void submit(net::HttpRequest req, const net::HttpClientOptions& options,
              std::chrono::milliseconds delay, Done done);

  std::once_flag client_once_;
  std::unique_ptr<net::HttpClient> client_;
  RedfishAuth auth_;
  bool serves_order_ = false;
  WaitClock* clock_ = &RealWaitClock();

  // Session state; `mu_` guards it.
  std::mutex mu_;
  std::string token_;
  std::string session_url_;  // where the session is ended (on the BMC's own address)
  // kAuto: the BMC offers no session, refused the login, or gave a session of no use.
  bool basic_chosen_ = false;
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

}  // namespace vardel::bmc
