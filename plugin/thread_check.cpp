// The thread checks of the CLAP entry points: compiled in where VKT_THREAD_CHECKS is defined,
// a pass that asks nothing elsewhere, so that a shipped build makes no extra host calls.
#include "plugin/thread_check.h"

#include <atomic>
#include <cstdio>

namespace {

// Process-wide and trivially destroyed: a check may run while the host unloads other instances.
std::atomic<uint64_t> g_wrongThread{0};

}  // namespace

bool threadChecksBuilt() noexcept {
#ifdef VKT_THREAD_CHECKS
  return true;
#else
  return false;
#endif
}

void threadCheckInit(ThreadCheck& c, const clap_host* host) noexcept {
  c = ThreadCheck{};
  if (!threadChecksBuilt() || host == nullptr || host->get_extension == nullptr) return;
  c.host = host;
  c.threads =
      static_cast<const clap_host_thread_check*>(host->get_extension(host, CLAP_EXT_THREAD_CHECK));
  c.log = static_cast<const clap_host_log*>(host->get_extension(host, CLAP_EXT_LOG));
  // A table with a missing entry answers nothing.
  if (c.threads != nullptr &&
      (c.threads->is_main_thread == nullptr || c.threads->is_audio_thread == nullptr))
    c.threads = nullptr;
  if (c.log != nullptr && c.log->log == nullptr) c.log = nullptr;
}

bool onThread(const ThreadCheck& c, CallThread want, const char* what) noexcept {
  if (c.threads == nullptr) return true;
  const bool right = want == CallThread::Main ? c.threads->is_main_thread(c.host)
                                              : c.threads->is_audio_thread(c.host);
  if (right) return true;
  g_wrongThread.fetch_add(1, std::memory_order_relaxed);
  if (c.log != nullptr) {
    char msg[160];
    std::snprintf(msg, sizeof msg, "%s called off the %s thread", what != nullptr ? what : "?",
                  want == CallThread::Main ? "main" : "audio");
    c.log->log(c.host, CLAP_LOG_HOST_MISBEHAVING, msg);
  }
  return false;
}

uint64_t wrongThreadCalls() noexcept { return g_wrongThread.load(std::memory_order_relaxed); }
