/*
 * Takes two exclusive locks without waiting, one on a file beside the socket and one on the
 * configuration file. On success the caller gets the open descriptor and must keep it, since
 * closing it drops the lock. On a refusal the holder's process id is looked up, if it can be
 * found, to name it in the error.
 */
#include "command/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/ascii.h"

namespace vardel::command {

namespace {

std::string ErrnoText(int e) { return LowerFirst(std::strerror(e)); }

// The holder of a flock on the file, from /proc/locks ("1: FLOCK ADVISORY WRITE 4242
// 08:01:1234 0 EOF"); empty when it cannot be told (the service's unit hides /proc/locks).
std::string HolderFromProcLocks(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "";
  std::ifstream locks("/proc/locks");
  // The leading colon makes the whole inode number match: ":1234" fits "08:01:1234" but not
  // "08:01:51234".
  const std::string inode = ":" + std::to_string(st.st_ino);
  std::string line;
  for (int n = 0; n < 10000 && std::getline(locks, line); ++n) {
    std::istringstream fields(line);
    std::string id;
    std::string kind;
    std::string mode;
    std::string access;
    std::string pid;
    std::string where;
    // A process still waiting for a lock is listed with "->" before the kind, which shifts the
    // fields: kind is then "->" and the line is skipped, so the id returned is a holder's.
    fields >> id >> kind >> mode >> access >> pid >> where;
    if (kind == "FLOCK" && where.size() > inode.size() &&
        where.compare(where.size() - inode.size(), inode.size(), inode) == 0) {
      return pid;
    }
  }
  return "";
}

// The process id the lock file holds, when it is one.
std::string HolderFromFile(int fd) {
  char buf[32] = {0};
  const ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
  if (n <= 0) return "";
  std::string text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Anything but digits counts as no answer, and LockSocket then asks /proc/locks.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return "";
  return text;
}

Error Held(const std::string& what, const std::string& path, const std::string& holder) {
  std::string text = "another vardel-agent";
  if (!holder.empty()) text += " (process " + holder + ")";
  return Error(text + " already runs with " + what + " " + path +
               ": stop it first, or give this one its own -e and -c");
}

}  // namespace

Result<int> LockSocket(const std::string& socket_path) {
  const std::string path = socket_path + ".lock";
  // No O_TRUNC: the lock is not ours yet, and truncating would wipe the id of the process that
  // holds it. O_NOFOLLOW makes the open fail when the lock file's name is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Result<int>{-1, Error("open lock file " + path + ": " + ErrnoText(errno))};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because the lookups and close() below may change errno.
    const int e = errno;
    std::string holder = HolderFromFile(fd);
    if (holder.empty()) holder = HolderFromProcLocks(fd);
    ::close(fd);
    if (e == EWOULDBLOCK) return Result<int>{-1, Held("the state socket", socket_path, holder)};
    return Result<int>{-1, Error("lock " + path + ": " + ErrnoText(e))};
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied before writing, or a longer old id would leave a tail: "99\n" over "12345\n" would
  // read "99\n45\n", which HolderFromFile rejects.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The lock holds all the same; only the holder's id is missing for the next one.
  }
  return Result<int>{fd, Error()};
}

Result<int> LockConfig(const std::string& config_path) {
  // Without O_CREAT a missing file is an error. O_NONBLOCK keeps the open from hanging if the path
  // is a FIFO with no writer.
  const int fd = ::open(config_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return Result<int>{-1, Error("open " + config_path + ": " + ErrnoText(errno))};
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    // This file holds settings, not a process id, so only /proc/locks can name the holder.
    const std::string holder = HolderFromProcLocks(fd);
    ::close(fd);
    if (e == EWOULDBLOCK) return Result<int>{-1, Held("the configuration", config_path, holder)};
    return Result<int>{-1, Error("lock " + config_path + ": " + ErrnoText(e))};
  }
  return Result<int>{fd, Error()};
}

}  // namespace vardel::command
