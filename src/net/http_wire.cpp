/*
 * Turns the raw bytes of a request into a routed, encoded answer in two stages. The head is parsed
 * first and becomes a ServerRequest, and the router's check of it either yields an answer at once
 * or sets how much body may be read. Only then is the body parsed, the request dispatched and the
 * response serialised. The same ServerRequest and ServerResponse pass through both stages, so what
 * the head check leaves in the response is still there at dispatch.
 */
#include "net/http_wire.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <ctime>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "base/timefmt.h"
#include "net/http_wire_beast.h"

namespace vardel::net {

namespace beast = boost::beast;
namespace http = beast::http;

namespace wire {

bool RequestFromBeast(BeastRequest& req, ServerRequest* out) {
  out->method = std::string(req.method_string());
  out->target = std::string(req.target());
  std::string_view target = req.target();
  size_t q = target.find('?');
  bool path_ok = true;
  // Splits at the first "?": "/a?b?c" gives the path part "/a" and the query "b?c". Without one, q
  // is npos and substr takes the whole target.
  out->path = DecodeRequestPath(target.substr(0, q), &path_ok);
  if (q != std::string_view::npos) out->query = std::string(target.substr(q + 1));
  // On false, method, target and path are already filled in, but headers and body are not.
  if (!path_ok || target.empty() || target.front() != '/') return false;
  for (const auto& field : req) {
    // Repeated fields gather under one key instead of overwriting each other.
    out->headers[CanonicalHeaderKey(field.name_string())].emplace_back(field.value());
  }
  out->body = std::move(req.body());
  return true;
}

BeastResponse ResponseToBeast(ServerResponse& sres, const BeastRequest& req, std::string_view date,
                              bool* keep_alive) {
  BeastResponse res{static_cast<http::status>(sres.status), req.version()};
  // insert keeps an earlier field of the same name, where set would replace it.
  for (auto& [name, value] : sres.headers) res.insert(name, value);
  if (res.find(http::field::date) == res.end()) {
    res.set(http::field::date, date);
  }
  if (!sres.body.empty() && res.find(http::field::content_type) == res.end()) {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
  }
  *keep_alive = req.keep_alive() && !beast::iequals(sres.Header("Connection"), "close");
  res.body() = std::move(sres.body);
  // Derives Content-Length from the body, so it has to run after the move above and before the
  // HEAD clear below.
  res.prepare_payload();
  res.keep_alive(*keep_alive);
  if (req.method() == http::verb::head) res.body().clear();  // length stays announced
  return res;
}

HeadDecision DecideOnHead(const Router& router, const HttpServerOptions& options,
                          const ServerRequest& head, boost::optional<std::uint64_t> content_length,
                          bool body_pending, ServerResponse& res) {
  HeadDecision decision;
  Router::HeadCheck check = router.CheckHead(head, res);
  if (check.answered) {
    decision.answer_now = true;
    // Unread body bytes would otherwise be taken for the start of the next request.
    decision.close = check.refused || body_pending;
  } else {
    // The min keeps unauthenticated callers from getting more than the general limit, even if
    // open_body_limit is configured higher.
    decision.body_limit = check.authenticated
                              ? options.body_limit
                              : std::min(options.open_body_limit, options.body_limit);
    // A length equal to the limit passes. A chunked body announces no length, so the parser's own
    // limit has to catch it.
    if (content_length && *content_length > decision.body_limit) {
      res = ServerResponse();
      res.SetText(413, "413 Request Entity Too Large");
      decision.answer_now = decision.close = true;
    }
  }
  // ResponseToBeast reads this header back to work out keep_alive.
  if (decision.close) res.SetHeader("Connection", "close");
  return decision;
}

}  // namespace wire

// Answers one request at most; bytes after it are ignored.
WireAnswer HandleRawRequest(std::string_view bytes, const Router& router,
                            const HttpServerOptions& options) {
  http::request_parser<http::string_body> parser;
  // No body budget until the head has been checked: the route decides it.
  parser.body_limit(boost::none);
  // Clamped because a bare cast would wrap: a 64-bit limit of 2^32 would become 0.
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<size_t>(options.header_limit, std::numeric_limits<std::uint32_t>::max())));
  beast::error_code ec;
  ServerRequest sreq;
  ServerResponse sres;
  // Offers what is left; at the end, the request is cut short, as when a client closes.
  auto feed = [&](auto done) {
    while (!done()) {
      size_t n = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
      // Drops what was consumed, so the second feed resumes where the head ended.
      bytes.remove_prefix(n);
      if (ec == http::error::need_more) {
        // A client that closed before sending a byte: end of stream, never an answer
        // (Beast's put_eof requires something to have been parsed).
        if (!parser.got_some()) {
          ec = http::error::end_of_stream;
          return;
        }
        ec = {};
        parser.put_eof(ec);
        if (!ec) continue;
        return;
      }
      // Without progress the loop would spin forever; the is_done check further down then reports
      // 0.
      if (ec || n == 0) return;
    }
  };
  try {
    feed([&] { return parser.is_header_done(); });
    if (!ec && parser.is_header_done()) {
      if (!wire::RequestFromBeast(parser.get(), &sreq)) return {400, ""};
      sreq.remote_addr = "127.0.0.1:1";
      wire::HeadDecision decision = wire::DecideOnHead(
          router, options, sreq, parser.content_length(), !parser.is_done(), sres);
      if (decision.answer_now) {
        bool keep_alive = false;
        wire::BeastResponse res = wire::ResponseToBeast(
            sres, parser.get(), HttpDate(std::chrono::system_clock::now()), &keep_alive);
        std::ostringstream out;
        out << res;
        return {static_cast<int>(res.result_int()), out.str()};
      }
      // Has to be set before the body is fed.
      parser.body_limit(decision.body_limit);
      feed([&] { return parser.is_done(); });
    }
  } catch (const std::length_error&) {
    // A header field too large for Beast's field container.
    return {431, ""};
  }
  if (ec == http::error::body_limit) return {413, ""};
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return {431, ""};
  // For example, a Content-Length of 10 followed by 4 bytes ends here.
  if (ec == http::error::partial_message || ec == http::error::end_of_stream) return {0, ""};
  if (ec) return {400, ""};
  if (!parser.is_done()) return {0, ""};

  wire::BeastRequest req = parser.release();
  // The head was converted before any body was read, so the body is moved over separately.
  sreq.body = std::move(req.body());
  if (auto work = router.DispatchOnIoThread(sreq, sres, true)) {
    // Runs inline on the calling thread, so sres is complete before it is encoded.
    Router::FinishOnPool(work, sreq, sres);
  }
  if (sres.takeover) return {101, ""};
  bool keep_alive = false;
  wire::BeastResponse res =
      wire::ResponseToBeast(sres, req, HttpDate(std::chrono::system_clock::now()), &keep_alive);
  std::ostringstream out;
  out << res;
  return {static_cast<int>(res.result_int()), out.str()};
}

}  // namespace vardel::net
