#pragma once

// One thread of the HTTP event loop (HttpLoop): the multi handles of its share of the peers,
// the sockets they watch, the requests waiting for one of a peer's connections and the
// queue other threads hand requests over through. Internal to src/net.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/http_exchange.h"
#include "net/http_loop.h"

namespace vardel::net {

struct HttpLoop::Lane {
  using Clock = std::chrono::steady_clock;
  struct Job {
    http_detail::ExchangePtr x;
    Done done;
    size_t shard = 0;  // of this lane's
    Clock::time_point not_before{};
    std::string peer;  // "scheme://host:port"
    bool first_in_line = false;
    // When a job that waits for a connection fails (its time-out counts from when it
    // reached the loop); first-in-line jobs wait without one.
    Clock::time_point deadline = Clock::time_point::max();
    uint64_t id = 0;  // while it waits with a deadline: its key in `waiting_`
  };
  // What the lane keeps of one peer while it has transfers in flight: at most
  // kMaxHostConnections of them, the rest wait here, first-in-line ones first.
  struct Peer {
    int active = 0;
    std::list<Job> first;
    std::list<Job> waiting;
  };
  // One multi handle and what the lane keeps for it.
  struct Shard {
    Lane* lane = nullptr;
    size_t index = 0;
    void* multi = nullptr;  // CURLM*
    // When libcurl wants to be called for its timers (time-outs, new transfers); none when
    // `timer_set` is false.
    Clock::time_point timer_due{};
    bool timer_set = false;
  };

  // `users` is the loop's count of clients; `max_in_flight` this lane's share of the bound.
  Lane(const std::atomic<long>* users, size_t shards, size_t max_in_flight);
  // The thread must have been joined (Stop, then Join).
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  bool ok() const { return !shards_.empty(); }

  // Starts the thread; false when it cannot.
  bool Start();
  // Queues the job (due after `delay`); false, leaving the job as it was, once the lane has
  // stopped.
  bool Queue(Job& job, std::chrono::milliseconds delay);
  // Refuses new jobs and tells the thread to end; what was queued is failed in Join.
  void Stop();
  void Join();

  void run();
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
  static int onClose(void* self, int fd);

  const std::atomic<long>* users_;
  const size_t max_in_flight_;
  std::mutex mu_;
  std::deque<Job> queue_;
  std::multimap<Clock::time_point, Job> delayed_;  // by when they are due
  bool stop_ = false;
  bool started_ = false;
  std::thread thread_;
  std::atomic<std::thread::id> loop_id_{};
  std::atomic<size_t> pending_{0};

  // Wakes the lane for new requests and for stopping (an eventfd).
  int wake_fd_ = -1;
  // Set once the eventfd was written for jobs the lane has not taken yet.
  std::atomic<bool> woken_{false};
  // Touched by the lane's thread only (after construction).
  std::vector<Shard> shards_;  // none when the lane could not be set up
  void* share_ = nullptr;      // CURLSH*
  // Readiness of the sockets libcurl asked to watch: each wake-up costs the sockets that
  // are ready, not every transfer in flight.
  int epoll_fd_ = -1;
  // The sockets in the epoll set, by descriptor: what for, and whether libcurl watches
  // them now (an idle keep-alive connection's stays in the set between transfers).
  struct Watched {
    uint64_t tag = 0;
    uint32_t events = 0;
    bool by_curl = false;
  };
  std::unordered_map<int, Watched> watched_;
  std::map<void*, Job> active_;
  std::unordered_map<std::string, Peer> peers_;
  // The waiting jobs that can expire, by when; an id no longer in `waiting_` has gone on.
  std::multimap<Clock::time_point, uint64_t> expiries_;
  std::unordered_map<uint64_t, std::pair<Peer*, std::list<Job>::iterator>> waiting_;
  uint64_t next_id_ = 0;
  std::vector<void*> idle_handles_;
  long max_connects_ = 0;  // each multi handle's connection cache size
};

}  // namespace vardel::net
