#pragma once

// Loopback helpers shared by the tests of the HTTP server core: raw and libcurl clients,
// and a sample router.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "net/http_server.h"

namespace vardel::net::http_test {

using namespace std::chrono_literals;

inline constexpr auto kWait = 20s;  // bound for waits that normally end at once

inline HttpResponse Fetch(const std::string& method, const std::string& url, std::string body = "",
                          std::vector<std::pair<std::string, std::string>> headers = {},
                          HttpClientOptions options = {}) {
  options.timeout = kWait;
  HttpClient client(options);
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = std::move(headers);
  request.has_body = !body.empty();
  request.body = std::move(body);
  auto [response, err] = client.Do(request);
  EXPECT_FALSE(err) << method << " " << url << ": " << err.message();
  return response;
}

// A connected client socket with a 20 s receive limit; -1 on failure. `unix_path` set:
// connects to that Unix socket, else to 127.0.0.1:port.
inline int Connect(int port, const std::string& unix_path = "") {
  int fd = -1;
  int rc = -1;
  if (unix_path.empty()) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", unix_path.c_str());
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads what arrives until the peer closes the connection (or the receive limit ends it),
// then closes `fd`.
inline std::string ReadUntilClosed(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// Sends `bytes` on a fresh connection and reads until the server closes it (or 20 s).
inline std::string Exchange(int port, const std::string& unix_path, const std::string& bytes) {
  int fd = Connect(port, unix_path);
  if (fd < 0) return "";
  (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return ReadUntilClosed(fd);
}

// Sends raw bytes and reads until the server closes (or the time limit); "" on connect
// failure.
inline std::string RawExchange(int port, const std::string& bytes, bool half_close = false) {
  int fd = Connect(port);
  if (fd < 0) return "";
  (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (half_close) shutdown(fd, SHUT_WR);
  return ReadUntilClosed(fd);
}

// Reads what arrives until the server closes the connection: true when it does, false when
// nothing ends it within 20 s.
inline bool ServerCloses(int fd, std::string* received = nullptr) {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    if (received != nullptr) received->append(buf, static_cast<size_t>(n));
  }
}

// HTTPS GET through libcurl with explicit trust and optional client certificate.
struct CurlResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

inline CurlResult CurlGet(const std::string& url, const std::string& ca_file,
                          const std::string& client_cert = "", const std::string& client_key = "") {
  CurlResult result;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
  if (!client_cert.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSLCERT, client_cert.c_str());
    curl_easy_setopt(curl, CURLOPT_SSLKEY, client_key.c_str());
  }
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* user) -> size_t {
        static_cast<std::string*>(user)->append(data, size * n);
        return size * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  result.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_cleanup(curl);
  return result;
}

inline void Reply(ServerResponse& response, std::string text) {
  response.SetText(200, std::move(text));
}

// A router covering plain routes, a group with a gate and a throwing handler.
inline std::shared_ptr<Router> SampleRouter() {
  auto router = std::make_shared<Router>();
  router->Handle("GET", "/health", [](const ServerRequest&, ServerResponse& r) {
    r.SetJson(200, R"({"Status":"OK"})");
  });
  router->Handle("GET", "/echo", [](const ServerRequest& q, ServerResponse& r) {
    Reply(r, q.method + " " + q.path + " q=" + q.QueryValue("q") + " h=" + q.Header("x-probe") +
                 " remote=" + (q.remote_addr.empty() ? "none" : "set"));
  });
  router->Handle("POST", "/echo",
                 [](const ServerRequest& q, ServerResponse& r) { Reply(r, "body=" + q.body); });
  router->Handle("GET", "/panic", [](const ServerRequest&, ServerResponse& r) {
    r.SetText(200, "partial");
    throw std::runtime_error("boom");
  });
  auto api = router->Group("/api", [](const ServerRequest& q, ServerResponse& r) {
    if (q.Header("Authorization") == "let-me-in") return true;
    r.SetJson(400, R"({"Message":"Invalid request"})");
    return false;
  });
  api.Handle("POST", "/power/on",
             [](const ServerRequest&, ServerResponse& r) { Reply(r, "powered"); });
  return router;
}

struct RunningServer {
  explicit RunningServer(std::shared_ptr<Router> router, HttpServerOptions options = {})
      : server(std::move(router), options) {}
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
  }
  HttpServer server;
};

inline std::unique_ptr<RunningServer> StartTcp(std::shared_ptr<Router> router,
                                               HttpServerOptions options = {}) {
  options.access_log = false;
  auto running = std::make_unique<RunningServer>(std::move(router), options);
  EXPECT_FALSE(running->server.ListenTcp("127.0.0.1:0"));
  EXPECT_FALSE(running->server.Start());
  EXPECT_GT(running->server.port(), 0);
  return running;
}

}  // namespace vardel::net::http_test
