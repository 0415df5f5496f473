/*
 * Turns a request's TLS options into an OpenSSL client context and keeps finished ones in a
 * process-wide map for reuse. BmcTlsContext joins the options into a text key and looks it up
 * under a mutex; on a miss Build sets the context up step by step and stops at the first setting
 * OpenSSL refuses. Callers share ownership of the result, so one context may serve many
 * connections.
 */
#include "net/bmc_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "net/tls_context.h"

namespace vardel::net {

namespace ssl = boost::asio::ssl;

namespace {

// Settings kept at most; a process has a handful (BMCs verified or not, a CA bundle).
constexpr size_t kMaxContexts = 16;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// Reads the newest queued error, then empties this thread's queue so that a later failure is not
// explained by an old one.
std::string OpenSslReason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

Result<std::shared_ptr<ssl::context>> Build(const HttpClientOptions& o) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  // Old controllers speak TLS 1.0; the cipher list's security level decides the rest.
  SSL_CTX_set_min_proto_version(native, TLS1_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  if (!o.cipher_list.empty() && SSL_CTX_set_cipher_list(native, o.cipher_list.c_str()) != 1) {
    return {{}, Error::Of(ErrorKind::kTls, "tls: cipher list refused: " + OpenSslReason())};
  }
  // OpenSSL keeps the TLS 1.3 suites apart from the older cipher list, hence a second call; an
  // empty option leaves the default.
  if (!o.tls13_ciphers.empty() && SSL_CTX_set_ciphersuites(native, o.tls13_ciphers.c_str()) != 1) {
    return {{}, Error::Of(ErrorKind::kTls, "tls: TLS 1.3 suites refused: " + OpenSslReason())};
  }
  if (!o.signature_algorithms.empty() &&
      SSL_CTX_set1_sigalgs_list(native, o.signature_algorithms.c_str()) != 1) {
    return {{},
            Error::Of(ErrorKind::kTls, "tls: signature algorithms refused: " + OpenSslReason())};
  }
  SetClientGroups(native);
  if (!o.verify_peer) {
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
    return {std::move(ctx), Error()};
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  // ca_file wins over SSL_CERT_FILE, but a directory from SSL_CERT_DIR is loaded beside either.
  const std::string file = !o.ca_file.empty() ? o.ca_file : Env("SSL_CERT_FILE");
  const std::string dir = Env("SSL_CERT_DIR");
  if (file.empty() && dir.empty()) {
    if (SSL_CTX_set_default_verify_paths(native) != 1) ERR_clear_error();
  } else if (SSL_CTX_load_verify_locations(native, file.empty() ? nullptr : file.c_str(),
                                           dir.empty() ? nullptr : dir.c_str()) != 1) {
    return {{},
            Error::Of(ErrorKind::kTls, "tls: cannot load CA certificates from \"" +
                                           (file.empty() ? dir : file) + "\": " + OpenSslReason())};
  }
  return {std::move(ctx), Error()};
}

}  // namespace

Result<std::shared_ptr<ssl::context>> BmcTlsContext(const HttpClientOptions& o) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<ssl::context>> contexts;
  std::string key;
  key += o.verify_peer ? '1' : '0';
  for (const std::string* part :
       {&o.ca_file, &o.cipher_list, &o.tls13_ciphers, &o.signature_algorithms}) {
    key += '\n';
    key += *part;
  }
  // Without verification and with the four strings empty the key is "0" and four newlines. With it
  // the two variables count too, so changing one leads to another context.
  if (o.verify_peer) key += '\n' + Env("SSL_CERT_FILE") + '\n' + Env("SSL_CERT_DIR");
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = contexts.find(key); it != contexts.end()) return {it->second, Error()};
  auto built = Build(o);
  // A failed build is not kept, so the next call tries again. Once sixteen are kept, a new setting
  // still gets its context, but each call builds it anew.
  if (!built.err && contexts.size() < kMaxContexts) contexts.emplace(key, built.value);
  return built;
}

}  // namespace vardel::net
