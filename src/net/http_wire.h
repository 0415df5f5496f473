#pragma once

// One request's bytes through the steps a server connection takes (parse with the server's
// limits, build the ServerRequest, route, encode the answer), without a socket: the same
// code the connection loop runs, callable from fuzzers and tests.

#include <string>
#include <string_view>

#include "net/http_server.h"

namespace vardel::net {

struct WireAnswer {
  // The status the connection answers with; 0 when it would close without an answer
  // (the bytes end before a whole request), 101 when a handler takes the connection over.
  int status = 0;
  // The encoded answer (empty for 0 and 101, and for the bare error answers).
  std::string bytes;
};

WireAnswer HandleRawRequest(std::string_view bytes, const Router& router,
                            const HttpServerOptions& options = {});

}  // namespace vardel::net
