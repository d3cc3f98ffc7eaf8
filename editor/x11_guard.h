#pragma once
// Containment of X protocol errors: the registry of the display connections the plug-in opened
// itself, and the scoped guard that swallows their errors while leaving the host's alone.
#include <X11/Xlib.h>

#include <mutex>
#include <set>

namespace qmx {

struct Reg {
  std::mutex m;
  std::set<Display*> displays;
};

// The process-wide registry, made on first use.
Reg& reg();
void registerDisplay(Display* d);
void unregisterDisplay(Display* d);
bool isRegistered(Display* d);

// Of the calling thread: the handler that was installed before its outermost guard (null when
// none, or when that was onError itself), and its guard nesting depth.
XErrorHandler previousHandler();
int guardDepth();

// The plug-in's error handler: errors on its own displays are swallowed, all others go to the
// handler that was installed before the outermost guard of the reporting thread.
int onError(Display* d, XErrorEvent* ev);

// Installs onError for the life of the outermost guard of this thread. Its end makes no round
// trip: every call that reads an own display (and so may receive its errors) runs inside a
// guard, and the few calls that must see an error before going on synchronise themselves.
struct Guard {
  Guard();
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

}  // namespace qmx
