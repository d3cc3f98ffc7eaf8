// Linear core: output and drive monitors against the complex response of the same network,
// faded rebuilds, capacitor states across parts changes, presence steps, copies, allocations.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include "amp/lin_core.h"
#include "amp/linear/lin_net.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/render.h"

namespace {

using vkt::LinCore;
using vkt::Target;

// Tests of LinCore that feed it one sample at a time through run and compare it with a LinNet
// built from the same target. Checked: its output and peak monitors against that network's complex
// response, the faded rebuild after a setting change, capacitor voltages kept across parts
// changes, stepped presence smoothing, clones and allocation-free steady state. Each core needs
// setTarget before its first sample.
const double PI = 3.141592653589793;
const double FS = 48000;

Target quietTarget() {
  Target t = testsupport::defaultTarget();
  t.distortion = false;
  t.tapAmp = false;
  return t;
}

// Each sample is a tick followed by a step; the fade tests call step alone, so no tick runs
// between those samples.
double run(LinCore& c, double x) {
  c.tick();
  return c.step(x);
}

// The analog frequency that the trapezoidal rule at FS maps onto f.
double warped(double f) { return FS / PI * std::tan(PI * f / FS); }

// The small-signal figures for this target's parts and setting are passed as a list, so netLin
// takes the stage figures from it rather than from the fallback law.
vkt::LinNet networkOf(const Target& t) {
  const std::vector<vkt::TriSS> tss = vkt::smallSignal(t.parts, t.setting, FS);
  return vkt::netLin(t.parts, t.setting, FS, &tss);
}

TEST(LinCore, OutputIsTheNetworkResponseTimesLevelOverTwenty) {
  const Target t = quietTarget();
  const vkt::LinNet net = networkOf(t);
  for (double f : {200.0, 1000.0, 6000.0}) {
    LinCore c(FS);
    c.setTarget(t);
    // Settle 0.4 s (19200 samples), then measure 0.2 s (9600 samples), a whole number of periods
    // at each test frequency, for example 40 periods of 240 samples at 200 Hz, so the one-bin
    // transform has no leakage.
    const int settle = int(0.4 * FS), n = int(0.2 * FS);
    std::complex<double> acc = 0;
    for (int i = 0; i < settle + n; ++i) {
      const double y = run(c, std::sin(2 * PI * f * i / FS));
      if (i >= settle) acc += y * std::polar(1.0, -2 * PI * f * i / FS);
    }
    // Correlating a sine of amplitude A with e^{-jwn} over n samples sums to about A n / 2 in
    // magnitude, so 2|acc|/n gives back A.
    const double measured = 2 * std::abs(acc) / n;
    const double want = std::abs(vkt::responseAt(net, warped(f), "W3")) * t.inputVolts / 20;
    EXPECT_NEAR(measured / want, 1.0, 2e-3) << f << " Hz";
  }
}

TEST(LinCore, MonitorsHoldThePeakGridCathodeResponse) {
  const Target t = quietTarget();
  const vkt::LinNet net = networkOf(t);
  const double f = 1000, amp = 0.3;
  LinCore c(FS);
  c.setTarget(t);
  for (int i = 0; i < int(0.4 * FS); ++i) run(c, amp * std::sin(2 * PI * f * i / FS));
  // Clearing the monitors after the settle leaves only steady-state peaks in them.
  for (double& m : c.peakMonitors) m = 0;
  for (int i = int(0.4 * FS); i < int(0.5 * FS); ++i) run(c, amp * std::sin(2 * PI * f * i / FS));
  for (int m = 0; m < 5; ++m) {
    const auto& pair = vkt::MON[size_t(m)];
    const double want = amp * std::abs(vkt::responseAt(net, warped(f), pair.first) -
                                       vkt::responseAt(net, warped(f), pair.second));
    // A sampled sine peaks between cos(pi f / fs) and 1 of its amplitude.
    EXPECT_LE(c.peakMonitors[m], want * 1.001) << vkt::MON[size_t(m)].first;
    // At 1 kHz, cos(pi/48) is about 0.9979, so the lower bound is about 0.997 of the analytic
    // peak.
    EXPECT_GE(c.peakMonitors[m], want * std::cos(PI * f / FS) * 0.999) << vkt::MON[size_t(m)].first;
  }
}

TEST(LinCore, TinyKnobChangeIsTakenExactlyWithOneFadedRebuild) {
  const Target t = quietTarget();
  LinCore c(FS);
  c.setTarget(t);
  Target u = t;
  u.setting.bass += 0.5e-5;
  c.setTarget(u);
  // After 255 samples the change has not been taken yet. On the 256th it is taken exactly, and a
  // fade starts at 1/256. 512 more samples run past the 256-sample fade, and it ends at exactly
  // 1.0.
  for (int i = 0; i < 255; ++i) run(c, 0);
  EXPECT_FALSE(c.runner.blending);
  run(c, 0);
  EXPECT_EQ(c.settingCur.bass, u.setting.bass);
  EXPECT_TRUE(c.runner.blending);
  EXPECT_EQ(c.runner.blendPos, 1.0 / 256);
  for (int i = 0; i < 512; ++i) run(c, 0);
  EXPECT_EQ(c.runner.blendPos, 1.0);
}

TEST(LinCore, FadeStartsFromTheOldSystemAndLasts256Samples) {
  const Target t = quietTarget();
  LinCore c(FS), twin(FS);
  c.setTarget(t);
  twin.setTarget(t);
  auto x = [](int i) { return 0.2 * std::sin(2 * PI * 330 * i / FS); };
  int i = 0;
  // Before the change the two cores must agree bit for bit.
  for (; i < 1000; ++i) ASSERT_EQ(run(c, x(i)), run(twin, x(i)));
  c.settingCur.treble = 0.1;
  c.rebuild(true);
  ASSERT_TRUE(c.runner.blending);
  // The first faded sample equals the twin's, so the fade begins wholly on the old system.
  EXPECT_EQ(c.step(x(i)), twin.step(x(i)));
  ++i;
  int steps = 1;
  // steps counts that first sample too. The cap of 300 stops a fade that never ends.
  while (c.runner.blendPos < 1) {
    c.step(x(i++));
    ++steps;
    ASSERT_LE(steps, 300);
  }
  EXPECT_EQ(steps, 256);
}

TEST(LinCore, RebuildDuringAFadeLeavesFromTheSystemThenCurrent) {
  LinCore c(FS);
  c.setTarget(quietTarget());
  for (int i = 0; i < 100; ++i) run(c, 0.1);
  c.settingCur.treble = 0.1;
  c.rebuild(true);
  // The system being faded to. A second rebuild mid-fade must fade out of it and restart from
  // position 0.
  const std::vector<double> first = c.runner.sys.A;
  for (int i = 0; i < 100; ++i) c.step(0.1);
  c.settingCur.treble = 0.9;
  c.rebuild(true);
  EXPECT_EQ(c.runner.prev.A, first);
  EXPECT_EQ(c.runner.blendPos, 0.0);
}

TEST(LinCore, PartsChangeKeepsTheCapacitorVoltages) {
  // Held at a DC input until every capacitor is charged and no current flows, the output is
  // at rest; a capacitor of another value holding the same voltage changes nothing.
  const Target t = quietTarget();
  LinCore c(FS);
  c.setTarget(t);
  // Three seconds (144000 samples) of DC at 0.5 lets every capacitor charge fully.
  for (int i = 0; i < int(3 * FS); ++i) run(c, 0.5);
  const double rest = run(c, 0.5);
  Target u = t;
  u.parts.cCouple1 *= 2;
  u.parts.cBass *= 0.5;
  const int nBefore = c.runner.sys.nStates;
  c.setTarget(u);
  // The state count is unchanged, so each capacitor state carries over to its own slot.
  ASSERT_EQ(c.runner.sys.nStates, nBefore);
  EXPECT_FALSE(c.runner.blending);
  double worst = 0;
  for (int i = 0; i < 2000; ++i) worst = std::fmax(worst, std::fabs(run(c, 0.5) - rest));
  // The same change with the histories left uncorrected kicks the output visibly.
  LinCore raw(FS);
  raw.setTarget(t);
  for (int i = 0; i < int(3 * FS); ++i) run(raw, 0.5);
  // Setting parts directly and rebuilding with false skips the history correction. The corrected
  // core's drift must stay under a thousandth of this kick.
  raw.parts = u.parts;
  raw.rebuild(false);
  double kick = 0;
  for (int i = 0; i < 2000; ++i) kick = std::fmax(kick, std::fabs(run(raw, 0.5) - rest));
  EXPECT_LT(worst, 1e-3 * kick);
}

TEST(LinCore, PresenceFollowsInStepsEvery256Samples) {
  Target t = testsupport::defaultTarget();
  t.distortion = false;
  LinCore c(FS);
  c.setTarget(t);
  Target u = t;
  u.setting.presence = 0.8;
  c.setTarget(u);
  // Per 256-sample update, k = 1 - exp(-256/720), about 0.299. Each update moves presence that
  // fraction of the remaining distance to 0.8.
  const double k = 1 - std::exp(-256 / (0.015 * FS));
  double want = t.setting.presence;
  for (int update = 0; update < 6; ++update) {
    for (int i = 0; i < 256; ++i) run(c, 0);
    want += k * (0.8 - want);
    EXPECT_NEAR(c.paLin.applied.presence, want, 1e-12) << "update " << update;
  }
}

TEST(LinCore, CloneOutlivesItsOriginalAndMatchesAnUntouchedTwin) {
  Target t = testsupport::defaultTarget();
  t.distortion = false;
  t.reverbLevel = 0.7;
  auto* original = new LinCore(FS);
  LinCore twin(FS);
  original->setTarget(t);
  twin.setTarget(t);
  Target u = t;
  u.setting.middle = 0.8;
  original->setTarget(u);
  twin.setTarget(u);
  auto x = [](int i) { return 0.5 * std::sin(2 * PI * 147 * i / FS) * std::exp(-i / 12000.0); };
  int i = 0;
  for (; i < 900; ++i) ASSERT_EQ(run(*original, x(i)), run(twin, x(i)));
  std::unique_ptr<vkt::CoreBase> copy(original->clone());
  // Deleting the original before the copy runs shows the copy needs nothing from it.
  delete original;
  for (; i < 3000; ++i) {
    copy->tick();
    ASSERT_EQ(copy->step(x(i)), run(twin, x(i))) << "sample " << i;
  }
}

TEST(LinCore, StepAllocatesNothingInSteadyState) {
  for (bool tap : {false, true}) {
    Target t = testsupport::defaultTarget();
    t.distortion = false;
    t.tapAmp = tap;
    LinCore c(FS);
    c.setTarget(t);
    // The first 300 samples are a warm-up and fall outside the counted scope.
    for (int i = 0; i < 300; ++i) run(c, 0.1 * std::sin(0.05 * i));
    // Allocations are counted only for this scope's lifetime.
    testsupport::AllocScope scope;
    for (int i = 300; i < 2300; ++i) run(c, 0.1 * std::sin(0.05 * i));
    EXPECT_EQ(scope.count(), 0u) << "power amp " << tap;
  }
}

// What a core follows in place once built (parts, and a change to the stock valves), and what
// one takes from another of its kind, allocates nothing, for a core and for a copy of one
// alike; a core built for the stock valves takes one built for others.
TEST(LinCore, PartsStockValvesAndCopiesBetweenCoresAllocateNothing) {
  Target other = quietTarget();
  for (int& c : other.setting.tubeChoice) c = 2;
  Target stock = quietTarget();
  for (int& c : stock.setting.tubeChoice) c = 0;
  LinCore built(FS);
  built.setTarget(other);
  std::unique_ptr<vkt::CoreBase> copy(built.clone());
  LinCore fresh(FS);
  fresh.setTarget(stock);
  {
    testsupport::AllocScope scope;
    EXPECT_TRUE(fresh.assignFrom(built));
    EXPECT_EQ(scope.count(), 0u) << "a stock core taking another";
  }
  // The core and its clone go through the same steps and must both stay allocation-free.
  for (vkt::CoreBase* c : {static_cast<vkt::CoreBase*>(&built), copy.get()}) {
    for (int i = 0; i < 300; ++i) {
      c->tick();
      c->step(0.1 * std::sin(0.05 * i));
    }
    testsupport::AllocScope scope;
    c->setTarget(stock);
    Target parts = stock;
    parts.parts.cCouple1 *= 1.3;
    c->setTarget(parts);
    EXPECT_TRUE(fresh.assignFrom(*c));
    EXPECT_EQ(scope.count(), 0u) << (c == copy.get() ? "the copy" : "the core");
  }
}

}  // namespace
