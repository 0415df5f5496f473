#pragma once

// TLS for the HTTP server: the settings, the server context built from them, and the PEM
// certificate handling that the configuration checks share with it.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl
using SSL_CTX = struct ssl_ctx_st;

namespace vardel::net {

struct TlsSettings {
  std::string cert_file;  // PEM certificate chain
  std::string key_file;   // PEM private key
  // PEM CA certificates. When set, every client must present a certificate that verifies
  // against them; the handshake fails otherwise.
  std::string ca_file;
};

// Reads a CA file as the TLS setup does. Error text like
// "open /etc/x/ca.pem: no such file or directory".
Result<std::string> ReadCaFile(const std::string& path);
// How many PEM certificates in `pem` parse (the CA file is unusable when zero).
int CountPemCertificates(std::string_view pem);
// Error text of a server context whose CA file holds no usable certificate.
inline constexpr std::string_view kCaPoolError =
    "Add CA Root certificate to certificate pool failed";

// The key exchange groups every TLS client of the agent offers, in this order. A host's
// OpenSSL configuration may put P-384 first, which costs a BMC handshake four times the
// client CPU of X25519 or P-256; peers that know only P-384 or P-521 still find theirs.
inline constexpr const char* kClientGroups = "X25519:P-256:P-384:P-521";
// Sets kClientGroups on a client context; false when this OpenSSL knows none of them (the
// context then keeps its defaults).
bool SetClientGroups(SSL_CTX* ctx);

// A server context with the certificate chain and key, and client certificates required
// when a CA file is set. Errors name the file and OpenSSL's reasons ("tls: load certificate
// ...").
Result<std::shared_ptr<boost::asio::ssl::context>> NewServerTlsContext(const TlsSettings& tls);

}  // namespace vardel::net
