#pragma once

// Many HTTP(S) requests in flight on one thread: libcurl's multi interface driven by one
// event-loop thread. Keep-alive connections are reused across requests to the same peer,
// so a scan of thousands of BMCs costs no thread per BMC and about one connection each.
//
// The peers are spread over several multi handles by host and port (a peer always lands on
// the same one, so its connections are found again). libcurl walks a multi's whole
// connection and DNS caches each time a transfer ends; with every BMC on one multi a scan
// cost time in the square of the fleet's size.
//
// The multi handles are spread in turn over the loop's threads (`threads`, at least one):
// a peer's connections, its two-connection ceiling and its queue stay on one thread, and
// the handshakes of a fleet's first inventory use the cores the agent is given.
//
// Callers either submit a request with a completion (run on the loop's thread, which it must
// never block) or wait for the answer (`Do`), which keeps the blocking contract of HttpClient.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/http_client.h"
#include "net/http_exchange.h"

namespace vardel::net {

// Loop threads by default: two where the host has two hardware threads, else one. A TLS
// handshake costs the client a millisecond of CPU or more, and a fleet's first inventory
// makes thousands of them.
size_t DefaultLoopThreads();

class HttpLoop {
 public:
  using Done = std::function<void(Result<HttpResponse>)>;

  explicit HttpLoop(size_t threads = DefaultLoopThreads());
  // Fails what is still queued or in flight ("event loop stopped") and joins the threads.
  ~HttpLoop();
  HttpLoop(const HttpLoop&) = delete;
  HttpLoop& operator=(const HttpLoop&) = delete;

  // Queues the request. `done` runs once, on the loop's thread (or in the caller when the
  // request fails before it is queued); it must not block.
  void Submit(HttpRequest request, const HttpClientOptions& options, Done done);
  // The same, sent once `delay` has passed (the request's time-out counts from then).
  void SubmitAfter(std::chrono::milliseconds delay, HttpRequest request,
                   const HttpClientOptions& options, Done done);
  // Sends the request and waits for the answer. Not from the loop's thread.
  Result<HttpResponse> Do(const HttpRequest& request, const HttpClientOptions& options);
  // Whether the caller runs on one of the loop's threads (where waiting could wait for
  // itself).
  bool OnLoopThread() const;
  size_t Threads() const { return lanes_.size(); }

  // Clients that keep connections in the loop's cache register themselves, so that the cache
  // keeps one idle connection per client.
  void AddUser() { users_.fetch_add(1); }
  void RemoveUser() { users_.fetch_sub(1); }

  // Requests queued or in flight.
  size_t Pending();

 private:
  // One thread's share of the loop: its multi handles, sockets, peers and queue.
  struct Lane;
  Lane& laneOf(size_t shard);
  // Starts every lane's thread at the first request, all together; false when one cannot.
  bool startLanes();

  std::vector<std::unique_ptr<Lane>> lanes_;  // none when the loop could not be set up
  std::atomic<long> users_{0};
  std::mutex start_mu_;
  std::atomic<bool> started_{false};
};

class BmcTransport;

// What carries every BMC's Redfish traffic: the BMC transport (BmcTransport), or libcurl's
// loop where VARDEL_BMC_TRANSPORT=curl says so, with DefaultLoopThreads() threads or as many
// as VARDEL_BMC_LOOP_THREADS says (1 to 16). A request to a Unix-domain socket always goes
// through libcurl.
class BmcLoop {
 public:
  using Done = HttpLoop::Done;
  BmcLoop(size_t threads, bool use_curl);
  ~BmcLoop();
  BmcLoop(const BmcLoop&) = delete;
  BmcLoop& operator=(const BmcLoop&) = delete;

  void Submit(HttpRequest request, const HttpClientOptions& options, Done done);
  void SubmitAfter(std::chrono::milliseconds delay, HttpRequest request,
                   const HttpClientOptions& options, Done done);
  Result<HttpResponse> Do(const HttpRequest& request, const HttpClientOptions& options);
  bool OnLoopThread() const;
  void AddUser();
  void RemoveUser();
  size_t Pending();
  // Whether libcurl carries the BMC traffic.
  bool UsesCurl() const { return use_curl_; }

 private:
  HttpLoop& curl();

  const size_t threads_;
  const bool use_curl_;
  std::unique_ptr<BmcTransport> beast_;
  std::once_flag curl_once_;
  std::unique_ptr<HttpLoop> curl_;
  std::atomic<HttpLoop*> curl_ready_{nullptr};
};

BmcLoop& BmcHttpLoop();

}  // namespace vardel::net
