/*
 * Plays the viewer side of a remote-screen session and hands back one frame as packed RGB pixels.
 * RfbReadScreen walks the handshake in the order the protocol fixes, calling VncAuthResponse when
 * there is a password, then sends its three requests in one write and consumes server messages
 * until the rectangles add up to the screen. Input goes through Reader, which hides short reads,
 * and failures come back as text, possibly with part of the result already filled in.
 */
#include "support/rfb_client.h"

// VNC authentication is single DES, which OpenSSL 3 keeps only in its deprecated API.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <cstring>

namespace vardel::testing {

namespace {

// Turns a stream that may deliver a few bytes at a time into whole big-endian values. After a
// false return the bytes read so far are lost.
class Reader {
 public:
  explicit Reader(const RfbStream& s) : s_(s) {}
  bool Bytes(void* p, size_t n) {
    auto* out = static_cast<unsigned char*>(p);
    // A read may return less than asked, so 12 bytes can arrive as 5 and then 7; a request for 0
    // bytes succeeds without touching the stream.
    while (n > 0) {
      size_t got = s_.read(out, n);
      if (got == 0) return false;
      out += got;
      n -= got;
    }
    return true;
  }
  bool U8(uint8_t* v) { return Bytes(v, 1); }
  bool U16(uint16_t* v) {
    unsigned char b[2];
    if (!Bytes(b, 2)) return false;
    *v = static_cast<uint16_t>(b[0] << 8 | b[1]);
    return true;
  }
  bool U32(uint32_t* v) {
    unsigned char b[4];
    if (!Bytes(b, 4)) return false;
    *v = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    return true;
  }
  bool Skip(size_t n) {
    char buf[4096];
    while (n > 0) {
      size_t k = n < sizeof buf ? n : sizeof buf;
      if (!Bytes(buf, k)) return false;
      n -= k;
    }
    return true;
  }

 private:
  const RfbStream& s_;
};

void Put16(std::string& b, uint16_t v) {
  b += static_cast<char>(v >> 8);
  b += static_cast<char>(v & 0xff);
}
void Put32(std::string& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v & 0xffff));
}

}  // namespace

std::string VncAuthResponse(const std::string& password, const std::string& challenge) {
  DES_cblock key{};
  for (size_t i = 0; i < 8 && i < password.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(password[i]), r = 0;
    // Bit 0 moves to bit 7 and so on: 'a' is 0x61, 01100001, and becomes 10000110, 0x86.
    for (int bit = 0; bit < 8; ++bit)
      r = static_cast<unsigned char>(r | ((c >> bit) & 1) << (7 - bit));
    key[i] = r;
  }
  DES_key_schedule schedule;
  // The unchecked call is needed because key bytes made from a password need not have the odd
  // parity the checked one insists on.
  DES_set_key_unchecked(&key, &schedule);
  std::string out(16, '\0');
  // The two halves are encrypted independently with the same key; the copies read 16 bytes, so the
  // challenge must be at least that long.
  for (size_t block = 0; block < 16; block += 8) {
    DES_cblock in, res;
    std::memcpy(in, challenge.data() + block, 8);
    DES_ecb_encrypt(&in, &res, &schedule, DES_ENCRYPT);
    std::memcpy(out.data() + block, res, 8);
  }
  return out;
}

std::string RfbReadScreen(const RfbStream& stream, const std::string& password, RfbScreen* out,
                          const RfbFormat& format) {
  Reader in(stream);
  char version[12];
  if (!in.Bytes(version, 12)) return "no protocol version";
  if (std::string(version, 4) != "RFB ") return "not an RFB server: " + std::string(version, 12);
  if (!stream.write("RFB 003.008\n", 12)) return "write failed";

  uint8_t count = 0;
  if (!in.U8(&count)) return "no security types";
  if (count == 0) return "server refused the connection";
  std::string types(count, '\0');
  if (!in.Bytes(types.data(), count)) return "short security types";
  const uint8_t want = password.empty() ? 1 : 2;
  if (types.find(static_cast<char>(want)) == std::string::npos) {
    return "security type " + std::to_string(want) + " not offered";
  }
  if (!stream.write(&want, 1)) return "write failed";
  if (want == 2) {
    std::string challenge(16, '\0');
    if (!in.Bytes(challenge.data(), 16)) return "no challenge";
    std::string response = VncAuthResponse(password, challenge);
    if (!stream.write(response.data(), response.size())) return "write failed";
  }
  uint32_t result = 1;
  // In version 3.8 this result also follows type None, so both paths read it; without that, later
  // fields would be read four bytes off.
  if (!in.U32(&result)) return "no security result";
  if (result != 0) return "authentication failed";

  const uint8_t shared = 1;
  if (!stream.write(&shared, 1)) return "write failed";
  uint16_t width = 0, height = 0;
  // The 16 skipped bytes are the server's own pixel format, which doesn't matter because the
  // client sets one below.
  if (!in.U16(&width) || !in.U16(&height) || !in.Skip(16)) return "short server init";
  uint32_t name_length = 0;
  if (!in.U32(&name_length) || name_length > 4096) return "bad desktop name";
  out->name.assign(name_length, '\0');
  if (!in.Bytes(out->name.data(), name_length)) return "short desktop name";
  out->width = width;
  out->height = height;
  // Widened before multiplying, since 65535 x 65535 does not fit an int. With a zero width or
  // height the loop below has nothing to wait for and the call succeeds.
  out->pixels.assign(static_cast<size_t>(width) * height, 0);

  std::string msg;
  msg += '\0';  // SetPixelFormat: 32 bits, depth 24, true colour
  msg.append(3, '\0');
  msg += static_cast<char>(32);
  msg += static_cast<char>(24);
  msg += static_cast<char>(format.big_endian ? 1 : 0);
  msg += '\1';
  Put16(msg, 255);
  Put16(msg, 255);
  Put16(msg, 255);
  msg += static_cast<char>(format.red_shift);
  msg += static_cast<char>(format.green_shift);
  msg += static_cast<char>(format.blue_shift);
  msg.append(3, '\0');
  msg += '\2';  // SetEncodings: Raw only
  msg += '\0';
  Put16(msg, 1);
  Put32(msg, 0);
  msg += '\3';  // FramebufferUpdateRequest, not incremental, the whole screen
  msg += '\0';
  Put16(msg, 0);
  Put16(msg, 0);
  Put16(msg, width);
  Put16(msg, height);
  if (!stream.write(msg.data(), msg.size())) return "write failed";

  size_t covered = 0;
  const size_t total = out->pixels.size();
  // Progress is counted in rectangle area, so 800 x 600 is complete at 480000, whether it comes in
  // one rectangle or many, in one update or several.
  while (covered < total) {
    uint8_t type = 0;
    if (!in.U8(&type)) return "connection ended before the framebuffer was complete";
    if (type == 2) continue;  // bell
    if (type == 3) {          // server cut text
      uint32_t n = 0;
      if (!in.Skip(3) || !in.U32(&n) || n > (1u << 24) || !in.Skip(n)) return "bad cut text";
      continue;
    }
    if (type == 1) {  // colour map entries
      uint16_t first = 0, n = 0;
      // An entry is three 16-bit colours, 6 bytes; they are dropped because a true-colour format
      // uses no map.
      if (!in.Skip(1) || !in.U16(&first) || !in.U16(&n) || !in.Skip(size_t{n} * 6)) {
        return "bad colour map";
      }
      continue;
    }
    if (type != 0) return "unexpected message type " + std::to_string(type);
    uint16_t rects = 0;
    if (!in.Skip(1) || !in.U16(&rects)) return "short update";
    for (int r = 0; r < rects; ++r) {
      uint16_t x = 0, y = 0, w = 0, h = 0;
      uint32_t encoding = 0;
      if (!in.U16(&x) || !in.U16(&y) || !in.U16(&w) || !in.U16(&h) || !in.U32(&encoding)) {
        return "short rectangle";
      }
      if (encoding != 0) return "unexpected encoding " + std::to_string(encoding);
      // The 16-bit operands are promoted to int, so the sums cannot wrap, and this test keeps the
      // pixel index below inside the buffer.
      if (x + w > width || y + h > height) return "rectangle outside the screen";
      std::vector<unsigned char> row(static_cast<size_t>(w) * 4);
      for (int j = 0; j < h; ++j) {
        if (!in.Bytes(row.data(), row.size())) return "short pixel data";
        for (int i = 0; i < w; ++i) {
          const unsigned char* p = &row[static_cast<size_t>(i) * 4];
          const uint32_t v =
              format.big_endian
                  ? uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]
                  : uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
          // With red_shift 0, green_shift 8 and blue_shift 16, v = 0x00332211 yields red 0x11,
          // green 0x22 and blue 0x33, stored as 0x00112233.
          out->pixels[static_cast<size_t>(y + j) * width + x + i] =
              (v >> format.red_shift & 0xff) << 16 | (v >> format.green_shift & 0xff) << 8 |
              (v >> format.blue_shift & 0xff);
        }
      }
      covered += static_cast<size_t>(w) * h;
    }
  }
  return "";
}

}  // namespace vardel::testing
