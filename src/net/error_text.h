#pragma once

// System error texts in the agent's wording: "bind: address already in use", with the
// message's first letter in lower case.

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

#include "base/ascii.h"

namespace vardel::net {

inline std::string ErrText(const boost::system::error_code& ec) { return LowerFirst(ec.message()); }

// What a transport failure most likely means, to follow its text: OpenSSL's "wrong version
// number" is a port that answered TLS with plain HTTP; an empty reply (or a reset) to
// http:// is most often a BMC that speaks only HTTPS. Empty when the text says enough.
inline std::string TransportHint(std::string_view reason, bool https) {
  if (https && (reason.find("wrong version number") != std::string_view::npos ||
                reason.find("packet length too long") != std::string_view::npos)) {
    return " (the port does not speak HTTPS: check the scheme and the port)";
  }
  if (!https && (reason.find("Empty reply from server") != std::string_view::npos ||
                 reason.find("Connection reset by peer") != std::string_view::npos)) {
    return " (the server closed without answering: it may expect https://)";
  }
  return "";
}

}  // namespace vardel::net
