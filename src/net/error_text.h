#pragma once

// System error texts in the agent's wording: "bind: address already in use", with the
// message's first letter in lower case.

#include <boost/system/error_code.hpp>
#include <cctype>
#include <string>

namespace vardel::net {

inline std::string ErrText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

}  // namespace vardel::net
