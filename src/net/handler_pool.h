#pragma once

// Threads for the HTTP server's handler bodies: the pool grows whenever every worker is
// busy, so a slow handler never delays another; a worker idle for `idle_timeout` exits.

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vardel {

class HandlerPool {
 public:
  explicit HandlerPool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}
  ~HandlerPool() { Join(); }
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void Submit(std::function<void()> task);
  // Runs what is queued, then joins every worker.
  void Join();

 private:
  void Run();

  const std::chrono::milliseconds idle_timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;
};

// Runs `fn` on the pool and resumes the awaiting coroutine on its own executor.
template <class Fn>
auto OnPool(HandlerPool& pool, Fn fn) {
  namespace asio = boost::asio;
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&pool](auto handler, Fn fn) {
        auto ex = asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        // The work guard keeps the I/O threads running until the completion is delivered.
        pool.Submit(
            [fn = std::move(fn), h = std::move(h), work = asio::make_work_guard(ex)]() mutable {
              fn();
              asio::post(work.get_executor(), [h = std::move(h)]() mutable { std::move (*h)(); });
              work.reset();
            });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace vardel
