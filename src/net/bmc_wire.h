#pragma once

// The bytes of one request to a BMC and the reading of its answer, apart from any socket:
// the BMC transport (BmcTransport) writes what BmcRequestText makes and hands what it reads
// to a BmcResponseReader. Every bound lives here: the head's size, the body's (decoded)
// size, 1xx heads in a row, malformed chunked encodings.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_client.h"

namespace vardel::net {

// The most an answer's head (status line and fields) may take.
inline constexpr size_t kBmcHeaderLimit = size_t{100} * 1024;
// Interim (1xx) heads read before the final one, at most.
inline constexpr int kBmcMaxInterimHeads = 8;

// The parts of a request's URL the transport needs.
struct BmcTarget {
  bool https = false;
  std::string host;       // without brackets
  std::string authority;  // the Host field: "host", "host:port", "[v6]:port"
  uint16_t port = 0;
  std::string target;  // "/path?query", "/" when empty
};
// Reads "http(s)://[user@]host[:port][/path][?query][#fragment]"; an error for another
// scheme or a URL without a host.
Result<BmcTarget> ParseBmcTarget(std::string_view url);

// The request's head and body as sent: the request's own fields in order (a "Host" among
// them replaces the URL's), "User-Agent: vardel-client" unless it has one, a Content-Length
// for a body. An error for a field whose name or value could split the head (CR, LF, NUL).
Result<std::string> BmcRequestText(const HttpRequest& request, const BmcTarget& target);

// Reads one answer from the bytes as they come.
class BmcResponseReader {
 public:
  // `head_only`: the answer has no body whatever its fields say (HEAD).
  BmcResponseReader(size_t max_body_bytes, bool head_only);
  ~BmcResponseReader();
  BmcResponseReader(const BmcResponseReader&) = delete;
  BmcResponseReader& operator=(const BmcResponseReader&) = delete;

  enum class State { kMore, kDone, kFailed };
  // Takes the bytes; whatever follows a complete answer is left unread (`Leftover`).
  State Put(std::string_view bytes);
  // The peer closed the connection: an answer delimited by the end is complete then.
  State PutEof();

  // Once kDone: the answer, its body moved out.
  HttpResponse Take();
  // Once kFailed: why ("response body larger than N bytes", "malformed chunked encoding",
  // ...), and its kind (kDecode for an answer over a bound or malformed).
  const std::string& Why() const { return why_; }
  ErrorKind Kind() const { return kind_; }
  // Whether a final answer's head was read whole, and its status (0 before).
  bool HeadDone() const;
  int Status() const;
  // Whether any byte of an answer came.
  bool Started() const { return started_; }
  // Whether the connection may carry another request after this answer.
  bool KeepAlive() const;
  // Bytes taken that are not part of the answer.
  size_t Leftover() const { return leftover_; }

 private:
  struct Parser;
  State feed(std::string_view data);
  State fail(std::string why, ErrorKind kind);

  size_t max_body_;
  bool head_only_;
  std::unique_ptr<Parser> parser_;
  std::string pending_;  // bytes the parser has not taken yet (an incomplete head)
  std::string why_;
  ErrorKind kind_ = ErrorKind::kOther;
  int interim_ = 0;
  bool started_ = false;
  size_t leftover_ = 0;
  State state_ = State::kMore;
};

}  // namespace vardel::net
