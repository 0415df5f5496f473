#pragma once

// The server core's connection loop: requests read, judged on their head, handled and
// answered on one connection until it closes, with the deadlines that keep a silent client
// from holding it. Private to the server core (src/net/http_server_io.cpp) and its tests.
//
// The loop is written over the stream, so that tests drive it over Beast's test stream with
// a timer on a clock of their own (net/http_connection_loop.h holds its body); the server's
// three kinds of stream are compiled once, in http_connection.cpp.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/bounded_runner.h"
#include "net/http_server.h"

namespace vardel::net::conn {

// What a connection needs from the server that accepted it. The calls come from the
// connection's I/O thread: they must not block.
class ConnectionHost {
 public:
  ConnectionHost(const Router& router, const HttpServerOptions& options, BoundedRunner& pool)
      : router(router), options(options), pool(pool) {}
  virtual ~ConnectionHost() = default;
  ConnectionHost(const ConnectionHost&) = delete;
  ConnectionHost& operator=(const ConnectionHost&) = delete;

  const Router& router;
  const HttpServerOptions& options;
  BoundedRunner& pool;  // the handlers that may block

  // The connection is served from now on; `close` closes its socket when run on `executor`
  // (the server's shutdown). Returns what Closed takes.
  virtual uint64_t Opened(boost::asio::any_io_executor executor, std::function<void()> close) = 0;
  // The connection's coroutine is done with its socket (closed, or handed over).
  virtual void Closed(uint64_t id) = 0;
  // An answer was written, or a connection handed over has ended (its hook's status).
  virtual void Answered(int status, std::chrono::steady_clock::duration latency,
                        const std::string& remote, const std::string& method,
                        const std::string& path) = 0;
  // A handler's hook is about to own the connection: the server closes its socket when it
  // shuts down.
  virtual void HandedOver(const std::shared_ptr<HijackedConnection>& conn) = 0;
  // The Date header of an answer written now.
  virtual std::string Date() = 0;
  // The connection is handling a request (its head read, its answer not yet written), or
  // waits for the next one: a draining server closes only waiting connections.
  virtual void Busy(uint64_t /*id*/, bool /*busy*/) {}
  // The server drains: a connection ends instead of reading another request.
  virtual bool Draining() { return false; }
};

// Serves requests on `stream` until the connection ends, then closes it (a TLS stream's
// handshake first). `remote` is the peer's "ip:port" ("@" for a Unix socket). Whatever
// escapes the loop is reported and ends this connection only.
template <class Stream, class Timer = boost::asio::steady_timer>
boost::asio::awaitable<void> ServeConnection(Stream& stream, ConnectionHost& host,
                                             std::string remote, bool is_tls);

using TcpStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using UnixStream = boost::asio::local::stream_protocol::socket;
extern template boost::asio::awaitable<void> ServeConnection<TcpStream>(TcpStream&, ConnectionHost&,
                                                                        std::string, bool);
extern template boost::asio::awaitable<void> ServeConnection<TlsStream>(TlsStream&, ConnectionHost&,
                                                                        std::string, bool);
extern template boost::asio::awaitable<void> ServeConnection<UnixStream>(UnixStream&,
                                                                         ConnectionHost&,
                                                                         std::string, bool);

// "[Recovery] <where> failed: <what>" on standard error: a failure that escaped a
// connection's or the server's own code, after which the server goes on.
void ReportFailure(std::string_view where, const std::exception_ptr& failure);

}  // namespace vardel::net::conn
