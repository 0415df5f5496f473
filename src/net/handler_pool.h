#pragma once

// Threads for the HTTP server's handler bodies: the pool grows whenever every worker is
// busy, up to a bound, so a slow handler does not delay another while there are threads
// to spare; a worker idle for `idle_timeout` exits. Past the bound, tasks wait in a queue;
// the caller may give up on one that waited too long (Cancel).

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vardel {

class HandlerPool {
 public:
  // `max_threads` 0: no bound.
  explicit HandlerPool(std::chrono::milliseconds idle_timeout, size_t max_threads = 0)
      : idle_timeout_(idle_timeout), max_threads_(max_threads) {}
  ~HandlerPool() { Join(); }
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Returns 0 when a worker takes the task at once; otherwise the task waits for a worker,
  // and the returned ticket lets the caller drop it while it still waits.
  uint64_t Submit(std::function<void()> task);
  // Drops the waiting task; false when a worker has taken it already (it then runs).
  bool Cancel(uint64_t ticket);
  // Runs what is queued, then joins every worker.
  void Join();
  // Worker threads alive now.
  size_t Threads();

 private:
  void Run();
  // Starts a worker; false when none can be made. Caller holds mu_.
  bool Spawn();

  const std::chrono::milliseconds idle_timeout_;
  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<uint64_t, std::function<void()>>> tasks_;
  uint64_t next_ticket_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;
};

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
auto OnPool(HandlerPool& pool, Fn fn, std::chrono::milliseconds queue_timeout) {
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

}  // namespace vardel
