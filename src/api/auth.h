#pragma once

// Authentication of the /api route group: the request signature on every route, except the
// install service's status push, which carries the install-service token instead.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "net/http_server.h"

namespace vardel::config {
struct Config;
}

namespace vardel::api {

// The one route on which the install-service token replaces the signature.
inline constexpr std::string_view kTokenRoute = "/api/netinstall/update_status";

struct AuthFailure {
  int status;           // 400 or 403
  std::string message;  // "Invalid request" or "Invalid authorization"
};

// Decides whether a request may pass: nothing when it may, otherwise the answer to give.
// `path` is the request's path without query; headers are read from `request`.
std::optional<AuthFailure> CheckAuth(const net::ServerRequest& request, const config::Config& cfg,
                                     SysTime now);

// Why CheckAuth refused the request, for the information line the middleware writes: no
// header, an unknown access key, a Date outside the window (with the skew), a mismatch.
// Never shows a secret.
std::string RefusalReason(const net::ServerRequest& request, const config::Config& cfg,
                          SysTime now);

// Why a signature over `date` did not match: a Date outside the window (with the skew), or
// a mismatch. For the console relay's refusals too, whose query carries no access key.
std::string SignatureMismatchReason(const std::string& date, SysTime now);

// The configuration in effect for one request: a reload may replace it between two.
using ConfigSource = std::function<std::shared_ptr<const config::Config>()>;
// A source that always gives `cfg`, which must outlive whatever calls the source.
ConfigSource FixedConfig(const config::Config& cfg);

// The middleware of the /api group. Failures are answered with a compact ErrorResponse.
// Each request is checked against one snapshot from `source`.
net::Middleware APIAuth(ConfigSource source, ClockFn clock = SystemNow);
// `cfg` must outlive the router.
net::Middleware APIAuth(const config::Config& cfg, ClockFn clock = SystemNow);

}  // namespace vardel::api
