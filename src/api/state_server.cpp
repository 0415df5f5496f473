/*
 * Serves the agent's local state interface: a background thread clears a leftover socket file,
 * builds the route table, binds the socket and serves until Shutdown. The flag shutdown_ and the
 * pointer http_, both guarded by mu_, connect that thread with whoever stops it. Handlers check
 * the decoded request, work through the shared manager objects and answer either an error text or
 * indented JSON. Those objects have to be set before Start, because the handlers use them without
 * a null check, except for WatchDogMgr.
 */
#include "api/state_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "api/net_status.h"
#include "api/response.h"
#include "client/vardel_api_client.h"
#include "logs/logs.h"
#include "netinstall/job_kinds.h"
#include "netinstall/netinstall_api.h"
#include "netinstall/watchdog.h"
#include "worker/health_json.h"
#include "worker/physical_servers_manager.h"
#include "worker/server_list_pull.h"

namespace vardel::api {

namespace {

net::Handler Bind(StateServer* s,
                  void (StateServer::*fn)(const net::ServerRequest&, net::ServerResponse&)) {
  // The handler keeps a plain pointer, so a route must not be called once the StateServer is gone.
  return [s, fn](const net::ServerRequest& req, net::ServerResponse& res) { (s->*fn)(req, res); };
}

OrderedJson PlainOK() {
  OrderedJson j = OrderedJson::object();
  j["Status"] = "OK";
  return j;
}

}  // namespace

void RemoveStaleSocket(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the path is left alone even when it points
  // to a socket.
  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  sockaddr_un addr{};
  // One byte stays free for the terminating zero: with the 108-byte sun_path of Linux, a path of
  // 107 characters passes and one of 108 returns here.
  if (path.size() >= sizeof(addr.sun_path)) return;  // listening reports it
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  // Only a socket that nobody answers on is left over. A non-blocking connect tells without
  // waiting: a listener with a full backlog still counts as alive.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  // Saved before close, which may overwrite errno.
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  // ECONNREFUSED means that the file exists but no listener is behind it. Errors outside both
  // branches, such as EACCES, prove nothing, so the file stays.
  if (err == ECONNREFUSED) {
    (void)unlink(path.c_str());
  } else if (err == 0 || err == EAGAIN || err == EINPROGRESS) {
    logs::Infof("Socket %s answers: another agent is using it, leave it", path);
  }
}

// The order matters: the thread leaves Serve only after Shutdown, and it uses this object's
// members until it is joined.
StateServer::~StateServer() {
  Shutdown();
  if (thread_.joinable()) thread_.join();
  std::shared_ptr<net::HttpServer> http;
  {
    std::lock_guard lock(mu_);
    http = std::move(http_);
  }
  // Released after the lock is dropped, so the HTTP server's teardown does not run with mu_ held.
  http.reset();
}

void StateServer::Start() {
  std::lock_guard lock(mu_);
  // started_ is never reset, so a server that was shut down cannot be started again.
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { Run(); });
}

void StateServer::Run() {
  if (Error err = ListenAndServe()) {
    logs::Errorf("Start state server on %s got error: %v", SocketFile, err);
  }
}

Error StateServer::ListenAndServe() {
  // Has to come before ListenUnix, since binding to a path that already exists fails.
  RemoveStaleSocket(SocketFile);
  auto router = std::make_shared<net::Router>();
  BuildRoutes(*router);
  auto http = std::make_shared<net::HttpServer>(router, Options);
  if (Error err = http->ListenUnix(SocketFile)) return err;
  {
    std::lock_guard lock(mu_);
    // A Shutdown that came before this point found http_ null and could only set the flag.
    // Checking it under the same lock that publishes http_ means no stop request is lost; the
    // empty Error makes Run log nothing.
    if (shutdown_) return Error();
    http_ = http;
  }
  logs::Infof("Start state server on %s", SocketFile);
  return http->Serve();
}

void StateServer::Shutdown() {
  std::lock_guard lock(mu_);
  shutdown_ = true;
  if (http_) http_->Shutdown();
}

void StateServer::BuildRoutes(net::Router& router) {
  router.Handle("GET", "/api/info", Bind(this, &StateServer::Info));
  // The remote API's update routes of every kind, at the same paths.
  for (const netinstall::JobKindInfo& kind : Kinds) {
    // `kind` refers to the row behind the span, not to a loop copy, so capturing it by reference
    // stays valid after the loop.
    router.Handle("POST", "/api" + std::string(kind.update_route),
                  [this, &kind](const net::ServerRequest& req, net::ServerResponse& res) {
                    UpdateStatus(kind, req, res);
                  });
  }
  router.Handle("POST", "/api/reload", Bind(this, &StateServer::Reload));
  router.Handle("POST", "/api/report_server_info", Bind(this, &StateServer::ReportServerInfo));
}

void StateServer::Info(const net::ServerRequest& /*req*/, net::ServerResponse& res) {
  OrderedJson info = OrderedJson::object();
  info["Servers"] = worker::ToJson(ServerManager->Describe());
  // Each server's health as the agent holds it: its level, its last sweep, the newest
  // critical event-log entries.
  info["Health"] = worker::ToJson(ServerManager->Health()->Snapshot());
  if (WatchDogMgr) {
    OrderedJson dogs = OrderedJson::array();
    for (const auto& description : WatchDogMgr->Describe()) {
      OrderedJson d = OrderedJson::object();
      for (const auto& [key, value] : description) d[key] = value;
      dogs.push_back(std::move(d));
    }
    info["WatchDogs"] = std::move(dogs);
  } else {
    // null tells a caller that there is no watchdog manager, while an empty array means that it
    // has nothing to describe.
    info["WatchDogs"] = nullptr;
  }
  WriteIndentedJson(res, 200, info);
}

void StateServer::Reload(const net::ServerRequest& /*req*/, net::ServerResponse& res) {
  ServerListHandler->CleanFullReportInterval();
  // The answer waits for the pull, and says when it failed.
  Error err = ServerListHandler->Pull();
  // Runs even when the pull failed, as err is looked at only afterwards.
  if (WatchDogMgr) WatchDogMgr->Clean();
  if (err) {
    ResponseError(res, "Reload physical server list got error: %v", err);
    return;
  }
  WriteIndentedJson(res, 200, PlainOK());
}

void StateServer::UpdateStatus(const netinstall::JobKindInfo& kind, const net::ServerRequest& req,
                               net::ServerResponse& res) {
  UpdateNetCreateImageStatusRequest request;
  if (DecodeUpdateRequest(kind, req.body, &request)) {
    ResponseError(res, kInvalidRequestParameter);
    return;
  }
  if (request.Status.empty()) {
    auto [fetched, err] = NetInstallAPI->GetJobStatus(kind, request.SerialNumber);
    if (err) {
      // One text for every kind, as the local tools know it.
      ResponseError(res, "Get netinstall status got error: %v", err);
      return;
    }
    request.Status = fetched.Status;
    // For the other kinds ImageID stays as the request decoded it.
    if (kind.carries_image) request.ImageID = fetched.ImageID;
  }
  // Reached with an empty status when the install service answered without an error but had none
  // to give; nothing is then recorded or forwarded.
  if (request.Status.empty()) {
    ResponseError(res, "Empty status");
    return;
  }
  // Recorded before forwarding, so the watchdogs know the status even if the forwarding fails.
  if (WatchDogMgr) WatchDogMgr->UpdateStatus(kind, request.SerialNumber, request.Status);
  ProcessStatusUpdate(kind, res, *ServerManager, *VardelAPI, request.SerialNumber, request.ImageID,
                      request.Status);
}

void StateServer::ReportServerInfo(const net::ServerRequest& req, net::ServerResponse& res) {
  ReportServerInfoRequest request;
  if (DecodeRequest(req.body, &request)) {
    ResponseError(res, kInvalidRequestParameter);
    return;
  }
  if (request.Name.empty()) {
    ResponseError(res, "Empty name");
    return;
  }
  auto [key, info] = ServerManager->GetServerInfoByName(request.Name);
  if (!info) {
    ResponseError(res, "Cannot find server %s", request.Name);
    return;
  }
  // The report call takes a map, so the one server found goes in under the registry's own key.
  std::map<std::string, bmc::ServerInfo> report{{key, *info}};
  auto [answer, err] = VardelAPI->ReportPhysicalServerInfo(report);
  if (err) {
    ResponseError(res, "Report physical server info %s got error: %v", request.Name, err);
    return;
  }
  // err covers a call that failed; an answer that did arrive counts as success only with 200, so
  // even a 204 is reported as a failure.
  if (answer.status != 200) {
    ResponseError(res, "Report physical server info failed: %d, %s", answer.status, answer.body);
    return;
  }
  WriteIndentedJson(res, 200, PlainOK());
}

}  // namespace vardel::api
