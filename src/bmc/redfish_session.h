#pragma once

// Redfish sessions outside one client: how the agent proves who it is, what a login answer
// gives, ending a session, the process-wide list of live clients (the agent's stop ends
// their sessions) and what the process remembers of a BMC whose login gave no usable
// session.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/wait_clock.h"
#include "net/http_client.h"

namespace vardel::bmc {

class RedfishClient;

// How a Redfish client proves who it is. kBasic: the Basic header on every request. kSession:
// one Redfish session per client (login once, the token on every request, one new login after
// a 401, the session ended when the client is closed). kAuto: a session where the service
// root links a SessionService, else Basic; Basic too when the login is refused with
// 401/403/404/405, and for the rest of the process's life when a login gave no usable session.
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
// A BMC whose login gave no usable session is not asked to log in again for this long.
inline constexpr std::chrono::seconds kNoSessionPause{60};

inline constexpr const char* kSessionsPath = "/redfish/v1/SessionService/Sessions";

// What a login answered 200, 201 or 204 gives.
struct LoginAnswer {
  // Set when the session is used: its token, and where it is ended.
  std::string token;
  std::string url;
  // When it is not used: why, and where (on the BMC's own address) it is ended, with which
  // token ("" when none is usable: it is ended with the password).
  Error unusable;
  std::string end_url;
  std::string end_token;
};
// `address` is the BMC's "scheme://host[:port]". The session is used when the answer gives
// a usable token and says where the session lives on that address (its Location, else its
// "@odata.id", else its "Id" under the sessions collection); a Location on another host is
// never used, and a session not used is ended by its Id on the BMC's own address.
LoginAnswer ReadLoginAnswer(const net::HttpResponse& answer, const std::string& address);

// Ends one session; nothing waits for the answer unless `done` does. `auth` is the header
// that proves the right to end it (the session's token, or Basic). The credentials go in
// the header only, never in a log line.
void SendLogout(const std::string& url, std::pair<std::string, std::string> auth,
                const std::string& host, std::chrono::milliseconds timeout,
                std::function<void()> done);

// The live clients (the constructor and destructor of RedfishClient keep the list).
void AddLiveClient(RedfishClient* client);
void RemoveLiveClient(RedfishClient* client);

// What the process remembers of BMCs (by address) whose login gave no usable session:
// noted at `clock`'s now with what was wrong (`why`); how much of kNoSessionPause is left
// (nothing when none, or when noted on another clock), and `why` when asked.
void NoteUnusableLogin(const std::string& written, WaitClock& clock, std::string why = "");
std::optional<std::chrono::milliseconds> UnusableLoginRest(const std::string& address,
                                                           WaitClock& clock,
                                                           std::string* why = nullptr);
// Whether the BMC gave an unusable session this process (kAuto then uses Basic).
bool GaveUnusableSession(const std::string& address);

}  // namespace vardel::bmc
