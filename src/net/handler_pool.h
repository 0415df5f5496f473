#pragma once

// Handing an HTTP server's handler body from an I/O thread to its handler threads (a
// BoundedRunner that never runs a task in its caller), and back.

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/bounded_runner.h"

namespace vardel::net {

namespace pool_detail {
// The completion of one OnPool call and the timer of its wait in the queue.
template <class Handler>
struct QueuedCall {
  template <class Executor>
  QueuedCall(Handler h, const Executor& ex) : done(std::move(h)), timer(ex) {}
  Handler done;
  boost::asio::steady_timer timer;
};
}  // namespace pool_detail

// Runs `fn` on the pool and resumes the awaiting coroutine on its own executor with true.
// When no worker was free and `fn` has not started `queue_timeout` later, it is dropped
// and the coroutine resumes with false.
template <class Fn>
auto OnPool(BoundedRunner& pool, Fn fn, std::chrono::milliseconds queue_timeout) {
  namespace asio = boost::asio;
  return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [&pool, queue_timeout](auto handler, Fn fn) {
        auto ex = asio::get_associated_executor(handler);
        // Completed exactly once: by the task when a worker took it, or by the timer when
        // Cancel removed it from the queue first.
        using Op = pool_detail::QueuedCall<decltype(handler)>;
        auto op = std::make_shared<Op>(std::move(handler), ex);
        // The work guard keeps the I/O threads running until the completion is delivered.
        uint64_t ticket =
            pool.Submit([fn = std::move(fn), op, work = asio::make_work_guard(ex)]() mutable {
              fn();
              asio::post(work.get_executor(), [op = std::move(op)]() mutable {
                op->timer.cancel();
                std::move(op->done)(true);
              });
              work.reset();
            });
        if (ticket == 0) return;
        op->timer.expires_after(queue_timeout);
        op->timer.async_wait([op, &pool, ticket](const boost::system::error_code& ec) {
          if (ec || !pool.Cancel(ticket)) return;  // the task runs and completes
          std::move(op->done)(false);
        });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace vardel::net
