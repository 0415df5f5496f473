#include "net/tls_context.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <vector>

#include "net/error_text.h"

namespace vardel::net {

namespace ssl = boost::asio::ssl;

namespace {

// Empties the thread's OpenSSL error queue, oldest first, so a second call in a row yields only
// the fallback text.
std::string OpenSslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {"", Error("open " + path + ": " + ErrText({errno, boost::system::system_category()}))};
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data arrived, so it is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return {"", Error("read " + path + ": input/output error")};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {text, Error()};
}

// The caller owns every returned X509 and must free it. Parsing stops at the first certificate
// that fails: with three where the second is malformed, only the first is returned.
std::vector<X509*> ParsePemCertificates(std::string_view pem) {
  std::vector<X509*> certs;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return certs;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
  ERR_clear_error();  // the loop ends on "no start line"
  BIO_free(bio);
  return certs;
}

}  // namespace

Result<std::string> ReadCaFile(const std::string& path) { return ReadWholeFile(path); }

bool SetClientGroups(SSL_CTX* ctx) {
  if (SSL_CTX_set1_groups_list(ctx, kClientGroups) == 1) return true;
  ERR_clear_error();
  return false;
}

int CountPemCertificates(std::string_view pem) {
  auto certs = ParsePemCertificates(pem);
  for (X509* c : certs) X509_free(c);
  return static_cast<int>(certs.size());
}

Result<std::shared_ptr<ssl::context>> NewServerTlsContext(const TlsSettings& tls) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3);
  SSL_CTX* native = ctx->native_handle();
  // The contents are discarded; reading first makes a missing or unreadable file fail with a plain
  // message naming its path, before OpenSSL loads it.
  for (const std::string* file : {&tls.cert_file, &tls.key_file}) {
    if (auto r = ReadWholeFile(*file); r.err) return {nullptr, r.err};
  }
  // Drops errors left by earlier calls on this thread, which OpenSslErrors would otherwise mix
  // into the messages below.
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(native, tls.cert_file.c_str()) != 1) {
    return {nullptr, Error("tls: load certificate " + tls.cert_file + ": " + OpenSslErrors())};
  }
  if (SSL_CTX_use_PrivateKey_file(native, tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return {nullptr, Error("tls: load private key " + tls.key_file + ": " + OpenSslErrors())};
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    return {nullptr, Error("tls: private key does not match public key: " + OpenSslErrors())};
  }
  if (!tls.ca_file.empty()) {
    auto [pem, err] = ReadCaFile(tls.ca_file);
    if (err) return {nullptr, err};
    std::vector<X509*> certs = ParsePemCertificates(pem);
    // With verification on and an empty store, every client would be refused, so this fails at
    // setup instead.
    if (certs.empty()) return {nullptr, Error(std::string(kCaPoolError))};
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    for (X509* cert : certs) {
      X509_STORE_add_cert(store, cert);
      // The store is what client chains are verified against; this list only tells clients which
      // issuers are accepted.
      SSL_CTX_add_client_CA(native, cert);
      // The store holds its own reference and the list copies the name, so this releases just the
      // parser's reference.
      X509_free(cert);
    }
    ERR_clear_error();
    // VERIFY_PEER alone would still admit a client that sends no certificate; the second flag
    // fails that handshake.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return {std::move(ctx), Error()};
}

}  // namespace vardel::net
