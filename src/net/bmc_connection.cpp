/*
 * Carries one HTTP request and its answer over a connection to a BMC, in plain TCP or TLS.
 * RunExchange runs the steps of Exchange as a coroutine: connect and handshake if the connection
 * is new, then send and receive. Reads, writes and TLS calls go straight to the non-blocking
 * socket, and Asio is used to wait until it is ready. The deadline timer and Abort both set a flag
 * on the Connection and cancel the socket; the waiting step then wakes, and failure turns the flag
 * into the error.
 */
#include "net/bmc_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "net/bmc_tls.h"
#include "net/error_text.h"

namespace vardel::net::bmc_detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Completions hand back their error code as a value, so a cancelled or failed operation does not
// throw through the coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Bytes read from the socket at a time; the answer keeps only what it holds.
constexpr size_t kReadChunk = size_t{16} * 1024;

std::atomic<size_t> g_open{0};

std::string Errno(int e) { return LowerFirst(std::strerror(e)); }

// Takes the newest entry of OpenSSL's per-thread error queue, then empties the queue so that
// nothing is left for the next call on this thread. An empty queue is read as the peer having
// closed.
std::string TlsReason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "connection closed during the handshake";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? std::string(reason) : "error " + std::to_string(code);
}

}  // namespace

Connection::Connection(asio::io_context& io) : sock_(io), timer_(io) { g_open.fetch_add(1); }

Connection::~Connection() {
  // SSL_set_fd does not hand the descriptor over to the SSL object, so freeing it leaves the
  // socket open and sock_ closes it once.
  if (ssl_ != nullptr) SSL_free(ssl_);
  boost::system::error_code ignored;
  sock_.close(ignored);
  g_open.fetch_sub(1);
}

// Counts Connection objects from constructor to destructor, whether or not their sockets are
// connected.
size_t Connection::Open() { return g_open.load(); }

bool Connection::Usable() {
  if (!connected_ || !sock_.is_open()) return false;
  // Bytes already decrypted inside OpenSSL would not show up in the recv below.
  if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return false;
  char c = 0;
  // MSG_PEEK leaves any byte in place and MSG_DONTWAIT returns at once, so the check does not
  // disturb the connection.
  const ssize_t n = ::recv(sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  // Nothing to read is the only state of a healthy idle connection; an end, an error or
  // bytes nobody asked for (a TLS alert) are not.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void Connection::Abort() {
  // Set before the cancel, so that the woken step finds the flag and reports a stop instead of a
  // bare cancellation. The flag stays set, which also keeps the connection from being reported as
  // reusable.
  aborted_ = true;
  boost::system::error_code ignored;
  sock_.cancel(ignored);
}

// The steps of one exchange; a friend of Connection.
struct Exchange {
  std::shared_ptr<Connection> c;
  // These references are read again after suspensions, so the caller must keep the objects alive
  // until the exchange has ended.
  const HttpRequest& request;
  const BmcTarget& target;
  const HttpClientOptions& options;
  const std::string& prefix;
  Clock::time_point started = Clock::now();
  bool out_of_resources = false;

  // Starts the time limit of the whole exchange; connect, handshake, send and receive share it. A
  // deadline of max() means no limit.
  void arm(Clock::time_point deadline) {
    // Each arming has its own number. A timer handler that was already queued when the timer was
    // cancelled still runs without an error, but finds a newer number and leaves the connection
    // alone.
    const uint64_t mine = ++c->arm_;
    c->timed_out_ = false;
    if (deadline == Clock::time_point::max()) return;
    c->timer_.expires_at(deadline);
    // The weak pointer keeps a pending timer from prolonging the life of the connection.
    c->timer_.async_wait([weak = std::weak_ptr<Connection>(c), mine](boost::system::error_code ec) {
      if (ec) return;
      auto conn = weak.lock();
      if (!conn || conn->arm_ != mine) return;
      conn->timed_out_ = true;
      boost::system::error_code ignored;
      conn->sock_.cancel(ignored);
    });
  }
  void disarm() {
    // Cancelling alone does not stop a handler that is already queued; the new number does.
    ++c->arm_;
    c->timer_.cancel();
  }

  // The error of an operation that ended with `ec`: the time-out, a stop, or the reason.
  Error failure(const boost::system::error_code& ec, std::string reason, ErrorKind kind) const {
    // The flags come before the given reason because a cancelled socket reports the same plain
    // error for a time-out and for a stop. Callers can therefore pass their own reason without
    // checking the flags first.
    if (c->timed_out_) {
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      return Error::Of(ErrorKind::kTimeout, prefix + "Operation timed out after " +
                                                std::to_string(spent.count()) + " milliseconds");
    }
    if (c->aborted_) return Error(prefix + "event loop stopped");
    if (reason.empty()) reason = ErrText(ec);
    reason += TransportHint(reason, target.https);
    return Error::Of(kind, prefix + reason);
  }

  asio::awaitable<boost::system::error_code> wait(tcp::socket::wait_type what) {
    auto [ec] = co_await c->sock_.async_wait(what, kTuple);
    // The socket may have become ready just before the cancel, and the wait then succeeds.
    // Checking the flags here still ends the exchange.
    if (!ec && (c->timed_out_ || c->aborted_)) ec = asio::error::operation_aborted;
    co_return ec;
  }

  asio::awaitable<Error> connect() {
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    // A numeric address is used as it stands, without a lookup. A name may resolve to several
    // endpoints, which are tried in order until one connects.
    const auto address = asio::ip::make_address(target.host, ec);
    if (!ec) {
      endpoints.emplace_back(address, target.port);
    } else {
      tcp::resolver resolver(c->sock_.get_executor());
      auto [rec, found] =
          co_await resolver.async_resolve(target.host, std::to_string(target.port), kTuple);
      if (rec || found.empty()) {
        co_return Error::Of(ErrorKind::kRefused, prefix + "Could not resolve host: " + target.host);
      }
      for (const auto& entry : found) endpoints.push_back(entry.endpoint());
    }
    Error last;
    for (const tcp::endpoint& ep : endpoints) {
      // The deadline or a stop may have come during the lookup or the previous attempt; no further
      // address is tried then.
      if (c->timed_out_ || c->aborted_) break;
      boost::system::error_code closed;
      // Drops the socket of a failed attempt, since assign refuses a socket that is already open.
      c->sock_.close(closed);
      // Opened by hand so that errno tells a shortage of resources from other failures. It must be
      // non-blocking, because send, recv and the TLS calls use the descriptor directly and would
      // otherwise stall the I/O thread.
      const int fd =
          ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
      if (fd < 0) {
        const int e = errno;
        // A shortage ends the attempt at once, as the next address would need a socket too. Other
        // errors may concern one address family, so the loop moves on.
        if (IsResourceErrno(e)) {
          co_return Error::OutOfResources(prefix + "cannot open a socket: " + Errno(e));
        }
        last = Error::Of(ErrorKind::kRefused, prefix + "cannot open a socket: " + Errno(e));
        continue;
      }
      // From here on sock_ owns the descriptor and closes it.
      c->sock_.assign(ep.protocol(), fd);
      const int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto [cec] = co_await c->sock_.async_connect(ep, kTuple);
      if (!cec && !c->timed_out_ && !c->aborted_) co_return Error();
      last = failure(cec,
                     "Failed to connect to " + target.host + " port " +
                         std::to_string(target.port) + ": " + ErrText(cec),
                     ErrorKind::kRefused);
    }
    // An empty Error means success, so a loop left before its first attempt must still produce an
    // error.
    if (!last) last = failure(asio::error::operation_aborted, "", ErrorKind::kRefused);
    co_return last;
  }

  // Runs the TLS handshake on the connected socket. The SSL object is stored in the Connection,
  // which frees it, and its presence makes send and receive use TLS.
  asio::awaitable<Error> handshake() {
    auto ctx = BmcTlsContext(options);
    if (ctx.err) co_return Error::Of(ErrorKind::kTls, prefix + ctx.err.message());
    SSL_CTX* native = ctx.value->native_handle();
    c->ssl_ = SSL_new(native);
    if (c->ssl_ == nullptr)
      co_return Error::OutOfResources(prefix + "cannot make a TLS connection");
    SSL_set_fd(c->ssl_, c->sock_.native_handle());
    SSL_set_connect_state(c->ssl_);
    boost::system::error_code ec;
    (void)asio::ip::make_address(target.host, ec);
    const bool numeric = !ec;
    // Server name indication carries host names only, not address literals.
    if (!numeric) SSL_set_tlsext_host_name(c->ssl_, target.host.c_str());
    if (options.verify_peer) {
      X509_VERIFY_PARAM* param = SSL_get0_param(c->ssl_);
      // An address is matched against the certificate's IP entries and a name against its host
      // names; partial wildcards such as "bmc*.example.com" do not match.
      if (numeric) {
        X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str());
      } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(c->ssl_, target.host.c_str());
      }
    }
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so an entry left by another
      // connection would make this call's result look like a failure.
      ERR_clear_error();
      const int r = SSL_do_handshake(c->ssl_);
      if (r == 1) co_return Error();
      const int e = SSL_get_error(c->ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        auto wec = co_await wait(e == SSL_ERROR_WANT_READ ? tcp::socket::wait_read
                                                          : tcp::socket::wait_write);
        if (wec) co_return failure(wec, "", ErrorKind::kTls);
        continue;
      }
      // A rejected certificate is reported by its own text, which says more than the general
      // handshake error.
      if (const long v = SSL_get_verify_result(c->ssl_); v != X509_V_OK) {
        ERR_clear_error();
        co_return Error::Of(ErrorKind::kTls, prefix + "SSL certificate problem: " +
                                                 X509_verify_cert_error_string(v));
      }
      std::string reason = "TLS connect error: ";
      // errno counts only for SSL_ERROR_SYSCALL, and only when set; otherwise the reason comes
      // from OpenSSL's queue.
      reason += e == SSL_ERROR_SYSCALL && errno != 0 ? Errno(errno) : TlsReason();
      reason += TransportHint(reason, true);
      co_return Error::Of(ErrorKind::kTls, prefix + reason);
    }
  }

  // Writes the whole text; an error names the reason.
  asio::awaitable<Error> send(std::string_view text) {
    const int fd = c->sock_.native_handle();
    while (!text.empty()) {
      size_t n = 0;
      int want = 0;
      if (c->ssl_ != nullptr) {
        ERR_clear_error();
        // When OpenSSL asks to wait, n stays 0 and text is unchanged, so the next round repeats
        // the call with the same data, as OpenSSL requires.
        if (SSL_write_ex(c->ssl_, text.data(), text.size(), &n) != 1) {
          want = SSL_get_error(c->ssl_, 0);
          if (want != SSL_ERROR_WANT_READ && want != SSL_ERROR_WANT_WRITE) {
            co_return failure({}, "Send failure: " + TlsReason(), ErrorKind::kRefused);
          }
        }
      } else {
        const ssize_t w = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (w >= 0) {
          n = static_cast<size_t>(w);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          // An interrupted call is handled like a full buffer: wait until the socket is writable,
          // then try again.
          want = SSL_ERROR_WANT_WRITE;
        } else {
          co_return failure({}, "Send failure: " + Errno(errno), ErrorKind::kRefused);
        }
      }
      // Partial writes are normal: after 1000 of 1500 bytes the loop goes on with the last 500.
      text.remove_prefix(n);
      if (want != 0) {
        auto wec = co_await wait(want == SSL_ERROR_WANT_READ ? tcp::socket::wait_read
                                                             : tcp::socket::wait_write);
        if (wec) co_return failure(wec, "", ErrorKind::kRefused);
      }
    }
    co_return Error();
  }

  // Reads what comes into `reader` until it has the answer, the peer ends, or a failure.
  asio::awaitable<Error> receive(BmcResponseReader& reader) {
    // Shared by all exchanges on this thread. Its bytes go to the reader before any co_await,
    // since another exchange may overwrite them during a suspension.
    static thread_local std::array<char, kReadChunk> chunk;
    const int fd = c->sock_.native_handle();
    for (;;) {
      size_t n = 0;
      int want = 0;
      bool eof = false;
      if (c->ssl_ != nullptr) {
        ERR_clear_error();
        if (SSL_read_ex(c->ssl_, chunk.data(), chunk.size(), &n) != 1) {
          const int e = SSL_get_error(c->ssl_, 0);
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            want = e;
          } else if (e == SSL_ERROR_ZERO_RETURN) {
            // The peer ended the TLS session in order, which counts as an end of stream like recv
            // returning 0.
            eof = true;
          } else if (e == SSL_ERROR_SYSCALL && errno != 0) {
            co_return failure({}, "Recv failure: " + Errno(errno), ErrorKind::kRefused);
          } else {
            co_return failure({}, "Recv failure: " + TlsReason(), ErrorKind::kRefused);
          }
        }
      } else {
        const ssize_t r = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (r > 0) {
          n = static_cast<size_t>(r);
        } else if (r == 0) {
          eof = true;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          want = SSL_ERROR_WANT_READ;
        } else {
          co_return failure(
              {},
              errno == ECONNRESET ? "Connection reset by peer" : "Recv failure: " + Errno(errno),
              ErrorKind::kRefused);
        }
      }
      if (n > 0) {
        const auto state = reader.Put(std::string_view(chunk.data(), n));
        if (state == BmcResponseReader::State::kDone) co_return Error();
        if (state == BmcResponseReader::State::kFailed) {
          co_return Error::Of(reader.Kind(), prefix + reader.Why());
        }
        // Reads again before waiting: OpenSSL may hold further decrypted bytes, for which the
        // socket would not become readable.
        continue;
      }
      if (eof) {
        // Whether the end of the stream completes the answer or cuts it short is for the reader to
        // say.
        const auto state = reader.PutEof();
        if (state == BmcResponseReader::State::kDone) co_return Error();
        std::string why = reader.Why();
        why += TransportHint(why, target.https);
        co_return Error::Of(reader.Kind(), prefix + why);
      }
      // Waits in the direction the last call asked for, as a TLS read may first need to write.
      auto wec = co_await wait(want == SSL_ERROR_WANT_WRITE ? tcp::socket::wait_write
                                                            : tcp::socket::wait_read);
      if (wec) co_return failure(wec, "", ErrorKind::kRefused);
    }
  }

  asio::awaitable<Outcome> run(Clock::time_point deadline) {
    Outcome out;
    arm(deadline);
    // A connection kept from an earlier exchange skips both steps, and its deadline then covers
    // just the request and answer.
    if (!c->connected_) {
      Error err = co_await connect();
      if (!err && target.https) err = co_await handshake();
      if (err) {
        disarm();
        out.result.err = std::move(err);
        co_return out;
      }
      // Set only once the handshake is done too, so Usable turns down a connection that got half
      // way.
      c->connected_ = true;
    }
    auto text = BmcRequestText(request, target);
    if (text.err) {
      disarm();
      out.result.err = Error::Of(text.err.kind(), prefix + text.err.message());
      co_return out;
    }
    // An answer to HEAD has no body even if its headers give a length, so the reader must know the
    // method.
    BmcResponseReader reader(options.max_body_bytes, request.method == "HEAD");
    Error err = co_await send(text.value);
    // The request text is not needed while waiting for the answer, so its memory is released now.
    // This must follow send, which reads from it through a view.
    text.value.clear();
    text.value.shrink_to_fit();
    if (!err) err = co_await receive(reader);
    disarm();
    if (!err) {
      out.result.value = reader.Take();
      // Reuse needs the option, the reader's consent and no stop.
      out.reusable = options.keep_alive && reader.KeepAlive() && !c->aborted_;
      co_return out;
    }
    // For callers that asked for it, a failure after the head still yields status and headers,
    // with the error in body_err instead of err.
    if (request.keep_status_on_body_error && reader.HeadDone()) {
      // Read before Take moves the answer out of the reader.
      out.result.value.status = reader.Status();
      HttpResponse head = reader.Take();
      out.result.value.headers = std::move(head.headers);
      out.result.value.body_err = std::move(err);
      co_return out;
    }
    // Nothing of an answer came: the peer closed (or reset) a connection it had kept, and
    // the request may be asked again.
    out.result.value.connection_lost = !reader.HeadDone() && err.kind() == ErrorKind::kRefused;
    // Moved last, because the line above still reads its kind; a time-out has kind kTimeout and so
    // does not count as a lost connection.
    out.result.err = std::move(err);
    co_return out;
  }
};

asio::awaitable<Outcome> RunExchange(std::shared_ptr<Connection> conn, const HttpRequest& request,
                                     const BmcTarget& target, const HttpClientOptions& options,
                                     const std::string& prefix, Clock::time_point deadline) {
  // The Exchange lives in this coroutine's frame while run uses it, so run is awaited here instead
  // of its awaitable being returned.
  Exchange x{std::move(conn), request, target, options, prefix};
  co_return co_await x.run(deadline);
}

}  // namespace vardel::net::bmc_detail
