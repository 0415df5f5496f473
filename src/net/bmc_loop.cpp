// BmcLoop: the BMC transport, with libcurl's loop behind a switch and for Unix sockets.

#include <utility>

#include "net/bmc_transport.h"
#include "net/http_loop.h"

namespace vardel::net {

BmcLoop::BmcLoop(size_t threads, bool use_curl) : threads_(threads), use_curl_(use_curl) {
  // In curl mode beast_ stays null, so code that reaches for it must first rule that mode out, as
  // the branches in SubmitAfter and Do and the checks in OnLoopThread and Pending do.
  if (!use_curl_) beast_ = std::make_unique<BmcTransport>(threads_);
}

BmcLoop::~BmcLoop() = default;

// Builds the HttpLoop on first need, once even when several threads ask together. curl_ready_ is
// stored only after it is built, so OnLoopThread and Pending can look at it from other threads
// without creating one.
HttpLoop& BmcLoop::curl() {
  std::call_once(curl_once_, [this] {
    curl_ = std::make_unique<HttpLoop>(threads_);
    curl_ready_.store(curl_.get());
  });
  return *curl_;
}

void BmcLoop::Submit(HttpRequest request, const HttpClientOptions& options, Done done) {
  SubmitAfter(std::chrono::milliseconds(0), std::move(request), options, std::move(done));
}

void BmcLoop::SubmitAfter(std::chrono::milliseconds delay, HttpRequest request,
                          const HttpClientOptions& options, Done done) {
  if (use_curl_ || !options.unix_socket.empty()) {
    curl().SubmitAfter(delay, std::move(request), options, std::move(done));
    return;
  }
  beast_->SubmitAfter(delay, std::move(request), options, std::move(done));
}

Result<HttpResponse> BmcLoop::Do(const HttpRequest& request, const HttpClientOptions& options) {
  if (use_curl_ || !options.unix_socket.empty()) return curl().Do(request, options);
  return beast_->Do(request, options);
}

bool BmcLoop::OnLoopThread() const {
  if (beast_ && beast_->OnLoopThread()) return true;
  const HttpLoop* loop = curl_ready_.load();
  return loop != nullptr && loop->OnLoopThread();
}

void BmcLoop::AddUser() {
  // Without use_curl_ this does nothing, even if a Unix socket request has already brought curl_
  // into being.
  if (use_curl_) curl().AddUser();
}

void BmcLoop::RemoveUser() {
  if (use_curl_) curl().RemoveUser();
}

size_t BmcLoop::Pending() {
  size_t n = beast_ ? beast_->Pending() : 0;
  if (HttpLoop* loop = curl_ready_.load()) n += loop->Pending();
  return n;
}

}  // namespace vardel::net
