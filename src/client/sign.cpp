#include "client/sign.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <chrono>

#include "base/ascii.h"
#include "base/format.h"

namespace vardel::client {

namespace {

std::string HexLower(const unsigned char* data, size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

// HMAC-SHA1 of the string to sign, as 40 lower-case hex digits.
std::string SignWithStamp(std::string_view method, std::string_view path, std::string_view date,
                          std::string_view stamp, std::string_view secret_key) {
  std::string to_sign = Sprintf("%s\n%s\n%s\n%s", ToUpper(method), path, date, stamp);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  // A key of length zero still needs a valid pointer.
  static const unsigned char kEmpty = 0;
  const void* key = secret_key.empty() ? static_cast<const void*>(&kEmpty)
                                       : static_cast<const void*>(secret_key.data());
  if (HMAC(EVP_sha1(), key, static_cast<int>(secret_key.size()),
           reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size(), digest,
           &digest_len) == nullptr) {
    return "";
  }
  return HexLower(digest, digest_len);
}

}  // namespace

std::string GenerateSign(std::string_view method, std::string_view path, std::string_view date,
                         std::string_view secret_key, SysTime now) {
  return SignWithStamp(method, path, date, HourStamp(now), secret_key);
}

std::array<std::string, 3> generateThreeDateStr(SysTime now) {
  SysTime hour = RoundToHour(now);
  return {HourStamp(hour - std::chrono::hours(1)), HourStamp(hour),
          HourStamp(hour + std::chrono::hours(1))};
}

std::array<std::string, 3> generateAuthorizations(std::string_view method, std::string_view path,
                                                  std::string_view date,
                                                  std::string_view access_key,
                                                  std::string_view secret_key, SysTime now) {
  std::array<std::string, 3> out;
  // Anyone can sign with an empty key: without a secret there is nothing to accept, and
  // empty candidates match no request.
  if (secret_key.empty()) return out;
  std::array<std::string, 3> stamps = generateThreeDateStr(now);
  for (size_t i = 0; i < stamps.size(); ++i) {
    out[i] = Sprintf("%s:%s", access_key, SignWithStamp(method, path, date, stamps[i], secret_key));
  }
  return out;
}

bool AuthorizationMatches(std::string_view received, const std::array<std::string, 3>& candidates) {
  // Every candidate is compared whatever the earlier ones gave, and each comparison of equal
  // lengths looks at every byte; only the length itself is revealed.
  int matched = 0;
  for (const std::string& candidate : candidates) {
    if (candidate.empty() || candidate.size() != received.size()) continue;
    matched |= CRYPTO_memcmp(candidate.data(), received.data(), received.size()) == 0 ? 1 : 0;
  }
  return matched != 0;
}

}  // namespace vardel::client
