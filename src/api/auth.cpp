#include "api/auth.h"

#include <openssl/crypto.h>

#include <utility>

#include "api/response.h"
#include "client/sign.h"
#include "config/config.h"
#include "metrics/metrics.h"

namespace vardel::api {

namespace {

constexpr std::string_view kInvalidRequest = "Invalid request";
constexpr std::string_view kInvalidAuthorization = "Invalid authorization";

// Compares without revealing where the texts differ; only the length shows.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::optional<AuthFailure> CheckAuth(const net::ServerRequest& request, const config::Config& cfg,
                                     SysTime now) {
  const std::string authorization = request.Header("Authorization");
  if (request.path == kTokenRoute) {
    // With no token configured nobody may push: an empty header never matches.
    if (authorization.empty() || cfg.NetInstallAPIToken.empty() ||
        !ConstantTimeEquals(authorization, cfg.NetInstallAPIToken)) {
      return AuthFailure{400, std::string(kInvalidRequest)};
    }
    return std::nullopt;
  }
  const std::string date = request.Header("Date");
  if (authorization.empty() || date.empty()) {
    return AuthFailure{400, std::string(kInvalidRequest)};
  }
  auto candidates = client::generateAuthorizations(request.method, request.path, date,
                                                   cfg.AccessKey, cfg.SecretKey, now);
  if (!client::AuthorizationMatches(authorization, candidates)) {
    return AuthFailure{403, std::string(kInvalidAuthorization)};
  }
  return std::nullopt;
}

net::Middleware APIAuth(const config::Config& cfg, ClockFn clock) {
  if (!clock) clock = SystemNow;
  return [&cfg, clock = std::move(clock)](const net::ServerRequest& request,
                                          net::ServerResponse& res) {
    if (auto failure = CheckAuth(request, cfg, clock())) {
      if (failure->status == 403) metrics::Default().SignatureRefused("api");
      WriteCompactJson(res, failure->status, ToJson(NewErrorResponse(failure->message)));
      return false;
    }
    return true;
  };
}

}  // namespace vardel::api
