#pragma once

// Many HTTP(S) requests in flight on one thread: libcurl's multi interface driven by one
// event-loop thread. All requests share the loop's connection cache (keep-alive connections
// are reused across requests to the same peer) and its TLS session and DNS caches, so a
// scan of thousands of BMCs costs no thread per BMC and about one connection each.
//
// Callers either submit a request with a completion (run on the loop's thread, which it must
// never block) or wait for the answer (`Do`), which keeps the blocking contract of HttpClient.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "net/http_client.h"
#include "net/http_exchange.h"

namespace vardel {

class HttpLoop {
 public:
  using Done = std::function<void(Result<HttpResponse>)>;

  HttpLoop();
  // Fails what is still queued or in flight ("event loop stopped") and joins the thread.
  ~HttpLoop();
  HttpLoop(const HttpLoop&) = delete;
  HttpLoop& operator=(const HttpLoop&) = delete;

  // Queues the request. `done` runs once, on the loop's thread (or in the caller when the
  // request fails before it is queued); it must not block.
  void Submit(HttpRequest request, const HttpClientOptions& options, Done done);
  // Sends the request and waits for the answer. Not from the loop's thread.
  Result<HttpResponse> Do(const HttpRequest& request, const HttpClientOptions& options);

  // Clients that keep connections in the loop's cache register themselves, so that the cache
  // keeps one idle connection per client.
  void AddUser() { users_.fetch_add(1); }
  void RemoveUser() { users_.fetch_sub(1); }

  // Requests queued or in flight.
  size_t Pending();

 private:
  struct Job {
    http_detail::ExchangePtr x;
    Done done;
  };
  void run();
  void startLocked();
  void finish(void* easy, int rc);

  std::mutex mu_;
  std::deque<Job> queue_;
  bool stop_ = false;
  bool started_ = false;
  std::thread thread_;
  std::atomic<std::thread::id> loop_id_{};
  std::atomic<long> users_{0};
  std::atomic<size_t> pending_{0};

  // Touched by the loop's thread only (after construction).
  void* multi_ = nullptr;  // CURLM*
  void* share_ = nullptr;  // CURLSH*
  std::map<void*, Job> active_;
  std::vector<void*> idle_handles_;
  long max_connects_ = 0;
};

// The loop that carries every BMC's Redfish traffic.
HttpLoop& BmcHttpLoop();

}  // namespace vardel
