#pragma once

// The simulated BMC console: a small RFB (VNC) server per simulated BMC that shows a fixed
// test pattern with the BMC's name, so the agent's console relay can be tried without a
// real BMC. RFB 3.7/3.8, security type None or, when the BMC has a VNC password, VNC
// Authentication; Raw encoding in any true-colour pixel format the viewer asks for; every
// FramebufferUpdateRequest is answered with the whole frame (an incremental one no sooner
// than a second after the previous frame, since nothing changes); key, pointer and
// clipboard events are read and dropped. Every read is bounded in size, and the handshake
// in time. Loopback only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace vardel::fleetsim {

inline constexpr int kConsoleWidth = 640;
inline constexpr int kConsoleHeight = 400;

// The pattern, top to bottom: eight colour bars of kConsoleBarHeight pixels, the name in
// large white letters on a dark blue ground, and a grey strip of kConsoleStripHeight.
inline constexpr int kConsoleBarHeight = 120;
inline constexpr int kConsoleStripHeight = 40;
inline constexpr uint32_t kConsoleBars[8] = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00,
                                             0xff00ff, 0xff0000, 0x0000ff, 0x000000};
inline constexpr uint32_t kConsoleGround = 0x102040;
inline constexpr uint32_t kConsoleInk = 0xffffff;
inline constexpr uint32_t kConsoleStrip = 0x808080;

struct ConsoleRect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool Contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

// The pattern for `name` as 0x00RRGGBB pixels, row by row (kConsoleWidth x kConsoleHeight).
// Letters are drawn in upper case; characters the font lacks are drawn as "?"; a name
// too long for one line is cut.
std::vector<uint32_t> RenderConsole(const std::string& name);

// Where character `index` of `name` is drawn (an empty rectangle past the drawn text).
ConsoleRect ConsoleGlyphCell(const std::string& name, size_t index);

struct ConsoleOptions {
  int io_threads = 1;
  // From accepting the connection to the end of ClientInit.
  std::chrono::milliseconds handshake_limit{30000};
  // Writing one frame; a viewer that stops reading is dropped after this.
  std::chrono::milliseconds write_limit{30000};
  // Clipboard text longer than this ends the connection (the rest is read and dropped).
  size_t max_cut_text = size_t{1024} * 1024;
  // Pause between answers to incremental update requests (the picture never changes).
  std::chrono::milliseconds incremental_pause{1000};
};

class ConsoleServer {
 public:
  static Result<std::unique_ptr<ConsoleServer>> Create(const ConsoleOptions& options = {});
  ~ConsoleServer();  // Stop()
  ConsoleServer(const ConsoleServer&) = delete;
  ConsoleServer& operator=(const ConsoleServer&) = delete;

  // Listens on 127.0.0.1 with a port the system picks and serves a console showing `name`.
  // `password` is called for every connection: an empty answer means no authentication.
  // Returns the port.
  Result<int> Serve(std::string name, std::function<std::string()> password);

  // Closes every listener and connection and joins the threads. Idempotent.
  void Stop();

 private:
  struct Impl;
  explicit ConsoleServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vardel::fleetsim
