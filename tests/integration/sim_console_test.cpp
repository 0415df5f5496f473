// The simulated BMC console of fleet-sim, read over TCP with the tests' RFB client: the
// test pattern with the BMC's name in the pixel formats viewers ask for, the BMC's VNC
// password, and viewers that send events, nonsense or nothing.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>

#include "support/loopback.h"
#include "support/rfb_client.h"
#include "vnc_console.h"

namespace vardel::fleetsim {
namespace {

using namespace std::chrono_literals;
using vardel::testing::RfbFormat;
using vardel::testing::RfbReadScreen;
using vardel::testing::RfbScreen;

// A blocking loopback connection whose reads give up after a few seconds.
class TcpPeer {
 public:
  explicit TcpPeer(int port) {
    fd_ = vardel::testing::ConnectLoopback(port);
    connected_ = fd_ >= 0;
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~TcpPeer() { close(fd_); }
  bool connected() const { return connected_; }

  vardel::testing::RfbStream Stream() {
    return {[this](void* p, size_t n) -> size_t {
              ssize_t got = recv(fd_, p, n, 0);
              return got > 0 ? static_cast<size_t>(got) : 0;
            },
            [this](const void* p, size_t n) {
              return Send(std::string(static_cast<const char*>(p), n));
            }};
  }
  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t put = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (put <= 0) return false;
      done += static_cast<size_t>(put);
    }
    return true;
  }
  bool Read(std::string* out, size_t n) {
    out->assign(n, '\0');
    size_t done = 0;
    while (done < n) {
      ssize_t got = recv(fd_, out->data() + done, n - done, 0);
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }
  // True when the server closed the connection (whatever it sent before is dropped);
  // false when it kept it open for the whole read time-out.
  bool Closed() {
    char buf[65536];
    for (;;) {
      ssize_t got = recv(fd_, buf, sizeof buf, 0);
      if (got > 0) continue;
      if (got == 0) return true;
      return errno == ECONNRESET;
    }
  }
  // RFB 3.8 with security type None, up to the end of ServerInit.
  bool Handshake() {
    std::string b;
    if (!Read(&b, 12) || b != "RFB 003.008\n" || !Send("RFB 003.008\n")) return false;
    if (!Read(&b, 2) || b != std::string("\1\1", 2) || !Send(std::string(1, '\1'))) return false;
    if (!Read(&b, 4) || b != std::string(4, '\0') || !Send(std::string(1, '\1'))) return false;
    if (!Read(&b, 24)) return false;
    const size_t name = static_cast<unsigned char>(b[22]) << 8 | static_cast<unsigned char>(b[23]);
    return Read(&b, name);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class SimConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConsoleOptions options;
    options.handshake_limit = 300ms;
    options.incremental_pause = 10ms;
    options.max_cut_text = 4096;
    auto [server, err] = ConsoleServer::Create(options);
    ASSERT_FALSE(err) << err.message();
    server_ = std::move(server);
  }
  // Sessions call back into the fixture: they end before it goes.
  void TearDown() override {
    if (server_) server_->Stop();
  }
  int Serve(const std::string& name) {
    auto [port, err] = server_->Serve(name, [this] {
      std::lock_guard lock(mu_);
      return password_;
    });
    EXPECT_FALSE(err) << err.message();
    return port;
  }
  void SetPassword(const std::string& p) {
    std::lock_guard lock(mu_);
    password_ = p;
  }
  RfbScreen Read(int port, const std::string& password, const RfbFormat& format = {}) {
    TcpPeer peer(port);
    EXPECT_TRUE(peer.connected());
    RfbScreen screen;
    EXPECT_EQ(RfbReadScreen(peer.Stream(), password, &screen, format), "");
    return screen;
  }

  std::unique_ptr<ConsoleServer> server_;
  std::mutex mu_;
  std::string password_;
};

TEST_F(SimConsoleTest, DrawsBarsAndTheNameInTheViewersPixelFormat) {
  const int port00 = Serve("server-00");
  const int port01 = Serve("server-01");
  struct Case {
    const char* what;
    RfbFormat format;
  } cases[] = {
      {"little-endian, red high", {}},
      {"little-endian, red low (noVNC)", {false, 0, 8, 16}},
      {"big-endian, red in the second byte", {true, 16, 8, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RfbScreen s = Read(port00, "", c.format);
    ASSERT_EQ(s.name, "server-00");
    ASSERT_EQ(s.width, kConsoleWidth);
    ASSERT_EQ(s.height, kConsoleHeight);
    for (int bar = 0; bar < 8; ++bar) {
      const int x = bar * kConsoleWidth / 8 + kConsoleWidth / 16;
      EXPECT_EQ(s.At(x, kConsoleBarHeight / 2), kConsoleBars[bar]) << "bar " << bar;
    }
    EXPECT_EQ(s.At(3, kConsoleBarHeight + 3), kConsoleGround);
    EXPECT_EQ(s.At(kConsoleWidth - 1, kConsoleHeight - 1), kConsoleStrip);

    // The two screens differ exactly in the cell of the last character ("0" against "1"),
    // the two "0"s of server-00 look alike, and every letter has ink.
    RfbScreen other = Read(port01, "", c.format);
    const ConsoleRect last = ConsoleGlyphCell("server-00", 8);
    ASSERT_GT(last.w, 0);
    int differ_inside = 0, differ_outside = 0;
    for (int y = 0; y < s.height; ++y) {
      for (int x = 0; x < s.width; ++x) {
        if (s.At(x, y) == other.At(x, y)) continue;
        (last.Contains(x, y) ? differ_inside : differ_outside)++;
      }
    }
    EXPECT_GT(differ_inside, 0);
    EXPECT_EQ(differ_outside, 0);
    const ConsoleRect seventh = ConsoleGlyphCell("server-00", 7);
    int unlike = 0;
    for (int y = 0; y < last.h; ++y) {
      for (int x = 0; x < last.w; ++x) {
        unlike += s.At(seventh.x + x, seventh.y + y) != s.At(last.x + x, last.y + y);
      }
    }
    EXPECT_EQ(unlike, 0);
    for (size_t i = 0; i < 9; ++i) {
      const ConsoleRect cell = ConsoleGlyphCell("server-00", i);
      int ink = 0;
      for (int y = cell.y; y < cell.y + cell.h; ++y) {
        for (int x = cell.x; x < cell.x + cell.w; ++x) ink += s.At(x, y) == kConsoleInk;
      }
      EXPECT_GT(ink, 0) << "character " << i;
      EXPECT_LT(ink, cell.w * cell.h) << "character " << i;
    }
  }
}

TEST_F(SimConsoleTest, AsksForTheBmcsCurrentVncPassword) {
  const int port = Serve("server-03");
  struct Case {
    const char* bmc_password;  // what the BMC has at the time of the connection
    const char* typed;
    const char* error;  // "" when the screen is read
  } cases[] = {
      {"", "", ""},
      {"vnc-pass", "vnc-pass", ""},
      {"vnc-pass", "wrong", "authentication failed"},
      {"vnc-pass", "", "security type 1 not offered"},
      {"", "vnc-pass", "security type 2 not offered"},
      {"other12", "other12", ""},
      {"other12", "vnc-pass", "authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bmc_password) + " / " + c.typed);
    SetPassword(c.bmc_password);
    TcpPeer peer(port);
    ASSERT_TRUE(peer.connected());
    RfbScreen screen;
    EXPECT_EQ(RfbReadScreen(peer.Stream(), c.typed, &screen), c.error);
    if (*c.error == '\0') {
      EXPECT_EQ(screen.At(0, 0), kConsoleBars[0]);
    }
  }
}

TEST_F(SimConsoleTest, EventsAreDroppedAndBadViewersAreCutOff) {
  const int port = Serve("server-04");
  const std::string update_request("\3\0\0\0\0\0\2\200\1\220", 10);  // full screen, 640x400
  const std::string key("\4\1\0\0\0\0\0\x61", 8);
  const std::string pointer("\5\1\0\10\0\10", 6);
  const std::string cut_text = std::string("\6\0\0\0\0\0\0\5", 8) + "hello";
  const std::string encodings =
      std::string("\2\0\0\2", 4) + std::string("\0\0\0\0\xff\xff\xff\x21", 8);

  {  // Events first, then a request: the frame comes whole.
    TcpPeer peer(port);
    ASSERT_TRUE(peer.Handshake());
    ASSERT_TRUE(peer.Send(encodings + key + pointer + cut_text + key + update_request));
    std::string header;
    ASSERT_TRUE(peer.Read(&header, 16));
    EXPECT_EQ(header, std::string("\0\0\0\1\0\0\0\0\2\200\1\220\0\0\0\0", 16));
    std::string pixels;
    ASSERT_TRUE(peer.Read(&pixels, size_t{kConsoleWidth} * kConsoleHeight * 4));
    // An incremental request is answered too, after the pause.
    std::string incremental = update_request;
    incremental[1] = '\1';
    ASSERT_TRUE(peer.Send(incremental));
    ASSERT_TRUE(peer.Read(&header, 16));
  }

  struct Case {
    const char* what;
    std::string bytes;  // sent after the handshake ("" with no handshake at all)
    bool handshake;
  } cut[] = {
      {"clipboard text over the cap", std::string("\6\0\0\0\x7f\xff\xff\xff", 8), true},
      {"unknown message type", std::string("\x63\0\0\0", 4), true},
      {"colour-map pixel format", std::string("\0\0\0\0\x08\x08\0\0\0\7\0\7\0\3\0\3\6\0\0\0", 20),
       true},
      {"silent during the handshake", "", false},
  };
  for (const Case& c : cut) {
    SCOPED_TRACE(c.what);
    TcpPeer peer(port);
    ASSERT_TRUE(peer.connected());
    if (c.handshake) {
      ASSERT_TRUE(peer.Handshake());
      ASSERT_TRUE(peer.Send(c.bytes));
    }
    EXPECT_TRUE(peer.Closed());
  }

  // A 3.3 viewer is told why it is refused.
  TcpPeer old(port);
  std::string b;
  ASSERT_TRUE(old.Read(&b, 12));
  ASSERT_TRUE(old.Send("RFB 003.003\n"));
  ASSERT_TRUE(old.Read(&b, 8));
  EXPECT_EQ(b.substr(0, 4), std::string(4, '\0'));
  ASSERT_TRUE(old.Read(&b, static_cast<unsigned char>(b[7])));
  EXPECT_EQ(b, "RFB 3.7 or later is required");
  EXPECT_TRUE(old.Closed());
}

}  // namespace
}  // namespace vardel::fleetsim
