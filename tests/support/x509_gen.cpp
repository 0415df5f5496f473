/*
 * Makes three key pairs, signs three certificates with OpenSSL and writes all of it as PEM.
 * GenerateCertificates drives the work: keys first, then the CA, which signs itself, then the
 * server and client certificates, which need the finished CA as issuer. Files come last, so a
 * failure while making keys or certificates writes none of them. Smart pointers own the OpenSSL
 * objects, so early returns free them, and failures come back as an Error.
 */
#include "support/x509_gen.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

namespace vardel::testing {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Takes the earliest error in OpenSSL's queue for this thread and drops the rest, so a later
// failure can't report a stale cause. With an empty queue the text ends in "unknown error".
std::string SslError(const std::string& what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  return "generate certificates: " + what + ": " + buf;
}

// A failed generation gives an empty Pkey; the caller has to check for it.
Pkey NewKey(CertOptions::KeyType type) {
  if (type == CertOptions::KeyType::kEcP256) return Pkey(EVP_EC_gen("P-256"));
  return Pkey(EVP_RSA_gen(2048));
}

// `value` is in OpenSSL's extension config syntax. The context lets it refer to certificates:
// "hash" reads the public key of `cert`, "keyid" the subject key identifier of `issuer`, so both
// must be set before the call.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so the local extension is freed whether or not the call succeeds.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

enum class Role { kCa, kServer, kClient };

// Builds a certificate for `key`; self-signed when `issuer` is null.
Result<Cert> MakeCert(Role role, const std::string& common_name, EVP_PKEY* key, X509* issuer,
                      EVP_PKEY* issuer_key, const CertOptions& options) {
  Cert cert(X509_new());
  if (!cert) return {nullptr, Error(SslError("X509_new"))};
  X509* c = cert.get();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);

  unsigned char serial_bytes[16];
  RAND_bytes(serial_bytes, sizeof serial_bytes);
  // A first byte of 0xff becomes 0x7f, for example, so the sign bit is clear and the serial still
  // fits in 16 bytes.
  serial_bytes[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);

  X509_gmtime_adj(X509_getm_notBefore(c), -3600);  // tolerate small clock skew
  // The offset is in seconds from now: 365 days give 31536000.
  X509_gmtime_adj(X509_getm_notAfter(c), static_cast<long>(options.valid_days) * 86400);
  X509_set_pubkey(c, key);

  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("vardel"), -1, -1, 0);
  // The common name tells the subjects apart. If a leaf had the CA's subject, its issuer and
  // subject would match and it would look self-signed.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // Without an issuer the certificate is its own signer, so its subject name must be complete
  // before it is copied here as the issuer name.
  X509* signer = issuer != nullptr ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));

  // The CA gets this identifier too, because the authority key identifier of the leaves is taken
  // from it.
  bool ok = AddExtension(c, signer, NID_subject_key_identifier, "hash");
  if (issuer != nullptr)
    ok = ok && AddExtension(c, signer, NID_authority_key_identifier, "keyid:always");
  switch (role) {
    case Role::kCa:
      ok = ok && AddExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE") &&
           AddExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
      break;
    case Role::kServer: {
      std::string san;
      for (const auto& dns : options.dns_names) san += (san.empty() ? "" : ",") + ("DNS:" + dns);
      for (const auto& ip : options.ip_addresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
      ok = ok && AddExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE") &&
           AddExtension(c, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
           AddExtension(c, signer, NID_ext_key_usage, "serverAuth") &&
           (san.empty() || AddExtension(c, signer, NID_subject_alt_name, san));
      break;
    }
    case Role::kClient:
      ok = ok && AddExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE") &&
           AddExtension(c, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
           AddExtension(c, signer, NID_ext_key_usage, "clientAuth");
      break;
  }
  if (!ok) return {nullptr, Error(SslError("extensions of " + common_name))};
  // Signing comes last because the signature covers all fields and extensions set above.
  if (X509_sign(c, issuer_key, EVP_sha256()) == 0) {
    return {nullptr, Error(SslError("sign " + common_name))};
  }
  return {std::move(cert), Error()};
}

// Writes the certificate if `cert` is given, otherwise the key; callers pass exactly one of them.
Error WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  // Keys are created unreadable for others from the start.
  mode_t old_mask = umask(key != nullptr ? 077 : 022);
  FILE* f = std::fopen(path.c_str(), "w");
  // The mask belongs to the whole process, so it is put back right after the open.
  umask(old_mask);
  if (f == nullptr) {
    return Error("generate certificates: open " + path + ": " +
                 std::generic_category().message(errno));
  }
  int ok = cert != nullptr ? PEM_write_X509(f, cert)
                           : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  // Buffered data may reach the disk only at fclose, so a failed close counts as a failed write.
  bool closed = std::fclose(f) == 0;
  if (ok != 1 || !closed) return Error(SslError("write " + path));
  return Error();
}

}  // namespace

Result<CertFiles> GenerateCertificates(const std::string& dir, const CertOptions& options) {
  std::error_code fs_err;
  // A directory that already exists is no error.
  std::filesystem::create_directories(dir, fs_err);
  if (fs_err) {
    return {{}, Error("generate certificates: mkdir " + dir + ": " + fs_err.message())};
  }
  CertFiles files{dir + "/ca.pem",         dir + "/ca-key.pem", dir + "/server.pem",
                  dir + "/server-key.pem", dir + "/client.pem", dir + "/client-key.pem"};

  Pkey ca_key = NewKey(options.key_type);
  Pkey server_key = NewKey(options.key_type);
  Pkey client_key = NewKey(options.key_type);
  if (!ca_key || !server_key || !client_key) return {{}, Error(SslError("key generation"))};

  auto [ca, ca_err] =
      MakeCert(Role::kCa, options.name + " CA", ca_key.get(), nullptr, ca_key.get(), options);
  if (ca_err) return {{}, ca_err};
  auto [server, server_err] = MakeCert(Role::kServer, options.name + " server", server_key.get(),
                                       ca.get(), ca_key.get(), options);
  if (server_err) return {{}, server_err};
  auto [client, client_err] = MakeCert(Role::kClient, options.name + " client", client_key.get(),
                                       ca.get(), ca_key.get(), options);
  if (client_err) return {{}, client_err};

  // Building this list runs all six writes before the loop looks at a result; the first error in
  // list order is returned.
  for (const Error& err :
       {WritePem(files.ca_cert, ca.get(), nullptr), WritePem(files.ca_key, nullptr, ca_key.get()),
        WritePem(files.server_cert, server.get(), nullptr),
        WritePem(files.server_key, nullptr, server_key.get()),
        WritePem(files.client_cert, client.get(), nullptr),
        WritePem(files.client_key, nullptr, client_key.get())}) {
    if (err) return {{}, err};
  }
  return {files, Error()};
}

}  // namespace vardel::testing
