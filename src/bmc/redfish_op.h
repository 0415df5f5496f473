#pragma once

// One request of a RedfishClient on its way: what is sent, and what its tries have used.
// Shared by the client's transport and login code only.

#include <map>
#include <optional>
#include <string>

#include "bmc/redfish_client.h"

namespace vardel::bmc {

struct RedfishClient::Op {
  std::string method;
  std::string path;
  std::optional<std::string> body;
  std::map<std::string, std::string> headers;
  Done done;
  // On the client's clock; max() when there is no time-out.
  Clock::time_point deadline;
  bool resent = false;    // the one more try of a read after a lost connection is used
  int busy_retries = 0;   // tries of a read after 503s
  bool relogged = false;  // the one new login after a 401 is used
  bool fresh = false;     // the next try goes on a new connection
  // The first try goes no sooner (the end of a busy BMC's rest): a time, not a pause, so
  // a login on the way does not add its own time to the wait.
  Clock::time_point not_before{};

  // When the first 503 came.
  std::optional<Clock::time_point> first_busy;
};

}  // namespace vardel::bmc
