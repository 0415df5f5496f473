#include "metrics/metrics_server.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "net/http_server.h"

namespace vardel::metrics {

namespace {

constexpr std::string_view kPath = "/metrics";
constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace

// The answers being written, oldest first, by the scraper's "ip:port": taken by the
// handler, given back once the server has written (or failed to write) the answer. A
// scrape that finds every place taken cuts the oldest answer; the cut ones still count
// until their connection's write has ended, and while as many are being cut, one more
// scrape is refused.
class MetricsServer::InFlight : public net::HttpServerObserver {
 public:
  enum class Outcome { kServe, kRefuse };

  // `cut` receives the scraper to disconnect, if any.
  Outcome Take(const std::string& remote, std::optional<std::string>* cut) {
    std::lock_guard lock(mu_);
    if (writing_.size() < kMaxAnswersInFlight) {
      writing_.push_back(remote);
      return Outcome::kServe;
    }
    if (cutting_.size() >= kMaxAnswersInFlight) return Outcome::kRefuse;
    cutting_.push_back(writing_.front());
    *cut = writing_.front();
    writing_.pop_front();
    writing_.push_back(remote);
    return Outcome::kServe;
  }

  void Give(std::string_view remote) {
    std::lock_guard lock(mu_);
    if (Erase(writing_, remote)) return;
    Erase(cutting_, remote);
  }

  size_t count() const {
    std::lock_guard lock(mu_);
    return writing_.size() + cutting_.size();
  }

  void OnAnswer(int /*status*/, std::chrono::steady_clock::duration /*latency*/,
                std::string_view /*method*/, std::string_view /*path*/) override {}
  void OnAnswerTo(std::string_view remote, int status, std::string_view method,
                  std::string_view path) override {
    if (status == 200 && method == "GET" && path == kPath) Give(remote);
  }
  void OnConnection(bool /*opened*/) override {}

 private:
  static bool Erase(std::deque<std::string>& list, std::string_view remote) {
    auto it = std::find(list.begin(), list.end(), remote);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
  }

  mutable std::mutex mu_;
  std::deque<std::string> writing_;
  std::deque<std::string> cutting_;
};

MetricsServer::MetricsServer(Metrics& metrics, size_t max_connections)
    : metrics_(metrics),
      max_connections_(max_connections == 0 ? kDefaultMaxConnections : max_connections),
      in_flight_(std::make_shared<InFlight>()) {}

MetricsServer::~MetricsServer() = default;

Error MetricsServer::Start(const std::string& address) {
  auto router = std::make_shared<net::Router>();
  router->Handle(
      "GET", kPath,
      [this](const net::ServerRequest& request, net::ServerResponse& response) {
        std::optional<std::string> cut;
        if (in_flight_->Take(request.remote_addr, &cut) == InFlight::Outcome::kRefuse) {
          response.SetText(503, "too many scrapes at once");
          return;
        }
        if (cut) http_->CloseConnection(*cut);
        try {
          response.body = metrics_.Render();
        } catch (const std::exception&) {
          in_flight_->Give(request.remote_addr);
          throw;  // answered 500 by the router
        }
        response.status = 200;
        response.SetHeader("Content-Type", std::string(kContentType));
      },
      net::RunOn::kIoThread);

  net::HttpServerOptions options;
  // A scrape is one small GET: no body, a short head, answered at once.
  options.body_limit = 4096;
  options.header_limit = size_t{16} * 1024;
  options.header_timeout = std::chrono::seconds(5);
  // Prometheus keeps its connection between scrapes; one it does not reuse soon goes.
  options.idle_timeout = std::chrono::seconds(15);
  // Megabytes at a large fleet: seconds even on a slow link; a scraper that does not read
  // is cut.
  options.transfer_timeout = std::chrono::seconds(5);
  options.max_connections = max_connections_;
  options.send_buffer_bytes = kSendBufferBytes;
  options.io_threads = 1;
  options.access_log = false;  // one line per scrape would drown the access log
  options.observer = in_flight_;
  // Set before serving: the handler reaches the server through it.
  http_ = std::make_unique<net::HttpServer>(router, options);
  Error err = http_->ListenTcp(address);
  if (!err) err = http_->Start();
  if (err) http_.reset();
  return err;
}

int MetricsServer::port() const { return http_ ? http_->port() : 0; }

size_t MetricsServer::answers_in_flight() const { return in_flight_->count(); }

}  // namespace vardel::metrics
