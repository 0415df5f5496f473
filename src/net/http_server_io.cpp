// Socket side of the HTTP server core: its life cycle, the listeners and the accept loop.
// Each connection is served by the connection loop (net/http_connection.h).

#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/bounded_runner.h"
#include "base/format.h"
#include "base/timefmt.h"
#include "net/access_log.h"
#include "net/error_text.h"
#include "net/http_accept.h"
#include "net/http_connection.h"
#include "net/http_hijack.h"
#include "net/http_server.h"
#include "net/tls_context.h"

namespace vardel::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using UnixProto = asio::local::stream_protocol;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto kTuple = asio::as_tuple(use_awaitable);

using conn::ReportFailure;

namespace {

// Asio opens sockets without close-on-exec; no descriptor of the agent may reach a child.
template <class Socket>
void SetCloseOnExec(Socket& socket) {
  if (socket.is_open()) ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Completion of a spawned coroutine: an exception that ends it is reported, never dropped.
auto ReportOnFailure(std::string_view where) {
  return [where](const std::exception_ptr& failure) {
    if (failure) ReportFailure(where, failure);
  };
}

template <class Stream>
auto& RawSocket(Stream& stream) {
  if constexpr (std::is_same_v<Stream, UnixProto::socket>) {
    return stream;
  } else {
    return beast::get_lowest_layer(stream).socket();
  }
}

bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

}  // namespace

struct HttpServer::Impl {
  struct Listener {
    enum class Kind { kTcp, kTls, kUnix } kind;
    std::unique_ptr<tcp::acceptor> tcp_acceptor;
    std::unique_ptr<UnixProto::acceptor> unix_acceptor;
    std::shared_ptr<ssl::context> tls;
    std::string address;
    asio::any_io_executor strand;  // the accept loop and the closing of the acceptor
    bool accepting = false;
  };

  Impl(std::shared_ptr<const Router> r, HttpServerOptions o)
      : router(std::move(r)),
        options(std::move(o)),
        // No bound (0) is the runner's kNoCap. Handlers never run on the I/O thread, even
        // when no handler thread can start.
        pool(options.max_handler_threads, options.worker_idle_timeout,
             BoundedRunner::NoThread::kWait),
        access_log(options.access_log
                       ? std::make_unique<AccessLog>(options.access_log_stream != nullptr
                                                         ? options.access_log_stream
                                                         : stdout)
                       : nullptr),
        ios(MakeContexts(options.io_threads)) {
    for (auto& io : ios) work.push_back(asio::make_work_guard(*io));
  }

  // One io_context per I/O thread, each run by its thread alone: a connection's handlers
  // then follow one another on one thread, with no hand-over between threads (which costs
  // a wake-up per operation, and most of a console relay's time).
  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(int threads) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (int i = 0; i < std::max(1, threads); ++i) {
      out.push_back(std::make_unique<asio::io_context>(1));
    }
    return out;
  }

  // The context for the next connection, in turn.
  asio::io_context& NextContext() {
    return *ios[next_context.fetch_add(1, std::memory_order_relaxed) % ios.size()];
  }

  ~Impl() {
    try {
      StopAndDrain();
    } catch (...) {
      // A handler that threw while draining, or a thread that would not join: reported, as
      // nothing may leave a destructor.
      ReportFailure("server shutdown", std::current_exception());
    }
  }

  // Everything is closed and every coroutine is left to end on its own, so that no socket
  // outlives the io_context's services.
  void StopAndDrain() {
    Shutdown();
    work.clear();
    {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, kDrainTimeout, [this] { return io_running == 0; })) {
        // An owner of a taken-over connection does not let go.
        for (auto& io : ios) io->stop();
      }
    }
    for (auto& t : io_threads) t.join();
    pool.Join();  // handlers still running finish first
    // Never started, or stopped early: unwind what is left. A handler on one context may
    // post to another, so they take turns until all are out of work.
    const auto deadline = std::chrono::steady_clock::now() + kDrainTimeout;
    for (bool busy = true; busy && std::chrono::steady_clock::now() < deadline;) {
      busy = false;
      for (auto& io : ios) {
        io->restart();
        io->run_for(std::chrono::milliseconds(1));
        busy = busy || !io->stopped();
      }
    }
    // The acceptors belong to the io_contexts' services, so they go first.
    listeners.clear();
    ios.clear();
    access_log.reset();  // writes the lines still buffered
  }

  // What the connection loop asks of the server.
  struct Host final : conn::ConnectionHost {
    explicit Host(Impl* impl)
        : ConnectionHost(*impl->router, impl->options, impl->pool), impl(impl) {}
    uint64_t Opened(asio::any_io_executor ex, std::function<void()> close) override {
      return impl->Track(std::move(ex), std::move(close));
    }
    void Closed(uint64_t id) override { impl->Untrack(id); }
    void Answered(int status, std::chrono::steady_clock::duration latency,
                  const std::string& remote, const std::string& method,
                  const std::string& path) override {
      if (impl->access_log) impl->access_log->Add(status, latency, remote, method, path);
      if (options.observer) {
        options.observer->OnAnswer(status, latency, method, path);
        options.observer->OnAnswerTo(remote, status, method, path);
      }
    }
    void HandedOver(const std::shared_ptr<HijackedConnection>& conn) override {
      std::lock_guard lock(impl->mu);
      std::erase_if(impl->hijacked, [](const auto& w) { return w.expired(); });
      impl->hijacked.push_back(conn);
      if (impl->stopped) CloseHijacked(conn);
    }
    std::string Date() override { return HttpDate(std::chrono::system_clock::now()); }
    void Busy(uint64_t id, bool is_busy) override {
      std::lock_guard lock(impl->mu);
      if (is_busy) {
        impl->busy.insert(id);
      } else if (impl->busy.erase(id) != 0) {
        impl->cv.notify_all();
      }
    }
    bool Draining() override { return impl->draining.load(std::memory_order_relaxed); }
    Impl* impl;
  };

  static constexpr std::chrono::seconds kDrainTimeout{5};

  Error AddTcp(const std::string& host_port, std::shared_ptr<ssl::context> tls);
  Error Start();
  void StartAccepting();
  void Shutdown();
  bool Drain(std::chrono::steady_clock::time_point deadline);
  void CloseAcceptorsLocked();
  void Fail(Error err);
  static void CloseHijacked(std::shared_ptr<HijackedConnection> conn);  // caller holds mu

  template <class Acceptor, class OnSocket>
  awaitable<void> Accept(Listener* l, Acceptor& acceptor, std::string_view kind, OnSocket start);
  void StartTcpSession(Listener* l, tcp::socket socket);
  void StartUnixSession(UnixProto::socket socket);
  // Connections taken per wake-up of an accept loop, beyond the first: a backlog's worth.
  static constexpr size_t kAcceptBatch = 4096;
  // `counted`: the connection holds one of the max_connections slots until it ends.
  template <class Stream>
  awaitable<void> Session(Stream stream, std::string remote, bool is_tls, bool counted);

  uint64_t Track(asio::any_io_executor ex, std::function<void()> close);
  void Untrack(uint64_t id);
  // `spare_busy`: a connection handling a request then is left to answer it.
  void PostClose(uint64_t id, bool spare_busy = false);

  std::shared_ptr<const Router> router;
  HttpServerOptions options;
  BoundedRunner pool;
  std::unique_ptr<AccessLog> access_log;  // null when the log is off
  Host host{this};
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::atomic<size_t> next_context{0};
  std::atomic<size_t> tcp_sessions{0};  // counted while max_connections is set
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;
  int io_running = 0;  // guarded by mu

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::vector<std::unique_ptr<Listener>> listeners;
  bool started = false;
  bool stopped = false;
  Error fatal;
  uint64_t next_conn = 0;
  std::unordered_map<uint64_t, std::pair<asio::any_io_executor, std::function<void()>>> conns;
  // TCP sessions by peer, for CloseConnection: the close runs on the session's executor.
  struct Peer {
    uint64_t serial;
    asio::any_io_executor executor;
    std::function<void()> close;
  };
  std::unordered_multimap<std::string, Peer> peers;
  uint64_t next_peer = 0;
  std::vector<std::weak_ptr<HijackedConnection>> hijacked;
  std::unordered_set<uint64_t> busy;  // connections between a request's head and its answer
  std::atomic<bool> draining{false};
};

HttpServer::HttpServer(std::shared_ptr<const Router> router, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), std::move(options))) {}

HttpServer::~HttpServer() = default;

Error HttpServer::ListenTcp(const std::string& host_port) {
  return impl_->AddTcp(host_port, nullptr);
}

Error HttpServer::ListenTcpTls(const std::string& host_port, const TlsSettings& tls) {
  auto [ctx, err] = NewServerTlsContext(tls);
  if (err) return err;
  return impl_->AddTcp(host_port, std::move(ctx));
}

Error HttpServer::Impl::AddTcp(const std::string& host_port, std::shared_ptr<ssl::context> tls) {
  const std::string what = "listen tcp " + host_port + ": ";
  size_t colon = host_port.rfind(':');
  if (colon == std::string::npos) return Error(what + "missing port in address");
  std::string host = host_port.substr(0, colon);
  std::string port = host_port.substr(colon + 1);
  // The resolver would wrap a number past 65535 into the port range (89286 -> 23750).
  if (!port.empty() &&
      (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
       std::stoi(port) > 65535)) {
    return Error(what + "invalid port " + port);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "0.0.0.0";
  boost::system::error_code ec;
  tcp::resolver resolver(*ios[0]);
  auto results =
      resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return Error(what + "lookup " + host + ": " + ErrText(ec));
  tcp::endpoint ep = results.begin()->endpoint();

  auto acceptor = std::make_unique<tcp::acceptor>(*ios[0]);
  if (acceptor->open(ep.protocol(), ec); ec) return Error(what + "socket: " + ErrText(ec));
  SetCloseOnExec(*acceptor);
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor->bind(ep, ec); ec) return Error(what + "bind: " + ErrText(ec));
  if (acceptor->listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Error(what + "listen: " + ErrText(ec));
  }
  // The accept loop drains the queue with plain accepts until they would block.
  if (acceptor->non_blocking(true, ec); ec) return Error(what + "socket: " + ErrText(ec));
  auto l = std::make_unique<Listener>();
  l->kind = tls ? Listener::Kind::kTls : Listener::Kind::kTcp;
  l->address = EndpointText(acceptor->local_endpoint(ec));
  l->strand = asio::make_strand(ios[0]->get_executor());
  l->tcp_acceptor = std::move(acceptor);
  l->tls = std::move(tls);
  std::lock_guard lock(mu);
  listeners.push_back(std::move(l));
  if (started && !stopped) StartAccepting();
  return Error();
}

Error HttpServer::ListenUnix(const std::string& path) {
  const std::string what = "listen unix " + path + ": ";
  boost::system::error_code ec;
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
    return Error(what + "bind: invalid argument");  // the endpoint would throw
  }
  auto acceptor = std::make_unique<UnixProto::acceptor>(*impl_->ios[0]);
  if (acceptor->open(UnixProto(), ec); ec) return Error(what + "socket: " + ErrText(ec));
  SetCloseOnExec(*acceptor);
  if (acceptor->bind(UnixProto::endpoint(path), ec); ec) {
    return Error(what + "bind: " + ErrText(ec));
  }
  // Owner only whatever the umask (the socket takes orders without a password); before listen, so
  // nobody connects in between, and by path, since umask is process-wide.
  if (::chmod(path.c_str(), 0600) != 0)
    return Error(what + "chmod: " +
                 ErrText(boost::system::error_code(errno, boost::system::system_category())));
  if (acceptor->listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Error(what + "listen: " + ErrText(ec));
  }
  if (acceptor->non_blocking(true, ec); ec) return Error(what + "socket: " + ErrText(ec));
  auto l = std::make_unique<Impl::Listener>();
  l->kind = Impl::Listener::Kind::kUnix;
  l->address = path;
  l->strand = asio::make_strand(impl_->ios[0]->get_executor());
  l->unix_acceptor = std::move(acceptor);
  std::lock_guard lock(impl_->mu);
  impl_->listeners.push_back(std::move(l));
  if (impl_->started && !impl_->stopped) impl_->StartAccepting();
  return Error();
}

int HttpServer::port() const {
  std::lock_guard lock(impl_->mu);
  for (const auto& l : impl_->listeners) {
    if (l->tcp_acceptor) {
      boost::system::error_code ec;
      return l->tcp_acceptor->local_endpoint(ec).port();
    }
  }
  return 0;
}

std::vector<std::string> HttpServer::addresses() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& l : impl_->listeners) {
    if (l->tcp_acceptor) out.push_back(l->address);
  }
  return out;
}

Error HttpServer::Start() { return impl_->Start(); }

Error HttpServer::Serve() {
  if (Error err = impl_->Start()) return err;
  Error fatal;
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->stopped; });
    fatal = impl_->fatal;
  }
  // The caller may end the process next.
  if (impl_->access_log) impl_->access_log->Flush();
  return fatal;
}

void HttpServer::Shutdown() { impl_->Shutdown(); }

bool HttpServer::Drain(std::chrono::steady_clock::time_point deadline) {
  return impl_->Drain(deadline);
}

void HttpServer::CloseConnection(const std::string& remote) {
  std::lock_guard lock(impl_->mu);
  auto [from, to] = impl_->peers.equal_range(remote);
  for (auto it = from; it != to; ++it) {
    // Only if the session still runs then: its stream lives as long as it does.
    asio::post(it->second.executor, [impl = impl_.get(), remote, serial = it->second.serial] {
      std::lock_guard lock(impl->mu);
      auto [a, b] = impl->peers.equal_range(remote);
      for (auto p = a; p != b; ++p) {
        if (p->second.serial == serial) p->second.close();
      }
    });
  }
}

Error HttpServer::Impl::Start() {
  std::lock_guard lock(mu);
  if (stopped) return Error("http: Server closed");
  if (started) return Error();
  if (listeners.empty()) return Error("http: no listener");
  started = true;
  StartAccepting();
  io_running = static_cast<int>(ios.size());
  for (auto& context : ios) {
    io_threads.emplace_back([this, io = context.get()] {
      // An exception out of a completion handler would end the process; it is reported
      // and the thread goes on serving.
      for (;;) {
        try {
          io->run();
          break;
        } catch (...) {
          ReportFailure("I/O handler", std::current_exception());
        }
      }
      std::lock_guard lock(mu);
      --io_running;
      cv.notify_all();
    });
  }
  return Error();
}

// Caller holds `mu`.
void HttpServer::Impl::StartAccepting() {
  for (auto& l : listeners) {
    if (l->accepting) continue;
    l->accepting = true;
    Listener* raw = l.get();
    if (raw->unix_acceptor) {
      auto start = [this](UnixProto::socket socket) { StartUnixSession(std::move(socket)); };
      asio::co_spawn(raw->strand, Accept(raw, *raw->unix_acceptor, "unix", start),
                     ReportOnFailure("accept loop"));
    } else {
      auto start = [this, raw](tcp::socket socket) { StartTcpSession(raw, std::move(socket)); };
      asio::co_spawn(raw->strand, Accept(raw, *raw->tcp_acceptor, "tcp", start),
                     ReportOnFailure("accept loop"));
    }
  }
}

void HttpServer::Impl::Shutdown() {
  std::lock_guard lock(mu);
  if (stopped) return;
  stopped = true;
  cv.notify_all();
  CloseAcceptorsLocked();
  for (auto& entry : conns) PostClose(entry.first);
  for (auto& weak : hijacked) {
    if (auto conn = weak.lock()) CloseHijacked(std::move(conn));
  }
}

// Caller holds `mu`. Acceptors are closed on their own executors.
void HttpServer::Impl::CloseAcceptorsLocked() {
  for (auto& l : listeners) {
    asio::post(l->strand, [l = l.get()] {
      boost::system::error_code ec;
      if (l->tcp_acceptor) l->tcp_acceptor->close(ec);
      if (l->unix_acceptor) l->unix_acceptor->close(ec);
    });
  }
}

bool HttpServer::Impl::Drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu);
  if (!stopped && !draining.exchange(true)) {
    CloseAcceptorsLocked();
    for (auto& entry : conns) PostClose(entry.first, true);
  }
  return cv.wait_until(lock, deadline, [this] { return stopped || busy.empty(); }) && busy.empty();
}

// Closes the socket under a taken-over connection on its own executor; its owner's
// pending operations then fail and it lets go.
void HttpServer::Impl::CloseHijacked(std::shared_ptr<HijackedConnection> conn) {
  auto ex =
      std::visit([](auto& s) -> asio::any_io_executor { return s.get_executor(); }, conn->stream);
  asio::post(ex, [conn = std::move(conn)] {
    std::visit(
        [](auto& s) {
          boost::system::error_code ec;
          RawSocket(s).close(ec);
        },
        conn->stream);
  });
}

void HttpServer::Impl::Fail(Error err) {
  {
    std::lock_guard lock(mu);
    if (!fatal) fatal = std::move(err);
  }
  Shutdown();
}

uint64_t HttpServer::Impl::Track(asio::any_io_executor ex, std::function<void()> close) {
  std::lock_guard lock(mu);
  uint64_t id = ++next_conn;
  conns.emplace(id, std::make_pair(std::move(ex), std::move(close)));
  if (stopped) PostClose(id);
  if (options.observer) options.observer->OnConnection(true);
  return id;
}

// Caller holds mu. The close runs on the connection's executor, and only if the connection
// is still registered then, so it never touches a finished session.
void HttpServer::Impl::PostClose(uint64_t id, bool spare_busy) {
  asio::post(conns.at(id).first, [this, id, spare_busy] {
    std::lock_guard lock(mu);
    auto it = conns.find(id);
    if (it == conns.end() || (spare_busy && busy.contains(id))) return;
    it->second.second();
  });
}

void HttpServer::Impl::Untrack(uint64_t id) {
  std::lock_guard lock(mu);
  conns.erase(id);
  if (busy.erase(id) != 0) cv.notify_all();
  if (options.observer) options.observer->OnConnection(false);
}

// One accept loop for every kind of listener: a failure of one connection is skipped, a
// shortage of descriptors or memory is waited out, anything else ends the server.
template <class Acceptor, class OnSocket>
awaitable<void> HttpServer::Impl::Accept(Listener* l, Acceptor& acceptor, std::string_view kind,
                                         OnSocket start) {
  // A context run by one thread needs no strand.
  auto next_executor = [this]() -> asio::any_io_executor { return NextContext().get_executor(); };
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(next_executor(), kTuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (IsConnectionAcceptError(ec)) continue;
    if (ec) {
      if (IsTemporaryAcceptError(ec)) {
        asio::steady_timer backoff(co_await asio::this_coro::executor,
                                   std::chrono::milliseconds(50));
        co_await backoff.async_wait(kTuple);
        continue;
      }
      Fail(Error("accept " + std::string(kind) + " " + l->address + ": " + ErrText(ec)));
      co_return;
    }
    start(std::move(socket));
    AcceptPending(acceptor, next_executor, start, kAcceptBatch);
  }
}

void HttpServer::Impl::StartTcpSession(Listener* l, tcp::socket socket) {
  SetCloseOnExec(socket);
  if (InDescriptorReserve(socket.native_handle())) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  if (options.max_connections != 0 &&
      tcp_sessions.fetch_add(1, std::memory_order_relaxed) >= options.max_connections) {
    // At the cap the newcomer is let go at once: a descriptor held for a client that is not
    // served would be one fewer for the BMCs and the control plane.
    tcp_sessions.fetch_sub(1, std::memory_order_relaxed);
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  const bool counted = options.max_connections != 0;
  auto ex = socket.get_executor();
  boost::system::error_code rec;
  std::string remote = EndpointText(socket.remote_endpoint(rec));
  socket.set_option(tcp::no_delay(true), rec);
  if (options.send_buffer_bytes > 0) {
    socket.set_option(asio::socket_base::send_buffer_size(options.send_buffer_bytes), rec);
  }
  beast::tcp_stream stream(std::move(socket));
  if (l->tls) {
    beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(stream), *l->tls);
    asio::co_spawn(ex, Session(std::move(tls_stream), std::move(remote), true, counted),
                   ReportOnFailure("connection"));
  } else {
    asio::co_spawn(ex, Session(std::move(stream), std::move(remote), false, counted),
                   ReportOnFailure("connection"));
  }
}

void HttpServer::Impl::StartUnixSession(UnixProto::socket socket) {
  SetCloseOnExec(socket);
  auto ex = socket.get_executor();
  asio::co_spawn(ex, Session(std::move(socket), std::string("@"), false, false),
                 ReportOnFailure("connection"));
}

template <class Stream>
awaitable<void> HttpServer::Impl::Session(Stream stream, std::string remote, bool is_tls,
                                          bool counted) {
  // Plain TCP sessions can be closed by peer (CloseConnection). Closing the socket ends the
  // session's pending operation; a stream handed over by a handler has been moved out, and
  // closing what is left of it closes nothing.
  struct PeerEntry {
    Impl* impl;
    const std::string& remote;
    uint64_t serial = 0;
    ~PeerEntry() {
      if (serial == 0) return;
      std::lock_guard lock(impl->mu);
      auto [from, to] = impl->peers.equal_range(remote);
      for (auto it = from; it != to; ++it) {
        if (it->second.serial == serial) {
          impl->peers.erase(it);
          break;
        }
      }
    }
  } entry{this, remote};
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    std::lock_guard lock(mu);
    entry.serial = ++next_peer;
    peers.emplace(remote, Peer{entry.serial, std::move(ex), [&stream] {
                                 // A reset: what the kernel still holds for the peer goes too.
                                 boost::system::error_code ignored;
                                 auto& socket = RawSocket(stream);
                                 socket.set_option(asio::socket_base::linger(true, 0), ignored);
                                 socket.close(ignored);
                               }});
  }
  co_await conn::ServeConnection(stream, host, remote, is_tls);
  if (counted) tcp_sessions.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace vardel::net
