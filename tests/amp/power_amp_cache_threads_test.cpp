// Settled power-amp cache across threads: one run per key at a time, cancellation honoured
// at the next 2048-sample poll, and holders looking up while workers settle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// Waits (bounded) until a run for the key has registered itself.
bool waitBusy(const std::string& key) {
  for (int k = 0; k < 20000; ++k) {
    if (busyCount(key) > 0) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

TEST(PowerAmpCacheThreads, SecondRunForTheSameKeyReturnsAtOnceUnsettled) {
  clearCache();
  const double rate = 48000;
  const vpa::Vals v = vpa::stockVals(0);
  const std::string key = vkt::PaDk::keyOf(rate, v);
  std::atomic<bool> stopA{false}, stopB{false};
  bool okA = false;
  std::thread a([&] { vkt::PaDk::settled(rate, v, true, &stopA, &okA); });
  ASSERT_TRUE(waitBusy(key));
  bool okB = true;
  const vpa::Core b = vkt::PaDk::settled(rate, v, true, &stopB, &okB);
  const bool cachedWhileRunning = vkt::PaDk::has(rate, v);
  const int busyWhileRunning = busyCount(key);
  a.join();
  EXPECT_FALSE(okB);
  EXPECT_EQ(b.mainsPhase, 0.0);  // an initialised core, no sample run
  EXPECT_FALSE(cachedWhileRunning);
  EXPECT_EQ(busyWhileRunning, 1);
  EXPECT_TRUE(okA);
  EXPECT_TRUE(vkt::PaDk::has(rate, v));
  EXPECT_TRUE(busyEmpty());
}

TEST(PowerAmpCacheThreads, CancellationStopsAtTheNextPoll) {
  clearCache();
  const double rate = 192000;
  const int count = static_cast<int>(rate * 0.6);
  const vpa::Vals v = vpa::stockVals(0.03);
  const std::string key = vkt::PaDk::keyOf(rate, v);
  std::atomic<bool> stop{false};
  bool ok = true;
  vpa::Core c;
  std::thread a([&] { c = vkt::PaDk::settled(rate, v, true, &stop, &ok); });
  ASSERT_TRUE(waitBusy(key));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  a.join();
  EXPECT_FALSE(ok);
  EXPECT_FALSE(vkt::PaDk::has(rate, v));
  EXPECT_TRUE(busyEmpty());
  // The mains phase advances once per simulated sample: find the sample counts whose phase is
  // the returned one, accumulated the same way, and require a poll position among them.
  double ph = 0;
  bool atPoll = false;
  int matches = 0;
  for (int n = 0; n <= count; ++n) {
    if (ph == c.mainsPhase) {
      ++matches;
      if (n % 2048 == 0 && n < count) atPoll = true;
    }
    ph += c.mainsStep;
    if (ph > 6.283185307179586) ph -= 6.283185307179586;
  }
  EXPECT_GE(matches, 1);
  EXPECT_TRUE(atPoll);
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
