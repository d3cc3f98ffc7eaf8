// The edit queue between a producer and a consumer on two threads, the ring small enough to
// overflow again and again: per parameter no value arrives after a newer one, every gesture
// opens and closes in turn, and the last value pushed is the last delivered.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rt/edit_queue.h"

namespace {

using qrt::Edit;

TEST(EditQueueThreadsTest, ProducerAndConsumerKeepEveryParametersOrderAndGestures) {
  constexpr uint32_t PARAMS = 4;
  constexpr int EDITS = 60000;
  qrt::EditQueue q;
  q.resize(PARAMS, 8);
  std::atomic<bool> done{false};
  // Values grow with every push, so that an older one arriving late shows as a step down.
  std::vector<double> pushedLast(PARAMS, -1);
  std::thread producer([&] {
    std::vector<int> inGesture(PARAMS, 0);
    for (int k = 0; k < EDITS; ++k) {
      const uint32_t p = uint32_t(k) % PARAMS;
      if (inGesture[p] == 0) q.push({Edit::BEGIN, p, 0});
      q.push({Edit::VALUE, p, double(k)});
      pushedLast[p] = k;
      // Gestures of different lengths per parameter, so that they overlap unevenly.
      if (++inGesture[p] == int(3 + p)) {
        q.push({Edit::END, p, 0});
        inGesture[p] = 0;
      }
    }
    for (uint32_t p = 0; p < PARAMS; ++p)
      if (inGesture[p] != 0) q.push({Edit::END, p, 0});
    done.store(true);
  });
  std::vector<double> last(PARAMS, -1);
  std::vector<bool> open(PARAMS, false);
  long steppedDown = 0, unmatched = 0, values = 0;
  auto see = [&](const Edit& e) {
    if (e.kind == Edit::VALUE) {
      steppedDown += e.value < last[e.param];
      last[e.param] = e.value;
      ++values;
    } else {
      unmatched += open[e.param] == (e.kind == Edit::BEGIN);
      open[e.param] = e.kind == Edit::BEGIN;
    }
  };
  // A real-time consumer: one pass over the slots per drain.
  while (!done.load()) q.drain(see, 1);
  producer.join();
  q.drain(see);
  EXPECT_EQ(steppedDown, 0);
  EXPECT_EQ(unmatched, 0);
  EXPECT_GT(values, 0);
  for (uint32_t p = 0; p < PARAMS; ++p) {
    EXPECT_EQ(last[p], pushedLast[p]) << p;
    EXPECT_FALSE(open[p]) << p;
  }
  EXPECT_GT(q.spilled(), 0u);
}

}  // namespace
