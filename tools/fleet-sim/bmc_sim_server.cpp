/*
 * Puts simulated BMCs on the network as HTTPS servers and acts out the transport faults their
 * settings ask for. Create loads the certificate and starts the I/O runner; each Serve call then
 * opens a listener whose Accept coroutine starts a Session per connection. Within a session,
 * requests are read one after another, turned into a SimRequest, handed to SimBmc::Handle and
 * written back, with delays, stalls, padding or a dropped connection added around that call. The
 * BMCs of a farm share its TLS context and runner.
 */
#include "bmc_sim_server.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "io_runner.h"

namespace vardel::fleetsim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Makes each awaited operation return its error code as the first tuple element instead of
// throwing, so a broken connection is handled by a plain test.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr auto kIdleLimit = std::chrono::seconds(120);
constexpr auto kWriteLimit = std::chrono::seconds(30);
// Applies to request bodies only: one above 1,048,576 bytes makes the read fail, which ends the
// connection.
constexpr size_t kBodyLimit = size_t{1024} * 1024;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

}  // namespace

struct BmcServerFarm::Impl {
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  IoRunner runner;  // after ssl: the connections use it until the runner is gone

  // The acceptor is borrowed and must outlive this coroutine. Sessions are spawned detached, so a
  // slow or hanging client does not hold up the next accept.
  asio::awaitable<void> Accept(tcp::acceptor& acceptor, std::shared_ptr<SimBmc> bmc) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;  // for example too many open files: keep serving the others
      // Decided before the TLS handshake and before ConnectionOpened, so a refused connection is
      // never reported to the BMC as opened or closed.
      if (bmc->RefuseConnection()) {
        // Refused as a controller that is down or out of slots does: reset at once.
        Reset(socket);
        continue;
      }
      asio::co_spawn(acceptor.get_executor(), Session(std::move(socket), bmc), asio::detached);
    }
  }

  // Closes with a reset, not an orderly end: what the client sees of a rude peer.
  static void Reset(tcp::socket& socket) {
    boost::system::error_code ignored;
    // Linger with zero seconds makes close discard unsent data and send a reset, so it has to be
    // set before the close.
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

  // Splits the target at the first question mark: "/a/b?x=1" gives path "/a/b" and query "x=1".
  // Without one, the whole target is the path. Repeated headers collect under one canonical key,
  // in the order received.
  static SimRequest Decode(const http::request<http::string_body>& req) {
    SimRequest out;
    out.method = std::string(req.method_string());
    std::string_view target = req.target();
    const size_t query = target.find('?');
    out.path = std::string(target.substr(0, query));
    if (query != std::string_view::npos) out.query = std::string(target.substr(query + 1));
    for (const auto& field : req) {
      out.headers[net::CanonicalHeaderKey(field.name_string())].emplace_back(field.value());
    }
    out.body = req.body();
    return out;
  }

  // Brackets Serve so that each of its early returns still reaches ConnectionClosed. `dropped`
  // lives in this frame, which outlasts the awaited call.
  asio::awaitable<void> Session(tcp::socket socket, std::shared_ptr<SimBmc> bmc) {
    bmc->ConnectionOpened();
    bool dropped = false;
    co_await Serve(std::move(socket), bmc, &dropped);
    bmc->ConnectionClosed(dropped);
  }

  asio::awaitable<void> Serve(tcp::socket socket, std::shared_ptr<SimBmc> bmc, bool* dropped) {
    // The reference stays valid because this coroutine holds its own shared pointer to the BMC.
    const BmcQuirks& quirks = bmc->quirks();
    TlsStream stream(std::move(socket), ssl);
    beast::get_lowest_layer(stream).expires_after(kHandshakeLimit);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (hec) co_return;

    beast::flat_buffer buffer;
    bool drop_next = false;
    for (bool first = true;; first = false) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      // The short idle limit applies only from the second request on; a new connection gets the
      // full 120 seconds to send its first.
      const bool reset_idle = quirks.idle_reset && !first;
      beast::get_lowest_layer(stream).expires_after(reset_idle ? quirks.idle_reset_after
                                                               : kIdleLimit);
      auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kTuple);
      if (rec == beast::error::timeout && reset_idle && buffer.size() == 0) {
        *dropped = true;
        Reset(beast::get_lowest_layer(stream).socket());
        co_return;
      }
      // Covers a client that closed, a malformed or oversized request and an ordinary idle
      // timeout. `dropped` stays false, since the BMC did not choose to end these.
      if (rec) co_return;
      // Tested after the read, so the client has sent its whole request before the connection
      // ends. Handle never sees that request, so it changes nothing in the BMC.
      if (drop_next) {
        *dropped = true;
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream).socket().close(ignored);
        co_return;
      }
      const auto& req = parser.get();
      const BmcFaults& faults = bmc->faults();
      if (faults.hang) {
        // Read, then silence until the client gives up or the simulator stops.
        beast::get_lowest_layer(stream).expires_never();
        asio::steady_timer forever(stream.get_executor(), std::chrono::hours(24 * 365));
        co_await forever.async_wait(kTuple);
        co_return;
      }
      // The waits add up: 200 ms here and 300 ms in the answer's own delay make at least 500 ms.
      // This one and the next come before Handle, so the request has not taken effect yet; the
      // answer's delay comes after, when it already has.
      if (faults.latency.count() > 0) {
        asio::steady_timer delay(stream.get_executor(), faults.latency);
        co_await delay.async_wait(kTuple);
      }
      if (auto slow = bmc->SlowDelay(); slow.count() > 0) {
        asio::steady_timer delay(stream.get_executor(), slow);
        co_await delay.async_wait(kTuple);
      }
      SimAnswer answer = bmc->Handle(Decode(req));
      if (answer.delay.count() > 0) {
        asio::steady_timer delay(stream.get_executor(), answer.delay);
        co_await delay.async_wait(kTuple);
      }
      // Handle has already run, so the request took effect although its answer never completes. A
      // body of 200 bytes is announced as 264 and 100 are sent. The status is 200 whatever the
      // answer's was.
      if (faults.stall) {
        // A header that promises more body than ever comes.
        const std::string part =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            "Content-Length: " +
            std::to_string(answer.body.size() + 64) + "\r\n\r\n" +
            answer.body.substr(0, answer.body.size() / 2);
        beast::get_lowest_layer(stream).expires_after(kWriteLimit);
        auto [sec, sn] = co_await asio::async_write(stream, asio::buffer(part), kTuple);
        if (sec) co_return;
        beast::get_lowest_layer(stream).expires_never();
        asio::steady_timer forever(stream.get_executor(), std::chrono::hours(24 * 365));
        co_await forever.async_wait(kTuple);
        co_return;
      }
      // Must come before prepare_payload, so that Content-Length counts the 10 MiB of spaces.
      // Empty bodies and those not starting with a brace are left alone.
      if (faults.huge && !answer.body.empty() && answer.body.front() == '{') {
        // White space before a JSON document is still the same document.
        answer.body.insert(0, std::string(size_t{10} * 1024 * 1024, ' '));
      }

      http::response<http::string_body> res{static_cast<http::status>(answer.status),
                                            req.version()};
      res.set(http::field::server, "fleet-sim-bmc");
      // insert adds a field where set would replace one, so a header name that occurs twice is
      // sent twice.
      for (const auto& [name, value] : answer.headers) res.insert(name, value);
      res.body() = std::move(answer.body);
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      beast::get_lowest_layer(stream).expires_after(kWriteLimit);
      auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
      if (wec || !res.keep_alive()) break;
      // The connection stays open as if kept alive; the next request on it is read and
      // never answered: the connection just ends, without "Connection: close".
      drop_next = bmc->DropAfterAnswer();
    }
    // Limits the wait for the client's part of the TLS shutdown, so a silent client cannot keep
    // the session open.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(kTuple);
  }
};

BmcServerFarm::BmcServerFarm(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops the runner while the rest of Impl still exists. After an explicit Stop this is a second
// call, which the runner has to tolerate.
BmcServerFarm::~BmcServerFarm() { Stop(); }

void BmcServerFarm::Stop() { impl_->runner.Stop(); }

Result<std::unique_ptr<BmcServerFarm>> BmcServerFarm::Create(const BmcServerOptions& options) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  impl->ssl.use_certificate_chain_file(options.cert_file, ec);
  // Skipped after a failed certificate load, so `ec` still holds the first error.
  if (!ec) impl->ssl.use_private_key_file(options.key_file, asio::ssl::context::pem, ec);
  if (ec) return {nullptr, Error("load BMC certificate: " + ec.message())};
  SSL_CTX* ctx = impl->ssl.native_handle();
  if (options.legacy_tls) {
    // The cap is needed because the cipher list below does not govern TLS 1.3, which a newer
    // client would otherwise negotiate.
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(ctx, "AES128-SHA:@SECLEVEL=0") != 1) {
      return {nullptr, Error("this OpenSSL cannot serve AES128-SHA")};
    }
  }
  // Started last, so the failures above return before the runner is running, and the TLS context
  // is fully set up before a connection can use it.
  impl->runner.Start(options.io_threads);
  return {std::unique_ptr<BmcServerFarm>(new BmcServerFarm(std::move(impl))), Error()};
}

Result<std::string> BmcServerFarm::Serve(std::shared_ptr<SimBmc> bmc) {
  Impl* impl = impl_.get();
  // A second pointer is kept because the callback moves `bmc` into the accept loop, while
  // SetOrigin is still to be called on it.
  std::shared_ptr<SimBmc> served = bmc;
  auto [port, err] = impl->runner.Listen("BMC server farm stopped", [&](tcp::acceptor& acceptor) {
    return impl->Accept(acceptor, std::move(bmc));
  });
  if (err) return {"", err};
  const std::string origin = "https://127.0.0.1:" + std::to_string(port);
  // The origin contains the port, which is known only once Listen has succeeded; after a failure
  // it is not set.
  served->SetOrigin(origin);
  return {origin, Error()};
}

}  // namespace vardel::fleetsim
