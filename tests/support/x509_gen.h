#pragma once

// Generates a small PKI for loopback TLS: a self-signed CA, a server certificate for the
// loopback names and a client certificate, both signed by the CA, written as PEM files.
// Used by the tests, the fleet simulator and the benchmarks; the agent itself never makes
// certificates (it trusts the CA through SSL_CERT_FILE).

#include <string>
#include <vector>

#include "base/error.h"

namespace vardel::testing {

struct CertFiles {
  std::string ca_cert;      // <dir>/ca.pem
  std::string ca_key;       // <dir>/ca-key.pem
  std::string server_cert;  // <dir>/server.pem
  std::string server_key;   // <dir>/server-key.pem
  std::string client_cert;  // <dir>/client.pem
  std::string client_key;   // <dir>/client-key.pem
};

struct CertOptions {
  enum class KeyType { kRsa2048, kEcP256 };
  // RSA works with every cipher suite a BMC client may offer; EC keys are faster to make.
  KeyType key_type = KeyType::kRsa2048;
  // Subject alternative names of the server certificate.
  std::vector<std::string> dns_names = {"localhost"};
  std::vector<std::string> ip_addresses = {"127.0.0.1", "::1"};
  // Common name prefix, so that two generated sets can be told apart.
  std::string name = "vardel test";
  int valid_days = 365;
};

// Creates `dir` if needed and writes the six files (keys with mode 0600).
Result<CertFiles> GenerateCertificates(const std::string& dir, const CertOptions& options = {});

}  // namespace vardel::testing
