/*
 * Serves all connections from one thread built around poll(). Test threads change flags under mu_
 * and write a byte to the wake pipe; Serve then takes the flags, sends the answers they allow,
 * publishes its counts, signals cv_ and polls again. Connections and their queues are locals of
 * Serve and need no lock, while flags, counts and paths are shared under mu_.
 */
#include "support/held_http_peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>
#include <utility>
#include <vector>

#include "net/http_loop.h"
#include "support/loopback.h"

namespace vardel::testing {

namespace {

// `in` keeps the bytes after the last complete head, so a request may arrive in pieces, or several
// in one read.
struct Conn {
  std::string in;
  std::vector<std::string> waiting;  // paths of requests read, not yet answered
};

}  // namespace

HeldHttpPeer::HeldHttpPeer(std::function<std::string(const std::string&)> body)
    : body_(std::move(body)) {
  // Serve accepts at most one connection per pass; the others wait in this backlog.
  listen_fd_ = ListenLoopback(0, 1024);
  if (listen_fd_ < 0) return;
  port_ = LocalPort(listen_fd_);
  if (pipe2(wake_, O_CLOEXEC) != 0) return;
  // Started last, because Serve uses the listening socket and the wake pipe from its first pass.
  thread_ = std::thread([this] { Serve(); });
}

// stop_ is set before the byte is written, so the woken thread finds it. The join comes before the
// closes because Serve still polls these descriptors.
HeldHttpPeer::~HeldHttpPeer() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void HeldHttpPeer::Release() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Stays set, so requests read later are answered on the next pass.
    released_ = true;
  }
  (void)!write(wake_[1], "x", 1);
}

void HeldHttpPeer::ReleaseOne() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // A count rather than a flag: two calls before the thread wakes release two requests.
    ++release_one_;
  }
  (void)!write(wake_[1], "x", 1);
}

std::vector<std::string> HeldHttpPeer::Paths() {
  std::lock_guard<std::mutex> g(mu_);
  return paths_;
}

bool HeldHttpPeer::WaitHeld(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(mu_);
  // The predicate is checked before waiting, so a count reached earlier returns at once.
  return cv_.wait_for(g, limit, [&] { return held_ >= n; });
}

size_t HeldHttpPeer::Connections() {
  std::lock_guard<std::mutex> g(mu_);
  return connections_;
}

size_t HeldHttpPeer::Accepted() {
  std::lock_guard<std::mutex> g(mu_);
  return accepted_;
}

void HeldHttpPeer::Serve() {
  std::map<int, Conn> conns;
  std::vector<int> held_order;  // connections of the held requests, longest held first
  // Content-Length lets the client find the end of the body and reuse the connection. MSG_NOSIGNAL
  // turns a vanished client into a failed send instead of a SIGPIPE that ends the test.
  auto answer = [&](int fd, const std::string& path) {
    std::string body = body_(path);
    std::string text =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  };
  for (;;) {
    bool released = false;
    size_t release_one = 0;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stop_) break;
      released = released_;
      // Takes the whole count at once. What exceeds the held requests is dropped, not saved for
      // later ones, so a test should see WaitHeld succeed before it calls ReleaseOne.
      release_one = std::exchange(release_one_, 0);
    }
    for (; release_one > 0 && !held_order.empty(); --release_one) {
      const int fd = held_order.front();
      held_order.erase(held_order.begin());
      auto it = conns.find(fd);
      if (it == conns.end() || it->second.waiting.empty()) continue;
      (void)answer(fd, it->second.waiting.front());
      it->second.waiting.erase(it->second.waiting.begin());
    }
    // Answer what may be answered.
    size_t held = 0;
    for (auto it = conns.begin(); it != conns.end();) {
      bool dead = false;
      if (released) {
        // answer() stands left of || so that the remaining paths are still tried after one has
        // failed.
        for (const std::string& path : it->second.waiting) dead = !answer(it->first, path) || dead;
        it->second.waiting.clear();
      }
      held += it->second.waiting.size();
      if (dead) {
        close(it->first);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    {
      // Published before poll(), so requests read further down are counted at the start of the
      // next pass.
      std::lock_guard<std::mutex> g(mu_);
      held_ = held;
      connections_ = conns.size();
    }
    cv_.notify_all();

    // Slots 0 and 1 are fixed and connections start at 2, as the loop below relies on. A
    // connection accepted in this pass is first polled in the next.
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& [fd, c] : conns) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 1000) < 0) continue;
    if (fds[0].revents != 0) {
      char buf[64];
      (void)!read(wake_[0], buf, sizeof(buf));
    }
    if (fds[1].revents & POLLIN) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        conns[fd];
        std::lock_guard<std::mutex> g(mu_);
        ++accepted_;
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      // End of stream or an error drops the connection together with its held requests.
      if (n <= 0) {
        close(fd);
        conns.erase(fd);
        continue;
      }
      Conn& c = conns[fd];
      c.in.append(buf, static_cast<size_t>(n));
      // Takes every complete head out of the buffer. In "GET /a HTTP/1.1" the spaces are at 3 and
      // 6, so the path is the 2 characters from 4, "/a".
      for (size_t end; (end = c.in.find("\r\n\r\n")) != std::string::npos;) {
        std::string head = c.in.substr(0, end);
        c.in.erase(0, end + 4);
        size_t sp1 = head.find(' ');
        size_t sp2 = head.find(' ', sp1 + 1);
        std::string path = sp1 == std::string::npos ? "/" : head.substr(sp1 + 1, sp2 - sp1 - 1);
        {
          std::lock_guard<std::mutex> g(mu_);
          paths_.push_back(path);
        }
        // Recorded in paths_ like the others, but never queued, so it does not count as held.
        if (path.starts_with("/now")) {
          (void)answer(fd, path);
          continue;
        }
        c.waiting.push_back(std::move(path));
        held_order.push_back(fd);
      }
    }
  }
  for (const auto& [fd, c] : conns) close(fd);
}

size_t ThreadCount() {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* e = readdir(dir)) {
    // Skips "." and ".."; each other entry is one thread.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

// The request is meant to fail, and its result is ignored: the callback alone shows that the loop
// ran. The wait also keeps `done` alive until the callback has used it.
void StartBmcLoop() {
  std::promise<void> done;
  net::HttpRequest req;
  req.url = "http://127.0.0.1:1/";  // refused at once on loopback
  net::BmcHttpLoop().Submit(req, {}, [&](Result<net::HttpResponse>) { done.set_value(); });
  done.get_future().wait();
}

}  // namespace vardel::testing
