#pragma once

// The request signature shared by both directions: HMAC-SHA1 over method, path, the Date
// header and the UTC hour stamp, keyed with the secret key.

#include <array>
#include <string>
#include <string_view>

#include "base/timefmt.h"

namespace vardel::client {

// Lower-case hex HMAC-SHA1 of "METHOD\npath\ndate\nhourstamp" for the hour stamp of `now`.
std::string GenerateSign(std::string_view method, std::string_view path, std::string_view date,
                         std::string_view secret_key, SysTime now);

// The hour stamps the verifier accepts: one hour before the rounded hour of `now`, the
// rounded hour, one hour after.
std::array<std::string, 3> generateThreeDateStr(SysTime now);

// The three acceptable "Authorization" values ("access:hex") for a request. With an empty
// secret key all three are empty, and AuthorizationMatches accepts nothing.
std::array<std::string, 3> generateAuthorizations(std::string_view method, std::string_view path,
                                                  std::string_view date,
                                                  std::string_view access_key,
                                                  std::string_view secret_key, SysTime now);

// Constant-time comparison of an Authorization header against the three candidates.
bool AuthorizationMatches(std::string_view received, const std::array<std::string, 3>& candidates);

}  // namespace vardel::client
