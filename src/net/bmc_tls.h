#pragma once

// The TLS contexts of BMC connections: one per TLS setting (verification, CA bundle,
// cipher lists, signature algorithms), made once and shared by every connection with that
// setting. A context per connection costs about 8 KiB and 0.1 ms to build.

#include <memory>

#include "base/error.h"
#include "net/http_client.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace vardel::net {

// The context for `options`' TLS setting. It offers kClientGroups, frees a connection's
// buffers while it is idle, refuses renegotiation, and verifies the chain (against
// `ca_file`, else the system's roots or those SSL_CERT_FILE / SSL_CERT_DIR name) when
// `verify_peer` is set; the host name is checked per connection (BmcVerifyHost).
Result<std::shared_ptr<boost::asio::ssl::context>> BmcTlsContext(const HttpClientOptions& options);

}  // namespace vardel::net
