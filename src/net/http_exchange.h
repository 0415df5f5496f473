#pragma once

// The parts of one HTTP exchange over libcurl that the blocking client (HttpClient) and the
// event loop (HttpLoop) share: preparing an easy handle for a request and reading the
// outcome. Internal to src/net.

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "net/http_client.h"

namespace vardel::net::http_detail {

struct Exchange;
struct ExchangeDeleter {
  void operator()(Exchange* x) const;
};
using ExchangePtr = std::unique_ptr<Exchange, ExchangeDeleter>;

// libcurl's process-wide set-up, done once.
void GlobalInit();

// Checks the URL's scheme; on failure returns null and sets `err`.
ExchangePtr NewExchange(HttpRequest request, const HttpClientOptions& options, Error* err);
// "Get \"url\": ", the start of every error text of the exchange.
const std::string& ErrorPrefix(const Exchange& x);
// The exchange's own limit for the transfer (its options' time-out), and a shorter one for
// a transfer that starts late.
std::chrono::milliseconds Timeout(const Exchange& x);
void SetTimeout(Exchange* x, std::chrono::milliseconds timeout);
// Resets `h` and sets it up to carry the exchange; the exchange must outlive the transfer.
void Configure(CURL* h, Exchange* x);
// After Configure: new TLS connections of the transfer free their buffers while idle.
void ReleaseIdleTlsBuffers(CURL* h, Exchange* x);
// The response or error once libcurl has finished the transfer with `rc`; `h` no longer
// points into the exchange afterwards.
Result<HttpResponse> Finish(CURL* h, CURLcode rc, Exchange* x);

}  // namespace vardel::net::http_detail
