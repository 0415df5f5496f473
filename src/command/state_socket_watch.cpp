#include "command/state_socket_watch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "logs/logs.h"

namespace vardel::command {

namespace {

std::string Folder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes `folder` and whatever is missing above it, each with `mode` (the umask applies).
bool MakeFolders(const std::string& folder, mode_t mode) {
  struct stat st {};
  if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const std::string parent = Folder(folder);
  if (parent != folder && !MakeFolders(parent, mode)) return false;
  if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return false;
  (void)chmod(folder.c_str(), mode);  // what it had, whatever the umask
  return true;
}

}  // namespace

StateSocketWatch::StateSocketWatch(std::string path, std::chrono::milliseconds period,
                                   std::function<void()> recreate)
    : path_(std::move(path)), period_(period), recreate_(std::move(recreate)) {
  thread_ = std::thread([this] { Run(); });
}

StateSocketWatch::~StateSocketWatch() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void StateSocketWatch::Run() {
  std::unique_lock lock(mu_);
  // Often until the socket is first there (the state server starts in the background), so
  // that a loss soon after the start is noticed too; then every period.
  auto next = [this] { return seen_ ? period_ : std::min(period_, kFirstLook); };
  while (!cv_.wait_for(lock, next(), [this] { return stop_; })) {
    lock.unlock();
    Look();
    lock.lock();
  }
}

void StateSocketWatch::Look() {
  std::lock_guard look(look_mu_);
  struct stat st {};
  if (lstat(path_.c_str(), &st) == 0) {
    if (S_ISSOCK(st.st_mode)) {
      seen_ = true;
      lost_ = false;
      if (!folder_mode_known_ && stat(Folder(path_).c_str(), &st) == 0) {
        folder_mode_ = st.st_mode & 07777;
        folder_mode_known_ = true;
      }
    }
    return;  // something else at the path is not the agent's to remove
  }
  if (errno != ENOENT || !seen_) return;  // not listening yet, or never could
  if (!lost_) {
    logs::Errorf("State socket %s was removed: creating it again", path_);
    lost_ = true;
  }
  if (!MakeFolders(Folder(path_), folder_mode_)) {
    logs::Errorf("Create the folder of state socket %s got error: %s", path_, std::strerror(errno));
    return;
  }
  recreate_();
}

}  // namespace vardel::command
