#pragma once
// Gives an editor test process an X display: the one in $DISPLAY when it answers, otherwise a
// private virtual server started for this process and stopped when it exits.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace xtest {

inline pid_t& serverPid() {
  static pid_t pid = 0;
  return pid;
}

inline void stopServer() {
  const pid_t pid = serverPid();
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  serverPid() = 0;
}

inline bool answers() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  XCloseDisplay(d);
  return true;
}

// Starts Xvfb on a free display number it picks itself and reports through a pipe.
inline bool startServer() {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "2600x1600x24", "-nolisten",
           "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  serverPid() = pid;
  std::atexit(stopServer);
  std::string num;
  pollfd pf{fds[0], POLLIN, 0};
  while (num.find('\n') == std::string::npos && poll(&pf, 1, 10000) > 0) {
    char buf[16];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    num.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  while (!num.empty() && (num.back() == '\n' || num.back() == ' ')) num.pop_back();
  if (num.empty()) {
    stopServer();
    return false;
  }
  setenv("DISPLAY", (":" + num).c_str(), 1);
  return answers();
}

// True when XOpenDisplay(nullptr) reaches a server from now on.
inline bool ensureDisplay() {
  static const bool ok = answers() || startServer();
  return ok;
}

}  // namespace xtest

// For the leak checker of the sanitizer build: cairo's Xlib backend keeps its per-connection
// device and the caches hung on it alive after the connection is closed once text has been
// drawn on it (about 9 kB per connection, not per frame). Only allocations made under an Xlib
// surface's creation or a window repaint are excused; the painter's own surfaces are checked by
// the painter tests, which draw on image surfaces.
// cairo is built without frame pointers, so the stacks are taken by the slow unwinder to
// reach the frames these patterns name.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:cairo_xlib_surface_create\nleak:vktgui::repaint\n";
}
extern "C" __attribute__((used)) const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
