/*
 * Keeps one table of cipher suites and derives from it the two strings OpenSSL takes: one for TLS
 * 1.2 and below, one for TLS 1.3, split by the tls13 flag. The first is probed against the
 * installed OpenSSL and cached, the second is rebuilt on every call without a probe. ApplyBmcTls
 * puts both on a context together with the signature algorithms.
 */
#include "bmc/redfish_ciphers.h"

#include <openssl/ssl.h>

namespace vardel::bmc {

const std::vector<CipherSuite>& BuildCipherSuites() {
  // Row order is preference order, since both list builders walk the table front to back. It is
  // not sorted by code (0xC02F stands before 0xC02B), so sorting it would change what is offered.
  static const std::vector<CipherSuite> suites = {
      {0x0005, "TLS_RSA_WITH_RC4_128_SHA", "RC4-SHA", false},
      {0x000A, "TLS_RSA_WITH_3DES_EDE_CBC_SHA", "DES-CBC3-SHA", false},
      {0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA", false},
      {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA", false},
      {0x003C, "TLS_RSA_WITH_AES_128_CBC_SHA256", "AES128-SHA256", false},
      {0x009C, "TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256", false},
      {0x009D, "TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384", false},
      {0xC007, "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", "ECDHE-ECDSA-RC4-SHA", false},
      {0xC009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA", false},
      {0xC00A, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA", false},
      {0xC011, "TLS_ECDHE_RSA_WITH_RC4_128_SHA", "ECDHE-RSA-RC4-SHA", false},
      {0xC012, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", "ECDHE-RSA-DES-CBC3-SHA", false},
      {0xC013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA", false},
      {0xC014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA", false},
      {0xC023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "ECDHE-ECDSA-AES128-SHA256", false},
      {0xC027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "ECDHE-RSA-AES128-SHA256", false},
      {0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256", false},
      {0xC02B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256", false},
      {0xC030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384", false},
      {0xC02C, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384", false},
      {0xCCA8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305", false},
      {0xCCA9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305",
       false},
      {0x1301, "TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256", true},
      {0x1302, "TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384", true},
      {0x1303, "TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256", true},
  };
  return suites;
}

namespace {

// Whether this OpenSSL build knows the (TLS 1.2 and below) suite at all.
bool OpenSSLHasCipher(SSL_CTX* ctx, const char* name) {
  // One name per call: OpenSSL accepts a list as soon as one name in it matches, so a joint probe
  // would hide the unknown ones. Each call replaces the context's list, hence a throwaway context.
  std::string one = std::string(name) + ":@SECLEVEL=0";
  return SSL_CTX_set_cipher_list(ctx, one.c_str()) == 1;
}

std::string ComputeCipherList() {
  std::string list;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  for (const auto& suite : BuildCipherSuites()) {
    if (suite.tls13) continue;
    // Without a context nothing can be probed, and every suite below TLS 1.3 is listed.
    if (ctx != nullptr && !OpenSSLHasCipher(ctx, suite.openssl_name)) continue;
    if (!list.empty()) list += ':';
    list += suite.openssl_name;
  }
  if (ctx != nullptr) SSL_CTX_free(ctx);
  // Two suites kept give "AES128-SHA:AES256-SHA:@SECLEVEL=0"; with none kept the leading colon is
  // left out.
  list += list.empty() ? "@SECLEVEL=0" : ":@SECLEVEL=0";
  return list;
}

}  // namespace

std::string BmcCipherList() {
  static const std::string list = ComputeCipherList();
  return list;
}

const char* BmcSignatureAlgorithms() {
  // The pieces join into one string, so each line but the last must end in a colon.
  return "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:ed25519:ed448:"
         "rsa_pss_pss_sha256:rsa_pss_pss_sha384:rsa_pss_pss_sha512:"
         "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
         "RSA+SHA256:RSA+SHA384:RSA+SHA512:ECDSA+SHA224:RSA+SHA224:"
         "DSA+SHA224:DSA+SHA256:DSA+SHA384:DSA+SHA512:ECDSA+SHA1:RSA+SHA1:DSA+SHA1";
}

bool ApplyBmcTls(SSL_CTX* ctx) {
  bool ok = SSL_CTX_set_cipher_list(ctx, BmcCipherList().c_str()) == 1;
  // The call stands left of "&& ok" so that it runs even after an earlier refusal; a false result
  // can therefore leave a partly configured context.
  ok = SSL_CTX_set_ciphersuites(ctx, BmcTls13Ciphers().c_str()) == 1 && ok;
  return SSL_CTX_set1_sigalgs_list(ctx, BmcSignatureAlgorithms()) == 1 && ok;
}

// Carries no @SECLEVEL suffix, because SSL_CTX_set_ciphersuites takes suite names only.
std::string BmcTls13Ciphers() {
  std::string list;
  for (const auto& suite : BuildCipherSuites()) {
    if (!suite.tls13) continue;
    if (!list.empty()) list += ':';
    list += suite.openssl_name;
  }
  return list;
}

}  // namespace vardel::bmc
