#pragma once

// Outbound HTTP(S) over libcurl. One `HttpClient` keeps a pool of connections that
// concurrent requests share; `CloseIdle` drops the idle ones. Every request has an
// overall time-out (connect, send, whole answer). No proxy is ever used.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vardel::net {

// Header names in canonical form ("Content-Type", "Etag") with their values in order.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// "content-type" -> "Content-Type", "ETAG" -> "Etag".
std::string CanonicalHeaderKey(std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order. A "Host" entry replaces the host the URL names.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool has_body = false;
  // When the answer's head arrived but its body could not be read whole (cut short, too
  // large, time-out), return the response with `body_err` set and an empty body instead of
  // an error, for callers that judge an answer by its status.
  bool keep_status_on_body_error = false;
  // Open a new connection for this request rather than reuse an idle one.
  bool fresh_connect = false;
};

struct HttpResponse {
  int status = 0;
  HeaderMap headers;
  std::string body;
  // Why the body could not be read (only with keep_status_on_body_error); the body is then
  // empty.
  Error body_err;
  // Set alongside a transport error when the connection ended before any answer came (the
  // peer closed or reset it): nothing was read, so a read may be asked again.
  bool connection_lost = false;
  // The user the request was sent as, where its sender signs in as one (for the text of a
  // refusal); never sent anywhere.
  std::string sent_as = {};

  // First value of a header (name matched in canonical form), or "".
  std::string Header(std::string_view name) const;
};

struct HttpClientOptions {
  // Overall limit per request; zero means none.
  std::chrono::milliseconds timeout{0};
  // Verify the server's certificate chain and host name (against the system's roots, or
  // those SSL_CERT_FILE / SSL_CERT_DIR name when set).
  bool verify_peer = true;
  // With verify_peer: a CA bundle (PEM) that replaces the roots above; empty: those.
  std::string ca_file;
  // OpenSSL cipher list for TLS 1.2 and below, and the TLS 1.3 suites; empty: defaults.
  std::string cipher_list;
  std::string tls13_ciphers;
  // OpenSSL signature algorithm list (SSL_CTX_set1_sigalgs_list); empty: the defaults.
  std::string signature_algorithms;
  // Connect to this Unix-domain socket whatever host the URL names.
  std::string unix_socket;
  // Answers larger than this fail instead of growing memory without bound.
  size_t max_body_bytes = size_t{64} * 1024 * 1024;
  // Keep connections alive between requests.
  bool keep_alive = true;
  // Through the event loop only: the request goes before those still waiting for one of a
  // peer's few connections, and its time-out starts when it has one (an order's request
  // does not spend its time-out behind the agent's own readings of the same BMC).
  bool first_in_line = false;
};

// The CA bundle BMC connections verify against ("bmc_ca_file"); empty (the default): BMC
// certificates are not verified. Set once at server start.
void SetBmcCAFile(std::string path);
std::string BmcCAFile();
// With a BMC CA bundle set: `options` verify the BMC's chain and name against it.
void ApplyBmcCA(HttpClientOptions* options);

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole answer. Transport failures (connect, TLS,
  // time-out, malformed URL, oversized answer) are errors; any HTTP status is a response.
  // Error texts read like: Post "https://h/p": <reason>.
  Result<HttpResponse> Do(const HttpRequest& request);

  void CloseIdle();

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Pool;
  HttpClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// Percent-encoding of a URL query component (space as "+", like form encoding).
std::string QueryEscape(std::string_view text);

// Standard Base64 with padding.
std::string Base64Encode(std::string_view data);

}  // namespace vardel::net
