#include "net/http_loop.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <exception>
#include <future>
#include <system_error>
#include <utility>

namespace vardel {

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

CURLM* Multi(void* p) { return static_cast<CURLM*>(p); }

// Idle keep-alive connections give their TLS read and write buffers (about 34 KB) back
// until they carry the next request: thousands of BMC connections sit idle between scans.
CURLcode ReleaseIdleTlsBuffers(CURL* /*h*/, void* ssl_ctx, void* /*user*/) {
  SSL_CTX_set_mode(static_cast<SSL_CTX*>(ssl_ctx), SSL_MODE_RELEASE_BUFFERS);
  return CURLE_OK;
}

// A completion must not end the loop: whatever it throws stays here.
void Complete(HttpLoop::Done& done, Result<HttpResponse> result) {
  try {
    done(std::move(result));
  } catch (...) {
  }
}

}  // namespace

HttpLoop::HttpLoop() {
  http_detail::GlobalInit();
  multi_ = curl_multi_init();
  share_ = curl_share_init();
  if (share_ != nullptr) {
    // Only the loop's thread uses the share, so it needs no lock callbacks.
    curl_share_setopt(static_cast<CURLSH*>(share_), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(static_cast<CURLSH*>(share_), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
}

HttpLoop::~HttpLoop() {
  std::deque<Job> queued;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    queued.swap(queue_);
  }
  if (multi_ != nullptr) curl_multi_wakeup(Multi(multi_));
  if (thread_.joinable()) thread_.join();
  for (Job& job : queued) {
    pending_.fetch_sub(1);
    Complete(job.done, {{}, Error(http_detail::ErrorPrefix(*job.x) + "event loop stopped")});
  }
  // The thread has failed and removed every transfer in flight.
  for (void* h : idle_handles_) curl_easy_cleanup(static_cast<CURL*>(h));
  if (multi_ != nullptr) curl_multi_cleanup(Multi(multi_));
  if (share_ != nullptr) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

size_t HttpLoop::Pending() { return pending_.load(); }

void HttpLoop::startLocked() {
  if (started_) return;
  thread_ = std::thread([this] { run(); });
  started_ = true;
}

void HttpLoop::Submit(HttpRequest request, const HttpClientOptions& options, Done done) {
  Error err;
  http_detail::ExchangePtr x = http_detail::NewExchange(std::move(request), options, &err);
  if (!x) {
    done({{}, err});
    return;
  }
  if (multi_ == nullptr) {
    done({{}, Error::OutOfResources(http_detail::ErrorPrefix(*x) + "cannot create event loop")});
    return;
  }
  // A request the loop cannot take is answered here, outside the lock; one it takes is
  // handed over whole, so nothing of it is used here after that.
  std::unique_lock<std::mutex> lock(mu_);
  Error refused;
  if (stop_) {
    refused = Error(http_detail::ErrorPrefix(*x) + "event loop stopped");
  } else {
    try {
      startLocked();
    } catch (const std::system_error&) {
      refused = Error::OutOfResources(http_detail::ErrorPrefix(*x) + "cannot start event loop");
    }
  }
  if (refused) {
    lock.unlock();
    done({{}, std::move(refused)});
    return;
  }
  queue_.push_back(Job{std::move(x), std::move(done)});
  pending_.fetch_add(1);
  lock.unlock();
  curl_multi_wakeup(Multi(multi_));
}

Result<HttpResponse> HttpLoop::Do(const HttpRequest& request, const HttpClientOptions& options) {
  if (loop_id_.load() == std::this_thread::get_id()) {
    // Waiting here would wait for itself.
    return {{}, Error("HTTP request made on the event loop's own thread")};
  }
  auto promise = std::make_shared<std::promise<Result<HttpResponse>>>();
  std::future<Result<HttpResponse>> answer = promise->get_future();
  Submit(request, options, [promise](Result<HttpResponse> r) { promise->set_value(std::move(r)); });
  return answer.get();
}

void HttpLoop::finish(void* easy, int rc) {
  CURL* h = static_cast<CURL*>(easy);
  curl_multi_remove_handle(Multi(multi_), h);
  auto it = active_.find(easy);
  if (it == active_.end()) return;
  Job job = std::move(it->second);
  active_.erase(it);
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

void HttpLoop::run() {
  loop_id_.store(std::this_thread::get_id());
  CURLM* multi = Multi(multi_);
  for (;;) {
    std::deque<Job> batch;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) break;
      batch.swap(queue_);
    }
    // Room for two connections per client (each BMC is one client): a power scan that
    // overlaps an inventory read holds two to the same BMC. The cache counts connections in
    // use too, and past its size it closes idle ones, which their BMCs then open again, and
    // so on through the fleet, a TLS handshake each time.
    long want = kMinConnections + 2 * users_.load();
    if (want != max_connects_) {
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, want);
      max_connects_ = want;
    }
    for (Job& job : batch) {
      CURL* h = nullptr;
      if (!idle_handles_.empty()) {
        h = static_cast<CURL*>(idle_handles_.back());
        idle_handles_.pop_back();
      } else {
        h = curl_easy_init();
      }
      if (h == nullptr) {
        pending_.fetch_sub(1);
        Complete(job.done, {{},
                            Error::OutOfResources(http_detail::ErrorPrefix(*job.x) +
                                                  "cannot create transfer")});
        continue;
      }
      http_detail::Configure(h, job.x.get());
      if (share_ != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, static_cast<CURLSH*>(share_));
      curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &ReleaseIdleTlsBuffers);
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
      }
    }

    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
    curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
  }

  // Stopping: fail every transfer still in flight.
  while (!active_.empty()) {
    void* easy = active_.begin()->first;
    CURL* h = static_cast<CURL*>(easy);
    curl_multi_remove_handle(multi, h);
    Job job = std::move(active_.begin()->second);
    active_.erase(active_.begin());
    (void)http_detail::Finish(h, CURLE_ABORTED_BY_CALLBACK, job.x.get());
    curl_easy_cleanup(h);
    pending_.fetch_sub(1);
    Complete(job.done, {{}, Error(http_detail::ErrorPrefix(*job.x) + "event loop stopped")});
  }
}

HttpLoop& BmcHttpLoop() {
  static HttpLoop loop;
  return loop;
}

}  // namespace vardel
