#include "net/http_loop.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <utility>

#include "net/http_loop_lane.h"
#include "net/peer_key.h"

namespace vardel::net {

namespace {

// Multi handles the peers are spread over: each one's caches then hold a 64th of the fleet.
constexpr size_t kShards = 64;
// Transfers in flight at most, shared out among the threads; later ones wait their turn in
// the queue. A fleet's first scan opens a connection per BMC: thousands of TLS handshakes
// started at once can take longer than a BMC's time-out on a busy host and then all fail
// together, again at every scan.
constexpr size_t kMaxInFlight = 4096;
// Loop threads at most.
constexpr size_t kMaxThreads = 16;

// The peer decides its shard.
size_t ShardOf(const std::string& peer) { return std::hash<std::string>{}(peer) % kShards; }

}  // namespace

size_t DefaultLoopThreads() {
  // The cores this process may run on (taskset, a cgroup's cpuset), not the host's.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return usable >= 2 ? 2 : 1;
}

HttpLoop::HttpLoop(size_t threads) {
  threads = std::clamp<size_t>(threads, 1, kMaxThreads);
  for (size_t i = 0; i < threads; ++i) {
    // Shard s lives on lane s % threads, as its (s / threads)-th.
    const size_t shards = (kShards - i + threads - 1) / threads;
    auto lane =
        std::make_unique<Lane>(&users_, shards, std::max<size_t>(1, kMaxInFlight / threads));
    if (!lane->ok()) {
      lanes_.clear();
      return;
    }
    lanes_.push_back(std::move(lane));
  }
}

HttpLoop::~HttpLoop() {
  // Every lane refuses new requests before any is joined: a completion on one lane may
  // still submit to another.
  for (auto& lane : lanes_) lane->Stop();
  for (auto& lane : lanes_) lane->Join();
  lanes_.clear();
}

HttpLoop::Lane& HttpLoop::laneOf(size_t shard) { return *lanes_[shard % lanes_.size()]; }

bool HttpLoop::startLanes() {
  if (started_.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> lock(start_mu_);
  if (started_.load()) return true;
  for (auto& lane : lanes_) {
    if (!lane->Start()) return false;
  }
  started_.store(true, std::memory_order_release);
  return true;
}

bool HttpLoop::OnLoopThread() const {
  const auto self = std::this_thread::get_id();
  return std::ranges::any_of(lanes_,
                             [self](const auto& lane) { return lane->loop_id_.load() == self; });
}

size_t HttpLoop::Pending() {
  size_t n = 0;
  for (auto& lane : lanes_) n += lane->pending_.load();
  return n;
}

void HttpLoop::Submit(HttpRequest request, const HttpClientOptions& options, Done done) {
  SubmitAfter(std::chrono::milliseconds(0), std::move(request), options, std::move(done));
}

void HttpLoop::SubmitAfter(std::chrono::milliseconds delay, HttpRequest request,
                           const HttpClientOptions& options, Done done) {
  // Every spelling of one address is one peer ("127.1", "[::ffff:127.0.0.1]", ...), for
  // the ceiling here and for libcurl's connection cache.
  request.url = CanonicalUrl(request.url);
  std::string peer = CanonicalPeer(request.url);
  const size_t shard = ShardOf(peer);
  Error err;
  http_detail::ExchangePtr x = http_detail::NewExchange(std::move(request), options, &err);
  if (!x) {
    done({{}, err});
    return;
  }
  if (lanes_.empty()) {
    done({{}, Error::OutOfResources(http_detail::ErrorPrefix(*x) + "cannot create event loop")});
    return;
  }
  if (!startLanes()) {
    done({{}, Error::OutOfResources(http_detail::ErrorPrefix(*x) + "cannot start event loop")});
    return;
  }
  // A request the loop takes is handed over whole, so nothing of it is used here after
  // that; one it refuses is answered here.
  Lane::Job job;
  job.x = std::move(x);
  job.done = std::move(done);
  job.shard = shard / lanes_.size();
  job.peer = std::move(peer);
  job.first_in_line = options.first_in_line;
  if (!laneOf(shard).Queue(job, delay)) {
    job.done({{}, Error(http_detail::ErrorPrefix(*job.x) + "event loop stopped")});
  }
}

Result<HttpResponse> HttpLoop::Do(const HttpRequest& request, const HttpClientOptions& options) {
  if (OnLoopThread()) {
    // Waiting here would wait for itself.
    return {{}, Error("HTTP request made on the event loop's own thread")};
  }
  auto promise = std::make_shared<std::promise<Result<HttpResponse>>>();
  std::future<Result<HttpResponse>> answer = promise->get_future();
  Submit(request, options, [promise](Result<HttpResponse> r) { promise->set_value(std::move(r)); });
  return answer.get();
}

BmcLoop& BmcHttpLoop() {
  static BmcLoop loop(
      [] {
        const char* text = std::getenv("VARDEL_BMC_LOOP_THREADS");
        if (text == nullptr || *text == '\0') return DefaultLoopThreads();
        char* end = nullptr;
        const long n = std::strtol(text, &end, 10);
        if (*end != '\0' || n < 1 || n > static_cast<long>(kMaxThreads)) {
          return DefaultLoopThreads();
        }
        return static_cast<size_t>(n);
      }(),
      [] {
        const char* text = std::getenv("VARDEL_BMC_TRANSPORT");
        return text != nullptr && std::string_view(text) == "curl";
      }());
  return loop;
}

}  // namespace vardel::net
