// The connection loop, compiled once for each kind of stream the server accepts.

#include "net/http_connection.h"

#include <cstdio>

#include "net/http_connection_loop.h"

namespace vardel::net::conn {

// Compiles ServeConnection for the TCP, TLS and Unix streams, and defines ReportFailure, which
// that coroutine calls with whatever exception escaped its loop.
void ReportFailure(std::string_view where, const std::exception_ptr& failure) {
  std::string what = "unknown exception";
  try {
    // Only rethrowing gives access to the exception's text, so `failure` must not be null; a type
    // outside std::exception keeps the default text.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  // A string_view need not end in a null byte, so its length is passed as the precision.
  std::fprintf(stderr, "[Recovery] %.*s failed: %s\n", static_cast<int>(where.size()), where.data(),
               what.c_str());
  std::fflush(stderr);
}

// These match the header's extern templates, with Timer left at steady_timer.
template boost::asio::awaitable<void> ServeConnection<TcpStream>(TcpStream&, ConnectionHost&,
                                                                 std::string, bool);
template boost::asio::awaitable<void> ServeConnection<TlsStream>(TlsStream&, ConnectionHost&,
                                                                 std::string, bool);
template boost::asio::awaitable<void> ServeConnection<UnixStream>(UnixStream&, ConnectionHost&,
                                                                  std::string, bool);

}  // namespace vardel::net::conn
