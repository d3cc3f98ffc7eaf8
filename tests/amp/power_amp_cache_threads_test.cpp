// Settled power-amp cache across threads: one run per key at a time, cancellation honoured
// at the next 2048-sample poll, and holders looking up while workers settle.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "amp/power_amp/cache.h"
#include "amp/power_amp/linear.h"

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

}  // namespace
