#pragma once
// A minimal CLAP host for the editor tests: it offers the timer-support and params extensions
// and counts what the plug-in asks of them.
#include <cstring>

#include "plugin/clap_ext.h"

namespace xtest {

struct HostLog {
  int registered = 0;
  int unregistered = 0;
  int flushes = 0;
  clap_id lastTimer = CLAP_INVALID_ID;
  bool offerTimer = true;
  bool offerParams = true;
};

inline HostLog& hostLog() {
  static HostLog log;
  return log;
}

inline bool fakeRegister(const clap_host*, uint32_t, clap_id* id) {
  HostLog& l = hostLog();
  *id = static_cast<clap_id>(100 + l.registered);
  l.lastTimer = *id;
  ++l.registered;
  return true;
}

inline bool fakeUnregister(const clap_host*, clap_id) {
  ++hostLog().unregistered;
  return true;
}

inline void fakeRescan(const clap_host*, clap_param_rescan_flags) {}
inline void fakeClear(const clap_host*, clap_id, clap_param_clear_flags) {}
inline void fakeFlush(const clap_host*) { ++hostLog().flushes; }

inline const void* fakeExtension(const clap_host*, const char* id) {
  static const clap_host_timer_support TIMERS = {fakeRegister, fakeUnregister};
  static const clap_host_params PARAMS = {fakeRescan, fakeClear, fakeFlush};
  if (std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0 && hostLog().offerTimer) return &TIMERS;
  if (std::strcmp(id, CLAP_EXT_PARAMS) == 0 && hostLog().offerParams) return &PARAMS;
  return nullptr;
}

inline void noop(const clap_host*) {}

// The host record; the log is reset for each test by resetHost().
inline const clap_host* fakeHost() {
  static const clap_host HOST = {CLAP_VERSION_INIT, nullptr, "editor test host", "", "", "1",
                                 fakeExtension, noop, noop, noop};
  return &HOST;
}

inline void resetHost() { hostLog() = HostLog{}; }

}  // namespace xtest
