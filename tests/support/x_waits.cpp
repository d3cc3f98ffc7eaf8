// The interposed xcb waits of x_waits.h. Each counts a call made on the thread that reset the
// count, then forwards to the next definition (the sanitizer runtime's or libxcb's).
#include "tests/support/x_waits.h"

#include <dlfcn.h>
#include <pthread.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>

namespace xwaits {
namespace {

std::atomic<int> waits{0};
std::atomic<pthread_t> counted{};

void note() {
  if (pthread_equal(counted.load(), pthread_self())) waits.fetch_add(1);
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void reset() {
  counted.store(pthread_self());
  waits.store(0);
}

int count() { return waits.load(); }

}  // namespace xwaits

extern "C" {

void* xcb_wait_for_reply(xcb_connection_t* c, unsigned int request, xcb_generic_error_t** e) {
  using F = void* (*)(xcb_connection_t*, unsigned int, xcb_generic_error_t**);
  static const F real = xwaits::next<F>("xcb_wait_for_reply");
  xwaits::note();
  return real(c, request, e);
}

void* xcb_wait_for_reply64(xcb_connection_t* c, uint64_t request, xcb_generic_error_t** e) {
  using F = void* (*)(xcb_connection_t*, uint64_t, xcb_generic_error_t**);
  static const F real = xwaits::next<F>("xcb_wait_for_reply64");
  xwaits::note();
  return real(c, request, e);
}

xcb_generic_error_t* xcb_request_check(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  using F = xcb_generic_error_t* (*)(xcb_connection_t*, xcb_void_cookie_t);
  static const F real = xwaits::next<F>("xcb_request_check");
  xwaits::note();
  return real(c, cookie);
}

xcb_generic_event_t* xcb_wait_for_event(xcb_connection_t* c) {
  using F = xcb_generic_event_t* (*)(xcb_connection_t*);
  static const F real = xwaits::next<F>("xcb_wait_for_event");
  xwaits::note();
  return real(c);
}

}  // extern "C"
