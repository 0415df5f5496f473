#pragma once

// The I/O side the simulated servers share: one io_context run by a few threads until Stop,
// and the loopback listeners accepting on it.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vardel::fleetsim {

class IoRunner {
 public:
  IoRunner() = default;
  ~IoRunner() { Stop(); }
  IoRunner(const IoRunner&) = delete;
  IoRunner& operator=(const IoRunner&) = delete;

  boost::asio::io_context& io() { return io_; }

  // Runs the io_context on `threads` threads (at least one).
  void Start(int threads) {
    for (int i = 0; i < std::max(threads, 1); ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // Listens on 127.0.0.1 with a port the system picks and runs `accept(acceptor)` (an
  // awaitable) there; the acceptor stays the runner's. Once stopped, fails with
  // `stopped_error`.
  template <class Accept>
  Result<int> Listen(const std::string& stopped_error, Accept accept) {
    using tcp = boost::asio::ip::tcp;
    auto acceptor = std::make_unique<tcp::acceptor>(io_);
    boost::system::error_code ec;
    tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) return {0, Error("listen tcp 127.0.0.1:0: " + ec.message())};
    const int port = acceptor->local_endpoint(ec).port();
    if (ec) return {0, Error("listen tcp 127.0.0.1:0: " + ec.message())};

    std::lock_guard lock(mu_);
    if (stopped_) return {0, Error(stopped_error)};
    tcp::acceptor& ref = *acceptor;
    acceptors_.push_back(std::move(acceptor));
    boost::asio::co_spawn(io_, accept(ref), boost::asio::detached);
    return {port, Error()};
  }

  // Ends every listener and connection and joins the threads. Idempotent.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    // Acceptors belong to the io_context's services: they go before it does. Suspended
    // connection coroutines are destroyed with the io_context.
    acceptors_.clear();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::mutex mu_;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;  // before io_ goes
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace vardel::fleetsim
