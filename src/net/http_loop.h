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
  // The same, sent once `delay` has passed (the request's time-out counts from then).
  void SubmitAfter(std::chrono::milliseconds delay, HttpRequest request,
                   const HttpClientOptions& options, Done done);
  // Sends the request and waits for the answer. Not from the loop's thread.
  Result<HttpResponse> Do(const HttpRequest& request, const HttpClientOptions& options);
  // Whether the caller runs on the loop's thread (where waiting would wait for itself).
  bool OnLoopThread() const { return loop_id_.load() == std::this_thread::get_id(); }

  // Clients that keep connections in the loop's cache register themselves, so that the cache
  // keeps one idle connection per client.
  void AddUser() { users_.fetch_add(1); }
  void RemoveUser() { users_.fetch_sub(1); }

  // Requests queued or in flight.
  size_t Pending();

 private:
  using Clock = std::chrono::steady_clock;
  struct Job {
    http_detail::ExchangePtr x;
    Done done;
    size_t shard = 0;
    Clock::time_point not_before{};
    std::string peer;  // "scheme://host:port"
    bool first_in_line = false;
    // When a job that waits for a connection fails (its time-out counts from when it
    // reached the loop); first-in-line jobs wait without one.
    Clock::time_point deadline = Clock::time_point::max();
    uint64_t id = 0;  // while it waits with a deadline: its key in `waiting_`
  };
  // What the loop keeps of one peer while it has transfers in flight: at most
  // kMaxHostConnections of them, the rest wait here, first-in-line ones first.
  struct Peer {
    int active = 0;
    std::list<Job> first;
    std::list<Job> waiting;
  };
  // One multi handle and what the loop keeps for it.
  struct Shard {
    HttpLoop* loop = nullptr;
    size_t index = 0;
    void* multi = nullptr;  // CURLM*
    // When libcurl wants to be called for its timers (time-outs, new transfers); none when
    // `timer_set` is false.
    std::chrono::steady_clock::time_point timer_due{};
    bool timer_set = false;
  };
  void run();
  void startLocked();
  void finish(void* easy, int rc);
  void wake() const;
  void addJobs(std::deque<Job>& batch);
  // Starts the job's transfer now (it holds one of its peer's places); false when it could
  // not start (the job has been failed, and its place is the caller's to give back).
  bool startJob(Job job);
  // A transfer of the peer ended: the next waiting job takes its place.
  void releasePeer(const std::string& peer_key);
  // Fails the waiting jobs whose time-out ended; returns when the next one ends.
  Clock::time_point expireWaiting(Clock::time_point now);
  void failJob(Job& job, const std::string& why);
  // libcurl's socket and timer callbacks: which sockets to watch, and when to call it back.
  static int onSocket(void* easy, int fd, int what, void* self, void* socket_data);
  static int onTimer(void* multi, long timeout_ms, void* self);

  std::mutex mu_;
  std::deque<Job> queue_;
  std::multimap<std::chrono::steady_clock::time_point, Job> delayed_;  // by when they are due
  bool stop_ = false;
  bool started_ = false;
  std::thread thread_;
  std::atomic<std::thread::id> loop_id_{};
  std::atomic<long> users_{0};
  std::atomic<size_t> pending_{0};

  // Wakes the loop for new requests and for stopping (an eventfd).
  int wake_fd_ = -1;
  // Touched by the loop's thread only (after construction).
  std::vector<Shard> shards_;  // none when the loop could not be set up
  void* share_ = nullptr;      // CURLSH*
  // Readiness of the sockets libcurl asked to watch: each wake-up costs the sockets that
  // are ready, not every transfer in flight.
  int epoll_fd_ = -1;
  std::map<void*, Job> active_;
  std::unordered_map<std::string, Peer> peers_;
  // The waiting jobs that can expire, by when; an id no longer in `waiting_` has gone on.
  std::multimap<Clock::time_point, uint64_t> expiries_;
  std::unordered_map<uint64_t, std::pair<Peer*, std::list<Job>::iterator>> waiting_;
  uint64_t next_id_ = 0;
  std::vector<void*> idle_handles_;
  long max_connects_ = 0;  // each multi handle's connection cache size
};

// The loop that carries every BMC's Redfish traffic.
HttpLoop& BmcHttpLoop();

}  // namespace vardel::net
