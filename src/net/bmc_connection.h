#pragma once

// One connection to a BMC and one request on it: the socket (and, for https, OpenSSL's
// connection state on that socket, no copy of its records in between), the timer of the
// request's time-out, and the exchange itself as a coroutine. Internal to the BMC transport.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "net/bmc_wire.h"
#include "net/http_client.h"

using SSL = struct ssl_st;

namespace vardel::net::bmc_detail {

using Clock = std::chrono::steady_clock;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(boost::asio::io_context& io);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connections open in the process now.
  static size_t Open();

  // Whether an idle connection can carry another request: open, nothing unread, the peer
  // has not closed it.
  bool Usable();
  // Ends whatever the connection waits for (the request then fails).
  void Abort();
  // Whether it has carried a request (it is connected, and TLS set up).
  bool Connected() const { return connected_; }

  Clock::time_point idle_since{};
  // The TLS setting the connection was made with; only requests with the same one use it.
  uint64_t tls_setting = 0;
  bool verified = false;
  std::string ca_file;

 private:
  friend struct Exchange;
  boost::asio::ip::tcp::socket sock_;
  boost::asio::steady_timer timer_;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  bool timed_out_ = false;
  bool aborted_ = false;
  uint64_t arm_ = 0;
};

struct Outcome {
  Result<HttpResponse> result;
  // The connection may carry the peer's next request.
  bool reusable = false;
};

// Sends the request on `conn` (connecting it first when it is new) and reads the answer,
// all before `deadline`. Error texts start with `prefix`.
boost::asio::awaitable<Outcome> RunExchange(std::shared_ptr<Connection> conn,
                                            const HttpRequest& request, const BmcTarget& target,
                                            const HttpClientOptions& options,
                                            const std::string& prefix, Clock::time_point deadline);

}  // namespace vardel::net::bmc_detail
