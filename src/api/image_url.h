#pragma once

// Image URLs handed to a BMC's virtual media: read and checked before anything is sent to
// the BMC (scheme, size, credentials moved out, where the host's addresses lead), then
// asked with a HEAD from the agent's own host, since a BMC that cannot fetch the image
// often fails later and silently.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "api/vnc_proxy.h"
#include "base/error.h"

namespace vardel::api {

// Longer URLs are refused unread: real image URLs are far shorter, and the BMCs' own
// fields are bounded too.
inline constexpr size_t kMaxImageUrlBytes = 4096;
// Redirects the HEAD check follows; each hop is checked as the URL itself is.
inline constexpr size_t kMaxImageRedirects = 3;
inline constexpr std::chrono::milliseconds kImageHeadTimeout{10000};

struct ImageUrl {
  std::string url;     // as handed on: the credentials taken out
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  std::string port;    // the scheme's when the URL names none
  // From the URL's user information, percent-decoded; never logged.
  std::string username;
  std::string password;
};

// Reads an http(s) URL with a host; credentials in it are moved out into `username` and
// `password`. Errors name what is wrong without repeating the URL's credentials.
Result<ImageUrl> ParseImageUrl(std::string_view text);

// Why the URL's host may not be used ("169.254.0.10:80 is a link-local address"), checked
// on every address it resolves to against the console relay's policy, or no error.
Error CheckImageTarget(const ImageUrl& url, const VncTargetPolicy& policy);

struct ImageProbeOptions {
  std::chrono::milliseconds timeout = kImageHeadTimeout;  // for the whole check
  size_t max_redirects = kMaxImageRedirects;
  // Credentials were given for the image server: an answer asking for them (401, 403)
  // shows that it is there. The agent never sends them itself.
  bool has_credentials = false;
};

// Sends a HEAD to the URL (no body read) and follows redirects within the policy; an error
// saying how the URL did not answer, or none when it did.
Error ProbeImage(const ImageUrl& url, const VncTargetPolicy& policy,
                 const ImageProbeOptions& options);

}  // namespace vardel::api
