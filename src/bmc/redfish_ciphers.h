#pragma once

// The TLS cipher suites offered on every TLS connection to a BMC or a VNC console. BMCs in
// the field still speak RC4, 3DES and plain RSA key exchange, so the list keeps them; the
// installed OpenSSL decides which of them it can actually put on the wire.

#include <cstdint>
#include <string>
#include <vector>

using SSL_CTX = struct ssl_ctx_st;

namespace vardel::bmc {

struct CipherSuite {
  uint16_t code;
  const char* iana_name;
  // OpenSSL's name for the suite.
  const char* openssl_name;
  bool tls13;
};

// The 25 suites, in the order they are offered.
const std::vector<CipherSuite>& BuildCipherSuites();

// The TLS 1.2-and-below part of the list as an OpenSSL cipher string, in order, with the
// security level lowered to 0 so SHA-1 signatures and short RSA keys are accepted. Suites
// the installed OpenSSL lacks (RC4, 3DES on OpenSSL 3) are left out.
std::string BmcCipherList();

// The TLS 1.3 suites of the list, for SSL_CTX_set_ciphersuites / CURLOPT_TLS13_CIPHERS.
std::string BmcTls13Ciphers();

// The signature algorithms offered to BMCs (SSL_CTX_set1_sigalgs_list): the TLS library's
// own defaults, SHA-1 and SHA-224 included, set explicitly because a host's OpenSSL
// configuration may narrow the defaults (no SHA-1 signatures), which old controllers need.
const char* BmcSignatureAlgorithms();

// The cipher lists and signature algorithms above on a client context; false when the TLS
// library refused one of them.
bool ApplyBmcTls(SSL_CTX* ctx);

}  // namespace vardel::bmc
