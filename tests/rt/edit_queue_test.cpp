// The edit queue on one thread: what an overflowing ring delivers per parameter, so that the
// consumer sees every gesture it was told open closed and never one closed twice, with the newest
// value inside it; and a bounded drain leaves what spills meanwhile for the next one.
#include <gtest/gtest.h>

#include <vector>

#include "rt/edit_queue.h"

namespace {

using qrt::Edit;

std::vector<Edit> drained(qrt::EditQueue& q, int passes = -1) {
  std::vector<Edit> out;
  q.drain([&](const Edit& e) { out.push_back(e); }, passes);
  return out;
}

// Replays what a consumer sees: per parameter whether a gesture is open, and any gesture that
// was opened twice or closed while none was open.
struct Replay {
  std::vector<bool> open;
  std::vector<double> last;
  bool unmatched = false;
  explicit Replay(std::size_t n) : open(n, false), last(n, -1) {}
  void see(const std::vector<Edit>& edits) {
    for (const Edit& e : edits) {
      if (e.kind == Edit::VALUE) {
        last[e.param] = e.value;
      } else {
        if (open[e.param] == (e.kind == Edit::BEGIN)) unmatched = true;
        open[e.param] = e.kind == Edit::BEGIN;
      }
    }
  }
};

TEST(EditQueueTest, OverflowKeepsGesturesMatchedAndTheNewestValueInside) {
  struct Case {
    const char* what;
    std::vector<Edit> spilled;  // after a ring of one that holds {BEGIN 0} or {VALUE 1}
    bool openBefore;            // the ring's edit opened parameter 0's gesture
    std::vector<Edit> want;     // what the slots deliver after the ring
    bool openAfter;             // parameter 0's gesture as the producer left it
  };
  const Edit B{Edit::BEGIN, 0, 0}, E{Edit::END, 0, 0};
  auto V = [](double v) { return Edit{Edit::VALUE, 0, v}; };
  const Case CASES[] = {
      {"a whole gesture", {B, V(1), V(2), E}, false, {B, V(2), E}, false},
      {"the end of an open one", {V(3), E}, true, {V(3), E}, false},
      {"the end of one and the start of the next", {V(4), E, B, V(5)}, true, {E, B, V(5)}, true},
      {"two whole gestures", {B, V(6), E, B, V(7), E}, false, {B, V(7), E}, false},
      {"the start of one", {B, V(8)}, false, {B, V(8)}, true},
      {"a value alone", {V(9)}, false, {V(9)}, false},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.what);
    qrt::EditQueue q;
    q.resize(2, 1);
    Replay r(2);
    q.push(c.openBefore ? B : Edit{Edit::VALUE, 1, 0});
    for (const Edit& e : c.spilled) q.push(e);
    std::vector<Edit> out = drained(q);
    ASSERT_EQ(out.size(), c.want.size() + 1);
    r.see(out);
    out.erase(out.begin());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].kind, c.want[i].kind) << i;
      EXPECT_EQ(out[i].value, c.want[i].value) << i;
    }
    EXPECT_FALSE(r.unmatched);
    EXPECT_EQ(r.open[0], c.openAfter);
  }
}

TEST(EditQueueTest, ABoundedDrainLeavesLaterSpillsBehindTheRingForTheNext) {
  qrt::EditQueue q;
  q.resize(3, 2);
  q.push({Edit::VALUE, 0, 1});
  q.push({Edit::VALUE, 1, 2});
  q.push({Edit::VALUE, 2, 3});  // spills
  // The consumer's one pass delivers all three; a value spilled during a pass would wait.
  std::vector<Edit> out = drained(q, 1);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].value, 3);
  // Given back, the ring takes edits in order again.
  q.push({Edit::VALUE, 2, 4});
  q.push({Edit::VALUE, 0, 5});
  out = drained(q, 1);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].value, 4);
  EXPECT_EQ(out[1].value, 5);
  EXPECT_EQ(q.spilled(), 1u);
  // A drain with no passes over the slots still takes the ring and leaves the slots for later.
  q.push({Edit::VALUE, 1, 6});
  q.push({Edit::VALUE, 1, 7});
  q.push({Edit::VALUE, 1, 8});
  out = drained(q, 0);
  ASSERT_EQ(out.size(), 2u);
  out = drained(q, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].value, 8);
}

// Edits still waiting in the slots after a bounded drain keep the ring closed to newer ones: a
// value pushed before the next drain arrives after the older one that waits, never before it.
TEST(EditQueueTest, AValuePushedWhileSpilledEditsWaitArrivesAfterThem) {
  struct Case {
    const char* what;
    int ring;
    // Leaves an older value of parameter 0 waiting in its slot, behind a ring with room.
    void (*leave)(qrt::EditQueue&);
  };
  const Case CASES[] = {
      {"a drain with no pass over the slots", 1,
       [](qrt::EditQueue& q) {
         q.push({Edit::VALUE, 0, 1});
         q.push({Edit::VALUE, 0, 2});
         drained(q, 0);
       }},
      {"a pass during which edits spill, then a drain of the ring alone", 2,
       [](qrt::EditQueue& q) {
         q.push({Edit::VALUE, 1, 1});
         q.push({Edit::VALUE, 1, 2});
         q.push({Edit::VALUE, 1, 3});
         // Parameter 0's slot has been passed when parameter 1's value is delivered.
         q.drain(
             [&](const Edit& e) {
               if (e.param == 1 && e.value == 3)
                 for (double v : {4.0, 5.0, 6.0}) q.push({Edit::VALUE, 0, v});
             },
             1);
         drained(q, 0);
       }},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.what);
    qrt::EditQueue q;
    q.resize(2, c.ring);
    c.leave(q);
    q.push({Edit::VALUE, 0, 10});
    Replay r(2);
    r.see(drained(q));
    EXPECT_EQ(r.last[0], 10);
  }
}

}  // namespace
