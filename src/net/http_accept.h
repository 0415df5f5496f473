#pragma once

// Taking connections off a listening socket. Includes Asio: only the server core and its
// tests include this header.

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstddef>
#include <utility>

namespace vardel::net {

// Errors that Linux's accept() passes on from one waiting connection that already failed on
// the network: the listener itself is fine, and the next connection can be taken at once.
inline bool IsConnectionAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Accepts the connections already waiting on `acceptor`, which must be in non-blocking
// mode, handing each new socket (made on `make_executor()`) to `on_socket`; stops when the
// queue is empty, at an error (the asynchronous accept that follows reports it) or after
// `limit` attempts. Returns how many were taken. Taking one connection per wake-up would
// leave each of the others waiting behind everything else queued on the I/O threads.
// Descriptors kept free for everything but accepted connections (BMC and control-plane
// clients, tools, files): a sixteenth of the open-file limit, 16 to 256.
inline size_t DescriptorReserve(size_t limit) { return std::clamp<size_t>(limit / 16, 16, 256); }

// Whether a newly accepted descriptor falls within the reserve. Descriptors are handed out
// lowest first, so descriptor number N means at least N others are open.
inline bool InDescriptorReserve(int fd) {
  rlimit limit{};
  if (fd < 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return false;
  }
  const auto cur = static_cast<size_t>(limit.rlim_cur);
  return static_cast<size_t>(fd) + DescriptorReserve(cur) >= cur;
}

template <class Acceptor, class MakeExecutor, class OnSocket>
size_t AcceptPending(Acceptor& acceptor, MakeExecutor make_executor, OnSocket on_socket,
                     size_t limit) {
  size_t taken = 0;
  for (size_t attempt = 0; attempt < limit; ++attempt) {
    typename Acceptor::protocol_type::socket socket(make_executor());
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (IsConnectionAcceptError(ec)) continue;  // gone before we took it
    if (ec) break;
    ++taken;
    on_socket(std::move(socket));
  }
  return taken;
}

}  // namespace vardel::net
