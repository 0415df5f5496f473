#pragma once

// The body of ServeConnection (net/http_connection.h), for the sources that instantiate it:
// http_connection.cpp for the server's streams, and the loop's tests for Beast's test stream.
// Includes Beast's HTTP reader and writer: nothing else should include this header.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "net/handler_pool.h"
#include "net/http_connection.h"
#include "net/http_hijack.h"
#include "net/http_server.h"
#include "net/http_wire_beast.h"

namespace vardel::net::conn {

namespace loop_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Beast's field container holds names and values shorter than 64 KiB and throws on longer
// ones. Such a field (in the head or in a chunked trailer) is refused as an over-long head
// before it reaches the container.
class RequestParser : public http::request_parser<http::string_body> {
 public:
  static constexpr size_t kMaxFieldSize = std::numeric_limits<std::uint16_t>::max() - 2;

 private:
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     boost::system::error_code& ec) override {
    if (name_string.size() > kMaxFieldSize || value.size() > kMaxFieldSize) {
      ec = http::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

inline bool IsParseError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more && ec != http::error::body_limit &&
         ec != http::error::header_limit && ec != http::error::buffer_overflow;
}

// What a failed read of a request is answered with; nothing when the client closed, reset or
// cut the request short.
struct ReadFailure {
  int status;
  const char* text;
};
inline std::optional<ReadFailure> ReadFailureAnswer(const boost::system::error_code& ec) {
  if (ec == http::error::body_limit) return ReadFailure{413, "413 Request Entity Too Large"};
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return ReadFailure{431, "431 Request Header Fields Too Large"};
  }
  if (IsParseError(ec)) return ReadFailure{400, "400 Bad Request"};
  return std::nullopt;
}

}  // namespace loop_detail

// The transport under a stream: its socket (for TLS the TCP socket under it). A stream that
// is no socket specialises this with the same four functions.
template <class Stream>
struct Transport {
  static auto& Socket(Stream& stream) {
    if constexpr (std::is_same_v<Stream, UnixStream>) {
      return stream;
    } else {
      return boost::beast::get_lowest_layer(stream).socket();
    }
  }
  static void Close(Stream& stream) {
    boost::system::error_code ignored;
    Socket(stream).close(ignored);
  }
  static void ShutdownSend(Stream& stream) {
    boost::system::error_code ignored;
    Socket(stream).shutdown(boost::asio::socket_base::shutdown_send, ignored);
  }
  static void ShutdownBoth(Stream& stream) {
    boost::system::error_code ignored;
    Socket(stream).shutdown(boost::asio::socket_base::shutdown_both, ignored);
  }
  // Reads under any TLS layer: what a refused client still sends is thrown away unread.
  template <class Buffers, class Token>
  static auto ReadRaw(Stream& stream, const Buffers& buffers, Token&& token) {
    return Socket(stream).async_read_some(buffers, std::forward<Token>(token));
  }
};

// Closes a connection whose client keeps a read (or a write) waiting past its deadline. It
// lives in the connection's frame and its timer runs on the connection's thread, so it never
// outlives the stream it closes. Arming only records the deadline: the timer is set again
// only when the deadline comes before the pending wake-up, and a wake-up before the deadline
// waits on, so a request normally costs no timer operation at all.
template <class Timer>
class ReadDeadline {
 public:
  using Clock = typename Timer::clock_type;
  ReadDeadline(const boost::asio::any_io_executor& ex, std::function<void()> close)
      : close_(std::move(close)), timer_(ex) {}

  void Arm(std::chrono::milliseconds limit) {
    typename Clock::time_point when = Clock::now() + limit;
    state_->deadline = when;
    if (state_->waiting && state_->wake <= when) return;  // that wake-up checks again
    Wait(when);
  }

  void Disarm() { state_->deadline = Clock::time_point::max(); }

 private:
  struct State {
    typename Clock::time_point deadline = Clock::time_point::max();
    typename Clock::time_point wake;
    bool waiting = false;
    uint64_t generation = 0;
  };

  void Wait(typename Clock::time_point wake) {
    uint64_t mine = ++state_->generation;
    state_->wake = wake;
    state_->waiting = true;
    timer_.expires_at(wake);  // a wait still pending ends as superseded
    timer_.async_wait(
        [this, weak = std::weak_ptr<State>(state_), mine](const boost::system::error_code& ec) {
          auto state = weak.lock();
          if (!state || state->generation != mine) return;  // superseded, or connection over
          state->waiting = false;
          if (ec) return;
          if (state->deadline == Clock::time_point::max()) return;  // disarmed
          if (state->deadline > Clock::now()) {
            Wait(state->deadline);  // armed again since: wait for the new deadline
            return;
          }
          close_();
        });
  }

  std::function<void()> close_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  Timer timer_;
};

namespace loop_detail {

// Reads and discards what the client still sends (bounded in time and size), so that
// closing does not reset the connection before the client has read the error answer.
template <class Stream, class Timer>
asio::awaitable<void> LingeringClose(Stream& stream, ReadDeadline<Timer>& deadline) {
  Transport<Stream>::ShutdownSend(stream);
  deadline.Arm(std::chrono::seconds(2));     // closes the stream, which ends the read below
  std::vector<char> sink(size_t{4} * 1024);  // one per refused client still sending
  size_t total = 0;
  while (total < size_t{1024} * 1024) {
    auto [ec, n] = co_await Transport<Stream>::ReadRaw(stream, asio::buffer(sink), kTuple);
    if (ec) break;
    total += n;
  }
  deadline.Disarm();
  Transport<Stream>::Close(stream);
}

template <class Stream>
asio::awaitable<bool> WriteError(Stream& stream, int status, std::string_view text) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::string(text);
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, res, kTuple);
  co_return !ec;
}

template <class Stream, class Timer>
asio::awaitable<void> Converse(Stream& stream, ConnectionHost& host, const std::string& remote,
                               bool is_tls) {
  using Clock = typename Timer::clock_type;
  const HttpServerOptions& options = host.options;
  auto self_ex = co_await asio::this_coro::executor;
  uint64_t conn_id = host.Opened(self_ex, [&stream] { Transport<Stream>::Close(stream); });
  struct Untracker {
    ConnectionHost& host;
    uint64_t id;
    ~Untracker() { host.Closed(id); }
  } untrack{host, conn_id};

  if constexpr (std::is_same_v<Stream, TlsStream>) {
    beast::get_lowest_layer(stream).expires_after(options.tls_handshake_timeout);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) co_return;
    beast::get_lowest_layer(stream).expires_never();
  }

  beast::flat_buffer buffer;
  ReadDeadline<Timer> deadline(self_ex, [&stream] { Transport<Stream>::Close(stream); });
  bool linger = false;
  for (bool first = true;; first = false) {
    host.Busy(conn_id, false);
    if (host.Draining()) break;
    RequestParser parser;
    // The body's budget is the route's, known once the head has been checked.
    parser.body_limit(boost::none);
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(options.header_limit, std::numeric_limits<std::uint32_t>::max())));

    // A silent or trickling client must not hold a descriptor for ever: the head has to
    // arrive in time, and so does the rest of the request.
    deadline.Arm(first ? options.header_timeout : options.idle_timeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    deadline.Disarm();
    if (ec) {
      if (auto answer = ReadFailureAnswer(ec)) {
        linger = co_await WriteError(stream, answer->status, answer->text);
      }
      break;
    }

    host.Busy(conn_id, true);
    auto started_at = Clock::now();
    auto sreq = std::make_shared<ServerRequest>();
    if (!wire::RequestFromBeast(parser.get(), sreq.get())) {
      linger = co_await WriteError(stream, 400, "400 Bad Request");
      break;
    }
    sreq->remote_addr = remote;
    sreq->tls = is_tls;

    // The route and its credential are checked on the head alone: a refused client gets
    // its answer without the server reading (or holding) a byte of its body, and without
    // a "100 Continue" that would invite it.
    auto sres = std::make_shared<ServerResponse>();
    wire::HeadDecision decision = wire::DecideOnHead(
        host.router, options, *sreq, parser.content_length(), !parser.is_done(), *sres);
    if (decision.answer_now) {
      bool keep_alive = false;
      http::response<http::string_body> res =
          wire::ResponseToBeast(*sres, parser.get(), host.Date(), &keep_alive);
      deadline.Arm(options.transfer_timeout);
      auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
      deadline.Disarm();
      host.Answered(sres->status, Clock::now() - started_at, remote, sreq->method, sreq->path);
      if (wec) break;
      if (keep_alive) continue;
      linger = true;  // let the client read the answer before the connection goes
      break;
    }

    deadline.Arm(options.transfer_timeout);
    parser.body_limit(decision.body_limit);
    if (!parser.is_done()) {
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kContinue), kTuple);
        if (wec) break;
      }
      std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, kTuple);
    }
    deadline.Disarm();
    if (ec) {
      if (auto answer = ReadFailureAnswer(ec)) {
        linger = co_await WriteError(stream, answer->status, answer->text);
      }
      break;
    }

    http::request<http::string_body> req = parser.release();
    sreq->body = std::move(req.body());

    // What never blocks is answered here; only handlers that may wait go to the pool.
    if (Router::PoolWork rest = host.router.DispatchOnIoThread(*sreq, *sres, true)) {
      // A named job: g++ 12 destroys lambda temporaries inside a co_await expression twice.
      auto job = [rest = std::move(rest), sreq, sres] { Router::FinishOnPool(rest, *sreq, *sres); };
      bool ran = co_await OnPool(host.pool, std::move(job), options.handler_queue_timeout);
      if (!ran) {
        // Every handler thread stayed busy: a clear answer rather than an open-ended wait.
        *sres = ServerResponse();
        sres->SetText(503, "503 Service Unavailable");
      }
    }

    if (sres->takeover) {
      // Only the server's own streams have a place in the hand-over record.
      if constexpr (std::is_constructible_v<decltype(HijackedConnection::stream),
                                            std::in_place_type_t<Stream>, Stream&&>) {
        auto conn = std::shared_ptr<HijackedConnection>(new HijackedConnection{
            decltype(HijackedConnection::stream)(std::in_place_type<Stream>, std::move(stream)),
            std::move(req), std::move(buffer)});
        // The connection ends on this server's I/O threads, before the access log goes.
        conn->on_end = [&host, started_at, remote, method = sreq->method,
                        path = sreq->path](int status) {
          host.Answered(status, Clock::now() - started_at, remote, method, path);
        };
        host.HandedOver(conn);
        auto takeover = std::move(sres->takeover);
        takeover(std::move(conn));  // the moved-from stream here closes nothing
        co_return;
      } else {
        break;
      }
    }

    bool keep_alive = false;
    http::response<http::string_body> res =
        wire::ResponseToBeast(*sres, req, host.Date(), &keep_alive);

    deadline.Arm(options.transfer_timeout);  // a client that never reads the answer
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    deadline.Disarm();
    host.Answered(sres->status, Clock::now() - started_at, remote, sreq->method, sreq->path);
    if (wec || !keep_alive) break;
    if (buffer.size() == 0) buffer.shrink_to_fit();  // idle connections keep no buffer
  }

  if (linger) {
    co_await LingeringClose(stream, deadline);
    co_return;
  }
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    if (Transport<Stream>::Socket(stream).is_open()) {
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
      co_await stream.async_shutdown(kTuple);
    }
  }
  Transport<Stream>::ShutdownBoth(stream);
  Transport<Stream>::Close(stream);
}

}  // namespace loop_detail

template <class Stream, class Timer>
boost::asio::awaitable<void> ServeConnection(Stream& stream, ConnectionHost& host,
                                             std::string remote, bool is_tls) {
  std::exception_ptr failure;
  try {
    co_await loop_detail::Converse<Stream, Timer>(stream, host, remote, is_tls);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    ReportFailure("connection from " + remote, failure);
    Transport<Stream>::Close(stream);
  }
}

}  // namespace vardel::net::conn
