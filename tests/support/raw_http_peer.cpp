/*
 * Answers one connection at a time on a single thread: Serve accepts, ServeOne reads a request,
 * records its first line, sends whatever bytes answer_ returns and ends the stream. The answer
 * goes out unchecked, so a test can send broken HTTP. Only the recorded lines are shared under
 * mu_; stop_ is atomic.
 */
#include "support/raw_http_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "support/loopback.h"

namespace vardel::testing {

namespace {

// Waits up to `ms` for the descriptor to become readable.
bool Readable(int fd, int ms) {
  // Also true on hang-up or error, which the following read then reports.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

}  // namespace

RawHttpPeer::RawHttpPeer(std::function<std::string(const std::string&)> answer)
    : answer_(std::move(answer)) {
  listen_fd_ = ListenLoopback(0, 16);
  if (listen_fd_ < 0) {
    ADD_FAILURE() << "raw peer cannot listen";
    return;
  }
  port_ = LocalPort(listen_fd_);
  thread_ = std::thread([this] { Serve(); });
}

// An idle Serve notices stop_ within its 50 ms poll; a request in progress is finished first. The
// socket is closed after the join because Serve still uses it.
RawHttpPeer::~RawHttpPeer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::vector<std::string> RawHttpPeer::RequestLines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void RawHttpPeer::Serve() {
  while (!stop_) {
    if (!Readable(listen_fd_, 50)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ServeOne(fd);
    ::close(fd);
  }
}

void RawHttpPeer::ServeOne(int fd) {
  std::string in;
  char buf[4096];
  size_t head_end = std::string::npos;
  size_t want = 0;
  // A bounded read of one request: its head, then as much body as it announces.
  for (int rounds = 0; rounds < 200 && Readable(fd, 2000); ++rounds) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    // The search stops once the head is found, so the length is parsed once.
    if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
      std::string head = in.substr(0, head_end);
      // Header names are case-insensitive, so the head is lowered before the search.
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (size_t cl = head.find("content-length:"); cl != std::string::npos) {
        // 15 is the length of "content-length:"; strtoul skips the space after it.
        want = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
      }
    }
    // The 4 is the blank line's "\r\n\r\n": a head of 60 bytes with a 5-byte body is complete at
    // 69.
    if (head_end != std::string::npos && in.size() >= head_end + 4 + want) break;
  }
  std::string line = in.substr(0, in.find("\r\n"));
  {
    std::lock_guard lock(mu_);
    // Recorded before the answer is sent, so a client that has its answer finds its line in
    // RequestLines().
    lines_.push_back(line);
  }
  std::string out = answer_(line);
  size_t sent = 0;
  // send may take only part of the bytes, so it continues from `sent`.
  while (sent < out.size()) {
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
}

std::string TruncatedAnswer(int status, const std::string& partial_body,
                            const std::string& extra_headers) {
  // Announces 100 bytes more than it carries: "abc" goes out with Content-Length 103.
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n" + extra_headers +
         "Content-Length: " + std::to_string(partial_body.size() + 100) + "\r\n\r\n" + partial_body;
}

}  // namespace vardel::testing
