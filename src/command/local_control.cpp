// Console commands that talk to a running agent through its state server's Unix socket.
// Each sends one request and prints the answer body as it comes, whatever its status; an
// answer other than 2xx, or no answer, is a failure.

#include <sys/socket.h>
#include <sys/stat.h>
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

constexpr char kPermissionHint[] =
    " (run it with sudo, or as the user the agent runs as: the socket is open to that user "
    "and root only)";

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
    const int e = errno;
    reason = std::string("connect: ") + std::strerror(e);
    // The packaged socket is open to root and the service's user only.
    if (e == EACCES || e == EPERM) reason += kPermissionHint;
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

bool call(const std::string& socket_path, const std::string& method, const std::string& url,
          const OrderedJson* body) {
  net::HttpClientOptions options;
  options.unix_socket = socket_path;
  // A reload waits for a whole pull: no time-out unless -timeout gives one.
  options.timeout = std::chrono::seconds(ConsoleTimeout());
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
    return false;
  }
  std::cout << response.body << "\n" << std::flush;
  return response.status >= 200 && response.status < 300;
}

// Keys in ascending byte order, as the state server's callers send them.
OrderedJson statusBody(const std::string& sn, const std::string& status) {
  OrderedJson body = OrderedJson::object();
  body["sn"] = sn;
  body["status"] = status;
  return body;
}

}  // namespace

std::string LocalSocketPath(const std::string& given, bool given_explicitly) {
  if (given_explicitly) return given;
  struct stat st {};
  if (::lstat(given.c_str(), &st) == 0) return given;
  // A user outside the service cannot look into its runtime directory: the packaged
  // socket is still the one meant, and dialling it says why it cannot be used.
  if (::lstat(kPackagedSocket, &st) == 0 || errno == EACCES) return kPackagedSocket;
  return given;
}

bool showServerStates(const std::string& socket_path) {
  return call(socket_path, "GET", kInfoURL, nullptr);
}

bool reloadServer(const std::string& socket_path) {
  return call(socket_path, "POST", kReloadURL, nullptr);
}

bool reportServer(const std::string& socket_path, const std::string& name) {
  OrderedJson body = OrderedJson::object();
  body["name"] = name;
  return call(socket_path, "POST", kReportURL, &body);
}

bool updateNetInstallStatus(const std::string& socket_path, const std::string& sn,
                            const std::string& status) {
  OrderedJson body = statusBody(sn, status);
  return call(socket_path, "POST", kNetInstallURL, &body);
}

bool updateNetDiscardStatus(const std::string& socket_path, const std::string& sn,
                            const std::string& status) {
  OrderedJson body = statusBody(sn, status);
  return call(socket_path, "POST", kNetDiscardURL, &body);
}

}  // namespace vardel::command
