/*
 * Decides whether a request of the API group may pass, and logs why when it may not. The
 * middleware takes one configuration snapshot and one clock reading, gives both to CheckAuth and,
 * on a refusal, to RefusalReason, so the verdict and the logged reason rest on the same data. The
 * token route compares the Authorization header with the configured token; the other routes
 * compare it with signatures generated from the method, path, Date and key pair. The caller gets a
 * short fixed message, while the details go to the log.
 */
#include "api/auth.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

#include "api/response.h"
#include "base/format.h"
#include "client/sign.h"
#include "config/config.h"
#include "logs/logs.h"
#include "metrics/metrics.h"

namespace vardel::api {

namespace {

constexpr std::string_view kInvalidRequest = "Invalid request";
constexpr std::string_view kInvalidAuthorization = "Invalid authorization";

// Compares without revealing where the texts differ; only the length shows.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both texts, so unequal lengths must leave
  // here first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The caller's clock from its Date header, if it reads as one: the HTTP form, or the Unix
// date form the signers send ("Tue Mar  5 09:10:00 UTC 2024") in UTC or this host's zone.
std::optional<SysTime> ParseRequestDate(const std::string& date) {
  std::tm tm{};
  const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Requiring the end of the text refuses trailing characters; timegm reads the fields as UTC,
  // which the literal GMT calls for.
  if (end != nullptr && *end == '\0') return std::chrono::system_clock::from_time_t(timegm(&tm));
  char zone[16] = {0};
  // The failed first attempt may have filled some fields, so the second starts from zero.
  tm = {};
  end = strptime(date.c_str(), "%a %b %d %H:%M:%S ", &tm);
  int year = 0;
  // For "Tue Mar  5 09:10:00 UTC 2024" strptime stops before the zone, and this reads "UTC" and
  // 2024, giving tm_year 124. The width of 15 leaves room for the terminator in `zone`.
  if (end == nullptr || std::sscanf(end, "%15s %d", zone, &year) != 2) return std::nullopt;
  tm.tm_year = year - 1900;
  const std::string_view z(zone);
  if (z == "UTC" || z == "GMT") return std::chrono::system_clock::from_time_t(timegm(&tm));
  // tzname holds the host's zone names only once tzset has run.
  tzset();
  if (z == tzname[0] || z == tzname[1]) {
    // A negative value makes mktime work out itself whether summer time applied on that date.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&tm));
  }
  // A zone that is neither UTC nor local is not guessed at: the caller then reports a plain
  // mismatch without a skew.
  return std::nullopt;
}

// Cuts before escaping, so the limit counts raw bytes and the escaped result may be longer. A text
// of 70 bytes yields its first 64, escaped, and "...".
std::string Bounded(std::string_view text) {
  constexpr size_t kMax = 64;
  std::string out = EscapeForLog(text.substr(0, kMax));
  if (text.size() > kMax) out += "...";
  return out;
}

}  // namespace

// Call only after CheckAuth has refused the same request: the last answer of each branch is
// reached by elimination and would be given for a valid request too. The tests follow CheckAuth's
// order, so the first missing piece is the one named.
std::string RefusalReason(const net::ServerRequest& request, const config::Config& cfg,
                          SysTime now) {
  const std::string authorization = request.Header("Authorization");
  if (request.path == kTokenRoute) {
    if (authorization.empty()) return "no Authorization header (the install-service token)";
    if (cfg.NetInstallAPIToken.empty()) return "no netinstall_api_token is configured";
    return "the token is not netinstall_api_token";
  }
  const std::string date = request.Header("Date");
  if (authorization.empty()) return "no Authorization header";
  if (date.empty()) return "no Date header";
  if (cfg.SecretKey.empty()) return "no secret_key is configured";
  const size_t colon = authorization.find(':');
  const std::string_view key = std::string_view(authorization).substr(0, colon);
  if (colon == std::string::npos || key != cfg.AccessKey) {
    return "unknown access key " + Bounded(key) + " (not access_key)";
  }
  return SignatureMismatchReason(date, now);
}

// A positive skew means the caller's clock is ahead. Exactly 3600 s still gives the general
// mismatch text, 3601 s the window text. This only words the log line and does not affect the
// verdict.
std::string SignatureMismatchReason(const std::string& date, SysTime now) {
  // The signature covers the signer's hour: a clock more than an hour off never matches.
  if (std::optional<SysTime> sent = ParseRequestDate(date)) {
    const auto skew = std::chrono::duration_cast<std::chrono::seconds>(*sent - now).count();
    if (skew > 3600 || skew < -3600) {
      return "Date " + Bounded(date) + " is " + std::to_string(skew < 0 ? -skew : skew) + " s " +
             (skew < 0 ? "behind" : "ahead of") +
             " the local clock, outside the signature's window of about an hour: check both "
             "clocks";
    }
  }
  return "signature mismatch: a secret_key other than the caller's (or another method or path "
         "signed, or clocks more than an hour apart; Date " +
         Bounded(date) + ")";
}

std::optional<AuthFailure> CheckAuth(const net::ServerRequest& request, const config::Config& cfg,
                                     SysTime now) {
  const std::string authorization = request.Header("Authorization");
  if (request.path == kTokenRoute) {
    // With no token configured nobody may push: an empty header never matches.
    if (authorization.empty() || cfg.NetInstallAPIToken.empty() ||
        !ConstantTimeEquals(authorization, cfg.NetInstallAPIToken)) {
      // A wrong token is answered with 400 like a missing one, so 403 stands for a signature
      // mismatch alone.
      return AuthFailure{400, std::string(kInvalidRequest)};
    }
    return std::nullopt;
  }
  const std::string date = request.Header("Date");
  if (authorization.empty() || date.empty()) {
    return AuthFailure{400, std::string(kInvalidRequest)};
  }
  // The Date goes in as the text received, not as a parsed time, since ParseRequestDate serves
  // only the log wording.
  auto candidates = client::generateAuthorizations(request.method, request.path, date,
                                                   cfg.AccessKey, cfg.SecretKey, now);
  if (!client::AuthorizationMatches(authorization, candidates)) {
    return AuthFailure{403, std::string(kInvalidAuthorization)};
  }
  return std::nullopt;
}

ConfigSource FixedConfig(const config::Config& cfg) {
  // Aliasing, owning nothing: the caller keeps `cfg` alive.
  return [&cfg] { return std::shared_ptr<const config::Config>(std::shared_ptr<void>(), &cfg); };
}

net::Middleware APIAuth(const config::Config& cfg, ClockFn clock) {
  return APIAuth(FixedConfig(cfg), std::move(clock));
}

net::Middleware APIAuth(ConfigSource source, ClockFn clock) {
  // Calling an empty std::function throws, so a missing clock is replaced once, before the handler
  // is built.
  if (!clock) clock = SystemNow;
  return [source = std::move(source), clock = std::move(clock)](const net::ServerRequest& request,
                                                                net::ServerResponse& res) {
    // Holding the pointer keeps this configuration alive until the request is decided, even if a
    // reload replaces it meanwhile. The source must not give null, as it is dereferenced at once.
    const std::shared_ptr<const config::Config> snapshot = source();
    const config::Config& cfg = *snapshot;
    const SysTime now = clock();
    if (auto failure = CheckAuth(request, cfg, now)) {
      // Missing headers and token refusals are 400 and stay out of this count.
      if (failure->status == 403) metrics::Default().SignatureRefused("api");
      logs::Infof("Refused %s %s from %s: %s", request.method, Bounded(request.path),
                  request.remote_addr, RefusalReason(request, cfg, now));
      WriteCompactJson(res, failure->status, ToJson(NewErrorResponse(failure->message)));
      return false;
    }
    return true;
  };
}

}  // namespace vardel::api
