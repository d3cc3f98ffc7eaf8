// Settled power-amp cache across threads: one run per key at a time, cancellation honoured
// at the next 2048-sample poll, holders looking up while workers settle, and the hand-off that
// keeps a holder's thread away from the cache where pool workers run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "amp/power_amp/cache.h"
#include "amp/power_amp/linear.h"
#include "amp/worker_pool.h"
#include "tests/support/alloc_counter.h"

namespace {

void clearCache() {
  std::lock_guard<std::mutex> lk(vkt::PaDk::mtx());
  vkt::PaDk::cache().clear();
  vkt::PaDk::busy().clear();
}

int busyCount(const std::string& key) {
  std::lock_guard<std::mutex> lk(vkt::PaDk::mtx());
  auto it = vkt::PaDk::busy().find(key);
  return it == vkt::PaDk::busy().end() ? 0 : it->second;
}

bool busyEmpty() {
  std::lock_guard<std::mutex> lk(vkt::PaDk::mtx());
  return vkt::PaDk::busy().empty();
}

// Waits until a run for the key has registered itself or the thread that was to start it has
// ended; true in the first case.
bool waitBusy(const std::string& key, const std::atomic<bool>& ended) {
  for (;;) {
    if (busyCount(key) > 0) return true;
    if (ended.load()) return busyCount(key) > 0;
    std::this_thread::yield();
  }
}

// A run on a thread of its own, with its stop flag and its result.
struct Background {
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  bool ok = false;
  vpa::Core core;
  std::thread t;
  void start(double rate, const vpa::Vals& v) {
    t = std::thread([this, rate, v] {
      core = vkt::PaDk::settled(rate, v, true, &stop, &ok);
      ended.store(true);
    });
  }
};

// A machine may let the background run end before the step that needs it running; such a try
// is not judged and another one is made.
constexpr int TRIES = 20;

TEST(PowerAmpCacheThreads, SecondRunForTheSameKeyReturnsAtOnceUnsettled) {
  const double rate = 48000;
  const vpa::Vals v = vpa::stockVals(0);
  const std::string key = vkt::PaDk::keyOf(rate, v);
  bool judged = false;
  for (int k = 0; k < TRIES && !judged; ++k) {
    clearCache();
    Background a;
    a.start(rate, v);
    const bool registered = waitBusy(key, a.ended);
    std::atomic<bool> stopB{false};
    bool okB = true;
    const vpa::Core b = vkt::PaDk::settled(rate, v, true, &stopB, &okB);
    const bool cachedWhileRunning = vkt::PaDk::has(rate, v);
    const int busyWhileRunning = busyCount(key);
    // Registered before the second call began and still registered after these reads (a run
    // leaves the register when it stores its result): it ran throughout.
    judged = registered && busyWhileRunning > 0;
    a.t.join();
    if (judged) {
      EXPECT_FALSE(okB);
      EXPECT_EQ(b.mainsPhase, 0.0);  // an initialised core, no sample run
      EXPECT_FALSE(cachedWhileRunning);
      EXPECT_EQ(busyWhileRunning, 1);
    }
    EXPECT_TRUE(a.ok);
    EXPECT_TRUE(vkt::PaDk::has(rate, v));
    EXPECT_TRUE(busyEmpty());
  }
  EXPECT_TRUE(judged) << "no try overlapped the first run";
}

TEST(PowerAmpCacheThreads, CancellationStopsAtTheNextPoll) {
  const double rate = 192000;
  const int count = static_cast<int>(rate * 0.6);
  const std::uint64_t whole = (count + vkt::PaDk::STOP_POLL - 1) / vkt::PaDk::STOP_POLL;
  const vpa::Vals v = vpa::stockVals(0.03);
  bool judged = false;
  for (int k = 0; k < TRIES && !judged; ++k) {
    clearCache();
    const std::uint64_t p0 = vkt::PaDk::stopPolls().load();
    Background a;
    a.start(rate, v);
    // Past its first poll, so the stop comes in the middle of the run.
    while (vkt::PaDk::stopPolls().load() - p0 < 2 && !a.ended.load()) std::this_thread::yield();
    a.stop.store(true);
    const std::uint64_t atStop = vkt::PaDk::stopPolls().load() - p0;
    a.t.join();
    const std::uint64_t polls = vkt::PaDk::stopPolls().load() - p0;
    // The poll counted after the flag was raised and the count read sees the flag.
    EXPECT_LE(polls, atStop + 1);
    EXPECT_TRUE(busyEmpty());
    // A run that polled as often as a whole one did may have ended before the stop.
    judged = polls < whole;
    if (!judged) continue;
    EXPECT_FALSE(a.ok);
    EXPECT_FALSE(vkt::PaDk::has(rate, v));
    // The mains phase advances once per simulated sample: the run went exactly to the sample
    // of its last poll. The phase is accumulated the same way to find the sample counts that
    // give the returned one.
    const int stoppedAt = static_cast<int>(polls - 1) * vkt::PaDk::STOP_POLL;
    double ph = 0;
    bool there = false;
    int matches = 0;
    for (int n = 0; n <= count; ++n) {
      if (ph == a.core.mainsPhase) {
        ++matches;
        there = there || n == stoppedAt;
      }
      ph += a.core.mainsStep;
      if (ph > 6.283185307179586) ph -= 6.283185307179586;
    }
    EXPECT_GE(matches, 1);
    EXPECT_TRUE(there) << stoppedAt;
  }
  EXPECT_TRUE(judged) << "every run ended before its stop";
}

TEST(PowerAmpCacheThreads, HoldersLookUpWhileWorkersSettle) {
  clearCache();
  const double rate = 8000;
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  // Two workers settle overlapping sets of values; one of each pair of runs loses the race.
  auto worker = [&](int offset) {
    for (int k = 0; k < 4; ++k)
      vkt::PaDk::settled(rate, vpa::stockVals(0.01 * ((k + offset) % 4)), true, &stop);
  };
  std::thread w1(worker, 0), w2(worker, 1);
  // Holders on their own threads: a nonlinear one and a linearised one, ticking and asking.
  std::atomic<bool> nlSettled{false}, linSettled{false};
  std::thread nl([&] {
    vkt::PaDk h;
    h.rate = rate;
    h.baseRate = rate;
    h.setTarget(vkt::stockParts(), 0.4, 0.02);
    // Runs until the workers are done, then a bounded number of control ticks more.
    for (int after = 0; !done || (!h.settledOk && after < 1000); after += done ? 1 : 0) {
      for (int k = 0; k < 256; ++k) {
        h.tick();
        vpa::drive(h.core, 0, 0, 0, 0);
      }
    }
    nlSettled = h.settledOk;
  });
  std::thread lin([&] {
    vkt::PaLin p;
    p.rate = rate;
    p.setTarget(vkt::stockParts(), 0.4, 0.03);
    for (int after = 0; !done || (!p.settledOk && after < 1000); after += done ? 1 : 0)
      for (int k = 0; k < 256; ++k) p.tick();
    linSettled = p.settledOk;
  });
  std::thread reader([&] {
    while (!done) vkt::PaDk::has(rate, vpa::stockVals(0.02));
  });
  w1.join();
  w2.join();
  done = true;
  nl.join();
  lin.join();
  reader.join();
  EXPECT_TRUE(nlSettled);
  EXPECT_TRUE(linSettled);
  EXPECT_TRUE(busyEmpty());
  // Every value was settled by one of the two workers; the losers of a race did not wait.
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(vkt::PaDk::has(rate, vpa::stockVals(0.01 * k))) << k;
}

// The holder's thread holds the cache's mutex while it ticks: a tick that reached for the
// cache would hang or fail to adopt. A worker's look-up waits for the mutex before it
// allocates, so there the ticks' own heap calls are what the counter sees; a worker's
// unsimulated settle makes its key first, so the linear core's moves are counted per thread
// by the real-time session instead.
struct HandOff : ::testing::Test {
  void SetUp() override {
    clearCache();
    vkt::startWorkers();
    ASSERT_GT(vkt::workerCount(), 0);
  }
  template <class F>
  std::size_t lockedTicks(F&& f) {
    std::lock_guard<std::mutex> lk(vkt::PaDk::mtx());
    const testsupport::AllocScope a;
    f();
    return a.count();
  }
  static void waitBack(const vkt::SlotHold& h) {
    while (!h.back()) std::this_thread::yield();
  }
};

TEST_F(HandOff, StandInAsksAndTakesWhatAWorkerFoundWithoutAllocating) {
  const double rate = 48000;
  vkt::PaDk h;
  h.rate = h.baseRate = rate;
  h.setTarget(vkt::stockParts(), 0.5, 0.04);
  ASSERT_FALSE(h.settledOk);
  const vpa::Core settled = vkt::PaDk::settled(rate, vpa::stockVals(0.04), true, nullptr);
  // One control tick notices the new state and asks; nothing is adopted yet.
  EXPECT_EQ(lockedTicks([&] {
              for (int k = 0; k < 256; ++k) h.tick();
            }),
            0u);
  EXPECT_TRUE(h.hand.out);
  EXPECT_FALSE(h.settledOk);
  waitBack(h.hand);
  EXPECT_EQ(lockedTicks([&] {
              for (int k = 0; k < 256; ++k) h.tick();
            }),
            0u);
  ASSERT_TRUE(h.settledOk);
  // The circuit state is the settled one, and a reset comes back to it.
  EXPECT_EQ(h.core.runner.x, settled.runner.x);
  EXPECT_EQ(h.core.runner.v, settled.runner.v);
  vpa::drive(h.core, 0.1, 0, 0, 0);
  h.reset();
  EXPECT_EQ(h.core.runner.x, settled.runner.x);
}

TEST_F(HandOff, LinearMismatchMoveEndsWhereAMoveInPlaceEnds) {
  const double rate = 48000;
  // The zero-mismatch state only: the moves take it as their fall-back.
  vkt::PaDk::settled(rate, vpa::stockVals(0), true, nullptr);
  // Mismatches given in one stretch, while the worker cannot answer: a move, a move overtaken
  // by the next, and a move taken back to the values the circuit runs.
  struct Moves {
    double mismatch[2];
    int n;
  };
  static const Moves ROWS[] = {{{0.06, 0}, 1}, {{0.04, 0.02}, 2}, {{0.05, 0.02}, 2}};
  vkt::PaLin p;
  p.rate = rate;
  p.setTarget(vkt::stockParts(), 0.5, 0);
  for (const Moves& row : ROWS) {
    lockedTicks([&] {
      for (int j = 0; j < row.n; ++j) {
        p.setTarget(vkt::stockParts(), 0.5, row.mismatch[j]);
        for (int k = 0; k < 256; ++k) p.tick();
      }
    });
    for (int k = 0; k < 100 && (p.moving || p.hand.out); ++k) {
      if (p.hand.out) waitBack(p.hand);
      lockedTicks([&] { p.tick(); });
    }
    ASSERT_FALSE(p.moving);
    EXPECT_EQ(p.applied.mismatch, row.mismatch[row.n - 1]);
  }
  EXPECT_TRUE(p.settledOk);

  // The same values taken in place, on a holder built for them.
  vkt::PaLin q;
  q.rate = rate;
  q.setTarget(vkt::stockParts(), 0.5, 0.02);
  EXPECT_EQ(p.core.runner.v, q.core.runner.v);
  // Both linear circuits from rest on one input: the same samples.
  for (vkt::PaLin* l : {&p, &q}) {
    dk::Runner& r = l->runner;
    for (std::vector<double>* st : {&r.x, &r.v, &r.i, &r.vprev}) std::fill(st->begin(), st->end(), 0.0);
  }
  for (int n = 0; n < 2000; ++n) {
    const double u[6] = {std::sin(0.05 * n), 0, 0, 0, 0, 0};
    double yp[8] = {}, yq[8] = {};
    p.runner.step(u, yp);
    q.runner.step(u, yq);
    ASSERT_EQ(yp[0], yq[0]) << n;
  }
}

}  // namespace
