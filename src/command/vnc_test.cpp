// -T: does a BMC's VNC console answer? Connects (optionally over TLS with the BMC cipher
// list), reads the server's greeting once and prints it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>

#include "base/ascii.h"
#include "bmc/redfish_ciphers.h"
#include "command/commands.h"
#include "command/console.h"
#include "net/tls_context.h"

namespace vardel::command {

namespace {

// Probes a console address in three stages, connect, optional TLS handshake and a single read, and
// turns the outcome into console lines and a bool. Dial splits and checks the address, then hands
// back a connected non-blocking socket, or a text saying why there is none. With TLS, both the
// handshake and the read go through SslWithDeadline, which repeats the OpenSSL call each time
// WaitFd reports the socket ready. Plain TCP waits once and reads directly. The first stage that
// fails ends the test.
constexpr int kConnectTimeoutMs = 3000;
// The limits run one after another, so a TLS test can take about 3 + 10 + 5 = 18 seconds on top of
// the name lookup.
constexpr int kReadTimeoutMs = 5000;
// A TLS peer that accepts the connection but never finishes the handshake counts as a
// handshake failure after this long.
constexpr int kHandshakeTimeoutMs = 10000;
constexpr size_t kReadSize = 1024;

// Owns a descriptor and closes it on every way out of a scope; -1 means none. Hand it over by
// swapping, as Dial does: a plain copy would close the same descriptor twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

bool SplitHostPort(const std::string& address, std::string* host, std::string* port) {
  // Brackets keep an IPv6 address apart from its port: "[::1]:5900" gives "::1" and "5900".
  if (!address.empty() && address.front() == '[') {
    auto close_bracket = address.find(']');
    if (close_bracket == std::string::npos || close_bracket + 1 >= address.size() ||
        address[close_bracket + 1] != ':') {
      return false;
    }
    *host = address.substr(1, close_bracket - 1);
    *port = address.substr(close_bracket + 2);
    return true;
  }
  auto colon = address.rfind(':');
  // Without brackets exactly one colon is allowed, so a bare "::1:5900" is refused rather than
  // split at a guess.
  if (colon == std::string::npos || address.find(':') != colon) return false;
  *host = address.substr(0, colon);
  *port = address.substr(colon + 1);
  return true;
}

// A port is a decimal number up to 65535 or a service name. getaddrinfo itself takes
// "70000" as 4464 and "+5900" or "-1" as numbers, so a wrong port would reach another one.
bool ValidPort(const std::string& port) {
  if (port.empty()) return true;  // getaddrinfo refuses it with its own words
  if (port.find_first_not_of("0123456789") == std::string::npos) {
    unsigned value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checking after each digit keeps value from overflowing however long the input is: "70000"
      // passes at 7000 and fails at 70000.
      if (value > 65535) return false;
    }
    return true;
  }
  const bool name_chars =
      port.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") ==
      std::string::npos;
  // The leading letter is what refuses "-1", whose characters are all allowed in a name; "+5900"
  // already fails on its plus sign.
  return name_chars && std::isalpha(static_cast<unsigned char>(port.front())) != 0;
}

// Waits until `fd` is ready for `events` or the time is up.
bool WaitFd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    // poll also counts an error or a hang-up as ready, so true means only that the next call on
    // the socket won't wait; that call tells the outcome.
    return n > 0;
  }
}

// Connects with a time limit; "" or why not.
std::string Dial(const std::string& address, Fd* out) {
  std::string host;
  std::string port;
  if (!SplitHostPort(address, &host, &port)) {
    return "dial tcp " + address + ": address " + address + ": missing port in address";
  }
  if (!ValidPort(port)) return "dial tcp: address " + port + ": invalid port";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return "dial tcp " + address + ": lookup " + host + ": " + gai_strerror(rc);
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  // One deadline covers all the addresses, and the lookup before it isn't counted. If the first
  // address refuses after 200 ms, the next has 2800 ms left.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
  std::string last = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Declared inside the loop, so that each `continue` closes the failed socket before the next
    // address is tried.
    Fd s;
    // The socket stays non-blocking after the connect; SslWithDeadline needs that, or a silent
    // peer would hold the OpenSSL call past its limit.
    s.fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (s.fd < 0) {
      last = LowerFirst(std::strerror(errno));
      continue;
    }
    char ip[INET6_ADDRSTRLEN] = {0};
    const void* a =
        ai->ai_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
    inet_ntop(ai->ai_family, a, ip, sizeof(ip));
    std::string shown = ai->ai_family == AF_INET6 ? "[" + std::string(ip) + "]:" + port
                                                  : std::string(ip) + ":" + port;
    if (connect(s.fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = "dial tcp " + shown + ": connect: " + LowerFirst(std::strerror(errno));
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitFd(s.fd, POLLOUT, static_cast<int>(left.count()))) {
      // Returns instead of trying the next address, because the shared time is used up.
      return "dial tcp " + shown + ": i/o timeout";
    }
    int err = 0;
    socklen_t len = sizeof(err);
    // Writable means only that the connect has finished; SO_ERROR says whether it succeeded.
    getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      last = "dial tcp " + shown + ": connect: " + LowerFirst(std::strerror(err));
      continue;
    }
    // The caller's Fd takes the socket and `s` is left with the caller's -1, so nothing is closed
    // here.
    std::swap(out->fd, s.fd);
    return "";
  }
  return last;
}

std::string SslError(const char* fallback) {
  // Takes the oldest entry off OpenSSL's error queue; the queue is empty when the peer just
  // closes, for instance, and then the fallback is used.
  unsigned long e = ERR_get_error();
  if (e == 0) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return buf;
}

// Drives a non-blocking SSL operation until done or the time is up; returns its result.
template <class Op>
int SslWithDeadline(SSL* ssl, int fd, int timeout_ms, Op op, bool* timed_out) {
  // Set once, before the loop, so a peer that sends a little at a time can't extend the limit.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int r = op();
    if (r > 0) return r;
    int why = SSL_get_error(ssl, r);
    // The wanted direction comes from OpenSSL, not from the operation: a handshake alternates
    // between the two, and SSL_read may need to write. Any other reason gives 0 and ends the loop
    // with the operation's own result.
    const auto events = static_cast<short>(why == SSL_ERROR_WANT_READ    ? POLLIN
                                           : why == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                                         : 0);
    if (events == 0) return r;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitFd(fd, events, static_cast<int>(left.count()))) {
      *timed_out = true;
      return -1;
    }
  }
}

}  // namespace

bool testVNCServer(const std::string& address, const std::string& protocol) {
  std::cout << Sprintf("Start test VNC server %s with protocol %s\n", address, protocol);
  Fd conn;
  if (std::string err = Dial(address, &conn); !err.empty()) {
    std::cout << Sprintf("Connect to VNC server %s got error: %v\n", address, err);
    Errorf("Test Failed");
    return false;
  }

  // Destruction runs in reverse order: the session goes first, then the context, and `conn` closes
  // the socket last. SSL_set_fd doesn't take ownership of the descriptor.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(nullptr, SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
  // Any protocol other than exactly "tcp" takes the TLS path.
  if (protocol != "tcp") {
    ctx.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    (void)bmc::ApplyBmcTls(ctx.get());
    (void)net::SetClientGroups(ctx.get());
    ssl.reset(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), conn.fd);  // no server name is sent
    bool timed_out = false;
    int r = SslWithDeadline(
        ssl.get(), conn.fd, kHandshakeTimeoutMs, [&] { return SSL_connect(ssl.get()); },
        &timed_out);
    if (r <= 0) {
      std::string why = timed_out ? "handshake timed out" : SslError("handshake failed");
      std::cout << Sprintf("TLS handshake got error: %v\n", why);
      Errorf("Test Failed");
      return false;
    }
  }

  char buf[kReadSize];
  long got = 0;
  bool timed_out = false;
  std::string read_error;
  if (ssl) {
    int r = SslWithDeadline(
        ssl.get(), conn.fd, kReadTimeoutMs, [&] { return SSL_read(ssl.get(), buf, sizeof(buf)); },
        &timed_out);
    if (r > 0) {
      // One successful read is enough, even if the greeting arrives in pieces; what is shown is at
      // most kReadSize bytes.
      got = r;
    } else if (timed_out) {
      // Tested before SSL_get_error, since the -1 of a timeout is SslWithDeadline's own and not an
      // OpenSSL result.
      read_error = "read tcp " + address + ": i/o timeout";
    } else if (SSL_get_error(ssl.get(), r) == SSL_ERROR_ZERO_RETURN || r == 0) {
      read_error = "EOF";
    } else {
      read_error = SslError("EOF");
    }
  } else if (!WaitFd(conn.fd, POLLIN, kReadTimeoutMs)) {
    read_error = "read tcp " + address + ": i/o timeout";
  } else {
    got = read(conn.fd, buf, sizeof(buf));
    if (got == 0) read_error = "EOF";
    if (got < 0) read_error = "read tcp " + address + ": " + LowerFirst(std::strerror(errno));
  }
  if (!read_error.empty()) {
    std::cout << Sprintf("Read VNC connection got error: %v\n", read_error);
    Errorf("Test Failed");
    return false;
  }
  // The length is passed because the buffer has no terminating zero.
  std::string text(buf, static_cast<size_t>(got));
  auto first = text.find_first_not_of(" \t\r\n\v\f");
  auto last = text.find_last_not_of(" \t\r\n\v\f");
  // "RFB 003.008\n" is shown as "RFB 003.008". A reply of white space alone becomes empty and
  // still passes, as the content isn't judged.
  text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  std::cout << Sprintf("VNC Server Response: %s\n", text);
  Successf("Test Success");
  return true;
}

}  // namespace vardel::command
