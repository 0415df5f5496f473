#include "net/bmc_wire.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <optional>

#include "base/ascii.h"
#include "net/peer_key.h"

namespace vardel::net {

namespace http = boost::beast::http;

namespace {

bool SplitsHead(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool Named(std::string_view field, std::string_view name) {
  return CanonicalHeaderKey(field) == CanonicalHeaderKey(name);
}

}  // namespace

Result<BmcTarget> ParseBmcTarget(std::string_view url) {
  BmcTarget out;
  const size_t sep = url.find("://");
  const std::string scheme = sep == std::string_view::npos ? "" : ToLower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") {
    return {{},
            Error::Of(ErrorKind::kUnsupported,
                      "unsupported protocol scheme \"" + scheme +
                          "\" (the address must start with https:// or http://)")};
  }
  out.https = scheme == "https";
  std::string_view rest = url.substr(sep + 3);
  const size_t path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view target = path_at == std::string_view::npos ? "" : rest.substr(path_at);
  if (const size_t hash = target.find('#'); hash != std::string_view::npos) {
    target = target.substr(0, hash);
  }
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  const PeerAddress peer = ParsePeer(std::string(scheme) + "://" + std::string(authority));
  if (peer.host.empty() || peer.port == 0) {
    return {{}, Error::Of(ErrorKind::kOther, "no host in the URL")};
  }
  out.host = peer.host;
  out.port = peer.port;
  out.authority = std::string(authority);
  if (target.empty() || target.front() == '?') {
    out.target = "/" + std::string(target);
  } else {
    out.target = std::string(target);
  }
  if (SplitsHead(out.target) || out.target.find(' ') != std::string::npos ||
      SplitsHead(out.authority)) {
    return {{}, Error::Of(ErrorKind::kOther, "malformed URL")};
  }
  return {std::move(out), Error()};
}

Result<std::string> BmcRequestText(const HttpRequest& request, const BmcTarget& target) {
  if (request.method.empty() || SplitsHead(request.method) ||
      request.method.find(' ') != std::string::npos) {
    return {{}, Error::Of(ErrorKind::kOther, "malformed method")};
  }
  bool has_host = false;
  bool has_agent = false;
  bool has_length = false;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || SplitsHead(name) || name.find(':') != std::string::npos ||
        SplitsHead(value)) {
      return {{}, Error::Of(ErrorKind::kOther, "malformed header field \"" + name + "\"")};
    }
    has_host = has_host || Named(name, "Host");
    has_agent = has_agent || Named(name, "User-Agent");
    has_length = has_length || Named(name, "Content-Length");
  }
  const std::string& m = request.method;
  const bool with_body = request.has_body || m == "POST" || m == "PUT" || m == "PATCH";
  std::string text;
  text.reserve(128 + target.target.size() + request.body.size());
  text += m;
  text += ' ';
  text += target.target;
  text += " HTTP/1.1\r\n";
  if (!has_host) {
    text += "Host: ";
    text += target.authority;
    text += "\r\n";
  }
  for (const auto& [name, value] : request.headers) {
    text += name;
    text += ": ";
    text += value;
    text += "\r\n";
  }
  if (!has_agent) text += "User-Agent: vardel-client\r\n";
  if (with_body && !has_length) {
    text += "Content-Length: ";
    text += std::to_string(request.body.size());
    text += "\r\n";
  }
  text += "\r\n";
  if (with_body) text += request.body;
  return {std::move(text), Error()};
}

struct BmcResponseReader::Parser {
  http::response_parser<http::string_body> p;
};

BmcResponseReader::BmcResponseReader(size_t max_body_bytes, bool head_only)
    : max_body_(max_body_bytes), head_only_(head_only) {
  parser_ = std::make_unique<Parser>();
  parser_->p.header_limit(static_cast<std::uint32_t>(kBmcHeaderLimit));
  parser_->p.body_limit(max_body_);
  parser_->p.eager(true);
  parser_->p.skip(head_only_);
}

BmcResponseReader::~BmcResponseReader() = default;

BmcResponseReader::State BmcResponseReader::fail(std::string why, ErrorKind kind) {
  why_ = std::move(why);
  kind_ = kind;
  state_ = State::kFailed;
  pending_.clear();
  pending_.shrink_to_fit();
  return state_;
}

BmcResponseReader::State BmcResponseReader::Put(std::string_view bytes) {
  if (state_ == State::kDone) leftover_ += bytes.size();
  if (state_ != State::kMore) return state_;
  if (!bytes.empty()) started_ = true;
  if (!pending_.empty()) {
    pending_.append(bytes);
    return feed(pending_);
  }
  // Most reads carry whole lines: they go to the parser as they are, and only an unfinished
  // line is kept for the next bytes.
  return feed(bytes);
}

BmcResponseReader::State BmcResponseReader::feed(std::string_view data) {
  const bool from_pending = !pending_.empty() && data.data() == pending_.data();
  while (!data.empty()) {
    boost::system::error_code ec;
    const size_t used = parser_->p.put(boost::asio::buffer(data.data(), data.size()), ec);
    data.remove_prefix(used);
    if (ec == http::error::need_more) break;
    if (ec == http::error::body_limit) {
      return fail("response body larger than " + std::to_string(max_body_) + " bytes",
                  ErrorKind::kDecode);
    }
    if (ec == http::error::header_limit) {
      return fail("response head larger than " + std::to_string(kBmcHeaderLimit) + " bytes",
                  ErrorKind::kDecode);
    }
    if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension) {
      return fail("malformed chunked encoding in the response", ErrorKind::kDecode);
    }
    if (ec) return fail("malformed response: " + ec.message(), ErrorKind::kDecode);
    if (!parser_->p.is_done()) continue;
    const int status = static_cast<int>(parser_->p.get().result_int());
    if (status >= 100 && status < 200) {
      // An interim head ("100 Continue", "102 Processing"): the final one follows.
      if (++interim_ > kBmcMaxInterimHeads) {
        return fail("more than " + std::to_string(kBmcMaxInterimHeads) + " interim answers",
                    ErrorKind::kDecode);
      }
      parser_ = std::make_unique<Parser>();
      parser_->p.header_limit(static_cast<std::uint32_t>(kBmcHeaderLimit));
      parser_->p.body_limit(max_body_);
      parser_->p.eager(true);
      parser_->p.skip(head_only_);
      continue;
    }
    state_ = State::kDone;
    leftover_ = data.size();
    data = {};
    break;
  }
  // What the parser has not taken is an unfinished line: a head, or a chunk's size line.
  if (data.size() > kBmcHeaderLimit) {
    return fail("response head larger than " + std::to_string(kBmcHeaderLimit) + " bytes",
                ErrorKind::kDecode);
  }
  if (state_ == State::kDone) {
    pending_.clear();
  } else if (from_pending) {
    pending_.erase(0, pending_.size() - data.size());
  } else {
    pending_.assign(data);
  }
  return state_;
}

BmcResponseReader::State BmcResponseReader::PutEof() {
  if (state_ != State::kMore) return state_;
  boost::system::error_code ec;
  // Beast takes the end only after some of an answer (an interim head counts).
  const bool some = started_ && (interim_ > 0 || parser_->p.got_some());
  if (some && pending_.empty()) parser_->p.put_eof(ec);
  if (!some || !pending_.empty() || ec || !parser_->p.is_done()) {
    return fail(
        started_ ? "connection closed before the answer was complete" : "Empty reply from server",
        ErrorKind::kRefused);
  }
  state_ = State::kDone;
  return state_;
}

HttpResponse BmcResponseReader::Take() {
  HttpResponse out;
  auto& msg = parser_->p.get();
  out.status = static_cast<int>(msg.result_int());
  for (const auto& field : msg) {
    out.headers[CanonicalHeaderKey(field.name_string())].emplace_back(field.value());
  }
  out.body = std::move(msg.body());
  return out;
}

bool BmcResponseReader::HeadDone() const {
  if (!parser_->p.is_header_done()) return false;
  const int status = static_cast<int>(parser_->p.get().result_int());
  return status < 100 || status >= 200;
}

int BmcResponseReader::Status() const {
  return HeadDone() ? static_cast<int>(parser_->p.get().result_int()) : 0;
}

bool BmcResponseReader::KeepAlive() const {
  return state_ == State::kDone && leftover_ == 0 && parser_->p.get().keep_alive() &&
         !parser_->p.need_eof();
}

}  // namespace vardel::net
