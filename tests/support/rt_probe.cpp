// The interposed C library calls of rt_probe.h and their tally.
#include "tests/support/rt_probe.h"

#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <linux/futex.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers own the allocator and the thread calls; the count needs a plain build.
#define VKT_NO_INTERPOSER 1
#endif

namespace rtc {

// Indexed by Kind, so its order must stay that of the enum, ALLOC through SYS.
const char* const KIND_NAME[KINDS] = {"alloc", "free", "lock", "wait", "wake", "syscall"};

namespace {

// Per thread: only the thread that called arm counts, and every other thread's interposed calls
// return from note at once.
thread_local bool armed = false;
// Shared by all threads, zeroed by each arm and read by disarm, so the totals belong to the latest
// stretch armed.
std::atomic<long> counts[KINDS];

// The first calls seen, with the frames that made them, for the failure message.
constexpr int SITES = 64, PER_ROW = 2, DEPTH = 12;
// The label of the stretch armed now, compared by pointer in arm.
const char* where = "";
// Sites kept under the current label, capped at PER_ROW.
int whereSites = 0;
struct Site {
  const char* row;
  int kind;
  int depth;
  void* frames[DEPTH];
};
// A fixed array, so that keeping a site needs no allocation inside an interposed call.
Site sites_[SITES];
// Never reset by arm, so across the whole run at most SITES sites are kept.
std::atomic<int> nSites{0};

// Reached from every interposed call; while unarmed it costs one check, so the test's own work
// between stretches goes uncounted.
void note(Kind k) {
  if (!armed) return;
  counts[k].fetch_add(1, std::memory_order_relaxed);
  // Wakes are allowed; the sites kept are of what fails a path.
  const int i = nSites.load(std::memory_order_relaxed);
  // Wakes are counted but keep no site, and once either cap is reached calls are only counted.
  if (k == WAKE || i >= SITES || whereSites >= PER_ROW) return;
  ++whereSites;
  // The slot is taken before backtrace runs, so the site written is the one reserved here.
  nSites.store(i + 1, std::memory_order_relaxed);
  // backtrace was called once before arming, so it allocates nothing here; disarmed meanwhile
  // all the same, so that nothing it calls is counted.
  armed = false;
  sites_[i].row = where;
  sites_[i].kind = k;
  sites_[i].depth = backtrace(sites_[i].frames, DEPTH);
  armed = true;
}

// Finds the next definition of name after this binary through RTLD_NEXT and caches it in the
// caller's slot, so each call looks it up once.
template <class F>
F next(F& slot, const char* name) {
  if (slot == nullptr) slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
  return slot;
}

}  // namespace

bool available() {
#ifdef VKT_NO_INTERPOSER
  return false;
#else
  return true;
#endif
}

// For example, counts of 1 alloc, 1 free and 5 wakes give 2.
long Tally::hard() const {
  long total = 0;
  for (int k = 0; k < KINDS; ++k)
    if (k != WAKE) total += n[k];
  return total;
}

void arm(const char* label) {
  // Runs once, on the first arm, while still unarmed, so whatever backtrace's first call loads or
  // allocates is never counted.
  static const bool warmed = [] {
    // Loads what backtrace needs before anything is armed.
    void* f[2];
    backtrace(f, 2);
    return true;
  }();
  (void)warmed;
  // Zeroed here, so disarm adds only what this stretch counted.
  for (auto& c : counts) c.store(0, std::memory_order_relaxed);
  // Compared by pointer: arming again with the same literal keeps the cap, so a path run many
  // times still keeps at most two sites.
  if (where != label) whereSites = 0;
  where = label;
  armed = true;
}

// Counts accumulate over every call of the path, while the durations keep only the worst.
void disarm(Tally& t, double ms, double cpuMs) {
  armed = false;
  for (int k = 0; k < KINDS; ++k) t.n[k] += counts[k].load(std::memory_order_relaxed);
  if (ms > t.worstMs) t.worstMs = ms;
  if (cpuMs > t.worstCpuMs) t.worstCpuMs = cpuMs;
  ++t.calls;
}

// For example, 2 s and 500000 ns give 2000.5 ms.
double threadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return 1e3 * double(ts.tv_sec) + 1e-6 * double(ts.tv_nsec);
}

std::string sites() {
  std::string s;
  const int n = std::min(nSites.load(), SITES);
  for (int i = 0; i < n; ++i) {
    s += std::string("  ") + KIND_NAME[sites_[i].kind] + " in \"" + sites_[i].row + "\" from:\n";
    // backtrace_symbols returns one heap block holding all the names, which is why a single free
    // releases it.
    char** names = backtrace_symbols(sites_[i].frames, sites_[i].depth);
    // Frame 0 lies inside note itself, so the listing starts at the interposed call.
    for (int f = 1; names != nullptr && f < sites_[i].depth; ++f)
      s += std::string("    ") + names[f] + "\n";
    std::free(names);
  }
  return s;
}

// Paths that never ran are left out; the times shown are each path's worst call.
void print(const std::string& title, const std::vector<Path>& paths) {
  std::printf("\n%s\n%-42s %6s %6s %5s %5s %5s %5s %8s %8s\n", title.c_str(), "path", "alloc",
              "free", "lock", "wait", "wake", "sys", "wall ms", "cpu ms");
  for (const Path& p : paths) {
    const Tally& t = p.t;
    if (t.calls == 0) continue;
    std::printf("%-42s %6ld %6ld %5ld %5ld %5ld %5ld %8.3f %8.3f\n", p.name, t.n[ALLOC], t.n[FREE],
                t.n[LOCK], t.n[WAIT], t.n[WAKE], t.n[SYS], t.worstMs, t.worstCpuMs);
  }
  // The call sites are printed only when VKT_RT_SITES is set in the environment.
  if (std::getenv("VKT_RT_SITES") != nullptr) std::printf("%s", sites().c_str());
  std::fflush(stdout);
}

// A clean path must count nothing but wakes, and its failure message carries the kept sites; a
// pending path must count something, so it cannot pass unnoticed once it becomes clean.
void judge(const std::vector<Path>& paths) {
  for (const Path& p : paths) {
    if (p.t.calls == 0) continue;
    SCOPED_TRACE(p.name);
    if (p.pending)
      EXPECT_GT(p.t.hard(), 0) << "this path is clean now: mark it as no longer pending";
    else
      EXPECT_EQ(p.t.hard(), 0) << sites();
  }
}

}  // namespace rtc

#ifndef VKT_NO_INTERPOSER
extern "C" {
// glibc's own allocator entry points, called directly so that the heap calls need no lookup
// through dlsym.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  rtc::note(rtc::ALLOC);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t s) {
  rtc::note(rtc::ALLOC);
  return __libc_calloc(n, s);
}
void* realloc(void* p, size_t n) {
  rtc::note(rtc::ALLOC);
  return __libc_realloc(p, n);
}
void free(void* p) {
  // free of a null pointer does nothing, so it is not counted.
  if (p != nullptr) rtc::note(rtc::FREE);
  __libc_free(p);
}
void* memalign(size_t a, size_t n) {
  rtc::note(rtc::ALLOC);
  return __libc_memalign(a, n);
}
// Mapped onto memalign, which takes the same alignment and size.
void* aligned_alloc(size_t a, size_t n) {
  rtc::note(rtc::ALLOC);
  return __libc_memalign(a, n);
}
// On failure returns ENOMEM and leaves *out untouched.
int posix_memalign(void** out, size_t a, size_t n) {
  rtc::note(rtc::ALLOC);
  void* p = __libc_memalign(a, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

// Defines a C function of the same name and parameters that notes kind, then calls the next
// definition, cached in a static per function.
#define RTC_FORWARD(kind, ret, name, params, args)       \
  ret name params {                                      \
    rtc::note(rtc::kind);                                \
    static ret(*real) params = nullptr;                  \
    return rtc::next(real, #name) args;                  \
  }

// Try-locks count as locks even though they never block.
RTC_FORWARD(LOCK, int, pthread_mutex_lock, (pthread_mutex_t * m), (m))
RTC_FORWARD(LOCK, int, pthread_mutex_trylock, (pthread_mutex_t * m), (m))
RTC_FORWARD(LOCK, int, pthread_mutex_timedlock, (pthread_mutex_t * m, const struct timespec* t),
            (m, t))
RTC_FORWARD(LOCK, int, pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l))
RTC_FORWARD(LOCK, int, pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l))
RTC_FORWARD(LOCK, int, pthread_rwlock_tryrdlock, (pthread_rwlock_t * l), (l))
RTC_FORWARD(LOCK, int, pthread_rwlock_trywrlock, (pthread_rwlock_t * l), (l))
RTC_FORWARD(LOCK, int, pthread_spin_lock, (pthread_spinlock_t * l), (l))
RTC_FORWARD(WAIT, int, pthread_cond_wait, (pthread_cond_t * c, pthread_mutex_t* m), (c, m))
RTC_FORWARD(WAIT, int, pthread_cond_timedwait,
            (pthread_cond_t * c, pthread_mutex_t* m, const struct timespec* t), (c, m, t))
RTC_FORWARD(WAIT, int, pthread_cond_clockwait,
            (pthread_cond_t * c, pthread_mutex_t* m, clockid_t k, const struct timespec* t),
            (c, m, k, t))
RTC_FORWARD(WAIT, int, sem_wait, (sem_t * s), (s))
RTC_FORWARD(WAIT, int, sem_timedwait, (sem_t * s, const struct timespec* t), (s, t))
RTC_FORWARD(WAIT, int, pthread_join, (pthread_t t, void** r), (t, r))
RTC_FORWARD(WAIT, int, nanosleep, (const struct timespec* a, struct timespec* b), (a, b))
RTC_FORWARD(WAIT, int, clock_nanosleep,
            (clockid_t c, int f, const struct timespec* a, struct timespec* b), (c, f, a, b))
RTC_FORWARD(WAIT, int, usleep, (useconds_t u), (u))
RTC_FORWARD(WAIT, int, sched_yield, (), ())
RTC_FORWARD(WAKE, int, pthread_cond_signal, (pthread_cond_t * c), (c))
RTC_FORWARD(WAKE, int, pthread_cond_broadcast, (pthread_cond_t * c), (c))
RTC_FORWARD(WAKE, int, sem_post, (sem_t * s), (s))
RTC_FORWARD(SYS, int, pthread_create,
            (pthread_t * t, const pthread_attr_t* a, void* (*f)(void*), void* x), (t, a, f, x))
RTC_FORWARD(SYS, void*, mmap, (void* a, size_t n, int p, int f, int d, off_t o),
            (a, n, p, f, d, o))
RTC_FORWARD(SYS, int, munmap, (void* a, size_t n), (a, n))

// The raw entry that futex waits and wakes outside the C library's own wrappers go through.
long syscall(long number, ...) {
  // Six argument words are read and passed on, the most a Linux syscall takes, whatever number the
  // caller passed.
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long& x : a) x = va_arg(ap, long);
  va_end(ap);
  // A futex wake only tells sleepers to run; a futex wait is a wait; anything else a syscall.
  rtc::Kind k = rtc::SYS;
  if (number == SYS_futex) {
    // a[1] is the futex operation word; FUTEX_CMD_MASK strips the private and clock flags, so
    // private futexes are sorted the same way.
    const long op = a[1] & FUTEX_CMD_MASK;
    if (op == FUTEX_WAKE || op == FUTEX_WAKE_BITSET || op == FUTEX_WAKE_OP)
      k = rtc::WAKE;
    else if (op == FUTEX_WAIT || op == FUTEX_WAIT_BITSET || op == FUTEX_LOCK_PI)
      k = rtc::WAIT;
  }
  rtc::note(k);
  static long (*real)(long, ...) = nullptr;
  return rtc::next(real, "syscall")(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
}  // extern "C"
#endif

