// "fleet-sim vnc-view": a simulated BMC's console through a running agent's console relay
// (GET /vnc), signed with the keys of the agent's own configuration file.
//
//   fleet-sim vnc-view --config agent.yaml --addr 127.0.0.1:7443 --vnc-port 40001
//       [--vnc-address 127.0.0.1] [--protocol tcp] [--password-file FILE] [--name server-00]
//       [--novnc-page http://127.0.0.1:8000/vnc.html]
//
// Without --novnc-page it opens the relay's WebSocket, runs the RFB handshake (with the VNC
// password read from --password-file, if given), reads one full framebuffer update and
// prints its size; with --name it also checks the desktop name and that every pixel is the
// simulated console's test pattern for that name. With --novnc-page it only prints the URL
// of that noVNC page, set to open the same relay (the signature in it is good for about an
// hour). Exit status: 0 on success, 1 when the relay or the check failed, 2 for a usage
// error.

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "client/sign.h"
#include "config/config.h"
#include "sim_module.h"
#include "support/rfb_client.h"
#include "vnc_console.h"

namespace vardel::fleetsim {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr char kUsage[] =
    "usage: fleet-sim vnc-view --vnc-port PORT [--config FILE] [--addr HOST:PORT] "
    "[--vnc-address HOST] [--protocol tcp|tls] [--password-file FILE] [--name NAME] "
    "[--novnc-page URL]\n";
// Deadline for a single step, not for the whole run: connect, handshake, and each message read or
// written re-arm it. A long session is fine as long as no one step takes 20 seconds.
constexpr auto kStepLimit = std::chrono::seconds(20);
constexpr size_t kMaxPassword = 1024;

// Percent-encodes every byte except letters, digits and ". - _ ~", so a value can't end its query
// parameter early: "a&b" becomes "a%26b". Bytes are taken as unsigned char because std::isalnum is
// undefined for negative values, which a plain char above 0x7F could give.
std::string UrlEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Exactly fits '%', two hex digits and the terminating NUL.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Accepts both "--key value" and "--key=value" and returns the options laid over the defaults. A
// repeated option overwrites the earlier one. On failure the map is empty and only the Error means
// anything.
Result<std::map<std::string, std::string>> ParseArgs(const std::vector<std::string>& args) {
  // A new option has to be added here as well as in kUsage, or it is rejected as unknown.
  static const std::vector<std::string> kKeys = {"config",   "addr",      "vnc-address",
                                                 "vnc-port", "protocol",  "password-file",
                                                 "name",     "novnc-page"};
  std::map<std::string, std::string> out = {{"config", "config.yaml"},
                                            {"addr", "127.0.0.1:7443"},
                                            {"vnc-address", "127.0.0.1"},
                                            {"protocol", "tcp"}};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) != 0) return {{}, Error("unexpected argument " + a)};
    std::string key = a.substr(2);
    std::string value;
    if (size_t eq = key.find('='); eq != std::string::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    } else if (i + 1 < args.size()) {
      // The next argument is consumed whatever it looks like, even if it starts with "--"; the
      // increment keeps the loop from parsing it again as an option.
      value = args[++i];
    } else {
      return {{}, Error("option --" + key + " needs a value")};
    }
    if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) {
      return {{}, Error("unknown option --" + key)};
    }
    out[key] = value;
  }
  // operator[] creates an empty entry for a missing key, so this one test catches both an absent
  // option and "--vnc-port=".
  if (out["vnc-port"].empty()) return {{}, Error("--vnc-port is required")};
  return {out, Error()};
}

// Runs the posted operations until `done`; every step has its own deadline through the
// stream's expiry, so this ends.
void RunUntil(asio::io_context& io, const bool& done) {
  // An io_context that has run out of work stays stopped, and run_one would then return 0 at once;
  // the restart lets the same context serve the next step.
  io.restart();
  while (!done && io.run_one() > 0) {
  }
}

// Offers blocking calls built from asynchronous operations, since the expiry of a
// beast::tcp_stream has no effect on synchronous ones. Open must succeed before Stream is used.
class WsClient {
 public:
  WsClient() : ws_(io_) {}

  Error Open(const std::string& host, const std::string& port, const std::string& target) {
    tcp::resolver resolver(io_);
    boost::system::error_code ec;
    auto endpoints = resolver.resolve(host, port, ec);
    if (ec) return Error("resolve " + host + ": " + ec.message());
    bool done = false;
    // Has to be set anew before every step: the deadline is an absolute point in time, so a
    // leftover one would cut the next operation short.
    beast::get_lowest_layer(ws_).expires_after(kStepLimit);
    // The handler writes to locals by reference, which holds only because RunUntil keeps this
    // frame alive until the handler has run. The other steps rely on the same pattern.
    beast::get_lowest_layer(ws_).async_connect(
        endpoints, [&](boost::system::error_code e, const tcp::endpoint&) {
          ec = e;
          done = true;
        });
    RunUntil(io_, done);
    if (ec) return Error("connect " + host + ":" + port + ": " + ec.message());
    // The decorator edits the upgrade request, so it must be installed before the handshake
    // starts.
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
      r.set(beast::http::field::sec_websocket_protocol, "binary");
    }));
    // A single incoming message over 1 MiB fails the read; a larger framebuffer update can still
    // arrive split over several messages.
    ws_.read_message_max(size_t{1024} * 1024);
    done = false;
    websocket::response_type res;
    beast::get_lowest_layer(ws_).expires_after(kStepLimit);
    ws_.async_handshake(res, host + ":" + port, target, [&](boost::system::error_code e) {
      ec = e;
      done = true;
    });
    RunUntil(io_, done);
    if (ec) {
      std::string why = ec.message();
      if (res.result_int() != 0) why += " (HTTP " + std::to_string(res.result_int()) + ")";
      return Error("WebSocket handshake: " + why);
    }
    // Outgoing messages default to text, which must be valid UTF-8; RFB data is arbitrary bytes.
    ws_.binary(true);
    return Error();
  }

  // Adapts the WebSocket to the byte stream the RFB reader expects. Both callbacks capture this,
  // so the returned object must not outlive the client.
  vardel::testing::RfbStream Stream() {
    return {[this](void* p, size_t n) -> size_t {
              // Loops because an empty message is legal and leaves the buffer empty. Returning 0
              // is thereby kept for a failed read, provided n is not 0.
              while (pending_.size() == 0) {
                bool done = false;
                boost::system::error_code ec;
                beast::get_lowest_layer(ws_).expires_after(kStepLimit);
                ws_.async_read(pending_, [&](boost::system::error_code e, size_t) {
                  ec = e;
                  done = true;
                });
                RunUntil(io_, done);
                if (ec) return 0;
              }
              // Message boundaries need not match the reader's requests. With a 100-byte message
              // and n = 12, this hands out 12 bytes and keeps 88 for the next calls; with n = 200
              // it returns just 100.
              size_t k = std::min(n, pending_.size());
              asio::buffer_copy(asio::buffer(p, k), pending_.data());
              pending_.consume(k);
              return k;
            },
            [this](const void* p, size_t n) {
              bool done = false;
              boost::system::error_code ec;
              beast::get_lowest_layer(ws_).expires_after(kStepLimit);
              // The buffer only refers to the caller's memory, which stays valid because the call
              // doesn't return before the write has finished. Each call sends one complete
              // message.
              ws_.async_write(asio::buffer(p, n), [&](boost::system::error_code e, size_t) {
                ec = e;
                done = true;
              });
              RunUntil(io_, done);
              return !ec;
            }};
  }

 private:
  // Declared before ws_, which is built on it, so that it is constructed first and destroyed last.
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  // Bytes received but not yet handed to the reader; they carry over between read calls.
  beast::flat_buffer pending_;
};

int RunVncView(const std::vector<std::string>& args) {
  auto [opt, err] = ParseArgs(args);
  if (err) {
    std::cerr << "fleet-sim vnc-view: " << err.message() << "\n" << kUsage;
    return 2;
  }
  config::Config cfg = config::NewConfig(opt["config"]);
  if (Error load = cfg.Reload()) {
    std::cerr << "fleet-sim vnc-view: load " << opt["config"] << ": " << load.message() << "\n";
    return 2;
  }
  const std::string addr = opt["addr"];
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    std::cerr << "fleet-sim vnc-view: --addr wants HOST:PORT\n";
    return 2;
  }
  const std::string agent_host = addr.substr(0, colon);
  const std::string agent_port = addr.substr(colon + 1);

  // The signature covers method and path; the date travels in the query.
  const SysTime now = SystemNow();
  // One clock reading feeds both the date string and the signature, and the date sent is the same
  // string that was signed.
  const std::string date = UnixDate(now);
  const std::string target =
      "/vnc?auth=" + client::GenerateSign("GET", "/vnc", date, cfg.SecretKey, now) +
      "&date=" + UrlEscape(date) + "&address=" + UrlEscape(opt["vnc-address"]) +
      "&port=" + UrlEscape(opt["vnc-port"]) + "&protocol=" + UrlEscape(opt["protocol"]);

  // Ends here without contacting the agent. The target, already a query, is escaped a second time
  // to travel as a single parameter: "vnc?auth=" turns into "vnc%3Fauth%3D", and a "%20" inside it
  // into "%2520", so one decoding restores the signed target.
  if (!opt["novnc-page"].empty()) {
    // noVNC joins "ws://HOST:PORT/" and the path it is given.
    std::cout << opt["novnc-page"] << "?host=" << UrlEscape(agent_host)
              << "&port=" << UrlEscape(agent_port) << "&path=" << UrlEscape(target.substr(1))
              << "&autoconnect=true&resize=scale\n";
    return 0;
  }

  std::string password;
  if (!opt["password-file"].empty()) {
    std::ifstream in(opt["password-file"]);
    if (!in) {
      std::cerr << "fleet-sim vnc-view: cannot read " << opt["password-file"] << "\n";
      return 2;
    }
    // Only the first line counts, without its newline; a carriage return before it would stay in
    // the password.
    std::getline(in, password);
    if (password.size() > kMaxPassword) password.resize(kMaxPassword);
  }

  // Taken before the connection is opened, so the reported time includes connect and both
  // handshakes as well as the update.
  const auto started = std::chrono::steady_clock::now();
  WsClient ws;
  if (Error open = ws.Open(agent_host, agent_port, target)) {
    std::cerr << "fleet-sim vnc-view: " << open.message() << "\n";
    return 1;
  }
  vardel::testing::RfbScreen screen;
  std::string rfb_err = vardel::testing::RfbReadScreen(ws.Stream(), password, &screen);
  if (!rfb_err.empty()) {
    std::cerr << "fleet-sim vnc-view: " << rfb_err << "\n";
    return 1;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  std::cout << "desktop \"" << screen.name << "\", " << screen.width << "x" << screen.height
            << ", one full framebuffer update (" << screen.pixels.size() * 4
            << " bytes of 32-bit pixels) through the relay in " << ms << " ms\n";
  const std::string name = opt["name"];
  if (name.empty()) return 0;
  if (screen.name != name) {
    std::cerr << "fleet-sim vnc-view: desktop name \"" << screen.name << "\", expected \"" << name
              << "\"\n";
    return 1;
  }
  const std::vector<uint32_t> want = RenderConsole(name);
  // The size is compared as well as the pixels, because an equal pixel count could come from
  // another shape, such as 200x300 against 300x200.
  if (screen.width != kConsoleWidth || screen.height != kConsoleHeight || screen.pixels != want) {
    size_t wrong = 0;
    // Bounded by both lengths since the sizes may differ. The count covers the shared range only,
    // so it can be 0 when the dimensions alone are off.
    for (size_t i = 0; i < want.size() && i < screen.pixels.size(); ++i) {
      if (screen.pixels[i] != want[i]) ++wrong;
    }
    std::cerr << "fleet-sim vnc-view: the picture is not the test pattern of " << name << " ("
              << wrong << " pixels differ)\n";
    return 1;
  }
  std::cout << "name check: desktop name and every pixel match the test pattern of " << name
            << "\n";
  return 0;
}

}  // namespace

// Registered by hand: the macro would name it "vnc_view".
[[maybe_unused]] const bool kVncViewRegistered = RegisterSubcommand(
    "vnc-view", "a simulated BMC console through an agent's /vnc relay", RunVncView);

}  // namespace vardel::fleetsim
