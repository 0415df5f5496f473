#pragma once

// A scriptable in-process HTTP(S) peer for tests, on 127.0.0.1 with a port the system
// chooses. Each route (method + path) answers from a queue of scripted answers, then from
// its default answer, then from the server-wide fallback (404 "404 page not found" unless
// set). Every request is recorded before it is answered.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/http_server.h"
#include "support/x509_gen.h"

namespace vardel::testing {

class TempDir;

struct ScriptedAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Waited (interruptibly) before answering, on the request's own worker.
  std::chrono::milliseconds delay{0};

  static ScriptedAnswer Json(int status, std::string body);
  static ScriptedAnswer Text(int status, std::string body);
};

struct RecordedRequest {
  std::string method;
  std::string path;   // decoded
  std::string query;  // raw
  net::HeaderMap headers;
  std::string body;

  std::string Header(std::string_view name) const;
  std::string QueryValue(std::string_view name) const;
};

struct FakeHttpServerOptions {
  bool tls = false;
  // With tls: clients must present a certificate signed by the generated CA.
  bool require_client_cert = false;
  // With tls: where the certificates go; empty: a fresh temporary directory, removed with
  // the server.
  std::string cert_dir;
  bool access_log = false;
};

class FakeHttpServer {
 public:
  // Starts listening at once. A failure to start fails the current test (ADD_FAILURE) and
  // leaves port() at 0.
  explicit FakeHttpServer(FakeHttpServerOptions options = {});
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Appends one answer to the route's queue.
  void Enqueue(const std::string& method, const std::string& path, ScriptedAnswer answer);
  // The route's answer once its queue is empty.
  void SetDefault(const std::string& method, const std::string& path, ScriptedAnswer answer);
  // Computes the route's answer (used when its queue is empty, before the default answer).
  void SetResponder(const std::string& method, const std::string& path,
                    std::function<ScriptedAnswer(const RecordedRequest&)> responder);
  // The answer of every route without a script.
  void SetFallback(ScriptedAnswer answer);

  std::vector<RecordedRequest> Requests() const;
  // Only those of one route.
  std::vector<RecordedRequest> Requests(const std::string& method, const std::string& path) const;
  size_t RequestCount() const;
  // True once at least `n` requests were recorded; false after `timeout`.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  void ClearRequests();

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string url() const;
  int port() const { return port_; }
  // The generated files (empty without tls).
  const CertFiles& certs() const { return certs_; }

 private:
  struct Route {
    std::deque<ScriptedAnswer> queue;
    std::function<ScriptedAnswer(const RecordedRequest&)> responder;
    std::unique_ptr<ScriptedAnswer> default_answer;
  };
  void Serve(const net::ServerRequest& request, net::ServerResponse& response);
  Route& RouteLocked(const std::string& method, const std::string& path);

  FakeHttpServerOptions options_;
  std::unique_ptr<TempDir> cert_tmp_;
  CertFiles certs_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Route> routes_;  // "METHOD path"
  ScriptedAnswer fallback_;
  std::vector<RecordedRequest> requests_;
  bool stopping_ = false;

  std::unique_ptr<net::HttpServer> server_;  // last: stops before the state above goes
};

}  // namespace vardel::testing
