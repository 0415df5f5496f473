#pragma once

// The conversions between Beast's messages and the server core's records, shared by the
// connection loop and HandleRawRequest. Only the server core includes this (Beast is heavy).

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <string_view>

#include "net/http_server.h"

namespace vardel::net::wire {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;
using BeastResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Fills `out` from the parsed request, moving its body. False for a target the server
// answers 400 (not starting with "/", or a malformed escape in the path).
bool RequestFromBeast(BeastRequest& req, ServerRequest* out);

// The answer to write for `req`: the handler's status, headers and body, the Date header
// `date` unless the handler set one, a default content type, the body dropped for HEAD (its
// length still announced). `keep_alive` tells whether the connection stays open afterwards.
BeastResponse ResponseToBeast(ServerResponse& res, const BeastRequest& req, std::string_view date,
                              bool* keep_alive);

// What to do once a request's head is read, before any of its body.
struct HeadDecision {
  // `res` holds the answer (404, a refused credential, a body over the route's budget):
  // the body is not read.
  bool answer_now = false;
  // Close the connection after that answer (a body would follow, or a credential failed).
  bool close = false;
  // Otherwise: the budget for the body.
  std::uint64_t body_limit = 0;
};
// `head` is the request without its body; `content_length` is the announced length, if any;
// `body_pending` tells whether a body follows the head.
HeadDecision DecideOnHead(const Router& router, const HttpServerOptions& options,
                          const ServerRequest& head, boost::optional<std::uint64_t> content_length,
                          bool body_pending, ServerResponse& res);

}  // namespace vardel::net::wire
