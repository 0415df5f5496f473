#pragma once

// The BMC transport: HTTP/1.1 over TCP and TLS to the fleet's BMCs on Asio, with Beast's
// parser reading the answers and OpenSSL working on the sockets themselves. One TLS context
// per TLS setting serves every connection (BmcTlsContext); OpenSSL keeps a connection's
// buffers only while it carries a request.
//
// Peers are spread over the loop's threads ("lanes", one io_context each) by host and port,
// so a peer's connections, its two-connection ceiling and its queue stay on one thread. A
// peer takes at most kMaxPeerConnections requests at a time over kept-alive connections; the
// rest wait in line, an order's (first_in_line) before the agent's own readings, and a
// waiting request with a time-out fails when it ends. Each lane carries at most its share
// of kMaxInFlight exchanges; more wait their turn, so a fleet's first inventory neither
// opens every handshake of a large fleet at once nor keeps the memory of all of them at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "net/http_client.h"

namespace vardel::net {

class BmcTransport {
 public:
  using Done = std::function<void(Result<HttpResponse>)>;
  static constexpr int kMaxPeerConnections = 2;
  static constexpr size_t kMaxInFlight = 8192;
  // An idle connection older than this is closed rather than used (BMCs drop theirs after a
  // minute or two, and its descriptor is better given back).
  static constexpr std::chrono::seconds kIdleMax{118};

  explicit BmcTransport(size_t threads);
  // Fails what is still waiting or in flight ("event loop stopped") and joins the threads.
  ~BmcTransport();
  BmcTransport(const BmcTransport&) = delete;
  BmcTransport& operator=(const BmcTransport&) = delete;

  // As HttpLoop's: `done` runs once, on a loop thread (or in the caller when the request
  // fails before it is queued), and must not block.
  void Submit(HttpRequest request, const HttpClientOptions& options, Done done);
  void SubmitAfter(std::chrono::milliseconds delay, HttpRequest request,
                   const HttpClientOptions& options, Done done);
  Result<HttpResponse> Do(const HttpRequest& request, const HttpClientOptions& options);
  bool OnLoopThread() const;
  size_t Threads() const { return lanes_.size(); }
  // Requests queued or in flight.
  size_t Pending() const;
  // Connections open now (idle or busy), in every transport of the process.
  static size_t OpenConnections();

 private:
  struct Lane;
  bool startLanes();

  std::vector<std::unique_ptr<Lane>> lanes_;
  std::mutex start_mu_;
  std::atomic<bool> started_{false};
};

}  // namespace vardel::net
