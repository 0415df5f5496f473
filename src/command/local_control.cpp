// Console commands that talk to a running agent through its state server's Unix socket.
// Each sends one request and prints the answer body as it comes, whatever its status.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

#include "base/ascii.h"
#include "base/format.h"
#include "base/json.h"
#include "command/commands.h"
#include "net/http_client.h"

namespace vardel::command {

namespace {

// The host part is a placeholder: the transport always dials the socket.
constexpr char kInfoURL[] = "http://unix/api/info";
constexpr char kReloadURL[] = "http://unix/api/reload";
constexpr char kNetInstallURL[] = "http://unix/api/netinstall/update_status";
constexpr char kNetDiscardURL[] = "http://unix/api/netdiscard/update_status";
constexpr char kReportURL[] = "http://unix/api/report_server_info";

// Why the socket cannot be reached, in the form "connect: no such file or directory";
// empty when a connection can be opened (the failure was then elsewhere).
std::string probeSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return "connect: invalid argument";
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  std::string reason;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    reason = std::string("connect: ") + std::strerror(errno);
  }
  ::close(fd);
  if (!reason.empty()) {
    size_t colon = reason.find(": ");
    reason[colon + 2] = AsciiLower(reason[colon + 2]);
  }
  return reason;
}

// The request failed: name the socket so that the operator sees where the agent was looked
// for.
std::string describeFailure(const std::string& socket_path, const std::string& method,
                            const std::string& url, const Error& err) {
  std::string reason = probeSocket(socket_path);
  if (reason.empty()) return Sprintf("%v (socket %s)", err, socket_path);
  std::string word = method == "GET" ? "Get" : "Post";
  return Sprintf("%s \"%s\": dial unix %s: %s", word, url, socket_path, reason);
}

void call(const std::string& socket_path, const std::string& method, const std::string& url,
          const OrderedJson* body) {
  net::HttpClientOptions options;
  options.unix_socket = socket_path;
  options.timeout = std::chrono::milliseconds(0);  // a reload waits for a whole pull
  options.keep_alive = false;
  net::HttpClient client(options);

  net::HttpRequest request;
  request.method = method;
  request.url = url;
  if (method == "POST") {
    request.headers.emplace_back("Content-Type", "application/json");
    request.has_body = true;
    if (body != nullptr) request.body = JsonMarshal(*body);
  }
  auto [response, err] = client.Do(request);
  if (err) {
    std::cout << "Error: " << describeFailure(socket_path, method, url, err) << "\n" << std::flush;
    return;
  }
  std::cout << response.body << "\n" << std::flush;
}

// Keys in ascending byte order, as the state server's callers send them.
OrderedJson statusBody(const std::string& sn, const std::string& status) {
  OrderedJson body = OrderedJson::object();
  body["sn"] = sn;
  body["status"] = status;
  return body;
}

}  // namespace

void showServerStates(const std::string& socket_path) {
  call(socket_path, "GET", kInfoURL, nullptr);
}

void reloadServer(const std::string& socket_path) {
  call(socket_path, "POST", kReloadURL, nullptr);
}

void reportServer(const std::string& socket_path, const std::string& name) {
  OrderedJson body = OrderedJson::object();
  body["name"] = name;
  call(socket_path, "POST", kReportURL, &body);
}

void updateNetInstallStatus(const std::string& socket_path, const std::string& sn,
                            const std::string& status) {
  OrderedJson body = statusBody(sn, status);
  call(socket_path, "POST", kNetInstallURL, &body);
}

void updateNetDiscardStatus(const std::string& socket_path, const std::string& sn,
                            const std::string& status) {
  OrderedJson body = statusBody(sn, status);
  call(socket_path, "POST", kNetDiscardURL, &body);
}

}  // namespace vardel::command
