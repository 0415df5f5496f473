// Console relay benchmark: the agent's GET /vnc relay against websockify and against a
// direct TCP connection, side by side in one run, to a VNC-like server on loopback.
//
//   vnc_relay_bench --agent build/release/vardel-agent [--websockify /usr/bin/websockify]
//                   [--rounds 3] [--bursts 4] [--burst-mib 8] [--round-trips 1000]
//                   [--relays 1000]
//
// The agent is the real executable in server mode (-S) with a configuration whose control
// plane and install service are closed loopback ports; it is started fresh for the
// open-relays count, so the figures are not flattered by memory freed earlier.
//
// The VNC-like server greets every connection with "RFB 003.008\n" like a VNC server, then
// answers two requests: "E" and 15 bytes is echoed (a small message, such as a key event
// and its screen update), "S" and a 32-bit length is answered with that many bytes (a large
// framebuffer update). Each path runs `rounds` times, interleaved with the others, so a
// change in the machine's load hits all three alike.
//
// Figures: throughput of the bursts (MiB/s over all bursts after a warm-up one), round
// trip of the small message (p50, p99), and for `relays` relays held open: the agent's
// resident memory and thread count before and after, per relay; then again after each
// relay carried 64 KiB from the server, which fills its copy buffers.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/timefmt.h"
#include "client/sign.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr char kGreeting[] = "RFB 003.008\n";
constexpr size_t kGreetingSize = 12;
constexpr size_t kSmall = 16;

// Thrown, so that the children are stopped on the way out.
[[noreturn]] void Die(const std::string& why) { throw std::runtime_error(why); }

void WriteAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t k = send(fd, c, n, MSG_NOSIGNAL);
    if (k <= 0) throw std::runtime_error("send: " + std::string(std::strerror(errno)));
    c += k;
    n -= static_cast<size_t>(k);
  }
}

bool ReadAll(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t k = recv(fd, c, n, 0);
    if (k <= 0) return false;
    c += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int Listen(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
    Die("listen: " + std::string(std::strerror(errno)));
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int FreePort() {
  int port = 0;
  close(Listen(&port));
  return port;
}

// The VNC-like server. In hold mode connections are only greeted and kept; otherwise each
// gets a thread that answers "E" and "S" requests.
class TargetServer {
 public:
  TargetServer() {
    fd_ = Listen(&port_);
    accepter_ = std::thread([this] { AcceptLoop(); });
  }
  ~TargetServer() {
    stopping_ = true;
    shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    close(fd_);
    DropHeld();
    for (auto& t : sessions_) t.join();
  }
  int port() const { return port_; }
  void set_hold(bool hold) { hold_ = hold; }
  std::vector<int> held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  void DropHeld() {
    std::lock_guard lock(mu_);
    for (int fd : held_) close(fd);
    held_.clear();
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      NoDelay(c);
      try {
        WriteAll(c, kGreeting, kGreetingSize);
      } catch (...) {
        close(c);
        continue;
      }
      std::lock_guard lock(mu_);
      if (hold_) {
        held_.push_back(c);
      } else {
        sessions_.emplace_back([c] { Serve(c); });
      }
    }
  }
  static void Serve(int fd) {
    static const std::string kBlock(1 << 20, 'x');
    try {
      for (;;) {
        char op = 0;
        if (!ReadAll(fd, &op, 1)) break;
        if (op == 'E') {
          char msg[kSmall];
          msg[0] = op;
          if (!ReadAll(fd, msg + 1, kSmall - 1)) break;
          WriteAll(fd, msg, kSmall);
        } else if (op == 'S') {
          unsigned char len[4];
          if (!ReadAll(fd, len, 4)) break;
          size_t n = size_t{len[0]} << 24 | size_t{len[1]} << 16 | size_t{len[2]} << 8 | len[3];
          while (n > 0) {
            size_t k = std::min(n, kBlock.size());
            WriteAll(fd, kBlock.data(), k);
            n -= k;
          }
        } else {
          break;
        }
      }
    } catch (...) {
    }
    close(fd);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> hold_{false};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> held_;
  std::vector<std::thread> sessions_;
};

// A child process in its own process group, output to a file; it is killed if the
// benchmark dies first.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& log) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      int in = open("/dev/null", O_RDONLY);
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0) _exit(127);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      close_range(3, ~0U, 0);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() { Stop(); }
  pid_t pid() const { return pid_; }
  void Stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// VmRSS (KiB) and Threads of a process.
struct ProcStat {
  long rss_kib = 0;
  long threads = 0;
  long fds = 0;
};
ProcStat Stat(pid_t pid) {
  ProcStat s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") in >> s.rss_kib;
    if (key == "Threads:") in >> s.threads;
    in.ignore(1 << 20, '\n');
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++s.fds;
  }
  return s;
}

bool WaitForPort(int port, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    int fd = Connect(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string UrlEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

constexpr char kAccessKey[] = "bench-access-key";
constexpr char kSecretKey[] = "bench-secret-key";

// The agent in server mode with a configuration of closed loopback peers.
class Agent {
 public:
  Agent(const std::string& binary, const std::string& dir, int run) {
    const std::string config = dir + "/agent.yaml";
    std::ofstream(config) << "access_key: \"" << kAccessKey << "\"\nsecret_key: \"" << kSecretKey
                          << "\"\nvardel_api_host: \"127.0.0.1:" << FreePort()
                          << "\"\nnetinstall_api_host: \"http://127.0.0.1:" << FreePort()
                          << "\"\nnetinstall_api_token: \"bench\"\n"
                          << "vnc_allowed_networks: [\"127.0.0.0/8\"]\n";  // the server here
    for (int attempt = 0; attempt < 5 && !child_; ++attempt) {
      port_ = FreePort();
      auto child = std::make_unique<Child>(
          std::vector<std::string>{binary, "-S", "-c", config, "-l",
                                   "127.0.0.1:" + std::to_string(port_), "-e",
                                   dir + "/agent-" + std::to_string(run) + ".sock"},
          dir + "/agent-" + std::to_string(run) + ".log");
      if (child->pid() > 0 && WaitForPort(port_, std::chrono::seconds(20)))
        child_ = std::move(child);
    }
    if (!child_) Die("the agent did not start (see " + dir + "/agent-*.log)");
  }
  int port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  std::string Target(int vnc_port) const {
    auto now = vardel::SystemNow();
    std::string date = vardel::UnixDate(now);
    return "/vnc?auth=" + vardel::client::GenerateSign("GET", "/vnc", date, kSecretKey, now) +
           "&date=" + UrlEscape(date) + "&address=127.0.0.1&port=" + std::to_string(vnc_port) +
           "&protocol=tcp";
  }

 private:
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

// One client connection as a byte stream.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual void Write(const void* p, size_t n) = 0;
  // Reads exactly n bytes (into p, or dropped when p is null).
  virtual void Read(void* p, size_t n) = 0;
};

class TcpConn : public Conn {
 public:
  explicit TcpConn(int port) : fd_(Connect(port)) {
    if (fd_ < 0) Die("connect to the VNC-like server");
    NoDelay(fd_);
  }
  ~TcpConn() override { close(fd_); }
  void Write(const void* p, size_t n) override { WriteAll(fd_, p, n); }
  void Read(void* p, size_t n) override {
    static thread_local std::vector<char> sink(1 << 20);
    while (n > 0) {
      size_t k = p ? n : std::min(n, sink.size());
      if (!ReadAll(fd_, p ? p : sink.data(), k)) throw std::runtime_error("tcp read ended");
      if (p) p = static_cast<char*>(p) + k;
      n -= k;
    }
  }

 private:
  int fd_;
};

class WsConn : public Conn {
 public:
  WsConn(int port, const std::string& target) : ws_(io_) {
    ws_.next_layer().connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
      r.set(beast::http::field::sec_websocket_protocol, "binary");
    }));
    ws_.read_message_max(16 * 1024 * 1024);
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
    ws_.binary(true);
  }
  void Write(const void* p, size_t n) override { ws_.write(asio::buffer(p, n)); }
  void Read(void* p, size_t n) override {
    while (n > 0) {
      if (pending_.size() == 0) ws_.read(pending_);
      size_t k = std::min(n, pending_.size());
      if (p) {
        asio::buffer_copy(asio::buffer(p, k), pending_.data());
        p = static_cast<char*>(p) + k;
      }
      pending_.consume(k);
      n -= k;
    }
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer pending_;
};

struct PathFigures {
  explicit PathFigures(std::string n) : name(std::move(n)) {}
  std::string name;
  double bytes = 0;
  double seconds = 0;
  std::vector<double> rtt_us;
  double MiBs() const { return seconds > 0 ? bytes / seconds / (1024 * 1024) : 0; }
  double Pct(double q) {
    if (rtt_us.empty()) return 0;
    std::sort(rtt_us.begin(), rtt_us.end());
    size_t i = static_cast<size_t>(q * static_cast<double>(rtt_us.size() - 1) + 0.5);
    return rtt_us[i];
  }
};

void RunPath(Conn& c, PathFigures& f, int bursts, size_t burst, int round_trips) {
  char greeting[kGreetingSize];
  c.Read(greeting, kGreetingSize);
  if (std::memcmp(greeting, kGreeting, kGreetingSize) != 0) Die(f.name + ": no greeting");
  unsigned char req[5] = {
      'S', static_cast<unsigned char>(burst >> 24), static_cast<unsigned char>(burst >> 16),
      static_cast<unsigned char>(burst >> 8), static_cast<unsigned char>(burst)};
  for (int i = 0; i <= bursts; ++i) {
    auto t0 = Clock::now();
    c.Write(req, sizeof req);
    c.Read(nullptr, burst);
    auto t1 = Clock::now();
    if (i == 0) continue;  // warm-up
    f.bytes += static_cast<double>(burst);
    f.seconds += std::chrono::duration<double>(t1 - t0).count();
  }
  char msg[kSmall] = "Eping-012345678";  // with its NUL, kSmall bytes
  char back[kSmall];
  for (int i = 0; i < round_trips + 50; ++i) {
    auto t0 = Clock::now();
    c.Write(msg, kSmall);
    c.Read(back, kSmall);
    auto t1 = Clock::now();
    if (std::memcmp(msg, back, kSmall) != 0) Die(f.name + ": echo differs");
    if (i >= 50) f.rtt_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

const char* Verdict(bool ok) { return ok ? "met" : "MISSED"; }

}  // namespace

static int Run(int argc, char** argv) {
  std::map<std::string, std::string> opt = {{"websockify", "/usr/bin/websockify"},
                                            {"rounds", "3"},
                                            {"bursts", "4"},
                                            {"burst-mib", "8"},
                                            {"round-trips", "1000"},
                                            {"relays", "1000"}};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k.rfind("--", 0) != 0 || (!opt.count(k.substr(2)) && k != "--agent")) {
      Die("unknown option " + k);
    }
    opt[k.substr(2)] = argv[i + 1];
  }
  if (opt["agent"].empty()) Die("--agent PATH is required");
  const int rounds = std::stoi(opt["rounds"]);
  const int bursts = std::stoi(opt["bursts"]);
  const size_t burst = std::stoul(opt["burst-mib"]) << 20;
  const int round_trips = std::stoi(opt["round-trips"]);
  const int relays = std::stoi(opt["relays"]);
  signal(SIGPIPE, SIG_IGN);
  alarm(1800);  // a stuck peer ends the run instead of hanging it

  char pattern[] = "/tmp/vnc-relay-bench-XXXXXX";
  if (!mkdtemp(pattern)) Die("mkdtemp");
  const std::string dir = pattern;
  std::printf("machine: %u cores, load average %s at the start\n",
              std::thread::hardware_concurrency(), LoadAverage().c_str());

  TargetServer target;
  int exit_status = 0;
  try {
    // ---- open relays, on a fresh agent ----
    {
      Agent agent(opt["agent"], dir, 1);
      target.set_hold(true);
      {  // one relay first, so what the first relay sets up once is in the baseline
        WsConn warm(agent.port(), agent.Target(target.port()));
        char g[kGreetingSize];
        warm.Read(g, kGreetingSize);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      target.DropHeld();
      const ProcStat before = Stat(agent.pid());
      std::vector<std::unique_ptr<WsConn>> open;
      for (int i = 0; i < relays; ++i) {
        auto c = std::make_unique<WsConn>(agent.port(), agent.Target(target.port()));
        char g[kGreetingSize];
        c->Read(g, kGreetingSize);
        c->Write(kGreeting, kGreetingSize);  // the viewer's version answer
        open.push_back(std::move(c));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const ProcStat idle = Stat(agent.pid());
      // 64 KiB from the server through every relay: both copy buffers of a relay have then
      // been filled at least once.
      const std::vector<int> held = target.held();
      std::thread feeder([&held] {
        std::string block(64 * 1024, 'f');
        for (int fd : held) WriteAll(fd, block.data(), block.size());
      });
      for (auto& c : open) c->Read(nullptr, 64 * 1024);
      feeder.join();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const ProcStat busy = Stat(agent.pid());
      open.clear();
      target.DropHeld();

      auto per = [&](const ProcStat& s) {
        return static_cast<double>(s.rss_kib - before.rss_kib) / relays;
      };
      std::printf("\n%d open relays (agent pid %d, fresh process)\n", relays, agent.pid());
      std::printf("  %-34s %10s %8s %8s\n", "", "RSS KiB", "threads", "fds");
      std::printf("  %-34s %10ld %8ld %8ld\n", "before (one relay opened, closed)", before.rss_kib,
                  before.threads, before.fds);
      std::printf("  %-34s %10ld %8ld %8ld\n", "open, after the greetings", idle.rss_kib,
                  idle.threads, idle.fds);
      std::printf("  %-34s %10ld %8ld %8ld\n", "open, after 64 KiB through each", busy.rss_kib,
                  busy.threads, busy.fds);
      std::printf(
          "  per relay: %.1f KiB after the greetings, %.1f KiB after 64 KiB; "
          "%.3f threads per relay\n",
          per(idle), per(busy), static_cast<double>(busy.threads - before.threads) / relays);
      std::printf(
          "  goal: no thread per relay (threads grew by under 1%% of the relays): %s; under "
          "100 KiB per relay: %s (greetings), %s (after 64 KiB)\n",
          // A thread the agent starts meanwhile for its own reasons is not one per relay,
          // which would add `relays` of them.
          Verdict(std::max(idle.threads, busy.threads) - before.threads < relays / 100),
          Verdict(per(idle) < 100), Verdict(per(busy) < 100));
    }

    // ---- throughput and round trips: direct, relay, websockify ----
    target.set_hold(false);
    Agent agent(opt["agent"], dir, 2);
    const int ws_port = FreePort();
    Child websockify({opt["websockify"], "127.0.0.1:" + std::to_string(ws_port),
                      "127.0.0.1:" + std::to_string(target.port())},
                     dir + "/websockify.log");
    if (websockify.pid() <= 0 || !WaitForPort(ws_port, std::chrono::seconds(20))) {
      Die("websockify did not start (see " + dir + "/websockify.log)");
    }
    PathFigures direct("direct TCP"), relay("agent /vnc relay"), wsfy("websockify");
    for (int r = 0; r < rounds; ++r) {
      {
        TcpConn c(target.port());
        RunPath(c, direct, bursts, burst, round_trips);
      }
      {
        WsConn c(agent.port(), agent.Target(target.port()));
        RunPath(c, relay, bursts, burst, round_trips);
      }
      {
        WsConn c(ws_port, "/");
        RunPath(c, wsfy, bursts, burst, round_trips);
      }
    }
    const double d50 = direct.Pct(0.5), d99 = direct.Pct(0.99);
    std::printf(
        "\nthroughput (%d x %zu MiB bursts per path, %d rounds) and round trips of a "
        "%zu-byte message (%d per path per round)\n",
        bursts, burst >> 20, rounds, kSmall, round_trips);
    std::printf("  %-18s %10s %10s %10s %10s %10s\n", "path", "MiB/s", "p50 us", "p99 us",
                "+p50 us", "+p99 us");
    for (PathFigures* f : {&direct, &relay, &wsfy}) {
      const double p50 = f->Pct(0.5), p99 = f->Pct(0.99);
      std::printf("  %-18s %10.0f %10.1f %10.1f %10.1f %10.1f\n", f->name.c_str(), f->MiBs(), p50,
                  p99, p50 - d50, p99 - d99);
    }
    const double vs_ws = relay.MiBs() / wsfy.MiBs();
    const double vs_tcp = relay.MiBs() / direct.MiBs();
    const double added = relay.Pct(0.5) - d50;
    std::printf(
        "  relay throughput: %.2fx websockify (goal >= 3: %s), %.2fx direct TCP "
        "(goal >= 0.5: %s)\n",
        vs_ws, Verdict(vs_ws >= 3), vs_tcp, Verdict(vs_tcp >= 0.5));
    std::printf(
        "  relay added round trip at p50: %.1f us (goal < 100: %s); websockify adds "
        "%.1f us\n",
        added, Verdict(added < 100), wsfy.Pct(0.5) - d50);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vnc_relay_bench: %s\n", e.what());
    exit_status = 1;
  }
  std::printf("load average %s at the end\n", LoadAverage().c_str());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return exit_status;
}

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vnc_relay_bench: %s\n", e.what());
    return 1;
  }
}
