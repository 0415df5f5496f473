// A reference for the agent's power scan: a bare blocking OpenSSL client with one SSL_CTX
// reads the same URLs over kept-alive TLS connections, one per BMC.
//
//   ref_openssl_reader --urls FILE [--runs R] [--user U] [--password P] [--ca PEM]
//
// FILE holds one https URL per line (the system resource of each BMC). The first scan opens
// the connections one after another; each of the next R scans writes one GET on every
// connection, then reads the answers in turn (so they are all in flight at once), taking
// PowerState from each body with a plain text search. Prints each scan's wall and CPU time
// (this process's) and a RESULT line with the medians.

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "net/http_client.h"

namespace {

constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 16 * 1024 * 1024;

struct Conn {
  std::string host, port, path;
  int fd = -1;
  SSL* ssl = nullptr;
  std::string buf;
};

double CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

void Close(Conn& c) {
  if (c.ssl != nullptr) SSL_free(c.ssl);
  if (c.fd >= 0) close(c.fd);
  c.ssl = nullptr;
  c.fd = -1;
  c.buf.clear();
}

bool Open(SSL_CTX* ctx, Conn& c) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(c.host.c_str(), c.port.c_str(), &hints, &found) != 0) return false;
  c.fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool connected = c.fd >= 0 && connect(c.fd, found->ai_addr, found->ai_addrlen) == 0;
  freeaddrinfo(found);
  if (!connected) return false;
  const int one = 1;
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval limit{10, 0};
  setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  c.ssl = SSL_new(ctx);
  SSL_set_fd(c.ssl, c.fd);
  SSL_set_tlsext_host_name(c.ssl, c.host.c_str());
  SSL_set1_host(c.ssl, c.host.c_str());
  return SSL_connect(c.ssl) == 1;
}

// Reads until `want` bytes are buffered; false on a closed or failed connection.
bool Fill(Conn& c, size_t want) {
  char chunk[16384];
  while (c.buf.size() < want) {
    const int n = SSL_read(c.ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    c.buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// One answer: its PowerState, or "" when it failed.
std::string ReadAnswer(Conn& c) {
  size_t end = std::string::npos;
  while ((end = c.buf.find("\r\n\r\n")) == std::string::npos) {
    if (c.buf.size() > kMaxHead || !Fill(c, c.buf.size() + 1)) return "";
  }
  const std::string head = c.buf.substr(0, end);
  if (head.compare(0, 12, "HTTP/1.1 200") != 0) return "";
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  const size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return "";
  const size_t length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  if (length > kMaxBody || !Fill(c, end + 4 + length)) return "";
  std::string_view body(c.buf.data() + end + 4, length);
  std::string state = "Unknown";
  if (size_t key = body.find("\"PowerState\""); key != std::string_view::npos) {
    const size_t open = body.find('"', body.find(':', key) + 1);
    const size_t close = body.find('"', open + 1);
    if (open != std::string_view::npos && close != std::string_view::npos) {
      state = std::string(body.substr(open + 1, close - open - 1));
    }
  }
  c.buf.erase(0, end + 4 + length);
  return state;
}

}  // namespace

int main(int argc, char** argv) {
  std::string urls_file, user = "admin", password = "fleet-sim-bmc", ca;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--urls")
      urls_file = argv[i + 1];
    else if (key == "--runs")
      runs = std::atoi(argv[i + 1]);
    else if (key == "--user")
      user = argv[i + 1];
    else if (key == "--password")
      password = argv[i + 1];
    else if (key == "--ca")
      ca = argv[i + 1];
  }
  std::ifstream in(urls_file);
  std::vector<Conn> conns;
  for (std::string url; std::getline(in, url);) {
    if (url.rfind("https://", 0) != 0) continue;
    Conn c;
    const size_t slash = url.find('/', 8);
    const std::string authority = url.substr(8, slash - 8);
    const size_t colon = authority.rfind(':');
    c.host = authority.substr(0, colon);
    c.port = colon == std::string::npos ? "443" : authority.substr(colon + 1);
    c.path = slash == std::string::npos ? "/" : url.substr(slash);
    conns.push_back(std::move(c));
  }
  if (conns.empty()) {
    std::fprintf(stderr, "no https URL in %s\n", urls_file.c_str());
    return 1;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!ca.empty()) SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
  SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384:P-521");
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  const std::string auth =
      "Authorization: Basic " + vardel::net::Base64Encode(user + ":" + password);

  std::vector<double> walls, cpus;
  for (int run = 0; run <= runs; ++run) {
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = CpuMs();
    size_t ok = 0;
    std::vector<bool> sent(conns.size(), false);
    for (size_t i = 0; i < conns.size(); ++i) {
      Conn& c = conns[i];
      if (c.ssl == nullptr && !Open(ctx, c)) {
        Close(c);
        continue;
      }
      const std::string request = "GET " + c.path + " HTTP/1.1\r\nHost: " + c.host + ":" + c.port +
                                  "\r\n" + auth + "\r\nAccept: application/json\r\n\r\n";
      sent[i] = SSL_write(c.ssl, request.data(), static_cast<int>(request.size())) > 0;
    }
    for (size_t i = 0; i < conns.size(); ++i) {
      if (!sent[i]) continue;
      if (ReadAnswer(conns[i]).empty()) {
        Close(conns[i]);
      } else {
        ++ok;
      }
    }
    const double wall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = CpuMs() - cpu0;
    std::printf("%s %d: wall %.1f ms, cpu %.0f ms, %zu readings, %zu failed\n",
                run == 0 ? "connect+scan" : "scan", run, wall, cpu, ok, conns.size() - ok);
    if (run > 0) {
      walls.push_back(wall);
      cpus.push_back(cpu);
    }
  }
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  std::printf("RESULT readings=%zu scan_wall_median_ms=%.1f scan_cpu_median_ms=%.0f\n",
              conns.size(), walls[walls.size() / 2], cpus[cpus.size() / 2]);
  for (Conn& c : conns) Close(c);
  SSL_CTX_free(ctx);
  return 0;
}
