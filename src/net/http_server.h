#pragma once

// A small HTTP/1.1 server core: a router (exact method + path routes, route groups with
// their own middleware, a plain-text 404, recovery of throwing handlers) and a server that
// listens on TCP, TCP + TLS (optionally requiring client certificates) and Unix sockets.
//
// Socket I/O is asynchronous on a few I/O threads; idle connections cost no thread.
// Handlers may block for a long time (BMC calls), so by default they run on a worker pool
// that grows whenever every worker is busy (up to an optional bound, past which requests
// queue with a deadline) and shrinks when workers sit idle: a slow handler does not delay
// another request. A route whose handler never blocks (answers from
// memory) is marked RunOn::kIoThread and is answered on the I/O thread, without two thread
// switches per request. Route lookup, the 404 answer and middlewares always run on the I/O
// thread, so middlewares must not block either.
//
// Asio and Beast stay out of this header; code that takes over a connection (WebSocket)
// includes net/http_hijack.h instead.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/http_client.h"  // HeaderMap, CanonicalHeaderKey
#include "net/tls_context.h"

namespace vardel::net {

struct HijackedConnection;  // net/http_hijack.h

struct ServerRequest {
  std::string method;  // "GET", "POST", ... as sent
  std::string target;  // request target as sent: path and query, still encoded
  std::string path;    // percent-decoded path, without the query
  std::string query;   // raw query text after '?', still encoded; "" when absent
  HeaderMap headers;   // canonical keys ("Content-Type")
  std::string body;
  std::string remote_addr;  // "ip:port" for TCP ("[::1]:port" for IPv6), "@" for Unix
  bool tls = false;

  // First value of the header (name in any letter case), or "".
  std::string Header(std::string_view name) const;
  // First value of the query parameter, decoded ('+' is a space), or "".
  std::string QueryValue(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
};

struct ServerResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // written in this order
  std::string body;

  // When set by a handler, no answer is written: once the handler has returned, the
  // connection (stream, parsed request, bytes read ahead) is handed to this function on an
  // I/O thread, and its owner drives it from then on. The function must not block. Used
  // for the WebSocket upgrade of the console relay. Keep the stream inside the object
  // (wrap it by reference, e.g. websocket::stream<TcpStream&>): server shutdown closes
  // that socket so the owner's operations end.
  std::function<void(std::shared_ptr<HijackedConnection>)> takeover;

  // Set by a handler running on the I/O thread that finds it has to wait after all (an
  // inventory not in memory, to be read from the BMC): the function then runs on the
  // handler pool and finishes the answer. Handlers on the pool may set it too; it then
  // runs right after them.
  std::function<void(ServerResponse&)> continue_on_pool;

  // Replaces every header of that name (compared case-insensitively), or adds it.
  void SetHeader(std::string_view name, std::string value);
  // First value of the header (name in any letter case), or "".
  std::string Header(std::string_view name) const;
  // Sets status, body and "Content-Type: application/json; charset=utf-8".
  void SetJson(int status_code, std::string json_body);
  // Sets status, body and "Content-Type: text/plain; charset=utf-8".
  void SetText(int status_code, std::string text);
};

using Handler = std::function<void(const ServerRequest&, ServerResponse&)>;
// Returns false to stop the request; the response is then already filled. Middlewares run
// on the I/O thread: they must not block. The server runs them on the request's head,
// before its body is read: they must not look at the body.
using Middleware = std::function<bool(const ServerRequest&, ServerResponse&)>;

// Where a route's handler runs.
enum class RunOn {
  kPool,      // it may wait on a BMC or a service: a handler pool thread
  kIoThread,  // it never blocks: on the I/O thread (see ServerResponse::continue_on_pool)
};

class Router;

// Routes registered under a prefix; each runs the group's middlewares in order first.
class RouteGroup {
 public:
  RouteGroup& Use(Middleware middleware);
  RouteGroup& Handle(std::string_view method, std::string_view subpath, Handler handler,
                     RunOn run_on = RunOn::kPool);
  RouteGroup Group(std::string_view subprefix, Middleware middleware = nullptr);

 private:
  friend class Router;
  RouteGroup(Router* router, std::string prefix, std::vector<Middleware> middlewares);
  Router* router_;
  std::string prefix_;
  std::vector<Middleware> middlewares_;
};

// Route table. Build it completely before serving; afterwards it is read-only and safe to
// use from many threads.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Exact method and path. Registering the same pair twice replaces the first handler.
  Router& Handle(std::string_view method, std::string_view path, Handler handler,
                 RunOn run_on = RunOn::kPool);
  RouteGroup Group(std::string_view prefix, Middleware middleware = nullptr);
  // Answers requests that match no route instead of the plain 404 (catch-all servers). It
  // runs on the pool.
  Router& SetNotFound(Handler handler);

  // Runs the route's chain, or answers 404 "404 page not found" (also for a known path
  // with another method). A handler or middleware that throws is answered 500 and the
  // failure is written to standard error. `response` starts out as a default response.
  // Both steps below, on the calling thread.
  void Dispatch(const ServerRequest& request, ServerResponse& response) const;

  // What a request's head alone decides, before any of its body is read: the route, and
  // the middlewares (credentials are checked on the head, so that nobody unauthenticated
  // makes the server read or hold a body). `request` has no body yet.
  struct HeadCheck {
    // The answer is in the response: no route (404), or a middleware stopped the request.
    bool answered = false;
    // A middleware stopped it (or failed): the connection is closed after the answer.
    bool refused = false;
    // A middleware let it through: the route's body may be as large as the server allows.
    // Routes without middleware, and unknown paths, get the smaller open-route budget.
    bool authenticated = false;
  };
  HeadCheck CheckHead(const ServerRequest& request, ServerResponse& response) const;

  // What must not block: lookup, 404, middlewares and a kIoThread handler. Returns the work
  // left for the pool (a kPool handler, or what a handler put in continue_on_pool), or an
  // empty function when the answer is complete. `head_checked`: CheckHead let this request
  // through already, so its middlewares are not run again.
  using PoolWork = std::function<void(const ServerRequest&, ServerResponse&)>;
  PoolWork DispatchOnIoThread(const ServerRequest& request, ServerResponse& response,
                              bool head_checked = false) const;
  // Runs that work with the same recovery as Dispatch (and whatever it leaves in
  // continue_on_pool).
  static void FinishOnPool(const PoolWork& work, const ServerRequest& request,
                           ServerResponse& response);

  // "METHOD path" of every route in registration order (for tests and debugging).
  std::vector<std::string> Routes() const;

 private:
  friend class RouteGroup;
  void Add(std::string_view method, std::string path, std::vector<Middleware> chain,
           Handler handler, RunOn run_on);
  struct Table;
  std::unique_ptr<Table> table_;
};

// Percent-decodes the path part of a request target; *ok is false for a malformed escape.
std::string DecodeRequestPath(std::string_view raw_path, bool* ok);

// The 404 body every server of the agent answers for an unknown route.
inline constexpr std::string_view kNotFoundBody = "404 page not found";

// Told of every answer and of connections opening and closing (the agent's metrics). Calls
// come from the I/O threads, so they must be quick and never block.
class HttpServerObserver {
 public:
  virtual ~HttpServerObserver() = default;
  virtual void OnAnswer(int status, std::chrono::steady_clock::duration latency,
                        std::string_view method, std::string_view path) = 0;
  virtual void OnConnection(bool opened) = 0;
  // The same answer with the peer's "ip:port", for observers that follow connections.
  virtual void OnAnswerTo(std::string_view /*remote*/, int /*status*/, std::string_view /*method*/,
                          std::string_view /*path*/) {}
};

struct HttpServerOptions {
  // Larger request bodies are answered 413 and the connection is closed.
  size_t body_limit = size_t{1024} * 1024;
  // The same for requests no middleware has let through (routes without one, unknown paths):
  // what an unauthenticated client can make the server read. The smaller of the two applies.
  size_t open_body_limit = size_t{1024} * 1024;
  // Larger request heads, and any header or trailer field of 64 KiB or more, are answered
  // 431 and the connection is closed.
  size_t header_limit = size_t{1024} * 1024;
  // TCP connections served at once (0: no cap). A connection accepted beyond it is closed
  // at once, so descriptors stay for everything else the process does. Unix sockets and
  // connections handed over by a handler do not count. Whatever the cap, a TCP connection
  // is closed at once when the process is within its descriptor reserve (see
  // net/http_accept.h): no listener takes the last descriptors.
  size_t max_connections = 0;
  // The kernel's send buffer of each TCP connection (0: the system's, which grows to a few
  // MiB): what a client that does not read leaves queued outside the server's count.
  int send_buffer_bytes = 0;
  // Handler threads at most (0: no bound). Requests beyond wait for one ...
  size_t max_handler_threads = 0;
  // ... this long at most, then are answered 503 "503 Service Unavailable".
  std::chrono::milliseconds handler_queue_timeout{30000};
  // A TLS handshake that takes longer is abandoned.
  std::chrono::milliseconds tls_handshake_timeout{10000};
  // A connection whose first request head has not arrived this long after it was accepted
  // (and its TLS handshake done) is closed without an answer.
  std::chrono::milliseconds header_timeout{60000};
  // A kept-alive connection whose next request head has not arrived this long after the
  // previous answer is closed. A connection taken over by a handler is not subject to it.
  std::chrono::milliseconds idle_timeout{75000};
  // Reading a request's body, and writing an answer, must each end within this.
  std::chrono::milliseconds transfer_timeout{60000};
  // Threads doing socket I/O (never blocked by handlers).
  int io_threads = 2;
  // A handler worker idle this long exits; the pool keeps none when idle.
  std::chrono::milliseconds worker_idle_timeout{30000};
  // One access-log line per request on standard output (see net/access_log.h).
  bool access_log = true;
  // Where those lines go instead of standard output; it must outlive the server.
  std::FILE* access_log_stream = nullptr;
  // Told of answers and connections when set.
  std::shared_ptr<HttpServerObserver> observer = nullptr;
};

class HttpServer {
 public:
  explicit HttpServer(std::shared_ptr<const Router> router, HttpServerOptions options = {});
  // Stops serving, closes every connection and joins every thread; waits for handlers that
  // are still running.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens at once (so errors and the chosen port are known before serving);
  // connections are accepted once Start or Serve runs. "host:port", ":port" (every
  // address), "[::1]:port"; port 0 lets the system choose. May be called several times.
  // Error text like "listen tcp 127.0.0.1:80: bind: permission denied".
  Error ListenTcp(const std::string& host_port);
  // As ListenTcp, serving TLS. Certificate, key and CA problems are reported before any
  // socket is opened.
  Error ListenTcpTls(const std::string& host_port, const TlsSettings& tls);
  // Listens on a Unix stream socket at `path`. The file keeps the permissions the process
  // umask gives it. An existing entry at `path` is an error (remove stale sockets first).
  Error ListenUnix(const std::string& path);

  // Port of the first TCP listener (0 when there is none).
  int port() const;
  // "host:port" each TCP listener is bound to, in listening order.
  std::vector<std::string> addresses() const;

  // Starts accepting on background threads and returns.
  Error Start();
  // Start, then block until Shutdown is called (returns no error) or the server fails
  // (returns that error).
  Error Serve();
  // Stops accepting and closes connections; Serve returns. Callable from any thread,
  // including from a handler; never blocks.
  void Shutdown();
  // The orderly stop before Shutdown: stops accepting, closes the connections that wait for
  // a request, and waits until every request being handled is answered (each connection
  // then closes) or `deadline` passes. True when none is left. Not from a handler.
  bool Drain(std::chrono::steady_clock::time_point deadline);
  // Resets the plain TCP connection whose peer is `remote` ("ip:port", as ServerRequest has
  // it) on its own I/O thread, soon after the call: what was not sent yet is dropped.
  // Callable from any thread; never blocks.
  void CloseConnection(const std::string& remote);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vardel::net
