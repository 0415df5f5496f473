#pragma once

// System error texts in the agent's wording: "bind: address already in use", with the
// message's first letter in lower case.

#include <boost/system/error_code.hpp>
#include <string>

#include "base/ascii.h"

namespace vardel::net {

inline std::string ErrText(const boost::system::error_code& ec) { return LowerFirst(ec.message()); }

}  // namespace vardel::net
