// Engine core changes prepared on worker threads: the output is the same bytes whatever the block
// sizes and whether a worker or the audio thread did the work; copies, give-ups and teardown
// while a worker runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "amp/engine.h"
#include "amp/nl_core.h"
#include "tests/support/busy_pool.h"
#include "tests/support/core_kind.h"
#include "tests/support/prime_budget.h"
#include "tests/support/render.h"

namespace {

// Heap calls of this thread while armed: the audio thread's own, whatever the workers do.
thread_local bool armed = false;
thread_local long heapCalls = 0;

}  // namespace

void* operator new(std::size_t n) {
  if (armed) ++heapCalls;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (armed && p != nullptr) ++heapCalls;
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using vkt::Engine;
using vkt::Target;

const double FS = 48000;

Target base() {
  Target t = testsupport::defaultTarget();
  t.tapAmp = false;
  t.oversampling = 1;
  return t;
}

struct Change {
  const char* name;
  Target from;
  void (*apply)(Target&);
};

std::vector<Change> changes() {
  Target lin = base();
  lin.distortion = false;
  return {
      {"channel", base(), [](Target& t) { t.setting.channel1 = 1 - t.setting.channel1; }},
      {"distortion on", lin, [](Target& t) { t.distortion = true; }},
      {"distortion off", base(), [](Target& t) { t.distortion = false; }},
  };
}

std::vector<float> input(int n) {
  std::vector<float> x(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) x[size_t(i)] = float(0.1 * std::sin(0.013 * i) + 0.05 * std::sin(0.21 * i));
  return x;
}

// A machine that keeps up: the worker has done what it was given before the next block comes.
// (Tests that wait for it also give the audio thread the time to prime what is left up to the
// hand-over, so that it comes on schedule.)
void keepUp(const Engine& e) {
  while (!e.workerIdle()) std::this_thread::yield();
}

// The change requested after `before` samples; blocks of the given size (an empty block between
// every two); a knob moved knobAt samples after the request (never when 0): while the new core
// is being primed, or while it fades in. With feedFirst each block's input is shown to the
// worker ahead of the block, as the shell does for the right channel.
std::vector<float> renderSwitch(const Change& c, int block, bool aside, int knobAt = 3000,
                                bool feedFirst = false) {
  const int before = 2000, total = before + 10000;
  std::vector<float> y = input(total);
  Engine e(FS);
  e.latency = vkt::LATENCY;
  e.prepareAside = aside;
  e.setTarget(c.from);
  Target t = c.from;
  c.apply(t);
  int at = 0;
  auto run = [&](int upTo) {
    while (at < upTo) {
      const int n = std::min(block, upTo - at);
      keepUp(e);
      if (feedFirst) e.feed(y.data() + at, n);
      if (feedFirst) keepUp(e);
      e.block(y.data() + at, n);
      e.block(y.data() + at, 0);
      at += n;
    }
  };
  run(before);
  e.setTarget(t);
  if (knobAt > 0) {
    run(before + knobAt);
    t.setting.treble = 0.9;
    e.setTarget(t);
  }
  run(total);
  EXPECT_FALSE(e.switching()) << c.name;
  EXPECT_EQ(Engine::kindOfCore(e.current), vkt::kindOfTarget(t)) << c.name;
  return y;
}

// A block longer than the ring holds the request and the hand-over sample both; the hand-over
// then comes at the next block, with or without a worker alike.
TEST(EngineThreads, SwitchOutputIsTheSameForEveryBlockSizeAndWithoutAWorker) {
  const testsupport::FixedPrimeBudget ample(testsupport::AMPLE_PRIME_BUDGET);
  auto firstDiff = [](const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return size_t(0);
    for (size_t i = 0; i < a.size(); ++i)
      if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return i;
    return a.size();
  };
  for (const Change& c : changes())
    for (int knobAt : {0, 3000, 7700}) {
      const std::vector<float> want = renderSwitch(c, 64, false, knobAt);
      // 1: the worker waits for input; 8192: longer than the ring; negative: that size, each
      // block's input fed to the worker ahead.
      for (int block : {1, 37, 64, 512, 8192, -37, -512}) {
        const int n = std::abs(block);
        const std::vector<float> alone = renderSwitch(c, n, false, knobAt);
        const std::vector<float> got = renderSwitch(c, n, true, knobAt, block < 0);
        EXPECT_EQ(firstDiff(got, alone), got.size()) << c.name << ", knob at " << knobAt << ", blocks of " << block;
        if (n <= 7200) {
          EXPECT_EQ(firstDiff(alone, want), want.size()) << c.name << ", knob at " << knobAt << ", blocks of " << block;
        }
      }
    }
}

// A change goes through its states in order: built here, its core is the audio thread's from the
// request on; a worker's is building until the audio thread takes it back, in the block that
// hands it over.
TEST(EngineThreads, ACoreChangeGoesThroughItsStatesInOrder) {
  const testsupport::FixedPrimeBudget ample(testsupport::AMPLE_PRIME_BUDGET);
  using C = vkt::CoreChange;
  struct Case {
    bool aside;
    std::vector<C::State> want;
  };
  const Case CASES[] = {
      {false, {C::PRIMED, C::FADING, C::IDLE}},
      {true, {C::BUILDING, C::FADING, C::IDLE}},
  };
  for (const Case& c : CASES) {
    Engine e(FS);
    e.latency = vkt::LATENCY;
    e.prepareAside = c.aside;
    Target t = base();
    e.setTarget(t);
    std::vector<float> buf = input(64);
    e.block(buf.data(), 64);
    EXPECT_EQ(e.change.state, C::IDLE);
    t.setting.channel1 = 0;
    e.setTarget(t);
    std::vector<C::State> seen = {e.change.state};
    for (int k = 0; k < 1000 && e.switching(); ++k) {
      keepUp(e);
      e.block(buf.data(), 64);
      if (e.change.state != seen.back()) seen.push_back(e.change.state);
    }
    EXPECT_EQ(seen, c.want) << "aside " << c.aside;
    EXPECT_EQ(e.current->chOf(), 2) << "aside " << c.aside;
  }
}

// The knob moved while the new core was being prepared reaches it at the hand-over.
TEST(EngineThreads, ATargetGivenWhilePreparingReachesTheNewCore) {
  Engine e(FS);
  e.latency = vkt::LATENCY;
  e.prepareAside = true;
  Target t = base();
  e.setTarget(t);
  std::vector<float> buf(64, 0.01f);
  e.block(buf.data(), 64);
  t.setting.channel1 = 0;
  e.setTarget(t);
  e.block(buf.data(), 64);
  t.setting.treble = 0.123;
  e.setTarget(t);
  ASSERT_TRUE(e.change.preparing());
  while (e.change.preparing()) e.block(buf.data(), 64);
  ASSERT_EQ(e.change.state, vkt::CoreChange::FADING);
  EXPECT_EQ(static_cast<vkt::NlCore*>(e.change.pending)->settingTarget.treble, 0.123);
  EXPECT_EQ(static_cast<vkt::NlCore*>(e.current)->settingTarget.treble, 0.123);
}

// Copies taken on the audio side while the original's worker runs carry on with the same bytes,
// and so does the original.
TEST(EngineThreads, CopiesTakenWhileAWorkerRunsMatchTheOriginal) {
  const testsupport::FixedPrimeBudget ample(testsupport::AMPLE_PRIME_BUDGET);
  const Change c = changes()[1];
  const std::vector<float> want = renderSwitch(c, 64, false);
  std::vector<float> y = input(int(want.size()));
  std::vector<float> z = y;
  Engine a(FS);
  a.latency = vkt::LATENCY;
  a.prepareAside = true;
  a.setTarget(c.from);
  Target t = c.from;
  c.apply(t);
  a.block(y.data(), 2000);
  a.setTarget(t);
  a.block(y.data() + 2000, 64);
  Engine b(a);
  std::copy(y.begin(), y.begin() + 2064, z.begin());
  for (int at = 2064; at < 5000; at += 64) {
    const int n = std::min(64, 5000 - at);
    keepUp(a);
    keepUp(b);
    a.block(y.data() + at, n);
    b.block(z.data() + at, n);
  }
  t.setting.treble = 0.9;
  a.setTarget(t);
  b.setTarget(t);
  keepUp(a);
  keepUp(b);
  a.block(y.data() + 5000, int(y.size()) - 5000);
  b.block(z.data() + 5000, int(z.size()) - 5000);
  EXPECT_EQ(std::memcmp(y.data(), want.data(), y.size() * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(z.data(), want.data(), z.size() * sizeof(float)), 0);
}

// Changes of mind while no worker runs: one request for each of the engine's jobs, each needing
// a core of its own (none of them t's) and given up by the next, so that every job stays
// queued; with buf, 32 samples of it played after each. A request after these finds none free.
void askForEveryJob(Engine& e, const Target& t, float* buf = nullptr) {
  for (int m = 0; m < vkt::CoreChange::JOBS; ++m) {
    Target u = t;
    u.distortion = m % 2 == 1;
    u.setting.inputLow = m == 1 ? 1 : 0;
    e.setTarget(u);
    if (buf != nullptr) e.block(buf + 32 * m, 32);
  }
}

// An engine that takes another's state while the other changes core (the shell's right engine as
// the channels part) goes on with a request of its own on the other's request and input so far:
// it plays what a copy taken at that moment plays, hand-over included, and the taking and
// everything after it make no heap call on the audio thread. The other's change stands where a
// worker builds its core, where the audio thread has taken it back from a worker that stopped
// gaining on the input (the pool held from holdAt on) and primes it itself, or where every job
// is held and the request waits for one. Up to the taking the audio
// thread has no time to prime anything, after it time to spare.
TEST(EngineThreads, AnEngineTakingAnothersStateMidChangeGoesOnAsACopyAllocatingNothing) {
  using C = vkt::CoreChange;
  struct Case {
    const char* name;
    int takeAt;  // samples played before b takes a's state; the request comes after 2000
    bool jobsHeld;
    int holdAt;  // the pool held from here on (0: never)
    C::State state;
  };
  // The worker is held from 8016 on; nine blocks later it has not gained for eight and the
  // audio thread takes the job back, to catch up by the hand-over at 9200.
  const Case CASES[] = {
      {"while a worker builds", 2128, false, 0, C::BUILDING},
      {"after the take-back", 8784, false, 8016, C::PRIMED},
      {"while waiting for a job", 2128, true, 0, C::WAITING},
  };
  const Change c = changes()[0];
  for (const Case& k : CASES) {
    testsupport::FixedPrimeBudget budget(0);
    const int total = 2000 + 7200 + 1440 + 3000;
    // b plays input of its own before and after it takes a's state.
    std::vector<float> y = input(total);
    std::vector<float> z(static_cast<size_t>(total));
    for (int i = 0; i < total; ++i) z[size_t(i)] = float(0.3 * std::sin(0.007 * i));
    std::vector<float> w = z;
    Engine a(FS), b(FS);
    for (Engine* e : {&a, &b}) {
      e->latency = vkt::LATENCY;
      e->prepareAside = true;
      e->setTarget(c.from);
    }
    Target t = c.from;
    c.apply(t);
    b.block(z.data(), 1000);
    a.block(y.data(), 2000);
    testsupport::BusyPool busy;
    if (k.jobsHeld) {
      busy.take();
      askForEveryJob(a, t, y.data() + 2000);
      a.setTarget(t);
      a.block(y.data() + 2096, 32);
    } else {
      a.setTarget(t);
      for (int at = 2000; at < k.takeAt; at += 64) {
        if (at == k.holdAt) busy.take();
        if (k.holdAt == 0 || at < k.holdAt) keepUp(a);
        a.block(y.data() + at, std::min(64, k.takeAt - at));
      }
    }
    ASSERT_EQ(a.change.state, k.state) << k.name;
    EXPECT_EQ(a.stats.takenFromLaggard, k.holdAt > 0 ? 1 : 0) << k.name;
    Engine oracle(a);
    heapCalls = 0;
    armed = true;
    ASSERT_TRUE(b.assignFrom(a)) << k.name;
    armed = false;
    EXPECT_EQ(b.change.state, k.state == C::PRIMED ? C::BUILDING : k.state) << k.name;
    busy.free();
    budget.set(testsupport::AMPLE_PRIME_BUDGET);
    for (int at = k.takeAt; at < total; at += 64) {
      const int n = std::min(64, total - at);
      keepUp(b);
      keepUp(oracle);
      armed = true;
      b.block(z.data() + at, n);
      armed = false;
      oracle.block(w.data() + at, n);
    }
    EXPECT_EQ(heapCalls, 0) << k.name;
    EXPECT_FALSE(b.switching()) << k.name;
    EXPECT_EQ(b.current->chOf(), 2) << k.name;
    const size_t after = size_t(total - k.takeAt) * sizeof(float);
    EXPECT_EQ(std::memcmp(z.data() + k.takeAt, w.data() + k.takeAt, after), 0) << k.name;
  }
}

// A request that finds every job still held by a worker (the workers busy elsewhere, the
// engine's earlier requests given up in their queue) waits for one: it allocates nothing, the
// playing core plays on as though nothing had been asked, and the change is made once a
// worker lets go.
TEST(EngineThreads, ARequestFindingEveryJobHeldWaitsForOneAndAllocatesNothing) {
  const Change c = changes()[0];
  const int total = 20000;
  std::vector<float> y = input(total);
  std::vector<float> still = y;
  Engine e(FS), alone(FS);
  for (Engine* x : {&e, &alone}) {
    x->latency = vkt::LATENCY;
    x->prepareAside = true;
    x->setTarget(c.from);
  }
  e.block(y.data(), 1000);
  alone.block(still.data(), 1000);
  testsupport::BusyPool busy;
  busy.take();
  Target t = c.from;
  c.apply(t);
  heapCalls = 0;
  armed = true;
  askForEveryJob(e, t);
  e.setTarget(t);
  armed = false;
  ASSERT_EQ(e.change.state, vkt::CoreChange::WAITING);
  EXPECT_EQ(e.stats.waitedForJob, 1);
  EXPECT_EQ(e.pendingKind(), vkt::kindOfTarget(t));
  for (int at = 1000; at < 6000; at += 64) {
    const int n = std::min(64, 6000 - at);
    armed = true;
    e.block(y.data() + at, n);
    armed = false;
    alone.block(still.data() + at, n);
  }
  EXPECT_EQ(e.change.state, vkt::CoreChange::WAITING);
  EXPECT_EQ(std::memcmp(y.data() + 1000, still.data() + 1000, 5000 * sizeof(float)), 0)
      << "the playing core plays on untouched";
  busy.free();
  for (int at = 6000; at < total; at += 64) {
    keepUp(e);
    armed = true;
    e.block(y.data() + at, std::min(64, total - at));
    armed = false;
  }
  EXPECT_EQ(heapCalls, 0);
  EXPECT_FALSE(e.switching());
  EXPECT_EQ(Engine::kindOfCore(e.current), vkt::kindOfTarget(t));
  EXPECT_EQ(e.current->chOf(), 2);
}

// Ending a change at once (the shell's reset) keeps the new core as primed on the input so far,
// whoever primed it.
TEST(EngineThreads, EndingAChangeAtOnceGivesTheSameCoreWithOrWithoutAWorker) {
  std::vector<std::vector<float>> out;
  for (bool aside : {false, true}) {
    std::vector<float> y = input(6000);
    Engine e(FS);
    e.latency = vkt::LATENCY;
    e.prepareAside = aside;
    Target t = base();
    e.setTarget(t);
    e.block(y.data(), 1000);
    t.setting.channel1 = 0;
    e.setTarget(t);
    for (int at = 1000; at < 4000; at += 500) {
      keepUp(e);
      e.block(y.data() + at, 500);
    }
    keepUp(e);
    e.finishSwitch();
    EXPECT_FALSE(e.switching());
    EXPECT_EQ(e.current->chOf(), 2);
    e.block(y.data() + 4000, 2000);
    out.push_back(y);
  }
  EXPECT_EQ(std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(float)), 0);
}

// Changes of mind faster than any worker finishes, then teardown with one still running: every
// given-up job goes to the reaper without a wait, the last target is the one that arrives.
TEST(EngineThreads, GivenUpWorkersAreJoinedAndTheLastChangeWins) {
  std::vector<float> buf(32, 0.02f);
  for (int round = 0; round < 3; ++round) {
    auto* e = new Engine(FS);
    e->latency = vkt::LATENCY;
    e->prepareAside = true;
    Target t = base();
    e->setTarget(t);
    for (int k = 0; k < 9; ++k) {
      t.distortion = k % 2 == 1;
      t.setting.inputLow = k % 3 == 0 ? 1 : 0;
      e->setTarget(t);
      e->block(buf.data(), 32);
    }
    ASSERT_TRUE(e->switching());
    EXPECT_EQ(e->pendingKind(), vkt::kindOfTarget(t));
    if (round == 0) {
      while (e->switching()) e->block(buf.data(), 32);
      EXPECT_EQ(Engine::kindOfCore(e->current), vkt::kindOfTarget(t));
    } else if (round == 1) {
      // Ending the change at once takes the core from a worker that has let go of it; one
      // still holding it would make the change start afresh instead. Changes of mind this fast
      // may leave every job with a worker: the last request then waits for one, and is made at
      // the next block once a worker has let go.
      keepUp(*e);
      e->block(buf.data(), 32);
      keepUp(*e);
      e->finishSwitch();
      EXPECT_FALSE(e->switching());
      EXPECT_EQ(Engine::kindOfCore(e->current), vkt::kindOfTarget(t));
    }
    delete e;
  }
}

// When the audio thread has less time left in a block than the new core needs up to the
// hand-over, it primes no more than that budget: a worker that keeps up goes on being shown
// the input and the hand-over comes at the start of a later block; one held back past the
// hand-over (the pool busy from the request on) finishes the job once it runs, the audio
// thread priming nothing; one that stops gaining on the input (the pool busy from 8016) has
// its job taken back and finished here, the block and as much again a block, in time for the
// hand-over. Without a worker the audio thread primes the block's input whatever the budget. Each change
// completes; before the hand-over and after the crossfade the output is that of a change
// primed on schedule on the audio thread (with the speaker off no filter carries the
// difference of the crossfades' timing on).
TEST(EngineThreads, PrimingKeepsToTheBudgetAndTheChangeStillCompletes) {
  struct Case {
    const char* name;
    bool aside;
    int budget;
    int holdFrom, holdUntil;  // the pool held over these samples (holdUntil 0: to the end)
    bool late;
    long primedMost;  // the most samples primed here in one block
  };
  // The request comes at 2000, the hand-over is due at 9200, 32 samples into the block from
  // 9168.
  const Case CASES[] = {
      {"no time", true, 0, -1, -1, true, 0},
      {"time for less than the rest", true, 20, -1, -1, true, 0},
      {"time for the rest", true, 40, -1, -1, false, 32},
      {"worker held past the hand-over", true, 0, 2000, 16400, true, 0},
      {"worker that cannot keep pace", true, 0, 8016, 0, false, 128},
      {"no worker", false, 0, -1, -1, false, 64},
  };
  const int request = 2000, total = 26000, handAt = request + 7200;
  Target from = base();
  from.speaker = false;
  Target to = from;
  to.setting.channel1 = 1 - to.setting.channel1;
  std::vector<float> want = input(total);
  {
    Engine e(FS);
    e.latency = vkt::LATENCY;
    e.setTarget(from);
    e.block(want.data(), request);
    e.setTarget(to);
    for (int at = request; at < total; at += 64) e.block(want.data() + at, 64);
  }
  for (const Case& c : CASES) {
    testsupport::BusyPool busy;
    const testsupport::FixedPrimeBudget budget(c.budget);
    std::vector<float> y = input(total);
    {
      Engine e(FS);
      e.latency = vkt::LATENCY;
      e.prepareAside = c.aside;
      e.setTarget(from);
      e.block(y.data(), request);
      long most = 0;
      bool held = false;
      for (int at = request; at < total; at += 64) {
        if (at == c.holdFrom) {
          if (at > request) keepUp(e);
          busy.take();
          held = true;
        }
        if (at == c.holdUntil) {
          busy.free();
          held = false;
        }
        if (at == request) e.setTarget(to);
        if (!held) keepUp(e);
        const long before = e.stats.primedHere;
        e.block(y.data() + at, 64);
        most = std::max(most, e.stats.primedHere - before);
      }
      busy.free();
      EXPECT_LE(most, c.primedMost) << c.name;
      EXPECT_FALSE(e.switching()) << c.name;
      EXPECT_EQ(e.current->chOf(), vkt::channelOf(to.setting)) << c.name;
      EXPECT_EQ(e.stats.lateHandOvers, c.late ? 1 : 0) << c.name;
      EXPECT_EQ(e.stats.takenFromLaggard, c.holdUntil == 0 ? 1 : 0) << c.name;
    }
    EXPECT_EQ(std::memcmp(y.data(), want.data(), size_t(handAt) * sizeof(float)), 0) << c.name;
    const int tail = 3000;
    EXPECT_EQ(std::memcmp(y.data() + total - tail, want.data() + total - tail, tail * sizeof(float)), 0)
        << c.name;
    if (!c.late) {
      EXPECT_EQ(std::memcmp(y.data(), want.data(), y.size() * sizeof(float)), 0) << c.name;
    }
  }
}

}  // namespace

// A runaway state found at the start of the block that holds the hand-over starts the engine
// afresh: the change in flight is dropped with it, even when that block's input was already
// handed to the job ahead of the block, the playing core is brought back from rest in place and
// the change is asked for again, so that the engine still ends on the target's core. Left,
// right or both channels of a stereo pair with different channels, the state made wild directly
// or reached through one huge input sample just before the hand-over, with and without
// workers; with them the audio thread makes no heap call on the way.
TEST(EngineThreads, ARunawayStateOnTheHandOverBlockRestartsThePlayingCoreAndAsksAgain) {
  Target left = base();
  left.oversampling = 2;
  Target right = left;
  right.setting.channel1 = 0;
  const int B = 64, request = 6400;
  // The hand-over comes 0.15 s (7200 samples) after the request, 32 samples into a block.
  const int handAt = request + 7200;
  const int last = handAt / B - 1;  // the block before the one holding the hand-over
  for (bool aside : {false, true})
    for (int which : {1, 2, 3})
      for (int huge : {0, 40, 20, 70}) {
        Engine e[2] = {Engine(FS), Engine(FS)};
        for (Engine& x : e) {
          x.latency = vkt::LATENCY;
          x.prepareAside = aside;
        }
        e[0].setTarget(left);
        e[1].setTarget(right);
        // Room for a change asked again at the hand-over to prime and fade in; whole blocks.
        const int total = (handAt + 7200 + 1440 + 2000) / B * B;
        std::vector<float> x[2] = {input(total), input(total)};
        heapCalls = 0;
        for (int k = 0; k * B < int(x[0].size()); ++k) {
          const int at = k * B;
          if (at == request) {
            for (int c = 0; c < 2; ++c) {
              Target t = c == 0 ? left : right;
              t.oversampling = 1;
              e[c].setTarget(t);
            }
          }
          for (int c = 0; c < 2; ++c)
            if ((which & (1 << c)) != 0 && huge > 0 && at <= handAt - huge && handAt - huge < at + B)
              x[c][size_t(handAt - huge)] = 1e30f;
          for (Engine& y : e) {
            keepUp(y);
            armed = aside;
            y.feed(x[&y - e].data() + at, B);
            armed = false;
            keepUp(y);
          }
          armed = aside;
          Engine::blockPair(e[0], x[0].data() + at, e[1], x[1].data() + at, B);
          armed = false;
          if (k == last && huge == 0)
            for (int c = 0; c < 2; ++c)
              if ((which & (1 << c)) != 0) static_cast<vkt::NlCore*>(e[c].current)->amp.states[1].vcap[0] = 1e12;
        }
        for (int c = 0; c < 2; ++c) {
          for (float v : x[c]) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) < 10) << aside << which << huge;
          EXPECT_FALSE(e[c].switching()) << aside << which << huge;
          ASSERT_NE(e[c].current, nullptr);
          // A channel started afresh changed to the stored target's core all the same; one that
          // was not, at the first hand-over: either way, the 1x core.
          EXPECT_EQ(e[c].current->osOf(), 1) << aside << which << huge << c;
        }
        EXPECT_EQ(heapCalls, 0) << aside << which << huge;
      }
}

// Once an engine has its core, core changes prepared by workers and resets take no heap call on
// the audio thread, at either rate: the jobs and their input were made with the engine.
TEST(EngineThreads, CoreChangesAndResetsMakeNoHeapCallOnTheAudioThread) {
  struct Step {
    const char* name;
    void (*apply)(Target&);
  };
  const Step STEPS[] = {
      {"factor 2x to 1x", [](Target& t) { t.oversampling = 1; }},
      {"valve", [](Target& t) { t.setting.tubeChoice[1] = 0; }},
      {"channel", [](Target& t) { t.setting.channel1 = 0; }},
      {"factor 1x to 4x", [](Target& t) { t.oversampling = 4; }},
      {"distortion off", [](Target& t) { t.distortion = false; }},
      {"linear valve", [](Target& t) { t.setting.tubeChoice[0] = 4; }},
      {"linear valves to stock", [](Target& t) { for (int& c : t.setting.tubeChoice) c = 0; }},
      {"linear valve from stock", [](Target& t) { t.setting.tubeChoice[2] = 2; }},
      {"distortion on", [](Target& t) { t.distortion = true; }},
  };
  for (double rate : {48000.0, 96000.0}) {
    Engine e(rate);
    e.latency = vkt::LATENCY;
    e.prepareAside = true;
    Target t = testsupport::defaultTarget();
    e.setTarget(t);
    std::vector<float> buf(64);
    long at = 0;
    auto play = [&] {
      keepUp(e);
      for (float& v : buf) v = float(0.2 * std::sin(0.02 * double(at++)));
      armed = true;
      e.block(buf.data(), 64);
      armed = false;
    };
    for (int k = 0; k < 20; ++k) play();
    for (const Step& s : STEPS) {
      s.apply(t);
      heapCalls = 0;
      armed = true;
      e.setTarget(t);
      armed = false;
      while (e.switching()) play();
      for (int k = 0; k < 10; ++k) play();
      armed = true;
      e.reset();
      armed = false;
      play();
      EXPECT_EQ(heapCalls, 0) << s.name << " at " << rate;
      EXPECT_EQ(Engine::kindOfCore(e.current), vkt::kindOfTarget(t)) << s.name << " at " << rate;
      const Target own = e.coreTarget();
      for (int b = 0; b < 3; ++b)
        EXPECT_EQ(own.setting.tubeChoice[b], t.setting.tubeChoice[b]) << s.name << " at " << rate;
    }
  }
}

// Every knob moved on a built core of each kind, the block it is moved in and all those while
// its value glides, with a reset on the way: the recompiles reuse the core's own storage.
void knobMovesAllocateNothing(double rate) {
  struct Kind {
    const char* name;
    void (*apply)(Target&);
  };
  const Kind KINDS[] = {
      {"1x", [](Target& t) { t.oversampling = 1; }},
      {"2x", [](Target& t) { t.oversampling = 2; }},
      {"4x", [](Target& t) { t.oversampling = 4; }},
      {"eco", [](Target& t) { t.eco = true; }},
      {"power amp off", [](Target& t) { t.tapAmp = false; }},
      {"linear", [](Target& t) { t.distortion = false; }},
  };
  struct Knob {
    const char* name;
    void (*apply)(Target&);
    double seconds;  // the glide, or (mismatch, 0.3 s time constant) its first part
  };
  const Knob KNOBS[] = {
      {"volume 1", [](Target& t) { t.setting.pre1Volume = 0.3; }, 0.2},
      {"volume 2", [](Target& t) { t.setting.pre2Volume = 0.4; }, 0.2},
      {"treble", [](Target& t) { t.setting.treble = 0.2; }, 0.2},
      {"middle", [](Target& t) { t.setting.middle = 0.3; }, 0.2},
      {"bass", [](Target& t) { t.setting.bass = 0.4; }, 0.2},
      {"master", [](Target& t) { t.setting.master = 0.9; }, 0.2},
      {"level", [](Target& t) { t.setting.pre1Level = 0.5; }, 0.2},
      {"presence", [](Target& t) { t.setting.presence = 0.8; }, 0.2},
      {"mismatch", [](Target& t) { t.mismatch = 0.05; }, 0.5},
      {"reverb amount", [](Target& t) { t.reverbLevel = 0.7; }, 0.2},
  };
  {
    for (const Kind& k : KINDS) {
      Target t = testsupport::defaultTarget();
      t.reverbLevel = 0.2;
      k.apply(t);
      Engine e(rate);
      e.latency = vkt::LATENCY;
      e.setTarget(t);
      std::vector<float> buf(64);
      long at = 0;
      auto play = [&] {
        for (float& v : buf) v = float(0.2 * std::sin(0.02 * double(at++)));
        armed = true;
        e.block(buf.data(), 64);
        armed = false;
      };
      for (int b = 0; b < 40; ++b) play();
      const vkt::CoreKind kind = Engine::kindOfCore(e.current);
      for (const Knob& n : KNOBS) {
        // The linear core takes a settled power amp for each new mismatch from the cache.
        if (!t.distortion && n.apply == KNOBS[8].apply) continue;
        n.apply(t);
        heapCalls = 0;
        armed = true;
        e.setTarget(t);
        armed = false;
        const int blocks = int(n.seconds * rate / 64);
        for (int b = 0; b < blocks; ++b) {
          play();
          // A reset mid-glide brings the power amp to rest at the values it has reached.
          if (b == 20) {
            armed = true;
            e.reset();
            armed = false;
          }
        }
        EXPECT_EQ(heapCalls, 0) << k.name << ", " << n.name << " at " << rate;
      }
      EXPECT_FALSE(e.switching()) << k.name << " at " << rate;
      EXPECT_EQ(Engine::kindOfCore(e.current), kind) << k.name << " at " << rate;
    }
  }
}

TEST(EngineThreads, AKnobMoveMakesNoHeapCallOnTheAudioThreadWhileItSmoothsAt48k) {
  knobMovesAllocateNothing(48000);
}

TEST(EngineThreads, AKnobMoveMakesNoHeapCallOnTheAudioThreadWhileItSmoothsAt96k) {
  knobMovesAllocateNothing(96000);
}
