// X error containment for the editor: own displays are registered, and every editor entry point
// runs inside a guard, so an error on them is swallowed whenever Xlib reads it.
#include "editor/x11_guard.h"

#include "circuit/lasting.h"

namespace qmx {

// Per thread, so that guards on different threads keep separate books; reached from other units
// only through the two functions below.
thread_local XErrorHandler prevH = nullptr;
thread_local int depth = 0;

XErrorHandler previousHandler() { return prevH; }
int guardDepth() { return depth; }

Reg& reg() {
  static Reg& r = lasting::make<Reg>();
  return r;
}

void registerDisplay(Display* d) {
  Reg& r = reg();
  std::lock_guard<std::mutex> lk(r.m);
  r.displays.insert(d);
}

void unregisterDisplay(Display* d) {
  Reg& r = reg();
  std::lock_guard<std::mutex> lk(r.m);
  r.displays.erase(d);
}

bool isRegistered(Display* d) {
  Reg& r = reg();
  std::lock_guard<std::mutex> lk(r.m);
  return r.displays.count(d) != 0;
}

int onError(Display* d, XErrorEvent* ev) {
  if (isRegistered(d)) return 0;
  if (prevH != nullptr && prevH != onError) return prevH(d, ev);
  return 0;
}

Guard::Guard() {
  if (depth++ == 0) {
    XErrorHandler old = XSetErrorHandler(onError);
    // A handler left installed earlier (by another thread's guard) must not become its own
    // predecessor, or errors would be forwarded to it forever.
    prevH = old == onError ? nullptr : old;
  }
}

Guard::~Guard() {
  if (--depth != 0) return;
  // No round trip here: an error on an own display is read by Xlib only while that display is
  // read, and only the editor reads it, always inside a guard. The calls that must know of an
  // error before going on synchronise themselves.
  XErrorHandler current = XSetErrorHandler(prevH);
  // The host replaced the plug-in's handler while the guard was open: its choice stays.
  if (current != onError) XSetErrorHandler(current);
  prevH = nullptr;
}

}  // namespace qmx
