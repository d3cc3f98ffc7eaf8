#pragma once
// Runs a piece of a test in a forked child process: a fresh process image for what must start
// cold (process-wide caches never filled), or a process allowed to end in ways the test runner
// must survive. The child reports through a pipe; the parent waits for it to end.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "tests/editor/x_display.h"

namespace testsupport {

struct ChildResult {
  bool ran = false;   // the fork succeeded and the child ended
  int status = 0;     // as waitpid gives it
  std::string text;   // what the child reported
  bool exitedCleanly() const { return ran && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// fn runs in the child and may write its report to the descriptor it is given; the child then
// ends with _exit(0), unless fn ends the process itself (exit(), a crash, a sanitizer report).
inline ChildResult inChild(const std::function<void(int fd)>& fn) {
  ChildResult r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return r;
  }
  if (pid == 0) {
    close(fds[0]);
    // The parent's virtual X server is the parent's to stop.
    xtest::serverPid() = 0;
    fn(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  r.ran = waitpid(pid, &r.status, 0) == pid;
  return r;
}

inline void report(int fd, const std::string& s) {
  std::size_t at = 0;
  while (at < s.size()) {
    const ssize_t n = write(fd, s.data() + at, s.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

}  // namespace testsupport
