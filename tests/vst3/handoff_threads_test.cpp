// The face's hand-offs under two threads: edits arrive in order per parameter and the newest
// always arrives, also when the ring overflows; host values arrive as their newest; the turn
// admits one side at a time and the audio side's try never waits.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vst3/handoff.h"

namespace {

using v3f::Edit;

// What the consumer of the edit queue saw of one parameter.
struct Seen {
  double last = -1;
  bool open = false;
  long values = 0;
  bool backwards = false;
};

void see(std::vector<Seen>& seen, const Edit& e) {
  Seen& s = seen[e.param];
  if (e.kind == Edit::VALUE) {
    if (e.value < s.last) s.backwards = true;
    s.last = e.value;
    ++s.values;
  } else {
    s.open = e.kind == Edit::BEGIN;
  }
}

TEST(HandoffTest, OverflowKeepsTheNewestValueAndTheLastGesturePerParameter) {
  v3f::EditQueue q;
  q.resize(3, 4);
  // Four fit; the rest spill into the slots, where only the newest of each parameter stays.
  const Edit in[] = {{Edit::BEGIN, 0, 0}, {Edit::VALUE, 0, 1}, {Edit::VALUE, 1, 2},
                     {Edit::VALUE, 0, 3}, {Edit::VALUE, 0, 4}, {Edit::VALUE, 1, 5},
                     {Edit::END, 0, 0},   {Edit::VALUE, 0, 6}, {Edit::BEGIN, 2, 0},
                     {Edit::VALUE, 7, 9}};
  for (const Edit& e : in) q.push(e);
  EXPECT_EQ(q.spilled(), 5u);
  std::vector<Edit> out;
  q.drain([&](const Edit& e) { out.push_back(e); });
  const Edit want[] = {{Edit::BEGIN, 0, 0}, {Edit::VALUE, 0, 1}, {Edit::VALUE, 1, 2},
                       {Edit::VALUE, 0, 3}, {Edit::VALUE, 0, 6}, {Edit::END, 0, 0},
                       {Edit::VALUE, 1, 5}, {Edit::BEGIN, 2, 0}};
  ASSERT_EQ(out.size(), std::size(want));
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].kind, want[i].kind) << i;
    EXPECT_EQ(out[i].param, want[i].param) << i;
    EXPECT_EQ(out[i].value, want[i].value) << i;
  }
  // Emptied, the queue takes the ring again.
  q.push({Edit::VALUE, 2, 8});
  out.clear();
  q.drain([&](const Edit& e) { out.push_back(e); });
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].value, 8);
  EXPECT_EQ(q.spilled(), 5u);
}

TEST(HandoffTest, EditsFromAnotherThreadArriveInOrderWithTheNewestLast) {
  for (uint32_t ring : {4u, 1024u}) {
    SCOPED_TRACE(ring);
    constexpr uint32_t PARAMS = 5;
    constexpr long ROUNDS = 20000;
    v3f::EditQueue q;
    q.resize(PARAMS, ring);
    std::vector<Seen> seen(PARAMS);
    std::atomic<bool> done{false};
    std::thread producer([&] {
      // Per parameter: a gesture around two rising values, round after round.
      for (long r = 0; r < ROUNDS; ++r) {
        const uint32_t p = uint32_t(r % PARAMS);
        q.push({Edit::BEGIN, p, 0});
        q.push({Edit::VALUE, p, double(2 * r)});
        q.push({Edit::VALUE, p, double(2 * r + 1)});
        q.push({Edit::END, p, 0});
      }
      done = true;
    });
    while (!done.load()) q.drain([&](const Edit& e) { see(seen, e); });
    producer.join();
    q.drain([&](const Edit& e) { see(seen, e); });
    for (uint32_t p = 0; p < PARAMS; ++p) {
      SCOPED_TRACE(p);
      EXPECT_FALSE(seen[p].backwards);
      EXPECT_FALSE(seen[p].open);
      EXPECT_EQ(seen[p].last, double(2 * (ROUNDS - PARAMS + p) + 1));
      EXPECT_GT(seen[p].values, 0);
    }
  }
}

TEST(HandoffTest, HostValuesArriveAsTheirNewest) {
  constexpr std::size_t PARAMS = 4;
  constexpr long ROUNDS = 50000;
  v3f::HostValues v;
  v.resize(PARAMS);
  std::atomic<bool> done{false};
  std::vector<double> last(PARAMS, -1);
  bool backwards = false;
  std::thread audio([&] {
    auto takeAll = [&] {
      double x = 0;
      for (std::size_t i = 0; i < PARAMS; ++i)
        if (v.take(i, x)) {
          backwards = backwards || x < last[i];
          last[i] = x;
        }
    };
    while (!done.load()) takeAll();
    takeAll();
  });
  for (long r = 0; r < ROUNDS; ++r) v.set(std::size_t(r) % PARAMS, double(r));
  done = true;
  audio.join();
  EXPECT_FALSE(backwards);
  for (std::size_t i = 0; i < PARAMS; ++i) EXPECT_EQ(last[i], double(ROUNDS - PARAMS + i)) << i;
  double x = 0;
  EXPECT_FALSE(v.peek(0, x));
  v.set(2, 7);
  EXPECT_TRUE(v.peek(2, x));
  EXPECT_EQ(x, 7);
  EXPECT_TRUE(v.anyWaiting());
  v.clearAll();
  EXPECT_FALSE(v.anyWaiting());
}

TEST(HandoffTest, TheTurnAdmitsOneSideAtATimeAndTheAudioSideOnlyTries) {
  v3f::Turn turn;
  // Plain memory both sides write while they hold the turn: the thread checker sees any overlap.
  long shared = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false}, done{false};
  long audioBlocks = 0;
  std::thread audio([&] {
    while (!done.load()) {
      if (!turn.audioTry()) continue;
      if (inside.fetch_add(1) != 0) overlap = true;
      ++shared;
      inside.fetch_sub(1);
      turn.audioDone();
      ++audioBlocks;
    }
  });
  long mainHeld = 0;
  for (int r = 0; r < 2000; ++r) {
    v3f::MainTurn t(turn, r % 2 == 0);
    if (!t.held) continue;
    if (inside.fetch_add(1) != 0) overlap = true;
    ++shared;
    inside.fetch_sub(1);
    ++mainHeld;
  }
  done = true;
  audio.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(shared, audioBlocks + mainHeld);
  EXPECT_GE(mainHeld, 1000);
  // With the main side holding it, the audio side is refused at once.
  {
    v3f::MainTurn t(turn, true);
    EXPECT_FALSE(turn.audioTry());
  }
  EXPECT_TRUE(turn.audioTry());
  EXPECT_FALSE(turn.tryMain());
  turn.audioDone();
}

}  // namespace
