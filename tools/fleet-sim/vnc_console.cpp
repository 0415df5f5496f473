/*
 * Renders a test picture holding a console's name and serves it to VNC viewers over RFB. Serve
 * draws the pixels once into a Console, which the accept loop shares, read-only, with the session
 * it spawns per viewer. A session runs Handshake first, then loops over the viewer's messages,
 * keeping its own pixel format and its own encoded copy of the picture. The coroutines hold a
 * plain pointer to Impl, so the runner has to be stopped before Impl is freed; the destructor sees
 * to that.
 */
#include "vnc_console.h"

// VNC authentication is single DES, which OpenSSL 3 keeps only in its deprecated API.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cctype>
#include <cstring>

#include "io_runner.h"

namespace vardel::fleetsim {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, so a dropped
// connection is an ordinary result for the callers to test.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---- the test pattern ----

constexpr int kGlyphW = 5;
constexpr int kGlyphH = 7;
constexpr int kMargin = 20;

// One character's bitmap, a byte per row from top to bottom; only the low five bits of a row are
// used.
struct Glyph {
  char c;
  std::array<uint8_t, kGlyphH> rows;  // bit 4 is the leftmost column
};

// A 5x7 font with what BMC and host names use.
constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}},
    {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'_', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}},
    {' ', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {'?', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04}},
};

// Linear search by upper-cased character. The cast to unsigned char is needed because toupper is
// undefined for negative values, which bytes above 0x7F can be where char is signed.
const Glyph& GlyphFor(char c) {
  char up = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const Glyph& g : kFont) {
    if (g.c == up) return g;
  }
  // Relies on the position in the table, so "?" must stay the last entry of kFont when glyphs are
  // added.
  return kFont[std::size(kFont) - 1];  // "?"
}

// Text layout: a cell is the glyph and one column of spacing, scaled up as far as the
// width allows (at most 8 times).
struct TextLayout {
  int scale = 1;
  size_t chars = 0;  // how many characters are drawn
  int x = 0;
  int y = 0;
};

// RenderConsole and ConsoleGlyphCell both take their positions from here, so the drawn text and
// the reported cells agree. For 20 characters: usable is 600, scale is 600 / 120 = 5, width is 20
// * 6 * 5 - 5 = 595, x is 22 and y is 120 + (240 - 35) / 2 = 222.
TextLayout LayoutFor(const std::string& name) {
  TextLayout t;
  const int usable = kConsoleWidth - 2 * kMargin;
  const int max_chars = usable / (kGlyphW + 1);
  t.chars = std::min(name.size(), static_cast<size_t>(max_chars));
  // An empty name returns here, before the division by the character count below.
  if (t.chars == 0) return t;
  t.scale = std::clamp(usable / (static_cast<int>(t.chars) * (kGlyphW + 1)), 1, 8);
  // The last character's spacing column is taken off, so that the visible ink is what gets
  // centred.
  const int width = static_cast<int>(t.chars) * (kGlyphW + 1) * t.scale - t.scale;
  t.x = (kConsoleWidth - width) / 2;
  const int band_top = kConsoleBarHeight;
  const int band = kConsoleHeight - kConsoleStripHeight - band_top;
  t.y = band_top + (band - kGlyphH * t.scale) / 2;
  return t;
}

// ---- RFB ----

void Put16(std::string& b, uint16_t v) {
  b += static_cast<char>(v >> 8);
  b += static_cast<char>(v & 0xff);
}
void Put32(std::string& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v & 0xffff));
}
uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const unsigned char* p) {
  // The bytes are widened to unsigned first; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The answer to a challenge: DES over it, keyed with the password (eight bytes at most,
// zero-padded, each byte's bits reversed, as VNC does it).
std::array<unsigned char, 16> VncAuthAnswer(const std::string& password,
                                            const std::array<unsigned char, 16>& challenge) {
  DES_cblock key{};
  for (size_t i = 0; i < 8 && i < password.size(); ++i) {
    const auto c = static_cast<unsigned char>(password[i]);
    unsigned char r = 0;
    for (int bit = 0; bit < 8; ++bit) {
      // Bit 0 moves to bit 7 and so on: 'a' is 0x61 (01100001) and becomes 0x86 (10000110).
      r = static_cast<unsigned char>(r | ((c >> bit) & 1) << (7 - bit));
    }
    key[i] = r;
  }
  DES_key_schedule schedule;
  // The unchecked variant takes the key as it is. A key made from a password seldom has the parity
  // bits that the checking variant insists on.
  DES_set_key_unchecked(&key, &schedule);
  std::array<unsigned char, 16> out{};
  // The two 8-byte halves are encrypted independently with the same key (ECB), with no chaining
  // between them.
  for (size_t block = 0; block < 16; block += 8) {
    DES_cblock in;
    DES_cblock res;
    std::memcpy(in, challenge.data() + block, 8);
    DES_ecb_encrypt(&in, &res, &schedule, DES_ENCRYPT);
    std::memcpy(out.data() + block, res, 8);
  }
  return out;
}

// A true-colour pixel format as SetPixelFormat gives it.
struct PixelFormat {
  int bits = 32;
  bool big_endian = false;
  uint16_t max[3] = {255, 255, 255};  // red, green, blue
  uint8_t shift[3] = {16, 8, 0};

  // The server's own format, as ServerInit sends it.
  std::string Wire() const {
    std::string b;
    b += static_cast<char>(bits);
    // The depth is fixed at 24, which fits the default format; Handshake calls this on a
    // default-constructed object.
    b += static_cast<char>(24);
    b += static_cast<char>(big_endian ? 1 : 0);
    b += static_cast<char>(1);
    for (uint16_t m : max) Put16(b, m);
    for (uint8_t s : shift) b += static_cast<char>(s);
    b.append(3, '\0');
    return b;
  }

  // Decodes the 16 bytes of SetPixelFormat; false for what this server cannot draw
  // (colour maps, odd sizes).
  static bool Parse(const unsigned char* p, PixelFormat* out) {
    // Works on a local copy, so *out keeps its old value when the format is refused.
    PixelFormat f;
    f.bits = p[0];
    f.big_endian = p[2] != 0;
    if (p[3] == 0) return false;
    if (f.bits != 8 && f.bits != 16 && f.bits != 32) return false;
    for (size_t i = 0; i < 3; ++i) {
      f.max[i] = Get16(p + 4 + 2 * i);
      f.shift[i] = p[10 + i];
      // A shift below the pixel size keeps the shifts in Append defined, and a zero maximum would
      // leave a colour with no bits at all.
      if (f.shift[i] >= f.bits || f.max[i] == 0) return false;
    }
    *out = f;
    return true;
  }

  // Scales each 8-bit channel to the viewer's maximum, rounding to nearest, and emits the pixel in
  // the viewer's byte order. With 16 bits, maxima 31/63/31 and shifts 11/5/0, 0x102040 gives red
  // (16 * 31 + 127) / 255 = 2, green 8 and blue 8, so the value is 0x1108, sent as 08 11 in
  // little-endian order.
  void Append(std::string& b, uint32_t rgb) const {
    // Bits no primary uses are set: viewers must ignore them, and noVNC 1.3 takes the
    // spare byte of a 32-bit pixel for alpha in Raw rectangles that span several messages.
    const uint64_t all = (uint64_t{1} << bits) - 1;
    uint64_t used = 0;
    for (int i = 0; i < 3; ++i) used |= uint64_t{max[i]} << shift[i];
    auto v = static_cast<uint32_t>(all & ~used);
    const uint32_t c[3] = {rgb >> 16 & 0xff, rgb >> 8 & 0xff, rgb & 0xff};
    for (int i = 0; i < 3; ++i) v |= (c[i] * max[i] + 127) / 255 << shift[i];
    const int bytes = bits / 8;
    for (int i = 0; i < bytes; ++i) {
      const int k = big_endian ? bytes - 1 - i : i;
      b += static_cast<char>(v >> (8 * k) & 0xff);
    }
  }
};

// What the sessions of one served console share. It is filled in by Serve and const from then on,
// so sessions read it without a lock. The password callback runs inside a session's coroutine, so
// a slow one holds up the thread running it.
struct Console {
  std::string name;
  std::function<std::string()> password;
  std::vector<uint32_t> pixels;
};

}  // namespace

std::vector<uint32_t> RenderConsole(const std::string& name) {
  std::vector<uint32_t> px(static_cast<size_t>(kConsoleWidth) * kConsoleHeight, kConsoleGround);
  // Does no clipping: the rectangle must lie inside the picture, or the write leaves the vector.
  // The bars, the strip and LayoutFor's text positions all satisfy this.
  auto fill = [&](int x0, int y0, int w, int h, uint32_t colour) {
    for (int y = y0; y < y0 + h; ++y) {
      std::fill_n(px.begin() + static_cast<ptrdiff_t>(y) * kConsoleWidth + x0, w, colour);
    }
  };
  const int bars = static_cast<int>(std::size(kConsoleBars));
  for (int i = 0; i < bars; ++i) {
    // Multiplying before dividing makes one bar's end the next one's start, so the bars would
    // cover the full width even if their number did not divide it.
    const int x0 = i * kConsoleWidth / bars;
    const int x1 = (i + 1) * kConsoleWidth / bars;
    fill(x0, 0, x1 - x0, kConsoleBarHeight, kConsoleBars[i]);
  }
  fill(0, kConsoleHeight - kConsoleStripHeight, kConsoleWidth, kConsoleStripHeight, kConsoleStrip);
  const TextLayout t = LayoutFor(name);
  for (size_t i = 0; i < t.chars; ++i) {
    const Glyph& g = GlyphFor(name[i]);
    const int cx = t.x + static_cast<int>(i) * (kGlyphW + 1) * t.scale;
    for (int row = 0; row < kGlyphH; ++row) {
      for (int col = 0; col < kGlyphW; ++col) {
        // Column 0 tests bit 4, the leftmost; a clear bit leaves the ground colour showing.
        if ((g.rows[row] >> (kGlyphW - 1 - col) & 1) == 0) continue;
        fill(cx + col * t.scale, t.y + row * t.scale, t.scale, t.scale, kConsoleInk);
      }
    }
  }
  return px;
}

// The cell covers the glyph without its spacing column. In a 20-character name, index 3 gives x =
// 22 + 3 * 6 * 5 = 112, y = 222, w = 25 and h = 35.
ConsoleRect ConsoleGlyphCell(const std::string& name, size_t index) {
  const TextLayout t = LayoutFor(name);
  if (index >= t.chars) return {};
  return {t.x + static_cast<int>(index) * (kGlyphW + 1) * t.scale, t.y, kGlyphW * t.scale,
          kGlyphH * t.scale};
}

// Holds the state behind ConsoleServer and the protocol coroutines. The options are set before the
// runner starts and are only read afterwards, so sessions need no lock for them.
struct ConsoleServer::Impl {
  ConsoleOptions options;
  IoRunner runner;

  // Accepts until the acceptor is cancelled or closed. It takes the acceptor by reference, so that
  // must outlive this coroutine, whereas the console is held by shared ownership.
  asio::awaitable<void> Accept(tcp::acceptor& acceptor,
                               std::shared_ptr<const Console> console) const {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;  // for example too many open files: keep serving
      // Detached, so the loop goes on accepting while the session runs. The session gets its own
      // reference to the console and can outlast this loop.
      asio::co_spawn(acceptor.get_executor(), Session(std::move(socket), console), asio::detached);
    }
  }

  // True only when all n bytes arrived; an end of stream part way, an error and an expired
  // deadline all give false, on which callers end the session.
  static asio::awaitable<bool> Read(beast::tcp_stream& s, void* p, size_t n) {
    auto [ec, got] = co_await asio::async_read(s, asio::buffer(p, n), kTuple);
    co_return !ec;
  }
  // The string is held by reference while the write is pending, so a call must be awaited in the
  // same expression when it passes a temporary, as the callers here do.
  static asio::awaitable<bool> Write(beast::tcp_stream& s, const std::string& b) {
    auto [ec, put] = co_await asio::async_write(s, asio::buffer(b), kTuple);
    co_return !ec;
  }
  // Reads and drops `n` bytes through a small buffer.
  static asio::awaitable<bool> Skip(beast::tcp_stream& s, size_t n) {
    std::array<char, 4096> buf;
    while (n > 0) {
      const size_t k = std::min(n, buf.size());
      if (!co_await Read(s, buf.data(), k)) co_return false;
      n -= k;
    }
    co_return true;
  }
  // A refusal in RFB 3.8 carries its reason; 3.7 closes without one.
  static asio::awaitable<void> Refuse(beast::tcp_stream& s, int minor, const std::string& why) {
    std::string b;
    // A nonzero security result means failure. The outcome of the write is ignored because the
    // callers close the connection either way.
    Put32(b, 1);
    if (minor >= 8) {
      Put32(b, static_cast<uint32_t>(why.size()));
      b += why;
    }
    co_await Write(s, b);
  }

  // Encodes the whole picture as one message: a 16-byte header and then the pixels row by row. At
  // 32 bits per pixel that is 16 + 640 * 400 * 4 = 1,024,016 bytes.
  static std::string Frame(const Console& console, const PixelFormat& format) {
    std::string b;
    b.reserve(16 + console.pixels.size() * static_cast<size_t>(format.bits / 8));
    b += '\0';  // FramebufferUpdate, one rectangle, the whole screen in Raw encoding
    b += '\0';
    Put16(b, 1);
    Put16(b, 0);
    Put16(b, 0);
    Put16(b, kConsoleWidth);
    Put16(b, kConsoleHeight);
    Put32(b, 0);
    for (uint32_t p : console.pixels) format.Append(b, p);
    return b;
  }

  // Returns true when the viewer got as far as the message loop.
  static asio::awaitable<bool> Handshake(beast::tcp_stream& s, const Console& console) {
    if (!co_await Write(s, "RFB 003.008\n")) co_return false;
    std::array<char, 12> version;
    if (!co_await Read(s, version.data(), version.size())) co_return false;
    const std::string v(version.begin(), version.end());
    if (v.compare(0, 8, "RFB 003.") != 0 || v[11] != '\n') co_return false;
    // Text that is not a number becomes 0 and is refused below as too old. Minor versions above 8
    // are handled like 3.8.
    const int minor = std::atoi(v.substr(8, 3).c_str());
    if (minor < 7) {
      // 3.3 has no list of security types: a zero type and a reason refuse it.
      std::string b;
      Put32(b, 0);
      const std::string why = "RFB 3.7 or later is required";
      Put32(b, static_cast<uint32_t>(why.size()));
      b += why;
      co_await Write(s, b);
      co_return false;
    }
    // Fetched once per connection, so the offered type and the later check use the same value, and
    // a changed password applies from the next connection.
    const std::string password = console.password ? console.password() : "";
    const uint8_t type = password.empty() ? 1 : 2;
    // The list of security types: a count of one, then the type, which is 1 for None or 2 for VNC
    // Authentication.
    if (!co_await Write(s, std::string(1, '\1') + static_cast<char>(type))) co_return false;
    uint8_t chosen = 0;
    if (!co_await Read(s, &chosen, 1)) co_return false;
    // Only the offered type is accepted, so a viewer cannot choose None when a password is set.
    if (chosen != type) {
      co_await Refuse(s, minor, "security type not offered");
      co_return false;
    }
    if (type == 2) {
      std::array<unsigned char, 16> challenge;
      // RAND_bytes returns 1 on success; otherwise the buffer may not be random, and the
      // connection ends before a challenge is sent.
      if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1) co_return false;
      if (!co_await Write(s, std::string(challenge.begin(), challenge.end()))) co_return false;
      std::array<unsigned char, 16> answer;
      if (!co_await Read(s, answer.data(), answer.size())) co_return false;
      const auto want = VncAuthAnswer(password, challenge);
      // Takes the same time wherever the first difference is, unlike memcmp, so timing does not
      // show how much of an answer matched.
      if (CRYPTO_memcmp(want.data(), answer.data(), want.size()) != 0) {
        co_await Refuse(s, minor, "Authentication failed");
        co_return false;
      }
    }
    // RFB 3.7 sends no security result after None. A viewer of that version would take these four
    // bytes for the start of ServerInit.
    if (type == 2 || minor >= 8) {
      std::string ok;
      Put32(ok, 0);
      if (!co_await Write(s, ok)) co_return false;
    }
    // The shared flag has to be consumed to stay in step with the stream, but its value has no
    // effect: viewers do not displace one another.
    uint8_t shared = 0;
    if (!co_await Read(s, &shared, 1)) co_return false;
    std::string init;
    Put16(init, kConsoleWidth);
    Put16(init, kConsoleHeight);
    init += PixelFormat().Wire();
    Put32(init, static_cast<uint32_t>(console.name.size()));
    init += console.name;
    co_return co_await Write(s, init);
  }

  // The socket and the console are taken by value so that they live in the coroutine's frame;
  // Accept moves on while this is suspended.
  asio::awaitable<void> Session(tcp::socket socket, std::shared_ptr<const Console> console) const {
    beast::tcp_stream s(std::move(socket));
    s.expires_after(options.handshake_limit);
    if (!co_await Handshake(s, *console)) co_return;

    PixelFormat format;
    std::string frame;  // encoded in `format`, made when first asked for
    // Starts at the clock's epoch, so the first incremental request normally finds its due time
    // already past.
    auto last_frame = std::chrono::steady_clock::time_point{};
    for (;;) {
      // This also lifts the deadline left by the handshake or the last frame write, which would
      // otherwise end an idle viewer's next read.
      s.expires_never();  // a viewer may sit still for as long as it likes
      uint8_t type = 0;
      if (!co_await Read(s, &type, 1)) co_return;
      // Filled after the type byte has been read, so offsets are one less than in the full
      // message. SetPixelFormat is the longest: 3 bytes of padding and 16 of format.
      std::array<unsigned char, 19> m;  // the longest fixed part of a viewer's message
      switch (type) {
        case 0:  // SetPixelFormat
          if (!co_await Read(s, m.data(), 19)) co_return;
          if (!PixelFormat::Parse(m.data() + 3, &format)) co_return;
          // The cached frame is in the old format; emptying it makes the next update request
          // encode it again.
          frame.clear();
          break;
        case 2:  // SetEncodings: Raw is always sent, so the list is dropped
          if (!co_await Read(s, m.data(), 3)) co_return;
          // The count follows one padding byte and each encoding takes four bytes, so at most
          // 65535 * 4 = 262,140 bytes are skipped.
          if (!co_await Skip(s, size_t{Get16(m.data() + 1)} * 4)) co_return;
          break;
        case 3: {  // FramebufferUpdateRequest
          // The flag and the requested rectangle. The rectangle has to be read but is not used, as
          // the answer covers the full screen.
          if (!co_await Read(s, m.data(), 9)) co_return;
          const bool incremental = m[0] != 0;
          const auto due = last_frame + options.incremental_pause;
          // With the default pause of 1000 ms, an incremental request 200 ms after the last frame
          // waits another 800 ms. Nothing is read from this viewer meanwhile, so its later
          // messages queue up; a non-incremental request is answered at once.
          if (incremental && std::chrono::steady_clock::now() < due) {
            asio::steady_timer pause(s.get_executor(), due);
            co_await pause.async_wait(kTuple);
          }
          if (frame.empty()) frame = Frame(*console, format);
          // One deadline for the whole frame, set after the pause so that the waiting time does
          // not count against it.
          s.expires_after(options.write_limit);
          if (!co_await Write(s, frame)) co_return;
          last_frame = std::chrono::steady_clock::now();
          break;
        }
        case 4:  // KeyEvent
          if (!co_await Read(s, m.data(), 7)) co_return;
          break;
        case 5:  // PointerEvent
          if (!co_await Read(s, m.data(), 5)) co_return;
          break;
        case 6: {  // ClientCutText
          if (!co_await Read(s, m.data(), 7)) co_return;
          const uint32_t length = Get32(m.data() + 3);
          // Checked before skipping, so an announced length over the limit ends the session
          // without reading the text; a length equal to the limit is still accepted.
          if (length > options.max_cut_text) co_return;
          if (!co_await Skip(s, length)) co_return;
          break;
        }
        default:  // unknown messages have unknown lengths: nothing sensible follows
          co_return;
      }
    }
  }
};

ConsoleServer::ConsoleServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stopping comes first because impl_ is freed right after this body, and running sessions still
// read its options.
ConsoleServer::~ConsoleServer() { Stop(); }

void ConsoleServer::Stop() { impl_->runner.Stop(); }

Result<std::unique_ptr<ConsoleServer>> ConsoleServer::Create(const ConsoleOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  // The options must be in place before this call, as the coroutines read them without
  // synchronisation.
  impl->runner.Start(options.io_threads);
  // Uses new because the constructor is private and std::make_unique could not call it.
  return {std::unique_ptr<ConsoleServer>(new ConsoleServer(std::move(impl))), Error()};
}

Result<int> ConsoleServer::Serve(std::string name, std::function<std::string()> password) {
  auto console = std::make_shared<Console>();
  // Must come before the next line, which moves the name away; the other order would draw an empty
  // name.
  console->pixels = RenderConsole(name);
  console->name = std::move(name);
  console->password = std::move(password);

  const Impl* impl = impl_.get();
  // The lambda captures locals by reference, so it must run before Serve returns, and it moves the
  // console out, so it can start only one accept loop.
  return impl_->runner.Listen("console server stopped", [&](tcp::acceptor& acceptor) {
    return impl->Accept(acceptor, std::move(console));
  });
}

}  // namespace vardel::fleetsim
