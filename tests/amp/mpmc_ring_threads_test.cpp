// The queue between audio threads and the amp model's threads: every value pushed is popped
// exactly once, in order for one producer, and a full or empty queue says so instead of waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "amp/mpmc_ring.h"

namespace {

TEST(MpmcRing, ReportsFullAndEmptyAndKeepsOrder) {
  vkt::MpmcRing<int, 4> q;
  int v = 0;
  EXPECT_FALSE(q.pop(v));
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(q.push(k));
  EXPECT_FALSE(q.push(99));
  for (int k = 0; k < 4; ++k) {
    ASSERT_TRUE(q.pop(v));
    EXPECT_EQ(v, k);
  }
  EXPECT_FALSE(q.pop(v));
  // Round the ring several times.
  for (int k = 0; k < 20; ++k) {
    ASSERT_TRUE(q.push(k));
    ASSERT_TRUE(q.pop(v));
    EXPECT_EQ(v, k);
  }
}

TEST(MpmcRing, ManyProducersAndConsumersDeliverEveryValueOnce) {
  const int producers = 4, consumers = 3, each = 20000;
  vkt::MpmcRing<int, 64> q;
  std::vector<std::atomic<int>> seen(static_cast<size_t>(producers * each));
  std::atomic<int> popped{0};
  std::atomic<long> fullSeen{0};
  std::vector<std::thread> th;
  for (int p = 0; p < producers; ++p)
    th.emplace_back([&, p] {
      for (int k = 0; k < each; ++k)
        while (!q.push(p * each + k)) {
          fullSeen.fetch_add(1);
          std::this_thread::yield();
        }
    });
  for (int c = 0; c < consumers; ++c)
    th.emplace_back([&] {
      // Values of one producer come out in the order it pushed them.
      std::vector<int> last(static_cast<size_t>(producers), -1);
      int v = 0;
      while (popped.load() < producers * each) {
        if (!q.pop(v)) {
          std::this_thread::yield();
          continue;
        }
        seen[static_cast<size_t>(v)].fetch_add(1);
        const int p = v / each;
        EXPECT_GT(v % each, last[static_cast<size_t>(p)]);
        last[static_cast<size_t>(p)] = v % each;
        popped.fetch_add(1);
      }
    });
  for (std::thread& t : th) t.join();
  int wrong = 0;
  for (auto& s : seen) wrong += s.load() != 1;
  EXPECT_EQ(wrong, 0);
}

}  // namespace
