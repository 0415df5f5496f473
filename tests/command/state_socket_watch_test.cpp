#include "command/state_socket_watch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "net/http_server.h"
#include "support/log_lines.h"
#include "support/test_util.h"

namespace vardel::command {
namespace {

bool Answers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A listener on the path, as the state server makes it.
std::unique_ptr<net::HttpServer> Listen(const std::string& path) {
  auto server = std::make_unique<net::HttpServer>(std::make_shared<net::Router>());
  if (server->ListenUnix(path) || server->Start()) return nullptr;
  return server;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The socket's folder removed after the socket was seen: one error line, the folder made
// again with its mode, a new listener; nothing more while it stays. A path never seen is
// not the watch's to make.
TEST(StateSocketWatchTest, RemovedSocketIsMadeAgainOnce) {
  vardel::testing::TempDir dir;
  const std::string folder = dir.File("run");
  const std::string path = folder + "/agent.sock";
  ASSERT_EQ(mkdir(folder.c_str(), 0750), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0750), 0);
  std::vector<std::unique_ptr<net::HttpServer>> servers;
  servers.push_back(Listen(path));
  ASSERT_TRUE(servers.back());
  int recreated = 0;
  vardel::testing::LogCapture capture;
  {
    // Its own thread never looks within the test.
    StateSocketWatch watch(path, std::chrono::hours(1), [&] {
      ++recreated;
      servers.push_back(Listen(path));
    });
    watch.Look();
    EXPECT_EQ(recreated, 0);
    std::filesystem::remove_all(folder);
    ASSERT_FALSE(Answers(path));
    watch.Look();
    EXPECT_EQ(recreated, 1);
    EXPECT_TRUE(Answers(path));
    EXPECT_EQ(Mode(folder), 0750u);
    EXPECT_EQ(Mode(path), 0600u);
    watch.Look();
    EXPECT_EQ(recreated, 1);
  }
  std::vector<std::string> lines = capture.Lines();
  EXPECT_TRUE(vardel::testing::HasLogLine(
      lines, 'E', "State socket " + path + " was removed: creating it again"));

  const std::string never = dir.File("never/agent.sock");
  StateSocketWatch idle(never, std::chrono::hours(1), [&] { ++recreated; });
  idle.Look();
  EXPECT_EQ(recreated, 1);
  EXPECT_FALSE(std::filesystem::exists(dir.File("never")));
}

}  // namespace
}  // namespace vardel::command
