#pragma once

// The metrics listener: GET /metrics answers the text exposition of a Metrics set, in plain
// HTTP without a signature (Prometheus sends none; who may connect is the operator's to
// restrict through the address). Every other path or method is 404. The answer is rendered
// on the listener's own I/O thread from memory; it never waits on a BMC or on a lock held
// across one.
//
// Scrapers cannot take what the agent needs: connections are capped (one more is closed at
// once), a connection without a request is closed soon, an answer must be read within a
// short deadline, and only a few answers are written at once. A scrape that finds that many
// in flight cuts the one written longest, so clients that never read cannot keep out one
// that does.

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
  // Answers being written at once: what scrapers that never read make the agent hold.
  static constexpr size_t kMaxAnswersInFlight = 8;
  // Connections served at once unless the configuration says otherwise.
  static constexpr size_t kDefaultMaxConnections = 16;
  // Each connection's kernel send buffer: an answer larger than this waits for its reader.
  static constexpr int kSendBufferBytes = 64 * 1024;

  // `max_connections` 0: kDefaultMaxConnections.
  explicit MetricsServer(Metrics& metrics, size_t max_connections = 0);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Listens at "host:port" ("127.0.0.1:9464", "[::]:9464"; port 0 lets the system choose)
  // and serves in the background.
  Error Start(const std::string& address);
  // The port listened on (0 before Start).
  int port() const;
  // Answers rendered and not yet written (or failed), those cut included until their
  // connection has ended.
  size_t answers_in_flight() const;

 private:
  class InFlight;
  Metrics& metrics_;
  const size_t max_connections_;
  std::shared_ptr<InFlight> in_flight_;
  std::unique_ptr<net::HttpServer> http_;
};

}  // namespace vardel::metrics
