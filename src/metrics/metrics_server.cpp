#include "metrics/metrics_server.h"

#include <exception>
#include <utility>

#include "net/http_server.h"

namespace vardel::metrics {

namespace {

constexpr std::string_view kPath = "/metrics";
constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace

// Counts the rendered answers not yet written: taken by the handler, given back once the
// server has written (or failed to write) the answer.
class MetricsServer::InFlight : public net::HttpServerObserver {
 public:
  bool Take() {
    size_t n = count_.load();
    do {
      if (n >= kMaxAnswersInFlight) return false;
    } while (!count_.compare_exchange_weak(n, n + 1));
    return true;
  }
  void Give() { count_.fetch_sub(1); }

  void OnAnswer(int status, std::chrono::steady_clock::duration /*latency*/,
                std::string_view method, std::string_view path) override {
    if (status == 200 && method == "GET" && path == kPath) Give();
  }
  void OnConnection(bool /*opened*/) override {}

 private:
  std::atomic<size_t> count_{0};
};

MetricsServer::MetricsServer(Metrics& metrics)
    : metrics_(metrics), in_flight_(std::make_shared<InFlight>()) {}

MetricsServer::~MetricsServer() = default;

Error MetricsServer::Start(const std::string& address) {
  auto router = std::make_shared<net::Router>();
  router->Handle(
      "GET", kPath,
      [this](const net::ServerRequest& /*request*/, net::ServerResponse& response) {
        if (!in_flight_->Take()) {
          response.SetText(503, "too many scrapes at once");
          return;
        }
        try {
          response.body = metrics_.Render();
        } catch (const std::exception&) {
          in_flight_->Give();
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
  options.header_timeout = std::chrono::seconds(10);
  options.idle_timeout = std::chrono::seconds(90);  // Prometheus keeps its connection
  options.transfer_timeout = std::chrono::seconds(10);
  options.io_threads = 1;
  options.access_log = false;  // one line per scrape would drown the access log
  options.observer = in_flight_;
  auto http = std::make_unique<net::HttpServer>(router, options);
  if (Error err = http->ListenTcp(address)) return err;
  if (Error err = http->Start()) return err;
  http_ = std::move(http);
  return Error();
}

int MetricsServer::port() const { return http_ ? http_->port() : 0; }

}  // namespace vardel::metrics
