/*
 * Fills the closed ones among descriptors 0 to 2 with /dev/null, ignores SIGPIPE and records what
 * was missing. The report is a separate, later step because it may go through the log.
 */
#include "command/process_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "logs/logs.h"

namespace vardel::command {

namespace {

bool Missing(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// In order, so that the lowest free descriptor open() hands out is the one missing.
void OpenNullOn(int fd) {
  // Usually open() returns fd itself, which then stays open as the stream; only a different number
  // is copied onto fd and closed.
  int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  if (null_fd >= 0 && null_fd != fd) {
    (void)dup2(null_fd, fd);
    close(null_fd);
  }
}

}  // namespace

MissingStreams SettleStandardStreams() {
  MissingStreams missing;
  bool* flags[3] = {&missing.in, &missing.out, &missing.err};
  for (int fd = 0; fd <= 2; ++fd) {
    if (!Missing(fd)) continue;
    *flags[fd] = true;
    OpenNullOn(fd);
  }
  // The signal's default action ends the process; ignored, a write to a closed pipe fails with
  // EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  return missing;
}

void ReportMissingStreams(const MissingStreams& missing) {
  if (!missing.in && !missing.out && !missing.err) return;
  std::string names;
  auto add = [&names](bool gone, const char* name) {
    if (!gone) return;
    if (!names.empty()) names += ", ";
    names += name;
  };
  add(missing.in, "standard input");
  add(missing.out, "standard output");
  add(missing.err, "standard error");
  if (!missing.err) {
    logs::Errorf("Started with %s closed: /dev/null stands in", names);
  } else if (!missing.out) {
    // Written straight to descriptor 1, as standard error now leads to /dev/null. With both
    // outputs missing, nothing is reported.
    const std::string line =
        "vardel-agent: started with " + names + " closed: /dev/null stands in, the log is lost\n";
    const ssize_t n = write(1, line.data(), line.size());
    (void)n;  // nowhere left to say that it failed
  }
}

}  // namespace vardel::command
