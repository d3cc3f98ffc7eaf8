#pragma once
// Whether a CLAP call arrives on the thread CLAP gives it, asked of the host's thread-check
// extension: a call on the wrong one is the host's fault, reported through its log and counted.
#include <cstdint>

#include "plugin/clap_ext.h"

// The thread a CLAP call belongs to: the host's main thread, or whichever thread the host
// runs its blocks on.
enum class CallThread { Main, Audio };

// What the checks ask of the host, looked up once in init and read from any thread after; all
// null where the host offers nothing, or where this build carries no checks.
struct ThreadCheck {
  const clap_host* host = nullptr;
  const clap_host_thread_check* threads = nullptr;
  const clap_host_log* log = nullptr;
};

// True where the build checks threads (debug builds and the test build); elsewhere every check
// below passes without asking the host anything.
bool threadChecksBuilt() noexcept;

// Looks the host's extensions up; on the main thread, from init on (CLAP gives a plug-in the
// host's extensions no earlier).
void threadCheckInit(ThreadCheck& c, const clap_host* host) noexcept;

// False when the host says the calling thread is not `want`: the call named `what` ("params.flush")
// is then logged as the host misbehaving and counted. True where the host cannot tell. Takes no
// lock and allocates nothing on the way to a passing answer, so it may run on the audio thread.
bool onThread(const ThreadCheck& c, CallThread want, const char* what) noexcept;

// Calls found on the wrong thread since the library was loaded, over every instance.
uint64_t wrongThreadCalls() noexcept;
