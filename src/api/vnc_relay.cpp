// The console relay proper: everything after the checks of GET /vnc runs here, as
// asynchronous operations on the connection's I/O thread, so an open relay costs no thread.
#include <fcntl.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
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
#include <string>
#include <utility>

#include "api/response.h"
#include "api/vnc_proxy.h"
#include "base/format.h"
#include "base/timefmt.h"
#include "bmc/redfish_ciphers.h"
#include "logs/logs.h"
#include "metrics/metrics.h"
#include "net/error_text.h"
#include "net/http_hijack.h"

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
    SSL_CTX_set_cipher_list(c.native_handle(), bmc::BmcCipherList().c_str());
    SSL_CTX_set_ciphersuites(c.native_handle(), bmc::BmcTls13Ciphers().c_str());
    return c;
  }();
  return ctx;
}

void CloseSocket(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().close(ec);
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
  ServerResponse sres;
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
  Relay(std::shared_ptr<HijackedConnection> c, Browser& browser, Vnc v)
      : conn(std::move(c)), ws(browser), vnc(std::move(v)) {
    metrics::Default().RelayOpened();
  }
  ~Relay() { metrics::Default().RelayClosed(); }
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

  std::shared_ptr<HijackedConnection> conn;  // owns the browser's stream
  websocket::stream<Browser&> ws;
  Vnc vnc;
  bool closed = false;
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
// Payload is passed on as it arrives, so a message is never held whole; its size still
// counts against the limit, and ten empty messages in a row end the stream.
template <class R>
awaitable<void> BrowserToVnc(std::shared_ptr<R> relay, size_t max_message) {
  CloseOnExit<R> guard{relay};
  auto buffer = std::make_unique<char[]>(kCopyBuffer);
  size_t message_size = 0;
  int empty_in_a_row = 0;
  for (;;) {
    auto [ec, n] =
        co_await relay->ws.async_read_some(asio::buffer(buffer.get(), kCopyBuffer), kTuple);
    if (ec) co_return;
    message_size += n;
    // Ended here rather than by the WebSocket layer, whose refusal waits for the peer to
    // finish a closing handshake that a hostile client never finishes.
    if (message_size > max_message) co_return;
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
awaitable<void> UpgradeAndRelay(std::shared_ptr<HijackedConnection> conn, Browser& browser, Vnc vnc,
                                const VncRelayOptions& options) {
  auto relay = std::make_shared<Relay<Browser, Vnc>>(conn, browser, std::move(vnc));
  auto& ws = relay->ws;
  ws.auto_fragment(false);  // a chunk goes out as one frame, written straight from its buffer
  ws.write_buffer_bytes(kWsWriteBuffer);
  ws.read_message_max(0);  // no limit here: BrowserToVnc enforces its own
  ws.binary(true);
  // Bounds the closing handshake (and writing the upgrade answer); a relay that is open
  // has no idle limit.
  ws.set_option(
      websocket::stream_base::timeout{kWsHandshakeTimeout, websocket::stream_base::none(), false});

  const bool offers_binary = OffersBinary(conn->request);
  ws.set_option(websocket::stream_base::decorator([offers_binary](websocket::response_type& res) {
    res.set(http::field::server, "vardel-agent");
    if (res.result() == http::status::switching_protocols) {
      if (offers_binary) res.set(http::field::sec_websocket_protocol, "binary");
      return;
    }
    // The WebSocket layer's own short text, then the error envelope, in one answer.
    const std::string why = res.body();
    ServerResponse envelope;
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
    logs::Errorf("Upgrade websocket got error: %v", why);
    relay->CloseBoth();
    co_return;
  }
  std::tie(ec) = co_await ws.async_accept(conn->request, kTuple);
  if (ec) {
    logs::Errorf("Upgrade websocket got error: %v", ec.message());
    relay->CloseBoth();
    co_return;
  }

  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, VncToBrowser(relay), LogEscaped);
  asio::co_spawn(ex, BrowserToVnc(relay, options.max_message), LogEscaped);
}

template <class Browser>
awaitable<void> DialAndRelay(std::shared_ptr<HijackedConnection> conn, Browser& browser,
                             VncRequest request, VncEndpoint endpoint, VncRelayOptions options) {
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
  const unsigned version = conn->request.version();

  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream tcp(ex);
  boost::system::error_code ec;
  asio::ip::tcp::endpoint target(asio::ip::make_address(endpoint.ip, ec), endpoint.port);
  std::string dial_error;
  if (!ec) tcp.socket().open(target.protocol(), ec);
  if (ec) {
    dial_error = "dial tcp " + endpoint.Text() + ": " + ErrText(ec);
  } else {
    ::fcntl(tcp.socket().native_handle(), F_SETFD, FD_CLOEXEC);
    tcp.expires_after(options.dial_timeout);
    std::tie(ec) = co_await tcp.async_connect(target, kTuple);
    if (ec == beast::error::timeout) {
      dial_error = "dial tcp " + endpoint.Text() + ": i/o timeout";
    } else if (ec) {
      dial_error = "dial tcp " + endpoint.Text() + ": connect: " + ErrText(ec);
    }
  }
  if (dial_error.empty()) {
    // Key and pointer events are small and must not wait for an acknowledgement.
    boost::system::error_code nec;
    tcp.socket().set_option(asio::ip::tcp::no_delay(true), nec);
  }
  if (dial_error.empty() && request.protocol == "tcp") {
    tcp.expires_never();
    close_browser.armed = false;
    co_await UpgradeAndRelay(conn, browser, std::move(tcp), options);
    co_return;
  }
  if (dial_error.empty()) {
    TlsStream tls(std::move(tcp), VncTlsContext());
    beast::get_lowest_layer(tls).expires_after(options.tls_handshake_timeout);
    std::tie(ec) = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
    if (!ec) {
      beast::get_lowest_layer(tls).expires_never();
      close_browser.armed = false;
      co_await UpgradeAndRelay(conn, browser, std::move(tls), options);
      co_return;
    }
    CloseSocket(beast::get_lowest_layer(tls));
    dial_error = ec == beast::error::timeout ? "tls handshake timed out" : ErrText(ec);
  }
  logs::Errorf("Connect to VNC server %s got error: %v", EscapeForLog(request.joined), dial_error);
  co_await AnswerError(browser, version, "Connect to VNC server got error: " + dial_error);
}

}  // namespace

std::function<void(std::shared_ptr<HijackedConnection>)> VncRelay(VncRequest request,
                                                                  VncEndpoint endpoint,
                                                                  VncRelayOptions options) {
  return [request = std::move(request), endpoint = std::move(endpoint),
          options](std::shared_ptr<HijackedConnection> conn) {
    std::visit(
        [&](auto& stream) {
          using S = std::decay_t<decltype(stream)>;
          if constexpr (std::is_same_v<S, TcpStream> || std::is_same_v<S, TlsStream>) {
            auto ex = stream.get_executor();
            asio::co_spawn(ex, DialAndRelay(conn, stream, request, endpoint, options), LogEscaped);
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
