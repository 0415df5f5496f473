// The console relay with real VNC software: TigerVNC's Xvnc behind it (directly, and behind
// stunnel for TLS) read by an RFB client with the VNC password, and noVNC in headless
// Chromium drawing that screen through the relay.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "agent_process.h"
#include "api/server.h"
#include "client/sign.h"
#include "config/config.h"
#include "support/loopback.h"
#include "support/rfb_client.h"
#include "support/test_util.h"
#include "support/x509_gen.h"
#include "vnc_console.h"

namespace vardel::integration {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using vardel::testing::BackgroundProcess;
using vardel::testing::TempDir;

constexpr char kPassword[] = "vardel12";
constexpr uint32_t kDrawn = 0xff0000;  // what xsetroot paints the whole screen with

bool Executable(const char* path) { return access(path, X_OK) == 0; }

// Reads one whole message within `limit`; false on an error or when nothing came in time.
bool ReadMessage(asio::io_context& io, websocket::stream<tcp::socket>& ws, beast::flat_buffer& buf,
                 std::chrono::seconds limit) {
  bool done = false;
  boost::system::error_code ec;
  ws.async_read(buf, [&](boost::system::error_code e, size_t) {
    ec = e;
    done = true;
  });
  io.restart();
  io.run_for(limit);
  if (!done) {
    ws.next_layer().cancel();
    io.restart();
    io.run();
    return false;
  }
  return !ec;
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

// Xvnc on a free display with a VNC password and a red screen.
class Xvnc {
 public:
  explicit Xvnc(const TempDir& dir) {
    auto r = vardel::testing::RunCommand("/usr/bin/vncpasswd", {"-f"}, [] {
      vardel::testing::CommandOptions o;
      o.stdin_data = std::string(kPassword) + "\n";
      return o;
    }());
    std::string pwfile = dir.WriteFile("passwd", r.out, 0600);
    port_ = PickFreePort();
    for (display_ = 40; display_ < 100; ++display_) {
      struct stat st;
      if (stat(("/tmp/.X" + std::to_string(display_) + "-lock").c_str(), &st) != 0) break;
    }
    error_ = process_.Start("/usr/bin/Xvnc",
                            {":" + std::to_string(display_), "-rfbport", std::to_string(port_),
                             "-localhost", "-SecurityTypes", "VncAuth", "-PasswordFile", pwfile,
                             "-geometry", "64x48", "-depth", "24", "-desktop", "vardel-test"});
    if (!error_.empty()) return;
    vardel::testing::CommandOptions env;
    env.env = {{"DISPLAY", ":" + std::to_string(display_)}};
    env.timeout = 10s;
    bool painted = PollUntil(
        [&] {
          return vardel::testing::RunCommand("/usr/bin/xsetroot", {"-solid", "#ff0000"}, env)
                     .exit_status == 0;
        },
        30s);
    if (!painted) error_ = "Xvnc did not come up on display :" + std::to_string(display_);
  }
  int port() const { return port_; }
  const std::string& error() const { return error_; }

 private:
  BackgroundProcess process_;
  int port_ = 0;
  int display_ = 40;
  std::string error_;
};

// The agent's remote API in-process, with known keys.
class Agent {
 public:
  Agent() {
    cfg_.AccessKey = "ak";
    cfg_.SecretKey = "sk";
    cfg_.VNCAllowedNetworks = {"127.0.0.0/8"};  // the consoles here listen on loopback
    server_.Config = &cfg_;
    server_.ListenAddr = "127.0.0.1:0";
    server_.Options.access_log = false;
    listen_ = server_.Listen();
    if (!listen_) serving_ = std::async(std::launch::async, [this] { return server_.Serve(); });
  }
  ~Agent() {
    server_.Shutdown();
    if (serving_.valid()) serving_.wait();
  }
  int port() const { return server_.Port(); }
  // Path and query of a signed relay request to the VNC server at 127.0.0.1:`vnc_port`.
  std::string Target(int vnc_port, const std::string& protocol) const {
    auto now = std::chrono::system_clock::now();
    std::string date = UnixDate(now);
    return "/vnc?auth=" + client::GenerateSign("GET", "/vnc", date, "sk", now) +
           "&date=" + UrlEscape(date) + "&address=127.0.0.1&port=" + std::to_string(vnc_port) +
           "&protocol=" + protocol;
  }

 private:
  config::Config cfg_;
  api::Server server_;
  Error listen_;
  std::future<Error> serving_;
};

// A WebSocket client whose messages are read as one byte stream.
class WsBytes {
 public:
  explicit WsBytes(int port, const std::string& target) : ws_(io_) {
    ws_.next_layer().connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
      r.set(boost::beast::http::field::sec_websocket_protocol, "binary");
    }));
    ws_.handshake("127.0.0.1", target, ec_);
    ws_.binary(true);
  }
  const boost::system::error_code& error() const { return ec_; }
  vardel::testing::RfbStream Stream() {
    return {[this](void* p, size_t n) -> size_t {
              while (pending_.size() == 0) {
                if (!ReadMessage(io_, ws_, pending_, 20s)) return 0;
              }
              size_t k = std::min(n, pending_.size());
              asio::buffer_copy(asio::buffer(p, k), pending_.data());
              pending_.consume(k);
              return k;
            },
            [this](const void* p, size_t n) {
              boost::system::error_code ec;
              ws_.write(asio::buffer(p, n), ec);
              return !ec;
            }};
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer pending_;
  boost::system::error_code ec_;
};

void ExpectScreen(WsBytes& browser) {
  vardel::testing::RfbScreen screen;
  ASSERT_EQ(vardel::testing::RfbReadScreen(browser.Stream(), kPassword, &screen), "");
  EXPECT_EQ(screen.name, "vardel-test");
  ASSERT_EQ(screen.width, 64);
  ASSERT_EQ(screen.height, 48);
  int wrong = 0;
  for (uint32_t p : screen.pixels) wrong += p != kDrawn;
  EXPECT_EQ(wrong, 0) << "first pixel " << std::hex << screen.pixels[0];
}

// fleet-sim's simulated BMC console through the relay, as `make demo` shows it: the bytes
// of a 1 MB frame arrive unchanged, and a wrong password is refused through the relay too.
TEST(SimConsoleRelay, TestPatternWithTheBmcsVncPassword) {
  auto [console, err] = fleetsim::ConsoleServer::Create();
  ASSERT_FALSE(err) << err.message();
  auto [port, serve_err] = console->Serve("server-07", [] { return std::string(kPassword); });
  ASSERT_FALSE(serve_err) << serve_err.message();
  Agent agent;

  WsBytes browser(agent.port(), agent.Target(port, "tcp"));
  ASSERT_FALSE(browser.error()) << browser.error().message();
  vardel::testing::RfbScreen screen;
  ASSERT_EQ(vardel::testing::RfbReadScreen(browser.Stream(), kPassword, &screen), "");
  EXPECT_EQ(screen.name, "server-07");
  EXPECT_TRUE(screen.pixels == fleetsim::RenderConsole("server-07"));

  WsBytes intruder(agent.port(), agent.Target(port, "tcp"));
  ASSERT_FALSE(intruder.error()) << intruder.error().message();
  EXPECT_EQ(vardel::testing::RfbReadScreen(intruder.Stream(), "guessed", &screen),
            "authentication failed");
}

class VncClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/Xvnc", "/usr/bin/vncpasswd", "/usr/bin/xsetroot"}) {
      if (!Executable(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    xvnc_ = std::make_unique<Xvnc>(dir_);
    ASSERT_EQ(xvnc_->error(), "");
  }
  TempDir dir_{"vardel-vnc-real"};
  std::unique_ptr<Xvnc> xvnc_;
  Agent agent_;
};

TEST_F(VncClientsTest, RfbClientThroughTheRelayOverTcp) {
  WsBytes browser(agent_.port(), agent_.Target(xvnc_->port(), "tcp"));
  ASSERT_FALSE(browser.error()) << browser.error().message();
  ExpectScreen(browser);
}

TEST_F(VncClientsTest, RfbClientThroughTheRelayOverTlsToStunnel) {
  if (!Executable("/usr/bin/stunnel4")) GTEST_SKIP() << "stunnel4 is not installed";
  auto [certs, err] = vardel::testing::GenerateCertificates(dir_.File("pki"));
  ASSERT_FALSE(err) << err.message();
  int tls_port = PickFreePort();
  std::string conf = dir_.WriteFile(
      "stunnel.conf",
      "foreground = yes\npid =\nsyslog = no\ndebug = 3\n[vnc]\naccept = 127.0.0.1:" +
          std::to_string(tls_port) + "\nconnect = 127.0.0.1:" + std::to_string(xvnc_->port()) +
          "\ncert = " + certs.server_cert + "\nkey = " + certs.server_key + "\n");
  BackgroundProcess stunnel;
  ASSERT_EQ(stunnel.Start("/usr/bin/stunnel4", {conf}), "");
  ASSERT_TRUE(PollUntil(
      [&] {
        const int fd = vardel::testing::ConnectLoopback(tls_port);
        if (fd >= 0) close(fd);
        return fd >= 0;
      },
      20s));
  WsBytes browser(agent_.port(), agent_.Target(tls_port, "tls"));
  ASSERT_FALSE(browser.error()) << browser.error().message();
  ExpectScreen(browser);
}

// Chrome's DevTools protocol over a WebSocket: one command at a time.
class DevTools {
 public:
  explicit DevTools(const std::string& ws_url) : ws_(io_) {
    // ws://127.0.0.1:PORT/devtools/page/ID
    std::string rest = ws_url.substr(std::string("ws://").size());
    std::string host_port = rest.substr(0, rest.find('/'));
    std::string path = rest.substr(rest.find('/'));
    uint16_t port = static_cast<uint16_t>(std::stoi(host_port.substr(host_port.find(':') + 1)));
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.handshake(host_port, path);
  }
  nlohmann::json Call(const std::string& method, nlohmann::json params = nlohmann::json::object()) {
    int id = ++id_;
    ws_.text(true);
    ws_.write(
        asio::buffer(nlohmann::json{{"id", id}, {"method", method}, {"params", params}}.dump()));
    for (;;) {
      beast::flat_buffer buf;
      if (!ReadMessage(io_, ws_, buf, 30s)) return nlohmann::json::object();
      auto msg = nlohmann::json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
      if (msg.is_object() && msg.value("id", 0) == id) return msg;
    }
  }
  // Evaluates `expression` in the page (awaiting a promise) and returns its value as text.
  std::string Eval(const std::string& expression) {
    auto r = Call("Runtime.evaluate",
                  {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    auto value = r["result"]["result"]["value"];
    return value.is_string() ? value.get<std::string>() : value.dump();
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  int id_ = 0;
};

// noVNC's pages served on loopback, and a headless Chromium driven over DevTools.
class NoVncBrowser {
 public:
  explicit NoVncBrowser(const TempDir& dir) {
    web_port_ = PickFreePort();
    error_ =
        web_.Start("/usr/bin/python3", {"-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                        "/usr/share/novnc", std::to_string(web_port_)});
    if (!error_.empty()) return;
    int devtools_port = PickFreePort();
    error_ = chromium_.Start(
        "/usr/bin/chromium",
        {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--user-data-dir=" + dir.File("chromium"), "--window-size=400,300",
         "--remote-debugging-address=127.0.0.1",
         "--remote-debugging-port=" + std::to_string(devtools_port), "about:blank"});
    if (!error_.empty()) return;
    std::string page_ws;
    bool up = PollUntil(
        [&] {
          auto r = Curl({"http://127.0.0.1:" + std::to_string(devtools_port) + "/json/list"});
          auto list = nlohmann::json::parse(r.out, nullptr, false);
          if (!list.is_array()) return false;
          for (const auto& t : list) {
            if (t.value("type", "") == "page") page_ws = t.value("webSocketDebuggerUrl", "");
          }
          return !page_ws.empty();
        },
        60s);
    if (!up) {
      error_ = "Chromium's DevTools did not answer";
      return;
    }
    devtools_ = std::make_unique<DevTools>(page_ws);
  }
  ~NoVncBrowser() {
    devtools_.reset();
    if (chromium_.pid() > 0) kill(-chromium_.pid(), SIGKILL);  // with its helper processes
  }
  static bool Installed() {
    for (const char* tool : {"/usr/bin/chromium", "/usr/share/novnc/vnc_lite.html"}) {
      if (access(tool, R_OK) != 0) return false;
    }
    return true;
  }
  const std::string& error() const { return error_; }
  DevTools& devtools() { return *devtools_; }
  // Opens noVNC's `page` on the relay at `relay_target` of the agent at `agent_port`.
  void Open(const std::string& page, int agent_port, const std::string& relay_target,
            const std::string& password) {
    // noVNC joins "ws://host:port/" and the path.
    std::string url = "http://127.0.0.1:" + std::to_string(web_port_) + "/" + page +
                      "?host=127.0.0.1&port=" + std::to_string(agent_port) +
                      "&password=" + password + "&path=" + UrlEscape(relay_target.substr(1));
    devtools_->Call("Page.navigate", {{"url", url}});
  }

 private:
  BackgroundProcess web_;
  BackgroundProcess chromium_;
  int web_port_ = 0;
  std::string error_;
  std::unique_ptr<DevTools> devtools_;
};

TEST_F(VncClientsTest, NoVncInHeadlessChromium) {
  if (!NoVncBrowser::Installed()) GTEST_SKIP() << "chromium or novnc is not installed";
  NoVncBrowser browser(dir_);
  ASSERT_EQ(browser.error(), "");
  DevTools& devtools = browser.devtools();
  browser.Open("vnc_lite.html", agent_.port(), agent_.Target(xvnc_->port(), "tcp"), kPassword);

  const std::string canvas_pixel = R"JS((() => {
      const c = document.querySelector('#screen canvas');
      if (!c || c.width < 64) return 'no screen: ' + document.getElementById('status').textContent;
      const d = c.getContext('2d').getImageData(10, 10, 1, 1).data;
      return d[0] + ',' + d[1] + ',' + d[2];
    })())JS";
  std::string seen;
  bool drawn = PollUntil(
      [&] {
        seen = devtools.Eval(canvas_pixel);
        return seen == "255,0,0";
      },
      60s);
  ASSERT_TRUE(drawn) << "canvas: " << seen;

  // The screenshot itself, as a person would see it: its pixel inside the console is red.
  auto shot = devtools.Call("Page.captureScreenshot", {{"format", "png"}});
  std::string png64 = shot["result"]["data"].get<std::string>();
  std::string screenshot_pixel =
      R"JS(new Promise((resolve) => {
      const r = document.querySelector('#screen canvas').getBoundingClientRect();
      const img = new Image();
      img.onload = () => {
        const c = document.createElement('canvas');
        c.width = img.width; c.height = img.height;
        const g = c.getContext('2d');
        g.drawImage(img, 0, 0);
        const d = g.getImageData(Math.round(r.left + 20), Math.round(r.top + 20), 1, 1).data;
        resolve(d[0] + ',' + d[1] + ',' + d[2]);
      };
      img.src = 'data:image/png;base64,)JS" +
      png64 + R"JS(';
    }))JS";
  EXPECT_EQ(devtools.Eval(screenshot_pixel), "255,0,0");

  // Kept beside the test binary for a person to look at.
  std::string png(png64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()),
                          reinterpret_cast<const unsigned char*>(png64.data()),
                          static_cast<int>(png64.size()));
  ASSERT_GT(n, 0);
  std::ofstream(std::string(VARDEL_BINARY_DIR) + "/novnc-relay-screenshot.png", std::ios::binary)
      .write(png.data(), n);
}

}  // namespace
}  // namespace vardel::integration

namespace vardel::integration {
namespace {

// noVNC draws the simulated BMC console whole: its 1 MB frame reaches the browser as many
// relay messages, and the grey strip at the bottom is the last of it.
TEST(SimConsoleRelay, NoVncDrawsTheWholeTestPattern) {
  if (!NoVncBrowser::Installed()) GTEST_SKIP() << "chromium or novnc is not installed";
  auto [console, err] = fleetsim::ConsoleServer::Create();
  ASSERT_FALSE(err) << err.message();
  auto [port, serve_err] = console->Serve("server-08", [] { return std::string(kPassword); });
  ASSERT_FALSE(serve_err) << serve_err.message();
  Agent agent;
  TempDir dir("vardel-novnc-sim");
  NoVncBrowser browser(dir);
  ASSERT_EQ(browser.error(), "");
  browser.Open("vnc_lite.html", agent.port(), agent.Target(port, "tcp"), kPassword);

  // The canvas pixel at (x, y) as "r,g,b", once the canvas has the console's size.
  auto pixel = [&](int x, int y) {
    return browser.devtools().Eval(
        "(() => { const c = document.querySelector('#screen canvas');"
        " if (!c || c.width != " +
        std::to_string(fleetsim::kConsoleWidth) +
        ") return 'no screen';"
        " const d = c.getContext('2d').getImageData(" +
        std::to_string(x) + ", " + std::to_string(y) +
        ", 1, 1).data; return d[0] + ',' + d[1] + ',' + d[2]; })()");
  };
  std::string seen;
  ASSERT_TRUE(PollUntil(
      [&] {
        seen = pixel(fleetsim::kConsoleWidth - 1, fleetsim::kConsoleHeight - 1);
        return seen == "128,128,128";
      },
      60s))
      << "bottom right pixel: " << seen;
  EXPECT_EQ(pixel(fleetsim::kConsoleWidth / 16 * 11, fleetsim::kConsoleBarHeight / 2), "255,0,0");
  EXPECT_EQ(pixel(2, fleetsim::kConsoleBarHeight + 2), "16,32,64");
}

}  // namespace
}  // namespace vardel::integration
