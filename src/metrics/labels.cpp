// Label values from outside text, and the cause of a failed BMC reading.

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "base/ascii.h"
#include "metrics/metrics.h"

namespace vardel::metrics {

namespace {

bool HasAny(const std::string& text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
size_t Utf8SequenceLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string LabelValue(std::string_view raw) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(std::min(raw.size(), kMaxLabelBytes));
  while (!raw.empty()) {
    size_t n = Utf8SequenceLength(raw);
    std::string_view piece = n == 0 ? kReplacement : raw.substr(0, n);
    if (out.size() + piece.size() > kMaxLabelBytes) break;
    out.append(piece);
    raw.remove_prefix(n == 0 ? 1 : n);
  }
  return out;
}

std::string DriverLabel(std::string_view manufacturer) {
  std::string word = ToLower(manufacturer);
  return word == "ipmi" || word == "gooxin" ? "ipmi" : "redfish";
}

// The texts come from libcurl ("Operation timed out after ...", "Failed to connect to ...:
// Connection refused", "SSL connect error", "OpenSSL SSL_connect: ..."), from the Redfish
// driver ("Request Error: 500"), from the JSON reader and from ipmitool's output.
ReadCause CauseOf(const Error& err) {
  switch (err.kind()) {
    case ErrorKind::kTimeout:
      return ReadCause::kTimeout;
    case ErrorKind::kRefused:
      return ReadCause::kRefused;
    case ErrorKind::kTls:
      return ReadCause::kTls;
    case ErrorKind::kAuth:
      return ReadCause::kAuth;
    case ErrorKind::kHttpStatus:
      return ReadCause::kHttpStatus;
    case ErrorKind::kDecode:
      return ReadCause::kDecode;
    case ErrorKind::kUnsupported:
      // The BMC lacks what was asked (an action, a resource): no failure of the line or of
      // the credentials, and none of the other causes either.
      return ReadCause::kOther;
    case ErrorKind::kOther:
      break;
  }
  return ClassifyReadError(err.message());
}

ReadCause ClassifyReadError(std::string_view message) {
  const std::string m = ToLower(message);
  if (HasAny(m, {"timed out", "timeout", "time-out", "deadline"})) return ReadCause::kTimeout;
  if (HasAny(m, {"the bmc refused user", "the bmc refused the credentials"})) {
    return ReadCause::kAuth;
  }
  if (HasAny(m, {"ssl", "tls", "certificate", "handshake"})) return ReadCause::kTls;
  if (HasAny(m, {"refused", "couldn't connect", "could not connect", "failed to connect",
                 "no route to host", "unreachable", "connection reset", "could not resolve",
                 "couldn't resolve", "unable to establish"})) {
    return ReadCause::kRefused;
  }
  if (HasAny(m, {"request error: ", "got error: 4", "got error: 5", "http "})) {
    return ReadCause::kHttpStatus;
  }
  if (HasAny(m, {"json", "parse", "decode", "unexpected", "invalid", "cannot unmarshal",
                 "syntax error"})) {
    return ReadCause::kDecode;
  }
  return ReadCause::kOther;
}

std::string_view CauseName(ReadCause cause) {
  static constexpr std::array<std::string_view, kReadCauses> kNames = {
      "timeout", "refused", "tls", "http_status", "auth", "decode", "other"};
  return kNames[static_cast<size_t>(cause)];
}

}  // namespace vardel::metrics
