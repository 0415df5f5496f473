// WebSocket frames from a browser into the console relay, end to end on loopback: the
// agent's server with its /vnc route, a VNC server played here, and the input sent as the
// browser's bytes after a good upgrade.
//
// The first input byte picks the form. Odd: the rest is sent as it stands (any bytes at all).
// Even: the rest describes frames, which are built and masked here, so most of them reach
// the relay's own rules (message joining, empty messages, text carried like binary, control
// frames).
// In both forms the relay must end within a few seconds once the browser stops sending, and
// in the described form what reached the VNC server must be a prefix of the data frames'
// payloads joined; when every frame was well formed, all of them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "api/server.h"
#include "client/sign.h"
#include "config/config.h"
#include "fuzz_util.h"

namespace {

using namespace vardel;
using namespace std::chrono_literals;

const SysTime kNow = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + 10h;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "ws_frames: %s (errno %d: %s)\n", what, errno, std::strerror(errno));
  std::abort();
}

int ListenLoopback(int* port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(s, 16) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Fail("cannot listen on loopback");
  }
  *port = ntohs(a.sin_port);
  return s;
}

int ConnectLoopback(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (s < 0) Fail("cannot open a socket");
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // libFuzzer's timer signal can interrupt connect; the connection goes on regardless.
    int err = errno;
    if (err == EINTR) {
      pollfd p{s, POLLOUT, 0};
      while (poll(&p, 1, 30000) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof err;
      getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err != 0) {
      errno = err;
      Fail("cannot connect to the agent");
    }
  }
  return s;
}

// Interrupted waits (libFuzzer's timer signal) go on until the whole time has passed.
bool WaitFor(int fd, short events, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

struct Agent;
Agent* the_agent = nullptr;

struct Agent {
  config::Config cfg;
  api::Server server;
  std::thread serving;
  int vnc_listener = -1;
  int vnc_port = 0;

  Agent() {
    cfg.AccessKey = "fuzz-ak";
    cfg.SecretKey = "fuzz-sk";
    server.Config = &cfg;
    server.Clock = [] { return kNow; };
    server.ListenAddr = "127.0.0.1:0";
    server.Options.access_log = false;
    server.VNCHandshakeTimeout = 1s;
    cfg.VNCAllowedNetworks = {"127.0.0.0/8"};  // the VNC server played here
    if (server.Listen()) Fail("the agent cannot listen");
    serving = std::thread([this] { (void)server.Serve(); });
    vnc_listener = ListenLoopback(&vnc_port);
    // The server's thread must end before the program's statics are destroyed.
    the_agent = this;
    std::atexit([] {
      the_agent->server.Shutdown();
      the_agent->serving.join();
    });
  }

  std::string UpgradeRequest() const {
    const std::string date = "Mon, 14 Dec 2026 10:00:00 GMT";
    const std::string sign = client::GenerateSign("GET", "/vnc", date, "fuzz-sk", kNow);
    return "GET /vnc?auth=" + sign + "&date=Mon%2C%2014%20Dec%202026%2010%3A00%3A00%20GMT" +
           "&address=127.0.0.1&port=" + std::to_string(vnc_port) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Protocol: binary\r\n\r\n";
  }
};

// Reads one byte of the description, 0 once it is used up.
struct Reader {
  std::string_view in;
  uint8_t Byte() {
    if (in.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    return b;
  }
  std::string_view Take(size_t n) {
    n = std::min(n, in.size());
    std::string_view out = in.substr(0, n);
    in.remove_prefix(n);
    return out;
  }
};

// What the described frames should deliver to the VNC server.
struct Expected {
  std::string stream;  // data payloads joined, up to where the relay must stop
  bool exact = true;   // false once a frame is malformed or the cap may cut a message
  bool ended = false;
};

// Each frame: a flags byte (bits 0-3 opcode, 4 FIN, 5 unmasked, 6 a reserved bit, 7 a
// 64-bit length field), a length byte, a repeat byte, then that many payload bytes, which
// are sent (repeat + 1) times.
std::string Frames(Reader r, Expected* want) {
  std::string wire;
  bool in_message = false;
  size_t message_size = 0;
  int empties = 0;
  while (!r.in.empty()) {
    const uint8_t flags = r.Byte();
    const uint8_t opcode = flags & 0x0f;
    const bool fin = flags & 0x10;
    const bool unmasked = flags & 0x20;
    const bool rsv = flags & 0x40;
    const bool long_length = flags & 0x80;
    const std::string_view chunk = r.Take(r.Byte());
    const size_t repeat = opcode >= 8 ? 1 : size_t{r.Byte()} + 1;
    std::string payload;
    for (size_t i = 0; i < repeat; ++i) payload += chunk;

    wire += static_cast<char>((fin ? 0x80 : 0) | (rsv ? 0x40 : 0) | opcode);
    const char mask_bit = unmasked ? 0 : static_cast<char>(0x80);
    if (long_length) {
      wire += static_cast<char>(mask_bit | 127);
      for (int shift = 56; shift >= 0; shift -= 8) {
        wire += static_cast<char>((uint64_t{payload.size()} >> shift) & 0xff);
      }
    } else if (payload.size() < 126) {
      wire += static_cast<char>(mask_bit | static_cast<char>(payload.size()));
    } else {
      wire += static_cast<char>(mask_bit | 126);
      wire += static_cast<char>(payload.size() >> 8);
      wire += static_cast<char>(payload.size() & 0xff);
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    if (!unmasked) wire.append(key, 4);
    for (size_t i = 0; i < payload.size(); ++i) {
      wire += unmasked ? payload[i] : static_cast<char>(payload[i] ^ key[i % 4]);
    }

    if (want->ended) continue;
    // A frame the peer must refuse: whatever it carries may be cut anywhere from here on.
    const bool minimal_length = !long_length || payload.size() > 0xffff;
    if (unmasked || rsv || !minimal_length) want->exact = false;
    if (opcode == 8) {  // close: nothing after it is relayed
      want->ended = true;
    } else if (opcode == 9 || opcode == 10) {  // ping, pong
      if (!fin || payload.size() > 125) want->exact = false;
    } else if (opcode == 0 || opcode == 1 || opcode == 2) {
      if ((opcode == 0) != in_message) want->exact = false;  // bad continuation order
      if (!want->exact) {
        want->stream += payload;
        continue;
      }
      // Text, UTF-8 or not, is relayed like binary.
      want->stream += payload;
      message_size += payload.size();
      in_message = !fin;
      if (fin) {
        empties = message_size == 0 ? empties + 1 : 0;
        message_size = 0;
        if (empties >= 10) want->ended = true;
      }
    } else {
      want->exact = false;  // reserved opcode
    }
  }
  return wire;
}

// Sends `out` to the browser socket and collects what reaches the VNC server, until both
// connections are closed. False when the relay does not end in time.
bool Exchange(int browser, int vnc, const std::string& out, std::string* at_vnc) {
  // The relay ends within its 5 s closing-handshake bound. Every bound here leaves room for
  // a machine busy with other work: under load, 10 s bounds fired twice on inputs that take
  // 0.3 s each when replayed, with no descriptor or thread growth over 4,000 runs.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  size_t sent = 0;
  bool browser_open = true, vnc_open = true, write_shut = false;
  fcntl(browser, F_SETFL, fcntl(browser, F_GETFL) | O_NONBLOCK);
  fcntl(vnc, F_SETFL, fcntl(vnc, F_GETFL) | O_NONBLOCK);
  while (browser_open || vnc_open) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!write_shut && sent == out.size()) {
      shutdown(browser, SHUT_WR);  // the browser has nothing more to say
      write_shut = true;
    }
    pollfd p[2] = {{browser, static_cast<short>(browser_open ? POLLIN : 0), 0},
                   {vnc, static_cast<short>(vnc_open ? POLLIN : 0), 0}};
    if (!write_shut) p[0].events |= POLLOUT;
    if (poll(p, 2, 100) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    char buf[65536];
    if (browser_open && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = read(browser, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) browser_open = false;
    }
    if (!write_shut && (p[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = send(browser, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sent = out.size();  // the relay has gone; nothing more can be sent
      }
    }
    if (vnc_open && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = read(vnc, buf, sizeof buf);
      if (n > 0) {
        at_vnc->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        vnc_open = false;
      }
    }
    if (!browser_open && !write_shut) {
      sent = out.size();
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Agent* agent = new Agent();  // lives for the whole run
  if (size == 0) return 0;
  const bool raw = data[0] % 2 == 1;
  Expected want;
  std::string wire = raw ? std::string(fuzz::AsText(data + 1, size - 1))
                         : Frames(Reader{fuzz::AsText(data + 1, size - 1)}, &want);

  int browser = ConnectLoopback(agent->server.Port());
  const std::string upgrade = agent->UpgradeRequest();
  if (send(browser, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(upgrade.size())) {
    Fail("cannot send the upgrade request");
  }
  // The relay dials the VNC server before it answers the upgrade.
  if (!WaitFor(agent->vnc_listener, POLLIN, 30s)) Fail("the relay did not dial");
  int vnc = -1;
  do {
    vnc = accept4(agent->vnc_listener, nullptr, nullptr, SOCK_CLOEXEC);
  } while (vnc < 0 && errno == EINTR);
  if (vnc < 0) Fail("accept failed");
  const std::string greeting = "RFB 003.008\n";
  (void)send(vnc, greeting.data(), greeting.size(), MSG_NOSIGNAL);

  std::string answer;
  while (answer.find("\r\n\r\n") == std::string::npos) {
    if (!WaitFor(browser, POLLIN, 30s)) Fail("no upgrade answer");
    char c;
    ssize_t n = read(browser, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) Fail("the upgrade answer was cut");
    answer += c;
  }
  if (answer.rfind("HTTP/1.1 101 ", 0) != 0) Fail("the upgrade was refused");

  std::string at_vnc;
  if (!Exchange(browser, vnc, wire, &at_vnc)) Fail("the relay did not end after the browser did");
  close(browser);
  close(vnc);

  if (!raw) {
    if (at_vnc.size() > want.stream.size() || want.stream.compare(0, at_vnc.size(), at_vnc) != 0) {
      Fail("the VNC server got bytes that no data frame carried");
    }
    if (want.exact && at_vnc != want.stream) Fail("well-formed frames were not all relayed");
  }
  return 0;
}
