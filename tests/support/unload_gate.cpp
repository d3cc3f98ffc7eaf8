// The interposed thread and picture calls of unload_gate.h. Each forwards to the next
// definition (the sanitizer runtime's where there is one, else the C or cairo library's).
#include "tests/support/unload_gate.h"

#include <cairo.h>
#include <dlfcn.h>

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace ugate {

namespace {

struct Started {
  pthread_t t;
  bool joined;
};

std::mutex m;
std::condition_variable cv;
bool counting = false;
std::vector<Started> started;

bool armed = false;
pthread_t asker{};
bool held = false;
bool open = false;
bool byJoin = false;
pthread_t heldThread{};

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using Join = int (*)(pthread_t, void**);
using Picture = cairo_surface_t* (*)(cairo_format_t, int, int);

// Looked up when the binary starts: a look-up takes the loader's lock, which an unload holds
// while it waits for the threads that would look up.
struct Next {
  Create create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  Join join = reinterpret_cast<Join>(dlsym(RTLD_NEXT, "pthread_join"));
  // Asked of cairo itself: the binary defines the call, so it need not depend on cairo, and
  // the module's own copy is outside the global scope that RTLD_NEXT searches.
  Picture picture = reinterpret_cast<Picture>(
      dlsym(dlopen("libcairo.so.2", RTLD_LAZY), "cairo_image_surface_create"));
};

const Next& next() {
  static const Next n;
  return n;
}
[[maybe_unused]] const Next& warmed = next();

}  // namespace

void countThreads() {
  std::lock_guard<std::mutex> lk(m);
  counting = true;
  started.clear();
  started.reserve(256);
}

int threadsStarted() {
  std::lock_guard<std::mutex> lk(m);
  return static_cast<int>(started.size());
}

int threadsUnjoined() {
  std::lock_guard<std::mutex> lk(m);
  int n = 0;
  for (const Started& s : started)
    if (!s.joined) ++n;
  return n;
}

void holdNextPicture() {
  std::lock_guard<std::mutex> lk(m);
  armed = true;
  asker = pthread_self();
}

void waitHeld() {
  std::unique_lock<std::mutex> lk(m);
  cv.wait(lk, [] { return held; });
}

bool heldLetGoByJoin() {
  std::lock_guard<std::mutex> lk(m);
  return byJoin;
}

bool stillHeld() {
  std::lock_guard<std::mutex> lk(m);
  return held && !open;
}

void letGoAndWait() {
  pthread_t t{};
  {
    std::lock_guard<std::mutex> lk(m);
    if (!held) return;
    open = true;
    t = heldThread;
  }
  cv.notify_all();
  next().join(t, nullptr);
}

namespace {

void say(int fd, const std::string& s) {
  std::size_t at = 0;
  while (at < s.size()) {
    const ssize_t n = write(fd, s.data() + at, s.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

}  // namespace

int judgeUnload(int fd) {
  bool wasHeld = false, joined = false;
  {
    std::lock_guard<std::mutex> lk(m);
    wasHeld = held;
    joined = byJoin;
  }
  if (wasHeld && !joined) {
    say(fd, "the unload returned with a thread held in the library's code; let go, it ");
    letGoAndWait();
    say(fd, "ended without harm (was the library left mapped?)");
    return 3;
  }
  const int left = threadsUnjoined();
  if (left != 0) {
    say(fd, std::to_string(left) + " of the " + std::to_string(threadsStarted()) +
                " threads started were never joined by the unload");
    return 4;
  }
  return 0;
}

}  // namespace ugate

using namespace ugate;

extern "C" int pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
  const int r = next().create(t, a, f, arg);
  if (r == 0) {
    std::lock_guard<std::mutex> lk(m);
    if (counting) started.push_back(Started{*t, false});
  }
  return r;
}

extern "C" int pthread_join(pthread_t t, void** result) {
  {
    std::lock_guard<std::mutex> lk(m);
    if (held && !open && pthread_equal(t, heldThread)) {
      open = true;
      byJoin = true;
    }
  }
  cv.notify_all();
  const int r = next().join(t, result);
  if (r == 0) {
    std::lock_guard<std::mutex> lk(m);
    // The latest of a reused id is the one joined.
    for (auto it = started.rbegin(); it != started.rend(); ++it)
      if (!it->joined && pthread_equal(it->t, t)) {
        it->joined = true;
        break;
      }
  }
  return r;
}

extern "C" cairo_surface_t* cairo_image_surface_create(cairo_format_t format, int w, int h) {
  {
    std::unique_lock<std::mutex> lk(m);
    if (armed && !pthread_equal(pthread_self(), asker)) {
      armed = false;
      held = true;
      heldThread = pthread_self();
      cv.notify_all();
      cv.wait(lk, [] { return open; });
    }
  }
  return next().picture(format, w, h);
}
