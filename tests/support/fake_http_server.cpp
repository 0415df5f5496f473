/*
 * Runs a real HTTP or HTTPS server inside the test process and answers each request from what the
 * test has scripted. The router has no routes, so its not-found handler receives everything,
 * records it, picks an answer under the lock and sends it after any delay. Scripts, recorded
 * requests and the stop flag share one mutex. One condition variable wakes both tests that wait
 * for requests and workers that wait out a delay.
 */
#include "fake_http_server.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace vardel::testing {

ScriptedAnswer ScriptedAnswer::Json(int status, std::string body) {
  ScriptedAnswer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  a.body = std::move(body);
  return a;
}

ScriptedAnswer ScriptedAnswer::Text(int status, std::string body) {
  ScriptedAnswer a;
  a.status = status;
  a.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  a.body = std::move(body);
  return a;
}

// Converts the asked name to canonical form and relies on the stored keys having that form. Gives
// the first value when there are several, and an empty string for a missing header as well as an
// empty one, so the two cannot be told apart here.
std::string RecordedRequest::Header(std::string_view name) const {
  auto it = headers.find(net::CanonicalHeaderKey(name));
  return it == headers.end() || it->second.empty() ? "" : it->second.front();
}

// Fills in only the query of a ServerRequest and lets it do the lookup, so a test reads a value by
// the same rules as a handler.
std::string RecordedRequest::QueryValue(std::string_view name) const {
  net::ServerRequest r;
  r.query = query;
  return r.QueryValue(name);
}

FakeHttpServer::FakeHttpServer(FakeHttpServerOptions options)
    : options_(std::move(options)),
      fallback_(ScriptedAnswer::Text(404, std::string(net::kNotFoundBody))) {
  // Every request is scripted, so all of them go to Serve.
  auto router = std::make_shared<net::Router>();
  net::HttpServerOptions server_options;
  server_options.access_log = options_.access_log;
  server_options.worker_idle_timeout = std::chrono::milliseconds(2000);
  server_ = std::make_unique<net::HttpServer>(router, server_options);
  // Installed before the server listens, so no request can meet a router without it. The handler
  // holds this pointer, so the server must be gone before the members that Serve uses.
  router->SetNotFound(
      [this](const net::ServerRequest& rq, net::ServerResponse& rs) { Serve(rq, rs); });

  Error err;
  if (options_.tls) {
    std::string dir = options_.cert_dir;
    if (dir.empty()) {
      // Kept in a member because the directory must last as long as the server, not just for this
      // constructor.
      cert_tmp_ = std::make_unique<TempDir>("vardel-fake-certs");
      dir = cert_tmp_->path();
    }
    CertOptions cert_options;
    cert_options.key_type = CertOptions::KeyType::kEcP256;
    auto [files, cert_err] = GenerateCertificates(dir, cert_options);
    if (cert_err) {
      ADD_FAILURE() << "fake server certificates: " << cert_err.message();
      // Leaves the object usable but not listening, with port_ at 0; a constructor cannot return
      // an error, so the failure is recorded on the running test.
      return;
    }
    certs_ = files;
    net::TlsSettings tls{certs_.server_cert, certs_.server_key,
                         options_.require_client_cert ? certs_.ca_cert : ""};
    err = server_->ListenTcpTls("127.0.0.1:0", tls);
  } else {
    err = server_->ListenTcp("127.0.0.1:0");
  }
  if (!err) err = server_->Start();
  if (err) {
    ADD_FAILURE() << "fake server start: " << err.message();
    return;
  }
  // The address asked for port 0, so the real number is known only after the system has bound the
  // socket.
  port_ = server_->port();
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that a worker about to wait cannot check the flag, miss the change and
    // then sleep through the notification.
    stopping_ = true;
  }
  cv_.notify_all();  // cuts scripted delays short
  // Done after the lock is released: a request still being served needs mu_ to wake from its
  // delay.
  server_.reset();
}

// Creates an empty route on first use. The caller must hold mu_ and use the reference only while
// it does.
FakeHttpServer::Route& FakeHttpServer::RouteLocked(const std::string& method,
                                                   const std::string& path) {
  return routes_[method + " " + path];
}

void FakeHttpServer::Enqueue(const std::string& method, const std::string& path,
                             ScriptedAnswer answer) {
  std::lock_guard lock(mu_);
  RouteLocked(method, path).queue.push_back(std::move(answer));
}

void FakeHttpServer::SetDefault(const std::string& method, const std::string& path,
                                ScriptedAnswer answer) {
  std::lock_guard lock(mu_);
  // Held by pointer so that Serve can tell a route without a default from one whose default is an
  // unchanged ScriptedAnswer, which has status 200.
  RouteLocked(method, path).default_answer = std::make_unique<ScriptedAnswer>(std::move(answer));
}

void FakeHttpServer::SetResponder(const std::string& method, const std::string& path,
                                  std::function<ScriptedAnswer(const RecordedRequest&)> fn) {
  std::lock_guard lock(mu_);
  // An empty function removes the responder: Serve then goes on to the default answer.
  RouteLocked(method, path).responder = std::move(fn);
}

void FakeHttpServer::SetFallback(ScriptedAnswer answer) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(answer);
}

// Queued answers are used up one by one; the others repeat. With one queued 500 and a default 200,
// the first request gets 500 and all later ones 200. A route whose queue has run out and that has
// nothing else falls back like an unknown one.
void FakeHttpServer::Serve(const net::ServerRequest& request, net::ServerResponse& response) {
  RecordedRequest recorded{request.method, request.path, request.query, request.headers,
                           request.body};
  ScriptedAnswer answer;
  std::function<ScriptedAnswer(const RecordedRequest&)> responder;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(recorded);
    cv_.notify_all();
    auto it = routes_.find(request.method + " " + request.path);
    if (it == routes_.end()) {
      answer = fallback_;
    } else if (!it->second.queue.empty()) {
      answer = std::move(it->second.queue.front());
      it->second.queue.pop_front();
    } else if (it->second.responder) {
      // Copied, so that a SetResponder during the call cannot replace the function while it runs.
      responder = it->second.responder;
    } else if (it->second.default_answer) {
      answer = *it->second.default_answer;
    } else {
      answer = fallback_;
    }
  }
  if (responder) answer = responder(recorded);  // outside the lock: it may take time
  if (answer.delay.count() > 0) {
    std::unique_lock lock(mu_);
    // The wait releases mu_, so other requests are served meanwhile. Each new request also wakes
    // it, but only stopping_ ends it before the delay is over.
    cv_.wait_for(lock, answer.delay, [this] { return stopping_; });
  }
  response.status = answer.status;
  response.headers = std::move(answer.headers);
  response.body = std::move(answer.body);
}

std::vector<RecordedRequest> FakeHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeHttpServer::Requests(const std::string& method,
                                                      const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

size_t FakeHttpServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

// Counts requests as they are recorded, which is before they are answered, so the client may still
// be waiting when this returns true. After ClearRequests the count starts again from 0.
bool FakeHttpServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeHttpServer::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

std::string FakeHttpServer::url() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace vardel::testing
