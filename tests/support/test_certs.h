#pragma once

// Certificates for loopback TLS in tests.

#include <gtest/gtest.h>

#include <string>

#include "support/x509_gen.h"

namespace vardel::testing {

// A CA with server and client certificates under `dir`, with P-256 keys (quick to make);
// `name` tells two sets apart. A failure fails the calling test.
inline CertFiles EcCertificates(const std::string& dir, const std::string& name = "") {
  CertOptions options;
  options.key_type = CertOptions::KeyType::kEcP256;
  if (!name.empty()) options.name = name;
  auto [files, err] = GenerateCertificates(dir, options);
  EXPECT_FALSE(err) << dir << ": " << err.message();
  return files;
}

}  // namespace vardel::testing
