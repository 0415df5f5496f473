#include "net/http_loop_lane.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <future>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/process.h"

namespace vardel::net {

namespace {

// Idle easy handles kept for reuse; beyond this they are freed.
constexpr size_t kMaxIdleHandles = 64;
// Receive buffer per transfer: BMC answers are small JSON documents.
constexpr long kReceiveBufferBytes = long{8} * 1024;
// Send buffer (libcurl's smallest): request bodies are small JSON documents.
constexpr long kUploadBufferBytes = long{16} * 1024;
// The connection cache never shrinks below this.
constexpr long kMinConnections = 64;
// How long the loop sleeps at most when nothing happens (libcurl's own timers wake it
// sooner).
constexpr int kPollMs = 1000;
// Readiness events taken per wake-up.
constexpr int kMaxEvents = 256;
// Connections to one peer (host and port) at most, in use and idle together, for every user
// of the loop at once: BMCs keep few connection slots, refuse connections beyond them, and
// a burst of requests to one BMC must not leave a crowd of idle connections behind. The
// loop itself keeps as many transfers to one peer in flight at most; the others wait in the
// loop, where first-in-line requests go ahead of the rest.
constexpr long kMaxHostConnections = 2;
// Why a request that waited for one of its peer's connections past its time-out failed.
constexpr const char* kWaitedTooLong = "timed out waiting for a connection to the peer";
// epoll's tag for the wake-up descriptor; the others carry their shard and descriptor.
constexpr uint64_t kWakeTag = ~uint64_t{0};

uint64_t SocketTag(size_t shard, int fd) {
  return (uint64_t{shard} << 32U) | static_cast<uint32_t>(fd);
}

CURLM* Multi(void* p) { return static_cast<CURLM*>(p); }

// A completion must not end the loop: whatever it throws stays here.
void Complete(HttpLoop::Done& done, Result<HttpResponse> result) {
  try {
    done(std::move(result));
  } catch (...) {
  }
}

}  // namespace

HttpLoop::Lane::Lane(const std::atomic<long>* users, size_t shards, size_t max_in_flight)
    : users_(users), max_in_flight_(max_in_flight) {
  http_detail::GlobalInit();
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (wake_fd_ >= 0 && epoll_fd_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) == 0) shards_.resize(shards);
  }
  // The callbacks keep pointers to the shards: the vector is never resized after this.
  for (size_t i = 0; i < shards_.size(); ++i) {
    Shard& shard = shards_[i];
    shard.lane = this;
    shard.index = i;
    shard.multi = curl_multi_init();
    if (shard.multi == nullptr) {
      for (Shard& made : shards_) {
        if (made.multi != nullptr) curl_multi_cleanup(Multi(made.multi));
      }
      shards_.clear();
      break;
    }
    CURLM* multi = Multi(shard.multi);
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Lane::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &shard);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Lane::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &shard);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxHostConnections);
  }
  MarkDescriptorsCloseOnExec();
  share_ = curl_share_init();
  if (share_ != nullptr) {
    // Only the loop's thread uses the share, so it needs no lock callbacks. DNS answers stay
    // in each multi's own cache, which is walked whenever a transfer ends.
    curl_share_setopt(static_cast<CURLSH*>(share_), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

HttpLoop::Lane::~Lane() {
  // The thread has failed and removed every transfer in flight.
  for (void* h : idle_handles_) curl_easy_cleanup(static_cast<CURL*>(h));
  for (Shard& shard : shards_) curl_multi_cleanup(Multi(shard.multi));
  if (share_ != nullptr) curl_share_cleanup(static_cast<CURLSH*>(share_));
  if (epoll_fd_ >= 0) close(epoll_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

void HttpLoop::Lane::wake() const {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  // A full counter already means "wake up".
  const ssize_t written = write(wake_fd_, &one, sizeof one);
  (void)written;
}

int HttpLoop::Lane::onSocket(void* /*easy*/, int fd, int what, void* self, void* socket_data) {
  auto* shard = static_cast<Shard*>(self);
  Lane* loop = shard->lane;
  if (what == CURL_POLL_REMOVE) {
    // The socket stays in the epoll set while its connection waits in the cache: the next
    // transfer on it mostly wants the same events, and then costs no epoll_ctl. An event
    // before that takes it out (run).
    auto it = loop->watched_.find(fd);
    if (it != loop->watched_.end()) it->second.by_curl = false;
    return 0;
  }
  const uint32_t events =
      ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0U) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0U);
  const uint64_t tag = SocketTag(shard->index, fd);
  auto [it, fresh] = loop->watched_.try_emplace(fd);
  Watched& watched = it->second;
  if (fresh || watched.events != events || watched.tag != tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    // A socket in the set is changed, a new one added; a number reused by a new socket
    // after its predecessor was closed behind libcurl's back takes the other way.
    const int first = fresh ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (epoll_ctl(loop->epoll_fd_, first, fd, &ev) != 0) {
      const int second = first == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
      if (epoll_ctl(loop->epoll_fd_, second, fd, &ev) != 0) {
        loop->watched_.erase(it);
        return -1;
      }
    }
    watched.events = events;
    watched.tag = tag;
  }
  watched.by_curl = true;
  if (socket_data == nullptr) {
    curl_multi_assign(Multi(shard->multi), fd, shard);  // marks the socket as watched
  }
  return 0;
}

int HttpLoop::Lane::onClose(void* self, curl_socket_t fd) {
  // Closing takes the socket out of the epoll set; its number may come back for another.
  static_cast<Lane*>(self)->watched_.erase(fd);
  return close(fd);
}

int HttpLoop::Lane::onTimer(void* /*multi*/, long timeout_ms, void* self) {
  auto* shard = static_cast<Shard*>(self);
  if (timeout_ms < 0) {
    shard->timer_set = false;
  } else {
    shard->timer_set = true;
    shard->timer_due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

bool HttpLoop::Lane::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_ || stop_) return true;  // a stopped lane refuses in Queue
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  started_ = true;
  return true;
}

bool HttpLoop::Lane::Queue(Job& job, std::chrono::milliseconds delay) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_ || !started_) return false;
    if (delay.count() > 0) {
      job.not_before = Clock::now() + delay;
      delayed_.emplace(job.not_before, std::move(job));
    } else {
      queue_.push_back(std::move(job));
    }
    pending_.fetch_add(1);
  }
  // One wake-up for all the jobs queued before the lane next takes them: a scan hands
  // thousands over at once.
  if (!woken_.exchange(true)) wake();
  return true;
}

void HttpLoop::Lane::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake();
}

void HttpLoop::Lane::Join() {
  if (thread_.joinable()) thread_.join();
  // Nothing is queued once the lane stopped: what was is failed here.
  std::deque<Job> queued;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queued.swap(queue_);
    for (auto& [due, job] : delayed_) queued.push_back(std::move(job));
    delayed_.clear();
  }
  for (Job& job : queued) failJob(job, "event loop stopped");
}

void HttpLoop::Lane::finish(void* easy, int rc) {
  CURL* h = static_cast<CURL*>(easy);
  auto it = active_.find(easy);
  if (it == active_.end()) return;
  Job job = std::move(it->second);
  active_.erase(it);
  curl_multi_remove_handle(Multi(shards_[job.shard].multi), h);
  // The connection is back in the cache: the next waiting request to the peer reuses it.
  releasePeer(job.peer);
  Result<HttpResponse> result = http_detail::Finish(h, static_cast<CURLcode>(rc), job.x.get());
  if (idle_handles_.size() < kMaxIdleHandles) {
    idle_handles_.push_back(h);
  } else {
    curl_easy_cleanup(h);
  }
  job.x.reset();
  pending_.fetch_sub(1);
  Complete(job.done, std::move(result));
}

void HttpLoop::Lane::addJobs(std::deque<Job>& batch) {
  // Keep room for about two connections per client (each BMC is one client): a power scan
  // that overlaps an inventory read holds two to the same BMC. The cache counts connections
  // in use too, and past its size it closes idle ones, which their BMCs then open again, and
  // so on through the fleet, a TLS handshake each time. Each shard may hold them all: many
  // clients can share one address (and so one shard), and the size is only a ceiling.
  const long want = kMinConnections + 2 * users_->load();
  if (want != max_connects_) {
    for (Shard& shard : shards_) curl_multi_setopt(Multi(shard.multi), CURLMOPT_MAXCONNECTS, want);
    max_connects_ = want;
  }
  const auto now = Clock::now();
  for (Job& job : batch) {
    const auto timeout = http_detail::Timeout(*job.x);
    if (!job.first_in_line && timeout.count() > 0) job.deadline = now + timeout;
    auto entry = peers_.try_emplace(job.peer).first;
    Peer& peer = entry->second;
    if (peer.active < kMaxHostConnections) {
      ++peer.active;
      if (!startJob(std::move(job))) {
        --peer.active;
        if (peer.active == 0 && peer.first.empty() && peer.waiting.empty()) peers_.erase(entry);
      }
      continue;
    }
    if (job.first_in_line) {
      peer.first.push_back(std::move(job));
      continue;
    }
    const auto deadline = job.deadline;
    if (deadline != Clock::time_point::max()) job.id = ++next_id_;
    const uint64_t id = job.id;
    peer.waiting.push_back(std::move(job));
    if (id != 0) {
      waiting_.emplace(id, std::make_pair(&peer, std::prev(peer.waiting.end())));
      expiries_.emplace(deadline, id);
    }
  }
}

void HttpLoop::Lane::failJob(Job& job, const std::string& why) {
  pending_.fetch_sub(1);
  Complete(job.done, {{}, Error(http_detail::ErrorPrefix(*job.x) + why)});
}

void HttpLoop::Lane::releasePeer(const std::string& peer_key) {
  auto it = peers_.find(peer_key);
  if (it == peers_.end()) return;
  Peer& peer = it->second;
  --peer.active;
  while (peer.active < kMaxHostConnections && (!peer.first.empty() || !peer.waiting.empty())) {
    std::list<Job>& from = !peer.first.empty() ? peer.first : peer.waiting;
    Job job = std::move(from.front());
    from.pop_front();
    if (job.id != 0) waiting_.erase(job.id);
    if (job.deadline != Clock::time_point::max()) {
      // What is left of its time-out; the wait counted.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(job.deadline - Clock::now());
      if (left.count() <= 0) {
        failJob(job, kWaitedTooLong);
        continue;
      }
      http_detail::SetTimeout(job.x.get(), left);
    }
    ++peer.active;
    if (!startJob(std::move(job))) --peer.active;
  }
  if (peer.active == 0 && peer.first.empty() && peer.waiting.empty()) peers_.erase(it);
}

HttpLoop::Lane::Clock::time_point HttpLoop::Lane::expireWaiting(Clock::time_point now) {
  while (!expiries_.empty() && expiries_.begin()->first <= now) {
    const uint64_t id = expiries_.begin()->second;
    expiries_.erase(expiries_.begin());
    auto found = waiting_.find(id);
    if (found == waiting_.end()) continue;  // it got its connection
    auto [peer, job_it] = found->second;
    waiting_.erase(found);
    Job job = std::move(*job_it);
    peer->waiting.erase(job_it);
    failJob(job, kWaitedTooLong);
  }
  return expiries_.empty() ? Clock::time_point::max() : expiries_.begin()->first;
}

bool HttpLoop::Lane::startJob(Job job) {
  {
    CURLM* multi = Multi(shards_[job.shard].multi);
    CURL* h = nullptr;
    if (!idle_handles_.empty()) {
      h = static_cast<CURL*>(idle_handles_.back());
      idle_handles_.pop_back();
    } else {
      h = curl_easy_init();
    }
    if (h == nullptr) {
      pending_.fetch_sub(1);
      Complete(
          job.done,
          {{}, Error::OutOfResources(http_detail::ErrorPrefix(*job.x) + "cannot create transfer")});
      return false;
    }
    http_detail::Configure(h, job.x.get());
    // A connection keeps the close function of the transfer that opened it.
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Lane::onClose);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
    if (share_ != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, static_cast<CURLSH*>(share_));
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
    // Idle keep-alive connections give their TLS read and write buffers (about 34 KB) back
    // until they carry the next request: thousands of BMC connections sit idle between scans.
    http_detail::ReleaseIdleTlsBuffers(h, job.x.get());
    active_.emplace(static_cast<void*>(h), std::move(job));
    CURLMcode mc = curl_multi_add_handle(multi, h);
    if (mc != CURLM_OK) {
      Job failed = std::move(active_[h]);
      active_.erase(h);
      (void)http_detail::Finish(h, CURLE_FAILED_INIT, failed.x.get());
      curl_easy_cleanup(h);
      pending_.fetch_sub(1);
      Error e(http_detail::ErrorPrefix(*failed.x) + curl_multi_strerror(mc));
      Complete(failed.done,
               {{}, mc == CURLM_OUT_OF_MEMORY ? Error::OutOfResources(e.message()) : e});
      return false;
    }
  }
  return true;
}

void HttpLoop::Lane::run() {
  loop_id_.store(std::this_thread::get_id());
  std::vector<epoll_event> events(kMaxEvents);
  // Shards whose transfers may have ended since their messages were last read.
  std::vector<bool> touched(shards_.size(), false);
  for (;;) {
    std::deque<Job> batch;
    auto next_due = std::chrono::steady_clock::time_point::max();
    // Before the queue is taken: a job queued after this wakes the lane again.
    woken_.store(false);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) break;
      const auto now = std::chrono::steady_clock::now();
      while (!delayed_.empty() && delayed_.begin()->first <= now) {
        queue_.push_back(std::move(delayed_.begin()->second));
        delayed_.erase(delayed_.begin());
      }
      if (!delayed_.empty()) next_due = delayed_.begin()->first;
      for (size_t n = active_.size(); n < max_in_flight_ && !queue_.empty(); ++n) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    addJobs(batch);
    // Outside the lock: a completion may submit again.
    next_due = std::min(next_due, expireWaiting(std::chrono::steady_clock::now()));

    int wait_ms = kPollMs;
    auto now = std::chrono::steady_clock::now();
    if (next_due != std::chrono::steady_clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next_due - now);
      wait_ms =
          std::min(wait_ms, static_cast<int>(std::clamp<long long>(left.count(), 0, kPollMs)));
    }
    for (const Shard& shard : shards_) {
      if (!shard.timer_set) continue;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(shard.timer_due - now);
      wait_ms =
          std::min(wait_ms, static_cast<int>(std::clamp<long long>(left.count(), 0, kPollMs)));
    }
    const int n = epoll_wait(epoll_fd_, events.data(), kMaxEvents, wait_ms);
    int running = 0;
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) {
        uint64_t count = 0;
        const ssize_t got = read(wake_fd_, &count, sizeof count);
        (void)got;  // empty (another wake-up took it) or the count: either way awake
        continue;
      }
      const size_t index = tag >> 32U;
      const auto fd = static_cast<int>(static_cast<uint32_t>(tag));
      auto watched = watched_.find(fd);
      if (watched == watched_.end()) continue;  // closed since the wait
      if (!watched->second.by_curl) {
        // An idle connection's peer closed it or sent something: libcurl finds out when
        // it next takes the connection; until then the socket is not watched.
        (void)epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
        watched_.erase(watched);
        continue;
      }
      const uint32_t e = events[i].events;
      int mask = 0;
      if ((e & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) != 0) mask |= CURL_CSELECT_IN;
      if ((e & EPOLLOUT) != 0) mask |= CURL_CSELECT_OUT;
      if ((e & EPOLLERR) != 0) mask |= CURL_CSELECT_ERR;
      curl_multi_socket_action(Multi(shards_[index].multi), fd, mask, &running);
      touched[index] = true;
    }
    // libcurl's timers run whenever they are due, however busy the sockets are.
    now = std::chrono::steady_clock::now();
    for (Shard& shard : shards_) {
      if (shard.timer_set && now >= shard.timer_due) {
        shard.timer_set = false;
        curl_multi_socket_action(Multi(shard.multi), CURL_SOCKET_TIMEOUT, 0, &running);
        touched[shard.index] = true;
      }
    }
    for (Shard& shard : shards_) {
      if (!touched[shard.index]) continue;
      touched[shard.index] = false;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(Multi(shard.multi), &left)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
    }
  }

  // Stopping: fail every request still waiting for a connection, then every transfer in
  // flight.
  for (auto& [key, peer] : peers_) {
    for (std::list<Job>* jobs : {&peer.first, &peer.waiting}) {
      for (Job& job : *jobs) failJob(job, "event loop stopped");
      jobs->clear();
    }
  }
  waiting_.clear();
  expiries_.clear();
  while (!active_.empty()) {
    void* easy = active_.begin()->first;
    CURL* h = static_cast<CURL*>(easy);
    Job job = std::move(active_.begin()->second);
    curl_multi_remove_handle(Multi(shards_[job.shard].multi), h);
    active_.erase(active_.begin());
    (void)http_detail::Finish(h, CURLE_ABORTED_BY_CALLBACK, job.x.get());
    curl_easy_cleanup(h);
    pending_.fetch_sub(1);
    Complete(job.done, {{}, Error(http_detail::ErrorPrefix(*job.x) + "event loop stopped")});
  }
}

}  // namespace vardel::net
