#pragma once

// The conversions between Beast's messages and the server core's records, shared by the
// connection loop and HandleRawRequest. Only the server core includes this (Beast is heavy).

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "net/http_server.h"

namespace vardel::wire {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;
using BeastResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Fills `out` from the parsed request, moving its body. False for a target the server
// answers 400 (not starting with "/", or a malformed escape in the path).
bool RequestFromBeast(BeastRequest& req, ServerRequest* out);

// The answer to write for `req`: the handler's status, headers and body, a Date header, a
// default content type, the body dropped for HEAD (its length still announced).
// `keep_alive` tells whether the connection stays open afterwards.
BeastResponse ResponseToBeast(ServerResponse& res, const BeastRequest& req, bool* keep_alive);

}  // namespace vardel::wire
