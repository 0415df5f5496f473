/*
 * Runs HTTP requests to BMCs on a few single-threaded event loops, called lanes, and hands each
 * answer to a completion. SubmitAfter turns a request into a Job, picks the lane from a hash of
 * the peer's canonical address and queues it there; the lane admits it, finds it a connection,
 * runs the exchange as a coroutine and in finish passes the freed places on. As a peer belongs to
 * one lane, its counters, queues and idle connections are touched without locks; the hand-over and
 * the stop share a mutex. The destructor stops all lanes first and joins them after.
 */
#include "net/bmc_transport.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <exception>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "net/bmc_connection.h"
#include "net/bmc_wire.h"
#include "net/peer_key.h"

namespace vardel::net {

namespace asio = boost::asio;
using bmc_detail::Clock;
using bmc_detail::Connection;

namespace {

constexpr const char* kWaitedTooLong = "timed out waiting for a connection to the peer";
constexpr const char* kStopped = "event loop stopped";
// How often a lane closes the idle connections that are past kIdleMax.
constexpr std::chrono::seconds kSweepEvery{30};

std::string MethodWord(const std::string& method) {
  std::string w;
  for (size_t i = 0; i < method.size(); ++i) {
    const auto u = static_cast<unsigned char>(method[i]);
    w += static_cast<char>(i == 0 ? std::toupper(u) : std::tolower(u));
  }
  return w;
}

// Which TLS setting a request is sent with: a kept connection serves only requests of its own.
uint64_t TlsSetting(const HttpClientOptions& o) {
  std::hash<std::string_view> h;
  uint64_t v = o.verify_peer ? 1 : 2;
  for (const std::string* part :
       {&o.ca_file, &o.cipher_list, &o.tls13_ciphers, &o.signature_algorithms}) {
    // Multiplying before the xor makes the order count, so the same text in ca_file or in
    // cipher_list normally gives different values.
    v = v * 1000003 ^ h(*part);
  }
  return v;
}

void Complete(const BmcTransport::Done& done, Result<HttpResponse> result) {
  try {
    done(std::move(result));
  } catch (...) {
    // A completion that throws must not end the loop's thread; it has had its answer.
  }
}

}  // namespace

// One event loop with its thread and the state of the peers hashed to it. Once accepted, a job
// waits on a delay timer, in backlog_ or in a peer's queue, or runs as a coroutine; pending_
// counts it from Queue until fail or finish answers it.
struct BmcTransport::Lane {
  struct Job {
    HttpRequest request;
    HttpClientOptions options;
    BmcTarget target;
    std::string prefix;
    std::string peer;
    Done done;
    Clock::time_point deadline = Clock::time_point::max();
    uint64_t tls_setting = 0;  // TlsSetting(options)
    // While it waits for one of its peer's connections.
    std::optional<asio::steady_timer> wait_timer;
    // Set only while the job stands in a peer's queue; `at` is then its own position there. Null
    // tells the wait timer that the job has already been taken or answered.
    std::list<std::shared_ptr<Job>>* queue = nullptr;
    std::list<std::shared_ptr<Job>>::iterator at;
  };
  using JobPtr = std::shared_ptr<Job>;
  // The setting number is a hash and could collide, so the verify flag and the CA file are
  // compared outright as well.
  static bool SameTls(const Connection& conn, const Job& job) {
    return conn.tls_setting == job.tls_setting && conn.verified == job.options.verify_peer &&
           conn.ca_file == job.options.ca_file;
  }
  // `active` counts the requests holding one of the peer's places, taken before start and given
  // back in finish. Jobs in `first` are served before those in `waiting`. As peers_ is an
  // unordered_map, a Peer keeps its address when others are added, which Job::queue relies on.
  struct Peer {
    int active = 0;
    std::vector<std::shared_ptr<Connection>> idle;  // newest last
    std::list<JobPtr> first;
    std::list<JobPtr> waiting;
  };

  explicit Lane(size_t max_in_flight)
      : max_in_flight_(max_in_flight), work_(asio::make_work_guard(io_)), sweep_(io_) {}

  bool Start() {
    try {
      thread_ = std::thread([this] {
        // OpenSSL writes with write(2): a peer gone away must be an error, not the end of
        // the process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        loop_id_.store(std::this_thread::get_id());
        sweepLater();
        for (;;) {
          try {
            // run() comes back normally when no work is left or the loop was stopped; after an
            // exception it may be called again without restart().
            io_.run();
            break;
          } catch (...) {
            // A handler that throws is its own failure; the loop goes on for the others.
          }
        }
      });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Refuses new jobs, fails the waiting ones and ends the exchanges in flight.
  void Stop() {
    std::lock_guard<std::mutex> lock(queue_mu_);
    stopped_.store(true);
    // Whatever was handed over before runs before this, and is answered by it.
    asio::post(io_, [this] {
      stopping_ = true;
      sweep_.cancel();
      for (const auto& timer : delayed_) timer->cancel();
      std::deque<JobPtr> backlog;
      backlog.swap(backlog_);
      for (JobPtr& job : backlog) fail(*job, kStopped);
      for (auto& [key, peer] : peers_) {
        peer.idle.clear();
        for (auto* list : {&peer.first, &peer.waiting}) {
          std::list<JobPtr> jobs;
          jobs.swap(*list);
          for (JobPtr& job : jobs) {
            if (job->wait_timer) job->wait_timer->cancel();
            job->queue = nullptr;
            fail(*job, kStopped);
          }
        }
      }
      for (const auto& conn : busy_) conn->Abort();
    });
    // Dropping the guard lets run() return once the cancelled timers and aborted exchanges have
    // finished.
    work_.reset();
  }
  void Join() {
    if (thread_.joinable()) {
      thread_.join();
    } else {
      // Never started: what was handed over still gets its answer.
      io_.restart();
      io_.run();
    }
  }

  // Takes a job from any thread. Counting and posting happen under the mutex, so a job accepted
  // here reaches the loop ahead of Stop's handler; false means that the caller still owes the
  // answer.
  bool Queue(JobPtr job, std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(queue_mu_);
    if (stopped_.load()) return false;
    pending_.fetch_add(1);
    if (delay.count() <= 0) {
      asio::post(io_, [this, job = std::move(job)]() mutable { admit(std::move(job)); });
      return true;
    }
    asio::post(io_, [this, job = std::move(job), delay]() mutable {
      if (stopping_) return fail(*job, kStopped);
      auto timer = std::make_shared<asio::steady_timer>(io_, delay);
      delayed_.insert(timer);
      timer->async_wait([this, job = std::move(job), timer](boost::system::error_code ec) mutable {
        delayed_.erase(timer);
        if (ec || stopping_) return fail(*job, kStopped);
        admit(std::move(job));
      });
    });
    return true;
  }

  void fail(Job& job, const std::string& why, ErrorKind kind = ErrorKind::kOther) {
    // The count drops before the completion runs, so a completion that reads Pending does not see
    // its own request.
    pending_.fetch_sub(1);
    Complete(job.done, {{}, Error::Of(kind, job.prefix + why)});
  }

  void admit(JobPtr job) {
    if (stopping_) return fail(*job, kStopped);
    // An order's time-out starts when it has a connection; the others' when they reach the
    // loop, so that waiting in line counts.
    if (!job->options.first_in_line && job->options.timeout.count() > 0) {
      job->deadline = Clock::now() + job->options.timeout;
    }
    // running_ counts exchanges, not jobs lined up at a peer, so a busy peer's line does not use
    // up the lane. Jobs in backlog_ have no timer; a deadline that passes there is noticed when a
    // place frees up and the job moves on.
    if (running_ >= max_in_flight_) {
      backlog_.push_back(std::move(job));
      return;
    }
    toPeer(std::move(job));
  }

  // Starts the job if the peer has a place, else lines it up. An ordinary job with a deadline also
  // gets a timer that takes it out of the line; one marked first_in_line has no deadline yet and
  // waits as long as it takes.
  void toPeer(JobPtr job) {
    Peer& peer = peers_[job->peer];
    if (peer.active < kMaxPeerConnections) {
      ++peer.active;
      return start(peer, std::move(job));
    }
    auto& list = job->options.first_in_line ? peer.first : peer.waiting;
    list.push_back(job);
    job->queue = &list;
    job->at = std::prev(list.end());
    if (job->options.first_in_line || job->deadline == Clock::time_point::max()) return;
    job->wait_timer.emplace(io_, job->deadline);
    // The handler holds a weak pointer, because the job owns the timer and a shared one would keep
    // both alive through each other. A timer that had already expired when next cancelled it still
    // arrives without an error, which the null queue catches.
    job->wait_timer->async_wait(
        [this, weak = std::weak_ptr<Job>(job)](boost::system::error_code ec) {
          auto waiting = weak.lock();
          if (ec || !waiting || waiting->queue == nullptr) return;
          waiting->queue->erase(waiting->at);
          waiting->queue = nullptr;
          fail(*waiting, kWaitedTooLong, ErrorKind::kTimeout);
          dropIfUnused(waiting->peer);
        });
  }

  // The peer's idle connection to use, or a new one.
  std::shared_ptr<Connection> connectionFor(Peer& peer, const Job& job) {
    const auto now = Clock::now();
    // Tries the newest first and drops whatever does not fit on the way, so a fresh_connect
    // request empties the idle list.
    while (!peer.idle.empty()) {
      std::shared_ptr<Connection> conn = std::move(peer.idle.back());
      peer.idle.pop_back();
      if (job.request.fresh_connect || now - conn->idle_since > kIdleMax || !conn->Usable()) {
        continue;
      }
      if (!SameTls(*conn, job)) continue;
      return conn;
    }
    return newConnection(job);
  }

  void start(Peer& peer, JobPtr job) {
    ++running_;
    std::shared_ptr<Connection> conn = connectionFor(peer, *job);
    // Only now does the clock start for a first_in_line job: with a 5 s timeout and 20 s spent in
    // line, it still has the full 5 s for its exchange.
    if (job->deadline == Clock::time_point::max() && job->options.timeout.count() > 0) {
      job->deadline = Clock::now() + job->options.timeout;
    }
    busy_.insert(conn);
    asio::co_spawn(io_, run(std::move(job), std::move(conn)), [](const std::exception_ptr&) {});
  }

  std::shared_ptr<Connection> newConnection(const Job& job) {
    auto conn = std::make_shared<Connection>(io_);
    conn->tls_setting = job.tls_setting;
    conn->verified = job.options.verify_peer;
    conn->ca_file = job.options.ca_file;
    return conn;
  }

  asio::awaitable<void> run(JobPtr job, std::shared_ptr<Connection> conn) {
    bmc_detail::Outcome out;
    try {
      // With a 5 s timeout counted from admit, a job that spent 6 s in backlog_ and then gets a
      // place ends here with nothing sent.
      if (job->deadline != Clock::time_point::max() && job->deadline <= Clock::now()) {
        out.result.err = Error::Of(ErrorKind::kTimeout, job->prefix + kWaitedTooLong);
      } else {
        const bool reused = conn->Connected();
        out = co_await bmc_detail::RunExchange(conn, job->request, job->target, job->options,
                                               job->prefix, job->deadline);
        // A kept connection the BMC had closed (or closes as the request arrives): nothing
        // came back, so the request goes once more on a new connection, as libcurl did.
        if (reused && out.result.err && out.result.value.connection_lost && !stopping_) {
          busy_.erase(conn);
          conn = newConnection(*job);
          busy_.insert(conn);
          out = co_await bmc_detail::RunExchange(conn, job->request, job->target, job->options,
                                                 job->prefix, job->deadline);
        }
      }
    } catch (const std::bad_alloc&) {
      out = {};
      out.result.err = Error::OutOfResources(job->prefix + "out of memory");
    } catch (const std::exception& e) {
      out = {};
      out.result.err = Error(job->prefix + e.what());
    }
    finish(std::move(job), std::move(conn), std::move(out));
  }

  void finish(JobPtr job, std::shared_ptr<Connection> conn, bmc_detail::Outcome out) {
    busy_.erase(conn);
    --running_;
    const std::string key = job->peer;
    Peer& peer = peers_[key];
    --peer.active;
    if (out.reusable && !stopping_) {
      conn->idle_since = Clock::now();
      peer.idle.push_back(std::move(conn));
      // The connections kept, busy or idle, stay within the peer's ceiling.
      const size_t room = static_cast<size_t>(kMaxPeerConnections - std::max(peer.active, 0));
      if (peer.idle.size() > room) peer.idle.erase(peer.idle.begin());
    }
    conn.reset();
    job->request = {};
    pending_.fetch_sub(1);
    Complete(job->done, std::move(out.result));
    job.reset();
    next(key);
  }

  // A place of the peer, and of the lane, came free: the next waiting ones take them.
  void next(const std::string& key) {
    // The freed place goes to the peer's own line first; the backlog gets what running_ then
    // leaves.
    if (auto it = peers_.find(key); it != peers_.end()) {
      Peer& peer = it->second;
      while (peer.active < kMaxPeerConnections && (!peer.first.empty() || !peer.waiting.empty())) {
        auto& from = !peer.first.empty() ? peer.first : peer.waiting;
        JobPtr job = std::move(from.front());
        from.pop_front();
        job->queue = nullptr;
        if (job->wait_timer) job->wait_timer->cancel();
        ++peer.active;
        start(peer, std::move(job));
      }
    }
    dropIfUnused(key);
    while (running_ < max_in_flight_ && !backlog_.empty()) {
      JobPtr job = std::move(backlog_.front());
      backlog_.pop_front();
      toPeer(std::move(job));
    }
  }

  void dropIfUnused(const std::string& key) {
    auto it = peers_.find(key);
    if (it == peers_.end()) return;
    const Peer& peer = it->second;
    if (peer.active == 0 && peer.idle.empty() && peer.first.empty() && peer.waiting.empty()) {
      peers_.erase(it);
    }
  }

  void sweepLater() {
    sweep_.expires_after(kSweepEvery);
    // The handler arms the next sweep itself. Returning on a cancel breaks that chain, without
    // which run() would not end after Stop.
    sweep_.async_wait([this](boost::system::error_code ec) {
      if (ec || stopping_) return;
      const auto now = Clock::now();
      std::vector<std::string> unused;
      for (auto& [key, peer] : peers_) {
        std::erase_if(peer.idle, [&](const std::shared_ptr<Connection>& conn) {
          return now - conn->idle_since > kIdleMax || !conn->Usable();
        });
        if (peer.active == 0 && peer.idle.empty() && peer.first.empty() && peer.waiting.empty()) {
          unused.push_back(key);
        }
      }
      for (const auto& key : unused) peers_.erase(key);
      sweepLater();
    });
  }

  asio::io_context io_{1};
  const size_t max_in_flight_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::atomic<std::thread::id> loop_id_{};
  std::atomic<size_t> pending_{0};
  std::mutex queue_mu_;  // orders hand-overs before the stop
  std::atomic<bool> stopped_{false};
  // Touched on the lane's thread only.
  bool stopping_ = false;
  size_t running_ = 0;
  std::deque<JobPtr> backlog_;
  std::unordered_map<std::string, Peer> peers_;
  std::set<std::shared_ptr<Connection>> busy_;
  std::set<std::shared_ptr<asio::steady_timer>> delayed_;
  asio::steady_timer sweep_;
};

BmcTransport::BmcTransport(size_t threads) {
  threads = std::clamp<size_t>(threads, 1, 16);
  for (size_t i = 0; i < threads; ++i) {
    lanes_.push_back(std::make_unique<Lane>(std::max<size_t>(1, kMaxInFlight / threads)));
  }
}

BmcTransport::~BmcTransport() {
  // Every lane refuses new requests before any is joined: a completion on one lane may
  // still submit to another.
  for (auto& lane : lanes_) {
    try {
      lane->Stop();
    } catch (...) {
      // Out of memory for the stop's own work: the lane ends without answering the rest.
      lane->io_.stop();
    }
  }
  for (auto& lane : lanes_) {
    try {
      lane->Join();
    } catch (...) {
      lane->io_.stop();
      if (lane->thread_.joinable()) lane->thread_.join();
    }
  }
  // Only after the last join, since until then a completion could still index lanes_ to submit
  // another request.
  lanes_.clear();
}

// Threads start with the first valid request. started_ is set after the last lane has its thread,
// so the unlocked fast path means that all were started; the second check serves callers that
// waited for the mutex.
bool BmcTransport::startLanes() {
  if (started_.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> lock(start_mu_);
  if (started_.load()) return true;
  for (auto& lane : lanes_) {
    if (!lane->Start()) return false;
  }
  started_.store(true, std::memory_order_release);
  return true;
}

bool BmcTransport::OnLoopThread() const {
  const auto self = std::this_thread::get_id();
  return std::ranges::any_of(lanes_,
                             [self](const auto& lane) { return lane->loop_id_.load() == self; });
}

size_t BmcTransport::Pending() const {
  size_t n = 0;
  for (const auto& lane : lanes_) n += lane->pending_.load();
  return n;
}

size_t BmcTransport::OpenConnections() { return Connection::Open(); }

void BmcTransport::Submit(HttpRequest request, const HttpClientOptions& options, Done done) {
  SubmitAfter(std::chrono::milliseconds(0), std::move(request), options, std::move(done));
}

void BmcTransport::SubmitAfter(std::chrono::milliseconds delay, HttpRequest request,
                               const HttpClientOptions& options, Done done) {
  auto job = std::make_shared<Lane::Job>();
  // Every spelling of one address is one peer ("127.1", "[::ffff:127.0.0.1]", ...).
  request.url = CanonicalUrl(request.url);
  job->prefix = MethodWord(request.method) + " \"" + request.url + "\": ";
  auto target = ParseBmcTarget(request.url);
  if (target.err) {
    // Up to the hand-over, a failure is answered on the caller's own thread, before this method
    // returns.
    done({{}, Error::Of(target.err.kind(), job->prefix + target.err.message())});
    return;
  }
  if (!startLanes()) {
    done({{}, Error::OutOfResources(job->prefix + "cannot start event loop")});
    return;
  }
  job->peer = CanonicalPeer(request.url);
  job->target = std::move(target.value);
  job->request = std::move(request);
  job->options = options;
  if (job->target.https) job->tls_setting = TlsSetting(options);
  job->done = std::move(done);
  Lane& lane = *lanes_[std::hash<std::string>{}(job->peer) % lanes_.size()];
  // Queue gets a copy of the pointer, so `done` is still at hand here if the lane has stopped.
  if (!lane.Queue(job, delay)) job->done({{}, Error(job->prefix + kStopped)});
}

Result<HttpResponse> BmcTransport::Do(const HttpRequest& request,
                                      const HttpClientOptions& options) {
  // Refused on every lane's thread, not just that of the request's peer: two lanes each waiting
  // for the other would never finish.
  if (OnLoopThread()) {
    // Waiting here would wait for itself.
    return {{}, Error("HTTP request made on the event loop's own thread")};
  }
  // Shared with the completion, so the promise outlives set_value even when get() returns and this
  // frame ends first.
  auto promise = std::make_shared<std::promise<Result<HttpResponse>>>();
  std::future<Result<HttpResponse>> answer = promise->get_future();
  Submit(request, options, [promise](Result<HttpResponse> r) { promise->set_value(std::move(r)); });
  return answer.get();
}

}  // namespace vardel::net
