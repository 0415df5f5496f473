#pragma once

// A connection taken over from the HTTP server (see ServerResponse::takeover), for
// protocols that follow an HTTP request on the same connection, such as WebSocket.
// Includes Beast: only the code that takes connections over should include this header.

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <functional>
#include <variant>

namespace vardel::net {

struct HijackedConnection {
  using TcpStream = boost::beast::tcp_stream;
  using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;  // handshake done
  using UnixStream = boost::asio::local::stream_protocol::socket;

  // Runs on the server's I/O executor; operations on it must stay asynchronous.
  std::variant<TcpStream, TlsStream, UnixStream> stream;
  // The request as parsed, for example to hand to websocket::stream::async_accept.
  boost::beast::http::request<boost::beast::http::string_body> request;
  // Bytes the server read past the end of the request (may be empty).
  boost::beast::flat_buffer buffer;
  // The status the owner answered (101 for a protocol switch), and what the server calls
  // with it when the connection is let go: the request's access line is written then, so
  // it shows the real answer and how long the connection was held.
  int status = 101;
  std::function<void(int status)> on_end = nullptr;

  ~HijackedConnection() {
    if (!on_end) return;
    try {
      on_end(status);
    } catch (...) {
      // Only a log line is lost.
    }
  }
};

}  // namespace vardel::net
