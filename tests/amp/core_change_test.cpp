// A core change as the user meets it: knob moves made while the new core is prepared or while it
// fades in reach the new core, and a request in a block longer than the hand-over delay hands
// over at the next block. Cores are prepared on the audio thread, so nothing here waits on a
// worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "amp/engine.h"
#include "tests/support/bits.h"
#include "tests/support/render.h"

namespace {

using vkt::CoreChange;
using vkt::Engine;
using vkt::Target;

const double FS = 48000;

Target linTarget() {
  Target t = testsupport::defaultTarget();
  t.tapAmp = false;
  t.distortion = false;
  return t;
}

std::vector<float> input(int n) {
  std::vector<float> x(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) x[size_t(i)] = float(0.1 * std::sin(0.013 * i) + 0.05 * std::sin(0.21 * i));
  return x;
}

Engine engineFor(const Target& t) {
  Engine e(FS);
  e.latency = vkt::LATENCY;
  e.setTarget(t);
  return e;
}

// A Treble move made while the new core of a Channel change is prepared, while it fades in, or
// both: once the change is done and the amp has settled, the output is the one of an engine given
// the final settings from the start. The linear amp forgets its past, so the two meet within a
// rounding error; a lost move leaves the old Treble playing.
TEST(CoreChange, KnobMovesDuringAChangeReachTheNewCore) {
  struct Case {
    const char* name;
    double whilePrepared;  // the Treble given while the new core is prepared; < 0: no move
    double whileFading;    // the Treble given while it fades in; < 0: no move
  };
  const Case CASES[] = {
      {"while prepared", 0.95, -1},
      {"while fading in", -1, 0.1},
      {"both", 0.95, 0.1},
  };
  const int B = 64, request = 4800, total = 72000, compareFrom = total - 9600;
  // Block starts: the hand-over comes 7200 samples after the request, and the fade lasts 1440.
  const int prepared = request + 32 * B, fading = request + 117 * B;
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    Target t = linTarget();
    Engine e = engineFor(t);
    std::vector<float> y = input(total);
    int moves = 0;
    for (int at = 0; at < total; at += B) {
      if (at == request) {
        t.setting.channel1 = 1 - t.setting.channel1;
        e.setTarget(t);
      }
      if (at == prepared && c.whilePrepared >= 0) {
        ASSERT_TRUE(e.change.preparing());
        ++moves;
        t.setting.treble = c.whilePrepared;
        e.setTarget(t);
      }
      if (at == fading && c.whileFading >= 0) {
        ASSERT_EQ(e.change.state, CoreChange::FADING);
        ++moves;
        t.setting.treble = c.whileFading;
        e.setTarget(t);
      }
      e.block(y.data() + at, B);
    }
    ASSERT_EQ(moves, (c.whilePrepared >= 0) + (c.whileFading >= 0));
    ASSERT_FALSE(e.switching());
    Engine oracle = engineFor(t);
    std::vector<float> want = input(total);
    testsupport::renderInto(oracle, want.data(), total, B);
    double peak = 0, diff = 0;
    for (int i = compareFrom; i < total; ++i) {
      peak = std::max(peak, std::fabs(double(want[size_t(i)])));
      diff = std::max(diff, std::fabs(double(y[size_t(i)]) - want[size_t(i)]));
    }
    ASSERT_GT(peak, 1e-3);
    EXPECT_LE(diff, 1e-5 * peak) << diff / peak;
  }
}

// A request in a block of 8192, longer than the 7200-sample delay: the old core alone plays the
// whole block, bit for bit as an engine with no change, and the new core takes over at the next
// block's first sample.
TEST(CoreChange, ARequestInABlockLongerThanTheDelayHandsOverAtTheNextBlock) {
  const int N = 8192;
  const Target t = linTarget();
  Target u = t;
  u.setting.channel1 = 1 - u.setting.channel1;
  Engine e = engineFor(t), still = engineFor(t);
  std::vector<float> x = input(2 * N + 1), a = x, b = x;
  e.block(a.data(), N);
  still.block(b.data(), N);
  e.setTarget(u);
  ASSERT_TRUE(e.change.preparing());
  e.block(a.data() + N, N);
  still.block(b.data() + N, N);
  for (int i = N; i < 2 * N; ++i)
    ASSERT_EQ(testsupport::bitsOf(a[size_t(i)]), testsupport::bitsOf(b[size_t(i)])) << i - N;
  EXPECT_TRUE(e.change.preparing());
  e.block(a.data() + 2 * N, 1);
  EXPECT_EQ(e.change.state, CoreChange::FADING);
}

}  // namespace
