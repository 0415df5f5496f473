#pragma once

// A small RFB (VNC) client for tests: the 3.8 handshake with "None" or VNC password
// authentication, a 32-bit true-colour pixel format, and one full framebuffer update in
// Raw encoding. It runs over any byte stream given as a read and a write function.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vardel::testing {

struct RfbStream {
  // Reads up to `n` bytes into `p`; returns the count, 0 at the end of the stream.
  std::function<size_t(void* p, size_t n)> read;
  // Writes all of `n` bytes; false when the stream failed.
  std::function<bool(const void* p, size_t n)> write;
};

struct RfbScreen {
  int width = 0;
  int height = 0;
  std::string name;
  std::vector<uint32_t> pixels;  // 0x00RRGGBB, row by row
  uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// The 32-bit true-colour format the client asks for: byte order and where each 8-bit
// primary sits (noVNC, for one, asks for red in the low byte).
struct RfbFormat {
  bool big_endian = false;
  int red_shift = 16;
  int green_shift = 8;
  int blue_shift = 0;
};

// Runs the handshake (`password` empty: security type None) and reads one complete
// framebuffer. Returns "" or what went wrong.
std::string RfbReadScreen(const RfbStream& stream, const std::string& password, RfbScreen* out,
                          const RfbFormat& format = {});

// The answer to a VNC authentication challenge: DES with the password (eight bytes at
// most, zero-padded, each byte's bits reversed) over the 16-byte challenge.
std::string VncAuthResponse(const std::string& password, const std::string& challenge);

}  // namespace vardel::testing
