// Core changes handed over from workers as hosts run them: an audio thread at real-time priority
// sharing one CPU with the workers, sixteen instances changing core in the same block, and the
// power-amp cache filling between a request and its hand-over.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/types.h>
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "amp/engine.h"
#include "amp/nl_core.h"
#include "amp/power_amp/cache.h"
#include "amp/power_amp/core.h"
#include "amp/power_amp/settle_slot.h"
#include "amp/worker_pool.h"
#include "tests/support/core_kind.h"
#include "tests/support/one_cpu.h"
#include "tests/support/prime_budget.h"
#include "tests/support/render.h"
#include "tests/support/watchdog.h"

namespace {

// Set on the threads that play the audio thread; every thread started while it is set counts.
thread_local bool onAudioThread = false;
std::atomic<long> startedByAudio{0};
std::atomic<long> startedAll{0};

}  // namespace

// Every thread of the process, the amp model's in its shared library calls included, starts
// here. Sanitizer runtimes wrap the same call, so there the pool's own count stands alone.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
extern "C" int pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
  using Fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_create"));
  if (onAudioThread) startedByAudio.fetch_add(1);
  startedAll.fetch_add(1);
  return real(t, a, f, arg);
}
#define COUNTS_EVERY_THREAD 1
#endif

namespace {

using vkt::Engine;
using vkt::Target;

const double FS = 48000;

std::vector<float> tone(int n, double f, double amp, int from) {
  std::vector<float> x(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    x[size_t(i)] = float(amp * std::sin(2 * M_PI * f * double(from + i) / FS) *
                         (1 + 0.3 * std::sin(0.0007 * double(from + i))));
  return x;
}

struct Change {
  const char* name;
  void (*apply)(Target&);
};

const Change CHANGES[] = {
    {"oversampling", [](Target& t) { t.oversampling = t.oversampling == 1 ? 2 : 1; }},
    {"valve", [](Target& t) { t.setting.tubeChoice[1] = t.setting.tubeChoice[1] == 3 ? 0 : 3; }},
    {"channel", [](Target& t) { t.setting.channel1 = 1 - t.setting.channel1; }},
};

// One instance as the shell runs it: a left engine, and for two different channels a right one
// copied from it, shown its input first and stepped beside it.
struct Instance {
  Engine left{FS};
  Engine right{FS};
  bool stereo = false;
  int at = 0;

  Instance(const Target& t, bool stereoDifferent) : stereo(stereoDifferent) {
    left.latency = vkt::LATENCY;
    left.prepareAside = true;
    left.setTarget(t);
    right = left;
  }
  void setTarget(const Target& t) {
    left.setTarget(t);
    if (stereo) right.setTarget(t);
  }
  void block(int n) {
    std::vector<float> l = tone(n, 110, 0.3, at), r = tone(n, 165, 0.2, at);
    if (stereo) {
      right.feed(r.data(), n);
      Engine::blockPair(left, l.data(), right, r.data(), n);
    } else {
      left.block(l.data(), n);
    }
    at += n;
  }
  bool switching() const { return left.switching() || (stereo && right.switching()); }
};

Target light() {
  Target t = testsupport::defaultTarget();
  t.oversampling = 1;
  return t;
}

// Blocks of n paced so that each leaves at least its own length free, as a host's callback that
// keeps up does, until the instance's change is over or bound blocks have gone; how many went.
int playPaced(Instance& inst, int n, int bound) {
  int blocks = 0;
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  while (inst.switching() && blocks < bound) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    inst.block(n);
    ++blocks;
    timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    const long busy = (end.tv_sec - start.tv_sec) * 1000000000L + (end.tv_nsec - start.tv_nsec);
    const long period = std::max(long(1e9 * n / FS), 2 * busy);
    next = start;
    next.tv_nsec += period;
    while (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  return blocks;
}

// On one CPU at real-time priority, blocks paced so that each leaves at least its own length
// free, as a host's callback that keeps up does: every change of core finishes within a
// bounded number of blocks. Before, the audio thread spun for a worker that could never run.
// Last, a new valve and factor asked for in each of a dozen blocks in a row, before any worker
// could run: the requests that find every job still held wait for one, and the last change
// still finishes within the bound.
TEST(HandoverThreads, ChangesFinishOnOneCpuAtRealTimePriority) {
  Watchdog dog(300);
  vkt::startWorkers();
  testsupport::OneCpu pin;
  if (!pin.ok) GTEST_SKIP() << pin.why;
  const int n = 128;
  const int delay = int(std::lround(0.15 * FS)), fade = int(std::ceil(0.03 * FS));
  // Three hand-over delays may pass before a starved worker's job is asked for afresh; ten
  // whole changes' worth of blocks is far beyond what a worker given time ever needs.
  const int bound = 10 * (delay + fade) / n;
  for (bool stereo : {false, true}) {
    Target t = light();
    Instance inst(t, stereo);
    for (const Change& c : CHANGES) {
      for (int k = 0; k < 20; ++k) inst.block(n);
      c.apply(t);
      inst.setTarget(t);
      ASSERT_TRUE(inst.switching()) << c.name;
      const int blocks = playPaced(inst, n, bound);
      EXPECT_FALSE(inst.switching()) << c.name << (stereo ? ", stereo" : ", mono") << ": not done after "
                                     << blocks << " blocks";
      EXPECT_EQ(Engine::kindOfCore(inst.left.current), vkt::kindOfTarget(t)) << c.name;
    }
    for (int k = 0; k < 12; ++k) {
      t.setting.tubeChoice[1] = k % 5;
      t.oversampling = 1 + k % 2;
      inst.setTarget(t);
      inst.block(n);
    }
    // No worker ran in the burst: the CPU was the audio thread's alone.
    EXPECT_GT(inst.left.stats.waitedForJob, 0);
    const int blocks = playPaced(inst, n, bound);
    EXPECT_FALSE(inst.switching()) << "changes of mind" << (stereo ? ", stereo" : ", mono")
                                   << ": not done after " << blocks << " blocks";
    EXPECT_EQ(Engine::kindOfCore(inst.left.current), vkt::kindOfTarget(t));
  }
}

// Sixteen instances, two different channels each, on four audio threads, all asked for a new
// core in the same block: every change completes, and no audio thread starts a thread.
TEST(HandoverThreads, SixteenInstancesChangingAtOnceAllFinishAndStartNoThread) {
  Watchdog dog(300);
  const int instances = 16, threads = 4, n = 256;
  Target t = light();
  std::vector<Instance*> all;
  for (int k = 0; k < instances; ++k) all.push_back(new Instance(t, true));
  const long startedBefore = vkt::workerThreadsStarted();
  const long byAudioBefore = startedByAudio.load();
  const long allBefore = startedAll.load();
  (void)allBefore;
  std::atomic<int> arrived{0};
  std::atomic<int> unfinished{0};
  Target u = t;
  u.oversampling = 2;
  u.setting.channel1 = 0;
  std::vector<std::thread> audio;
  for (int a = 0; a < threads; ++a)
    audio.emplace_back([&, a] {
      onAudioThread = true;
      std::vector<Instance*> mine;
      for (int k = a; k < instances; k += threads) mine.push_back(all[size_t(k)]);
      for (int b = 0; b < 10; ++b)
        for (Instance* i : mine) i->block(n);
      // Every thread reaches the same block before any asks.
      arrived.fetch_add(1);
      while (arrived.load() < threads) std::this_thread::yield();
      for (Instance* i : mine) i->setTarget(u);
      int blocks = 0;
      const int bound = 40 * int(0.18 * FS) / n;
      auto busy = [&] {
        for (Instance* i : mine)
          if (i->switching()) return true;
        return false;
      };
      while (busy() && blocks < bound) {
        for (Instance* i : mine) i->block(n);
        ++blocks;
        // Unpaced blocks would starve the workers of all but a share of eight cores; a host's
        // callback leaves time between blocks.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      for (Instance* i : mine) unfinished.fetch_add(i->switching() ? 1 : 0);
      onAudioThread = false;
    });
  for (std::thread& th : audio) th.join();
  EXPECT_EQ(unfinished.load(), 0);
  EXPECT_EQ(vkt::workerThreadsStarted(), startedBefore);
  EXPECT_EQ(startedByAudio.load(), byAudioBefore);
#ifdef COUNTS_EVERY_THREAD
  // The count sees threads at all: the four audio threads were started through it.
  EXPECT_GE(startedAll.load() - allBefore, threads);
#endif
  for (Instance* i : all) {
    EXPECT_EQ(Engine::kindOfCore(i->left.current), vkt::kindOfTarget(u));
    EXPECT_EQ(Engine::kindOfCore(i->right.current), vkt::kindOfTarget(u));
    delete i;
  }
}

// A worker held up inside a build (here by the preamp cache's lock) holds up nothing on the
// audio side: changes of mind, blocks and dropping the engine go on without it. Any wait for
// the worker would never end while the lock is held; the watchdog ends such a run.
TEST(HandoverThreads, AWorkerStuckInABuildHoldsUpNoAudioCall) {
  Watchdog dog(300);
  Target t = testsupport::defaultTarget();
  auto* e = new Engine(FS);
  e->latency = vkt::LATENCY;
  e->prepareAside = true;
  e->setTarget(t);
  std::vector<float> buf(64, 0.01f);
  e->block(buf.data(), 64);
  {
    std::lock_guard<std::mutex> hold(vkt::NlCore::cacheMutex());
    for (int k = 0; k < 40; ++k) {
      // Parts never seen before: every build needs the cache.
      Target u = t;
      u.parts.cCouple2 *= 1.0 + 0.01 * (k + 1);
      e->setTarget(u);
      ASSERT_TRUE(e->switching());
      for (int b = 0; b < 3; ++b) e->block(buf.data(), 64);
    }
    for (int b = 0; b < 400; ++b) e->block(buf.data(), 64);
    EXPECT_TRUE(e->switching());
    vkt::discard(e);
  }
}

void clearPowerAmpCache() {
  std::lock_guard<std::mutex> lock(vkt::PaDk::mtx());
  vkt::PaDk::cache().clear();
}

// The settled power amp for a new core's values enters the cache right after the request,
// before the worker builds that core: the output is the same as without a worker, whose core
// the audio thread built at the request.
TEST(HandoverThreads, ACacheFilledAfterTheRequestChangesNothingBeforeTheHandOver) {
  // A machine that keeps up, with time for what is left up to the hand-over.
  const testsupport::FixedPrimeBudget ample(testsupport::AMPLE_PRIME_BUDGET);
  Target from = testsupport::defaultTarget();
  from.oversampling = 1;
  from.mismatch = 0.0731;
  from.parts.cCouple1 *= 1.17;
  Target to = from;
  to.oversampling = 2;
  const vpa::Vals vals = vpa::valsOf(to.parts, to.setting.presence, to.mismatch);
  std::vector<std::vector<float>> out;
  for (bool aside : {false, true}) {
    clearPowerAmpCache();
    Engine e(FS);
    e.latency = vkt::LATENCY;
    e.prepareAside = aside;
    e.setTarget(from);
    const int total = 24000;
    std::vector<float> y = tone(total, 220, 0.3, 0);
    int at = 0;
    // Before each block the workers have done all they were given, as on a machine that keeps
    // up: the new core's, and the cache look-up of the power amp that has not settled yet, whose
    // answer a later block adopts.
    auto run = [&](int upTo) {
      for (; at < upTo; at += 256) {
        while (!e.workerIdle() || vkt::SettleSlot::inFlight() > 0) std::this_thread::yield();
        e.block(y.data() + at, std::min(256, upTo - at));
      }
    };
    run(2048);
    {
      // The worker's build waits for the preamp's cache, so it comes after the fill; the
      // audio thread's own build is done inside setTarget, before it.
      std::unique_lock<std::mutex> hold(vkt::NlCore::cacheMutex(), std::defer_lock);
      if (aside) hold.lock();
      e.setTarget(to);
      const std::atomic<bool> never{false};
      vkt::PaDk::settled(2 * FS, vals, true, &never);
    }
    ASSERT_TRUE(vkt::PaDk::has(2 * FS, vals));
    run(total);
    EXPECT_FALSE(e.switching());
    out.push_back(y);
  }
  size_t firstDiff = out[0].size();
  for (size_t i = 0; i < out[0].size() && firstDiff == out[0].size(); ++i)
    if (std::memcmp(&out[0][i], &out[1][i], sizeof(float)) != 0) firstDiff = i;
  EXPECT_EQ(firstDiff, out[0].size());
}

}  // namespace
