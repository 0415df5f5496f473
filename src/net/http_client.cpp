#include "net/http_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/ascii.h"
#include "base/process.h"
#include "net/error_text.h"
#include "net/http_exchange.h"
#include "net/tls_context.h"

namespace vardel::net {

namespace {

constexpr size_t kMaxIdleHandles = 64;

bool HasHeader(const std::vector<std::pair<std::string, std::string>>& headers,
               std::string_view name) {
  std::string want = CanonicalHeaderKey(name);
  return std::ranges::any_of(
      headers, [&want](const auto& field) { return CanonicalHeaderKey(field.first) == want; });
}

std::string MethodWord(const std::string& method) {
  std::string w;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(method[i])));
    w += i == 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
  }
  return w;
}

// What the libcurl callbacks record during one transfer. The flags keep facts that curl's result
// code alone does not tell, and Finish picks the kind of error from them.
struct Transfer {
  HttpResponse response;
  bool out_of_resources = false;  // a socket could not be made for lack of descriptors
  size_t max_body = 0;
  bool too_large = false;
  bool interim = false;    // the current head is a 1xx answer
  bool head_done = false;  // a final answer's head has been read whole
};

// libcurl opens its sockets without close-on-exec; no descriptor of the agent may reach a
// child process.
curl_socket_t OpenSocket(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  // curl's result code does not say why a socket could not be made, so the cause is noted here,
  // while errno still holds it.
  if (fd < 0 && IsResourceErrno(errno) && user != nullptr) {
    static_cast<Transfer*>(user)->out_of_resources = true;
  }
  return fd;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // Checked before appending, so the body never exceeds max_body: with a limit of 10 and 8 bytes
  // held, 2 more fit and 3 do not. Returning less than len makes libcurl abort the transfer with a
  // write error.
  if (t->response.body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim answer): start the header set afresh.
    t->response.headers.clear();
    size_t space = line.find(' ');
    // "HTTP/1.1 100 Continue" has a 1 after the space and counts as interim; "HTTP/1.1 200 OK"
    // does not.
    t->interim = space != std::string_view::npos && line.substr(space + 1).starts_with("1");
    return len;
  }
  if (line.empty()) {
    if (!t->interim) t->head_done = true;
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers[CanonicalHeaderKey(name)].emplace_back(value);
  return len;
}

// The URL's scheme in lower case ("" when it names none).
std::string SchemeOf(std::string_view url) {
  size_t end = url.find("://");
  if (end == std::string_view::npos) return "";
  return ToLower(url.substr(0, end));
}

}  // namespace

// Upper-cases the first letter and each letter after a dash, and lower-cases the rest:
// "content-TYPE" becomes "Content-Type". Header storage and lookup both go through it, so they
// agree on keys.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    c = upper ? static_cast<char>(std::toupper(u)) : static_cast<char>(std::tolower(u));
    upper = c == '-';
  }
  return out;
}

std::string HttpResponse::Header(std::string_view name) const {
  auto it = headers.find(CanonicalHeaderKey(name));
  if (it == headers.end() || it->second.empty()) return "";
  return it->second.front();
}

// Idle easy handles, each with its own cache of open connections. The pool owns a handle only
// while it sits in idle; between Take and Give the caller alone uses it, as libcurl forbids using
// one handle from two threads at once.
struct HttpClient::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;

  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
  // `fresh` tells whether the handle is new (it has never run a transfer).
  CURL* Take(bool* fresh) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        *fresh = false;
        return h;
      }
    }
    *fresh = true;
    return curl_easy_init();
  }
  void Give(CURL* h) {
    std::lock_guard<std::mutex> lock(mu);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  http_detail::GlobalInit();
}

HttpClient::~HttpClient() = default;

void HttpClient::CloseIdle() {
  std::vector<CURL*> handles;
  {
    std::lock_guard<std::mutex> lock(pool_->mu);
    // Swapped out under the lock and cleaned up after it, so closing connections does not hold up
    // other requests. Handles in use are not touched and may return to the pool later.
    handles.swap(pool_->idle);
  }
  for (CURL* h : handles) curl_easy_cleanup(h);
}

namespace http_detail {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One request's state while libcurl carries it: the request (libcurl keeps pointers into its
// body), the header list, the error text and what has been read.
struct Exchange {
  HttpRequest request;
  HttpClientOptions options;
  std::string prefix;  // "Get \"url\": " before every error text
  Transfer transfer;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  // Free each idle TLS connection's buffers (the event loop holds thousands of them).
  bool release_tls_buffers = false;

  ~Exchange() { curl_slist_free_all(headers); }
};

namespace {

// libcurl hands over each new connection's TLS context here, before the handshake.
CURLcode PrepareTlsContext(CURL* /*h*/, void* ssl_ctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const auto* x = static_cast<const Exchange*>(user);
  // A TLS library that knows only part of the list keeps its own defaults: the connection is
  // still worth trying.
  if (!x->options.signature_algorithms.empty()) {
    (void)SSL_CTX_set1_sigalgs_list(ctx, x->options.signature_algorithms.c_str());
  }
  if (x->release_tls_buffers) SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return CURLE_OK;
}

}  // namespace

void ReleaseIdleTlsBuffers(CURL* h, Exchange* x) {
  x->release_tls_buffers = true;
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &PrepareTlsContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, x);
}

void ExchangeDeleter::operator()(Exchange* x) const { delete x; }

const std::string& ErrorPrefix(const Exchange& x) { return x.prefix; }

std::chrono::milliseconds Timeout(const Exchange& x) { return x.options.timeout; }

void SetTimeout(Exchange* x, std::chrono::milliseconds timeout) { x->options.timeout = timeout; }

ExchangePtr NewExchange(HttpRequest request, const HttpClientOptions& options, Error* err) {
  ExchangePtr x(new Exchange);
  x->request = std::move(request);
  x->options = options;
  x->prefix = MethodWord(x->request.method) + " \"" + x->request.url + "\": ";
  // libcurl would guess plain HTTP for a URL without a scheme, sending credentials in the
  // clear: the scheme must be given, and only these two are spoken.
  if (std::string scheme = SchemeOf(x->request.url); scheme != "http" && scheme != "https") {
    *err = Error::Of(ErrorKind::kUnsupported,
                     x->prefix + "unsupported protocol scheme \"" + scheme +
                         "\" (the address must start with https:// or http://)");
    return nullptr;
  }
  x->transfer.max_body = options.max_body_bytes;
  return x;
}

void Configure(CURL* h, Exchange* x) {
  const HttpRequest& request = x->request;
  const HttpClientOptions& options = x->options;
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, x->errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &x->transfer);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (options.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  }
  if (!options.keep_alive) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (request.fresh_connect) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  if (!options.unix_socket.empty()) {
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, options.unix_socket.c_str());
  }

  if (options.verify_peer) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // The usual convention: these variables name the trusted roots when set.
    if (!options.ca_file.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
    } else if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
      curl_easy_setopt(h, CURLOPT_CAINFO, file);
    }
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
      curl_easy_setopt(h, CURLOPT_CAPATH, dir);
    }
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    // Nothing is verified, so no connection needs the system's roots loaded.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (!options.cipher_list.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, options.cipher_list.c_str());
  }
  if (!options.tls13_ciphers.empty()) {
    curl_easy_setopt(h, CURLOPT_TLS13_CIPHERS, options.tls13_ciphers.c_str());
  }
  // Whatever the host's OpenSSL configuration prefers: X25519 and P-256 first.
  curl_easy_setopt(h, CURLOPT_SSL_EC_CURVES, kClientGroups);
  if (!options.signature_algorithms.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &PrepareTlsContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, x);
  }

  const std::string& m = request.method;
  if (m == "GET" && !request.has_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (request.has_body || m == "POST" || m == "PUT" || m == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
    }
  }

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) {
    std::string line = k;
    line += v.empty() ? ";" : ": ";
    line += v;
    headers = curl_slist_append(headers, line.c_str());
  }
  if (!HasHeader(request.headers, "User-Agent")) {
    headers = curl_slist_append(headers, "User-Agent: vardel-client");
  }
  // libcurl would otherwise add headers of its own that the peers never asked for.
  if (!HasHeader(request.headers, "Content-Type"))
    headers = curl_slist_append(headers, "Content-Type:");
  if (!HasHeader(request.headers, "Accept")) headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  x->headers = headers;
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x->transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x->transfer);
}

// What kind of failure a transfer's code is. A body cut short counts as the connection's end.
ErrorKind KindOf(CURLcode rc, bool too_large) {
  if (too_large) return ErrorKind::kDecode;
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return ErrorKind::kRefused;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return ErrorKind::kTls;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::kUnsupported;
    default:
      return ErrorKind::kOther;
  }
}

Result<HttpResponse> Finish(CURL* h, CURLcode rc, Exchange* x) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The list and the error buffer belong to the exchange; the handle must not point at them
  // afterwards.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, nullptr);
  Transfer& transfer = x->transfer;
  if (rc != CURLE_OK) {
    std::string reason =
        transfer.too_large
            ? "response body larger than " + std::to_string(x->options.max_body_bytes) + " bytes"
        : x->errbuf[0] != '\0' ? std::string(x->errbuf)
                               : std::string(curl_easy_strerror(rc));
    reason += TransportHint(reason, x->request.url.starts_with("https://"));
    if (x->request.keep_status_on_body_error && transfer.head_done && status != 0) {
      transfer.response.status = static_cast<int>(status);
      transfer.response.body.clear();
      transfer.response.body_err = Error::Of(KindOf(rc, transfer.too_large), x->prefix + reason);
      return {std::move(transfer.response), Error()};
    }
    if (transfer.out_of_resources || rc == CURLE_OUT_OF_MEMORY) {
      return {{}, Error::OutOfResources(x->prefix + reason)};
    }
    HttpResponse lost;
    lost.connection_lost =
        !transfer.head_done &&
        (rc == CURLE_GOT_NOTHING || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR);
    return {std::move(lost), Error::Of(KindOf(rc, transfer.too_large), x->prefix + reason)};
  }
  transfer.response.status = static_cast<int>(status);
  return {std::move(transfer.response), Error()};
}

}  // namespace http_detail

namespace {
std::mutex g_bmc_ca_mu;
std::string& BmcCAFileSlot() {
  static std::string path;
  return path;
}
}  // namespace

void SetBmcCAFile(std::string path) {
  std::lock_guard lock(g_bmc_ca_mu);
  BmcCAFileSlot() = std::move(path);
}

std::string BmcCAFile() {
  std::lock_guard lock(g_bmc_ca_mu);
  return BmcCAFileSlot();
}

void ApplyBmcCA(HttpClientOptions* options) {
  std::string ca = BmcCAFile();
  if (ca.empty()) return;
  options->verify_peer = true;
  options->ca_file = std::move(ca);
}

Result<HttpResponse> HttpClient::Do(const HttpRequest& request) {
  Error err;
  http_detail::ExchangePtr x = http_detail::NewExchange(request, options_, &err);
  if (!x) return {{}, err};
  bool fresh = false;
  CURL* h = pool_->Take(&fresh);
  if (h == nullptr) return {{}, Error::OutOfResources(x->prefix + "cannot create transfer")};
  http_detail::Configure(h, x.get());
  CURLcode rc = curl_easy_perform(h);
  // The first transfer made the handle's own multi handle and its socket pair.
  if (fresh) MarkDescriptorsCloseOnExec();
  // Must come before Give: once back in the pool, the handle may be taken by another thread, and x
  // is destroyed on return.
  Result<HttpResponse> result = http_detail::Finish(h, rc, x.get());
  pool_->Give(h);
  return result;
}

// Form encoding for query values, byte by byte: "a b/c" becomes "a+b%2Fc", where 0x2F gives the
// digits 2 and F. A UTF-8 character of two bytes becomes two escapes.
std::string QueryEscape(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Base64Encode(std::string_view data) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 5 bytes need 8 + 1. The resize below drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(n);
  return out;
}

}  // namespace vardel::net
