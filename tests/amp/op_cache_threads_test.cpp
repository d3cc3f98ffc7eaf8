// Operating-point cache under concurrent seating: cores on several threads asking for the same
// configuration all end at the same operating point, solved once.
#include "amp/preamp/op_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

TEST(OpCacheThreads, ConcurrentSeatsAgreeAndSolveOnce) {
  {
    std::lock_guard<std::mutex> lock(vkt::opCacheMutex());
    vkt::opCache().clear();
  }
  vkt::Setting s;
  s.tubeChoice[0] = 1;
  const int THREADS = 4;
  std::vector<vkt::Amp> amps(THREADS, vkt::Amp(2, 96000));
  std::vector<int> hits(THREADS, 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < THREADS; ++t)
    pool.emplace_back([&, t] {
      hits[t] = vkt::seat(amps[t], vkt::stockParts(), s, 48000, 2, true) ? 1 : 0;
    });
  for (auto& th : pool) th.join();
  int nHits = 0;
  for (int h : hits) nHits += h;
  EXPECT_EQ(nHits, THREADS - 1);
  for (int t = 1; t < THREADS; ++t)
    for (int k = 0; k < 5; ++k) {
      const auto& a = amps[0].states[k].hist;
      const auto& b = amps[t].states[k].hist;
      ASSERT_EQ(a.size(), b.size());
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0);
    }
  std::lock_guard<std::mutex> lock(vkt::opCacheMutex());
  EXPECT_EQ(vkt::opCache().size(), 1u);
}

}  // namespace
