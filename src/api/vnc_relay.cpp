// The console relay proper: everything after the checks of GET /vnc runs here, as
// asynchronous operations on the connection's I/O thread, so an open relay costs no thread.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cctype>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/response.h"
#include "api/vnc_proxy.h"
#include "base/format.h"
#include "base/timefmt.h"
#include "bmc/redfish_ciphers.h"
#include "logs/logs.h"
#include "metrics/metrics.h"
#include "net/error_text.h"
#include "net/http_hijack.h"
#include "net/tls_context.h"

namespace vardel::api {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Each direction copies through at most this much at a time.
constexpr size_t kCopyBuffer = size_t{32} * 1024;
// The WebSocket layer's own write buffer.
constexpr size_t kWsWriteBuffer = 1024;
// A browser that does not take the upgrade answer or finish a closing handshake in this
// time is dropped.
constexpr std::chrono::seconds kWsHandshakeTimeout{5};
// Ten empty browser messages in a row count as the end of the browser's stream.
constexpr int kMaxEmptyMessages = 10;

using TcpStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// TLS towards VNC servers: the BMC cipher list, no certificate check, no server name.
ssl::context& VncTlsContext() {
  static ssl::context ctx = [] {
    ssl::context c(ssl::context::tls_client);
    c.set_verify_mode(ssl::verify_none);
    (void)bmc::ApplyBmcTls(c.native_handle());
    (void)net::SetClientGroups(c.native_handle());
    return c;
  }();
  return ctx;
}

void CloseSocket(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().close(ec);
}

// A relay outlives a peer that vanished without a word (power cut, dropped route) only
// until keep-alive probes go unanswered: about two minutes instead of the system's hours.
template <class Socket>
void KeepAlive(Socket& socket) {
  boost::system::error_code ec;
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  const int fd = socket.native_handle();
  const int idle = 60;
  const int interval = 10;
  const int count = 6;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// The browser's byte stream as the WebSocket layer reads it, with the opcode of every
// text frame turned into the binary one. Beast fails a text message that is not UTF-8,
// while the relay carries text and binary payloads alike; frames are followed by their
// headers only, so this costs no copy. Writes pass through unchanged.
template <class Next>
class TextAsBinary {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  explicit TextAsBinary(Next& next) : next_(next) {}
  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          auto ex = asio::get_associated_executor(handler, next_.get_executor());
          next_.async_read_some(
              b, asio::bind_executor(ex, [this, b, handler = std::move(handler)](
                                             boost::system::error_code ec, size_t n) mutable {
                Follow(b, n);
                std::move(handler)(ec, n);
              }));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class Buffers>
  void Follow(const Buffers& buffers, size_t n) {
    for (auto it = asio::buffer_sequence_begin(buffers);
         n > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      const size_t len = std::min(b.size(), n);
      n -= len;
      auto* p = static_cast<unsigned char*>(b.data());
      for (size_t i = 0; i < len;) {
        if (payload_left_ > 0) {
          const auto skip = static_cast<size_t>(std::min<uint64_t>(payload_left_, len - i));
          i += skip;
          payload_left_ -= skip;
          continue;
        }
        if (have_ == 0 && (p[i] & 0x0f) == kOpText) {
          p[i] = static_cast<unsigned char>((p[i] & 0xf0) | kOpBinary);
        }
        header_[have_++] = p[i++];
        if (have_ == 2) {
          const unsigned len7 = header_[1] & 0x7f;
          need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
        }
        if (have_ >= 2 && have_ == need_) {
          const unsigned len7 = header_[1] & 0x7f;
          uint64_t length = len7;
          if (len7 >= 126) {
            length = 0;
            for (size_t k = 2; k < (len7 == 126 ? 4U : 10U); ++k) length = length << 8 | header_[k];
          }
          payload_left_ = length;
          have_ = 0;
          need_ = 2;
        }
      }
    }
  }

  static constexpr unsigned char kOpText = 1;
  static constexpr unsigned char kOpBinary = 2;
  Next& next_;
  unsigned char header_[14] = {};
  size_t have_ = 0;  // header bytes of the current frame seen so far
  size_t need_ = 2;  // its whole header's size, once known
  uint64_t payload_left_ = 0;
};

// The WebSocket layer ends its closing handshake through these, as it would on Next.
template <class Next>
void teardown(beast::role_type role, TextAsBinary<Next>& stream, boost::system::error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, TextAsBinary<Next>& stream, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

void LogEscaped(const std::exception_ptr& e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    logs::Errorf("VNC relay ended by an unexpected failure: %s", ex.what());
  } catch (...) {
    logs::Error("VNC relay ended by an unexpected failure");
  }
}

// Does the browser offer the "binary" subprotocol?
bool OffersBinary(const http::request<http::string_body>& req) {
  auto [first, last] = req.equal_range(http::field::sec_websocket_protocol);
  for (auto it = first; it != last; ++it) {
    std::string_view list = it->value();
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view token = list.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) {
        token.remove_prefix(1);
      }
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) {
        token.remove_suffix(1);
      }
      if (token == "binary") return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Writes a 400 with the error envelope (as the router would have) and closes afterwards.
template <class Browser>
awaitable<void> AnswerError(Browser& browser, unsigned version, const std::string& message) {
  net::ServerResponse sres;
  ResponseError(sres, "%s", message);
  http::response<http::string_body> res{static_cast<http::status>(sres.status), version};
  for (auto& [name, value] : sres.headers) res.insert(name, value);
  res.set(http::field::date, HttpDate(std::chrono::system_clock::now()));
  res.body() = std::move(sres.body);
  res.keep_alive(false);
  res.prepare_payload();
  co_await http::async_write(browser, res, kTuple);
}

template <class Browser, class Vnc>
struct Relay {
  Relay(std::shared_ptr<net::HijackedConnection> c, Browser& browser, Vnc v)
      : conn(std::move(c)), ws(browser), vnc(std::move(v)) {
    metrics::Default().RelayOpened();
  }
  ~Relay() {
    metrics::Default().RelayClosed();
    if (on_end) on_end();
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Either side ending ends both at once: the VNC connection first, then the browser's
  // TCP connection, which gets no close frame.
  void CloseBoth() {
    if (closed) return;
    closed = true;
    CloseSocket(beast::get_lowest_layer(vnc));
    CloseSocket(beast::get_lowest_layer(ws));
  }

  std::shared_ptr<net::HijackedConnection> conn;  // owns the browser's stream
  websocket::stream<TextAsBinary<Browser>> ws;
  Vnc vnc;
  bool closed = false;
  std::function<void()> on_end;  // set once the relay runs
};

template <class R>
struct CloseOnExit {
  std::shared_ptr<R> relay;
  ~CloseOnExit() { relay->CloseBoth(); }
};

// Every chunk read from the VNC server becomes one binary message.
template <class R>
awaitable<void> VncToBrowser(std::shared_ptr<R> relay) {
  CloseOnExit<R> guard{relay};
  auto buffer = std::make_unique<char[]>(kCopyBuffer);
  for (;;) {
    auto [ec, n] =
        co_await relay->vnc.async_read_some(asio::buffer(buffer.get(), kCopyBuffer), kTuple);
    if (ec || n == 0) co_return;
    auto [wec, wn] = co_await relay->ws.async_write(asio::buffer(buffer.get(), n), kTuple);
    if (wec) co_return;
    metrics::Default().RelayBytes(true, n);
  }
}

// The payloads of the browser's messages form one byte stream towards the VNC server.
// Payload is passed on as it arrives, so a message is never held whole and its size does
// not matter; ten empty messages in a row end the stream.
template <class R>
awaitable<void> BrowserToVnc(std::shared_ptr<R> relay) {
  CloseOnExit<R> guard{relay};
  auto buffer = std::make_unique<char[]>(kCopyBuffer);
  size_t message_size = 0;
  int empty_in_a_row = 0;
  for (;;) {
    auto [ec, n] =
        co_await relay->ws.async_read_some(asio::buffer(buffer.get(), kCopyBuffer), kTuple);
    if (ec) co_return;
    message_size += n;
    if (n > 0) {
      auto [wec, wn] =
          co_await asio::async_write(relay->vnc, asio::buffer(buffer.get(), n), kTuple);
      if (wec) co_return;
      metrics::Default().RelayBytes(false, n);
    }
    if (!relay->ws.is_message_done()) continue;
    if (message_size == 0) {
      if (++empty_in_a_row >= kMaxEmptyMessages) co_return;
    } else {
      empty_in_a_row = 0;
    }
    message_size = 0;
  }
}

// Upgrades the browser's connection and runs both copies. The VNC connection is closed on
// every way out.
template <class Browser, class Vnc>
awaitable<void> UpgradeAndRelay(std::shared_ptr<net::HijackedConnection> conn, Browser& browser,
                                Vnc vnc, const VncRelayOptions& options) {
  auto relay = std::make_shared<Relay<Browser, Vnc>>(conn, browser, std::move(vnc));
  auto& ws = relay->ws;
  ws.auto_fragment(false);  // a chunk goes out as one frame, written straight from its buffer
  ws.write_buffer_bytes(kWsWriteBuffer);
  ws.read_message_max(0);  // no limit: payload is passed on as it arrives
  ws.binary(true);
  // Bounds the closing handshake (and writing the upgrade answer); a relay that is open
  // has no idle limit.
  ws.set_option(
      websocket::stream_base::timeout{kWsHandshakeTimeout, websocket::stream_base::none(), false});

  // A close frame from the browser ends the relay at once. Left to the WebSocket layer, it
  // would first wait for the browser to end its TCP stream, which it need not ever do.
  ws.control_callback([weak = std::weak_ptr<Relay<Browser, Vnc>>(relay)](websocket::frame_type kind,
                                                                         beast::string_view) {
    if (kind != websocket::frame_type::close) return;
    auto r = weak.lock();
    if (!r) return;
    CloseSocket(beast::get_lowest_layer(r->vnc));
    // The browser's side once the layer has answered the close frame (a write it starts
    // right after this callback).
    asio::post(beast::get_lowest_layer(r->ws).get_executor(), [r] { r->CloseBoth(); });
  });

  const bool offers_binary = OffersBinary(conn->request);
  ws.set_option(websocket::stream_base::decorator([offers_binary](websocket::response_type& res) {
    res.set(http::field::server, "vardel-agent");
    if (res.result() == http::status::switching_protocols) {
      if (offers_binary) res.set(http::field::sec_websocket_protocol, "binary");
      return;
    }
    // Any handshake other than a version-13 one is a bad request (the layer says 426 for
    // another version; it keeps its header naming the version it speaks).
    res.result(http::status::bad_request);
    // The WebSocket layer's own short text, then the error envelope, in one answer.
    const std::string why = res.body();
    net::ServerResponse envelope;
    ResponseError(envelope, "Upgrade websocket got error: %v", why);
    res.body() = why + "\n" + envelope.body;
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(false);
    res.prepare_payload();
  }));

  boost::system::error_code ec;
  if (conn->buffer.size() != 0) {
    // A WebSocket client waits for the handshake answer before it sends frames.
    const std::string why = "data received before the handshake was answered";
    logs::Infof("Upgrade websocket got error: %v", why);
    if (options.audit) options.audit("console start", Error(why), options.started);
    conn->status = 400;
    relay->CloseBoth();
    co_return;
  }
  std::tie(ec) = co_await ws.async_accept(conn->request, kTuple);
  if (ec) {
    // Not a valid WebSocket handshake: the browser's mistake, answered 400 by the layer.
    logs::Infof("Upgrade websocket got error: %v", ec.message());
    if (options.audit) options.audit("console start", Error(ec.message()), options.started);
    conn->status = 400;
    relay->CloseBoth();
    co_return;
  }
  if (options.audit) {
    options.audit("console start", Error(), options.started);
    relay->on_end = [audit = options.audit, since = std::chrono::steady_clock::now()] {
      audit("console end", Error(), since);
    };
  }

  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, VncToBrowser(relay), LogEscaped);
  asio::co_spawn(ex, BrowserToVnc(relay), LogEscaped);
}

// One TCP connection to the first endpoint that takes it, in order, all within the dial
// time-out (each attempt gets an equal share of what is left). The error is the first
// attempt's, as a resolver-ordered dial reports it.
awaitable<std::pair<std::optional<beast::tcp_stream>, std::string>> DialFirst(
    const std::vector<VncEndpoint>& endpoints, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string first_error;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    const VncEndpoint& endpoint = endpoints[i];
    std::string error;
    beast::tcp_stream tcp(ex);
    boost::system::error_code ec;
    asio::ip::tcp::endpoint target(asio::ip::make_address(endpoint.ip, ec), endpoint.port);
    if (!ec) tcp.socket().open(target.protocol(), ec);
    const auto left = deadline - std::chrono::steady_clock::now();
    if (ec) {
      error = "dial tcp " + endpoint.Text() + ": " + net::ErrText(ec);
    } else if (left <= std::chrono::steady_clock::duration::zero()) {
      error = "dial tcp " + endpoint.Text() + ": i/o timeout";
    } else {
      ::fcntl(tcp.socket().native_handle(), F_SETFD, FD_CLOEXEC);
      tcp.expires_after(left / static_cast<int>(endpoints.size() - i));
      std::tie(ec) = co_await tcp.async_connect(target, kTuple);
      if (!ec) {
        tcp.expires_never();
        co_return std::pair{std::optional<beast::tcp_stream>(std::move(tcp)), std::string()};
      }
      error = "dial tcp " + endpoint.Text() +
              (ec == beast::error::timeout ? ": i/o timeout" : ": connect: " + net::ErrText(ec));
    }
    if (first_error.empty()) first_error = error;
  }
  if (first_error.empty()) first_error = "dial tcp: no address";
  co_return std::pair{std::optional<beast::tcp_stream>(), first_error};
}

template <class Browser>
awaitable<void> DialAndRelay(std::shared_ptr<net::HijackedConnection> conn, Browser& browser,
                             VncRequest request, std::vector<VncEndpoint> endpoints,
                             VncRelayOptions options) {
  // Whatever happens below, the browser's connection does not outlive this relay.
  struct CloseBrowser {
    Browser& browser;
    bool armed = true;
    ~CloseBrowser() {
      if (armed) CloseSocket(beast::get_lowest_layer(browser));
    }
  } close_browser{browser};

  // The relay is not subject to the server's request deadlines.
  beast::get_lowest_layer(browser).expires_never();
  KeepAlive(beast::get_lowest_layer(browser).socket());
  const unsigned version = conn->request.version();

  auto [dialled, dial_error] = co_await DialFirst(endpoints, options.dial_timeout);
  if (dialled) {
    // Key and pointer events are small and must not wait for an acknowledgement.
    boost::system::error_code nec;
    dialled->socket().set_option(asio::ip::tcp::no_delay(true), nec);
    KeepAlive(dialled->socket());
  }
  if (dialled && request.protocol == "tcp") {
    close_browser.armed = false;
    co_await UpgradeAndRelay(conn, browser, std::move(*dialled), options);
    co_return;
  }
  if (dialled) {
    TlsStream tls(std::move(*dialled), VncTlsContext());
    beast::get_lowest_layer(tls).expires_after(options.tls_handshake_timeout);
    auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
    if (!ec) {
      beast::get_lowest_layer(tls).expires_never();
      close_browser.armed = false;
      co_await UpgradeAndRelay(conn, browser, std::move(tls), options);
      co_return;
    }
    CloseSocket(beast::get_lowest_layer(tls));
    dial_error = ec == beast::error::timeout ? "tls handshake timed out" : net::ErrText(ec);
  }
  logs::Errorf("Connect to VNC server %s got error: %v", EscapeForLog(request.joined), dial_error);
  if (options.audit) options.audit("console start", Error(dial_error), options.started);
  conn->status = 400;
  co_await AnswerError(browser, version, "Connect to VNC server got error: " + dial_error);
}

}  // namespace

std::function<void(std::shared_ptr<net::HijackedConnection>)> VncRelay(
    VncRequest request, std::vector<VncEndpoint> endpoints, VncRelayOptions options) {
  return [request = std::move(request), endpoints = std::move(endpoints),
          options](std::shared_ptr<net::HijackedConnection> conn) {
    std::visit(
        [&](auto& stream) {
          using S = std::decay_t<decltype(stream)>;
          if constexpr (std::is_same_v<S, TcpStream> || std::is_same_v<S, TlsStream>) {
            auto ex = stream.get_executor();
            asio::co_spawn(ex, DialAndRelay(conn, stream, request, endpoints, options), LogEscaped);
          } else {
            // The relay is only routed on the TCP listeners; a local socket just ends.
            boost::system::error_code ec;
            stream.close(ec);
          }
        },
        conn->stream);
  };
}

}  // namespace vardel::api
