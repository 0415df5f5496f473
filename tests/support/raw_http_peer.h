#pragma once

// A bare HTTP/1.1 peer on 127.0.0.1 for answers no well-behaved server sends (a body cut
// short, a head without its body). Each connection carries one request: the peer reads it,
// writes the bytes `answer` returns for its request line ("GET /x HTTP/1.1"), and closes.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vardel::testing {

class RawHttpPeer {
 public:
  explicit RawHttpPeer(std::function<std::string(const std::string& request_line)> answer);
  ~RawHttpPeer();
  RawHttpPeer(const RawHttpPeer&) = delete;
  RawHttpPeer& operator=(const RawHttpPeer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> RequestLines() const;

 private:
  void Serve();
  void ServeOne(int fd);

  std::function<std::string(const std::string&)> answer_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// "HTTP/1.1 <status> X" with the headers given, a Content-Length larger than the part of
// the body that follows, then the connection ends.
std::string TruncatedAnswer(int status, const std::string& partial_body,
                            const std::string& extra_headers = "");

}  // namespace vardel::testing
