#pragma once

// The metrics listener: GET /metrics answers the text exposition of a Metrics set, in plain
// HTTP without a signature (Prometheus sends none; who may connect is the operator's to
// restrict through the address). Every other path or method is 404. The answer is rendered
// on the listener's own I/O thread from memory; it never waits on a BMC or on a lock held
// across one.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "metrics/metrics.h"

namespace vardel::net {
class HttpServer;
}

namespace vardel::metrics {

class MetricsServer {
 public:
  // Answers being written at once; more scrapes meanwhile are answered 503, so scrapes that
  // never read cannot hold more than this many renderings in memory.
  static constexpr size_t kMaxAnswersInFlight = 8;

  explicit MetricsServer(Metrics& metrics);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Listens at "host:port" ("127.0.0.1:9464", "[::]:9464"; port 0 lets the system choose)
  // and serves in the background.
  Error Start(const std::string& address);
  // The port listened on (0 before Start).
  int port() const;

 private:
  class InFlight;
  Metrics& metrics_;
  std::shared_ptr<InFlight> in_flight_;
  std::unique_ptr<net::HttpServer> http_;
};

}  // namespace vardel::metrics
